/*
 * Drops a message: its argument is unnamed and never read.
 */
#include "tessel/ignored.h"

void TesselIgnore(IPCCall &) {}
