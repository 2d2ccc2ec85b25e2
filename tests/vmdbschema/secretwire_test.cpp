// The secrets of the published trees seen from a console over the real
// wire: the stored lockout password is never sent, not even its node, and
// the write-only inputs a console may set (passwords, a message's answer
// data) are never sent back.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/poll.h"
#include "support/vmdb_schema_listing.h"
#include "support/wire_codec.h"
#include "support/wire_console.h"
#include "vmdb/vmdbcnx.h"
#include "vmdbschema/tavhschema.h"
#include "vmdbschema/vmschema.h"

namespace {

using wire::Msg;

class SecretWireTest : public VmdbSchemaFixture {
 protected:
  void SetUp() override {
    Poll_Setup(0);
    VmdbSchemaFixture::SetUp();
    ASSERT_EQ(DeclareRoots({TavhSchema_DeclareRoot, VmSchema_DeclareRoot}), 0);
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds_));
    VmdbPipeStreams *s = VmdbPipeStreams_New(static_cast<uintptr_t>(fds_[0]), 0);
    ASSERT_NE(nullptr, s);
    s->ops.retain(s);
    VmdbPollOps *ops = VmdbPollOps_New(POLL_CS_MAIN_AND_NESTED);
    char node[VMDB_PATH_BUF_SIZE] = "";
    ASSERT_EQ(0, VmdbCnx_Connect(db_, VMDB_CNX_PUBLISHER, s, ops, node));
    s->ops.release(s);
    ops->release(ops);
    console_ = std::make_unique<WireConsole>(fds_[1], [] { Poll_Run(false, nullptr, 0, 0); });
    console_->Send(Msg().T("VERSION").NL().Rec({"1", "2"}).NL().Bytes());
    ASSERT_EQ("VERSION\n1|2\n-\nSTATUS|0\n-\n", console_->NextRendered());
  }
  void TearDown() override {
    console_.reset();
    close(fds_[1]);
    VmdbSchemaFixture::TearDown();
    Poll_Exit();
  }
  int fds_[2];
  std::unique_ptr<WireConsole> console_;
};

TEST_F(SecretWireTest, LockoutPasswordAndWriteOnlyInputsNeverReachTheConsole) {
  const std::string H = "/host2/#h1/";
  ASSERT_EQ(0, Vmdb_Set(ctx_, (H + "settingsState/val/lockoutPassword").c_str(), "hunter2"));
  ASSERT_EQ(0, Vmdb_Set(ctx_, (H + "settingsState/val/lockoutEnabled").c_str(), "1"));
  ASSERT_EQ(0, Vmdb_Set(ctx_, (H + "util/vm/cmd/##1/op").c_str(), "createVM"));
  ASSERT_EQ(0, Vmdb_Set(ctx_, (H + "util/vm/cmd/##1/op/createVM/in/password").c_str(), "sesame"));
  console_->Send(Msg().T("SUBSCRIBE").NL().Rec({H}).NL().Bytes());
  std::vector<std::string> tokens;
  ASSERT_TRUE(console_->Next(&tokens));
  std::string raw = console_->lastRaw;
  // The answer carries the host tree (a neighbour of the secret) ...
  EXPECT_NE(std::string::npos, raw.find("lockoutEnabled/")) << wire::Render(tokens);
  // ... but neither secret value, nor a node of the password (path
  // compression may cut its first letter).
  EXPECT_EQ(std::string::npos, raw.find("hunter2"));
  EXPECT_EQ(std::string::npos, raw.find("sesame"));
  EXPECT_EQ(std::string::npos, raw.find("ockoutPassword/")) << wire::Render(tokens);
}

// A message event is seen by every console; its answer data, when it is a
// password, must not be. (The password inputs of commands sit in elements
// private to the console that made them; their protection is checked with
// the schema.)
TEST_F(SecretWireTest, AnswerDataOfAMessageNeverReachesAConsole) {
  const std::string V = "/vm/#v1/";
  ASSERT_EQ(0, Vmdb_Set(ctx_, (V + "msg/event/#1/text").c_str(), "Password?"));
  ASSERT_EQ(0, Vmdb_Set(ctx_, (V + "msg/event/#1/input/password").c_str(), "1"));
  ASSERT_EQ(0, Vmdb_Set(ctx_, (V + "msg/event/#1/input/data").c_str(), "sesame"));
  console_->Send(Msg().T("SUBSCRIBE").NL().Rec({V}).NL().Bytes());
  std::vector<std::string> tokens;
  ASSERT_TRUE(console_->Next(&tokens));
  std::string raw = console_->lastRaw;
  EXPECT_NE(std::string::npos, raw.find("Password?")) << wire::Render(tokens);
  EXPECT_EQ(std::string::npos, raw.find("sesame")) << wire::Render(tokens);
}

}  // namespace
