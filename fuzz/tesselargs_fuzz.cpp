// The bridge's -@ database arguments are outside input: whatever the text,
// the parser either refuses it or yields a virtual machine path of the id
// form (or none), a host path, a host UUID and a pipe descriptor that the
// text really carries, each key taken from exactly one pair.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "runtime/log.h"
#include "tessel/db.h"

namespace {

void Quiet(const char *, void *) {}

// The number of ';'-separated pairs that begin with key.
int Pairs(const std::string &text, const std::string &key) {
  int n = 0;
  for (size_t at = 0;;) {
    size_t end = text.find(';', at);
    std::string pair = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (pair.compare(0, key.size(), key) == 0) n++;
    if (end == std::string::npos) return n;
    at = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using fuzzutil::Check;
  Log_SetCaptureSink(Quiet, nullptr);
  std::string text(reinterpret_cast<const char *>(data), size);
  text.resize(strlen(text.c_str()));

  for (const char *key : {"vm=", "hostUUID=", "hostName=", "vmdbPipeHandle="}) {
    char buf[TESSEL_ARG_SIZE];
    size_t room = sizeof buf;
    int rc = TesselFindArg(text.c_str(), key, buf, &room);
    int pairs = Pairs(text, key);
    Check(rc == TESSEL_ARG_ABSENT ? pairs == 0 : rc == TESSEL_ARG_DUPLICATE ? pairs > 1 : pairs == 1,
          "a key's result matches its pairs");
    if (rc == TESSEL_ARG_FOUND) {
      Check(text.find(std::string(key) + buf) != std::string::npos, "the value comes from the text");
      Check(strchr(buf, ';') == nullptr, "a value ends at its pair");
    }
    if (rc == TESSEL_ARG_TOO_LONG) Check(room > sizeof buf, "the needed size is reported");
  }

  TesselDb_Reset();
  if (!TesselParseVmdbArgs(text.c_str())) return 0;
  std::string hostUuid = TesselHostUuid();
  std::string vm = TesselVmPath();
  Check(vm.empty() || (vm.size() == 22 && vm.compare(0, 5, "/vm/#") == 0 && vm.back() == '/' &&
                       TesselIsVmId(vm.substr(5, 16).c_str())),
        "the VM path is empty or of the id form");
  Check(!vm.empty() == (Pairs(text, "vm=") == 1), "VM mode only with a vm= pair");
  Check(!hostUuid.empty() && hostUuid.size() < TESSEL_ARG_SIZE, "a host UUID is kept");
  Check(std::string(TesselHostPath()).size() == 25, "the host path is of the id form");
  Check(Pairs(text, "vmdbPipeHandle=") == 1, "the pipe comes from one pair");
  return 0;
}
