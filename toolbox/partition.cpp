/*
 * Reads the mount table and decides for each entry whether its free space can be wiped.
 * Partition_Open copies the mount point into a record and hands it to Partition_Classify, which
 * consults the device probe, then the mount options, then the two file-system tables. The table
 * path and the probe are process-wide, so a replacement must be set before the list is opened. On
 * FreeBSD the opening and classifying are compiled out, while the type names and the freeing
 * remain.
 */
#include "partition.h"

#ifndef __FreeBSD__
#include <mntent.h>
#endif

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#ifndef __FreeBSD__
#include <sys/sysmacros.h>
#endif

namespace {

constexpr const char *kDefaultMountTable = "/etc/mtab";
std::string gMountTable = kDefaultMountTable;

bool PartitionStatDevice(const char *device, PartitionDeviceInfo *info) {
  struct stat st;
  if (stat(device, &st) != 0) return false;
  info->isBlock = S_ISBLK(st.st_mode);
  // st_rdev is the device the node stands for; st_dev would be the file system that holds the
  // node. stat follows links, so a symbolic link to a disk counts as the disk.
  info->major = major(st.st_rdev);
  return true;
}

PartitionDeviceProbe gProbe = PartitionStatDevice;

struct TypeRow {
  const char *fsType;  // as the mount table names it
  const char *name;    // as Partition_Prop shows it
  PartitionType type;
};

// Serves both classification and Partition_TypeName, so a new type needs its row here to be
// recognised and named. The two names can differ: a vfat mount is shown as fat.
const TypeRow kWipeableTypes[] = {
    {"ext2", "ext2", PARTITION_EXT2},         {"ext3", "ext3", PARTITION_EXT3},
    {"reiserfs", "reiserfs", PARTITION_REISERFS}, {"ntfs", "ntfs", PARTITION_NTFS},
    {"vfat", "fat", PARTITION_FAT},           {"ufs", "ufs", PARTITION_UFS},
};

struct CommentRow {
  const char *fsType;
  const char *comment;
};

// File systems that are never wiped, and why; first match wins.
const CommentRow kRefusedTypes[] = {
    {"autofs", "Not implemented. Contact Pellor"},
    {"nfs", "Remote filesystem"},
    {"smbfs", "Remote filesystem"},
    {"swap", "Swap partition"},
    {"proc", "Proc partition"},
    {"devpts", "Devpts partition"},
};

// Majors of IDE (3), SCSI (8) and the second IDE controller (22) disks.
bool PartitionIsDiskMajor(uint32_t major) { return major == 3 || major == 8 || major == 22; }

}  // namespace

void PartitionSetMountTable(const char *path) {
  // The string keeps its own copy, so the caller's buffer may go away afterwards.
  gMountTable = path != nullptr ? path : kDefaultMountTable;
}

void PartitionSetDeviceProbe(PartitionDeviceProbe probe) {
  gProbe = probe != nullptr ? probe : PartitionStatDevice;
}

const char *Partition_TypeName(uint32_t type) {
  for (const TypeRow &row : kWipeableTypes) {
    if (row.type == type) return row.name;
  }
  return nullptr;
}

// The Linux mount table; FreeBSD enumerates through nativeBSD.
#ifndef __FreeBSD__
void Partition_Classify(Partition *partition, const struct mntent *entry) {
  PartitionDeviceInfo device{};
  // The probe runs before the file-system tables, so a source that is no local path, such as
  // server:/export, normally ends here and not at "Remote filesystem".
  if (!gProbe(entry->mnt_fsname, &device)) {
    partition->comment = "Unknown device";
    return;
  }
  if (!device.isBlock) {
    partition->comment = "Not a block device";
    return;
  }
  if (!PartitionIsDiskMajor(device.major)) {
    partition->comment = "Not a disk device";
    return;
  }
  if (hasmntopt(entry, "rw") == nullptr) {
    partition->comment = "Not writable";
    return;
  }
  for (const CommentRow &row : kRefusedTypes) {
    if (strcmp(entry->mnt_type, row.fsType) == 0) {
      partition->comment = row.comment;
      return;
    }
  }
  for (const TypeRow &row : kWipeableTypes) {
    if (strcmp(entry->mnt_type, row.fsType) == 0) {
      partition->comment = "";
      // The type is written on this path alone. A refused record from Partition_Open keeps 0,
      // which equals PARTITION_EXT2, so test the comment before reading the type.
      partition->type = row.type;
      return;
    }
  }
  partition->comment = "Unknown filesystem. Contact Pellor";
}

Partition_List *Partition_Open() {
  auto *list = new (std::nothrow) Partition_List;
  if (list == nullptr) {
    fputs("Partition_Open: Not enough memory\n", stderr);
    return nullptr;
  }
  FILE *table = setmntent(gMountTable.c_str(), "r");
  if (table == nullptr) {
    fputs("Partition_Open: Unable to setmntent()\n", stderr);
    Partition_FreeList(list);
    return nullptr;
  }
  const char *failure = nullptr;
  // getmntent reuses its storage on the next call, so nothing in the record may point into the
  // entry. The mount point is copied and the comment points at static text.
  while (struct mntent *entry = getmntent(table)) {
    Partition partition{};
    size_t length = strlen(entry->mnt_dir);
    // The NUL needs a byte too: 255 characters fit, 256 do not. One oversized entry fails the
    // whole list instead of being cut short.
    if (length >= NATIVE_MAX_PATH) {
      failure = "NATIVE_MAX_PATH is too small.\n";
      break;
    }
    memcpy(partition.mountPoint, entry->mnt_dir, length + 1);
    Partition_Classify(&partition, entry);
    try {
      // Growing the vector can move earlier records, so pointers to them may be taken only once
      // the list is complete.
      list->partitions.push_back(partition);
    } catch (const std::bad_alloc &) {
      failure = "Partition_Open: Not enough memory\n";
      break;
    }
  }
  // Closed before the failure test, so both outcomes release the table.
  endmntent(table);
  if (failure != nullptr) {
    fputs(failure, stderr);
    Partition_FreeList(list);
    return nullptr;
  }
  return list;
}

#endif

void Partition_FreeList(Partition_List *list) { delete list; }
