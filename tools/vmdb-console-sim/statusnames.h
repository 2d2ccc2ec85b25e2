// The names of the database's result codes, as a console tells a person
// why tessel refused something: a STATUS section's code, a command's
// errCode and a request's error id are these numbers. A table of data,
// written from the protocol's list of codes.
#pragma once

#include <cstdlib>
#include <string>

namespace consolesim {

struct StatusNameRow {
  int code;
  const char *name;
};

inline constexpr StatusNameRow kStatusNames[] = {
    {0, "OK"},
    {1, "False"},
    {2, "Not found"},
    {3, "Master changed"},
    {-1, "Fail"},
    {-2, "Not found"},
    {-3, "Not implemented"},
    {-4, "Root"},
    {-5, "File or directory already exists"},
    {-6, "Invalid argument"},
    {-7, "Memory"},
    {-8, "Already subscribed"},
    {-9, "Pointer"},
    {-10, "Invalid type"},
    {-11, "Type mismatch"},
    {-12, "Master changed"},
    {-13, "Schema mismatch"},
    {-14, "Pipe"},
    {-15, "Path not local"},
    {-16, "Invalid Path"},
    {-17, "Nested cross reference"},
    {-18, "Null cross reference"},
    {-19, "One of"},
    {-20, "Stale data"},
    {-21, "Already in transaction"},
    {-22, "Circular cross reference"},
    {-23, "Buffer"},
    {-24, "Not in transaction"},
    {-26, "Pipe: Would block"},
    {-27, "Pipe: End of message"},
    {-28, "Pipe: Bad version"},
    {-29, "Pipe: Bad token"},
    {-30, "Cannot commit across distributed paths"},
    {-31, "Pipe: Write failed"},
    {-32, "Pipe: Read failed"},
    {-33, "Pipe: Read error"},
    {-34, "Null poll"},
    {-35, "Null"},
    {-36, "Not null"},
    {-37, "Permission denied"},
    {-38, "Invalid subject SID"},
    {-39, "Invalid object SID"},
    {-40, "Callback"},
    {-41, "Operation timed out"},
    {-42, "Format"},
    {-43, "Bad state"},
    {-44, "Message"},
    {-45, "VMDB_E_CANNOT_CONNECT_TO_PEER"},
    {-46, "VMDB_E_LAUNCH_PEER_FAILED"},
    {-47, "VMDB_E_POLICY_NOT_FOUND"},
    {-48, "Operation cancelled"},
    {-49, "VMDB_E_WRONG_PROCESS"},
    {-50, "VMDB_E_IN_PROGRESS"},
    {-51, "VMDB_E_NO_PEER"},
    {-52, "VMDB_E_SUB"},
    {-59, "Incompatible config/hw version"},
};

// "CODE (NAME)", or "CODE (no code the console knows)"; text that is no
// number is given back as it is.
inline std::string StatusWithName(const std::string &code) {
  char *end = nullptr;
  long n = code.empty() ? 0 : strtol(code.c_str(), &end, 10);
  if (code.empty() || *end != '\0') return code.empty() ? "no code" : "\"" + code + "\"";
  for (const StatusNameRow &row : kStatusNames) {
    if (row.code == n) return code + " (" + row.name + ")";
  }
  return code + " (no code the console knows)";
}

inline std::string StatusWithName(int code) { return StatusWithName(std::to_string(code)); }

}  // namespace consolesim
