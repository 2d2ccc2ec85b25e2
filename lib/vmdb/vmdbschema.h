// Schema nodes: declaring, looking up, comparing and copying the nodes of a
// database's schema tree, checking values against their node's type and
// answering protection checks. Owns the stored schema node. Called by schema
// declarations, the value and commit code and the connection layer; a
// declared node is never removed. Write-only nodes: see PROT_WRITE_ONLY
// (lib/vmdbschema/schemarows.h).
#pragma once

#include <cstdint>

#include "vmdb/vmdbdb.h"

// The find and check run with the lock held.
VmdbResult VmdbDbFindSchemaNode(VmdbDb *db, const char *path, VmdbSchemaNode **node);
// The schema node of the tuple at path, kept with the tuple after the first
// search; null when the path is not declared (lock held).
VmdbSchemaNode *VmdbDbTupleSchema(VmdbDb *db, VmdbTuple *tuple, const char *path);
VmdbResult VmdbDbCheckDataType(VmdbDb *db, const VmdbSchemaNode *node, const char *path,
                               const char *value);
bool VmdbDbSchemaNodeEqual(VmdbDb *db, const VmdbSchemaNode *node, const VmdbSchemaNodeInfo *info,
                           const char *linkTarget);
VmdbSchemaNode *VmdbDbSchemaNodeAlloc(VmdbDb *db, const VmdbSchemaNodeInfo *info,
                                      const char *linkTarget);
void VmdbDbSchemaNodeFree(VmdbDb *db, VmdbSchemaNode *node);
// The schema tree's value-free rule.
void VmdbSchemaNodeFreeCb(VmdbContainerHandle *handle, uintptr_t value);
// A path's schema form with a final '/' in buf; null when too long.
const char *VmdbSchemaForm(const char *path, char *buf);
// The same in one pass: the form's length, or -1 when too long.
int VmdbSchemaKey(const char *path, char *buf);
// Reads text as sscanf "%Ld" would (leading blanks, sign, digits, anything
// after ignored); false without a number or when it does not fit 64 bits.
bool VmdbParseInt64(const char *text, int64_t *out);
