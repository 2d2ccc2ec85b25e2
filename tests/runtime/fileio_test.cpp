// File I/O across real descriptors (temporary files, pipes, /dev/full), with
// the platform seam used only to count transfer calls and to make the kernel
// answer short.
#include "runtime/fileio.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/file.h"
#include "runtime/filelock.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace {

// What the counting seam saw: one row per transfer call.
struct Call {
  // Holds 'r' or 'w' for the vector calls and 'p' or 'P' for the positioned read and write.
  char kind;
  int count;
  // The bytes asked for, not the bytes moved: with gShortLimit at 7, a request for 1000 is still
  // recorded as 1000.
  size_t bytes;
};
// The seam takes plain function pointers, which cannot reach the fixture, so the record is global.
// SetUp empties it, and tests empty it again just before a transfer whose calls they count.
std::vector<Call> gCalls;
size_t gShortLimit = 0;  // when non-zero, no read moves more than this

size_t Sum(const struct iovec *iov, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  return total;
}

ssize_t CountingReadv(int fd, const struct iovec *iov, int count) {
  gCalls.push_back({'r', count, Sum(iov, count)});
  // A short answer fills only the start of the first entry, so plain read() is enough. With a
  // limit of 7 and a first entry of 100 bytes, 7 bytes arrive and the caller has to ask again.
  if (gShortLimit != 0 && iov[0].iov_len > gShortLimit) {
    return read(fd, iov[0].iov_base, gShortLimit);
  }
  return readv(fd, iov, count);
}
ssize_t CountingWritev(int fd, const struct iovec *iov, int count) {
  gCalls.push_back({'w', count, Sum(iov, count)});
  return writev(fd, iov, count);
}
ssize_t CountingPread(int fd, void *buf, size_t size, off_t offset) {
  gCalls.push_back({'p', 1, size});
  // The size is cut after the row is recorded, so gCalls keeps what the caller asked for.
  if (gShortLimit != 0 && size > gShortLimit) size = gShortLimit;
  return pread(fd, buf, size, offset);
}
ssize_t CountingPwrite(int fd, const void *buf, size_t size, off_t offset) {
  gCalls.push_back({'P', 1, size});
  return pwrite(fd, buf, size, offset);
}
// A writev that takes only the first entry of what it is given, or only a
// part of it when gShortLimit is set.
ssize_t FirstEntryWritev(int fd, const struct iovec *iov, int count) {
  gCalls.push_back({'w', count, Sum(iov, count)});
  size_t n = iov[0].iov_len;
  if (gShortLimit != 0 && n > gShortLimit) n = gShortLimit;
  // Returning less than the sum of the entries is legal for writev, and this forces the caller to
  // deal with it. Three entries of 50 bytes give 50, or 20 when the limit is 20.
  return write(fd, iov[0].iov_base, n);
}

class FileIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // The call record, the short limit, the coalesce settings and the notice state all outlive a
    // test, so each one is put back here. Otherwise the result of a test would depend on which
    // tests ran before it.
    gCalls.clear();
    gShortLimit = 0;
    FileIOSetCoalesceSettings(true, 5, 16384);  // the configuration's defaults
    FileIOResetBufferedNoticeForTest();
    FileIOPlatform counting = {CountingReadv, CountingWritev, CountingPread, CountingPwrite,
                               nullptr, nullptr};
    FileIOSetPlatform(&counting);
  }
  void TearDown() override {
    FileIOSetPlatform(nullptr);
  }
  std::string Path(const char *name) const { return tmp_.Path(name); }
  // Uses EXPECT because the fatal ASSERT macros only work in functions returning void. After a
  // failed open the test therefore carries on with the descriptor it got back.
  FileIODescriptor Open(const std::string &path, uint32_t access, FileIOOpenAction action) {
    FileIODescriptor fd;
    FileIO_Reset(&fd);
    EXPECT_EQ(FileIO_OpenPath(&fd, path.c_str(), access, action), FILEIO_SUCCESS);
    return fd;
  }

  TempDir tmp_;
  std::string dir_;
};

// Pieces of a pattern that tells every byte's place.
struct Pieces {
  // The strings get their full size before any address is taken, because iov points straight into
  // them. Resizing a string later, or copying the struct, would leave iov pointing at the wrong
  // memory.
  Pieces(int count, size_t size) : data(static_cast<size_t>(count), std::string(size, '\0')) {
    for (int i = 0; i < count; ++i) {
      // Each piece starts seven letters further on than the one before: piece 0 begins with 'A',
      // piece 1 with 'H', and piece 4 with 'C', since 28 % 26 is 2. Swapped or shifted pieces
      // therefore change the joined text.
      for (size_t j = 0; j < size; ++j) data[i][j] = static_cast<char>('A' + (i * 7 + j) % 26);
      iov.push_back({data[i].data(), size});
    }
  }
  std::string Joined() const {
    std::string s;
    for (const auto &d : data) s += d;
    return s;
  }
  std::vector<std::string> data;
  std::vector<struct iovec> iov;
};

TEST_F(FileIOTest, OpenResultsAndTheirTexts) {
  ASSERT_TRUE(WriteFileBytes(Path("present"), "x"));
  const struct {
    const char *name;
    std::string path;
    FileIOOpenAction action;
    FileIOResult result;
  } cases[] = {
      {"create-exclusive on an existing file", Path("present"), FILEIO_OPEN_CREATE_SAFE,
       FILEIO_OPEN_ERROR_EXIST},
      {"open a missing file", Path("missing"), FILEIO_OPEN, FILEIO_FILE_NOT_FOUND},
      {"missing directory", Path("nodir/file"), FILEIO_OPEN_CREATE, FILEIO_FILE_NOT_FOUND},
      {"a directory for writing", dir_, FILEIO_OPEN, FILEIO_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FileIODescriptor fd;
    // The record is deliberately not reset but made to look open, so the checks below pass only if
    // the failed open itself marks it closed.
    fd.posix = 99;
    fd.lockPath = nullptr;
    EXPECT_EQ(FileIO_OpenPath(&fd, c.path.c_str(), FILEIO_OPEN_ACCESS_WRITE, c.action), c.result);
    EXPECT_FALSE(FileIO_IsOpen(&fd));
    EXPECT_EQ(fd.lockPath, nullptr);
  }
  EXPECT_STREQ(FileIO_ResultPlainText(FILEIO_OPEN_ERROR_EXIST), "The file already exists");
  EXPECT_STREQ(FileIO_ResultPlainText(FILEIO_READ_ERROR_EOF),
               "Tried to read beyond the end of the file");
  EXPECT_STREQ(FileIO_ResultPlainText(FILEIO_ERROR), "Generic error");

  // New files are private to their owner.
  FileIODescriptor fd = Open(Path("new"), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE);
  struct stat st;
  ASSERT_EQ(fstat(fd.posix, &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(FileIO_CloseFile(&fd), 0);
}

TEST_F(FileIOTest, ReadAllStopsAtEndOfFileWithTheCount) {
  ASSERT_TRUE(WriteFileBytes(Path("small"), std::string(100, 'z')));
  FileIODescriptor fd = Open(Path("small"), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
  char buf[1024];
  size_t got = 0;
  // The buffer holds 1024 bytes and the file 100, so the call reports the end of the file and
  // still delivers the count.
  EXPECT_EQ(FileIO_ReadAll(&fd, buf, sizeof buf, &got), FILEIO_READ_ERROR_EOF);
  EXPECT_EQ(got, 100u);
  EXPECT_EQ(FileIO_SetPosition(&fd, 10, FILEIO_SEEK_BEGIN), 10);
  // From position 10 the remaining 90 bytes fill the request exactly. Reaching the end without
  // asking for more is a success, not an end-of-file error.
  EXPECT_EQ(FileIO_ReadAll(&fd, buf, 90, &got), FILEIO_SUCCESS);
  EXPECT_EQ(FileIO_Size(&fd), 100);
  FileIO_CloseFile(&fd);
}

TEST_F(FileIOTest, FullDevice) {
  // On Linux every write to this device fails with ENOSPC, which gives a real kernel error without
  // filling a disk.
  int posix = open("/dev/full", O_WRONLY);
  ASSERT_GE(posix, 0);
  FileIODescriptor fd = FileIO_WrapFd(posix, O_WRONLY);
  char buf[512] = {};
  // Starts at a value no correct result has, so the zero checked below must have been stored by
  // the call.
  size_t done = 99;
  errno = 0;
  EXPECT_EQ(FileIO_WriteAll(&fd, buf, sizeof buf, &done), FILEIO_ERROR);
  // The cause must still be in errno when the call returns, so it is checked before any other file
  // call can change it.
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(done, 0u);

  Pieces p(10, 100);
  EXPECT_EQ(FileIO_WriteVector(&fd, p.iov.data(), 10, 1000, &done), FILEIO_ERROR);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(FileIO_WriteVectorAt(&fd, p.iov.data(), 10, 0, 1000), FILEIO_ERROR);
  EXPECT_EQ(FileIO_WriteAt(&fd, buf, sizeof buf, 0), FILEIO_ERROR);
  EXPECT_EQ(FileIO_CloseFile(&fd), 0);
}

TEST_F(FileIOTest, FlushReportsThisDescriptorsOwnResult) {
  FileIODescriptor file = Open(Path("f"), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE);
  EXPECT_EQ(FileIO_Flush(&file), 0);
  FileIO_CloseFile(&file);

  // A pipe cannot be synchronised; a machine-wide sync would have said 0.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  FileIODescriptor fd = FileIO_WrapFd(p[1], O_WRONLY);
  // fsync on a pipe fails with EINVAL, and that failure has to reach the caller.
  EXPECT_EQ(FileIO_Flush(&fd), -1);
  FileIO_CloseFile(&fd);
  // Only the write end belongs to the record, so the read end is closed by hand.
  close(p[0]);
}

TEST_F(FileIOTest, WrapFdFlags) {
  // The 5 is just a number to store: nothing is opened, and these records must not be closed. The
  // access modes are distinct values rather than independent bits, so O_RDWR has to turn into both
  // access flags.
  EXPECT_EQ(FileIO_WrapFd(5, O_RDWR | O_SYNC).flags,
            FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_SYNC);
  EXPECT_EQ(FileIO_WrapFd(5, O_WRONLY).flags, FILEIO_OPEN_ACCESS_WRITE);
  EXPECT_EQ(FileIO_WrapFd(5, O_RDONLY).lockPath, nullptr);
}

TEST_F(FileIOTest, DeleteAfterOpenKeepsTheDataReachable) {
  FileIODescriptor fd = Open(Path("wiper"), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE |
                                                FILEIO_OPEN_DELETE_ASAP,
                             FILEIO_OPEN_CREATE_SAFE);
  // The name is already gone when the open returns. The inode lives on while the descriptor is
  // open, which is why the transfers below still work.
  EXPECT_NE(access(Path("wiper").c_str(), F_OK), 0);
  EXPECT_EQ(FileIO_WriteAt(&fd, "hello", 5, 0), FILEIO_SUCCESS);
  char buf[5];
  EXPECT_EQ(FileIO_ReadAt(&fd, buf, 5, 0), FILEIO_SUCCESS);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_TRUE(FileIO_SetSize(&fd, 2));
  EXPECT_EQ(FileIO_Size(&fd), 2);
  FileIO_CloseFile(&fd);
}

TEST_F(FileIOTest, LockedOpenHoldsTheLockFileForTheRecordsLife) {
  const std::string path = Path("locked");
  ASSERT_TRUE(WriteFileBytes(path, "data"));
  FileIODescriptor fd = Open(path, FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_LOCKED, FILEIO_OPEN);
  ASSERT_NE(fd.lockPath, nullptr);
  EXPECT_EQ(access((path + ".WRITELOCK").c_str(), F_OK), 0);

  // The rival has to be another process, because a process that holds the write lock is granted a
  // shared lock on the same file.
  pid_t pid = fork();
  if (pid == 0) {
    FileIODescriptor other;
    FileIO_Reset(&other);
    FileIOResult r = FileIO_OpenPath(&other, path.c_str(), FILEIO_OPEN_ACCESS_READ |
                                                               FILEIO_OPEN_LOCKED, FILEIO_OPEN);
    // A failed EXPECT in the child would not be seen by the parent, so the verdict travels as the
    // exit status. _exit also keeps the child from running the parent's test cleanup.
    _exit(r == FILEIO_LOCK_FAILED && !FileIO_IsOpen(&other) && other.lockPath == nullptr ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The lock goes with the record even when close() itself fails.
  close(fd.posix);
  // The descriptor was closed behind the record's back, so this close fails with EBADF. The record
  // must be reset and the lock file removed all the same.
  EXPECT_EQ(FileIO_CloseFile(&fd), -1);
  EXPECT_FALSE(FileIO_IsOpen(&fd));
  EXPECT_NE(access((path + ".WRITELOCK").c_str(), F_OK), 0);

  // A failed open gives its lock back.
  FileIODescriptor missing;
  FileIO_Reset(&missing);
  EXPECT_EQ(FileIO_OpenPath(&missing, Path("absent").c_str(),
                            FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_LOCKED, FILEIO_OPEN),
            FILEIO_FILE_NOT_FOUND);
  EXPECT_NE(access((Path("absent") + ".WRITELOCK").c_str(), F_OK), 0);
}

TEST_F(FileIOTest, UnbufferedNoticeIsLoggedOnce) {
  LogCapture log;
  for (int i = 0; i < 2; ++i) {
    FileIODescriptor fd = Open(Path("u"), FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_UNBUFFERED,
                               FILEIO_OPEN_CREATE);
    // The unbuffered flag is dropped from the record, so the flags show how the file was really
    // opened.
    EXPECT_EQ(fd.flags, FILEIO_OPEN_ACCESS_WRITE);
    FileIO_CloseFile(&fd);
  }
  EXPECT_EQ(log.Count("FILEIO: Reverting to buffered IO.\n"), 1u);
}

TEST_F(FileIOTest, CoalescingDecision) {
  const struct {
    const char *name;
    bool enable;
    int count;
    size_t size;
    int callEntries;  // entries in the one readv the kernel sees
  } cases[] = {
      {"ten small pieces", true, 10, 100, 1},
      {"five pieces are not above the count", true, 5, 100, 5},
      {"large pieces", true, 10, 20000, 10},
      {"coalescing off", false, 10, 100, 10},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FileIOSetCoalesceSettings(c.enable, 5, 16384);
    Pieces out(c.count, c.size);
    const std::string path = Path("vec");
    FileIODescriptor fd = Open(path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                               FILEIO_OPEN_CREATE_EMPTY);
    // Emptied before each direction, so that the single row expected afterwards belongs to that
    // one transfer.
    gCalls.clear();
    size_t done = 0;
    ASSERT_EQ(FileIO_WriteVector(&fd, out.iov.data(), c.count, c.count * c.size, &done),
              FILEIO_SUCCESS);
    EXPECT_EQ(done, c.count * c.size);
    ASSERT_EQ(gCalls.size(), 1u);
    // Coalesced pieces reach the kernel as one entry, others keep their own. The count limit is
    // exclusive: with a limit of 5, five pieces stay separate.
    EXPECT_EQ(gCalls[0].count, c.callEntries);
    EXPECT_EQ(gCalls[0].bytes, c.count * c.size);
    EXPECT_EQ(ReadFileBytes(path), out.Joined());

    Pieces in(c.count, c.size);
    // Pieces fills itself with the very pattern expected, so it is overwritten first; otherwise a
    // read that moved nothing would pass. Assigning the same length keeps the buffers that iov
    // points to.
    for (auto &d : in.data) d.assign(d.size(), '.');
    ASSERT_EQ(FileIO_SetPosition(&fd, 0, FILEIO_SEEK_BEGIN), 0);
    gCalls.clear();
    ASSERT_EQ(FileIO_ReadVector(&fd, in.iov.data(), c.count, c.count * c.size, &done),
              FILEIO_SUCCESS);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].count, c.callEntries);
    EXPECT_EQ(in.Joined(), out.Joined());
    FileIO_CloseFile(&fd);
  }
}

TEST_F(FileIOTest, PositionedTransfersAlwaysCoalesce) {
  FileIOSetCoalesceSettings(false, 5, 16384);
  FileIODescriptor fd = Open(Path("at"), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                             FILEIO_OPEN_CREATE_EMPTY);
  Pieces out(2, 30);
  // Offset 10 plus 60 bytes makes the file 70 bytes long, with ten zero bytes in front that the
  // comparison skips. The last read, 60 bytes from offset 40, thus finds only 30.
  ASSERT_EQ(FileIO_WriteVectorAt(&fd, out.iov.data(), 2, 10, 60), FILEIO_SUCCESS);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].kind, 'P');
  EXPECT_EQ(gCalls[0].bytes, 60u);
  EXPECT_EQ(ReadFileBytes(Path("at")).substr(10), out.Joined());

  Pieces in(2, 30);
  gCalls.clear();
  ASSERT_EQ(FileIO_ReadVectorAt(&fd, in.iov.data(), 2, 10, 60), FILEIO_SUCCESS);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(in.Joined(), out.Joined());

  // Reading past the end moves fewer bytes than asked: an error.
  EXPECT_EQ(FileIO_ReadVectorAt(&fd, in.iov.data(), 2, 40, 60), FILEIO_ERROR);
  FileIO_CloseFile(&fd);
}

TEST_F(FileIOTest, ShortReadsThatAreNotTheEndAreReadOn) {
  const std::string path = Path("short");
  Pieces out(10, 100);
  ASSERT_TRUE(WriteFileBytes(path, out.Joined()));
  gShortLimit = 7;
  FileIODescriptor fd = Open(path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);

  Pieces in(10, 100);
  size_t done = 0;
  EXPECT_EQ(FileIO_ReadVector(&fd, in.iov.data(), 10, 1000, &done), FILEIO_SUCCESS);
  EXPECT_EQ(done, 1000u);
  EXPECT_EQ(in.Joined(), out.Joined());
  // One call cannot have been enough, which proves that the short limit really took effect.
  EXPECT_GT(gCalls.size(), 1u);

  Pieces at(10, 100);
  EXPECT_EQ(FileIO_ReadVectorAt(&fd, at.iov.data(), 10, 0, 1000), FILEIO_SUCCESS);
  EXPECT_EQ(at.Joined(), out.Joined());

  // The real end of the file still ends the read, with the bytes read.
  EXPECT_EQ(FileIO_SetPosition(&fd, 950, FILEIO_SEEK_BEGIN), 950);
  EXPECT_EQ(FileIO_ReadVector(&fd, in.iov.data(), 10, 1000, &done), FILEIO_READ_ERROR_EOF);
  // 1000 bytes are asked for at position 950 of a 1000-byte file, so 50 are left to deliver.
  EXPECT_EQ(done, 50u);
  FileIO_CloseFile(&fd);
}

TEST_F(FileIOTest, PartialVectorWrites) {
  // Keeps the three entries separate on their way to writev, since a single joined buffer would
  // leave no boundary between entries to stop at.
  FileIOSetCoalesceSettings(false, 5, 16384);
  FileIOPlatform firstOnly = {nullptr, FirstEntryWritev, nullptr, nullptr, nullptr, nullptr};
  FileIOSetPlatform(&firstOnly);
  const std::string path = Path("partial");
  FileIODescriptor fd = Open(path, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_EMPTY);

  // Stopping between entries: the rest is written by further calls.
  Pieces p(3, 50);
  size_t done = 0;
  EXPECT_EQ(FileIO_WriteVector(&fd, p.iov.data(), 3, 150, &done), FILEIO_SUCCESS);
  EXPECT_EQ(done, 150u);
  // Each call takes one 50-byte entry, so 150 bytes need three calls.
  EXPECT_EQ(gCalls.size(), 3u);
  EXPECT_EQ(ReadFileBytes(path), p.Joined());

  // Stopping inside an entry is an error, with the count written.
  gShortLimit = 20;
  EXPECT_EQ(FileIO_WriteVector(&fd, p.iov.data(), 3, 150, &done), FILEIO_ERROR);
  // The first entry is 50 bytes long and the limit stops the write 20 bytes into it.
  EXPECT_EQ(done, 20u);
  FileIO_CloseFile(&fd);
}

TEST_F(FileIOTest, VectorTotalComesFromTheEntries) {
  const std::string path = Path("total");
  FileIODescriptor fd = Open(path, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_EMPTY);
  Pieces p(10, 10);
  size_t done = 0;
  // A caller total far above what the entries hold writes only their bytes.
  EXPECT_EQ(FileIO_WriteVector(&fd, p.iov.data(), 10, 100000, &done), FILEIO_SUCCESS);
  EXPECT_EQ(done, 100u);
  // Offset 100 is where the first write ended, so the file must hold the pattern twice with no
  // gap.
  EXPECT_EQ(FileIO_WriteVectorAt(&fd, p.iov.data(), 10, 100, 100000), FILEIO_SUCCESS);
  EXPECT_EQ(ReadFileBytes(path), p.Joined() + p.Joined());
  FileIO_CloseFile(&fd);
}

TEST_F(FileIOTest, EmptyVectors) {
  FileIODescriptor fd = Open(Path("empty"), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                             FILEIO_OPEN_CREATE_EMPTY);
  size_t done = 7;
  // With no entries the sequential calls report an error while the positioned ones succeed, and
  // neither kind reaches the kernel.
  EXPECT_EQ(FileIO_ReadVector(&fd, nullptr, 0, 0, &done), FILEIO_ERROR);
  EXPECT_EQ(FileIO_WriteVector(&fd, nullptr, 0, 0, &done), FILEIO_ERROR);
  EXPECT_EQ(FileIO_ReadVectorAt(&fd, nullptr, 0, 0, 0), FILEIO_SUCCESS);
  EXPECT_EQ(FileIO_WriteVectorAt(&fd, nullptr, 0, 0, 0), FILEIO_SUCCESS);
  EXPECT_TRUE(gCalls.empty());
  FileIO_CloseFile(&fd);
}

TEST_F(FileIOTest, PrivilegedOpenRaisesOnlyAroundTheOpen) {
  struct passwd *nobody = getpwnam("nobody");
  if (getuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root to become another user";
  // Copied out because getpwnam returns static storage that a later lookup may overwrite.
  uid_t uid = nobody->pw_uid;
  const std::string path = Path("rootonly");
  ASSERT_TRUE(WriteFileBytes(path, "secret"));
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  // The directory must let the other user through, so that the refusal below comes from the file's
  // own mode.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  // Changing user ids affects the whole process, so it happens in a child, and each exit code from
  // 10 to 14 names the step that failed.
  pid_t pid = fork();
  if (pid == 0) {
    // Real and effective id nobody, root kept only as the saved id.
    if (setresuid(uid, uid, 0) != 0) _exit(10);
    FileIODescriptor fd;
    FileIO_Reset(&fd);
    if (FileIO_OpenPath(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) != FILEIO_ERROR) {
      _exit(11);
    }
    if (FileIO_OpenPath(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_PRIVILEGED,
                        FILEIO_OPEN) != FILEIO_SUCCESS) {
      _exit(12);
    }
    if (geteuid() != uid) _exit(13);
    char buf[6];
    // Permission is checked when a file is opened, so reading works after the effective id has
    // gone back to nobody.
    if (FileIO_ReadAll(&fd, buf, 6, nullptr) != FILEIO_SUCCESS) _exit(14);
    FileIO_CloseFile(&fd);
    _exit(0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
