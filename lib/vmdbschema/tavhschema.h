// The host's share of the database schema: /appdata/Pellor/TAVH/singleUser
// and the host element /host2/#<HostId>/ with its facts, configuration,
// devices, virtual-machine lists, remote capabilities, settings with their
// state pattern and command, limits, set-up, the eight utility command
// arrays and the virtual-network state; and the user subtree (preferences
// and hints) that no root mounts. Declared first by the bridge while it
// creates its database. Declares schema nodes only, never values.
//
// The host settings, the lockout password among them, are published like
// the rest of the host element (the console on the database pipe is the
// host's own management front end) and written through their requests and
// the setHostSettings input; their values are masked in the log. The
// password and secret inputs of the virtual-machine creation and
// deployment commands are write-only (PROT_WRITE_ONLY, schemarows.h).
#pragma once

#include "vmdb/vmdbschemactx.h"

// From "/" at depth 0; includes the virtual-network state last.
void TavhSchema_DeclareRoot(VmdbSchemaCtx *ctx);
// At host2/#/info/, config/, dev/#/, vms/ and remoteCaps/.
void TavhSchema_DeclareInfo(VmdbSchemaCtx *ctx);
void TavhSchema_DeclareConfig(VmdbSchemaCtx *ctx);
void TavhSchema_DeclareDev(VmdbSchemaCtx *ctx);
void TavhSchema_DeclareVms(VmdbSchemaCtx *ctx);
void TavhSchema_DeclareRemoteCaps(VmdbSchemaCtx *ctx);
// At host2/#/cfgLimits/, settingsState/val/, setup/ and setup/sslSettings/.
void TavhSchema_DeclareCfgLimits(VmdbSchemaCtx *ctx);
void TavhSchema_DeclareSettingsVal(VmdbSchemaCtx *ctx);
void TavhSchema_DeclareSetup(VmdbSchemaCtx *ctx);
void TavhSchema_DeclareSslSettings(VmdbSchemaCtx *ctx);
// At host2/#/util/NAME/: one command array each.
void TavhSchema_DeclareUtilFile(VmdbSchemaCtx *ctx);
void TavhSchema_DeclareUtilDisk(VmdbSchemaCtx *ctx);
void TavhSchema_DeclareUtilFloppy(VmdbSchemaCtx *ctx);
void TavhSchema_DeclareUtilCdrom(VmdbSchemaCtx *ctx);
void TavhSchema_DeclareUtilVm(VmdbSchemaCtx *ctx);
void TavhSchema_DeclareUtilTip(VmdbSchemaCtx *ctx);
void TavhSchema_DeclareUtilAccess(VmdbSchemaCtx *ctx);
void TavhSchema_DeclareUtilMemory(VmdbSchemaCtx *ctx);
// The user subtree (user/...) wherever a caller mounts it, and the two value
// trees it mounts.
void TavhSchema_DeclareUserRoot(VmdbSchemaCtx *ctx);
void TavhSchema_DeclarePrefVal(VmdbSchemaCtx *ctx);
void TavhSchema_DeclareHintsVal(VmdbSchemaCtx *ctx);
