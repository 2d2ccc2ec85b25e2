// The virtual machine's share of the database schema: /access, the
// /vm/#<VmId>/ elements with their display, LED, guest, snapshot, user and
// ork subtrees, and the configuration value and raw configuration trees
// that the ork states and the configuration commands hold. Declared by the
// bridge after the host tree, on the same declaration context; the
// configuration trees are also included by the host's commands that create
// a virtual machine. Declares schema nodes only, never values.
//
// The password inputs (createSession's passwd under /access, the user
// command's password) and the answer data of a message (event input/data,
// answerMsg's data) are write-only (PROT_WRITE_ONLY, schemarows.h).
#pragma once

#include "vmdb/vmdbschemactx.h"

// Each function declares below the context's current path, leaves path and
// depth as it found them, and does nothing once the error code is negative.

// From "/": /access and /vm/#/.
void VmSchema_DeclareRoot(VmdbSchemaCtx *ctx);
// At /vm/#/ork/.
void VmSchema_DeclareOrk(VmdbSchemaCtx *ctx);
// At /vm/#/mks/, led/, guest/, snapshot/ and user/.
void VmSchema_DeclareMks(VmdbSchemaCtx *ctx);
void VmSchema_DeclareLed(VmdbSchemaCtx *ctx);
void VmSchema_DeclareGuest(VmdbSchemaCtx *ctx);
void VmSchema_DeclareSnapshot(VmdbSchemaCtx *ctx);
void VmSchema_DeclareUser(VmdbSchemaCtx *ctx);
// At a node named val or cfgVal that the includer has declared: the typed
// configuration tree, and the raw key/value list. Both take the protection
// in force there, but for guestIsolation/dndDisable, nqfsDisable and
// dev/#/class/scsiDev/subclass/disk/hwVersion, which are always get/set/unset.
void VmSchema_DeclareCfgVal(VmdbSchemaCtx *ctx);
void VmSchema_DeclareRawCfgVal(VmdbSchemaCtx *ctx);
