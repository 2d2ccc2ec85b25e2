// Partition lists of both systems over fixture mount tables: every
// classification rule in one table each, the mount-point length boundary,
// unreadable tables, and the real tables read (never written).
#include "toolbox/partition.h"

#include <gtest/gtest.h>

#include <string>

#include "toolbox/FreeBSD/bsd_mount.h"
#include "toolbox/FreeBSD/nativeBSD.h"
#include "support/partition_fixture.h"

namespace {

// One mount entry with the verdict expected for it. Table() writes the first three fields into a
// fixture table, and ExpectClassified() compares the last two with the list that was read back. An
// empty comment marks an entry that may be wiped.
struct Row {
  const char *device;
  const char *type;
  const char *options;
  const char *comment;
  int partitionType;  // -1 when the comment is not empty
};

// Gives row n the mount point /m/n, so that ExpectClassified() can tell whether entries were lost
// or reordered. Row 0 of the Linux table becomes "proc /m/0 proc rw 0 0".
std::string Table(const std::vector<Row> &rows) {
  std::string text;
  int n = 0;
  for (const Row &r : rows) {
    text += std::string(r.device) + " /m/" + std::to_string(n++) + " " + r.type + " " + r.options +
            " 0 0\n";
  }
  return text;
}

// Entry i of the list must belong to row i. The count is asserted before the loop, since both
// sides are indexed with the same i.
void ExpectClassified(Partition_List *list, const std::vector<Row> &rows) {
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count(), rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    const Partition &p = list->partitions[i];
    SCOPED_TRACE(std::string(rows[i].device) + " " + rows[i].type + " " + rows[i].options);
    EXPECT_EQ(std::string(p.mountPoint), "/m/" + std::to_string(i));
    EXPECT_STREQ(p.comment, rows[i].comment);
    // Entries that may not be wiped carry -1, and their type is left unchecked.
    if (rows[i].partitionType >= 0) {
      EXPECT_EQ(p.type, static_cast<uint32_t>(rows[i].partitionType));
    }
  }
}

// The rows also fix the order of the rules. Device checks come before type checks: "proc" of type
// proc is an unknown device, while /dev/sda5 of the same type is a proc partition. Read-only wins
// over remote, as /dev/sda1 shows. The rw option must be a whole word at any position, so
// "noatime,rw" passes and "rwx,noatime" does not.
TEST(PartitionLinux, ClassificationTable) {
  const std::vector<Row> rows = {
      {"proc", "proc", "rw", "Unknown device", -1},
      {"/dev/tty0", "ext3", "rw", "Not a block device", -1},
      {"/dev/loop0", "ext3", "rw", "Not a disk device", -1},
      // Major 259: the low byte of the major alone would read as an IDE disk.
      {"/dev/nvme0n1p1", "ext2", "rw", "Not a disk device", -1},
      {"/dev/hda1", "ext3", "ro", "Not writable", -1},
      {"/dev/hda1", "ext3", "rwx,noatime", "Not writable", -1},
      {"/dev/sda1", "nfs", "ro", "Not writable", -1},
      {"/dev/hda2", "autofs", "rw", "Not implemented. Contact Pellor", -1},
      {"/dev/sda2", "nfs", "rw,noatime", "Remote filesystem", -1},
      {"/dev/sda3", "smbfs", "rw", "Remote filesystem", -1},
      {"/dev/sda4", "swap", "rw", "Swap partition", -1},
      {"/dev/sda5", "proc", "rw", "Proc partition", -1},
      {"/dev/sda6", "devpts", "rw", "Devpts partition", -1},
      {"/dev/hda3", "ext2", "rw", "", 0},
      {"/dev/hdc1", "ext3", "noatime,rw", "", 1},
      {"/dev/sdb1", "reiserfs", "rw", "", 2},
      {"/dev/sdb2", "ntfs", "rw", "", 3},
      {"/dev/sdb3", "vfat", "rw", "", 4},
      {"/dev/sdb4", "ufs", "rw", "", 5},
      {"/dev/sdb5", "ext4", "rw", "Unknown filesystem. Contact Pellor", -1},
      {"/dev/sdb6", "ext", "rw", "Unknown filesystem. Contact Pellor", -1},
  };
  ScratchDir dir;
  FakeDevices devices;
  PartitionSetMountTable(dir.Write("mtab", Table(rows)).c_str());
  Partition_List *list = Partition_Open();
  ExpectClassified(list, rows);
  Partition_FreeList(list);
  // The path is process-wide. Null goes back to the machine's own table, which RealTablesAreListed
  // needs.
  PartitionSetMountTable(nullptr);
}

// No device checks apply here, so "srv:/y" and "procfs" are judged by their type. The type names
// differ from the Linux ones: ext2fs gives 0 and msdos gives 4, while msdosfs and proc are
// unknown.
TEST(PartitionBsd, ClassificationTable) {
  const std::vector<Row> rows = {
      {"/dev/ad0s1a", "ufs", "ro", "Not writable", -1},
      {"srv:/x", "nfs", "ro", "Not writable", -1},  // the read-only test comes first
      {"srv:/y", "nfs", "rw", "Remote filesystem", -1},
      {"//u@srv/z", "smbfs", "rw", "Remote filesystem", -1},
      {"/dev/ad0s1b", "swap", "rw", "Swap partition", -1},
      {"procfs", "procfs", "rw", "Proc partition", -1},
      {"/dev/ad0s1e", "ufs", "rw", "", 5},
      {"/dev/ad1s1", "ext2fs", "rw", "", 0},
      {"/dev/ad1s2", "msdos", "rw", "", 4},
      {"/dev/ad1s3", "ntfs", "rw", "", 3},
      {"/dev/ad1s4", "msdosfs", "rw", "Unknown filesystem. Contact Pellor", -1},
      {"proc", "proc", "rw", "Unknown filesystem. Contact Pellor", -1},
      {"tank", "zfs", "rw", "Unknown filesystem. Contact Pellor", -1},
  };
  ScratchDir dir;
  BsdMountSetTable(dir.Write("mounts", Table(rows)).c_str());
  Partition_List *list = nativeBSD::Partition_Open();
  ExpectClassified(list, rows);
  Partition_FreeList(list);
  BsdMountSetTable(nullptr);
}

TEST(PartitionTypes, NamesOfTheWipeableTypes) {
  // The index is the number used as partitionType in the tables above; vfat on Linux and msdos on
  // FreeBSD share number 4, "fat".
  const char *const names[] = {"ext2", "ext3", "reiserfs", "ntfs", "fat", "ufs"};
  for (uint32_t t = 0; t < 6; t++) EXPECT_STREQ(Partition_TypeName(t), names[t]);
  // The first number past the end gives null, which RealTablesAreListed uses to tell a valid type.
  EXPECT_EQ(Partition_TypeName(6), nullptr);
}

// Both systems take a mount point of 255 bytes and refuse the whole list
// when one needs 256.
TEST(PartitionBoth, MountPointLengthBoundary) {
  ScratchDir dir;
  FakeDevices devices;
  // The two systems offer the same pair of calls, so function pointers let one body test both.
  struct System {
    const char *name;
    void (*setTable)(const char *);
    Partition_List *(*open)();
  } const systems[] = {
      {"linux", PartitionSetMountTable, Partition_Open},
      {"freebsd", BsdMountSetTable, nativeBSD::Partition_Open},
  };
  for (const System &s : systems) {
    SCOPED_TRACE(s.name);
    // The slash counts: 1 + 254 = 255 bytes here and 1 + 255 = 256 in the next string, one on each
    // side of the limit.
    std::string fits = "/" + std::string(254, 'a');
    std::string tooLong = "/" + std::string(255, 'b');
    // The entry for / is good in both tables, so the null result further down shows that a single
    // long mount point discards the entries read before it too.
    s.setTable(dir.Write("fits", "/dev/hda1 / ext3 rw 0 0\n/dev/hda2 " + fits + " ext3 rw 0 0\n").c_str());
    Partition_List *list = s.open();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 2u);
    EXPECT_EQ(std::string(list->partitions[1].mountPoint), fits);
    Partition_FreeList(list);

    s.setTable(dir.Write("long", "/dev/hda1 / ext3 rw 0 0\n/dev/hda2 " + tooLong + " ext3 rw 0 0\n").c_str());
    // The capture has to start before the call that prints; GetCapturedStderr ends it again.
    testing::internal::CaptureStderr();
    list = s.open();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "NATIVE_MAX_PATH is too small.\n");
    EXPECT_EQ(list, nullptr);
    s.setTable(nullptr);
  }
}

TEST(PartitionBoth, UnreadableTables) {
  ScratchDir dir;
  PartitionSetMountTable((dir.path() + "/missing").c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(Partition_Open(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Partition_Open: Unable to setmntent()\n");
  PartitionSetMountTable(nullptr);

  // For the FreeBSD form a table without entries is a failure with the same message as a missing
  // file, not an empty list.
  BsdMountSetTable(dir.Write("empty", "").c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(nativeBSD::Partition_Open(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Partition_Open: Unable to getmntinfo()\n");
  BsdMountSetTable((dir.path() + "/missing").c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(nativeBSD::Partition_Open(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Partition_Open: Unable to getmntinfo()\n");
  BsdMountSetTable(nullptr);
}

// The machine's own tables are only read: every entry gets a comment or a type.
TEST(PartitionBoth, RealTablesAreListed) {
  // Both table paths must be at their defaults here, which is why the tests above reset them.
  for (Partition_List *(*open)() : {Partition_Open, nativeBSD::Partition_Open}) {
    Partition_List *list = open();
    ASSERT_NE(list, nullptr);
    EXPECT_GT(list->count(), 0u);
    for (const Partition &p : list->partitions) {
      ASSERT_NE(p.comment, nullptr) << p.mountPoint;
      // An empty comment means wipeable, and such an entry must have one of the six named types.
      if (*p.comment == 0) {
        EXPECT_NE(Partition_TypeName(p.type), nullptr);
      }
    }
    Partition_FreeList(list);
  }
}

}  // namespace
