// The whole receive stack of a negotiated link: a scripted handshake (the
// peer asks for interface 11.4 and is accepted), then the input's bytes as
// the peer's frames, with the built-in handlers answering. After each frame
// (as the input's own length fields cut it) a test call must get its one
// answer. Inputs of odd length are fed while messages are held: they stay
// within their share of the queue and run once released. Inputs whose
// length leaves 2 or 3 over a multiple of 4 end with a call this process
// makes while the peer floods, planned by their last bytes.
#include "ipc_fuzz_link.h"
#include "ipc_peer_wire.h"

namespace {

// IPC_QueryInterface ("remoteUI-temp", 11, 4) as the peer sends it.
std::string Handshake() {
  const std::string name = "remoteUI-temp";
  std::string payload;
  peerwire::PutString(&payload, &name);
  peerwire::PutLE32(&payload, 11);
  peerwire::PutLE32(&payload, 4);
  return peerwire::Frame(0, 2, 0, 0, payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ipcfuzz::SetUpOnce();
  static const std::string hello = Handshake();
  ipcfuzz::Link link(true);
  link.Feed(reinterpret_cast<const uint8_t *>(hello.data()), hello.size());
  fuzzutil::Check(link.thread->versionRow != nullptr, "the handshake takes");
  if (size % 2 == 1) link.Hold();
  for (size_t at = 0; at < size && !link.closed;) {
    size_t end = size;
    if (size - at >= 24) {
      uint32_t length;
      memcpy(&length, data + at + 4, 4);
      if (length <= size - at - 24) end = at + 24 + length;
    }
    link.Feed(data + at, end - at);
    link.ExpectTestCallAnswered();
    at = end;
  }
  link.Release();
  ORKferProcessQueue();
  link.ExpectTestCallAnswered();
  if (size % 4 >= 2) {
    link.CallDuringFlood(ipcfuzz::PlanFrom(data, size));
    link.ExpectTestCallAnswered();
  }
  return 0;
}
