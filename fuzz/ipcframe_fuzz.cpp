// Bytes from a peer, split where the first input byte says (its low five
// bits; the next bit holds messages while they are fed), through the frame
// reader and the receive path of an unnegotiated-trust link. Wherever the
// reader stands between frames, a test call must get its one answer; held
// messages stay within their share of the queue and run once released.
// With the first byte's next bit, this process then makes a call while the
// peer floods, planned by the input's last bytes.
#include "ipc_fuzz_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ipcfuzz::SetUpOnce();
  if (size == 0) return 0;
  size_t split = data[0] % 32 + 1;
  ipcfuzz::Link link(false);
  if ((data[0] & 0x20) != 0) link.Hold();
  for (size_t at = 1; at < size && !link.closed; at += split) {
    link.Feed(data + at, at + split <= size ? split : size - at);
    link.ExpectTestCallAnswered();
  }
  link.Release();
  link.ExpectTestCallAnswered();
  if ((data[0] & 0x40) != 0) {
    link.CallDuringFlood(ipcfuzz::PlanFrom(data, size));
    link.ExpectTestCallAnswered();
  }
  return 0;
}
