// The token stream reader over bytes that arrive in arbitrary pieces: the
// first input byte seeds the piece sizes, the rest is what the peer sent.
// Every message the independent test codec accepts must read back as the
// same tokens; nothing may read past a buffer or a message.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/support/wire_codec.h"
#include "vmdb/vmdbpipestreams.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint32_t seed = data[0] | 1u;
  std::string bytes(reinterpret_cast<const char *>(data + 1), size - 1);
  int fds[2];
  if (pipe(fds) != 0) return 0;
  close(fds[1]);
  VmdbPipeStreams *s = VmdbPipeStreams_New(static_cast<uintptr_t>(fds[0]), 0);
  if (s == nullptr) return 0;
  s->ops.retain(s);
  VmdbAllocator heap;
  VmdbAllocator_InitProcessHeap(&heap);

  wire::Decoder reference;
  reference.Feed(bytes);
  std::vector<std::string> want;
  bool referenceOk = true;
  auto nextWant = [&]() {
    if (!referenceOk) return;
    int r = reference.Next(&want);
    // A message without a token (a lone zero byte) is never sent; the
    // reader refuses it.
    if (r <= 0 || want.empty()) referenceOk = false;
  };
  nextWant();
  size_t wantIndex = 0;

  size_t off = 0;
  while (off < bytes.size() && !(s->state & VMDB_PIPE_BROKEN)) {
    seed = seed * 1103515245u + 12345u;
    size_t piece = 1 + (seed >> 16) % 64;
    piece = std::min(piece, bytes.size() - off);
    if (VmdbPipeStreamsFeed(s, bytes.data() + off, piece) < 0) break;
    off += piece;
    bool small = true;
    while ((s->state & VMDB_PIPE_READABLE) && !(s->state & VMDB_PIPE_BROKEN)) {
      uint64_t before = s->messagesDone;
      std::string got;
      char buf[16];
      VmdbResult rc = small ? VmdbPipeStreams_ReadStr(s, buf, sizeof buf) : VMDB_E_BUFFER;
      small = !small;
      if (rc == VMDB_S_OK) {
        Check(strlen(buf) < sizeof buf);
        got = buf;
      } else if (rc == VMDB_E_BUFFER) {
        char *p = nullptr;
        rc = VmdbPipeStreams_AllocReadStr(s, &heap, &p);
        if (rc != VMDB_S_OK) {
          Check(!referenceOk);  // refused only what the reference refuses
          break;
        }
        got = p != nullptr ? p : "";
        free(p);
      } else {
        Check(!referenceOk);
        break;
      }
      if (referenceOk) {
        Check(wantIndex < want.size() && want[wantIndex] == got);
        ++wantIndex;
        if (s->messagesDone != before) {
          Check(wantIndex == want.size());
          wantIndex = 0;
          nextWant();
        }
      }
    }
  }
  s->ops.release(s);
  return 0;
}
