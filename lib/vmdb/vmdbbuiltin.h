// The database's own built-in schema (/db/connection, /db/info and /rmtDb),
// declared by the database core while it creates a database, before any
// application schema. It only declares schema nodes; it never sets values.
#pragma once

#include "vmdb/vmdb.h"

// Declares the built-in trees from "/"; 0, or the run's first negative code.
VmdbResult VmdbDbDeclareBuiltinSchema(VmdbDb *db);
// The request pattern, at a node whose val subtree is already declared.
void VmdbDbDeclareRequestPattern(VmdbSchemaCtx *ctx);
// The info command queue pattern.
void VmdbDbDeclareInfoPattern(VmdbSchemaCtx *ctx);
