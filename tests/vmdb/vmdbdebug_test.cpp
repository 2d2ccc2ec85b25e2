/*
 * Checks the text that the debug log and the database dump routines write, and which file the log
 * ends up in. The log tests point TMPDIR at a fresh directory, log a few lines, then read back the
 * file whose path the logger reports. The dump tests change a fixture database, dump it to a
 * temporary stream or to the captured log, and look for whole formatted fragments, so a change of
 * wording, spacing or number order in the output fails here. Secret values must be missing from
 * the output while their paths stay.
 */
#include "vmdb/vmdbdebug.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/file.h"
#include "support/log_capture.h"
#include "support/tempdir.h"
#include "support/vmdb_conn_double.h"
#include "support/vmdb_fixture.h"

namespace {

// Returns everything written to the stream so far, not just what is new since the last call.
// Reading up to end-of-file also lets the caller write to the stream again afterwards, as the
// Mounts test does.
std::string ReadStream(FILE *f) {
  fflush(f);
  rewind(f);
  std::string s;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Gives each test its own TMPDIR and puts the process's environment back afterwards. Both resets
// run on each side, since the log and the private directory are process-wide state that would
// otherwise carry over from one test to the next.
class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *old = getenv("TMPDIR");
    // Copied before setenv below, which may invalidate the pointer getenv returned.
    if (old != nullptr) oldTmp_ = old;
    // Kept apart from oldTmp_ because a TMPDIR set to "" and one not set at all both leave that
    // string empty, yet are restored differently.
    hadTmp_ = old != nullptr;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    FileResetPrivateTmpDirCache();
    VmdbDebugLogReset();
  }
  void TearDown() override {
    VmdbDebugLogReset();
    if (hadTmp_) {
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    FileResetPrivateTmpDirCache();
  }
  // The caller owns the returned C string, hence the free. Null becomes "", which the tests assert
  // against before building paths from it.
  std::string PrivateDir() {
    char *dir = File_PrivateTmpDir(false);
    std::string s = dir != nullptr ? dir : "";
    free(dir);
    return s;
  }
  TempDir tmp_;
  std::string oldTmp_;
  bool hadTmp_ = false;
};

TEST_F(DebugLogTest, CreatedPrivatelyAndAppended) {
  LogCapture log;
  VmdbDebugLog("hello %d\n", 5);
  VmdbDebugLog("%s", "again\n");
  ASSERT_NE(VmdbDebugLogPath(), nullptr);
  std::string path = VmdbDebugLogPath();
  std::string dir = PrivateDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(path, dir + "/vmdb-" + std::to_string(getpid()) + ".log");
  EXPECT_TRUE(log.Contains("VMDB Log file: " + path + "\n"));
  EXPECT_EQ(ReadFileBytes(path), "hello 5\nagain\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Never at the old predictable place.
  EXPECT_FALSE(PathExists(tmp_.Path("vmdb-" + std::to_string(getpid()) + ".log")));
}

TEST_F(DebugLogTest, PlantedNameIsNeverFollowed) {
  // Asked for before anything is logged, so that the link is already in place when the log file is
  // first created.
  std::string dir = PrivateDir();
  ASSERT_FALSE(dir.empty());
  std::string victim = tmp_.Write("victim", "keep");
  std::string planted = dir + "/vmdb-" + std::to_string(getpid()) + ".log";
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  VmdbDebugLog("text\n");
  ASSERT_NE(VmdbDebugLogPath(), nullptr);
  EXPECT_NE(std::string(VmdbDebugLogPath()), planted);
  EXPECT_EQ(ReadFileBytes(victim), "keep");
  EXPECT_EQ(ReadFileBytes(VmdbDebugLogPath()), "text\n");
}

TEST_F(DebugLogTest, ConnectionLineNamesTheConnection) {
  VmdbConnDouble connections;
  FakeVmdbCnx fake;
  fake.node = "/db/connection/#c1/";
  // The second argument picks the direction mark: 1 prints '>', 0 prints '<'.
  VmdbDebugLogConnection(AsVmdbCnx(&fake), 1, "SUBSCRIBE");
  VmdbDebugLogConnection(AsVmdbCnx(&fake), 0, "END");
  EXPECT_EQ(ReadFileBytes(VmdbDebugLogPath()),
            "> SUBSCRIBE /db/connection/#c1/ \n< END /db/connection/#c1/ \n");
}

class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(f_.setupResult, 0);
    stream_ = tmpfile();
    ASSERT_NE(stream_, nullptr);
  }
  void TearDown() override { fclose(stream_); }
  VmdbFixture f_;
  FILE *stream_ = nullptr;
};

TEST_F(DumpTest, Callbacks) {
  ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "/t/name/", 2, nullptr), 0);
  ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "/t/items/#/", 3, nullptr), 0);
  ASSERT_EQ(Vmdb_RegisterCallback(f_.b, "/t/", 5, nullptr), 0);
  EXPECT_EQ(VmdbCountCallbacks(f_.db), 3);
  LogCapture log;
  VmdbDumpCallbacks(f_.db);
  EXPECT_TRUE(log.Contains("Call back list : \n"));
  // One line per callback, not per context: a has two and b has one. The CB number restarts for
  // each context, so "CB 0" appears twice.
  EXPECT_EQ(log.Count("On context "), 3u);
  EXPECT_TRUE(log.Contains("CB 0 : /t/items/#/ (3) \n"));  // newest first
  EXPECT_TRUE(log.Contains("CB 1 : /t/name/ (2) \n"));
  EXPECT_TRUE(log.Contains("CB 0 : /t/ (5) \n"));
  EXPECT_TRUE(log.Contains("Total number of callbacks = 3\n"));
}

TEST_F(DumpTest, TuplesMaskSecretsAndMarkTombstones) {
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/name/", "line\nbreak"), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/config/password/", "hunter2"), 0);
  ASSERT_EQ(Vmdb_SetInt(f_.a, "/t/config/port/", 81), 0);
  ASSERT_EQ(Vmdb_Unset(f_.a, "/t/config/port/"), 0);
  VmdbDumpTuples(stream_, "/t/", f_.db);
  std::string text = ReadStream(stream_);
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("/t/config/password/ = "), std::string::npos) << text;
  EXPECT_NE(text.find("/t/config/port/ = (null) (2) not set\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("line\nbreak"), std::string::npos) << text;  // control bytes escaped

  LogCapture log;
  // The relative path "config" below resolves against this, which is why /t/name/ stays out of the
  // dump.
  ASSERT_EQ(Vmdb_SetCurrentPath(f_.a, "/t/"), 0);
  EXPECT_EQ(VmdbDumpTuplesToLog(f_.a, "config"), 0);
  EXPECT_TRUE(log.Contains("UNSET(/t/config/port/, (null))\n"));
  EXPECT_TRUE(log.Contains("  SET(/t/config/password/, "));
  EXPECT_FALSE(log.Contains("hunter2"));
  EXPECT_FALSE(log.Contains("/t/name/"));
  EXPECT_EQ(VmdbDumpTuplesToLog(f_.a, "current/x"), VMDB_E_NULL_XREF);
}

TEST_F(DumpTest, Statements) {
  const VmdbAllocator *a = &f_.db->allocator;
  VmdbStatement *s1 = VmdbStatementNew(a, VMDB_OP_SET, "/t/name/", "v", 3);
  VmdbStatement *s2 = VmdbStatementNew(a, VMDB_OP_UNSET, "/t/cmd/##c_1/", nullptr, 1);
  VmdbStatement *s3 = VmdbStatementNew(a, VMDB_OP_GET, "/t/config/password/", "pw", 9);
  s2->local = 1;
  s3->skip = 1;
  // Statements are chained by heap offset, not by pointer, so all three come from the database's
  // own allocator.
  s1->nextOffset = VmdbHeapOffset(a, s2);
  s2->nextOffset = VmdbHeapOffset(a, s3);
  VmdbDumpStatements(stream_, s1, f_.db);
  std::string text = ReadStream(stream_);
  EXPECT_NE(text.find("SET /t/name/ -> v (3) (0)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("LOCAL_UNSET /t/cmd/##c_1/ -> (null) (1) (0)\n"), std::string::npos);
  EXPECT_NE(text.find("GET /t/config/password/ -> "), std::string::npos);
  // An unmasked value would stand right before " (9)", as "v" does before " (3)" in the first
  // statement.
  EXPECT_EQ(text.find("pw ("), std::string::npos);
  // The last number is the skip flag, 1 for s3 alone.
  EXPECT_NE(text.find(" (9) (1)\n"), std::string::npos);
  VmdbStatementFree(a, s1);
  VmdbStatementFree(a, s2);
  VmdbStatementFree(a, s3);
}

TEST_F(DumpTest, Mounts) {
  VmdbDumpXrefs(stream_, f_.db);
  EXPECT_EQ(ReadStream(stream_), "");
  // Only the address matters. Both trees hold the same offset, which is how the dump can name the
  // connection behind the mount.
  int fake = 0;
  VmdbDb_Lock(f_.db);
  VmdbXrefTree mounts = VmdbDbMountTree(f_.db);
  RbTree cnxs = VmdbDbCnxTree(f_.db);
  RbTreeNode *m = VmdbXrefTree_Insert(&mounts, "/remote/", VmdbDbOffset(f_.db, &fake));
  RbTreeNode *c = RbTree_Insert(&cnxs, "/db/connection/#c1/", VmdbDbOffset(f_.db, &fake));
  VmdbDb_Unlock(f_.db);
  VmdbDumpXrefs(stream_, f_.db);
  std::string text = ReadStream(stream_);
  // With position 0, rfind matches at the start only. The address differs between runs, so just
  // its "0x" is checked.
  EXPECT_EQ(text.rfind("/remote/ -> 0x", 0), 0u) << text;
  EXPECT_NE(text.find(" (/db/connection/#c1/)\n"), std::string::npos) << text;
  // Both entries refer to a local variable, so they must go before it does; the fixture's database
  // outlives this function.
  VmdbDb_Lock(f_.db);
  VmdbXrefTree_Remove(&mounts, m);
  RbTree_Remove(&cnxs, c);
  VmdbDb_Unlock(f_.db);
}

}  // namespace
