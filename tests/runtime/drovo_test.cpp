// The monitor device client: on this machine the device is missing, so its
// start posts the open failure and the core-dump request logs the closed
// device; against the stand-in device it opens twice, checks the version,
// counts virtual machines, decodes page results and fills request records.
#include "runtime/drovo.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/drovodev.h"
#include "runtime/msg.h"
#include "runtime/product.h"
#include "support/log_capture.h"

namespace {

std::vector<std::string> gPosts;

void RecPost(int severity, const char *text, const char *) {
  gPosts.push_back(std::to_string(severity) + ":" + text);
}

const MsgCallbacks kRecorders = {RecPost, nullptr, nullptr, nullptr,
                                 nullptr, RecPost, nullptr, nullptr};

class DrovoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Msg_Teardown();
    Msg_SetCallbacks(&kRecorders);
    gPosts.clear();
    // The estimate is kept after its first calculation, so a value left by an earlier test would
    // stop the 2024 request from being sent.
    DrovoResetkHzEstimateForTest();
  }
  void TearDown() override {
    if (Drovo_Fd() >= 0 || Drovo_SecondFd() >= 0) Drovo_ClosePair();
    DrovoDev_SetStandIn(nullptr);
    Msg_Teardown();
  }
  void UseStandIn() { DrovoDev_SetStandIn(&device_); }
  size_t CallsOf(unsigned request) const {
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise; first is the request number and second
    // its argument.
    for (auto &c : device_.calls) n += c.first == request;
    return n;
  }
  DrovoStandIn device_;
};

TEST_F(DrovoTest, MissingDeviceFailsStartWithTheOpenMessage) {
  EXPECT_FALSE(Drovo_Start());
  // One post comes from the failed open and one from the start that gave up because of it. The
  // leading 3 is the severity added by RecPost.
  ASSERT_EQ(gPosts.size(), 2u);
  EXPECT_NE(gPosts[0].find("3:Could not open /dev/drovo: No such file or directory.\n"
                           "Please make sure that the kernel module `drovo' is loaded.\n"),
            std::string::npos)
      << gPosts[0];
  EXPECT_NE(gPosts[1].find("Failed to initialize monitor device.\n"), std::string::npos);
  EXPECT_EQ(Drovo_Fd(), -1);
  EXPECT_EQ(Drovo_SecondFd(), -1);

  LogCapture log;
  EXPECT_FALSE(Drovo_AllowCoreDump());
  EXPECT_TRUE(log.Contains("Drovo_AllowCoreDump failed (fd < 0)\n"));
  Drovo_ClosePair();
  EXPECT_TRUE(log.Contains("drovo was never opened.\n"));
  EXPECT_TRUE(log.Contains("drovo was not opened twice.\n"));
}

TEST_F(DrovoTest, SecondOpenFailingClosesTheFirst) {
  UseStandIn();
  // The first open succeeds and the second fails, so the descriptor already obtained has to be
  // given back and both must read -1.
  device_.failOpen = 2;
  EXPECT_FALSE(Drovo_OpenPair());
  ASSERT_EQ(gPosts.size(), 1u);
  EXPECT_NE(gPosts[0].find("Could not open /dev/drovo twice in a row: No such file or directory.\n"),
            std::string::npos)
      << gPosts[0];
  EXPECT_EQ(Drovo_Fd(), -1);
  EXPECT_EQ(Drovo_SecondFd(), -1);
}

TEST_F(DrovoTest, VersionMismatchNamesBothVersionsThenTheBadDriver) {
  UseStandIn();
  // The major number sits above bit 16 and the minor below it, so this value reads as 84.3.
  device_.version = (84u << 16) | 3;
  EXPECT_FALSE(Drovo_OpenPair());
  ASSERT_EQ(gPosts.size(), 1u);
  const std::string &post = gPosts[0];
  size_t mismatch = post.find("Version mismatch with drovo module: expecting 85.0, got 84.3.\n");
  size_t bad = post.find("You have an incorrect version of the `drovo' kernel module.\n"
                         "Try reinstalling " PRODUCT_NAME ".\n");
  ASSERT_NE(mismatch, std::string::npos) << post;
  ASSERT_NE(bad, std::string::npos) << post;
  // Both texts arrive in a single post, with the detail ahead of the advice.
  EXPECT_LT(mismatch, bad);
  EXPECT_EQ(Drovo_Fd(), -1);
  EXPECT_EQ(Drovo_SecondFd(), -1);

  gPosts.clear();
  device_.errors[2001] = EIO;
  EXPECT_FALSE(Drovo_OpenPair());
  ASSERT_EQ(gPosts.size(), 1u);
  EXPECT_NE(gPosts[0].find("Could not get drovo module version: Input/output error.\n"),
            std::string::npos);
}

TEST_F(DrovoTest, OpenPairAndVirtualMachines) {
  UseStandIn();
  ASSERT_TRUE(Drovo_Start());
  EXPECT_TRUE(gPosts.empty());
  ASSERT_GE(Drovo_Fd(), 0);
  ASSERT_GE(Drovo_SecondFd(), 0);
  // Both descriptors must be closed on exec, so that programs started later do not inherit the
  // device.
  EXPECT_NE(fcntl(Drovo_Fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(Drovo_SecondFd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(Drovo_Start());  // already open: nothing more
  EXPECT_EQ(device_.opens, 2);

  EXPECT_EQ(Drovo_NewVM(0), 1);
  EXPECT_EQ(Drovo_CurrentVM(), 1);
  EXPECT_EQ(Drovo_VerifyVMCount(), 1);
  EXPECT_EQ(device_.numVMs, 2);

  // At the device's limit of 64 the extra creation fails with ENOMEM: fine.
  device_.numVMs = DROVO_MAX_VMS;
  EXPECT_EQ(Drovo_VerifyVMCount(), DROVO_MAX_VMS);
  EXPECT_EQ(Drovo_NewVM(0), 0);
  // Below the limit a refused creation means a broken module.
  device_.numVMs = 3;
  device_.maxVMs = 3;
  EXPECT_EQ(Drovo_VerifyVMCount(), -1);
  // The pending text may be null, and a std::string must not be built from a null pointer.
  std::string pending = Msg_PendingText() != nullptr ? Msg_PendingText() : "";
  EXPECT_NE(pending.find("Cannot allocate memory\n"), std::string::npos) << pending;
  EXPECT_NE(pending.find("The drovo module is not working as expected.\n"
                         "Please reinstall " PRODUCT_NAME ".\n"),
            std::string::npos);
  Msg_Reset(false);

  device_.answers[2003] = 0;
  EXPECT_EQ(Drovo_AttachVM(7), 0);
  EXPECT_EQ(Drovo_CurrentVM(), 7);
  Drovo_ClosePair();
  // Closing also forgets the attached machine, so 7 must not survive into a later open.
  EXPECT_EQ(Drovo_CurrentVM(), -1);
}

TEST_F(DrovoTest, PageResultsAndTheirLogLines) {
  UseStandIn();
  ASSERT_TRUE(Drovo_OpenPair());
  LogCapture log;
  // Bit 26 marks a failed page result and the low bits carry the code, so 0x4000000 | 5 comes back
  // as -5.
  device_.answers[2010] = 0x4000000 | 5;
  EXPECT_EQ(Drovo_LockPage(reinterpret_cast<void *>(0x1000)), -5);
  // The request itself succeeded here, so errno has no defined value and the expected text stops
  // before it.
  EXPECT_TRUE(log.Contains("Drovo_LockPage: failed addr = 0x1000, return = -5, errno ="));
  device_.errors[2027] = EFAULT;
  EXPECT_EQ(Drovo_LockPageNew(reinterpret_cast<void *>(0x2000)), DROVO_PAGE_FAILED);
  EXPECT_TRUE(log.Contains("Drovo_LockPageNew: failed addr = 0x2000, return = -10, errno = 14\n"));

  device_.answers[2009] = 0x4321;
  EXPECT_EQ(Drovo_LookUpMPN(0x1000123), 0x4321);
  // The page number becomes a byte address by a shift of 12 bits, and bits from 24 up are lost:
  // 0x1000123 keeps 0x123, which gives 0x123000.
  EXPECT_EQ(device_.calls.back().second, static_cast<uintptr_t>(0x123000));
  EXPECT_EQ(Drovo_LookUpMPNChecked(5), 0x4321);

  device_.answers[2028] = 0x4000000 | 2;
  EXPECT_EQ(Drovo_UnlockPageByMPN(0x55, reinterpret_cast<void *>(0x3000)), -2);
  EXPECT_TRUE(log.Contains("Drovo_UnlockPageByMPN: failed MPN = 0x00000055, failed addr = 0x3000, "
                           "return = -2, errno ="));

  device_.answers[2010] = 77;
  int mpns[3] = {};
  void *low = Drovo_AllocLowPages(mpns, 3);
  ASSERT_NE(low, nullptr);
  EXPECT_EQ(mpns[2], 77);
  // Allocation takes a page count but freeing takes bytes, so 3 pages are 3 * 4096. The unlock
  // request must then go out once for each page.
  EXPECT_EQ(Drovo_FreeLowPages(low, 3 * 4096), 0);
  EXPECT_EQ(CallsOf(2011), 3u);

  device_.answers[2003] = 0;
  void *vm = Drovo_MapVMMemory(0x1000002);  // only the low 24 bits count
  ASSERT_NE(vm, nullptr);
  // The masked size is 2 pages, so this writes byte 8191, the last one; a shorter mapping would
  // fault here.
  static_cast<char *>(vm)[2 * 4096 - 1] = 1;
  Drovo_UnmapVMMemory(vm, 2);
}

TEST_F(DrovoTest, RequestsAndTheirRecords) {
  UseStandIn();
  ASSERT_TRUE(Drovo_OpenPair());
  LogCapture log;
  EXPECT_TRUE(Drovo_AllowCoreDump());
  device_.errors[2038] = EPERM;
  EXPECT_FALSE(Drovo_AllowCoreDump());
  EXPECT_TRUE(log.Contains("Drovo_AllowCoreDump failed: Operation not permitted\n"));

  device_.answers[2024] = 2400000;
  EXPECT_EQ(Drovo_GetkHzEstimate(), 2400000);
  EXPECT_EQ(Drovo_GetkHzEstimate(), 2400000);
  // The second call must be served from the kept value without reaching the device.
  EXPECT_EQ(CallsOf(2024), 1u);
  EXPECT_TRUE(log.Contains("Drovo_GetkHzEstimate: Calculated 2400000 kHz\n"));

  device_.answers[2037] = 0x1234;
  EXPECT_EQ(Drovo_RequestLowByte(2037), 0x34);
  device_.answers[2053] = 1;
  // A nonzero return counts as failure for this kind of request.
  EXPECT_FALSE(Drovo_RequestOk(9));
  device_.recordAnswers[2012] = 99;
  EXPECT_EQ(Drovo_RequestAnswer(4), 99u);
  device_.errors[2012] = EINVAL;
  // The record would still supply 99, but a failed request must yield 0 instead.
  EXPECT_EQ(Drovo_RequestAnswer(4), 0u);
  device_.recordAnswers[2013] = 0x123456789ull;
  // The value needs more than 32 bits, so a cut to 32 bits would show as 0x23456789.
  EXPECT_EQ(Drovo_Request64(), 0x123456789ull);
  device_.errors[2035] = EINVAL;
  // A failed byte request yields 255, where the wider form above yields 0.
  EXPECT_EQ(Drovo_RequestAnswerByte(), 255);
  device_.recordAnswers[2055] = 17;
  uint32_t answer = 0;
  EXPECT_TRUE(Drovo_RequestAnswerOk(3, &answer));
  EXPECT_EQ(answer, 17u);
  device_.errors[2025] = EBUSY;
  const char *err = nullptr;
  EXPECT_FALSE(Drovo_RequestPairOk(2025, 1, 2, &err));
  EXPECT_STREQ(err, "Device or resource busy");
  int out = -1;
  device_.answers[2014] = 12;
  // The device's return value goes to the out parameter while the function returns 0 for success;
  // starting out at -1 proves it was written.
  EXPECT_EQ(Drovo_RequestOut(&out), 0);
  EXPECT_EQ(out, 12);
  device_.answers[2046] = 6;
  EXPECT_EQ(Drovo_RequestWord(2046, 1), 6);
  EXPECT_EQ(Drovo_NumVMs(), 0);
}

}  // namespace
