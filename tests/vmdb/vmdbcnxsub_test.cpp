// The subscriber role against a publisher in another process: the
// vmdb-pubsim program, spawned over a socketpair.
#include <gtest/gtest.h>

#include <limits.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "runtime/poll.h"
#include "support/log_capture.h"
#include "support/tempdir.h"
#include "support/vmdb_fixture.h"
#include "support/wire_codec.h"
#include "vmdb/vmdbcnx.h"

namespace {

std::string PubsimPath() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  std::string dir(self);
  return dir.substr(0, dir.rfind('/')) + "/tools/vmdb-pubsim/vmdb-pubsim";
}

class SubscriberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Poll_Setup(0);
    ASSERT_EQ(0, VmdbDb_AllocOnHeap(&db_));
    ASSERT_EQ(0, VmdbCtx_AllocNoUser(db_, &ctx_));
  }
  void TearDown() override {
    if (ctx_ != nullptr) VmdbCtx_Free(ctx_);
    VmdbDb_Release(db_);
    if (child_ > 0) {
      int ws = 0;
      waitpid(child_, &ws, 0);
      EXPECT_TRUE(WIFEXITED(ws)) << ws;
      EXPECT_EQ(expectedExit_, WEXITSTATUS(ws));
    }
    Poll_Exit();
  }
  // Starts the publisher with a script and connects to it as subscriber.
  void Start(const std::string &script) {
    std::string file = dir_.Write("pub.script", script);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    std::string pubsim = PubsimPath();
    ASSERT_EQ(0, access(pubsim.c_str(), X_OK)) << pubsim;
    child_ = fork();
    if (child_ == 0) {
      close(sv[0]);
      std::string n = std::to_string(sv[1]);
      execl(pubsim.c_str(), pubsim.c_str(), "--script", file.c_str(), "--fd", n.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    close(sv[1]);
    ConnectOn(sv[0]);
  }
  // Connects as subscriber over fd; the publisher's answer to the version
  // must be on its way.
  void ConnectOn(int fd) {
    ASSERT_EQ(0, VmdbFixture_ConnectOn(db_, VMDB_CNX_SUBSCRIBER, fd, node_));
    cnx_ = VmdbCnx_Find(db_, node_);
    ASSERT_NE(nullptr, cnx_);
  }
  // Connects to a publisher the test plays on the returned descriptor: the
  // version answered, /f/ published with the given schema rows below its
  // root, and mounted at /m/.
  int ConnectPlayed(const std::vector<std::vector<std::string>> &rows) {
    using wire::Msg;
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    std::string answer = Msg().T("VERSION").NL().Rec({"1", "2"}).NL().T("STATUS").T("0").NL().NL().Bytes();
    EXPECT_EQ(static_cast<ssize_t>(answer.size()), write(sv[1], answer.data(), answer.size()));
    ConnectOn(sv[0]);
    Msg schema = Msg().T("SCHEMA").T("/f/").NL();
    schema.Rec({"0", "0", "", "1", "0", "", "", "", "", "0"});
    for (const auto &row : rows) {
      for (const std::string &t : row) schema.T(t);
      schema.NL();
    }
    std::string bytes = schema.NL().T("PUBLISH").NL().NL().Bytes();
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), write(sv[1], bytes.data(), bytes.size()));
    EXPECT_EQ(0, VmdbCnxMount(cnx_, VmdbCnxPathTree{{"/m/", "/f/"}}));
    return sv[1];
  }
  std::string Get(const char *path) {
    char buf[256];
    VmdbResult rc = Vmdb_Get(ctx_, path, buf, sizeof buf);
    return rc < 0 ? "<err " + std::to_string(rc) + ">" : buf;
  }
  bool AwaitValue(const char *path, const std::string &want) {
    for (int i = 0; i < 500; ++i) {
      if (Get(path) == want) return true;
      Poll_Run(false, nullptr, 0, 20000);
    }
    return false;
  }
  TempDir dir_;
  VmdbDb *db_ = nullptr;
  VmdbCtx *ctx_ = nullptr;
  VmdbCnx *cnx_ = nullptr;
  pid_t child_ = -1;
  int expectedExit_ = 0;
  char node_[VMDB_PATH_BUF_SIZE] = "";
};

TEST_F(SubscriberTest, MountsReceivesAndCommitsThroughThePublisher) {
  Start("set /sim/name pubsim\nconnect\nwait /sim/answer 42\nset /sim/count 3\n"
        "wait /sim/cmd/##1_5/op start\nexit 0\n");
  EXPECT_EQ("sub", Get(std::string(node_).append("type").c_str()));
  VmdbCnxPathTree tree{{"/m/", "/sim/"}};
  LogCapture log;
  ASSERT_EQ(0, VmdbCnxMount(cnx_, tree)) << log.Text();
  // The publisher's schema and values are under the mount.
  EXPECT_EQ("pubsim", Get("/m/name"));
  EXPECT_EQ("green", Get("/m/color"));
  // A second mount of the same path is refused.
  EXPECT_EQ(VMDB_E_ALREADY_SUBSCRIBED, VmdbCnxMount(cnx_, tree));
  // A commit under the mount goes to the publisher and is applied here
  // once it has accepted it.
  ASSERT_EQ(0, Vmdb_Set(ctx_, "/m/answer", "42"));
  EXPECT_EQ("42", Get("/m/answer"));
  EXPECT_TRUE(AwaitValue("/m/count", "3"));
  // Refused by the publisher's protection: the local copy stays.
  EXPECT_EQ(VMDB_E_PERMISSION_DENIED, Vmdb_Set(ctx_, "/m/name", "mine"));
  EXPECT_EQ("pubsim", Get("/m/name"));
  // A private element: the publisher stores it under this connection's prefix.
  ASSERT_EQ(0, Vmdb_Set(ctx_, "/m/cmd/##5/op", "start"));
  // The publisher's script ends: it closes, and the subscriber's node reports it.
  std::string lastError = std::string(node_) + "lastError";
  EXPECT_TRUE(AwaitValue(lastError.c_str(), "-32"));
  EXPECT_EQ(nullptr, VmdbCnx_Find(db_, "/no/"));
}

TEST_F(SubscriberTest, MountRequestThroughTheConnectionNode) {
  Start("set /sim/name pubsim\nconnect\n");
  std::string ms = std::string(node_) + "type/sub/mountState/";
  ASSERT_EQ(0, Vmdb_TxBegin(ctx_));
  Vmdb_Set(ctx_, (ms + "req/#1/val/path/#1/local").c_str(), "/m/");
  Vmdb_Set(ctx_, (ms + "req/#1/val/path/#1/remote").c_str(), "/sim/");
  Vmdb_Set(ctx_, (ms + "req/#1/val/path/#1/present").c_str(), "1");
  Vmdb_Set(ctx_, (ms + "new").c_str(), (ms + "req/#1").c_str());
  ASSERT_EQ(0, Vmdb_TxEnd(ctx_, 1));
  EXPECT_TRUE(AwaitValue((ms + "req/#1/status").c_str(), "done"));
  EXPECT_EQ("pubsim", Get("/m/name"));
  EXPECT_EQ("/m/", Get((ms + "val/path/#1/local").c_str()));
  EXPECT_EQ("/sim/", Get((ms + "val/path/#1/remote").c_str()));
  char buf[VMDB_PATH_BUF_SIZE];
  EXPECT_EQ(0, VmdbCnx_GetMountCnxPath(db_, "/m/name/", buf));
  EXPECT_STREQ(node_, buf);
  // Dropping the mount sends END and unsets the local copy.
  ASSERT_EQ(0, Vmdb_TxBegin(ctx_));
  Vmdb_Set(ctx_, (ms + "req/#2/val/path/#1/local").c_str(), "/m/");
  Vmdb_Set(ctx_, (ms + "req/#2/val/path/#1/present").c_str(), "0");
  Vmdb_Set(ctx_, (ms + "req/#2/val/path/#1/doUnset").c_str(), "1");
  Vmdb_Set(ctx_, (ms + "new").c_str(), (ms + "req/#2").c_str());
  ASSERT_EQ(0, Vmdb_TxEnd(ctx_, 1));
  EXPECT_TRUE(AwaitValue((ms + "req/#2/status").c_str(), "done"));
  EXPECT_EQ(VMDB_S_FALSE, VmdbCnx_GetMountCnxPath(db_, "/m/name/", buf));
  EXPECT_NE(0, Vmdb_TestExists(ctx_, (ms + "val/path/#1/").c_str()));
  EXPECT_NE(0, Vmdb_TestExists(ctx_, "/m/name"));
  // The publisher still serves: the subscriber ends the session.
  ASSERT_EQ(0, Vmdb_Unset(ctx_, node_));
  for (int i = 0; i < 20; ++i) Poll_Run(false, nullptr, 0, 10000);
  EXPECT_EQ(nullptr, VmdbCnx_Find(db_, node_));
}

// A commit under the mount from another thread is handed to the thread
// that serves the connection, which runs it from its Poll loop.
TEST_F(SubscriberTest, CommitFromAnotherThreadRunsOnTheHomeThread) {
  Start("connect\nwait /sim/answer 42\nexit 0\n");
  ASSERT_EQ(0, VmdbCnxMount(cnx_, VmdbCnxPathTree{{"/m/", "/sim/"}}));
  VmdbCtx *other = nullptr;
  ASSERT_EQ(0, VmdbCtx_AllocNoUser(db_, &other));
  std::atomic<int> result{1};
  std::thread t([&] { result = Vmdb_Set(other, "/m/answer", "42"); });
  for (int i = 0; i < 2000 && result == 1; ++i) Poll_Run(false, nullptr, 0, 10000);
  t.join();
  EXPECT_EQ(0, result.load());
  EXPECT_EQ("42", Get("/m/answer"));
  VmdbCtx_Free(other);
  std::string lastError = std::string(node_) + "lastError";
  EXPECT_TRUE(AwaitValue(lastError.c_str(), "-32"));
}

// A publisher played by the test codec: what the subscriber accepts.
TEST_F(SubscriberTest, PathsFromThePublisherStayBelowTheMount) {
  using wire::Msg;
  VmdbSchemaNodeInfo info{};
  info.protection = VMDB_PROT_ALL;
  info.type = VMDB_TYPE_STRING;
  ASSERT_EQ(0, VmdbDb_DeclareNew(db_, "/keep/", &info));
  ASSERT_EQ(0, Vmdb_Set(ctx_, "/keep", "kept"));
  int pub = ConnectPlayed({{"0", "0", "w/", "7", "1", "", "", "", "", "0"}});
  LogCapture log;
  std::string bad = Msg().T("TUPLES").T("/f/").NL().Rec({"1", "0", "../keep/", "1", "evil"}).NL().Bytes() +
                    Msg().T("TUPLES").T("/f/").NL().Rec({"1", "0", "/keep/", "1", "evil"}).NL().Bytes() +
                    Msg().T("TUPLES").T("/other/").NL().Rec({"1", "0", "w/", "1", "x"}).NL()
                        .T("TUPLES").T("/f/").NL().Rec({"1", "0", "w/", "1", "good"}).NL().Bytes();
  ASSERT_EQ(static_cast<ssize_t>(bad.size()), write(pub, bad.data(), bad.size()));
  EXPECT_TRUE(AwaitValue("/m/w", "good"));
  EXPECT_EQ("kept", Get("/keep"));
  EXPECT_EQ(3u, log.Count("VmdbCnxRecvTuples failed: (-16) Invalid Path"));
  close(pub);
}

// A commit under a mount sends the publisher only what the schema lets this
// side read: a node without the get bit is left out, whatever the change.
TEST_F(SubscriberTest, ACommitLeavesOutNodesWithoutTheGetBit) {
  using wire::Msg;
  int pub = ConnectPlayed({{"0", "0", "open/", "7", "1", "", "", "", "", "0"},
                           {"0", "0", "sealed/", "6", "1", "", "", "", "", "0"}});
  // What the mount sent (SUBSCRIBE) is not the commit's.
  char drain[4096];
  while (recv(pub, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  // The publisher's acceptance waits ahead of the commit, which reads it.
  std::string status = Msg().T("STATUS").T("0").NL().NL().Bytes();
  ASSERT_EQ(static_cast<ssize_t>(status.size()), write(pub, status.data(), status.size()));
  ASSERT_EQ(0, Vmdb_TxBegin(ctx_));
  ASSERT_EQ(0, Vmdb_Set(ctx_, "/m/open", "visible-value"));
  ASSERT_EQ(0, Vmdb_Set(ctx_, "/m/sealed", "sealed-value"));
  ASSERT_EQ(0, Vmdb_TxEnd(ctx_, 1));
  std::string sent;
  for (ssize_t n; (n = recv(pub, drain, sizeof drain, MSG_DONTWAIT)) > 0;) {
    sent.append(drain, static_cast<size_t>(n));
  }
  EXPECT_NE(std::string::npos, sent.find("visible-value")) << sent;
  EXPECT_EQ(std::string::npos, sent.find("sealed")) << sent;
  close(pub);
}

// The publisher's answer to a mount, played by the test codec and written
// before the mount asks for it (the mount waits for it on this thread).
struct MountAnswer {
  const char *name;
  std::string bytes;
  bool thenClose;     // the publisher closes its end after the bytes
  VmdbResult result;  // what the mount returns
};

std::string Schema() {
  return wire::Msg().T("SCHEMA").T("/f/").NL()
      .Rec({"0", "0", "", "1", "0", "", "", "", "", "0"})
      .Rec({"0", "0", "w/", "7", "1", "", "", "", "", "0"})
      .NL().Body();
}

std::string Publish() { return wire::Msg().T("PUBLISH").NL().NL().Body(); }

std::vector<MountAnswer> MountAnswers() {
  using wire::Msg;
  std::string badTuples = Msg().T("TUPLES").T("/f/").NL().Rec({"1", "x", "w/", "1", "v"}).NL().Body();
  return {
      // The PUBLISH after the fault goes with the rest of the message.
      {"FramingFaultInTheAnswer", Schema() + badTuples + Publish() + std::string(1, '\0'), false,
       VMDB_E_PIPE_BAD_TOKEN},
      {"FramingFaultThenThePublisherCloses", Schema() + badTuples + Publish() + std::string(1, '\0'),
       true, VMDB_E_PIPE_BAD_TOKEN},
      {"PublisherClosesWithoutAnswering", "", true, VMDB_E_PIPE_READ_FAILED},
      {"RefusedWithStatus", Msg().T("STATUS").T("-16").NL().NL().Bytes(), false, VMDB_E_INVALID_PATH},
      {"SchemaItCannotDeclare",
       Msg().T("SCHEMA").T("/f/").NL().Rec({"0", "0", "../x/", "1", "1", "", "", "", "", "0"}).NL()
               .Body() + Publish() + std::string(1, '\0'),
       false, VMDB_E_INVALID_PATH},
  };
}

class SubscriberMountAnswerTest : public SubscriberTest,
                                  public ::testing::WithParamInterface<MountAnswer> {
 protected:
  void Connect() {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds_));
    Answer(wire::Msg().T("VERSION").NL().Rec({"1", "2"}).NL().T("STATUS").T("0").NL().NL().Bytes());
    ConnectOn(fds_[0]);
  }
  void Answer(const std::string &bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fds_[1], bytes.data(), bytes.size()));
  }
  void TearDown() override {
    if (fds_[1] >= 0) close(fds_[1]);
    for (int i = 0; i < 20 && VmdbCnx_Find(db_, node_) != nullptr; ++i) {
      Poll_Run(false, nullptr, 0, 10000);
    }
    SubscriberTest::TearDown();
  }
  int fds_[2] = {-1, -1};
};

// A mount whose answer fails in any way fails, leaves no mount behind, and
// never waits on a closed stream.
TEST_P(SubscriberMountAnswerTest, FailedAnswerFailsTheMount) {
  const MountAnswer &c = GetParam();
  Connect();
  Answer(c.bytes);
  if (c.thenClose) shutdown(fds_[1], SHUT_WR);
  EXPECT_EQ(c.result, VmdbCnxMount(cnx_, VmdbCnxPathTree{{"/m/", "/f/"}}));
  char buf[VMDB_PATH_BUF_SIZE];
  EXPECT_EQ(VMDB_S_FALSE, VmdbCnx_GetMountCnxPath(db_, "/m/w/", buf));
  std::string mounts = std::string(node_) + "type/sub/mountState/val/path/#1/";
  EXPECT_NE(VMDB_S_OK, Vmdb_TestExists(ctx_, mounts.c_str()));
  EXPECT_NE(VMDB_S_OK, Vmdb_TestExists(ctx_, "/m/w"));
  if (c.thenClose) return;
  // The stream is still in step: the next answer is read from its start.
  Answer(Schema() + wire::Msg().T("TUPLES").T("/f/").NL().Rec({"1", "0", "w/", "1", "v"}).NL().Body() +
         Publish() + std::string(1, '\0'));
  EXPECT_EQ(0, VmdbCnxMount(cnx_, VmdbCnxPathTree{{"/m/", "/f/"}}));
  EXPECT_EQ("v", Get("/m/w"));
}

INSTANTIATE_TEST_SUITE_P(Cases, SubscriberMountAnswerTest, ::testing::ValuesIn(MountAnswers()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
