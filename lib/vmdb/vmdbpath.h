// Slash paths of the database: joining onto a current path, climbing with
// "..", splitting, relative forms, schema forms and array-pattern matching.
// Pure string functions over callers' 256-byte buffers: they never allocate,
// lock or touch a database, and never truncate (an over-long result fails).
#pragma once

#include <cstdint>

#include "vmdb/vmdbresult.h"

// A path has at most 254 characters; path buffers are 256 bytes.
constexpr int VMDB_PATH_MAX = 254;
constexpr int VMDB_PATH_BUF_SIZE = 256;
// Buffer for a 64-bit number in lower-case hexadecimal.
constexpr int VMDB_HEX64_BUF_SIZE = 17;

// Public forms: each writes into out (256 bytes; may be any input buffer).
VmdbResult VmdbPath_Join(const char *base, const char *path, char *out);
VmdbResult VmdbPath_MakeRelative(const char *path, const char *base, char *out);
VmdbResult VmdbPath_Parent(const char *path, char *out);
VmdbResult VmdbPath_Leaf(const char *path, char *out);
VmdbResult VmdbPath_StripIndices(const char *path, char *out);
VmdbResult VmdbPath_MatchPrefix(const char *path, const char *pattern, char *out);
bool VmdbPath_LeafIsIndex(const char *path);
bool VmdbPath_LeafIsNewIndex(const char *path);

// Internal forms: a pointer to the result (the buffer, or an input when the
// result is that input unchanged), null on failure.
const char *VmdbPathJoin(const char *base, const char *path, char *buf);
const char *VmdbPathMakeRelative(const char *path, const char *base, char *buf);
const char *VmdbPathMakeRelativeKeepLeaf(const char *path, const char *base, char *buf);
const char *VmdbPathParent(const char *path, char *buf);
bool VmdbPathSplit(const char *path, char *parent, char *leaf);
const char *VmdbPathStripIndices(const char *path, char *buf);
const char *VmdbPathRangeEnd(const char *path, char *buf);
const char *VmdbPathRebase(const char *newRoot, const char *oldRoot, const char *path, char *buf);
bool VmdbPathHasNoIndex(const char *path);
bool VmdbPathIsConcrete(const char *path);
bool VmdbPathLeafIsIndex(const char *path);
bool VmdbPathLeafIsNewIndex(const char *path);
const char *VmdbPathFindNewIndex(const char *path);
bool VmdbPathMatchesSchema(const char *path, const char *schemaPath, bool *pathEnded);
// Whole components only: /x/yz/ is not at or below /x/y/.
bool VmdbPathIsAtOrBelow(const char *prefix, const char *path);
bool VmdbPathHasSuffix(const char *suffix, const char *path);
// Exact comparison once at most one final '/' is removed from each side.
bool VmdbPathEqual(const char *a, const char *b);

char *VmdbFormatHex64(char *buf, uint64_t value);
// Text that does not begin with a hexadecimal digit gives 0; a number too
// large for 64 bits gives UINT64_MAX.
uint64_t VmdbParseHex64(const char *text);
