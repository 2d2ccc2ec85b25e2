// File services: temporary files and the private temporary directory,
// removal through links, copy, move and replace across directories and file
// systems, path helpers and result texts.
#include "runtime/file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/fileio.h"
#include "runtime/msg.h"
#include "support/tempdir.h"

namespace {

// Exercises the file services on real files inside a temporary directory made for each test. The
// fixture points TMPDIR at that directory, clears the cached private directory and routes
// questions to AnswerQuestion, which records the text in gQuestions and replies with gAnswer.
// Failures are read back as pending message text, so tests reset it between steps that look for
// different errors. The move across file systems runs in a child process with its own mounts and
// reports through its exit code. Environment, callbacks and the try limit are process-wide, so
// TearDown puts them back.
std::vector<std::string> gQuestions;
// Holds the index of the chosen answer. SetUp does not reset it, so a test that relies on a
// particular answer sets it first.
int gAnswer = 2;

int AnswerQuestion(const char *const *, const char *text, const char *) {
  gQuestions.push_back(text);
  return gAnswer;
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    const char *old = getenv("TMPDIR");
    hadTmpDir_ = old != nullptr;
    // The text is copied because the setenv below may invalidate the pointer that getenv returned.
    if (old != nullptr) oldTmpDir_ = old;
    setenv("TMPDIR", dir_.c_str(), 1);
    // Without this, a directory cached under an earlier test's TMPDIR would be returned.
    FileResetPrivateTmpDirCache();
    Msg_GetCallbacks(&saved_);
    MsgCallbacks cb = saved_;
    cb.question = cb.question2 = AnswerQuestion;
    Msg_SetCallbacks(&cb);
    Msg_Reset(false);
    gQuestions.clear();
  }
  void TearDown() override {
    Msg_Reset(false);
    Msg_SetCallbacks(&saved_);
    // One test lowers this limit to 3, which would make later tests run out of names early.
    FileSetTempNameTriesMax(1000000);
    FileResetPrivateTmpDirCache();
    if (hadTmpDir_) {
      setenv("TMPDIR", oldTmpDir_.c_str(), 1);
    } else {
      // A variable that was absent has to be removed again, since an empty TMPDIR is not the same
      // as none.
      unsetenv("TMPDIR");
    }
  }
  std::string Path(const std::string &name) const { return tmp_.Path(name); }
  std::string Write(const std::string &name, const std::string &bytes) const {
    return tmp_.Write(name, bytes);
  }
  static std::string Read(const std::string &path) { return ReadFileBytes(path); }
  static bool Exists(const std::string &path) { return PathExists(path); }
  static std::string Pending() { return Msg_PendingText(); }

  TempDir tmp_;
  std::string dir_;
  bool hadTmpDir_ = false;
  std::string oldTmpDir_;
  MsgCallbacks saved_;
};

// Runs body in a child with its own mount namespace; 77 means the child
// could not get one.
int InMountNamespace(const std::function<int()> &body) {
  // Leaving the mount namespace would affect the whole process, so a child does it. Test
  // assertions made there would not reach the parent, which is why body returns a number to tell
  // failures apart.
  pid_t pid = fork();
  if (pid == 0) {
    // The new namespace starts with copies of the current mounts, which may still share events
    // with the originals. Making them private, recursively from the root, keeps the child's mounts
    // from showing up outside.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      _exit(77);
    }
    // _exit skips exit handlers and static destructors that belong to the parent. Only the low 8
    // bits of the result survive, so codes must stay between 0 and 255.
    _exit(body());
  }
  int status = 0;
  // A child killed by a signal has no exit code, so it becomes -1, which can be mistaken neither
  // for success nor for 77.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(FileTest, OpenNewTempTakesFirstFreeCounter) {
  Write("x0", "");
  Write("x1", "");
  char *path = nullptr;
  // A bare prefix is placed in TMPDIR and a counter is appended from 0 up. With x0 and x1 taken
  // the result is x2. The caller closes the descriptor and frees the path.
  int fd = File_OpenNewTemp("x", &path);
  ASSERT_GE(fd, 0) << Pending();
  EXPECT_EQ(std::string(path), Path("x2"));
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  // The mask includes the set-id and sticky bits, so the mode must be exactly 0600 with nothing
  // extra.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
  close(fd);
  free(path);

  // A prefix that already has a directory is used as it stands, and counting starts again at 0.
  std::string abs = Path("abs.");
  fd = File_OpenNewTemp(abs.c_str(), &path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(std::string(path), abs + "0");
  close(fd);
  free(path);
}

TEST_F(FileTest, OpenNewTempGivesUpAfterBoundedTries) {
  Write("y0", "");
  Write("y1", "");
  Write("y2", "");
  // Three tries cover y0, y1 and y2, which all exist. With a larger limit the call would succeed
  // with y3.
  FileSetTempNameTriesMax(3);
  char *path = nullptr;
  EXPECT_EQ(File_OpenNewTemp(Path("y").c_str(), &path), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_NE(Pending().find("Failed to create temporary file"), std::string::npos);

  Msg_Reset(false);
  // Here the directory is missing, so the message must carry that cause and not a name collision.
  EXPECT_EQ(File_OpenNewTemp(Path("no/such/dir/t").c_str(), &path), -1);
  EXPECT_NE(Pending().find("No such file or directory"), std::string::npos) << Pending();
}

std::string UserName() {
  // The effective user is looked up because the private directory's name is built from that user.
  // A user with no password entry gives an empty name.
  struct passwd *pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

TEST_F(FileTest, PrivateTmpDirIsCreatedWithMode0700AndCached) {
  char *dir = File_PrivateTmpDir(false);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(std::string(dir), Path("pellor-" + UserName()));
  struct stat st;
  // lstat does not follow links, so a symbolic link to a directory would fail the check that
  // follows.
  ASSERT_EQ(lstat(dir, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Cached: a changed TMPDIR does not move it.
  setenv("TMPDIR", "/", 1);
  char *again = File_PrivateTmpDir(false);
  // The second call gives the same text in a string of its own, which is why both are freed.
  EXPECT_STREQ(again, dir);
  free(dir);
  free(again);
}

// Each case plants something unacceptable under the expected name. The call must then leave it
// alone and create a directory called by that name plus a dash and a suffix.
TEST_F(FileTest, PrivateTmpDirRefusesUnsafeExistingNames) {
  std::string mine = Path("pellor-" + UserName());
  struct Case {
    const char *what;
    std::function<void()> make;
  } cases[] = {
      {"mode 0755", [&] { mkdir(mine.c_str(), 0700); chmod(mine.c_str(), 0755); }},
      {"sticky", [&] { mkdir(mine.c_str(), 0700); chmod(mine.c_str(), 01700); }},
      {"other owner", [&] { mkdir(mine.c_str(), 0700); ASSERT_EQ(chown(mine.c_str(), 65534, 65534), 0); }},
      {"symlink", [&] {
         // The link leads to a directory that would pass on mode and owner, so only a check of the
         // link itself can reject it.
         std::string real = Path("real");
         mkdir(real.c_str(), 0700);
         symlink(real.c_str(), mine.c_str());
       }},
      {"plain file", [&] { Write("pellor-" + UserName(), "x"); }},
  };
  for (const Case &c : cases) {
    // Only root can give a directory to another owner.
    if (geteuid() != 0 && strcmp(c.what, "other owner") == 0) continue;
    // Clears what the previous case left, including its fallback directory. The final -* stands
    // outside the quotes so that the shell expands it.
    std::string cmd = "rm -rf '" + mine + "' '" + Path("real") + "' '" + mine + "'-*";
    ASSERT_EQ(system(cmd.c_str()), 0);
    c.make();
    // The previous case's directory is cached, and without a reset this case would never be
    // examined.
    FileResetPrivateTmpDirCache();
    char *dir = File_PrivateTmpDir(false);
    ASSERT_NE(dir, nullptr) << c.what;
    std::string got = dir;
    free(dir);
    // rfind with position 0 matches only at the start, so this is a prefix test. The size check
    // after it demands at least one character beyond the dash.
    EXPECT_EQ(got.rfind(mine + "-", 0), 0u) << c.what << ": " << got;
    EXPECT_GT(got.size(), mine.size() + 1) << c.what;
    struct stat st;
    ASSERT_EQ(lstat(got.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
    EXPECT_EQ(st.st_uid, geteuid()) << c.what;
  }
  // The safe existing directory is taken, set-group-id bit or not.
  std::string cmd = "rm -rf '" + mine + "' '" + mine + "'-*";
  ASSERT_EQ(system(cmd.c_str()), 0);
  ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
  // The mode is set separately because mkdir filters its mode through the umask and need not
  // honour the set-group-id bit. Directories can inherit that bit from their parent, so it must
  // not count against them, unlike the sticky bit above.
  ASSERT_EQ(chmod(mine.c_str(), 02700), 0);
  FileResetPrivateTmpDirCache();
  char *dir = File_PrivateTmpDir(false);
  EXPECT_STREQ(dir, mine.c_str());
  free(dir);
}

TEST_F(FileTest, TmpDirSkipsUnusableCandidates) {
  // TMPDIR names a plain file, which cannot hold temporary files, so the search moves on and ends
  // at /tmp.
  setenv("TMPDIR", Write("notadir", "").c_str(), 1);
  char *dir = File_GetTmpDir(false);
  ASSERT_NE(dir, nullptr);
  EXPECT_STREQ(dir, "/tmp");
  free(dir);
}

// A symbolic link removed "following its link".
struct LinkCase {
  const char *what;
  // Mode and owner describe the directory that holds the link; the target's directory is always
  // 0700 and owned by the current user.
  mode_t dirMode;
  uid_t dirOwner;  // (uid_t)-1: the effective user
  bool relativeTarget;
  bool targetRemoved;
};

// The link itself goes in every case, but its target goes only if the link's directory belongs to
// the effective user and is not writable by everyone. Elsewhere the link may have been made by
// somebody else, so the file it names is left in place.
TEST_F(FileTest, RemoveFollowingLinkTrustsOnlySafeDirectories) {
  const LinkCase cases[] = {
      {"own directory", 0700, static_cast<uid_t>(-1), false, true},
      {"relative target", 0755, static_cast<uid_t>(-1), true, true},
      {"world-writable sticky", 01777, static_cast<uid_t>(-1), false, false},
      {"other owner", 0755, 65534, false, false},
  };
  for (const LinkCase &c : cases) {
    // Giving a directory away needs root, so that case is skipped for ordinary users.
    if (geteuid() != 0 && c.dirOwner != static_cast<uid_t>(-1)) continue;
    std::string linkDir = Path("links");
    std::string targetDir = Path("targets");
    std::string cmd = "rm -rf '" + linkDir + "' '" + targetDir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    ASSERT_EQ(mkdir(linkDir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(targetDir.c_str(), 0700), 0);
    std::string target = targetDir + "/victim";
    std::ofstream(target) << "data";
    std::string link = linkDir + "/link";
    std::string linkText = c.relativeTarget ? "../targets/victim" : target;
    ASSERT_EQ(symlink(linkText.c_str(), link.c_str()), 0);
    // Applied after the link exists, and by chmod because the umask would strip bits such as those
    // in 01777 from a mode passed to mkdir.
    ASSERT_EQ(chmod(linkDir.c_str(), c.dirMode), 0);
    if (c.dirOwner != static_cast<uid_t>(-1)) {
      ASSERT_EQ(chown(linkDir.c_str(), c.dirOwner, c.dirOwner), 0);
    }
    // A relative target is resolved against the link, not the current dir.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // From the root, ../targets/victim would mean /targets/victim, so resolving against the
    // current directory would miss the real target. The old directory is restored before the
    // checks because it is shared by the whole process.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(File_RemoveFollowingLink(link.c_str()), 0) << c.what;
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_FALSE(Exists(link)) << c.what;
    EXPECT_EQ(Exists(target), !c.targetRemoved) << c.what;
  }
}

TEST_F(FileTest, RemoveFollowingLinkEdgeCases) {
  std::string dangling = Path("dangling");
  ASSERT_EQ(symlink(Path("gone").c_str(), dangling.c_str()), 0);
  // A link whose target does not exist is still removed, and the missing target does not turn the
  // result into a failure.
  EXPECT_EQ(File_RemoveFollowingLink(dangling.c_str()), 0);
  EXPECT_FALSE(Exists(dangling));

  // A target longer than the bound is an error, not a cut name.
  std::string longTarget = dir_ + "/" + std::string(1100, 'a');
  std::string longLink = Path("long");
  ASSERT_EQ(symlink(longTarget.c_str(), longLink.c_str()), 0);
  EXPECT_EQ(File_RemoveFollowingLink(longLink.c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // Nothing exists at the target, so this holds only because the existence check looks at the link
  // and does not follow it.
  EXPECT_TRUE(Exists(longLink));

  // A missing name is an error for this call but counts as success for the one on the next line,
  // whose goal is already met.
  EXPECT_EQ(File_RemoveFollowingLink(Path("missing").c_str()), -1);
  EXPECT_EQ(File_RemoveIfPresent(Path("missing").c_str()), 0);
  std::string plain = Write("plain", "x");
  EXPECT_EQ(File_RemoveIfPresent(plain.c_str()), 0);
  EXPECT_FALSE(Exists(plain));
}

TEST_F(FileTest, ReplaceByRenameKeepsOldPermissions) {
  std::string old = Write("old", "old");
  std::string neu = Write("new", "new");
  // The two modes differ so that the final 0604 can only have come from the old file.
  ASSERT_EQ(chmod(old.c_str(), 0604), 0);
  ASSERT_EQ(chmod(neu.c_str(), 0600), 0);
  EXPECT_TRUE(File_ReplaceByRename(old.c_str(), neu.c_str()));
  EXPECT_EQ(Read(old), "new");
  EXPECT_FALSE(Exists(neu));
  struct stat st;
  ASSERT_EQ(stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  // No old file: the new one simply takes the name.
  std::string fresh = Path("fresh");
  // The earlier rename used up this name, so the new file has to be written again.
  neu = Write("new", "n2");
  EXPECT_TRUE(File_ReplaceByRename(fresh.c_str(), neu.c_str()));
  EXPECT_EQ(Read(fresh), "n2");

  // The target exists, so its permissions are to be copied first. That step already fails on the
  // absent new file, which is why the message speaks of permissions and not of the rename.
  EXPECT_FALSE(File_ReplaceByRename(fresh.c_str(), Path("absent").c_str()));
  EXPECT_NE(Pending().find("Failed to duplicate file permissions"), std::string::npos);
  Msg_Reset(false);
  neu = Write("new", "n3");
  // With no old file there are no permissions to copy, so the rename is what fails. The new file
  // must keep its name and bytes.
  EXPECT_FALSE(File_ReplaceByRename(Path("no/dir").c_str(), neu.c_str()));
  EXPECT_NE(Pending().find("Failed to rename"), std::string::npos);
  EXPECT_EQ(Read(neu), "n3");
}

TEST_F(FileTest, CopyAcrossDirectoriesWithChoices) {
  ASSERT_EQ(mkdir(Path("a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(Path("b").c_str(), 0700), 0);
  std::string big(5000, 'z');
  // Different bytes on either side of offset 1024 reveal a byte lost, repeated or swapped there,
  // which a run of equal letters would hide.
  big[1023] = 'A';
  big[1024] = 'B';
  std::string from = Write("a/src", big);
  std::string to = Path("b/dst");
  // The ask choice matters only when the destination exists, so this copy must put no question.
  EXPECT_TRUE(File_CopyFromNameToName(from.c_str(), to.c_str(), FILE_CHOICE_ASK));
  EXPECT_EQ(Read(to), big);
  EXPECT_TRUE(gQuestions.empty());

  Write("b/dst", "keep");
  // Cancelling in advance returns false and leaves the existing destination untouched.
  EXPECT_FALSE(File_CopyFromNameToName(from.c_str(), to.c_str(), FILE_CHOICE_CANCEL));
  EXPECT_EQ(Read(to), "keep");
  EXPECT_EQ(Pending(), "");  // a cancel is silent

  gAnswer = 1;  // Overwrite
  EXPECT_TRUE(File_CopyFromNameToName(from.c_str(), to.c_str(), FILE_CHOICE_ASK));
  ASSERT_EQ(gQuestions.size(), 1u);
  EXPECT_NE(gQuestions[0].find("The '" + to + "' file that Pellor KEL Server was about to "
                               "create already exists."),
            std::string::npos);
  EXPECT_EQ(Read(to), big);

  // A Retry chosen in advance is taken once, never for ever.
  Write("b/dst", "keep");
  FileIODescriptor fd;
  // The descriptor is a plain local, so it is put into a known state before it is passed on.
  FileIO_Reset(&fd);
  // The recorder would still answer Overwrite, so a cancelled result shows that the failure after
  // the retry ends the call without a question.
  EXPECT_EQ(File_CreatePrompt(&fd, to.c_str(), 0, 0), FILEIO_CANCELLED);

  // The source is opened for reading first, so its absence is reported even though the choice
  // would allow overwriting.
  EXPECT_FALSE(File_CopyFromNameToName(Path("a/none").c_str(), to.c_str(), 1));
  EXPECT_NE(Pending().find("Unable to open the '" + Path("a/none") + "' file for read access"),
            std::string::npos)
      << Pending();
}

TEST_F(FileTest, MoveWithinFileSystemRenames) {
  ASSERT_EQ(mkdir(Path("a").c_str(), 0700), 0);
  std::string from = Write("src", "payload");
  ASSERT_EQ(chmod(from.c_str(), 0640), 0);
  EXPECT_TRUE(File_MoveOrCopy(from.c_str(), Path("a/dst").c_str()));
  EXPECT_FALSE(Exists(from));
  EXPECT_EQ(Read(Path("a/dst")), "payload");

  // A failure other than a cross-device move is not turned into a copy.
  EXPECT_FALSE(File_MoveOrCopy(Path("none").c_str(), Path("a/x").c_str()));
  EXPECT_FALSE(Exists(Path("a/x")));
  EXPECT_NE(Pending().find("No such file or directory"), std::string::npos);
}

TEST_F(FileTest, MoveAcrossFileSystemsCopiesThenRemoves) {
  std::string mnt = Path("mnt");
  std::string ro = Path("ro");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(ro.c_str(), 0700), 0);
  std::string from = Write("src", std::string(3000, 'p'));
  // The file has to be in place before its directory turns read-only below.
  std::string stuck = Write("ro/stuck", "stuck");
  // Each nonzero code from 1 to 8 names the step that failed, and 77 is kept for a mount that was
  // refused.
  int rc = InMountNamespace([&]() -> int {
    // 16 KB is room for the 3000-byte file but not for the 64 KB one, so the same mount serves
    // both the complete and the failing copy.
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k") != 0) return 77;
    // A move across the mount copies, then removes the source.
    if (!File_MoveOrCopy(from.c_str(), (mnt + "/dst").c_str())) return 1;
    if (Exists(from) || Read(mnt + "/dst") != std::string(3000, 'p')) return 2;
    // A copy that cannot complete (device full) keeps the source and
    // leaves no partial file.
    std::string bigSrc = Path("big");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is copied.
    std::ofstream(bigSrc) << std::string(64 * 1024, 'q');
    if (File_MoveOrCopy(bigSrc.c_str(), (mnt + "/big").c_str())) return 3;
    if (!Exists(bigSrc) || Exists(mnt + "/big")) return 4;
    if (Pending().find("Write error") == std::string::npos) return 5;
    // Clears the write error so that the last search sees only the message from the failed
    // removal.
    Msg_Reset(false);
    // A source that cannot be removed is reported.
    if (mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return 77;
    }
    // The directory was bound onto itself and remounted read-only, so its file can be read but not
    // unlinked, even by root. The copy therefore completes and the move still returns false.
    if (File_MoveOrCopy(stuck.c_str(), (mnt + "/stuck").c_str())) return 6;
    // Both files must remain: the finished copy is not undone when the source cannot be removed.
    if (Read(mnt + "/stuck") != "stuck" || !Exists(stuck)) return 7;
    if (Pending().find("could not be removed") == std::string::npos) return 8;
    return 0;
  });
  // The mounts belonged to the child's namespace and are gone by now, so nothing is left mounted
  // in the temporary directory.
  if (rc == 77) GTEST_SKIP() << "cannot mount here";
  EXPECT_EQ(rc, 0);
}

// A hard link and a path spelled with /./ reach the same inode and count as the same file. Two
// files with equal contents do not, and neither does a path that is missing.
TEST_F(FileTest, SameFileComparesDeviceAndInode) {
  std::string a = Write("a", "1");
  std::string b = Write("b", "1");
  std::string hard = Path("hard");
  ASSERT_EQ(link(a.c_str(), hard.c_str()), 0);
  EXPECT_TRUE(File_SameFile(a.c_str(), a.c_str()));
  EXPECT_TRUE(File_SameFile(a.c_str(), hard.c_str()));
  EXPECT_TRUE(File_SameFile(a.c_str(), (dir_ + "/./a").c_str()));
  EXPECT_FALSE(File_SameFile(a.c_str(), b.c_str()));
  EXPECT_FALSE(File_SameFile(a.c_str(), Path("none").c_str()));
}

// The split is at the last slash, which belongs to neither part: /etc gives an empty directory and
// not a slash, and a/ gives the directory a with an empty base.
TEST(FilePaths, SplitDirAndBase) {
  struct Case {
    const char *path, *dir, *base;
  } cases[] = {{"/etc", "", "etc"}, {"a", "", "a"}, {"/a/b/c", "/a/b", "c"}, {"a/", "a", ""}};
  for (const Case &c : cases) {
    char *dir = nullptr, *base = nullptr;
    File_SplitDirAndBase(c.path, &dir, &base);
    EXPECT_STREQ(dir, c.dir) << c.path;
    EXPECT_STREQ(base, c.base) << c.path;
    free(dir);
    free(base);
  }
  char *base = nullptr;
  // An output that is not wanted may be passed as null.
  File_SplitDirAndBase("/x/y", nullptr, &base);
  EXPECT_STREQ(base, "y");
  free(base);
}

TEST_F(FileTest, FullPathAndSimpleTests) {
  // An absolute path comes back as it was, with .. left unresolved; only a relative one gets the
  // current directory in front.
  char *p = File_FullPath("/a/../b");
  EXPECT_STREQ(p, "/a/../b");
  free(p);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  p = File_FullPath("x");
  EXPECT_EQ(std::string(p), dir_ + "/x");
  free(p);
  // An empty path gives the current directory itself, with no slash added at the end.
  p = File_FullPath("");
  EXPECT_EQ(std::string(p), dir_);
  free(p);
  ASSERT_EQ(chdir(cwd), 0);

  std::string f = Write("f", "12345");
  EXPECT_TRUE(File_PathExists(f.c_str()));
  EXPECT_TRUE(File_IsPlainFile(f.c_str()));
  EXPECT_FALSE(File_IsDir(f.c_str()));
  EXPECT_TRUE(File_IsDir(dir_.c_str()));
  EXPECT_TRUE(File_IsAbsolute("/x"));
  EXPECT_FALSE(File_IsAbsolute("x"));
  EXPECT_EQ(File_SizeOfPath(f.c_str()), 5);
  // A missing file gives -1, since 0 is a valid size for an empty file.
  EXPECT_EQ(File_SizeOfPath(Path("none").c_str()), -1);
  EXPECT_EQ(FileIO_CheckAccess(f.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE), 0);
  // Code 2 is the general failure whose text comes from errno, not code 6, which has a fixed text
  // for a file not found.
  EXPECT_EQ(FileIO_CheckAccess(Path("none").c_str(), FILEIO_ACCESS_EXISTS), 2);
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(File_ModTime(f.c_str()), static_cast<int64_t>(st.st_mtime));
  EXPECT_EQ(File_GetModTime(Path("none").c_str()), -1);
  EXPECT_EQ(File_ModTimeText(Path("none").c_str()), nullptr);
  char *text = File_ModTimeText(f.c_str());
  ASSERT_NE(text, nullptr);
  // The text must be a single line, without the newline that ctime puts at its end.
  EXPECT_EQ(strchr(text, '\n'), nullptr);
  free(text);

  EXPECT_TRUE(File_MakeDir(Path("d").c_str()));
  Write("d/one", "");
  Write("d/two", "");
  char **names = nullptr;
  // The count of 2 shows that the . and .. entries are left out. The caller frees each name and
  // then the array.
  ASSERT_EQ(File_ListDir(Path("d").c_str(), &names), 2);
  std::vector<std::string> got = {names[0], names[1]};
  // Directory entries come in no fixed order, so they are sorted before the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  free(names[0]);
  free(names[1]);
  free(names);
  EXPECT_EQ(File_ListDir(Path("none").c_str(), nullptr), -1);
  // The directory still holds two files, so removing it must fail.
  EXPECT_FALSE(File_RemoveDir(Path("d").c_str()));
}

TEST_F(FileTest, FreeSpaceOfPathNotYetCreated) {
  int64_t here = File_GetFreeSpace(dir_.c_str());
  // Neither part of this path exists, so the answer has to come from a directory above it that
  // does.
  int64_t deeper = File_GetFreeSpace(Path("not/yet").c_str());
  EXPECT_GT(here, 0);
  EXPECT_GT(deeper, 0);
  EXPECT_TRUE(File_LargeFilesSupported(Path("any").c_str()));
  char **names = nullptr;
  EXPECT_EQ(File_ListDir(dir_.c_str(), &names), 0);  // the probe file is gone
  // The array is released even though it holds no names.
  free(names);
}

TEST(FileResultText, TableAndCodesOutsideIt) {
  EXPECT_STREQ(FileIO_ResultText(0), "Success");
  EXPECT_STREQ(FileIO_ResultText(3), "The file already exists");
  EXPECT_STREQ(FileIO_ResultText(6), "Could not find the file");
  // The text for code 2 is built from the current errno, so it is set just before the call. The
  // plain variant ignores errno and gives a fixed text.
  errno = ENOENT;
  EXPECT_STREQ(FileIO_ResultText(2), strerror(ENOENT));
  EXPECT_STREQ(FileIO_ResultPlainText(2), "Generic error");
  EXPECT_STREQ(FileIO_ResultPlainText(4), "Failed to lock the file");
  EXPECT_STREQ(FileIO_ResultPlainText(5), "Tried to read beyond the end of the file");
  // These codes lie on both sides of the table, with 8 the first one past its end; they must get
  // the fallback text and not an entry read out of range.
  for (int code : {8, 100, -1, -1000}) {
    EXPECT_STREQ(FileIO_ResultText(code), "XXX Error message not implemented") << code;
    EXPECT_STREQ(FileIO_ResultPlainText(code), "XXX Error message not implemented") << code;
  }
  // Code 7 ends the process, so it runs in a child, which must exit with 1 and print the expected
  // word to standard error.
  EXPECT_EXIT(FileIO_ResultText(7), testing::ExitedWithCode(1), "NOT_IMPLEMENTED");
}

}  // namespace
