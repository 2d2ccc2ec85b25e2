// tessel from its console's side, with tessel and ork-sim as programs of
// their own and the console in the test: the info command server answers
// what a console writes over the pipe, and a console made with the database
// library changes the host's lockout password, which reaches the peer and
// never the log.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "runtime/poll.h"
#include "support/byte_tap.h"
#include "support/vmdb_fixture.h"
#include "support/vmdb_schema_listing.h"
#include "tessel_process.h"
#include "tessel_session.h"
#include "vmdb-console-sim/console.h"
#include "vmdb/vmdbcnx.h"
#include "vmdbschema/tavhschema.h"
#include "vmdbschema/vmschema.h"

namespace {

using consolesim::Console;

// A query a console writes under /db/info/cmd/ runs, and its matches come
// back over the pipe.
TEST(ConsoleSide, AnInfoQueryWrittenOverThePipeIsAnswered) {
  TempDir dir;
  TesselProcess t(dir);
  ASSERT_TRUE(t.started());
  Console c(t.consoleFd());
  ASSERT_TRUE(c.Handshake() && c.Subscribe({"/db/info/cmd/", TesselProcess::VmPath()}))
      << t.Explain();
  std::string present = TesselProcess::VmPath() + "present/";
  ASSERT_TRUE(c.Pump(30000, [&] { return c.HasValue(present); })) << t.Explain();
  std::string cmd = "/db/info/cmd/##q1/";
  c.Stage(1, cmd + "op/", "query");
  c.Stage(1, cmd + "op/query/in/searchPath/", "/vm/#");
  c.Stage(1, cmd + "op/query/in/tuplePath/#1/", "present");
  ASSERT_TRUE(c.Commit(0)) << t.Explain();
  std::string status = cmd + "status/";
  ASSERT_TRUE(c.Pump(30000, [&] { return consolesim::CommandEnded(c.StatusSeen(status)); }))
      << t.Explain();
  EXPECT_EQ(c.StatusSeen(status), "done") << c.Value(status + "error/errCode/") << t.Explain();
  EXPECT_EQ(c.Value(cmd + "op/query/out/match/#1/path/"), TesselProcess::VmPath());
  EXPECT_EQ(c.Value(cmd + "op/query/out/match/#1/tupleValue/#1/"), c.Value(present));
  c.Close();
  EXPECT_EQ(t.WaitTessel(30000), 0) << t.Explain();
}

// A console made with the database library, in this process, on one end of
// a descriptor: the host element mounted at /h/.
class LibraryConsole {
 public:
  explicit LibraryConsole(int fd) {
    Poll_Setup(0);
    if (VmdbDb_AllocOnHeap(&db_) != 0 || VmdbCtx_AllocNoUser(db_, &ctx_) != 0) return;
    char node[VMDB_PATH_BUF_SIZE] = "";
    VmdbResult rc = VmdbFixture_ConnectOn(db_, VMDB_CNX_SUBSCRIBER, fd, node);
    VmdbCnx *cnx = rc == 0 ? VmdbCnx_Find(db_, node) : nullptr;
    ok_ = cnx != nullptr && VmdbCnxMount(cnx, {{"/h/", TesselProcess::HostPath()}}) == 0;
  }
  ~LibraryConsole() {
    if (ctx_ != nullptr) VmdbCtx_Free(ctx_);
    if (db_ != nullptr) VmdbDb_Release(db_);
    Poll_Exit();
  }
  bool ok() const { return ok_; }
  VmdbCtx *ctx() { return ctx_; }
  // The local value at path, "<unset>" or "<err N>".
  std::string Get(const std::string &path) {
    char buf[256];
    if (Vmdb_TestExists(ctx_, path.c_str()) != VMDB_S_OK) return "<unset>";
    VmdbResult rc = Vmdb_Get(ctx_, path.c_str(), buf, sizeof buf);
    return rc < 0 ? "<err " + std::to_string(rc) + ">" : std::string(buf);
  }
  // Serves the connection until path holds value or ms pass.
  bool Await(const std::string &path, const std::string &value, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Get(path) != value) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Poll_Run(false, nullptr, 0, 10000);
    }
    return true;
  }

 private:
  VmdbDb *db_ = nullptr;
  VmdbCtx *ctx_ = nullptr;
  bool ok_ = false;
};

const char *const kConfig =
    "config.version = \"7\"\n"
    "virtualHW.version = \"3\"\n"
    "displayName = \"Test Machine\"\n"
    "memsize = \"256\"\n";

// A console made with the library writes a new lockout password through
// setHostSettings: its library leaves out of a commit whatever it may not
// read, so the password reaches the peer only because the host settings and
// their copies are readable by the console, as declared. The console then
// reads the new password in the settings; the log never holds it.
TEST(ConsoleSide, ALibraryConsoleChangesTheLockoutPassword) {
  // The schema the bridge declares: the stored password readable, its
  // copies in the request and the command input read-write.
  {
    VmdbDb *db = nullptr;
    ASSERT_EQ(VmdbDb_AllocOnHeap(&db), 0);
    const VmdbSchemaFn roots[] = {TavhSchema_DeclareRoot, VmSchema_DeclareRoot};
    ASSERT_EQ(VmdbSchema_DeclareRoots(db, roots, 2), 0);
    EXPECT_EQ(VmdbSchemaListing_Node(db, "/host2/#/settingsState/val/lockoutPassword/"),
              "string p1");
    for (const char *input : {"/host2/#/cmd/##/op/setHostSettings/in/val/lockoutPassword/",
                              "/host2/#/settingsState/req/#/val/lockoutPassword/"}) {
      EXPECT_EQ(VmdbSchemaListing_Node(db, input).rfind("string p7 copy of ", 0), 0u) << input;
    }
    VmdbDb_Release(db);
  }

  TempDir dir;
  TesselProcessOptions o;
  o.keepLog = true;
  std::string cfg = dir.Write("vm.cfg", kConfig);
  o.peerArgs = {"--model", "vm", "--config", cfg, "--config-session", "--save-config",
                dir.Path("saved.cfg")};
  TesselProcess t(dir, o);
  ASSERT_TRUE(t.started());
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string towardConsole;
  {
    ByteTap tap(dup(t.consoleFd()), sv[0]);
    t.CloseConsole();
    LibraryConsole c(sv[1]);
    ASSERT_TRUE(c.ok()) << t.Explain();
    ASSERT_TRUE(c.Await("/h/settingsState/val/generationNo", "1", 30000)) << t.Explain();
    ASSERT_EQ(Vmdb_TxBegin(c.ctx()), 0);
    Vmdb_Set(c.ctx(), "/h/cmd/##1/op", "setHostSettings");
    Vmdb_Set(c.ctx(), "/h/cmd/##1/op/setHostSettings/in/val/lockoutPassword", "hunter2");
    ASSERT_EQ(Vmdb_TxEnd(c.ctx(), 1), 0);
    ASSERT_TRUE(c.Await("/h/cmd/##1/status", "done", 30000)) << t.Explain();
    ASSERT_TRUE(c.Await("/h/settingsState/val/generationNo", "2", 30000)) << t.Explain();
    EXPECT_EQ(c.Get("/h/settingsState/val/lockoutPassword"), "hunter2");
    towardConsole = tap.FromFirst();
  }
  EXPECT_EQ(t.WaitTessel(30000), 0) << t.Explain();
  EXPECT_EQ(t.WaitPeer(30000), 0) << t.Explain();
  EXPECT_TRUE(Has(t.Transcript(), "\"lockout.password\":\"hunter2\"")) << t.Explain();
  EXPECT_TRUE(Has(towardConsole, "PUBLISH"));
  ASSERT_TRUE(t.LogExists());
  EXPECT_FALSE(Has(t.Log(), "hunter2")) << t.Log();
  EXPECT_FALSE(Has(t.TesselOutput(), "hunter2")) << t.TesselOutput();
}

}  // namespace
