// The host's RPCI replies and TCLO commands: the input is the reply to one
// request and, split at its first NUL, a TCLO command for one run of the
// native loop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hypervisor.h"
#include "toolbox/eventmanager.h"
#include "toolbox/hostportseam.h"
#include "toolbox/rpcin.h"
#include "toolbox/rpcout.h"

namespace {

hostsim::Hypervisor *gHv;

hostsim::Regs In(const HostPort_Regs &r) {
  hostsim::Regs s;
  s.eax = r.eax;
  s.ebx = r.ebx;
  s.ecx = r.ecx;
  s.edx = r.edx;
  s.esi = r.esi;
  s.edi = r.edi;
  s.ebp = r.ebp;
  return s;
}

void Out(const hostsim::Regs &s, HostPort_Regs *r) {
  r->eax = s.eax;
  r->ebx = s.ebx;
  r->ecx = s.ecx;
  r->edx = s.edx;
  r->esi = static_cast<uintptr_t>(s.esi);
  r->edi = static_cast<uintptr_t>(s.edi);
  r->ebp = s.ebp;
}

void Call(HostPort_Regs *r) {
  hostsim::Regs s = In(*r);
  gHv->Call(s);
  Out(s, r);
}
void Send(HostPort_Regs *r) {
  hostsim::Regs s = In(*r);
  gHv->SendBlock(s, reinterpret_cast<const uint8_t *>(r->esi));
  Out(s, r);
}
void Receive(HostPort_Regs *r) {
  hostsim::Regs s = In(*r);
  gHv->ReceiveBlock(s, reinterpret_cast<uint8_t *>(r->edi));
  Out(s, r);
}
const HostPortBackend kSim = {Call, Send, Receive};

bool Echo(const char **result, size_t *len, const char *, const char *args, size_t argsLen, void *) {
  *result = args;
  *len = argsLen;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t nul = input.find('\0');
  hostsim::Hypervisor hv;
  hv.record = false;
  hv.rpciDefaultReply = input.substr(0, nul);
  hv.blockSupport = size % 2 == 0;
  if (nul != std::string::npos) hv.tcloCommands.push_back(input.substr(nul + 1));
  gHv = &hv;
  const HostPortBackend *previous = HostPort_SetBackend(&kSim);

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
  HostPort_SetBackend(previous);
  return 0;
}
