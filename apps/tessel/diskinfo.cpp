#include "tessel/diskinfo.h"

#include <cstring>
#include <new>

#include "misc/fatal.h"
#include "runtime/log.h"
#include "tessel/peerversion.h"
#include "vmdb/vmdbresult.h"

// Fatal texts name this file by its fixed number, as the product's support
// tables know it.
#undef SOURCE_FILE_ID
#define SOURCE_FILE_ID 4529

namespace {

constexpr size_t kWord = 4;
// The smallest wire size of one entry: every text absent.
constexpr size_t kMinPartitionBytes = 5 * kWord;
constexpr size_t kMinExtentBytes = 8 * kWord;

bool HasHwVersion(int version) {
  return TesselPeerHas(TesselPeerFeature::DiskRecordHwVersion, version);
}
bool HasReserved(int version) {
  return TesselPeerHas(TesselPeerFeature::DiskRecordReserved, version);
}
size_t VersionWords(int version) { return (HasHwVersion(version) ? 1 : 0) + (HasReserved(version) ? 1 : 0); }

// Reads the wire form front to back; every read checks what remains first,
// and the first failed read makes every later one fail too.
class DiskReader {
 public:
  DiskReader(const void *bytes, size_t size)
      : p_(static_cast<const uint8_t *>(bytes)), left_(size) {}

  bool ok() const { return ok_; }
  void Fail() { ok_ = false; }

  uint32_t Word() {
    if (!Need(kWord)) return 0;
    uint32_t v = static_cast<uint32_t>(p_[0]) | static_cast<uint32_t>(p_[1]) << 8 |
                 static_cast<uint32_t>(p_[2]) << 16 | static_cast<uint32_t>(p_[3]) << 24;
    Skip(kWord);
    return v;
  }

  int32_t Int() { return static_cast<int32_t>(Word()); }

  // A flag is its word's low byte; peers that widen it without its sign
  // (or leave the upper bytes unset) are read the same.
  int8_t Flag() { return static_cast<int8_t>(Word() & 0xff); }

  // A count of entries of at least entryBytes each, followed by tailBytes:
  // all of them must fit what remains.
  size_t Count(size_t entryBytes, size_t tailBytes) {
    int32_t n = Int();
    if (n < 0 || left_ < tailBytes ||
        static_cast<size_t>(n) > (left_ - tailBytes) / entryBytes) {
      ok_ = false;
      return 0;
    }
    return static_cast<size_t>(n);
  }

  // A text runs to its first zero byte, which must lie inside its declared
  // length; what follows that zero (a peer's padding) is skipped. The text
  // itself may hold at most maxChars characters.
  std::optional<std::string> Text(size_t maxChars = SIZE_MAX) {
    uint32_t length = Word();
    if (!ok_ || length == 0 || !Need(length)) return std::nullopt;
    const auto *zero = static_cast<const uint8_t *>(memchr(p_, 0, length));
    if (zero == nullptr || static_cast<size_t>(zero - p_) > maxChars) {
      ok_ = false;
      return std::nullopt;
    }
    std::string text(reinterpret_cast<const char *>(p_), static_cast<size_t>(zero - p_));
    Skip(length);
    return text;
  }

 private:
  bool Need(size_t n) {
    if (ok_ && n <= left_) return true;
    ok_ = false;
    return false;
  }
  void Skip(size_t n) {
    p_ += n;
    left_ -= n;
  }

  const uint8_t *p_;
  size_t left_;
  bool ok_ = true;
};

// Writes the wire form front to back; a field that does not fit what is
// left of the buffer fails the writer and every later field.
class DiskWriter {
 public:
  DiskWriter(void *buffer, size_t size) : p_(static_cast<uint8_t *>(buffer)), left_(size) {}

  bool ok() const { return ok_; }
  bool overflowed() const { return overflowed_; }
  size_t used() const { return used_; }
  void Fail() { ok_ = false; }

  void Word(uint32_t v) {
    if (!Need(kWord)) return;
    uint8_t bytes[kWord] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    Put(bytes, kWord);
  }

  void Int(int32_t v) { Word(static_cast<uint32_t>(v)); }
  void Flag(int8_t flag) { Int(flag); }

  void Text(const std::optional<std::string> &text) {
    if (!text) {
      Word(0);
      return;
    }
    // A zero byte inside could not be read back as the same text.
    if (text->find('\0') != std::string::npos || text->size() >= UINT32_MAX) {
      ok_ = false;
      return;
    }
    size_t length = text->size() + 1;
    Word(static_cast<uint32_t>(length));
    if (Need(length)) Put(text->c_str(), length);
  }

 private:
  bool Need(size_t n) {
    if (ok_ && n <= left_) return true;
    overflowed_ = ok_;
    ok_ = false;
    return false;
  }
  void Put(const void *bytes, size_t n) {
    memcpy(p_, bytes, n);
    p_ += n;
    left_ -= n;
    used_ += n;
  }

  uint8_t *p_;
  size_t left_;
  size_t used_ = 0;
  bool ok_ = true;
  bool overflowed_ = false;
};

// The announced entries, each checked against the bytes first: only running
// out of memory can fail here, and that is fatal.
template <typename Entry>
void Allocate(std::vector<Entry> *entries, size_t count) {
  try {
    entries->resize(count);
  } catch (const std::bad_alloc &) {
    Fatal_MemAllocShort(SOURCE_FILE_ID, __LINE__);
  }
}

template <typename Record>
std::unique_ptr<Record> Accept(const DiskReader &r, std::unique_ptr<Record> record,
                               const char *what, size_t size) {
  if (r.ok()) return record;
  Log_Warn("%s: refused a malformed record of %zu bytes\n", what, size);
  return nullptr;
}

int Finish(const DiskWriter &w, size_t *written) {
  if (w.ok()) {
    *written = w.used();
    return 0;
  }
  *written = 0;
  if (w.overflowed()) {
    Log_Warn("disk marshall buffer overflow\n");
  } else {
    Log_Warn("disk marshall: the record breaks the disk record limits\n");
  }
  return VMDB_E_INVALID_ARG;
}

}  // namespace

std::unique_ptr<RawDiskInfo> TesselDiskUnmarshalRawInfo(int version, const void *bytes,
                                                        size_t size) {
  if (bytes == nullptr || size == 0) return nullptr;
  DiskReader r(bytes, size);
  auto record = std::make_unique<RawDiskInfo>();
  record->name = r.Text(TESSEL_DISK_NAME_MAX);
  size_t count = r.Count(kMinPartitionBytes, VersionWords(version) * kWord);
  if (HasHwVersion(version)) record->hwVersion = r.Int();
  if (HasReserved(version)) record->reserved = r.Int();
  if (r.ok()) Allocate(&record->partitions, count);
  for (RawDiskPartition &part : record->partitions) {
    part.startSector = r.Word();
    part.endSector = r.Word();
    part.access = r.Int();
    part.type = r.Text();
    part.flag = r.Flag();
    if (!r.ok()) break;
  }
  return Accept(r, std::move(record), "TesselDiskUnmarshalRawInfo", size);
}

int TesselDiskMarshalRawInfo(int version, const RawDiskInfo &record, void *buffer,
                             size_t bufferSize, size_t *written) {
  DiskWriter w(buffer, bufferSize);
  if ((record.name && record.name->size() > TESSEL_DISK_NAME_MAX) ||
      record.partitions.size() > INT32_MAX) {
    w.Fail();
  }
  w.Text(record.name);
  w.Word(static_cast<uint32_t>(record.partitions.size()));
  if (HasHwVersion(version)) w.Int(record.hwVersion);
  if (HasReserved(version)) w.Int(record.reserved);
  for (const RawDiskPartition &part : record.partitions) {
    if (!w.ok()) break;
    w.Word(part.startSector);
    w.Word(part.endSector);
    w.Int(part.access);
    w.Text(part.type);
    w.Flag(part.flag);
  }
  return Finish(w, written);
}

std::unique_ptr<PlainDiskParams> TesselDiskUnmarshalPlainParams(int version, const void *bytes,
                                                                size_t size) {
  if (bytes == nullptr || size == 0) return nullptr;
  DiskReader r(bytes, size);
  auto record = std::make_unique<PlainDiskParams>();
  record->descriptor = r.Text();
  size_t count = r.Count(kMinExtentBytes, VersionWords(version) * kWord);
  if (count > TESSEL_DISK_MAX_EXTENTS) r.Fail();
  if (r.ok()) Allocate(&record->extents, count);
  for (PlainDiskExtent &e : record->extents) {
    e.firstText = r.Text();
    e.secondText = r.Text();
    e.flag1 = r.Flag();
    e.firstNumber = r.Word();
    e.secondNumber = r.Word();
    e.flag2 = r.Flag();
    e.flag4 = r.Flag();
    e.flag3 = r.Flag();
    if (!r.ok()) break;
  }
  if (HasHwVersion(version)) record->hwVersion = r.Int();
  if (HasReserved(version)) record->reserved = r.Int();
  return Accept(r, std::move(record), "TesselDiskUnmarshalPlainParams", size);
}

int TesselDiskMarshalPlainParams(int version, const PlainDiskParams &record, void *buffer,
                                 size_t bufferSize, size_t *written) {
  DiskWriter w(buffer, bufferSize);
  if (record.extents.size() > TESSEL_DISK_MAX_EXTENTS) w.Fail();
  w.Text(record.descriptor);
  w.Word(static_cast<uint32_t>(record.extents.size()));
  for (const PlainDiskExtent &e : record.extents) {
    if (!w.ok()) break;
    w.Text(e.firstText);
    w.Text(e.secondText);
    w.Flag(e.flag1);
    w.Word(e.firstNumber);
    w.Word(e.secondNumber);
    w.Flag(e.flag2);
    w.Flag(e.flag4);
    w.Flag(e.flag3);
  }
  if (HasHwVersion(version)) w.Int(record.hwVersion);
  if (HasReserved(version)) w.Int(record.reserved);
  return Finish(w, written);
}

void TesselDiskFreeRawInfo(RawDiskInfo *record) { delete record; }

void TesselDiskFreePlainParams(PlainDiskParams *record) { delete record; }
