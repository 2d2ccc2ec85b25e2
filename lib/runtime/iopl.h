// The IOPL row of the Init module table: gives a virtual-machine process I/O
// privilege and notes whether the process itself runs inside a virtual
// machine of this product (the guest-to-host call port answers). Called once
// by the Init table's walk; it never keeps root's effective id.
#pragma once

bool IOPL_Start();
bool IOPL_InsideVM();

// The call-port probe: true when the port answered with the product's magic
// number. The real one executes the port input under the fault guard (a
// fault means no port); tests may install another.
typedef bool (*IOPLProbeFn)();
bool IOPLProbeCallPort();
void IOPLSetProbe(IOPLProbeFn probe);
