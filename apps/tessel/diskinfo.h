// Disk-information marshalling: the two records that disk requests carry as
// opaque byte blocks inside IPC messages, the raw disk information (a host
// device's partitions) and the plain disk parameters (a preallocated disk's
// extents), read from and written to their flat wire layout for the peer's
// negotiated IPC major version. Called by the disk utility commands. Bytes
// from the peer are outside input: every length and count is checked
// against what remains before anything is read or allocated, and a record
// that breaks the layout or the model's limits is refused, never cut. Only
// running out of memory ends the process.
//
// Wire form: 32-bit little-endian words back to back, no alignment; a text
// is a word with its length including the terminating zero byte (0 when
// absent) and exactly those bytes; a flag is a whole word holding its value
// widened with its sign. Read back, a text ends at its first zero byte (the
// rest of its declared length is skipped) and a flag is its word's low
// byte, so a record is written again in this canonical form, never longer
// than it came. Version words: a hardware version when the major
// version is above 5, a reserved word when above 6; before the partitions
// in the raw record, after the extents in the plain one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The model's limits.
constexpr size_t TESSEL_DISK_NAME_MAX = 63;     // characters of a raw disk's name
constexpr size_t TESSEL_DISK_MAX_EXTENTS = 64;  // extents of plain parameters
// What the disk commands allot for a record they send.
constexpr size_t TESSEL_DISK_BUFFER_SIZE = 10000;

struct RawDiskPartition {
  uint32_t startSector = 0;
  uint32_t endSector = 0;  // the partition covers end - start sectors of 512 bytes
  int32_t access = 0;      // 0 none; the bridge writes 2, and reads non-zero as usable
  std::optional<std::string> type;
  int8_t flag = 0;  // carried unchanged
  bool operator==(const RawDiskPartition &) const = default;
};

struct RawDiskInfo {
  std::optional<std::string> name;  // at most TESSEL_DISK_NAME_MAX characters
  std::vector<RawDiskPartition> partitions;
  int32_t hwVersion = 0;
  int32_t reserved = 0;
  bool operator==(const RawDiskInfo &) const = default;
};

// Everything carried unchanged.
struct PlainDiskExtent {
  std::optional<std::string> firstText;
  uint32_t firstNumber = 0;
  uint32_t secondNumber = 0;
  int8_t flag1 = 0;
  int8_t flag2 = 0;
  int8_t flag3 = 0;
  int8_t flag4 = 0;
  std::optional<std::string> secondText;
  bool operator==(const PlainDiskExtent &) const = default;
};

struct PlainDiskParams {
  std::vector<PlainDiskExtent> extents;  // at most TESSEL_DISK_MAX_EXTENTS
  std::optional<std::string> descriptor;
  int32_t hwVersion = 0;
  int32_t reserved = 0;
  bool operator==(const PlainDiskParams &) const = default;
};

// The record in bytes[0, size) for a peer of IPC major version; null for no
// bytes, size 0, or a record that does not keep to the layout and limits
// (logged): a text longer than what remains or without a zero byte inside
// its declared length, a name over 63 characters, a negative count, a count
// whose smallest entries would not fit what remains, more than 64 extents,
// or a record that ends early. Bytes after a whole record are not read.
std::unique_ptr<RawDiskInfo> TesselDiskUnmarshalRawInfo(int version, const void *bytes,
                                                        size_t size);
std::unique_ptr<PlainDiskParams> TesselDiskUnmarshalPlainParams(int version, const void *bytes,
                                                                size_t size);

// Writes the record into buffer[0, bufferSize) for a peer of IPC major
// version and sets *written to the bytes used; a record that fills the
// buffer exactly is written. Returns 0, or -6 (Invalid argument) when the
// record does not fit the buffer ("disk marshall buffer overflow" in the
// log) or breaks the model's limits (a name over 63 characters, more than
// 64 extents, a text holding a zero byte), so that the caller fails its
// command with the result; *written is then 0, and nothing was written
// outside the buffer.
int TesselDiskMarshalRawInfo(int version, const RawDiskInfo &record, void *buffer,
                             size_t bufferSize, size_t *written);
int TesselDiskMarshalPlainParams(int version, const PlainDiskParams &record, void *buffer,
                                 size_t bufferSize, size_t *written);

// For records released from their unique_ptr; null is allowed.
void TesselDiskFreeRawInfo(RawDiskInfo *record);
void TesselDiskFreePlainParams(PlainDiskParams *record);
