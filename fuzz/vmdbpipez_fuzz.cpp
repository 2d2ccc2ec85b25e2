// Compressed input to the token stream reader. An even first byte feeds the
// rest as raw deflate data (garbage, truncations, bombs); an odd one deflates
// the rest first, as a peer would, and the tokens must then read back as
// the independent test codec reads the plain bytes.
#include <unistd.h>
#include <zlib.h>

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

std::string Deflate(const std::string &plain) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 9, 1, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out(deflateBound(&z, plain.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  bool deflateFirst = (data[0] & 1) != 0;
  std::string plain(reinterpret_cast<const char *>(data + 1), size - 1);
  std::string bytes = deflateFirst ? Deflate(plain) : plain;
  int fds[2];
  if (pipe(fds) != 0) return 0;
  close(fds[1]);
  VmdbPipeStreams *s = VmdbPipeStreams_New(static_cast<uintptr_t>(fds[0]), 0);
  if (s == nullptr) return 0;
  s->ops.retain(s);
  Check(VmdbPipeStreams_StartCompression(s) == 1);
  // A small cap, so that a bomb is caught quickly.
  VmdbPipeStreams_SetMessageCap(s, 1 << 20);
  VmdbAllocator heap;
  VmdbAllocator_InitProcessHeap(&heap);
  wire::Decoder reference;
  reference.Feed(plain);
  std::vector<std::string> got;
  size_t off = 0;
  while (off < bytes.size() && !(s->state & VMDB_PIPE_BROKEN)) {
    size_t piece = std::min<size_t>(1 + off % 97, bytes.size() - off);
    if (VmdbPipeStreamsFeed(s, bytes.data() + off, piece) < 0) break;
    off += piece;
    while ((s->state & VMDB_PIPE_READABLE) && !(s->state & VMDB_PIPE_BROKEN)) {
      uint64_t before = s->messagesDone;
      char *p = nullptr;
      if (VmdbPipeStreams_AllocReadStr(s, &heap, &p) != VMDB_S_OK) break;
      got.push_back(p != nullptr ? p : "");
      free(p);
      if (deflateFirst && s->messagesDone != before) {
        std::vector<std::string> want;
        if (reference.Next(&want) == 1) Check(want == got);
        got.clear();
      }
    }
  }
  s->ops.release(s);
  return 0;
}
