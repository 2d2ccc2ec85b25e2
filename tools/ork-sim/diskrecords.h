// The two flat disk records that the virtual machine's disk requests carry
// as byte blocks, as ork-sim writes and reads them: a host device's raw
// disk information (its partitions) and a preallocated disk's plain
// parameters (its extents). Written from the record layouts for the peer's
// IPC major version, apart from the bridge's own code, so that each side
// checks the other. Used by the disk and file model of ork-sim.
//
// Layout: 32-bit little-endian words back to back; a text is its length
// with the zero byte (0: none) and then those bytes; a flag a whole word
// holding the signed byte. Above major 5 a hardware-version word, above 6
// also a reserved word: after the partition count in the raw record, after
// the extents in the plain one; within an extent flag 4 comes before flag 3.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orksim {

struct SimPartition {
  uint32_t start = 0;
  uint32_t end = 0;
  int32_t access = 0;
  std::optional<std::string> type;
  int8_t flag = 0;
};

struct SimRawDisk {
  std::optional<std::string> name;
  std::vector<SimPartition> partitions;
  int32_t hwVersion = 0;
  int32_t reserved = 0;
};

struct SimExtent {
  std::optional<std::string> file;    // first text
  std::optional<std::string> access;  // second text
  uint32_t offset = 0;                // first number
  uint32_t sectors = 0;               // second number
  int8_t flags[4] = {0, 0, 0, 0};     // flag 1 to flag 4
};

struct SimPlainDisk {
  std::optional<std::string> descriptor;
  std::vector<SimExtent> extents;
  int32_t hwVersion = 0;
  int32_t reserved = 0;
};

std::string EncodeRawDisk(int major, const SimRawDisk &disk);
std::string EncodePlainDisk(int major, const SimPlainDisk &disk);

// The record in bytes, which must be exactly one record; false (with the
// reason) otherwise.
bool DecodeRawDisk(int major, const std::string &bytes, SimRawDisk *disk, std::string *why);
bool DecodePlainDisk(int major, const std::string &bytes, SimPlainDisk *disk, std::string *why);

// JSON objects of the records, for the transcript.
std::string RawDiskJson(const SimRawDisk &disk);
std::string PlainDiskJson(const SimPlainDisk &disk);

}  // namespace orksim
