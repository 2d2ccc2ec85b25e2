// The schema patterns that the host and virtual-machine trees share (the
// command element, the message queue and its events, the state pattern and
// its requests), the shared command inputs, the statistics pieces, and the
// declaration run that declares whole trees on a new
// database. Called by the tree declarations of this library and by the
// bridge while it creates its database; it declares schema nodes only,
// never writes values, and never stops the process on a bad schema.
#pragma once

#include <cstddef>

#include "vmdb/vmdbschemactx.h"

// Each pattern declares below the context's current path, leaves path and
// depth as it found them, and does nothing once the context's error code is
// negative. The command element leaves the protection of its level at get
// only, the message event and the state pattern leave it at get/set/unset.
// A message event's input/ is open to the console; its data (perhaps a
// password) is write-only (PROT_WRITE_ONLY, schemarows.h).
void VmdbSchema_DeclareCmdCommon(VmdbSchemaCtx *ctx);
void VmdbSchema_DeclareMsgQueue(VmdbSchemaCtx *ctx);
void VmdbSchema_DeclareMsgEvent(VmdbSchemaCtx *ctx);
// At X/, with X/val declared completely before.
void VmdbSchema_DeclareStatePattern(VmdbSchemaCtx *ctx);
void VmdbSchema_DeclareStateRequest(VmdbSchemaCtx *ctx);

// The inputs of a disk creation (at createDisk/in/ and createVM/in/disks/#/)
// and of a virtual machine's creation (at createVM/in/, get/set/unset
// there); its password input is write-only, as a message event's data.
void VmdbSchema_DeclareDiskCreateIn(VmdbSchemaCtx *ctx);
void VmdbSchema_DeclareVmCreateIn(VmdbSchemaCtx *ctx);
// Host and virtual-machine performance counters; no tree mounts them.
void VmdbSchema_DeclareHostStats(VmdbSchemaCtx *ctx);
void VmdbSchema_DeclareVmStats(VmdbSchemaCtx *ctx);

// Declares the given roots in order on one context started at "/" (depth
// 0, get only), then checks that the depth came back to 0. The first
// failure is logged once with its schema source and line and nothing is
// declared after it; returns 0 or that negative code, so that a caller can
// refuse to publish a partial schema.
VmdbResult VmdbSchema_DeclareRoots(VmdbDb *db, const VmdbSchemaFn *roots, size_t count);
