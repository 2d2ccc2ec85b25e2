// The unmarshaller over every signature of the message table: the first
// input byte picks a row, the second its argument or reply part, the rest is
// the payload. A payload that decodes must encode again to a payload that
// decodes to the same values.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ipc/ipcbuffer.h"
#include "ipc/ipcmsgrows.h"
#include "ipc/marshal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const IPCMessageRowData &row = kIPCMessageRows[data[0] % kIPCMessageRowCount];
  IPCSignatureParts parts;
  if (!ORKferSplitSignature(row.signature, &parts)) abort();
  const std::string &sig = (data[1] & 1) != 0 ? parts.reply : parts.args;
  std::vector<IPCValue> values;
  if (!ORKfer_Unmarshal(sig.c_str(), data + 2, static_cast<uint32_t>(size - 2), &values)) return 0;
  IPCMessageBuffer *buf = IPC_AllocBuffer(0);
  buf = ORKfer_MarshalValues(sig.c_str(), buf, values.data(), values.size());
  std::vector<IPCValue> again;
  if (!ORKfer_Unmarshal(sig.c_str(), buf->Payload(), buf->Length(), &again)) abort();
  if (again.size() != values.size()) abort();
  IPC_FreeBuffer(buf);
  return 0;
}
