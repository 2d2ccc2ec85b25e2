// Reading a declared schema back for the schema suites: one node's
// declaration as text, the listing of a whole subtree in path order (what
// the golden files hold), the comparison of a listing with its golden file,
// and a peer-side write that goes through the protection check.
#pragma once

#include <string>

#include "vmdb/vmdb.h"

// "<type>[ {values}][ -> target][ =\"default\"] p<protection>[ copy of <src>]"
// for the node at path, or "<err N>".
std::string VmdbSchemaListing_Node(VmdbDb *db, const char *path);
// One line per schema node at or below path: "<path> <node text>\n".
std::string VmdbSchemaListing_Below(VmdbDb *db, const char *path);
// Number of schema nodes at or below path.
int VmdbSchemaListing_Count(VmdbDb *db, const char *path);
// Compares text with the golden file (path relative to tests/); with
// PELLOR_UPDATE_GOLDEN set in the environment rewrites the file instead.
// Returns an empty string when equal, else the first differing lines.
std::string VmdbSchemaListing_CompareGolden(const std::string &text, const std::string &golden);
// Commits one set of path to value as the peer of a publishing connection
// would: protection applies. Returns the commit's result.
VmdbResult VmdbSchemaListing_PeerSet(VmdbDb *db, const char *path, const char *value);
