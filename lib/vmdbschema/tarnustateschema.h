// The host's virtual-network state, /host2/#/tarnuState/: the value tree of
// the virtual networks and the host's network interfaces, served through a
// state pattern, each interface with a connection state of its own.
// Included last by the host root; declares schema nodes only.
#pragma once

#include "vmdb/vmdbschemactx.h"

// At host2/#/.
void TarnustateSchema_DeclareRoot(VmdbSchemaCtx *ctx);
// At tarnuState/val/: the networks, then the interfaces.
void TarnustateSchema_DeclareVal(VmdbSchemaCtx *ctx);
void TarnustateSchema_DeclareNic(VmdbSchemaCtx *ctx);
