// Starting the other end of a session (tools/common/peerspawn.h): the child
// program gets its end of the socketpair, and a child that ends before it
// runs the program, whatever step failed, is told as not started instead
// of being taken for a session.
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "common/peerspawn.h"

namespace {

// While set, a forked child loses every socket it inherited before it can
// hand its end over: the step between the fork and the exec fails.
bool gLoseSockets = false;

void LoseSocketsInChild() {
  if (!gLoseSockets) return;
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) close(fd);
  }
}

// Reads fd to its end.
std::string ReadAll(int fd) {
  std::string all;
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

TEST(PeerSpawn, TheChildGetsItsEndInPlaceOrAppended) {
  struct Case {
    std::vector<std::string> argv;
    PeerSpawnFd where;
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "echo here >&{fd}"}, PeerSpawnFd::kInPlace},
      // sh -c SCRIPT NAME ARGS: "--fd N" become $1 and $2.
      {{"/bin/sh", "-c", "echo here >&$2", "sh"}, PeerSpawnFd::kAppended},
  };
  for (const Case &c : cases) {
    pid_t child = -1;
    std::string why;
    int fd = PeerSpawn_Start(c.argv, c.where, &child, &why);
    ASSERT_GE(fd, 0) << why;
    ASSERT_GT(child, 0);
    EXPECT_EQ("here\n", ReadAll(fd)) << c.argv[2];
    close(fd);
    int ws = 0;
    ASSERT_EQ(child, waitpid(child, &ws, 0));
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << c.argv[2];
  }
}

// The child's end cannot be handed over (its socket is gone in the child):
// the child ends without running the program, and the parent is told so
// with the system's reason, holds no pid and no descriptor.
TEST(PeerSpawn, AChildThatFailsBeforeItsExecIsToldAsNotStarted) {
  static bool registered = pthread_atfork(nullptr, nullptr, LoseSocketsInChild) == 0;
  ASSERT_TRUE(registered);
  pid_t child = 0;
  std::string why;
  gLoseSockets = true;
  int fd = PeerSpawn_Start({"/bin/sh", "-c", "exit 0"}, PeerSpawnFd::kAppended, &child, &why);
  gLoseSockets = false;
  EXPECT_EQ(-1, fd);
  EXPECT_EQ(-1, child);
  EXPECT_EQ("cannot hand /bin/sh its descriptor: " + std::string(strerror(EBADF)), why);
  if (fd >= 0) close(fd);
  // The child was reaped: none is left.
  errno = 0;
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
}

}  // namespace
