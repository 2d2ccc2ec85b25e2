// Tree walking, child and element stepping, path resolution, new array
// indexes and command identity for contexts, plus the statistics dump.
// Called by the bridge, the configuration mapping, the utilities and the
// engine itself; it reads the schema and the stores but never changes a
// value (only the new-index counter and a connection's identity).
#pragma once

// The operations are declared in vmdb.h.
#include "vmdb/vmdbctx.h"

// Absolute forms used inside the engine (database lock held): the first
// child / next sibling of an absolute, link-resolved node path, written as
// an absolute path into buf; 0, 1 when there is none, or a negative code.
VmdbResult VmdbCtxChildFirstAbs(VmdbCtx *ctx, const char *path, char *buf);
VmdbResult VmdbCtxChildNextAbs(VmdbCtx *ctx, const char *path, char *buf);
