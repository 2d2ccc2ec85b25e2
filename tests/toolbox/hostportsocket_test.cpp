// The test build's call port over a socket to hostsim. A real port
// instruction cannot be cut short by a signal, so neither may its stand-in:
// the program's signal handlers do not ask for restarted system calls.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "toolbox/testport/hostportsocket.h"

namespace {

std::atomic<int> gCaught{0};
void Caught(int) { gCaught++; }

// The scheduler's view of a thread: 'S' once it sleeps in a call.
char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

TEST(HostPortSocket, ASignalDuringACallDoesNotLoseTheHost) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  HostPortSocket_UseFd(sv[0]);
  struct sigaction action {}, saved{};
  action.sa_handler = Caught;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // as the program installs its handlers
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

  std::atomic<pid_t> tid{0};
  HostPort_Regs regs{};
  regs.eax = kHostPortMagic;
  regs.ecx = 10;
  pthread_t caller{};
  std::thread t([&] {
    caller = pthread_self();
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    kHostPortSocketBackend.call(&regs);
  });

  unsigned char request[1 + 7 * 8];
  ASSERT_EQ(recv(sv[1], request, sizeof request, MSG_WAITALL),
            static_cast<ssize_t>(sizeof request));
  EXPECT_EQ(request[0], 0);
  // The caller has sent its call; once it sleeps it is waiting for the
  // answer, and the signal lands inside that wait.
  while (ThreadState(tid) != 'S') usleep(1000);
  pthread_kill(caller, SIGUSR1);
  while (gCaught == 0) usleep(1000);

  uint64_t answer[7] = {6, kHostPortMagic, 2, 0, 0, 0, 0};
  ASSERT_EQ(write(sv[1], answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
  t.join();
  EXPECT_EQ(regs.eax, 6u);
  EXPECT_EQ(regs.ebx, kHostPortMagic);
  EXPECT_EQ(regs.ecx, 2u);

  sigaction(SIGUSR1, &saved, nullptr);
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
