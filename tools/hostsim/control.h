// hostsim::Control: the line-based control protocol of the hostsim program.
// One command a line, one answer line: "OK", "OK <value>" or "ERR <text>".
// Byte strings travel as hexadecimal ("-" for the empty string).
//
//   version N | noversion | badmagic | product N
//   pointer X Y GRABBED
//   clipboard HEX | cliplen N | guestclip            -> OK HEX
//   device NAME ID CONNECTED | cleardevices | devices -> OK name:id:conn ...
//   gui N | lastgui                                   -> OK N | OK none
//   hostfile NAME HEX | hostfileerr NAME ERRNO
//   block 0|1 | restart K | wrongedx K | refuseclose 0|1 | limit N
//   rpcireply PREFIXHEX REPLYHEX | tclo HEX
//   rpci | tcloresults                                -> OK HEX HEX ...
//   calls                                             -> OK N
//   channels                                          -> OK N
//   quit
#pragma once

#include <string>

#include "hypervisor.h"

namespace hostsim {

// Applies one command line; sets *quit for "quit".
std::string Control_Apply(Hypervisor &hv, const std::string &line, bool *quit);

std::string ToHex(const std::string &bytes);
bool FromHex(const std::string &hex, std::string *bytes);

}  // namespace hostsim
