// hostsim's control protocol, applied to a simulation.
#include <gtest/gtest.h>

#include <string>

#include "control.h"
#include "hypervisor.h"

namespace {

TEST(HostSimControl, Table) {
  hostsim::Hypervisor hv;
  bool quit = false;
  struct Row {
    const char *line;
    const char *answer;
  } rows[] = {
      {"version 5", "OK"},
      {"pointer 10 -2 0", "OK"},
      {"clipboard 6869", "OK"},
      {"clipboard zz", "ERR unknown or malformed command"},
      {"device cdrom0 3 1", "OK"},
      {"devices", "OK cdrom0:3:1"},
      {"lastgui", "OK none"},
      {"gui 0x401", "OK"},
      {"rpcireply 6162 3120", "OK"},
      {"tclo 7265736574", "OK"},
      {"rpci", "OK"},
      {"guestclip", "OK -"},
      {"limit 2", "OK"},
      {"calls", "OK 0"},
      {"nonsense", "ERR unknown or malformed command"},
      {"", "ERR empty"},
  };
  for (const Row &r : rows) EXPECT_EQ(r.answer, hostsim::Control_Apply(hv, r.line, &quit)) << r.line;
  EXPECT_EQ(5u, hv.version);
  EXPECT_FALSE(hv.grabbed);
  EXPECT_EQ("hi", hv.hostClipboard);
  EXPECT_EQ(0x401u, hv.guiOptions);
  EXPECT_EQ("reset", hv.tcloCommands.front());
  EXPECT_EQ(2u, hv.channelLimit);
  EXPECT_FALSE(quit);
  EXPECT_EQ("OK", hostsim::Control_Apply(hv, "quit", &quit));
  EXPECT_TRUE(quit);
}

TEST(HostSimControl, HexRoundTrip) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string back;
  ASSERT_TRUE(hostsim::FromHex(hostsim::ToHex(all), &back));
  EXPECT_EQ(all, back);
  EXPECT_FALSE(hostsim::FromHex("abc", &back));
}

}  // namespace

// hostsim on an inherited descriptor, driven by raw frames from this test,
// and the test build of the toolbox on the same kind of descriptor.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "support/procs.h"

namespace {

pid_t SpawnHostsimOnFd(int fd, int other) {
  pid_t pid = fork();
  if (pid == 0) {
    close(other);
    dup2(fd, 3);
    std::string prog = BuildDir() + "/tools/hostsim/hostsim";
    execl(prog.c_str(), "hostsim", "--fd", "3", static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

TEST(HostSimFd, AnswersARawVersionFrame) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  pid_t pid = SpawnHostsimOnFd(sv[1], sv[0]);
  close(sv[1]);
  uint8_t op = 0;
  uint64_t regs[7] = {0x4F524B68, ~0x4F524B68u, 0xFFFF000A, 0x5658, 0, 0, 0};
  ASSERT_EQ(1, write(sv[0], &op, 1));
  ASSERT_EQ(static_cast<ssize_t>(sizeof regs), write(sv[0], regs, sizeof regs));
  uint64_t answer[7];
  size_t got = 0;
  while (got < sizeof answer) {
    ssize_t n = read(sv[0], reinterpret_cast<char *>(answer) + got, sizeof answer - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(6u, answer[0]);
  EXPECT_EQ(0x4F524B68u, answer[1]);
  close(sv[0]);
  int st;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
