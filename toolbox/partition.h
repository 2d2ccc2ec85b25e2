// Partition: the mounted file systems of the guest and, for each, whether
// its free space can be wiped (filled with zeros before the host shrinks the
// disk) and if not why. Owns the Partition_List records and the seam to the
// mount table and the device probe; the FreeBSD form of the enumeration
// lives in FreeBSD/nativeBSD over the same records.
// Callers: the partition Tcl commands (partitioncmds), the wiper, tests.
// Never: mount, unmount or write anything; classification never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct mntent;

constexpr size_t NATIVE_MAX_PATH = 256;

// File-system type codes of a partition that can be wiped.
enum PartitionType : uint32_t {
  PARTITION_EXT2 = 0,
  PARTITION_EXT3 = 1,
  PARTITION_REISERFS = 2,
  PARTITION_NTFS = 3,
  PARTITION_FAT = 4,
  PARTITION_UFS = 5,
};

struct Partition {
  char mountPoint[NATIVE_MAX_PATH];  // NUL-terminated
  const char *comment;  // static text; "" when the partition can be wiped
  uint32_t type;        // a PartitionType, set only when the comment is ""
};

// Records stay where they are for the life of the list (handles point at them).
struct Partition_List {
  std::vector<Partition> partitions;
  uint32_t count() const { return static_cast<uint32_t>(partitions.size()); }
};

// Sets the partition's comment and, when it can be wiped, its type.
void Partition_Classify(Partition *partition, const struct mntent *entry);

// Every entry of the mount table, classified, in table order; nullptr (after
// a message on standard error) when the table cannot be read, a mount point
// does not fit NATIVE_MAX_PATH, or memory is short.
Partition_List *Partition_Open();

// Frees the list (nullptr is allowed).
void Partition_FreeList(Partition_List *list);

// "ext2", "ext3", "reiserfs", "ntfs", "fat", "ufs" for types 0 to 5, else nullptr.
const char *Partition_TypeName(uint32_t type);

// What the classification needs to know of a mount entry's device.
struct PartitionDeviceInfo {
  bool isBlock;
  uint32_t major;
};
// Returns false when the device cannot be examined.
using PartitionDeviceProbe = bool (*)(const char *device, PartitionDeviceInfo *info);

// Internal seams: the mount table read by Partition_Open ("/etc/mtab") and
// the device probe (stat); nullptr restores the real one.
void PartitionSetMountTable(const char *path);
void PartitionSetDeviceProbe(PartitionDeviceProbe probe);
