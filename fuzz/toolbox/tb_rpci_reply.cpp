// The host's RPCI replies and TCLO commands: the input is the reply to one
// request and, split at its first NUL, a TCLO command for one run of the
// native loop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hypervisor.h"
#include "support/simport.h"
#include "toolbox/eventmanager.h"
#include "toolbox/hostportseam.h"
#include "toolbox/rpcin.h"
#include "toolbox/rpcout.h"

namespace {

bool Echo(const char **result, size_t *len, const char *, const char *args, size_t argsLen, void *) {
  *result = args;
  *len = argsLen;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t nul = input.find('\0');
  SimPort port;
  hostsim::Hypervisor &hv = port.hv;
  hv.record = false;
  hv.rpciDefaultReply = input.substr(0, nul);
  hv.blockSupport = size % 2 == 0;
  if (nul != std::string::npos) hv.tcloCommands.push_back(input.substr(nul + 1));

  char *reply = nullptr;
  size_t replyLen = 0;
  bool ok = Rpci_SendRequest(&reply, &replyLen, "info-get x");
  // A good reply is the host's text after its two-character status.
  if (ok && (replyLen + 2 != hv.rpciDefaultReply.size() ||
             hv.rpciDefaultReply.compare(2, std::string::npos, reply, replyLen) != 0)) {
    __builtin_trap();
  }
  free(reply);

  EventManager *events = EventManager_Create();
  RpcIn *in = RpcIn_Construct(events);
  RpcIn_AddCallback(in, "echo", Echo, nullptr);
  if (RpcIn_start(in, 1, nullptr, nullptr, nullptr, nullptr)) {
    uint64_t wait;
    for (int i = 0; i < 3; ++i) {
      if (EventManager_RunNext(events, &wait) != 1 || wait != 0) break;
    }
    RpcIn_stop(in);
  }
  RpcIn_Destruct(in);
  EventManager_Destroy(events);
  return 0;
}
