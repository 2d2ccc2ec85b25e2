#include "vmdb/vmdbcnx.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "runtime/log.h"
#include "runtime/poll.h"
#include "support/log_capture.h"
#include "support/vmdb_fixture.h"
#include "support/wire_codec.h"
#include "support/wire_console.h"

namespace {

using wire::Msg;

std::string Version(const char *major = "1", const char *minor = "2") {
  return Msg().T("VERSION").NL().Rec({major, minor}).NL().Bytes();
}

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, f_.setupResult);
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds_));
    ASSERT_EQ(0, VmdbFixture_ConnectOn(f_.db, VMDB_CNX_PUBLISHER, fds_[0], node_));
    console_ = std::make_unique<WireConsole>(fds_[1], [] { Poll_Run(false, nullptr, 0, 0); });
  }
  void TearDown() override {
    console_.reset();
    close(fds_[1]);
  }
  void Handshake() {
    console_->Send(Version());
    ASSERT_EQ("VERSION\n1|2\n-\nSTATUS|0\n-\n", console_->NextRendered());
  }
  VmdbFixture f_;
  int fds_[2];
  char node_[VMDB_PATH_BUF_SIZE] = "";
  std::unique_ptr<WireConsole> console_;
};

std::string Subscribe(std::initializer_list<std::string_view> paths) {
  Msg m;
  m.T("SUBSCRIBE").NL();
  for (auto p : paths) m.Rec({p});
  return m.NL().Bytes();
}

TEST_F(PublisherTest, HandshakeAndSubscribeAnswerByteForByte) {
  EXPECT_STREQ("/db/connection/#1/", node_);
  console_->Send(Version());
  std::vector<std::string> tokens;
  ASSERT_TRUE(console_->Next(&tokens));
  EXPECT_EQ(Msg().T("VERSION").NL().Rec({"1", "2"}).NL().T("STATUS").T("0").NL().NL().Bytes(),
            console_->lastRaw);
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/config/port", "8080"));
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/config/password", "hunter2"));
  console_->Send(Subscribe({"/t/config/"}));
  ASSERT_TRUE(console_->Next(&tokens));
  std::string want = Msg()
                         .T("SCHEMA").T("/t/config/").NL()
                         .Rec({"0", "0", "", "1", "0", "", "", "", "", "0"})
                         .Rec({"0", "0", "password/", "1", "1", "", "", "", "", "0"})
                         .Rec({"0", "1", "ort/", "1", "2", "80", "", "", "", "0"})
                         .NL()
                         .T("TUPLES").T("/t/config/").NL()
                         .Rec({"1", "0", "password/", "1", "hunter2"})
                         .Rec({"1", "1", "ort/", "1", "8080"})
                         .NL()
                         .T("PUBLISH").NL().NL()
                         .Bytes();
  EXPECT_EQ(want, console_->lastRaw) << wire::Render(tokens);
  // The connection lists its mount.
  EXPECT_EQ("/t/config/", f_.Get("/db/connection/#1/type/pub/mountState/val/path/#1/local"));
}

// The whole answer for a tree with every node kind of the fixture.
TEST_F(PublisherTest, GoldenSubscribeTranscript) {
  Handshake();
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/items/#1/label", "one"));
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/color", "blue"));
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/mode", "fancy"));
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/cmd/##1_4/op", "stop"));   // this console's element
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/cmd/##9_2/op", "stop"));   // another console's
  console_->Send(Subscribe({"/t/"}));
  const char *golden =
      "SCHEMA|/t/\n"
      "0|0||1|0|||||0\n"
      "0|0|blob/|1|7|||||0\n"
      "0|0|cmd/|1|0|||||0\n"
      "0|4|##/|7|0|||||0\n"
      "0|7|op/|7|6|||||0\n"
      "0|10|start/|7|0|||||0\n"
      "0|16|speed/|7|2|1||||0\n"
      "0|12|op/|7|0|||||0\n"
      "0|7|user/|7|1|||||0\n"
      "0|1|olor/|1|4|green||||3|red|green|blue\n"
      "0|2|nfig/|1|0|||||0\n"
      "0|7|password/|1|1|||||0\n"
      "0|8|ort/|1|2|80||||0\n"
      "0|2|unt/|1|2|7||||0\n"
      "0|1|urrent/|1|5||||../items/#|0\n"
      "0|0|flag/|1|3|0||||0\n"
      "0|0|items/|1|0|||||0\n"
      "0|6|#/|1|0|||||0\n"
      "0|8|label/|1|1|||||0\n"
      "0|8|size/|1|2|0||||0\n"
      "0|0|mode/|1|6|||||0\n"
      "0|5|fancy/|1|0|||||0\n"
      "0|11|extra/|1|3|1||||0\n"
      "0|11|style/|1|1|plain||||0\n"
      "0|5|simple/|1|0|||||0\n"
      "0|12|level/|1|2|1||||0\n"
      "0|0|name/|1|1|anon||||0\n"
      "0|0|settings/|1|5||||../config|0\n"
      "0|1|tate/|1|0|||||0\n"
      "0|6|new/|1|5||||../req/#|0\n"
      "0|6|req/|1|0|||||0\n"
      "0|10|#/|1|0|||||0\n"
      "0|12|status/|1|6|||||0\n"
      "0|19|done/|1|0|||||0\n"
      "0|19|error/|1|2|0||||0\n"
      "0|12|val/|7|0||../../../val/|../val/||0\n"
      "0|16|opts/|7|0||../../../../val/|../../val/||0\n"
      "0|21|#/|7|0||../../../../../val/|../../../val/||0\n"
      "0|23|v/|7|1||../../../../../../val/|../../../../val/||0\n"
      "0|16|power/|7|4|off|../../../../val/|../../val/||2|on|off\n"
      "0|6|val/|1|0|||||0\n"
      "0|10|opts/|1|0|||||0\n"
      "0|15|#/|1|0|||||0\n"
      "0|17|v/|1|1|||||0\n"
      "0|10|power/|1|4|off||||2|on|off\n"
      "-\n"
      "TUPLES|/t/\n"
      "1|0|cmd/##4/op/|1|stop\n"
      "1|1|olor/|1|blue\n"
      "1|0|items/#1/label/|1|one\n"
      "1|0|mode/|1|fancy\n"
      "-\n"
      "PUBLISH\n"
      "-\n";
  EXPECT_EQ(golden, console_->NextRendered());
}

TEST_F(PublisherTest, ConsoleWriteIsAnsweredWithItsStatus) {
  Handshake();
  console_->Send(Subscribe({"/t/cmd/"}));
  ASSERT_NE("<none>", console_->NextRendered());
  console_->Send(Msg().T("TUPLES").T("/t/cmd/").NL()
                     .Rec({"1", "0", "##3/op/", "1", "start"})
                     .Rec({"1", "7", "start/speed/", "1", "9"})
                     .NL().Bytes());
  std::vector<std::string> tokens;
  ASSERT_TRUE(console_->Next(&tokens));
  EXPECT_EQ(std::string("6 STATUS1 01 \n1 \n\0", 18), console_->lastRaw);
  // Stored under this connection's prefix, and not echoed back.
  EXPECT_EQ("start", f_.Get("/t/cmd/##1_3/op"));
  EXPECT_EQ("9", f_.Get("/t/cmd/##1_3/op/start/speed"));
  EXPECT_TRUE(console_->Quiet());
  // A private index from the peer always gets this peer's own prefix: it
  // cannot reach another connection's element.
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/cmd/##9_1/op", "stop"));
  console_->Send(Msg().T("TUPLES").T("/t/cmd/").NL().Rec({"1", "0", "##9_1/op/", "1", "start"}).NL().Bytes());
  EXPECT_EQ("STATUS|0\n-\n", console_->NextRendered());
  EXPECT_EQ("stop", f_.Get("/t/cmd/##9_1/op"));
  EXPECT_EQ("start", f_.Get("/t/cmd/##1_9_1/op"));
  // A write the schema does not allow is refused with its code.
  console_->Send(Msg().T("TUPLES").T("/t/").NL().Rec({"1", "0", "name/", "1", "x"}).NL().Bytes());
  EXPECT_EQ("STATUS|-37\n-\n", console_->NextRendered());
  EXPECT_EQ("anon", f_.Get("/t/name"));
  // A stale version is refused too.
  console_->Send(Msg().T("TUPLES").T("/t/cmd/").NL().Rec({"1", "0", "##3/op/", "1", "stop"}).NL().Bytes());
  EXPECT_EQ("STATUS|-20\n-\n", console_->NextRendered());
  EXPECT_EQ("start", f_.Get("/t/cmd/##1_3/op"));
}

TEST_F(PublisherTest, LocalChangeReachesTheConsoleAsTuples) {
  Handshake();
  console_->Send(Subscribe({"/t/items/"}));
  ASSERT_NE("<none>", console_->NextRendered());
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/items/#2/label", "two"));
  std::vector<std::string> tokens;
  ASSERT_TRUE(console_->Next(&tokens));
  EXPECT_EQ(Msg().T("TUPLES").T("/t/items/").NL().Rec({"1", "0", "#2/label/", "1", "two"}).NL().Bytes(),
            console_->lastRaw);
  // Several changes of one commit leave as one message, compressed paths.
  ASSERT_EQ(0, Vmdb_TxBegin(f_.c));
  Vmdb_Set(f_.c, "/t/items/#2/label", "deux");
  Vmdb_Set(f_.c, "/t/items/#2/size", "2");
  ASSERT_EQ(0, Vmdb_TxEnd(f_.c, 1));
  EXPECT_EQ("TUPLES|/t/items/\n1|0|#2/label/|2|deux\n1|3|size/|1|2\n-\n", console_->NextRendered());
  // Changes outside the mount are not sent.
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/name", "zed"));
  EXPECT_TRUE(console_->Quiet());
  // Private elements of another connection are not sent.
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/cmd/##9_1/op", "stop"));
  EXPECT_TRUE(console_->Quiet());
}

// An answer of thousands of values, of lengths whose heads take one to
// three digits, crosses many growths of the stream's output (each record
// goes in whole): byte for byte what one token at a time gives, paths
// compressed against the one before, this console's private elements
// renamed and another's left out.
TEST_F(PublisherTest, LargeAnswerIsTheSameRecordForRecordAcrossGrowths) {
  Handshake();
  std::map<std::string, std::string> values;  // relative path -> value, in the tree's order
  ASSERT_EQ(0, Vmdb_TxBegin(f_.c));
  for (int i = 1; i <= 3000; ++i) {
    static const size_t kLengths[] = {0, 1, 15, 16, 17, 255, 256, 300};
    std::string v(kLengths[i % 8], static_cast<char>('a' + i % 26));
    std::string rel = "items/#" + std::to_string(i) + "/label/";
    ASSERT_EQ(0, Vmdb_Set(f_.c, ("/t/" + rel).c_str(), v.c_str()));
    values[rel] = v;
    if (i % 500 == 0) {
      ASSERT_EQ(0, Vmdb_Set(f_.c, ("/t/cmd/##1_" + std::to_string(i) + "/op").c_str(), "stop"));
      values["cmd/##" + std::to_string(i) + "/op/"] = "stop";
      ASSERT_EQ(0, Vmdb_Set(f_.c, ("/t/cmd/##9_" + std::to_string(i) + "/op").c_str(), "stop"));
    }
  }
  ASSERT_EQ(0, Vmdb_TxEnd(f_.c, 1));
  console_->Send(Subscribe({"/t/"}));
  std::vector<std::string> tokens;
  ASSERT_TRUE(console_->Next(&tokens, 30000));
  // The peer's names sort as the local ones do ("##1_<n>" and "##<n>" keep
  // their order among themselves), so the map gives the answer's order.
  Msg want;
  want.T("TUPLES").T("/t/").NL();
  std::string prev;
  for (const auto &[rel, value] : values) {
    size_t shared = 0;
    while (shared < prev.size() && shared < rel.size() && prev[shared] == rel[shared]) ++shared;
    want.Rec({"1", std::to_string(shared), rel.substr(shared), "1", value});
    prev = rel;
  }
  want.NL().T("PUBLISH").NL().NL();
  std::string wantTail = want.Bytes();
  ASSERT_GT(console_->lastRaw.size(), wantTail.size());
  EXPECT_EQ(wantTail, console_->lastRaw.substr(console_->lastRaw.size() - wantTail.size()));
}

// A console may subscribe to its own private element by the name it has
// here: what is sent for that mount is relative to that name, and what it
// writes there lands in that element.
TEST_F(PublisherTest, PrivateElementMountIsServedRelativeToItsName) {
  Handshake();
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/cmd/##1_5/op", "stop"));
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/cmd/##1_5/user", "me"));
  console_->Send(Subscribe({"/t/cmd/##1_5/"}));
  std::string answer = console_->NextRendered();
  EXPECT_NE(std::string::npos,
            answer.find("TUPLES|/t/cmd/##1_5/\n1|0|op/|1|stop\n1|0|user/|1|me\n-\nPUBLISH\n"))
      << answer;
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/cmd/##1_5/user", "you"));
  EXPECT_EQ("TUPLES|/t/cmd/##1_5/\n1|0|user/|2|you\n-\n", console_->NextRendered());
  console_->Send(Msg().T("TUPLES").T("/t/cmd/##1_5/").NL().Rec({"1", "0", "user/", "3", "us"}).NL().Bytes());
  EXPECT_EQ("STATUS|0\n-\n", console_->NextRendered());
  EXPECT_EQ("us", f_.Get("/t/cmd/##1_5/user"));
  EXPECT_EQ("<unset>", f_.Get("/t/cmd/##1_1_5/user"));
  // Private elements below a mount keep being mapped; those of another
  // connection stay out of reach, named in the section's path or not.
  console_->Send(Msg().T("TUPLES").T("/t/").NL().Rec({"1", "0", "cmd/##5/user/", "4", "again"}).NL().Bytes());
  EXPECT_EQ("STATUS|0\n-\n", console_->NextRendered());
  EXPECT_EQ("again", f_.Get("/t/cmd/##1_5/user"));
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/cmd/##9_2/user", "theirs"));
  console_->Send(Msg().T("TUPLES").T("/t/cmd/##9_2/").NL().Rec({"1", "0", "user/", "1", "mine"}).NL().Bytes());
  EXPECT_EQ("STATUS|-16\n-\n", console_->NextRendered());
  EXPECT_EQ("theirs", f_.Get("/t/cmd/##9_2/user"));
  console_->Send(Subscribe({"/t/cmd/##9_2/"}));
  answer = console_->NextRendered();
  EXPECT_NE(std::string::npos, answer.find("TUPLES|/t/cmd/##9_2/\n-\nPUBLISH\n")) << answer;
}

// The user a command's connection acts for is the user of its context too,
// which the access policy asks about.
TEST_F(PublisherTest, CommandUserSetOnTheConnectionAndItsContext) {
  Handshake();
  VmdbCnx *cnx = VmdbCnx_Find(f_.db, node_);
  ASSERT_NE(nullptr, cnx);
  const char *const users[] = {"dave", nullptr, "erin"};
  for (const char *user : users) {
    ASSERT_EQ(0, Vmdb_SetCmdAuthInfo(f_.c, "/t/cmd/##1_3/", user));
    VmdbCmdAuthInfo info{};
    ASSERT_EQ(0, Vmdb_GetCmdAuthInfo(f_.c, nullptr, "/t/cmd/##1_3/op/", &info));
    char *ctxUser = nullptr;
    ASSERT_EQ(0, VmdbCtx_GetUser(cnx->ctx, nullptr, &ctxUser));
    if (user == nullptr) {
      EXPECT_EQ(nullptr, info.connectionUser);
      EXPECT_EQ(nullptr, ctxUser);
    } else {
      EXPECT_STREQ(user, info.connectionUser);
      EXPECT_STREQ(user, ctxUser);
    }
    free(info.connectionUser);
    free(info.userValue);
    free(ctxUser);
  }
}

TEST_F(PublisherTest, LateSchemaPrecedesTheNextTuples) {
  Handshake();
  console_->Send(Subscribe({"/t/items/#1/"}));
  ASSERT_NE("<none>", console_->NextRendered());
  VmdbSchemaNodeInfo info{};
  info.protection = VMDB_PROT_GET;
  info.type = VMDB_TYPE_STRING;
  ASSERT_EQ(0, VmdbDb_DeclareNew(f_.db, "/t/items/#/note/", &info));
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/items/#1/note", "hi"));
  std::string got = console_->NextRendered();
  EXPECT_EQ(0u, got.find("SCHEMA|/t/items/#1/\n")) << got;
  EXPECT_NE(std::string::npos, got.find("0|0|note/|1|1|||||0\n")) << got;
  EXPECT_NE(std::string::npos, got.find("-\nTUPLES|/t/items/#1/\n1|0|note/|1|hi\n-\n")) << got;
}

TEST_F(PublisherTest, MountRequestOnAPublisherIsRefused) {
  Handshake();
  const std::string pub = "/db/connection/#1/type/pub/mountState/";
  ASSERT_EQ(0, Vmdb_TxBegin(f_.c));
  Vmdb_Set(f_.c, (pub + "req/#1/val/path/#1/local").c_str(), "/t/name/");
  Vmdb_Set(f_.c, (pub + "req/#1/val/path/#1/present").c_str(), "1");
  Vmdb_Set(f_.c, (pub + "new").c_str(), (pub + "req/#1").c_str());
  ASSERT_EQ(0, Vmdb_TxEnd(f_.c, 1));
  for (int i = 0; i < 100 && f_.Get(pub + "req/#1/status") != "error"; ++i) {
    Poll_Run(false, nullptr, 0, 10000);
  }
  EXPECT_EQ("error", f_.Get(pub + "req/#1/status"));
  EXPECT_EQ("-6", f_.Get(pub + "req/#1/status/error"));
  EXPECT_EQ("<unset>", f_.Get(pub + "val/path/#1/local"));
}

TEST_F(PublisherTest, BadVersionIsAnsweredAndLogged) {
  LogCapture log;
  console_->Send(Version("1", "3"));
  EXPECT_EQ("VERSION\n1|2\n-\nSTATUS|-28\n-\n", console_->NextRendered());
  EXPECT_TRUE(log.Contains("VmdbCnxRecvSection failed: VERSION (-28) Pipe: Bad version\n"));
}

// A refused change list is logged on a line of its own: the next line of
// the log does not run on after it.
TEST_F(PublisherTest, RefusedChangeListIsLoggedOnALineOfItsOwn) {
  Handshake();
  LogCapture log;
  console_->Send(Msg().T("TUPLES").T("/t/").NL().Rec({"1", "0", "name/", "1", "x"}).NL().Bytes());
  EXPECT_EQ("STATUS|-37\n-\n", console_->NextRendered());
  Log_Printf("next line\n");
  EXPECT_NE(std::string::npos,
            log.Text().find("VmdbCnxRecvTuples failed: (-37) Permission denied\nnext line\n"))
      << log.Text();
}

TEST_F(PublisherTest, PeerTextIsEscapedInLogLines) {
  Handshake();
  LogCapture log;
  console_->Send(Msg().T("EVIL\x1b[2J\rline").NL().NL().Bytes());
  EXPECT_TRUE(console_->Quiet());
  EXPECT_TRUE(log.Contains("VmdbCnxRecvSection failed: EVIL")) << log.Text();
  EXPECT_FALSE(log.Contains("\x1b")) << log.Text();
  EXPECT_FALSE(log.Contains("\r")) << log.Text();
}

TEST_F(PublisherTest, RefusedSubscriptionsLeaveNoMount) {
  Handshake();
  LogCapture log;
  console_->Send(Subscribe({"/t/items/#/"}));
  EXPECT_EQ("STATUS|-16\n-\n", console_->NextRendered());
  console_->Send(Subscribe({"/t/config/", "/nowhere/"}));
  EXPECT_EQ("STATUS|-2\n-\n", console_->NextRendered());
  console_->Send(Subscribe({"t/config/"}));
  EXPECT_EQ("STATUS|-16\n-\n", console_->NextRendered());
  EXPECT_TRUE(log.Contains("VmdbCnxRecvSubscribe failed: (-2) Not found\n"));
  EXPECT_EQ("<unset>", f_.Get("/db/connection/#1/type/pub/mountState/val/path/#1/local"));
  // Two paths: listed in byte order; a repeat is served once.
  console_->Send(Subscribe({"/t/name/", "/t/config/"}));
  ASSERT_NE("<none>", console_->NextRendered());
  console_->Send(Subscribe({"/t/config/"}));
  EXPECT_EQ("PUBLISH\n-\n", console_->NextRendered());
  EXPECT_EQ("/t/config/", f_.Get("/db/connection/#1/type/pub/mountState/val/path/#1/local"));
  EXPECT_EQ("/t/name/", f_.Get("/db/connection/#1/type/pub/mountState/val/path/#2/local"));
  EXPECT_EQ("<unset>", f_.Get("/db/connection/#1/type/pub/mountState/val/path/#3/local"));
  // A refused request takes back only what it added.
  console_->Send(Subscribe({"/t/name/", "/t/count/", "/nowhere/"}));
  EXPECT_EQ("STATUS|-2\n-\n", console_->NextRendered());
  EXPECT_EQ("/t/name/", f_.Get("/db/connection/#1/type/pub/mountState/val/path/#2/local"));
  EXPECT_EQ("<unset>", f_.Get("/db/connection/#1/type/pub/mountState/val/path/#3/local"));
  // One callback per mount: one change, one message.
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/name", "n"));
  EXPECT_EQ("TUPLES|/t/name/\n1|0||1|n\n-\n", console_->NextRendered());
  EXPECT_TRUE(console_->Quiet());
}

TEST_F(PublisherTest, FragmentedAndCoalescedInput) {
  console_->SendFragmented(Version());
  EXPECT_EQ("VERSION\n1|2\n-\nSTATUS|0\n-\n", console_->NextRendered());
  console_->Send(Subscribe({"/t/name/"}) + Subscribe({"/t/count/"}));
  EXPECT_NE(std::string::npos, console_->NextRendered().find("TUPLES|/t/name/"));
  EXPECT_NE(std::string::npos, console_->NextRendered().find("TUPLES|/t/count/"));
  std::string write = Msg().T("TUPLES").T("/t/cmd/").NL().Rec({"1", "0", "##1/op/", "1", "stop"}).NL().Bytes();
  console_->SendFragmented(write + write);
  EXPECT_EQ("STATUS|0\n-\n", console_->NextRendered());
  EXPECT_EQ("STATUS|-20\n-\n", console_->NextRendered());
  EXPECT_EQ("stop", f_.Get("/t/cmd/##1_1/op"));
}

// Malformed input: the publisher answers or skips, keeps running, and its
// data stays as it was. Each case is followed by a valid exchange.
struct BadInput {
  const char *name;
  std::string bytes;
  const char *answer;  // the rendered answer, or "" for none
};

std::vector<BadInput> BadInputs() {
  return {
      {"LowerCaseKeyword", Msg().T("subscribe").NL().Rec({"/t/"}).NL().Bytes(), ""},
      {"KeywordTooLong", Msg().T(std::string(100, 'K')).NL().NL().Bytes(), ""},
      {"UnknownKeywordWithValueTokens",
       Msg().T("BOGUS").NL().Rec({"SUBSCRIBE"}).Rec({"/t/"}).NL().Bytes(), ""},
      {"StatusNotAllowed", Msg().T("STATUS").T("0").NL().NL().Bytes(), ""},
      // A console waits for the answer to its change list, also to one
      // that could not be read.
      {"TuplesWithoutPath", Msg().T("TUPLES").NL().Rec({"1", "0", "name/", "1", "x"}).NL().Bytes(),
       "STATUS|-29\n-\n"},
      {"TuplesPathArgumentTooLong",
       Msg().T("TUPLES").T("/" + std::string(300, 't')).NL().Rec({"1", "0", "x/", "1", "x"}).NL().Bytes(),
       "STATUS|-23\n-\n"},
      {"PrefixLongerThanPrevious",
       Msg().T("TUPLES").T("/t/cmd/").NL().Rec({"1", "3", "op/", "1", "stop"}).NL().Bytes(),
       "STATUS|-29\n-\n"},
      {"PrefixNotDecimal",
       Msg().T("TUPLES").T("/t/cmd/").NL().Rec({"1", "-1", "op/", "1", "stop"}).NL().Bytes(),
       "STATUS|-29\n-\n"},
      {"PathTooLong",
       Msg().T("TUPLES").T("/t/cmd/").NL().Rec({"1", "0", std::string(300, 'a'), "1", "x"}).NL().Bytes(),
       "STATUS|-23\n-\n"},
      {"OpOutOfRange",
       Msg().T("TUPLES").T("/t/cmd/").NL().Rec({"7", "0", "##1/op/", "1", "stop"}).NL().Bytes(),
       "STATUS|-29\n-\n"},
      {"TranslationTooLong",
       Msg().T("TUPLES").T("/t/cmd/").NL()
           .Rec({"1", "0", "##" + std::string(240, '1') + "/op/", "1", "stop"}).NL().Bytes(),
       "STATUS|-16\n-\n"},
      {"EmptyTokenInRecordTail",
       Msg().T("TUPLES").T("/t/cmd/").NL().Rec({"1", "0", "##1/op/", "1", "stop", "", "x"}).NL().Bytes(),
       "STATUS|-29\n-\n"},
      {"SectionEndsEarly", Msg().T("TUPLES").T("/t/cmd/").NL().T("1").Bytes(), "STATUS|-29\n-\n"},
      // The rest of a message after a framing fault is dropped unread.
      {"FramingFaultThenMoreSections",
       Msg().T("TUPLES").T("/t/cmd/").NL().Rec({"1", "x", "##1/op/", "1", "stop"}).NL()
           .T("TUPLES").T("/t/cmd/").NL().Rec({"1", "0", "##1/op/", "1", "stop"}).NL().Bytes(),
       "STATUS|-29\n-\n"},
      {"SubscribePathTooLong", Subscribe({"/t/" + std::string(300, 's')}), "STATUS|-23\n-\n"},
      {"SubscribeEndsEarly", Msg().T("SUBSCRIBE").NL().T("/t/name/").Bytes(), "STATUS|-29\n-\n"},
      {"SubscribeEmptyTokenInRecordTail", Msg().T("SUBSCRIBE").NL().Rec({"/t/name/", "", "x"}).NL().Bytes(),
       "STATUS|-29\n-\n"},
      {"VersionEndsEarly", Msg().T("VERSION").NL().T("1").Bytes(), "STATUS|-29\n-\n"},
      {"SchemaFromConsole",
       Msg().T("SCHEMA").T("/t/").NL().Rec({"0", "0", "evil/", "7", "1", "", "", "", "", "0"}).NL().Bytes(),
       ""},
  };
}

class PublisherBadInputTest : public PublisherTest,
                              public ::testing::WithParamInterface<BadInput> {};

TEST_P(PublisherBadInputTest, LeavesThePublisherRunningAndItsDataIntact) {
  Handshake();
  console_->Send(Subscribe({"/t/cmd/"}));
  ASSERT_NE("<none>", console_->NextRendered());
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/name", "kept"));
  const BadInput &c = GetParam();
  console_->Send(c.bytes);
  if (c.answer[0] != '\0') {
    EXPECT_EQ(c.answer, console_->NextRendered());
  } else {
    EXPECT_TRUE(console_->Quiet());
  }
  EXPECT_EQ("kept", f_.Get("/t/name"));
  EXPECT_EQ("<unset>", f_.Get("/t/cmd/##1_1/op"));
  EXPECT_EQ("<err -2>", f_.Get("/t/evil"));  // never declared
  // Still serving, in the same message stream.
  console_->Send(Msg().T("TUPLES").T("/t/cmd/").NL().Rec({"1", "0", "##1/op/", "1", "stop"}).NL().Bytes());
  EXPECT_EQ("STATUS|0\n-\n", console_->NextRendered());
  EXPECT_EQ("stop", f_.Get("/t/cmd/##1_1/op"));
}

INSTANTIATE_TEST_SUITE_P(Cases, PublisherBadInputTest, ::testing::ValuesIn(BadInputs()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PublisherTest, BrokenFramingClosesTheConnection) {
  Handshake();
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/name", "kept"));
  LogCapture log;
  console_->Send(std::string("zz VERSION\0", 11));
  std::vector<std::string> tokens;
  EXPECT_FALSE(console_->Next(&tokens, 2000));  // closed: end of file
  for (int i = 0; i < 20; ++i) Poll_Run(false, nullptr, 0, 0);
  EXPECT_EQ("<unset>", f_.Get("/db/connection/#1/type"));
  EXPECT_EQ("kept", f_.Get("/t/name"));
  EXPECT_EQ(nullptr, VmdbCnx_Find(f_.db, "/db/connection/#1/"));
}

TEST_F(PublisherTest, ConsoleLeavingMidMessageEndsOnlyItsConnection) {
  Handshake();
  console_->Send(Subscribe({"/t/cmd/"}));
  ASSERT_NE("<none>", console_->NextRendered());
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/name", "kept"));
  std::string write = Msg().T("TUPLES").T("/t/cmd/").NL().Rec({"1", "0", "##1/op/", "1", "stop"}).NL().Bytes();
  console_->Send(write.substr(0, write.size() / 2));
  close(fds_[1]);
  fds_[1] = open("/dev/null", O_RDONLY);
  for (int i = 0; i < 50 && VmdbCnx_Find(f_.db, "/db/connection/#1/") != nullptr; ++i) {
    Poll_Run(false, nullptr, 0, 10000);
  }
  EXPECT_EQ(nullptr, VmdbCnx_Find(f_.db, "/db/connection/#1/"));
  EXPECT_EQ("<unset>", f_.Get("/db/connection/#1/type"));
  EXPECT_EQ("kept", f_.Get("/t/name"));
  EXPECT_EQ("<unset>", f_.Get("/t/cmd/##1_1/op"));
}

TEST_F(PublisherTest, UnsettingTheNodeEndsTheConnection) {
  Handshake();
  ASSERT_EQ(0, Vmdb_Unset(f_.c, "/db/connection/#1/"));
  std::vector<std::string> tokens;
  EXPECT_FALSE(console_->Next(&tokens, 5000));
  EXPECT_EQ(nullptr, VmdbCnx_Find(f_.db, "/db/connection/#1/"));
}

TEST_F(PublisherTest, FlushAndDisconnectAll) {
  Handshake();
  console_->Send(Subscribe({"/t/name/"}));
  ASSERT_NE("<none>", console_->NextRendered());
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/name", "flushed"));
  // Delivered and written by the flush itself, without a pass of the loop.
  EXPECT_EQ(0, VmdbCnx_FlushPublishers(f_.db, nullptr));
  struct pollfd p = {fds_[1], POLLIN, 0};
  EXPECT_EQ(1, poll(&p, 1, 1000));
  std::vector<std::string> tokens;
  ASSERT_TRUE(console_->Next(&tokens));
  EXPECT_EQ("TUPLES|/t/name/\n1|0||1|flushed\n-\n", wire::Render(tokens));
  EXPECT_EQ(0, VmdbCnx_DisconnectAll(f_.db, nullptr));
  EXPECT_EQ(nullptr, VmdbCnx_Find(f_.db, node_));
  EXPECT_EQ("<unset>", f_.Get("/db/connection/#1/type"));
  EXPECT_FALSE(console_->Next(&tokens, 2000));  // end of file
}

TEST_F(PublisherTest, ConsoleThatStopsReadingIsHeldBackAndRecovers) {
  Handshake();
  console_->Send(Subscribe({"/t/items/"}));
  ASSERT_NE("<none>", console_->NextRendered());
  int small = 4096;
  setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string big(3000, 'b');
  VmdbCnx *cnx = VmdbCnx_Find(f_.db, "/db/connection/#1/");
  ASSERT_NE(nullptr, cnx);
  int n = 0;
  for (; n < 200 && !cnx->writeWait; ++n) {
    ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/items/#1/label", (big + std::to_string(n)).c_str()));
    for (int i = 0; i < 3; ++i) Poll_Run(false, nullptr, 0, 0);
  }
  ASSERT_TRUE(cnx->writeWait);
  // Held: more changes only queue up.
  for (int k = 0; k < 20; ++k) {
    ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/items/#1/label", (big + std::to_string(n + k)).c_str()));
    Poll_Run(false, nullptr, 0, 0);
  }
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/items/#1/label", "last"));
  // Reading again drains everything; the last value arrives last.
  std::string lastSeen;
  std::vector<std::string> tokens;
  while (console_->Next(&tokens, 3000)) {
    auto recs = wire::Records(tokens);
    for (const auto &r : recs) {
      if (r.size() == 5) lastSeen = r[4];
    }
    if (lastSeen == "last") break;
  }
  EXPECT_EQ("last", lastSeen);
  EXPECT_FALSE(cnx->writeWait);
  EXPECT_EQ("/db/connection/#1/", std::string(node_));
}

// The console's copy of the values of one mount, kept from the sections it
// receives: what a mirror must end with, whatever it was sent on the way.
class Mirror {
 public:
  // Applies every TUPLES section of a message.
  void Apply(const std::vector<std::string> &tokens) {
    std::string base, prev;
    for (const auto &r : wire::Records(tokens)) {
      if (r.size() == 2 && r[0] == "TUPLES") {
        base = r[1];
        prev.clear();
      } else if (r.size() == 5 && !base.empty()) {
        std::string path = base + prev.substr(0, std::stoul(r[1])) + r[2];
        prev = path.substr(base.size());
        if (r[0] == "1") {
          values_[path] = r[4];
        } else if (IsElement(path)) {
          values_.erase(values_.lower_bound(path), values_.lower_bound(path + '\xff'));
        } else {
          values_.erase(path);
        }
      } else if (r.empty()) {
        base.clear();
      }
    }
  }
  const std::map<std::string, std::string> &values() const { return values_; }

 private:
  static bool IsElement(const std::string &path) {
    size_t end = path.size() - 1, start = path.rfind('/', end - 1) + 1;
    return path[start] == '#';
  }
  std::map<std::string, std::string> values_;
};

// While a console does not read, what waits for it is bounded by the live
// tree: elements made and removed again before they were sent leave
// nothing. Once it reads, it ends with the right tree.
TEST_F(PublisherTest, WhatWaitsForAPausedConsoleIsBoundedByTheLiveTree) {
  Handshake();
  console_->Send(Subscribe({"/t/items/"}));
  std::vector<std::string> tokens;
  ASSERT_TRUE(console_->Next(&tokens));
  Mirror mirror;
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/items/#a/label", "seen"));
  ASSERT_TRUE(console_->Next(&tokens));
  mirror.Apply(tokens);
  // The console stops reading: the stream fills and the changes are held.
  int small = 4096;
  setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  VmdbCnx *cnx = VmdbCnx_Find(f_.db, node_);
  ASSERT_NE(nullptr, cnx);
  std::string big(3000, 'b');
  for (int n = 0; n < 200 && !cnx->writeWait; ++n) {
    ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/items/#a/size", std::to_string(n).c_str()));
    ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/items/#a/label", (big + std::to_string(n)).c_str()));
    for (int i = 0; i < 3; ++i) Poll_Run(false, nullptr, 0, 0);
  }
  ASSERT_TRUE(cnx->writeWait);
  // 100,000 elements made and removed, each with a fresh index; one element
  // the console has goes, one it never saw stays.
  for (int k = 0; k < 100000; ++k) {
    std::string element = "/t/items/#m" + std::to_string(k) + "/";
    ASSERT_EQ(0, Vmdb_Set(f_.c, (element + "label").c_str(), "status"));
    ASSERT_EQ(0, Vmdb_Unset(f_.c, element.c_str()));
    if (k % 1000 == 0) Poll_Run(false, nullptr, 0, 0);
  }
  ASSERT_EQ(0, Vmdb_Unset(f_.c, "/t/items/#a/"));
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/items/#z/label", "last"));
  uint64_t pending = 0;
  ASSERT_EQ(0, VmdbCnx_CountPending(f_.db, node_, &pending));
  EXPECT_LE(pending, 4u);
  EXPECT_TRUE(cnx->writeWait);
  // Reading again: the console ends with the live tree.
  while (mirror.values().count("/t/items/#z/label/") == 0 && console_->Next(&tokens)) {
    mirror.Apply(tokens);
  }
  std::map<std::string, std::string> want = {{"/t/items/#z/label/", "last"}};
  EXPECT_EQ(want, mirror.values());
  ASSERT_EQ(0, VmdbCnx_CountPending(f_.db, node_, &pending));
  EXPECT_EQ(0u, pending);
}

// A publisher whose console has stopped reading: the stream is full and
// the changes since are held for it.
class PausedConsoleTest : public PublisherTest {
 protected:
  void SetUp() override {
    PublisherTest::SetUp();
    Handshake();
    console_->Send(Subscribe({"/t/items/"}));
    ASSERT_NE("<none>", console_->NextRendered());
    int small = 4096;
    setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    cnx_ = VmdbCnx_Find(f_.db, node_);
    ASSERT_NE(nullptr, cnx_);
    std::string big(3000, 'b');
    for (int n = 0; n < 200 && !cnx_->writeWait; ++n) {
      ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/items/#1/label", (big + std::to_string(n)).c_str()));
      for (int i = 0; i < 3; ++i) Poll_Run(false, nullptr, 0, 0);
    }
    ASSERT_TRUE(cnx_->writeWait);
    ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/items/#2/label", "last"));
    uint64_t pending = 0;
    ASSERT_EQ(0, VmdbCnx_CountPending(f_.db, node_, &pending));
    ASSERT_GT(pending, 0u);
  }
  VmdbCnx *cnx_ = nullptr;
};

// Before the process ends, what is held for a console that reads late is
// written out: the console sees the last value.
TEST_F(PausedConsoleTest, DrainAtExitWritesOutWhatWasHeld) {
  // The console starts reading only now, while the drain waits for it.
  std::atomic<bool> sawLast{false};
  std::thread reader([this, &sawLast] {
    std::string raw;
    char buf[4096];
    for (int idle = 0; idle < 300 && raw.find(std::string("4 last", 6)) == std::string::npos;) {
      struct pollfd p = {fds_[1], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        idle++;
        continue;
      }
      ssize_t n = read(fds_[1], buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    sawLast = raw.find("4 last") != std::string::npos;
  });
  VmdbCnxDrainReport report{};
  EXPECT_EQ(0, VmdbCnx_DrainPublishers(f_.db, 20000, &report));
  reader.join();
  EXPECT_TRUE(sawLast);
  EXPECT_EQ(0, report.connectionsLeft);
  EXPECT_EQ(0u, report.updatesLeft);
  EXPECT_EQ(0u, report.bytesLeft);
  uint64_t pending = 1;
  ASSERT_EQ(0, VmdbCnx_CountPending(f_.db, node_, &pending));
  EXPECT_EQ(0u, pending);
}

// A console that never reads cannot keep the process alive: the drain
// gives up after its bound and says what was dropped.
TEST_F(PausedConsoleTest, DrainGivesUpOnAConsoleThatNeverReads) {
  VmdbCnxDrainReport report{};
  EXPECT_EQ(VMDB_E_TIMEOUT, VmdbCnx_DrainPublishers(f_.db, 300, &report));
  EXPECT_EQ(1, report.connectionsLeft);
  EXPECT_GE(report.updatesLeft, 1u);
  EXPECT_GT(report.bytesLeft, 0u);
  // The connection itself is left as it was.
  EXPECT_EQ(cnx_, VmdbCnx_Find(f_.db, node_));
}

// The writes a publisher makes, one socket record each (SEQPACKET keeps
// them apart), while its loop runs passes as an application's main loop
// does: what one pass gathers leaves in one write as the pass ends.
class PassWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, f_.setupResult);
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_));
    ASSERT_EQ(0, VmdbFixture_ConnectOn(f_.db, VMDB_CNX_PUBLISHER, fds_[0], node_));
    cnx_ = VmdbCnx_Find(f_.db, node_);
    ASSERT_NE(nullptr, cnx_);
    Send(Version());
    ASSERT_EQ(1u, Records().size());
    Send(Msg().T("SUBSCRIBE").NL().Rec({"/t/"}).NL().Bytes());
    ASSERT_EQ(1u, Records().size());
  }
  void TearDown() override { close(fds_[1]); }
  void Send(const std::string &bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fds_[1], bytes.data(), bytes.size()));
  }
  // Runs a few looping passes of the main class, as a main loop does.
  static void Passes(int n = 4) {
    static int left;
    static volatile bool stop;
    left = n;
    stop = false;
    PollerFunction count = [](void *) { stop = --left <= 0; };
    Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, count, nullptr, POLL_MAIN_LOOP, 0, nullptr);
    Poll_Run(true, &stop, 0, 1000);
    Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, count, nullptr, POLL_MAIN_LOOP);
  }
  // The records written so far, each rendered as its messages.
  std::vector<std::string> Records() {
    Passes();
    std::vector<std::string> out;
    char buf[65536];
    struct pollfd p = {fds_[1], POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      ssize_t n = read(fds_[1], buf, sizeof buf);
      if (n <= 0) break;
      wire::Decoder dec;
      dec.Feed(std::string_view(buf, static_cast<size_t>(n)));
      std::string rendered;
      std::vector<std::string> tokens;
      while (dec.Next(&tokens) == 1) rendered += wire::Render(tokens) + "|";
      out.push_back(rendered);
    }
    return out;
  }
  VmdbFixture f_;
  int fds_[2];
  char node_[VMDB_PATH_BUF_SIZE] = "";
  VmdbCnx *cnx_ = nullptr;
};

// A console's write, and a local context that answers it by a change under
// the console's mount: the write's STATUS and the change leave together,
// two messages in one write.
TEST_F(PassWritesTest, AWritesStatusAndTheChangesItLedToLeaveInOneWrite) {
  ASSERT_EQ(0, Vmdb_RegisterCallback(f_.a, "/t/cmd/", 1, nullptr));
  f_.recA.onUpdate = [](VmdbRecorder *rec, void *) {
    Vmdb_Set(static_cast<VmdbCtx *>(rec->user), "/t/items/#1/label", "answered");
  };
  f_.recA.user = f_.a;
  Send(Msg().T("TUPLES").T("/t/").NL().Rec({"1", "0", "cmd/##3/user/", "1", "me"}).NL().Bytes());
  std::vector<std::string> records = Records();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("STATUS|0\n-\n|TUPLES|/t/\n1|0|items/#1/label/|1|answered\n-\n|", records[0]);
  EXPECT_EQ(0u, VmdbPipeStreamsUnwritten(cnx_->stream));
}

// Two commits of one pass, a status and then the removal of its element:
// without the application's word both reach the console as their net
// change (nothing); VmdbCnx_WritePending between them sends the status
// first, on its own.
struct StatusThenRemoval {
  VmdbFixture *f;
  bool writeBetween;
  VmdbResult written = VMDB_E_FAIL;
};

void SetStatusThenRemove(void *data) {
  auto *s = static_cast<StatusThenRemoval *>(data);
  ASSERT_EQ(0, Vmdb_Set(s->f->c, "/t/items/#7/label", "done"));
  if (s->writeBetween) s->written = VmdbCnx_WritePending(s->f->db);
  ASSERT_EQ(0, Vmdb_Unset(s->f->c, "/t/items/#7/"));
}

TEST_F(PassWritesTest, WritePendingSendsAStatusBeforeItsElementGoes) {
  for (bool writeBetween : {false, true}) {
    SCOPED_TRACE(writeBetween);
    StatusThenRemoval run{&f_, writeBetween};
    Poll_AddCallback(POLL_CS_MAIN, 0, SetStatusThenRemove, &run, POLL_MAIN_LOOP, 0, nullptr);
    std::vector<std::string> records = Records();
    std::string all;
    for (const std::string &r : records) all += r;
    if (!writeBetween) {
      EXPECT_EQ(std::string::npos, all.find("done")) << all;
      continue;
    }
    EXPECT_EQ(0, run.written);
    ASSERT_EQ(2u, records.size()) << all;
    EXPECT_EQ("TUPLES|/t/\n1|0|items/#7/label/|1|done\n-\n|", records[0]);
    EXPECT_EQ(0u, records[1].find("TUPLES|/t/\n2|0|items/#7/|1|\n")) << records[1];
  }
}

// An explicit drain inside a pass writes what the pass has gathered at
// once, not at the pass's end.
TEST_F(PassWritesTest, ADrainInsideAPassWritesWhatThePassHeld) {
  struct Drained {
    VmdbFixture *f;
    VmdbResult rc = VMDB_E_FAIL;
    size_t unwritten = 1;
    VmdbCnx *cnx;
  } d{&f_, VMDB_E_FAIL, 1, cnx_};
  Poll_AddCallback(POLL_CS_MAIN, 0, [](void *data) {
    auto *d = static_cast<Drained *>(data);
    Vmdb_Set(d->f->c, "/t/name", "drained");
    Poll_Run(false, nullptr, 1, 0);
    d->rc = VmdbCnx_DrainPublishers(d->f->db, 5000, nullptr);
    d->unwritten = VmdbPipeStreamsUnwritten(d->cnx->stream);
  }, &d, POLL_MAIN_LOOP, 0, nullptr);
  std::vector<std::string> records = Records();
  EXPECT_EQ(0, d.rc);
  EXPECT_EQ(0u, d.unwritten);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("TUPLES|/t/\n1|0|name/|1|drained\n-\n|", records[0]);
}

// After a short read the publisher does not read again before Poll says
// more has come: no read comes back empty.
TEST_F(PassWritesTest, AShortReadEndsTheReceiveLoopWithoutAnEmptyRead) {
  Send(Msg().T("TUPLES").T("/t/").NL().Rec({"1", "0", "cmd/##3/user/", "1", "me"}).NL().Bytes());
  ASSERT_EQ(1u, Records().size());
  EXPECT_TRUE(cnx_->stream->drained);
  EXPECT_FALSE(cnx_->stream->readPending);
  // Half a message: it waits for the rest without a read into nothing.
  std::string msg =
      Msg().T("TUPLES").T("/t/").NL().Rec({"1", "0", "cmd/##3/user/", "2", "you"}).NL().Bytes();
  Send(msg.substr(0, 10));
  EXPECT_EQ(0u, Records().size());
  EXPECT_FALSE(cnx_->stream->readPending);
  Send(msg.substr(10));
  std::vector<std::string> records = Records();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("STATUS|0\n-\n|", records[0]);
  EXPECT_EQ("you", f_.Get("/t/cmd/##1_3/user"));
}

// Both directions deflated: the console side here uses zlib directly.
class CompressedPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, f_.setupResult);
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds_));
    VmdbPipeStreams *s = VmdbPipeStreams_New(static_cast<uintptr_t>(fds_[0]), 0);
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(1, VmdbPipeStreams_StartCompression(s));
    s->ops.retain(s);
    VmdbPollOps *ops = VmdbPollOps_New(POLL_CS_MAIN_AND_NESTED);
    ASSERT_EQ(0, VmdbCnx_Connect(f_.db, VMDB_CNX_PUBLISHER, s, ops, node_));
    s->ops.release(s);
    ops->release(ops);
    // The publisher inflates with a 2 KB window: the console deflates within it.
    ASSERT_EQ(Z_OK, deflateInit2(&out_, 6, Z_DEFLATED, 11, 8, Z_DEFAULT_STRATEGY));
    ASSERT_EQ(Z_OK, inflateInit(&in_));
  }
  void TearDown() override {
    deflateEnd(&out_);
    inflateEnd(&in_);
    close(fds_[1]);
  }
  void Send(const std::string &plain) {
    std::string z(plain.size() + 256, '\0');
    out_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
    out_.avail_in = static_cast<uInt>(plain.size());
    out_.next_out = reinterpret_cast<Bytef *>(z.data());
    out_.avail_out = static_cast<uInt>(z.size());
    ASSERT_EQ(Z_OK, deflate(&out_, Z_SYNC_FLUSH));
    z.resize(z.size() - out_.avail_out);
    ASSERT_EQ(static_cast<ssize_t>(z.size()), write(fds_[1], z.data(), z.size()));
  }
  std::string Next() {
    std::vector<std::string> tokens;
    for (int i = 0; i < 2000; ++i) {
      if (dec_.Next(&tokens) == 1) return wire::Render(tokens);
      Poll_Run(false, nullptr, 0, 0);
      struct pollfd p = {fds_[1], POLLIN, 0};
      if (poll(&p, 1, 5) <= 0) continue;
      char buf[4096], plain[65536];
      ssize_t n = read(fds_[1], buf, sizeof buf);
      if (n <= 0) break;
      in_.next_in = reinterpret_cast<Bytef *>(buf);
      in_.avail_in = static_cast<uInt>(n);
      while (in_.avail_in > 0) {
        in_.next_out = reinterpret_cast<Bytef *>(plain);
        in_.avail_out = sizeof plain;
        int rc = inflate(&in_, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_BUF_ERROR) return "<bad deflate data>";
        dec_.Feed(std::string_view(plain, sizeof plain - in_.avail_out));
        if (rc == Z_BUF_ERROR) break;
      }
    }
    return "<none>";
  }
  VmdbFixture f_;
  int fds_[2];
  char node_[VMDB_PATH_BUF_SIZE] = "";
  z_stream out_{}, in_{};
  wire::Decoder dec_;
};

TEST_F(CompressedPublisherTest, SessionOverDeflatedStreams) {
  Send(Version());
  EXPECT_EQ("VERSION\n1|2\n-\nSTATUS|0\n-\n", Next());
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/name", "zipped"));
  Send(Msg().T("SUBSCRIBE").NL().Rec({"/t/name/"}).Rec({"/t/cmd/"}).NL().Bytes());
  std::string answer = Next();
  EXPECT_NE(std::string::npos, answer.find("TUPLES|/t/name/\n1|0||1|zipped\n-\n")) << answer;
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/name", std::string(5000, 'z').c_str()));
  EXPECT_EQ("TUPLES|/t/name/\n1|0||2|" + std::string(5000, 'z') + "\n-\n", Next());
  Send(Msg().T("TUPLES").T("/t/cmd/").NL().Rec({"1", "0", "##2/op/", "1", "stop"}).NL().Bytes());
  EXPECT_EQ("STATUS|0\n-\n", Next());
  EXPECT_EQ("stop", f_.Get("/t/cmd/##1_2/op"));
}

}  // namespace
