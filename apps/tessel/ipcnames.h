// The numbers of the legacy IPC messages the bridge sends or handles, looked
// up by name in the protocol's message table while the bridge is compiled,
// so that no number is written twice. Used by every module that names a
// message; it holds no table of its own.
#pragma once

#include <cstddef>
#include <string_view>

#include "ipc/ipcmsgrows.h"

// Whether a row's name is name; most rows differ in their first letters,
// which keeps the compile-time lookups cheap.
constexpr bool TesselMsgNameIs(const char *rowName, std::string_view name) {
  size_t i = 0;
  for (; i < name.size(); i++) {
    if (rowName[i] != name[i]) return false;
  }
  return rowName[i] == '\0';
}

// The number of the message called name. Evaluated at compile time only: a
// name the table lacks is no constant, and the build stops there.
constexpr int TesselMsgNumber(std::string_view name) {
  for (const IPCMessageRowData &row : kIPCMessageRows) {
    if (TesselMsgNameIs(row.name, name)) return row.number;
  }
  throw "no IPC message of that name";
}
