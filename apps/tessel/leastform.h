// The least form of a bridge operation whose real work another part of the
// bridge brings later: it does nothing but say so in one debug log line.
// Handlers of calls built this way answer with zeroed replies (the IPC
// library fills the reply from the untouched slots).
#pragma once

class IPCCall;

// Logs "<what>: not handled yet".
void TesselLeastForm(const char *what);
// The least form of an IPC handler: consumes the message and logs its name.
void TesselLeastFormHandler(IPCCall &call);
