// IPCBuiltin owns the handlers of the protocol's own messages: version
// negotiation answers, farewell, the id queries, the two diagnostics and the
// IPCTest_ self-test messages that answer fixed values so a peer can check
// its marshalling. The application registers them; they never send.
#pragma once

#include <cstdint>

// Registers the core messages with destination mask 0 and the test messages
// with testMask (6 in the bridge).
void IPC_RegisterBuiltinHandlers(uint32_t testMask);
