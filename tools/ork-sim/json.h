// The JSON text of a string as ork-sim's transcript writes it: quoted, with
// quotes, backslashes and control characters escaped.
#pragma once

#include <string>

namespace orksim {

std::string JsonString(const std::string &s);

}  // namespace orksim
