// The unmarshaller over every signature of the message table: the first
// input byte and the second's upper seven bits pick a row (the table has
// more than 256), the second's lowest bit its argument or reply part, the
// rest is the payload. A payload that decodes must encode again to a payload of the
// same length that decodes to the same values.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "ipc/ipcbuffer.h"
#include "ipc/ipcmsgrows.h"
#include "ipc/marshal.h"

namespace {

bool SameBytes(const void *a, const void *b, size_t n) {
  return n == 0 || (a != nullptr && b != nullptr && memcmp(a, b, n) == 0);
}

bool SameString(const char *a, const char *b) {
  return (a == nullptr) == (b == nullptr) && (a == nullptr || strcmp(a, b) == 0);
}

bool SameValue(const IPCValue &a, const IPCValue &b) {
  if (a.type != b.type || a.dir != b.dir || a.array != b.array) return false;
  if (a.array) {
    if (a.i != b.i) return false;
    size_t n = static_cast<uint32_t>(a.i);
    switch (a.type) {
      case 's':
        if (a.strs.size() != b.strs.size()) return false;
        for (size_t k = 0; k < a.strs.size(); k++) {
          if (!SameString(a.strs[k], b.strs[k])) return false;
        }
        return true;
      case 'a':  // one byte an element; the padding carries nothing
        return SameBytes(a.data, b.data, n);
      case 'd':
        return SameBytes(a.data, b.data, 4 * n);
      default:
        return SameBytes(a.data, b.data, 8 * n);
    }
  }
  switch (a.type) {
    case 'd':
    case 'a':
      return a.i == b.i;
    case 'f':
      return memcmp(&a.f, &b.f, sizeof a.f) == 0;
    case 'l':
      return a.l == b.l;
    case 's':
      return SameString(a.str, b.str);
    case 'b':
      return a.len == b.len && SameBytes(a.data, b.data, a.len);
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t pick = data[0] + 256u * (data[1] >> 1);
  const IPCMessageRowData &row = kIPCMessageRows[pick % kIPCMessageRowCount];
  IPCSignatureParts parts;
  fuzzutil::Check(ORKferSplitSignature(row.signature, &parts), "the table's signatures split");
  const std::string &sig = (data[1] & 1) != 0 ? parts.reply : parts.args;
  std::vector<IPCValue> values;
  if (!ORKfer_Unmarshal(sig.c_str(), data + 2, static_cast<uint32_t>(size - 2), &values)) return 0;
  IPCMessageBuffer *buf = IPC_AllocBuffer(0);
  buf = ORKfer_MarshalValues(sig.c_str(), buf, values.data(), values.size());
  fuzzutil::Check(buf->Length() == size - 2, "every value encodes to as many bytes as it took");
  std::vector<IPCValue> again;
  fuzzutil::Check(ORKfer_Unmarshal(sig.c_str(), buf->Payload(), buf->Length(), &again),
                  "an encoded payload decodes");
  fuzzutil::Check(again.size() == values.size(), "as many values after the round trip");
  for (size_t i = 0; i < values.size(); i++) {
    fuzzutil::Check(SameValue(values[i], again[i]), "the same values after the round trip");
  }
  IPC_FreeBuffer(buf);
  return 0;
}
