// The secrets of the published trees seen from a console over the real
// wire: the write-only inputs a console may set (passwords, a message's
// answer data) are never sent back, and a console built on the library,
// which leaves out of its commits what it may not read, never sends them
// either; the host's lockout password is a setting that the console reads
// and writes like the others.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/poll.h"
#include "support/byte_tap.h"
#include "support/vmdb_fixture.h"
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
    ASSERT_EQ(0, Publish(fds_[0]));
    console_ = std::make_unique<WireConsole>(fds_[1], [] { Poll_Run(false, nullptr, 0, 0); });
    console_->Send(Msg().T("VERSION").NL().Rec({"1", "2"}).NL().Bytes());
    ASSERT_EQ("VERSION\n1|2\n-\nSTATUS|0\n-\n", console_->NextRendered());
  }
  // Publishes the database on fd: 0, or the failure. node (if given) gets
  // the connection's element.
  VmdbResult Publish(int fd, std::string *element = nullptr) {
    char node[VMDB_PATH_BUF_SIZE] = "";
    VmdbResult rc = VmdbFixture_ConnectOn(db_, VMDB_CNX_PUBLISHER, fd, node);
    if (element != nullptr) *element = node;
    return rc;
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

TEST_F(SecretWireTest, WriteOnlyInputsNeverReachTheConsoleAndTheSettingsDo) {
  const std::string H = "/host2/#h1/";
  ASSERT_EQ(0, Vmdb_Set(ctx_, (H + "settingsState/val/lockoutPassword").c_str(), "hunter2"));
  ASSERT_EQ(0, Vmdb_Set(ctx_, (H + "settingsState/val/lockoutEnabled").c_str(), "1"));
  ASSERT_EQ(0, Vmdb_Set(ctx_, (H + "util/vm/cmd/##1/op").c_str(), "createVM"));
  ASSERT_EQ(0, Vmdb_Set(ctx_, (H + "util/vm/cmd/##1/op/createVM/in/password").c_str(), "sesame"));
  console_->Send(Msg().T("SUBSCRIBE").NL().Rec({H}).NL().Bytes());
  std::vector<std::string> tokens;
  ASSERT_TRUE(console_->Next(&tokens));
  std::string raw = console_->lastRaw;
  // The answer carries the host settings, the lockout password among them
  // (the console is the host's management front end) ...
  EXPECT_NE(std::string::npos, raw.find("lockoutEnabled/")) << wire::Render(tokens);
  EXPECT_NE(std::string::npos, raw.find("hunter2")) << wire::Render(tokens);
  // ... but not the write-only input.
  EXPECT_EQ(std::string::npos, raw.find("sesame")) << wire::Render(tokens);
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

// A console that writes a write-only input over the wire anyway (one not
// made with the library) has it kept: the set bit allows it. It is not
// published, to that console or any other.
TEST_F(SecretWireTest, AWriteOnlyInputAConsoleSendsIsKeptButNeverPublished) {
  const std::string V = "/vm/#v1/";
  ASSERT_EQ(0, Vmdb_Set(ctx_, (V + "msg/event/#1/text").c_str(), "Password?"));
  console_->Send(Msg().T("SUBSCRIBE").NL().Rec({V}).NL().Bytes());
  ASSERT_NE("<none>", console_->NextRendered());
  console_->Send(Msg().T("TUPLES").T(V).NL()
                     .Rec({"1", "0", "msg/event/#1/input/choice/", "1", "0"})
                     .Rec({"1", "19", "data/", "1", "sesame"})
                     .NL().Bytes());
  EXPECT_EQ("STATUS|0\n-\n", console_->NextRendered());
  EXPECT_EQ("sesame", Get(V + "msg/event/#1/input/data"));
  EXPECT_EQ("0", Get(V + "msg/event/#1/input/choice"));
  // A change of the event afterwards reaches the console without the data.
  ASSERT_EQ(0, Vmdb_Set(ctx_, (V + "msg/event/#1/revoked").c_str(), "1"));
  std::vector<std::string> tokens;
  ASSERT_TRUE(console_->Next(&tokens));
  EXPECT_NE(std::string::npos, console_->lastRaw.find("revoked/")) << wire::Render(tokens);
  EXPECT_EQ(std::string::npos, console_->lastRaw.find("sesame")) << wire::Render(tokens);
  // A second console subscribing now is sent the event without it.
  int second[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, second));
  ASSERT_EQ(0, Publish(second[0]));
  WireConsole other(second[1], [] { Poll_Run(false, nullptr, 0, 0); });
  other.Send(Msg().T("VERSION").NL().Rec({"1", "2"}).NL().Bytes());
  ASSERT_EQ("VERSION\n1|2\n-\nSTATUS|0\n-\n", other.NextRendered());
  other.Send(Msg().T("SUBSCRIBE").NL().Rec({V}).NL().Bytes());
  ASSERT_TRUE(other.Next(&tokens));
  EXPECT_NE(std::string::npos, other.lastRaw.find("Password?")) << wire::Render(tokens);
  EXPECT_EQ(std::string::npos, other.lastRaw.find("sesame")) << wire::Render(tokens);
  close(second[1]);
}

// A console made with the library, in a process of its own: mounts the host
// element, writes a new lockout password through the setHostSettings
// command and through a settings request, and a password into a write-only
// input. The exit status says which step failed (0: none).
int LibraryConsoleSetsPasswords(int fd) {
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  if (VmdbDb_AllocOnHeap(&db) != 0 || VmdbCtx_AllocNoUser(db, &ctx) != 0) return 1;
  VmdbPipeStreams *s = VmdbPipeStreams_New(static_cast<uintptr_t>(fd), 0);
  if (s == nullptr) return 1;
  s->ops.retain(s);
  char node[VMDB_PATH_BUF_SIZE] = "";
  if (VmdbCnx_Connect(db, VMDB_CNX_SUBSCRIBER, s, VmdbPollOps_New(POLL_CS_MAIN), node) != 0) {
    return 2;
  }
  VmdbCnx *cnx = VmdbCnx_Find(db, node);
  if (cnx == nullptr || VmdbCnxMount(cnx, {{"/h/", "/host2/#h1/"}}) != 0) return 3;
  if (Vmdb_TxBegin(ctx) != 0) return 4;
  Vmdb_Set(ctx, "/h/cmd/##1/op", "setHostSettings");
  Vmdb_Set(ctx, "/h/cmd/##1/op/setHostSettings/in/val/lockoutPassword", "hunter2");
  if (Vmdb_TxEnd(ctx, 1) != 0) return 4;
  if (Vmdb_Set(ctx, "/h/settingsState/req/#r1/val/lockoutPassword", "hunter3") != 0) return 5;
  if (Vmdb_TxBegin(ctx) != 0) return 6;
  Vmdb_Set(ctx, "/h/util/vm/cmd/##2/op", "createVM");
  Vmdb_Set(ctx, "/h/util/vm/cmd/##2/op/createVM/in/password", "sesame");
  if (Vmdb_TxEnd(ctx, 1) != 0) return 6;
  return 0;
}

TEST_F(SecretWireTest, LibraryConsoleSendsTheLockoutPasswordButNoWriteOnlyInput) {
  const std::string H = "/host2/#h1/";
  ASSERT_EQ(0, Vmdb_Set(ctx_, (H + "settingsState/val/lockoutPassword").c_str(), "st0red-secret"));
  // Another console watches the host element all along.
  console_->Send(Msg().T("SUBSCRIBE").NL().Rec({H}).NL().Bytes());
  ASSERT_NE("<none>", console_->NextRendered());
  // The library's console reaches this publisher through a tap that keeps
  // everything the console sends.
  int pub[2], sub[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pub));
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sub));
  std::string element;  // /db/connection/#<n>/
  ASSERT_EQ(0, Publish(pub[0], &element));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int fd : {fds_[0], fds_[1], pub[0], pub[1], sub[0]}) close(fd);
    _exit(LibraryConsoleSetsPasswords(sub[1]));
  }
  close(sub[1]);
  std::string prefix = element.substr(element.rfind('#') + 1);
  prefix.back() = '_';
  const std::string cmdPassword = H + "cmd/##" + prefix + "1/op/setHostSettings/in/val/lockoutPassword";
  const std::string reqPassword = H + "settingsState/req/#r1/val/lockoutPassword";
  const std::string createVm = H + "util/vm/cmd/##" + prefix + "2/op";
  int status = -1;
  {
    ByteTap tap(sub[0], pub[1]);
    // The console's writes are served by this loop; it ends when the
    // console has exited and its writes are here.
    for (int i = 0; i < 3000 && status < 0; ++i) {
      Poll_Run(false, nullptr, 0, 10000);
      int ws = 0;
      if (waitpid(child, &ws, WNOHANG) == child) status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 100;
    }
    for (int i = 0; i < 100 && VmdbCnx_Find(db_, element.c_str()) != nullptr; ++i) {
      Poll_Run(false, nullptr, 0, 10000);
    }
    std::string fromConsole = tap.FromFirst();
    EXPECT_NE(std::string::npos, fromConsole.find("hunter2"));
    EXPECT_EQ(std::string::npos, fromConsole.find("sesame"));
  }
  EXPECT_EQ(0, status);
  // The publisher holds both passwords, the stored one untouched, and the
  // command without its write-only input.
  EXPECT_EQ("hunter2", Get(cmdPassword));
  EXPECT_EQ("hunter3", Get(reqPassword));
  EXPECT_EQ("st0red-secret", Get(H + "settingsState/val/lockoutPassword"));
  EXPECT_EQ("createVM", Get(createVm));
  EXPECT_NE(VMDB_S_OK, Vmdb_TestExists(ctx_, (createVm + "/createVM/in/password").c_str()));
  // The other console heard of no write-only input.
  std::vector<std::string> tokens;
  while (console_->Next(&tokens, 200)) {
    EXPECT_EQ(std::string::npos, console_->lastRaw.find("sesame")) << wire::Render(tokens);
  }
}

}  // namespace
