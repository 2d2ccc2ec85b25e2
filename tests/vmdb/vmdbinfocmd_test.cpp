// The info command server inside one process: a command element written by
// a (fake) connection is served with that connection's user (or none), its
// outputs and status seen by a watching context, the element then dropped
// locally; commands that cannot be served (bad filter, unknown operation, no
// connection, an index that makes paths too long, a value never published)
// fail alone and the server goes on serving. Then the same over a real pipe
// from a console whose connection has no user identity.
#include "vmdb/vmdbinfocmd.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "support/vmdb_conn_double.h"
#include "support/vmdb_fixture.h"
#include "support/wire_codec.h"
#include "support/wire_console.h"
#include "vmdb/vmdbcnx.h"
#include "vmdb/vmdbpollops.h"
#include "runtime/poll.h"

namespace {

class InfoCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(f_.setupResult, 0);
    VmdbFixture_DeclareNode(f_.db, "/vm/", VMDB_TYPE_NONE);
    VmdbFixture_DeclareNode(f_.db, "/vm/#/", VMDB_TYPE_NONE);
    VmdbFixture_DeclareNode(f_.db, "/vm/#/power/", VMDB_TYPE_STRING);
    VmdbFixture_DeclareNode(f_.db, "/vm/#/name/", VMDB_TYPE_STRING);
    VmdbCtx *c = f_.c;
    ASSERT_EQ(Vmdb_TxBegin(c), 0);
    Vmdb_Set(c, "/vm/#1/power", "on");
    Vmdb_Set(c, "/vm/#1/name", "one");
    Vmdb_Set(c, "/vm/#2/power", "off");
    Vmdb_Set(c, "/vm/#3/power", "on");
    Vmdb_Set(c, "/vm/#3/name", "three");
    ASSERT_EQ(Vmdb_TxEnd(c, 1), 0);

    alice_.node = "/db/connection/#7/";
    alice_.user = "alice";
    alice_.hasUser = true;
    ASSERT_TRUE(VmdbConnDouble::Add(f_.db, &alice_));
    nobody_.node = "/db/connection/#8/";
    ASSERT_TRUE(VmdbConnDouble::Add(f_.db, &nobody_));

    ops_ = VmdbPollOps_New(POLL_CS_MAIN);
    ASSERT_EQ(VmdbInfoCmd_Init(f_.c, ops_, &server_), 0);
    ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "/db/info/cmd/", VMDB_CB_BELOW | VMDB_CB_KEEP_CHANGES,
                                    nullptr),
              0);
    f_.recA.Clear();
  }
  void TearDown() override {
    VmdbInfoCmd_Free(server_);
    ops_->release(ops_);
  }

  // Writes a command element and selects its operation.
  void Command(const std::string &element, const std::string &search, const char *filter,
               std::initializer_list<const char *> tuples, const char *op = "query") {
    VmdbCtx *c = f_.c;
    ASSERT_EQ(Vmdb_TxBegin(c), 0);
    // The branch is chosen first; the inputs lie below it.
    EXPECT_EQ(Vmdb_Set(c, (element + "op").c_str(), op), 0);
    std::string in = element + "op/query/in/";
    EXPECT_EQ(Vmdb_Set(c, (in + "searchPath").c_str(), search.c_str()), 0);
    if (filter != nullptr) {
      EXPECT_EQ(Vmdb_Set(c, (in + "filter").c_str(), filter), 0);
    }
    int i = 1;
    for (const char *t : tuples) {
      EXPECT_EQ(Vmdb_Set(c, (in + "tuplePath/#" + std::to_string(i++)).c_str(), t), 0);
    }
    ASSERT_EQ(Vmdb_TxEnd(c, 1), 0);
    f_.Pump(4);
  }

  // The last value set below the element, as the watching context saw it.
  std::map<std::string, std::string> Seen(const std::string &element) {
    std::map<std::string, std::string> out;
    for (const VmdbChange &c : f_.recA.AllChanges()) {
      if (c.path.rfind(element, 0) != 0 || c.op != VMDB_OP_SET) continue;
      out[c.path.substr(element.size())] = c.value;
    }
    return out;
  }

  // The fake connections outlive the database, which tears them down.
  VmdbConnDouble double_;
  FakeVmdbCnx alice_;
  FakeVmdbCnx nobody_;
  VmdbFixture f_;
  VmdbPollOps *ops_ = nullptr;
  VmdbInfoCmd *server_ = nullptr;
};

TEST_F(InfoCmdTest, SecondServerIsRefusedAndTheFirstStays) {
  VmdbInfoCmd *second = nullptr;
  EXPECT_EQ(VmdbInfoCmd_Init(f_.b, ops_, &second), VMDB_E_EXISTS);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(f_.Get("/db/info/cmdEnabled"), "1");
  Command("/db/info/cmd/##7_1/", "/vm/#", nullptr, {});
  EXPECT_EQ(Seen("/db/info/cmd/##7_1/")["status/"], "done");
}

TEST_F(InfoCmdTest, QueryListsMatchesWithTheirTupleValues) {
  Command("/db/info/cmd/##7_1/", "/vm/#", nullptr, {"name", "power"});
  auto seen = Seen("/db/info/cmd/##7_1/");
  EXPECT_EQ(seen["op/query/out/match/#1/path/"], "/vm/#1/");
  EXPECT_EQ(seen["op/query/out/match/#2/path/"], "/vm/#2/");
  EXPECT_EQ(seen["op/query/out/match/#3/path/"], "/vm/#3/");
  EXPECT_EQ(seen["op/query/out/match/#1/tupleValue/#1/"], "one");
  EXPECT_EQ(seen["op/query/out/match/#3/tupleValue/#2/"], "on");
  // #2 has no name: nothing written for it.
  EXPECT_EQ(seen.count("op/query/out/match/#2/tupleValue/#1/"), 0u);
  EXPECT_EQ(seen["status/"], "done");
  // Served and dropped here; the peer keeps its copy.
  EXPECT_EQ(Vmdb_TestExists(f_.c, "/db/info/cmd/##7_1/op"), VMDB_S_FALSE);

  Command("/db/info/cmd/##7_2/", "/vm/#", "$power = on", {});
  seen = Seen("/db/info/cmd/##7_2/");
  EXPECT_EQ(seen["op/query/out/match/#1/path/"], "/vm/#1/");
  EXPECT_EQ(seen["op/query/out/match/#2/path/"], "/vm/#3/");
  EXPECT_EQ(seen.count("op/query/out/match/#3/path/"), 0u);
}

TEST_F(InfoCmdTest, FailedCommandsFailAloneAndServingGoesOn) {
  struct Case {
    std::string element;
    const char *filter;
    const char *op;
    int code;
  };
  std::string longIndex = "/db/info/cmd/##7_" + std::string(205, '1') + "/";
  const Case cases[] = {
      {"/db/info/cmd/##7_1/", "$power = (", "query", VMDB_E_FAIL},       // does not parse
      {"/db/info/cmd/##9_2/", nullptr, "query", VMDB_E_NOT_FOUND},        // no such connection
  };
  for (const Case &c : cases) {
    f_.recA.Clear();
    Command(c.element, "/vm/#", c.filter, {"name"}, c.op);
    auto seen = Seen(c.element);
    EXPECT_EQ(seen["status/"], "error") << c.element;
    EXPECT_EQ(seen["status/error/errCode/"], std::to_string(c.code)) << c.element;
    EXPECT_EQ(seen.count("op/query/out/match/#1/path/"), 0u) << c.element;
  }
  // An index that leaves no room for the outputs' paths.
  f_.recA.Clear();
  Command(longIndex, "/vm/#", nullptr, {"name"});
  auto seen = Seen(longIndex);
  EXPECT_EQ(seen["status/error/errCode/"], std::to_string(VMDB_E_INVALID_PATH));

  f_.recA.Clear();
  Command("/db/info/cmd/##7_4/", "/vm/#", "$name = three", {});
  seen = Seen("/db/info/cmd/##7_4/");
  EXPECT_EQ(seen["status/"], "done");
  EXPECT_EQ(seen["op/query/out/match/#1/path/"], "/vm/#3/");
}

// A connection without a user identity is served as it is; a value no
// peer may read is refused to its query as it is to its subscription.
TEST_F(InfoCmdTest, ConnectionWithoutUserIsServedWithAPeersReadRights) {
  VmdbSchemaNodeInfo secret{};
  secret.protection = VMDB_PROT_SET | VMDB_PROT_UNSET;
  secret.type = VMDB_TYPE_STRING;
  ASSERT_EQ(VmdbDb_DeclareNew(f_.db, "/vm/#/secret/", &secret), 0);
  ASSERT_EQ(Vmdb_Set(f_.c, "/vm/#1/secret", "hunter2"), 0);
  Command("/db/info/cmd/##8_1/", "/vm/#", "$power = on", {"name"});
  auto seen = Seen("/db/info/cmd/##8_1/");
  EXPECT_EQ(seen["status/"], "done");
  EXPECT_EQ(seen["op/query/out/match/#1/path/"], "/vm/#1/");
  EXPECT_EQ(seen["op/query/out/match/#2/path/"], "/vm/#3/");
  EXPECT_EQ(seen["op/query/out/match/#2/tupleValue/#1/"], "three");
  // Read out as a value or tested by a filter, the secret is refused.
  struct Case {
    const char *element;
    const char *filter;
    const char *tuple;
  };
  const Case cases[] = {
      {"/db/info/cmd/##8_2/", nullptr, "secret"},
      {"/db/info/cmd/##8_3/", "$secret = hunter2", "name"},
      {"/db/info/cmd/##7_4/", nullptr, "secret"},  // a user does not change that
  };
  for (const Case &k : cases) {
    f_.recA.Clear();
    Command(k.element, "/vm/#", k.filter, {k.tuple});
    seen = Seen(k.element);
    EXPECT_EQ(seen["status/"], "error") << k.element;
    EXPECT_EQ(seen["status/error/errCode/"], std::to_string(VMDB_E_PERMISSION_DENIED)) << k.element;
    EXPECT_EQ(seen.count("op/query/out/match/#1/path/"), 0u) << k.element;
    for (const auto &[path, value] : seen) EXPECT_NE(value, "hunter2") << path;
  }
}

// A console's command may ask for more work than the loop can give it: a
// filter past the query's budget, or more matches times values than the
// budget's rest. Either fails alone with the time-out code and no outputs.
TEST_F(InfoCmdTest, CommandsPastTheWorkBoundFailWithTheTimeOutCode) {
  VmdbCtx *c = f_.c;
  ASSERT_EQ(Vmdb_TxBegin(c), 0);
  for (int i = 4; i <= 100; i++) Vmdb_Set(c, ("/vm/#" + std::to_string(i) + "/power").c_str(), "on");
  ASSERT_EQ(Vmdb_TxEnd(c, 1), 0);
  // 100 elements, each searching the 100 again.
  std::string deep = "exists $/vm/# where $name = nobody";
  struct Case {
    const char *element;
    std::string filter;
    bool manyTuples;
  };
  const Case cases[] = {
      {"/db/info/cmd/##7_1/", deep, false},
      {"/db/info/cmd/##7_2/", "$power = on", true},
  };
  for (const Case &k : cases) {
    f_.recA.Clear();
    ASSERT_EQ(Vmdb_TxBegin(c), 0);
    std::string in = std::string(k.element) + "op/query/in/";
    EXPECT_EQ(Vmdb_Set(c, (std::string(k.element) + "op").c_str(), "query"), 0);
    EXPECT_EQ(Vmdb_Set(c, (in + "searchPath").c_str(), "/vm/#"), 0);
    EXPECT_EQ(Vmdb_Set(c, (in + "filter").c_str(), k.filter.c_str()), 0);
    for (int i = 1; k.manyTuples && i <= 60; i++) {
      EXPECT_EQ(Vmdb_Set(c, (in + "tuplePath/#" + std::to_string(i)).c_str(), "name"), 0);
    }
    ASSERT_EQ(Vmdb_TxEnd(c, 1), 0);
    f_.Pump(4);
    auto seen = Seen(k.element);
    EXPECT_EQ(seen["status/"], "error") << k.element;
    EXPECT_EQ(seen["status/error/errCode/"], std::to_string(VMDB_E_TIMEOUT)) << k.element;
    EXPECT_EQ(seen.count("op/query/out/match/#1/path/"), 0u) << k.element;
  }
  // Within the bound the same search is served.
  f_.recA.Clear();
  Command("/db/info/cmd/##7_3/", "/vm/#", "$power = on", {"name"});
  auto seen = Seen("/db/info/cmd/##7_3/");
  EXPECT_EQ(seen["status/"], "done");
  int matches = 0;
  for (const auto &[path, value] : seen) {
    if (path.rfind("op/query/out/match/", 0) == 0 && path.find("/path/") != std::string::npos) {
      matches++;
    }
  }
  EXPECT_EQ(matches, 99);  // #2 is off
}

// A console over a real pipe: its connection, made without a user
// identity as the bridge makes it, writes a query command and reads back
// the outputs and the final status.
class InfoCmdPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(f_.setupResult, 0);
    VmdbFixture_DeclareNode(f_.db, "/vm/", VMDB_TYPE_NONE);
    VmdbFixture_DeclareNode(f_.db, "/vm/#/", VMDB_TYPE_NONE);
    VmdbFixture_DeclareNode(f_.db, "/vm/#/power/", VMDB_TYPE_STRING);
    ASSERT_EQ(Vmdb_Set(f_.c, "/vm/#1/power", "on"), 0);
    ASSERT_EQ(Vmdb_Set(f_.c, "/vm/#2/power", "off"), 0);
    ops_ = VmdbPollOps_New(POLL_CS_MAIN_AND_NESTED);
    ASSERT_EQ(VmdbInfoCmd_Init(f_.c, ops_, &server_), 0);
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds_));
    VmdbPipeStreams *s = VmdbPipeStreams_New(static_cast<uintptr_t>(fds_[0]), 0);
    ASSERT_NE(nullptr, s);
    s->ops.retain(s);
    char node[VMDB_PATH_BUF_SIZE] = "";
    ASSERT_EQ(0, VmdbCnx_Connect(f_.db, VMDB_CNX_PUBLISHER, s, ops_, node));
    s->ops.release(s);
    console_ = std::make_unique<WireConsole>(fds_[1], [] { Poll_Run(false, nullptr, 0, 0); });
    console_->Send(wire::Msg().T("VERSION").NL().Rec({"1", "2"}).NL().Bytes());
    ASSERT_EQ("VERSION\n1|2\n-\nSTATUS|0\n-\n", console_->NextRendered());
    console_->Send(wire::Msg().T("SUBSCRIBE").NL().Rec({"/db/info/cmd/"}).NL().Bytes());
    ASSERT_NE("<none>", console_->NextRendered());
  }
  void TearDown() override {
    console_.reset();
    close(fds_[1]);
    VmdbInfoCmd_Free(server_);
    ops_->release(ops_);
  }
  VmdbFixture f_;
  VmdbPollOps *ops_ = nullptr;
  VmdbInfoCmd *server_ = nullptr;
  int fds_[2];
  std::unique_ptr<WireConsole> console_;
};

TEST_F(InfoCmdPipeTest, ConsoleWithoutUserIdentityGetsItsQueryServed) {
  console_->Send(wire::Msg()
                     .T("TUPLES").T("/db/info/cmd/").NL()
                     .Rec({"1", "0", "##1/op/", "1", "query"})
                     .Rec({"1", "0", "##1/op/query/in/searchPath/", "1", "/vm/#"})
                     .Rec({"1", "0", "##1/op/query/in/filter/", "1", "$power = on"})
                     .Rec({"1", "0", "##1/op/query/in/tuplePath/#1/", "1", "power"})
                     .NL().Bytes());
  EXPECT_EQ("STATUS|0\n-\n", console_->NextRendered());
  std::vector<std::string> tokens;
  std::map<std::string, std::string> seen;
  // Records carry compressed paths: rebuild each from the one before.
  while (seen.count("##1/status/") == 0 && console_->Next(&tokens)) {
    std::string prev;
    for (const auto &r : wire::Records(tokens)) {
      if (r.size() != 5) {
        prev.clear();
        continue;
      }
      std::string path = prev.substr(0, std::stoul(r[1])) + r[2];
      seen[path] = r[4];
      prev = path;
    }
  }
  EXPECT_EQ("done", seen["##1/status/"]);
  EXPECT_EQ("/vm/#1/", seen["##1/op/query/out/match/#1/path/"]);
  EXPECT_EQ("on", seen["##1/op/query/out/match/#1/tupleValue/#1/"]);
  EXPECT_EQ(0u, seen.count("##1/op/query/out/match/#2/path/"));
  EXPECT_EQ(0u, seen.count("##1/status/error/errCode/"));
}

}  // namespace
