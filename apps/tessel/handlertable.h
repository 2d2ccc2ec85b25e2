// The bridge's IPC handler table: one row per message the legacy peer may
// send to its user interface, with the destination thread-type mask its
// registration sets and the handler that serves it, and the one small
// interpreter that registers the rows. Called once by the entry before any
// peer is connected. A row's handler is replaced by changing the function it
// names, never the table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc/msgtable.h"

struct TesselHandlerRow {
  int number;
  const char *name;
  uint32_t destMask;
  // At most one is set: the registration call follows the handler's result
  // (none, or a word: a 32-bit value or, where the reply is a text, the
  // text); none of them means the IPC library serves the message itself
  // (its test messages, which answer doubles too).
  IPCHandler none;
  IPCHandlerInt word;
  IPCHandlerString text;
};

// The table, in registration order.
const TesselHandlerRow *TesselHandlerTable(size_t *count);
// Registers every row; true.
bool TesselDeclareHandlers();
