// What the host's utility commands (disk, file, floppy and memory) share:
// reading their text inputs, checking the console's paths before they reach
// the legacy peer, and failing a command with an error text of its own.
// Called by the disk and file command modules only; it sends nothing.
#pragma once

#include <string>

#include "runtime/ipcseam.h"
#include "vmdb/vmdb.h"

// The text at path (relative to ctx); empty when unset. A failing read
// gives its code through *rc (left alone on success).
std::string TesselCmdText(VmdbCtx *ctx, const char *path, VmdbResult *rc);

// Whether a path or file name written by the console may be handed to the
// peer: no control characters, which the peer would take into its
// descriptor files and logs as they are.
bool TesselPeerPathOk(const std::string &text);

// Fails the command at opPath with the text: logs "Cmd %s failed: %s" and
// writes status error -1 with the text, the element then removed; -1.
int TesselCmdFailWith(VmdbCtx *ctx, const char *opPath, const char *text);

// The command wait after a request was sent; a request that did not reach
// the peer fails the command (-1) at once.
int TesselCmdAwait(VmdbCtx *ctx, const char *opPath, IPCSendStatus sent);
