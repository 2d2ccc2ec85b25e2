// The legacy peer's product answers are outside input: whatever its version
// and build texts (missing, short, without digits, with numbers of any
// length), the build number is -1 or the digits the text really carries
// at the place the interface version names, held to the int range; the
// product type is one of the three; the console level follows the rule.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "tessel/hostdata.h"

namespace {

// The decimal number at the start of text, held to the int range; -1
// without one.
int64_t Expected(const std::string &text) {
  if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return -1;
  int64_t n = 0;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) break;
    n = n * 10 + (c - '0');
    if (n > INT32_MAX) return INT32_MAX;
  }
  return n;
}

}  // namespace

// Input: one byte of interface major, then the version text, a NUL, the
// build text; a missing NUL leaves the build text out.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using fuzzutil::Check;
  if (size == 0) return 0;
  int major = data[0] % 16;
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  size_t nul = rest.find('\0');
  std::string version = rest.substr(0, nul);
  bool hasBuild = nul != std::string::npos;
  std::string build = hasBuild ? rest.substr(nul + 1) : "";
  build.resize(strlen(build.c_str()));

  int32_t got = TesselHostBuildNumber(major, version.c_str(), hasBuild ? build.c_str() : nullptr);
  int64_t want = -1;
  if (major <= 5) {
    size_t at = version.find(" build-");
    if (at != std::string::npos) want = Expected(version.substr(at + 7));
  } else if (hasBuild && build.size() > 6) {
    want = Expected(build.substr(6));
  }
  Check(got == want, "the build number is the text's own or -1");
  Check(TesselHostBuildNumber(major, nullptr, nullptr) == -1, "no texts give -1");

  std::string type = TesselHostProductType(version.c_str());
  Check(type == (version.find("RAV") != std::string::npos   ? "rav-server"
                 : version.find("KEL") != std::string::npos ? "kel-server"
                                                             : ""),
        "the product type follows the name");
  int32_t ui = TesselHostUiVersion(major, got);
  Check(ui >= 1 && ui <= 3, "the console level is 1, 2 or 3");
  Check((major <= 7) == (ui == 1), "level 1 exactly up to major 7");
  return 0;
}
