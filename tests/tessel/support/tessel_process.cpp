/*
 * Starts tessel and its peer as two child processes joined by one socket pair, and keeps the far
 * end of a second pair, the database pipe, for the test. The constructor writes the preferences
 * and the scenario before either child starts, since both are read from the test's directory. Exit
 * statuses are collected by Wait, which remembers them, and the destructor kills and reaps what
 * was not waited for. Outputs are read from files on request, so they show what has been written
 * so far.
 */
#include "tessel_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "support/wire_console.h"
#include "tessel_session.h"
#include "vmcfg/vmdbvmcfgid.h"
#include "vmdb/vmdb.h"

namespace {

// Runs argv with standard input from /dev/null and both outputs into out,
// keeping only the descriptors in keep (besides 0 to 2).
pid_t Spawn(const std::vector<std::string> &argv, const std::string &out,
            const std::vector<int> &keep, const std::vector<std::string> &env,
            unsigned long fileSizeLimit = 0) {
  // The parent returns here with the child's pid, or -1 when the fork failed, which started() then
  // reports. The child goes on below and ends in execv or in _exit(127), so a program that cannot
  // be run shows up as status 127.
  pid_t pid = fork();
  if (pid != 0) return pid;
  struct rlimit limit = {fileSizeLimit, fileSizeLimit};
  // Resource limits survive execv, so setting the limit here binds the new program and leaves the
  // test itself alone.
  if (fileSizeLimit != 0 && setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
  int in = open("/dev/null", O_RDONLY);
  int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(in, 0);
  dup2(o, 1);
  dup2(o, 2);
  // A stray copy of a socket's other end in a child would keep that socket open, and its reader
  // would not see end of file when the real owner closes it.
  for (int fd = 3; fd < 1024; ++fd) {
    bool kept = false;
    for (int k : keep) kept = kept || k == fd;
    if (!kept) close(fd);
  }
  // putenv keeps the pointer it is given, so the string is duplicated and not freed.
  for (const std::string &e : env) putenv(strdup(e.c_str()));
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(strdup(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

}  // namespace

TesselProcess::TesselProcess(const TempDir &dir, const TesselProcessOptions &o) : dir_(dir) {
  // Writing to a console pipe whose other end has gone then fails with an error instead of killing
  // the test program. An ignored signal stays ignored across execv, so both children start with it
  // ignored too.
  signal(SIGPIPE, SIG_IGN);
  std::string home = dir.Path("home");
  WriteFileBytes(home + "/.pellor/preferences",
                 "compat.log.filename = \"" + home + "/tessel.log\"\nlog.keep = \"" +
                     (o.keepLog ? "TRUE" : "FALSE") + "\"\n");
  std::string scenario = dir.Write("peer.scenario", o.peerScenario);
  int ipc[2], pipe[2];
  // Returning early leaves both pids at -1, so started() is false and the destructor has nothing
  // to kill.
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ipc) != 0) return;
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pipe) != 0) return;
  std::vector<std::string> tenv = {"HOME=" + home};
  if (o.exitDeliveryMs > 0) {
    tenv.push_back("PELLOR_TEST_ETC=" + dir.Path("etc"));
    tenv.push_back("PELLOR_TEST_EXIT_DELIVERY_MS=" + std::to_string(o.exitDeliveryMs));
  }
  std::vector<std::string> targs = {o.exitDeliveryMs > 0 ? TESSEL_TEST_PATH : TESSEL_PATH, "-H", std::to_string(ipc[0]), "-I", "-@",
                                    std::string("vm=") + kSessionVm + ";hostUUID=" +
                                        kSessionHostUuid + ";hostName=test-host;vmdbPipeHandle=" +
                                        std::to_string(pipe[0])};
  // The child keeps these two descriptors under their present numbers, which is why the numbers
  // can be written into its arguments.
  tessel_ = Spawn(targs, dir.Path("tessel.out"), {ipc[0], pipe[0]}, tenv, o.fileSizeLimit);
  std::vector<std::string> pargs = {ORK_SIM_PATH};
  pargs.insert(pargs.end(), o.peerArgs.begin(), o.peerArgs.end());
  for (const std::string &a : {std::string("--scenario"), scenario, std::string("--transcript"),
                               dir.Path("peer.jsonl"), std::string("--fd"),
                               std::to_string(ipc[1])}) {
    pargs.push_back(a);
  }
  peer_ = Spawn(pargs, dir.Path("peer.out"), {ipc[1]}, {});
  // The children hold their own copies now. Were these left open, neither side would see end of
  // file when the other exits.
  close(ipc[0]);
  close(ipc[1]);
  close(pipe[0]);
  console_ = pipe[1];
}

TesselProcess::~TesselProcess() {
  CloseConsole();
  for (pid_t *pid : {&tessel_, &peer_}) {
    if (*pid > 0) {
      kill(*pid, SIGKILL);
      waitpid(*pid, nullptr, 0);
    }
  }
}

void TesselProcess::CloseConsole() {
  if (console_ >= 0) close(console_);
  // The -1 lets the destructor call this again after a test has closed the console itself.
  console_ = -1;
}

void TesselProcess::Signal(int sig) {
  if (tessel_ > 0) kill(tessel_, sig);
}

int TesselProcess::Wait(pid_t pid, int *status, int ms) {
  // A status once collected is returned again on later calls, when the pid is already -1 and
  // cannot be waited for.
  if (*status >= 0 || pid <= 0) return *status;
  int64_t deadline = WireConsoleNowMs() + ms;
  // The process's descriptor turns readable when it has exited.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    int ws = 0;
    // Asked before the time is checked, so even with ms at 0 a process that has already exited is
    // reaped.
    pid_t r = waitpid(pid, &ws, WNOHANG);
    if (r == pid) {
      *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      break;
    }
    int64_t left = deadline - WireConsoleNowMs();
    if (left <= 0) break;
    if (pidfd >= 0) {
      struct pollfd p = {pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    } else {
      struct pollfd none = {-1, 0, 0};
      poll(&none, 1, 5);  // no process descriptors on this kernel: look again shortly
    }
  }
  if (pidfd >= 0) close(pidfd);
  return *status;
}

int TesselProcess::WaitPeer(int ms) {
  int s = Wait(peer_, &peerStatus_, ms);
  // The process is reaped and its pid may be reused, so neither Signal nor the destructor may send
  // to it any more.
  if (s >= 0) peer_ = -1;
  return s;
}

int TesselProcess::WaitTessel(int ms) {
  int s = Wait(tessel_, &tesselStatus_, ms);
  if (s >= 0) tessel_ = -1;
  return s;
}

std::string TesselProcess::HostPath() {
  char path[VMDB_PATH_BUF_SIZE];
  VmdbVmCfg_HostPath(kSessionHostUuid, path);
  return path;
}

std::string TesselProcess::VmPath() { return std::string("/vm/#") + kSessionVm + "/"; }

std::string TesselProcess::TesselOutput() const { return ReadFileBytes(dir_.Path("tessel.out")); }
std::string TesselProcess::PeerOutput() const { return ReadFileBytes(dir_.Path("peer.out")); }
std::string TesselProcess::Transcript() const { return ReadFileBytes(dir_.Path("peer.jsonl")); }
std::string TesselProcess::Log() const { return ReadFileBytes(dir_.Path("home/tessel.log")); }
bool TesselProcess::LogExists() const { return PathExists(dir_.Path("home/tessel.log")); }

std::string TesselProcess::Explain() const {
  return "--- tessel (status " + std::to_string(tesselStatus_) + ")\n" + TesselOutput() +
         "--- peer (status " + std::to_string(peerStatus_) + ")\n" + PeerOutput() +
         "--- transcript\n" + Transcript() + "--- log\n" + Log();
}
