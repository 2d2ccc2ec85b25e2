// Mapped memory regions: an owner's backing file in a private temporary
// directory, offsets reused by name, regions that outlive the module, page
// locking, and a non-owner whose stand-in owner answers the path and
// offsets (refusing offsets no file can have or the file does not hold).
#include "runtime/mappedmem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/file.h"
#include "runtime/msg.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace {

class MappedMemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    FileResetPrivateTmpDirCache();
    Msg_Reset(false);
  }
  void TearDown() override {
    MappedMem_Stop();
    MappedMem_SetPeerOps(nullptr);
    unsetenv("TMPDIR");
    FileResetPrivateTmpDirCache();
  }
  TempDir tmp_;
};

TEST_F(MappedMemTest, OwnerMapsRegionsFromItsBackingFile) {
  ASSERT_TRUE(MappedMem_StartOwner(nullptr));
  char *path = MappedMem_BackingPath();
  ASSERT_EQ(std::string(path).rfind(tmp_.path() + "/ram", 0), 0u) << path;
  auto *a = static_cast<char *>(MappedMem_MapNamed("A", 100, nullptr, 0));
  auto *b = static_cast<char *>(MappedMem_MapNamed("B", 5000, nullptr, 0));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(MappedMemOffsetOf("A"), 0);
  EXPECT_EQ(MappedMemOffsetOf("B"), 4096);
  strcpy(b, "shared");
  std::string bytes = ReadFileBytes(path);
  EXPECT_EQ(bytes.substr(4096, 6), "shared");

  // Unmapped and mapped again: the same place in the file.
  MappedMem_Unmap(b);
  auto *b2 = static_cast<char *>(MappedMem_MapNamed("B", 5000, nullptr, 0));
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(MappedMemOffsetOf("B"), 4096);
  EXPECT_STREQ(b2, "shared");

  // The same name while in use: a second record, with a warning.
  LogCapture log;
  auto *b3 = static_cast<char *>(MappedMem_MapNamed("B", 5000, nullptr, 0));
  ASSERT_NE(b3, nullptr);
  EXPECT_TRUE(log.Contains("MEM reallocating \"B\" 5000 bytes\n"));
  EXPECT_NE(b3, b2);
  int records = 0;
  MappedMem_ForEach([](const char *, void *, uint32_t, uint32_t, void *n) { ++*static_cast<int *>(n); },
                    &records);
  EXPECT_EQ(records, 3);

  // A region flagged to stay outlives the module; the file goes.
  auto *kept = static_cast<char *>(MappedMem_MapNamed("SharedArea", 4096, nullptr, 0x202));
  ASSERT_NE(kept, nullptr);
  MappedMem_Stop();
  kept[0] = 1;  // still mapped
  EXPECT_FALSE(PathExists(path));
  munmap(kept, 4096);
  free(path);
}

TEST_F(MappedMemTest, PageLockingFailureUnmapsAndExplains) {
  static int lockCalls;
  lockCalls = 0;
  ASSERT_TRUE(MappedMem_StartOwner([](void *, const char *) { return ++lockCalls < 2; }));
  EXPECT_EQ(MappedMem_MapNamed("L", 3 * 4096, nullptr, MAPPED_MEM_LOCK_PAGES), nullptr);
  EXPECT_EQ(lockCalls, 2);
  std::string pending = Msg_PendingText() != nullptr ? Msg_PendingText() : "";
  EXPECT_NE(pending.find("Could not lock 12288 bytes of memory at "), std::string::npos) << pending;
  EXPECT_EQ(MappedMemOffsetOf("L"), -1);
}

struct StandInOwner {
  static std::string path;
  static int64_t nextOffset;
  static char *GetFileName() { return path.empty() ? nullptr : strdup(path.c_str()); }
  static int64_t Reserve(const char *, uint32_t size) {
    int64_t o = nextOffset;
    if (o >= 0) nextOffset += (size + 4095) & ~4095u;
    return o;
  }
};
std::string StandInOwner::path;
int64_t StandInOwner::nextOffset;

TEST_F(MappedMemTest, NonOwnerAsksTheOwnerAndChecksItsOffsets) {
  const MappedMemPeerOps ops = {StandInOwner::GetFileName, StandInOwner::Reserve};
  EXPECT_FALSE(MappedMem_Start());  // nobody to ask
  EXPECT_NE(std::string(Msg_PendingText()).find("Cannot open temporary file \"\" for mapped memory."),
            std::string::npos);
  Msg_Reset(false);

  MappedMem_SetPeerOps(&ops);
  StandInOwner::path = tmp_.Write("ownerfile", std::string(8192, '\0'));
  StandInOwner::nextOffset = 4096;
  ASSERT_TRUE(MappedMem_Start());
  auto *x = static_cast<char *>(MappedMem_MapNamed("X", 10, nullptr, 0));
  ASSERT_NE(x, nullptr);
  strcpy(x, "peer");
  EXPECT_EQ(ReadFileBytes(StandInOwner::path).substr(4096, 4), "peer");
  MappedMem_Unmap(x);
  EXPECT_EQ(MappedMemOffsetOf("X"), -1);  // a non-owner forgets the record

  LogCapture log;
  StandInOwner::nextOffset = 100;  // not a page boundary
  EXPECT_EQ(MappedMem_MapNamed("Y", 10, nullptr, 0), nullptr);
  StandInOwner::nextOffset = -5;
  EXPECT_EQ(MappedMem_MapNamed("Z", 10, nullptr, 0), nullptr);
  EXPECT_EQ(log.Count("refused"), 2u);
}

// An offset past the end of the backing file would map all the same, and
// the first write there would end the process with SIGBUS.
TEST_F(MappedMemTest, RegionsOutsideTheBackingFileAreRefused) {
  const MappedMemPeerOps ops = {StandInOwner::GetFileName, StandInOwner::Reserve};
  MappedMem_SetPeerOps(&ops);
  StandInOwner::path = tmp_.Write("ownerfile", std::string(8192, '\0'));
  ASSERT_TRUE(MappedMem_Start());
  struct Case {
    int64_t offset;
    uint32_t size;
    bool fits;
  };
  const Case cases[] = {
      {4096, 4096, true},   // the file's last page
      {8192, 10, false},    // wholly past the end
      {4096, 8192, false},  // runs over the end
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    Msg_Reset(false);
    StandInOwner::nextOffset = c.offset;
    auto *p = static_cast<char *>(MappedMem_MapNamed("R", c.size, nullptr, 0));
    if (c.fits) {
      ASSERT_NE(p, nullptr);
      p[c.size - 1] = 1;
      MappedMem_Unmap(p);
      continue;
    }
    EXPECT_EQ(p, nullptr);
    std::string pending = Msg_PendingText() != nullptr ? Msg_PendingText() : "";
    EXPECT_NE(pending.find("beyond the end of the file (8192 bytes)"), std::string::npos)
        << pending;
    EXPECT_EQ(MappedMemOffsetOf("R"), -1);
  }

  // A caller's own descriptor is checked the same way.
  int fd = open(StandInOwner::path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(MappedMem_MapFromFd("F", 10, nullptr, MAPPED_MEM_SHARED, fd, 8192), nullptr);
  void *inside = MappedMem_MapFromFd("F", 10, nullptr, MAPPED_MEM_SHARED, fd, 4096);
  EXPECT_NE(inside, nullptr);
  if (inside != nullptr) munmap(inside, 10);
  close(fd);
}

}  // namespace
