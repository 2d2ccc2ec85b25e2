// The host UUID of the bridge's arguments and the configuration paths of the
// host server are outside input to the ids: any bytes split anywhere give a
// 16-digit id, the same one wherever the split falls, and a path of the
// expected form.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vmcfg/vmdbvmcfgid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t split = data[0] % size;
  // The ids hash texts: the input up to its first zero byte.
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text.resize(strlen(text.c_str()));
  split = text.empty() ? 0 : split % (text.size() + 1);
  std::string first = text.substr(0, split), second = text.substr(split);

  char *whole = VmdbVmCfg_HashStrings(text.c_str(), nullptr);
  char *parts = VmdbVmCfg_HashStrings(first.c_str(), second.c_str());
  if (whole == nullptr || parts == nullptr) abort();
  if (strlen(whole) != 16 || strspn(whole, "0123456789abcdef") != 16) abort();
  if (strcmp(whole, parts) != 0) abort();

  char path[VMDB_PATH_BUF_SIZE];
  if (VmdbVmCfg_HostPath(text.c_str(), path) != 0) abort();
  if (std::string(path) != std::string("/host2/#") + whole + "/") abort();
  free(whole);
  free(parts);
  return 0;
}
