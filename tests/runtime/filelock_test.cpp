// Lock files between real processes: every test works on a file in its own
// temporary directory, and the processes that hold or contend for locks are
// forked children that report over pipes.
#include "runtime/filelock.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/hostinfo.h"
#include "runtime/log.h"
#include "runtime/preference.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace {

// Always a new file: a write never goes through a link or a lock left at the name.
void WriteFile(const std::string &path, const std::string &text) {
  unlink(path.c_str());
  WriteFileBytes(path, text);
}

std::string Line(int pid, const char *host = nullptr) {
  char buf[128];
  if (host != nullptr) {
    snprintf(buf, sizeof buf, "%10d %s\n", pid, host);
  } else {
    snprintf(buf, sizeof buf, "%10d\n", pid);
  }
  return buf;
}

// The id of a process of this host that surely no longer exists.
int DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status;
  waitpid(pid, &status, 0);
  return pid;
}

// A forked process that runs steps on command: the parent writes one byte,
// the child runs the step for it and answers with its result.
class Child {
 public:
  template <typename Fn>
  explicit Child(Fn step) {
    int toChild[2], toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(toChild[1]);
      close(toParent[0]);
      char cmd;
      while (read(toChild[0], &cmd, 1) == 1) {
        signed char result = static_cast<signed char>(step(cmd));
        if (write(toParent[1], &result, 1) != 1) _exit(2);
      }
      _exit(0);
    }
    close(toChild[0]);
    close(toParent[1]);
    out_ = toChild[1];
    in_ = toParent[0];
  }
  ~Child() {
    close(out_);
    int status;
    waitpid(pid_, &status, 0);
    close(in_);
  }
  int Run(char cmd) {
    signed char result = -100;
    if (write(out_, &cmd, 1) != 1) return -101;
    if (read(in_, &result, 1) != 1) return -102;
    return result;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  int out_;
  int in_;
};

// Moves a file's modification time an hour back.
void Age(const std::string &path) {
  struct timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

// Commands understood by LockStep.
int LockStep(const std::string &path, char cmd) {
  switch (cmd) {
    case 's': return FileLock_Acquire(path.c_str(), true);
    case 'x': return FileLock_Acquire(path.c_str(), false);
    case 'S': return FileLock_Release(path.c_str(), true);
    case 'X': return FileLock_Release(path.c_str(), false);
    default: return -50;
  }
}

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ + "/data";
    WriteFile(path_, "payload");
    FileLock_Configure(false, 0);
  }
  void TearDown() override {
    FileLock_Configure(false, 0);
  }
  std::string WriteLock() const { return path_ + ".WRITELOCK"; }
  std::string ReadLock() const { return path_ + ".READLOCK"; }
  std::string MultiLock() const { return path_ + ".MULTILOCK"; }
  Child LockChild() {
    std::string path = path_;
    return Child([path](char cmd) { return LockStep(path, cmd); });
  }

  TempDir tmp_;
  std::string dir_;
  std::string path_;
};

TEST_F(FileLockTest, LocalLineIsTheIdInTenColumns) {
  FileLock_Configure(false, 4242);
  ASSERT_EQ(FileLock_Acquire(path_.c_str(), false), 1);
  EXPECT_EQ(ReadFileBytes(WriteLock()), "      4242\n");
  EXPECT_FALSE(PathExists(MultiLock()));
  EXPECT_EQ(FileLock_Release(path_.c_str(), false), 1);
  EXPECT_FALSE(PathExists(WriteLock()));
}

TEST_F(FileLockTest, ReadersTogetherWriterAlone) {
  Child r1 = LockChild();
  Child r2 = LockChild();
  Child w = LockChild();

  ASSERT_EQ(r1.Run('s'), 1);
  ASSERT_EQ(r2.Run('s'), 1);
  ASSERT_EQ(FileLock_Acquire(path_.c_str(), true), 1);
  EXPECT_EQ(ReadFileBytes(ReadLock()), Line(r1.pid()) + Line(r2.pid()) + Line(getpid()));
  EXPECT_FALSE(PathExists(WriteLock()));

  // Any live reader keeps a writer out, our own line included.
  EXPECT_EQ(w.Run('x'), 0);
  EXPECT_EQ(FileLock_Acquire(path_.c_str(), false), 0);

  EXPECT_EQ(r1.Run('S'), 1);
  EXPECT_EQ(FileLock_Release(path_.c_str(), true), 1);
  EXPECT_EQ(ReadFileBytes(ReadLock()), Line(r2.pid()));
  EXPECT_EQ(w.Run('x'), 0);
  EXPECT_EQ(r2.Run('S'), 1);
  EXPECT_FALSE(PathExists(ReadLock()));

  // The writer is alone: neither readers nor another writer get in.
  ASSERT_EQ(w.Run('x'), 1);
  EXPECT_EQ(ReadFileBytes(WriteLock()), Line(w.pid()));
  EXPECT_EQ(r1.Run('s'), 0);
  EXPECT_EQ(r2.Run('x'), 0);
  EXPECT_EQ(FileLock_Acquire(path_.c_str(), true), 0);
  EXPECT_FALSE(PathExists(ReadLock()));

  // A release by someone else does not open the file to a second writer.
  EXPECT_EQ(FileLock_Release(path_.c_str(), false), 0);
  EXPECT_EQ(ReadFileBytes(WriteLock()), Line(w.pid()));

  EXPECT_EQ(w.Run('X'), 1);
  EXPECT_FALSE(PathExists(WriteLock()));
  EXPECT_EQ(r1.Run('s'), 1);
  EXPECT_EQ(r1.Run('S'), 1);
}

TEST_F(FileLockTest, ManyReadersHaveNoByteLimit) {
  // Far more than the 1998 bytes an old reader list could hold.
  std::string foreign;
  for (int i = 1; i <= 300; ++i) foreign += Line(100000 + i, "elsewhere.example");
  WriteFile(ReadLock(), foreign);
  ASSERT_EQ(FileLock_Acquire(path_.c_str(), true), 1);
  EXPECT_EQ(ReadFileBytes(ReadLock()), foreign + Line(getpid()));
  EXPECT_EQ(FileLock_Release(path_.c_str(), true), 1);
  EXPECT_EQ(ReadFileBytes(ReadLock()), foreign);
}

TEST_F(FileLockTest, StaleWriteLockOfDeadProcessIsRemoved) {
  LogCapture log;
  WriteFile(WriteLock(), Line(DeadPid()));
  ASSERT_EQ(FileLock_Acquire(path_.c_str(), false), 1);
  EXPECT_EQ(ReadFileBytes(WriteLock()), Line(getpid()));
  EXPECT_TRUE(log.Contains("FILEIO: Found a previous instance of lock file '" + WriteLock() +
                           "'. It will be removed automatically.\n"));
  EXPECT_EQ(FileLock_Release(path_.c_str(), false), 1);
}

TEST_F(FileLockTest, StaleMultiLockIsRemoved) {
  WriteFile(MultiLock(), Line(DeadPid()));
  ASSERT_EQ(FileLock_Acquire(path_.c_str(), true), 1);
  EXPECT_FALSE(PathExists(MultiLock()));
  EXPECT_EQ(FileLock_Release(path_.c_str(), true), 1);
}

TEST_F(FileLockTest, ForeignHostLinesAreKept) {
  const std::string foreign = Line(DeadPid(), "otherhost.example");
  WriteFile(WriteLock(), foreign);
  EXPECT_EQ(FileLock_Acquire(path_.c_str(), false), 0);
  EXPECT_EQ(FileLock_Acquire(path_.c_str(), true), 0);
  EXPECT_EQ(ReadFileBytes(WriteLock()), foreign);
  unlink(WriteLock().c_str());

  // A foreign reader (whatever its process id) is live to us, and survives
  // our release while the dead local reader is dropped.
  const std::string dead = Line(DeadPid());
  WriteFile(ReadLock(), foreign + dead);
  EXPECT_EQ(FileLock_Acquire(path_.c_str(), false), 0);
  ASSERT_EQ(FileLock_Acquire(path_.c_str(), true), 1);
  LogCapture log;
  EXPECT_EQ(FileLock_Release(path_.c_str(), true), 1);
  EXPECT_EQ(ReadFileBytes(ReadLock()), foreign);
  EXPECT_TRUE(log.Contains("as a reader. Since this process no longer exists"));
}

TEST_F(FileLockTest, OnlyStaleReadersDoNotKeepAWriterOut) {
  WriteFile(ReadLock(), Line(DeadPid()) + "junk\n" + Line(DeadPid()));
  ASSERT_EQ(FileLock_Acquire(path_.c_str(), false), 1);
  EXPECT_FALSE(PathExists(ReadLock()));
  EXPECT_EQ(FileLock_Release(path_.c_str(), false), 1);
}

TEST_F(FileLockTest, BadLinesCountAsStale) {
  const std::string longHost(1200, 'h');
  const struct {
    const char *name;
    std::string text;
  } cases[] = {
      {"no number", "garbage\n"},
      {"empty", ""},
      {"pid zero", "         0\n"},
      {"negative pid", "        -5\n"},
      {"pid out of range", "99999999999\n"},
      {"number glued to text", "123abc\n"},
      {"host name too long", "       123 " + longHost + "\n"},
      {"no line end within bounds", std::string(5000, '7')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(WriteLock(), c.text);
    Age(WriteLock());  // a young empty file is one still being written
    ASSERT_EQ(FileLock_Acquire(path_.c_str(), false), 1);
    EXPECT_EQ(ReadFileBytes(WriteLock()), Line(getpid()));
    ASSERT_EQ(FileLock_Release(path_.c_str(), false), 1);
  }
  // The same lines in a reader list are dropped by the next release.
  std::string list;
  for (const auto &c : cases) list += c.text.empty() ? "" : c.text + "\n";
  WriteFile(ReadLock(), list);
  ASSERT_EQ(FileLock_Acquire(path_.c_str(), false), 1);  // none of them is a live reader
  ASSERT_EQ(FileLock_Release(path_.c_str(), false), 1);
}

// A reader list whose last line has no line end (another host's writer, an
// interrupted write): our line starts a line of its own, so that the release
// finds it and the other reader stays listed.
TEST_F(FileLockTest, ReaderListWithoutFinalLineEndKeepsOurLineWhole) {
  const std::string foreign = "       123 otherhost.example";
  WriteFile(ReadLock(), foreign);
  ASSERT_EQ(FileLock_Acquire(path_.c_str(), true), 1);
  EXPECT_EQ(ReadFileBytes(ReadLock()), foreign + "\n" + Line(getpid()));
  EXPECT_EQ(FileLock_Release(path_.c_str(), true), 1);
  EXPECT_EQ(ReadFileBytes(ReadLock()), foreign + "\n");
}

TEST_F(FileLockTest, WriterAsksForSharedLockOnItsOwnFile) {
  ASSERT_EQ(FileLock_Acquire(path_.c_str(), false), 1);
  EXPECT_EQ(FileLock_Acquire(path_.c_str(), true), 1);
  EXPECT_FALSE(PathExists(ReadLock()));
  EXPECT_EQ(ReadFileBytes(WriteLock()), Line(getpid()));
  EXPECT_EQ(FileLock_Release(path_.c_str(), false), 1);
}

TEST_F(FileLockTest, ReleaseOfSharedLockNeverTaken) {
  Child r = LockChild();
  ASSERT_EQ(r.Run('s'), 1);
  const std::string before = ReadFileBytes(ReadLock());
  LogCapture log;
  EXPECT_EQ(FileLock_Release(path_.c_str(), true), 0);
  EXPECT_EQ(ReadFileBytes(ReadLock()), before);
  EXPECT_TRUE(log.Contains("is not a registered reader in lock file"));
  EXPECT_EQ(r.Run('S'), 1);
}

TEST_F(FileLockTest, ReleaseOfExclusiveLockNeverTaken) {
  EXPECT_EQ(FileLock_Release(path_.c_str(), false), 0);
  Child w = LockChild();
  ASSERT_EQ(w.Run('x'), 1);
  EXPECT_EQ(FileLock_Release(path_.c_str(), false), 0);
  EXPECT_TRUE(PathExists(WriteLock()));
  EXPECT_EQ(w.Run('X'), 1);
}

TEST_F(FileLockTest, LeftoverTemporaryFilesDoNotStopALock) {
  char t[32];
  snprintf(t, sizeof t, ".t%05d", getpid());
  WriteFile(path_ + t, "leftover");
  WriteFile(path_ + ".TMP", "leftover");
  ASSERT_EQ(FileLock_Acquire(path_.c_str(), true), 1);
  EXPECT_EQ(ReadFileBytes(ReadLock()), Line(getpid()));
  EXPECT_FALSE(PathExists(path_ + t));
  EXPECT_FALSE(PathExists(path_ + ".TMP"));
  EXPECT_EQ(FileLock_Release(path_.c_str(), true), 1);

  // A planted link at the temporary name is removed, never written through.
  std::string victim = dir_ + "/victim";
  WriteFile(victim, "keep");
  ASSERT_EQ(symlink(victim.c_str(), (path_ + t).c_str()), 0);
  ASSERT_EQ(FileLock_Acquire(path_.c_str(), false), 1);
  EXPECT_EQ(ReadFileBytes(victim), "keep");
  EXPECT_EQ(FileLock_Release(path_.c_str(), false), 1);
}

TEST_F(FileLockTest, PathThatDoesNotFitFailsInsteadOfLockingACutPath) {
  std::string longPath = dir_ + "/" + std::string(1100, 'a');
  LogCapture log;
  EXPECT_EQ(FileLock_Acquire(longPath.c_str(), false), -1);
  EXPECT_EQ(FileLock_Release(longPath.c_str(), false), -1);
  EXPECT_TRUE(log.Contains("FILEIO: Cannot resolve full path for " + longPath + ".\n"));
}

TEST_F(FileLockTest, FlockModeHoldsTheLockUntilRelease) {
  FileLock_Configure(true, 0);
  Child other([this](char cmd) {
    FileLock_Configure(true, 0);
    return LockStep(path_, cmd);
  });
  ASSERT_EQ(FileLock_Acquire(path_.c_str(), false), 1);
  EXPECT_EQ(other.Run('x'), 0);
  EXPECT_EQ(other.Run('s'), 0);
  EXPECT_EQ(FileLock_Release(path_.c_str(), false), 1);
  EXPECT_EQ(other.Run('s'), 1);
  EXPECT_EQ(FileLock_Acquire(path_.c_str(), true), 1);
  EXPECT_EQ(FileLock_Acquire(path_.c_str(), false), 0);
  EXPECT_EQ(FileLock_Release(path_.c_str(), true), 1);
  EXPECT_EQ(other.Run('S'), 1);
  EXPECT_FALSE(PathExists(WriteLock()));
  EXPECT_FALSE(PathExists(ReadLock()));
}

TEST_F(FileLockTest, ReadOnlyDirectoryGivesImplicitSharedLock) {
  struct passwd *nobody = getpwnam("nobody");
  if (getuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root to become another user";
  uid_t uid = nobody->pw_uid;
  gid_t gid = nobody->pw_gid;
  ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(10);
    LogCapture log;
    if (FileLock_Acquire(path_.c_str(), true) != 1) _exit(11);
    if (!log.Contains("FILEIO: Implicit lock succeeded for file")) _exit(12);
    // The error names its cause, for the caller to show.
    if (FileLock_Acquire(path_.c_str(), false) != -1 || errno != EACCES) _exit(13);
    if (FileLock_Release(path_.c_str(), true) != 1) _exit(14);
    if (!log.Contains("FILEIO: Implicit unlock succeeded for file")) _exit(15);
    _exit(0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  chmod(dir_.c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileLockTest, CleanRedoLocksRemovesOnlyDeadLocalOnes) {
  const std::string dead = dir_ + "/disk.TMPREDO_abcdef";
  const std::string live = dir_ + "/disk.TMPREDO_ghijkl";
  const std::string foreign = dir_ + "/disk.TMPREDO_mnopqr";
  const std::string wrongLength = dir_ + "/disk.TMPREDO_abc";
  WriteFile(dead, "redo");
  WriteFile(dead + ".WRITELOCK", Line(DeadPid()));
  WriteFile(live, "redo");
  WriteFile(live + ".WRITELOCK", Line(getpid()));
  WriteFile(foreign, "redo");
  WriteFile(foreign + ".WRITELOCK", Line(DeadPid(), "otherhost.example"));
  WriteFile(wrongLength, "redo");
  WriteFile(wrongLength + ".WRITELOCK", Line(DeadPid()));

  FileLock_CleanRedoLocks(dir_.c_str());
  EXPECT_FALSE(PathExists(dead));
  EXPECT_FALSE(PathExists(dead + ".WRITELOCK"));
  EXPECT_TRUE(PathExists(live));
  EXPECT_TRUE(PathExists(live + ".WRITELOCK"));
  EXPECT_TRUE(PathExists(foreign));
  EXPECT_TRUE(PathExists(foreign + ".WRITELOCK"));
  EXPECT_TRUE(PathExists(wrongLength + ".WRITELOCK"));
}

TEST_F(FileLockTest, NetworkLinesCarryTheHostName) {
  const char *host = Hostinfo_HostName();
  if (host == nullptr) GTEST_SKIP() << "this machine has no host name";
  // "fake.diskremote" makes any directory count as a network file system.
  PreferencePaths paths;
  paths.hostConfig = dir_ + "/host.config";
  paths.consoleHostConfig = paths.hostConfig;
  paths.userConfig = dir_ + "/user.config";
  paths.userPreferences = dir_ + "/preferences";
  paths.defaultLibdir = dir_ + "/lib";
  WriteFile(paths.hostConfig, "fake.diskremote = \"TRUE\"\n");
  PreferenceSetPaths(paths);
  ASSERT_TRUE(Preference_LoadAll());

  ASSERT_EQ(FileLock_Acquire(path_.c_str(), false), 1);
  EXPECT_EQ(ReadFileBytes(WriteLock()), Line(getpid(), host));
  EXPECT_EQ(FileLock_Release(path_.c_str(), false), 1);

  // Our own host's dead process is stale; a line without a host is not ours
  // to judge.
  WriteFile(WriteLock(), Line(DeadPid(), host));
  ASSERT_EQ(FileLock_Acquire(path_.c_str(), true), 1);
  EXPECT_EQ(ReadFileBytes(ReadLock()), Line(getpid(), host));
  EXPECT_EQ(FileLock_Release(path_.c_str(), true), 1);
  const std::string hostless = Line(DeadPid());
  WriteFile(WriteLock(), hostless);
  EXPECT_EQ(FileLock_Acquire(path_.c_str(), false), 0);
  EXPECT_EQ(ReadFileBytes(WriteLock()), hostless);

  Preference_SaveAndFree();
  PreferenceSetPaths(PreferencePaths());
}

// A guard kept by another process through every attempt is contention: the
// file is busy, not in error.
TEST_F(FileLockTest, BusyGuardGivesUpAfterTwentyAttempts) {
  Child holder([](char) { return 0; });  // a live process of this host
  WriteFile(MultiLock(), Line(holder.pid()));
  LogCapture log;
  EXPECT_EQ(FileLock_Acquire(path_.c_str(), false), 0);
  EXPECT_TRUE(log.Contains("FILEIO: Cannot obtain temporary lock on " + MultiLock() + "\n"));
  EXPECT_FALSE(PathExists(WriteLock()));
  EXPECT_EQ(FileLock_Release(path_.c_str(), true), 0);
  EXPECT_EQ(ReadFileBytes(MultiLock()), Line(holder.pid()));
}

// A reader whose probe finds the write lock held, and whose writer lets go
// before the reader looks at the holder, probes again and gets its lock.
Child *gReleasingWriter = nullptr;

TEST_F(FileLockTest, ReaderWhoseWriterLetsGoDuringTheProbeProbesAgain) {
  Child writer = LockChild();
  ASSERT_EQ(writer.Run('x'), 1);
  gReleasingWriter = &writer;
  FileLockSetProbeHookForTest([] {
    if (gReleasingWriter == nullptr) return;
    EXPECT_EQ(gReleasingWriter->Run('X'), 1);
    gReleasingWriter = nullptr;
  });
  EXPECT_EQ(FileLock_Acquire(path_.c_str(), true), 1);
  FileLockSetProbeHookForTest(nullptr);
  EXPECT_EQ(gReleasingWriter, nullptr);
  EXPECT_FALSE(PathExists(WriteLock()));
  EXPECT_EQ(ReadFileBytes(ReadLock()), Line(getpid()));
  EXPECT_EQ(FileLock_Release(path_.c_str(), true), 1);
}

}  // namespace

namespace {

// Two processes taking and giving back one exclusive lock as fast as they
// can; the result is how often both held it at once (-1: no lock at all).
int ContendForExclusiveLock(const std::string &path, int rounds) {
  auto *shared = static_cast<std::atomic<int> *>(mmap(nullptr, 3 * sizeof(std::atomic<int>),
                                                      PROT_READ | PROT_WRITE,
                                                      MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shared == MAP_FAILED) return -1;
  std::atomic<int> &holders = shared[0], &overlaps = shared[1], &taken = shared[2];
  holders = 0;
  overlaps = 0;
  taken = 0;
  pid_t kids[2];
  for (pid_t &kid : kids) {
    kid = fork();
    if (kid == 0) {
      for (int i = 0; i < rounds; i++) {
        if (FileLock_Acquire(path.c_str(), false) != 1) continue;
        if (holders.fetch_add(1) != 0) overlaps++;
        taken++;
        usleep(50);
        holders.fetch_sub(1);
        // A lock taken over by the other process cannot be given back.
        if (FileLock_Release(path.c_str(), false) != 1) overlaps++;
      }
      _exit(0);
    }
  }
  for (pid_t kid : kids) {
    int status;
    waitpid(kid, &status, 0);
  }
  int result = taken.load() == 0 ? -1 : overlaps.load();
  munmap(shared, 3 * sizeof(std::atomic<int>));
  return result;
}

// One process takes and gives back an exclusive lock while another reads
// its lock files as fast as it can; the result is how often the reader found
// one of them existing but empty.
int WatchForEmptyLockFiles(const std::string &path, int rounds) {
  auto *done = static_cast<std::atomic<int> *>(mmap(nullptr, sizeof(std::atomic<int>),
                                                    PROT_READ | PROT_WRITE,
                                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (done == MAP_FAILED) return -1;
  *done = 0;
  pid_t locker = fork();
  if (locker == 0) {
    for (int i = 0; i < rounds; i++) {
      if (FileLock_Acquire(path.c_str(), false) == 1) FileLock_Release(path.c_str(), false);
    }
    *done = 1;
    _exit(0);
  }
  int empty = 0;
  const std::string names[] = {path + ".MULTILOCK", path + ".WRITELOCK"};
  while (done->load() == 0) {
    for (const std::string &name : names) {
      int fd = open(name.c_str(), O_RDONLY);
      if (fd < 0) continue;
      char c;
      if (read(fd, &c, 1) == 0) empty++;
      close(fd);
    }
  }
  int status;
  waitpid(locker, &status, 0);
  munmap(done, sizeof(std::atomic<int>));
  return empty;
}

}  // namespace

// On a file system that cannot hard-link (ramfs, mounted in a private mount
// namespace), a contender must never read a lock file before its line is in
// it: it would take the file for a bad one, remove it and hold the lock too.
TEST_F(FileLockTest, TwoProcessesNeverHoldTheLockTogetherWithoutHardLinks) {
  std::string mnt = dir_ + "/ramfs";
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0700));
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", mnt.c_str(), "ramfs", 0, nullptr) != 0) {
      _exit(77);
    }
    WriteFileBytes(mnt + "/data", "payload");
    Log_SetCaptureSink([](const char *, void *) {}, nullptr);
    int overlaps = ContendForExclusiveLock(mnt + "/data", 2000);
    int empty = WatchForEmptyLockFiles(mnt + "/data", 2000);
    _exit((overlaps != 0 ? 1 : 0) | (empty != 0 ? 2 : 0));
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount ramfs in a private namespace here";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "1: the lock was held twice at once (or never); 2: a lock file was seen empty";
}

// Where a lock file cannot be moved into place without replacing, it is
// created empty and then written: an empty file that is still young is held,
// an old one is stale.
TEST_F(FileLockTest, YoungEmptyLockFileIsHeldAndAnOldOneStale) {
  FileLockSetRenameForTest([](const char *, const char *) {
    errno = EINVAL;
    return -1;
  });
  ASSERT_EQ(FileLock_Acquire(path_.c_str(), false), 1);
  EXPECT_EQ(ReadFileBytes(WriteLock()), Line(getpid()));
  ASSERT_EQ(FileLock_Release(path_.c_str(), false), 1);

  WriteFile(WriteLock(), "");
  EXPECT_EQ(FileLock_Acquire(path_.c_str(), false), 0);
  EXPECT_EQ(FileLock_Acquire(path_.c_str(), true), 0);
  EXPECT_EQ(ReadFileBytes(WriteLock()), "");
  Age(WriteLock());
  ASSERT_EQ(FileLock_Acquire(path_.c_str(), false), 1);
  EXPECT_EQ(ReadFileBytes(WriteLock()), Line(getpid()));
  ASSERT_EQ(FileLock_Release(path_.c_str(), false), 1);
  FileLockSetRenameForTest(nullptr);
}
