// Host answers into the message channel's receive path. Every call the
// guest makes is answered from the input: the status word, edx's high half
// and ebx for a call; the status and the bytes for a block receive (the host
// writes exactly the count the guest asked for). Once the input is used up
// the host answers failure, so restart requests cannot run forever.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/toolbox/tb_input.h"
#include "toolbox/guestchannel.h"
#include "toolbox/hostportseam.h"

namespace {

FuzzInput *gIn;

uint32_t Take(size_t n) { return gIn->Take(static_cast<int>(n)); }

bool Exhausted() { return gIn->Exhausted(); }

void FuzzCall(HostPort_Regs *r) {
  if (Exhausted()) {
    r->ecx &= 0xFFFF;
    return;
  }
  uint32_t status = Take(2);
  uint32_t edxHigh = Take(1) % 4;
  uint32_t ebx = Take(1) & 1 ? Take(4) : Take(1);  // small sizes are the interesting ones
  r->ecx = (r->ecx & 0xFFFF) | (status << 16);
  r->edx = (r->edx & 0xFFFF) | (edxHigh << 16);
  r->ebx = ebx;
}

void FuzzSend(HostPort_Regs *r) { r->ebx = Exhausted() ? 0 : Take(2) << 16; }

void FuzzReceive(HostPort_Regs *r) {
  if (Exhausted()) {
    r->ebx = 0;
    return;
  }
  r->ebx = Take(2) << 16;
  uint8_t *out = reinterpret_cast<uint8_t *>(r->edi);
  for (uint32_t i = 0; i < r->ecx; ++i) out[i] = static_cast<uint8_t>(Take(1));
}

const HostPortBackend kFuzzBackend = {FuzzCall, FuzzSend, FuzzReceive};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  gIn = &in;
  const HostPortBackend *previous = HostPort_SetBackend(&kFuzzBackend);
  Message_Channel ch;
  ch.id = 1;
  for (int i = 0; i < 4 && !Exhausted(); ++i) {
    const char *message = nullptr;
    size_t got = 0;
    if (GuestChannel_Receive(&ch, &message, &got)) {
      // The message and its NUL lie inside the buffer.
      if (got > 0 && (got + 1 > ch.bufferSize || message[got] != '\0')) __builtin_trap();
    }
    GuestChannel_Send(&ch, "x", 1);
  }
  free(ch.buffer);
  HostPort_SetBackend(previous);
  return 0;
}
