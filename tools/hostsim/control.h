// hostsim::Control: the line-based control protocol of the hostsim program.
// One command a line, one answer line: "OK", "OK <value>" or "ERR <text>".
// Words are separated by blanks. A byte string is written as hexadecimal
// ("-" for the empty string) or as text in double quotes, where \" \\ \n
// \r \t and \xHH stand for those bytes; any other word may be quoted too
// (a device name with blanks). Byte strings in answers are hexadecimal.
// The commands are the rows of Control_Commands(); `hostsim --help` lists
// them.
#pragma once

#include <string>
#include <vector>

#include "hypervisor.h"

namespace hostsim {

// One command of the protocol: its name, its arguments (one letter each:
// numbers u 0..2^32-1, i a signed 32-bit, h a signed 16-bit, c a count
// 0..2^31-1, f 0 or 1; b a byte string, w a word) and what it does, for the
// help. A word that is not what its letter takes is refused, the answer
// naming it: "ERR word 3 "-1": wanted ... (device NAME ID CONNECTED)".
struct ControlCommand {
  const char *name;
  const char *args;
  const char *usage;
  const char *help;
};
const std::vector<ControlCommand> &Control_Commands();

// Applies one command line; sets *quit for "quit".
std::string Control_Apply(Hypervisor &hv, const std::string &line, bool *quit);

// The control line for a command given as separate words (a shell's
// arguments): byte strings and words that need it are sent quoted, so
// plain text reaches the simulation unchanged.
std::string Control_Line(const std::vector<std::string> &words);

std::string ToHex(const std::string &bytes);
bool FromHex(const std::string &hex, std::string *bytes);
// Text in double quotes with the escapes above.
std::string Quote(const std::string &bytes);

}  // namespace hostsim
