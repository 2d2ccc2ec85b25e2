#include "vmdb/vmdbresult.h"

namespace {

// Indexed by -code for the errors -1 .. -59; null marks an unassigned code.
const char *const kErrorTexts[] = {
    nullptr,
    "Fail",
    "Not found",
    "Not implemented",
    "Root",
    "File or directory already exists",
    "Invalid argument",
    "Memory",
    "Already subscribed",
    "Pointer",
    "Invalid type",
    "Type mismatch",
    "Master changed",
    "Schema mismatch",
    "Pipe",
    "Path not local",
    "Invalid Path",
    "Nested cross reference",
    "Null cross reference",
    "One of",
    "Stale data",
    "Already in transaction",
    "Circular cross reference",
    "Buffer",
    "Not in transaction",
    nullptr,
    "Pipe: Would block",
    "Pipe: End of message",
    "Pipe: Bad version",
    "Pipe: Bad token",
    "Cannot commit across distributed paths",
    "Pipe: Write failed",
    "Pipe: Read failed",
    "Pipe: Read error",
    "Null poll",
    "Null",
    "Not null",
    "Permission denied",
    "Invalid subject SID",
    "Invalid object SID",
    "Callback",
    "Operation timed out",
    "Format",
    "Bad state",
    "Message",
    "VMDB_E_CANNOT_CONNECT_TO_PEER",
    "VMDB_E_LAUNCH_PEER_FAILED",
    "VMDB_E_POLICY_NOT_FOUND",
    "Operation cancelled",
    "VMDB_E_WRONG_PROCESS",
    "VMDB_E_IN_PROGRESS",
    "VMDB_E_NO_PEER",
    "VMDB_E_SUB",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "Incompatible config/hw version",
};

const char *const kSuccessTexts[] = {"OK", "False", "Not found", "Master changed"};

const char kUnrecognized[] = "Unrecognized VMDB error code";

}  // namespace

const char *Vmdb_ErrorText(VmdbResult code) {
  if (code >= 0) {
    return code < 4 ? kSuccessTexts[code] : kUnrecognized;
  }
  // Compare before negating so that INT_MIN never overflows.
  if (code < -59) {
    return kUnrecognized;
  }
  const char *text = kErrorTexts[-code];
  return text ? text : kUnrecognized;
}
