// Short names that the schema tables of this folder share, so that a row
// reads as its schema line does. Internal to lib/vmdbschema: included only
// by the schema sources here; it declares no operation and no state.
#pragma once

#include "vmdb/vmdbschemactx.h"

namespace VmdbSchemaShort {
// Node types.
inline constexpr int NONE = VMDB_TYPE_NONE;
inline constexpr int STR = VMDB_TYPE_STRING;
inline constexpr int INT = VMDB_TYPE_INT;
inline constexpr int BOOL = VMDB_TYPE_BOOL;
inline constexpr int ONEOF = VMDB_TYPE_ONEOF;
inline constexpr int BIN = VMDB_TYPE_BINARY;
// Protection words.
inline constexpr int PROT_GET = VMDB_SCHEMA_PROT_GET;
inline constexpr int PROT_ALL = VMDB_SCHEMA_PROT_ALL;
// Write-only inputs (passwords, a message's answer data): set and unset
// but no get bit. Such a node is never published, so no console reads it
// back; a console made with this library leaves it out of its commits, and
// what another console writes there is kept but read by no handler.
inline constexpr int PROT_WRITE_ONLY = VMDB_PROT_SET | VMDB_PROT_UNSET;
}  // namespace VmdbSchemaShort
