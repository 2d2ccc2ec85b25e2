// The legacy messages that only a window on a screen has a use for (full
// screen, scrolling, menus, file dialogs, the peer's platform): accepted and
// ignored, calls answered empty. Registered by the handler table.
#pragma once

class IPCCall;

// The handler of every ignored message: consumes it, writes nothing, logs
// nothing.
void TesselIgnore(IPCCall &call);
