// Wiper steps of both systems in a real private directory, over a fake
// free-space provider that shrinks by the bytes written: the reserve, the
// progress arithmetic, file names, file size limits, write, stat and name
// failures, and the space given back (no descriptor left) at the end.
#include "toolbox/wiper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "toolbox/FreeBSD/nativeBSD.h"
#include "support/partition_fixture.h"

namespace {

struct Form {
  const char *name;
  const char *(*step)(Wiper_State *, unsigned *);
  const char *(*abort)(Wiper_State *);
  uint64_t reserve;
};

const Form kForms[] = {
    {"linux", Wiper_Step, Wiper_Abort, 0x500000},
    {"freebsd", nativeBSD::Wiper_Step, nativeBSD::Wiper_Abort, 0x1600000},
};

void PrintTo(const Form &form, std::ostream *os) { *os << form.name; }

class WiperSteps : public ::testing::TestWithParam<Form> {
 protected:
  Wiper_State *Start(const std::string &mountPoint) {
    Partition partition{};
    snprintf(partition.mountPoint, sizeof partition.mountPoint, "%s", mountPoint.c_str());
    partition.comment = "";
    Wiper_State *state = Wiper_Start(&partition);
    // The state keeps its own copy: the record may go away.
    memset(partition.mountPoint, 'x', sizeof partition.mountPoint - 1);
    return state;
  }
  ScratchDir dir_;
};

TEST_P(WiperSteps, ReserveReachedAtOnce) {
  FakeFileSystem fs(1000 * kMiB, GetParam().reserve);
  unsigned progress = 0;
  EXPECT_STREQ(GetParam().step(Start(dir_.path()), &progress), "");
  EXPECT_EQ(progress, 100u);
  EXPECT_TRUE(dir_.List().empty());
  EXPECT_TRUE(OpenWiperFiles(dir_.path()).empty());
}

TEST_P(WiperSteps, ProgressAndAlternatingSteps) {
  FakeFileSystem fs(1000 * kMiB, 100 * kMiB);
  Wiper_State *state = Start(dir_.path());
  unsigned progress = 0;
  // Creating wiper0: 99 - 100 * 99 / 1000.
  ASSERT_STREQ(GetParam().step(state, &progress), "");
  EXPECT_EQ(progress, 90u);
  EXPECT_EQ(state->state, WIPER_FILL);
  EXPECT_EQ(FakeFileSystem::written(), 0u);
  // The name is gone at once; the open descriptor holds the file.
  EXPECT_TRUE(dir_.List().empty());
  ASSERT_EQ(OpenWiperFiles(dir_.path()).size(), 1u);
  EXPECT_EQ(OpenWiperFiles(dir_.path())[0], dir_.path() + "/wiper0 (deleted)");
  // Filling: 32 blocks of 64 KiB, progress from the space measured before.
  ASSERT_STREQ(GetParam().step(state, &progress), "");
  EXPECT_EQ(FakeFileSystem::written(), 2 * kMiB);
  EXPECT_EQ(state->files->written, 2 * kMiB);
  EXPECT_EQ(progress, 90u);
  ASSERT_STREQ(GetParam().step(state, &progress), "");
  EXPECT_EQ(progress, 99u - (98 * 99 / 1000));
  EXPECT_STREQ(GetParam().abort(state), "");
  EXPECT_TRUE(OpenWiperFiles(dir_.path()).empty());
}

TEST_P(WiperSteps, ExistingWiperFileIsSkippedAndLeftAlone) {
  FakeFileSystem fs(1000 * kMiB, 100 * kMiB);
  dir_.Write("wiper0", "keep me");
  Wiper_State *state = Start(dir_.path());
  unsigned progress = 0;
  ASSERT_STREQ(GetParam().step(state, &progress), "");
  ASSERT_EQ(OpenWiperFiles(dir_.path()).size(), 1u);
  EXPECT_EQ(OpenWiperFiles(dir_.path())[0], dir_.path() + "/wiper1 (deleted)");
  EXPECT_EQ(state->counter, 2u);
  EXPECT_STREQ(GetParam().abort(state), "");
  ASSERT_EQ(dir_.List(), std::vector<std::string>{"wiper0"});
}

// With files capped at 256 KiB, a wipe of 3 MiB runs through many files
// and ends with every descriptor closed.
TEST_P(WiperSteps, FillsUntilTheReserveThenGivesTheSpaceBack) {
  FakeFileSystem fs(1000 * kMiB, GetParam().reserve + 3 * kMiB);
  WiperSetFileLimits(4 * kWiperBlockSize + kWiperBlockSize - 1, 4 * kWiperBlockSize);
  Wiper_State *state = Start(dir_.path() + "/");
  unsigned progress = 0;
  size_t mostOpen = 0;
  int steps = 0;
  for (; steps < 1000; steps++) {
    ASSERT_STREQ(GetParam().step(state, &progress), "");
    if (progress == 100) break;
    mostOpen = std::max(mostOpen, OpenWiperFiles(dir_.path()).size());
    for (WiperFile *f = state->files; f != nullptr; f = f->next) {
      ASSERT_LE(f->written, 4 * kWiperBlockSize);
    }
    // A mount point ending in "/" gives names with two slashes, as for the root.
    EXPECT_EQ(std::string(state->files->path).rfind(dir_.path() + "//wiper", 0), 0u);
  }
  EXPECT_EQ(progress, 100u);
  EXPECT_GE(FakeFileSystem::written(), 3 * kMiB);
  EXPECT_EQ(mostOpen, 12u);
  EXPECT_TRUE(OpenWiperFiles(dir_.path()).empty());
  EXPECT_TRUE(dir_.List().empty());
}

TEST_P(WiperSteps, WriteFailureReleasesEverything) {
  FakeFileSystem fs(1000 * kMiB, 100 * kMiB);
  Wiper_State *state = Start(dir_.path());
  unsigned progress = 0;
  ASSERT_STREQ(GetParam().step(state, &progress), "");
  ASSERT_STREQ(GetParam().step(state, &progress), "");
  FakeFileSystem::FailWrites(true);
  const char *error = "";
  for (int i = 0; i < 4 && *error == 0; i++) error = GetParam().step(state, &progress);
  EXPECT_STREQ(error, "Unable to write to a wiper file");
  EXPECT_TRUE(OpenWiperFiles(dir_.path()).empty());
}

TEST_P(WiperSteps, SpaceQueryFailures) {
  FakeFileSystem fs(1000 * kMiB, 100 * kMiB);
  unsigned progress = 0;
  FakeFileSystem::FailStat(true);
  EXPECT_STREQ(GetParam().step(Start(dir_.path()), &progress), "Unable to statfs() the mount point");
  FakeFileSystem::FailStat(false);
  // A file system without blocks: an error, not a division by zero.
  Wiper_State *state = Start(dir_.path());
  ASSERT_STREQ(GetParam().step(state, &progress), "");
  FakeFileSystem::ZeroBlocks(true);
  EXPECT_STREQ(GetParam().step(state, &progress), "Unable to statfs() the mount point");
  EXPECT_TRUE(OpenWiperFiles(dir_.path()).empty());
}

TEST_P(WiperSteps, CreationFailures) {
  FakeFileSystem fs(1000 * kMiB, 100 * kMiB);
  unsigned progress = 0;
  EXPECT_STREQ(GetParam().step(Start(dir_.path() + "/missing"), &progress), "error.create");
  // A mount point that fits but leaves no room for the file name: the step
  // fails, nothing is created under a shortened name.
  std::string deep = dir_.path() + "/" + std::string(249 - dir_.path().size(), 'd');
  ASSERT_EQ(deep.size(), 250u);
  testing::internal::CaptureStderr();
  EXPECT_STREQ(GetParam().step(Start(deep), &progress), "NATIVE_MAX_PATH is too small");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "NATIVE_MAX_PATH is too small\n");
  EXPECT_TRUE(dir_.List().empty());
}

INSTANTIATE_TEST_SUITE_P(BothSystems, WiperSteps, ::testing::ValuesIn(kForms),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WiperLimits, TwoGibibyteBoundaries) {
  // Linux: a file ends 64 KiB short of 2 GiB.
  EXPECT_FALSE(WiperLinuxFileFull(0x7fff0000ull - kWiperBlockSize));
  EXPECT_TRUE(WiperLinuxFileFull(0x7fff0000ull));
  // FreeBSD: a file ends at exactly 2 GiB, after 32768 blocks.
  EXPECT_FALSE(nativeBSD::FileFull(32767ull * kWiperBlockSize));
  EXPECT_TRUE(nativeBSD::FileFull(32768ull * kWiperBlockSize));
}

TEST(WiperLimits, ProgressArithmetic) {
  EXPECT_EQ(WiperProgress(100 * kMiB, 1000 * kMiB), 90u);
  EXPECT_EQ(WiperProgress(1000 * kMiB, 1000 * kMiB), 0u);
  EXPECT_EQ(WiperProgress(0, 1000 * kMiB), 99u);
  // Terabyte file systems stay within 64-bit arithmetic.
  EXPECT_EQ(WiperProgress(4ull << 40, 8ull << 40), 50u);
}

TEST(WiperSpace, RootCountsAllFreeBlocks) {
  ScratchDir dir;
  FakeFileSystem fs(1000 * kMiB, 100 * kMiB);
  Partition partition{};
  snprintf(partition.mountPoint, sizeof partition.mountPoint, "%s", dir.path().c_str());
  Wiper_State *state = Wiper_Start(&partition);
  uint64_t freeBytes = 0, totalBytes = 0;
  EXPECT_STREQ(Wiper_GetSpace(state, &freeBytes, &totalBytes), "");
  EXPECT_EQ(totalBytes, 1000 * kMiB);
  EXPECT_EQ(freeBytes, 100 * kMiB);
  Wiper_FreeState(state);
}

TEST(WiperSpace, RealProviderReadsTheDirectory) {
  ScratchDir dir;
  Partition partition{};
  snprintf(partition.mountPoint, sizeof partition.mountPoint, "%s", dir.path().c_str());
  Wiper_State *state = Wiper_Start(&partition);
  uint64_t freeBytes = 0, totalBytes = 0;
  EXPECT_STREQ(Wiper_GetSpace(state, &freeBytes, &totalBytes), "");
  EXPECT_GT(totalBytes, 0u);
  EXPECT_LE(freeBytes, totalBytes);
  Wiper_FreeState(state);
}

using WiperBsdDeath = ::testing::Test;

TEST(WiperBsdDeath, UnknownStateIsAnAssertion) {
  ScratchDir dir;
  EXPECT_DEATH(
      {
        FakeFileSystem fs(1000 * kMiB, 100 * kMiB);
        Partition partition{};
        snprintf(partition.mountPoint, sizeof partition.mountPoint, "%s", dir.path().c_str());
        Wiper_State *state = Wiper_Start(&partition);
        state->state = 7;
        unsigned progress;
        nativeBSD::Wiper_Step(state, &progress);
      },
      "state is 7\nassertion \".*\" failed: file \"toolbox/FreeBSD/nativeBSD.cpp\", line [0-9]+");
  EXPECT_DEATH(nativeBSD::Wiper_Abort(nullptr), "assertion \"state != nullptr\" failed");
}

}  // namespace
