/*
 * Starts helper programs for the tests and talks to them over pipes, sockets or a pseudo-terminal.
 * The fixtures share one pattern: fork, exec in the child, close the parent's copy of the child's
 * pipe ends, then poll in short slices until a deadline. Startup is confirmed by what the program
 * prints, a display number for Xvfb and a ready line for hostsim. Destructors signal and reap any
 * child still recorded in pid_, so no process outlives its fixture.
 */
#include "support/procs.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef PELLOR_BUILD_DIR
#define PELLOR_BUILD_DIR "."
#endif

extern char **environ;

namespace {

double Now() {
  // The monotonic clock keeps deadlines steady when the wall clock is changed.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

std::string BuildDir() { return PELLOR_BUILD_DIR; }
std::string ToolboxTestProgram() { return BuildDir() + "/toolbox/pellor-toolbox-test"; }
std::string ToolboxProgram() { return BuildDir() + "/toolbox/pellor-toolbox"; }

TempDir::TempDir() {
  char tmpl[] = "/tmp/tbtestXXXXXX";
  // On failure path_ stays empty, which HostSimProcess checks before it forks and the destructor
  // checks before it removes anything.
  if (mkdtemp(tmpl)) path_ = tmpl;
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
}

Xvfb::Xvfb() {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    // The write end of the pipe survives exec, and the server gets its number as an argument. It
    // prints its display number there, followed by a newline.
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
           "800x600x24", static_cast<char *>(nullptr));
    _exit(127);
  }
  // Without this close the parent would itself hold the pipe open, and a server that died early
  // would never show up as end of file.
  close(fds[1]);
  std::string number;
  double deadline = Now() + 60;
  while (Now() < deadline) {
    pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    char c;
    if (read(fds[0], &c, 1) != 1) break;
    if (c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  // With no number received display_ stays empty and ok() is false, but pid_ is kept so the
  // destructor still reaps the child.
  if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

HostSimProcess::HostSimProcess() {
  int fds[2];
  if (dir_.path().empty() || pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    std::string prog = BuildDir() + "/tools/hostsim/hostsim";
    execl(prog.c_str(), "hostsim", "--dir", dir_.path().c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  double deadline = Now() + 60;
  while (Now() < deadline && line.find('\n') == std::string::npos) {
    pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    char buf[64];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // The whole output so far must be exactly this line. Anything else, including an early exit,
  // leaves ctl_ at -1 and ok() false.
  if (line != "ready\n") return;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir_.path() + "/control.sock";
  // addr is zeroed and the last byte is never copied over, so sun_path stays terminated.
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
    ctl_ = fd;
  } else {
    close(fd);
  }
}

HostSimProcess::~HostSimProcess() {
  if (ctl_ >= 0) close(ctl_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string HostSimProcess::Control(const std::string &line) {
  if (ctl_ < 0) return "ERR no hostsim";
  std::string l = line + "\n";
  if (write(ctl_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "ERR write";
  std::string answer;
  double deadline = Now() + 60;
  while (Now() < deadline) {
    pollfd p = {ctl_, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    char c;
    // Reading byte by byte stops exactly at the newline, so nothing of a later answer is consumed.
    // A closed connection ends the loop too and is reported as a timeout.
    if (read(ctl_, &c, 1) != 1) break;
    if (c == '\n') return answer;
    answer.push_back(c);
  }
  return "ERR timeout";
}

Child::Child(const std::vector<std::string> &argv, const std::vector<std::string> &env, bool pty) {
  pty_ = pty;
  std::vector<std::string> envs;
  for (char **e = environ; *e; ++e) envs.push_back(*e);
  for (const std::string &kv : env) {
    bool remove = kv[0] == '-';
    std::string name = remove ? kv.substr(1) : kv.substr(0, kv.find('='));
    for (auto it = envs.begin(); it != envs.end();) {
      // Comparing with the "=" included keeps a change to PATH from touching PATHEXT. Every old
      // entry of the name is erased before the new one is added, so no duplicate remains.
      if (it->compare(0, name.size() + 1, name + "=") == 0) {
        it = envs.erase(it);
      } else {
        ++it;
      }
    }
    if (!remove) envs.push_back(kv);
  }
  int in[2], out[2], err[2];
  // Standard error gets its own pipe even with a pseudo-terminal, so it can be told apart from
  // terminal output and its end can be seen.
  if (pipe(err) != 0) return;
  int master = -1;
  if (pty) {
    pid_ = forkpty(&master, nullptr, nullptr, nullptr);
  } else {
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
  }
  if (pid_ == 0) {
    if (!pty) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
    }
    dup2(err[1], 2);
    close(err[0]);
    std::vector<char *> args, envp;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (auto &e : envs) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    // execve does not search PATH, so argv[0] must be a usable path. Status 127 marks a failed
    // exec, as in a shell.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(err[1]);
  errFd_ = err[0];
  if (pty) {
    in_ = master;
    // The duplicate gives input and output separate descriptors, so CloseStdin can close one while
    // the other is still read.
    outFd_ = dup(master);
  } else {
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    outFd_ = out[0];
  }
}

Child::~Child() {
  // Wait sets pid_ to -1 once it has reaped the child, so a process number that may since have
  // been reused is not signalled here.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, outFd_, errFd_}) {
    if (fd >= 0) close(fd);
  }
}

void Child::Write(const std::string &text) {
  if (in_ >= 0 && write(in_, text.data(), text.size()) < 0) {
  }
}

void Child::CloseStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Child::Pump(int timeoutMs) {
  // poll ignores negative descriptors, so a stream already closed can stay in the array.
  pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (poll(p, 2, timeoutMs) <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    // A hangup must lead to a read as well: it collects what is still buffered and then meets the
    // end of file that closes the descriptor.
    if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = read(p[i].fd, buf, sizeof buf);
    if (n > 0) {
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    } else {
      close(p[i].fd);
      (i == 0 ? outFd_ : errFd_) = -1;
    }
  }
}

bool Child::WaitForOutput(const std::string &text, int seconds, size_t from) {
  double deadline = Now() + seconds;
  // Searches the accumulated output, so text split across two reads is still found. Passing the
  // old output length as from skips earlier matches.
  while (out_.find(text, from) == std::string::npos) {
    if (Now() > deadline || (outFd_ < 0 && errFd_ < 0)) return false;
    Pump(200);
  }
  return true;
}

// Keeps pumping while it waits, since a child blocked on a full pipe would never exit. After the
// exit it goes on until the streams end or time runs out. On a timeout without an exit the status
// stays -1 and the child is left for the destructor.
ProcResult Child::Wait(int seconds) {
  ProcResult r;
  double deadline = Now() + seconds;
  int st = 0;
  bool exited = false;
  while (Now() < deadline) {
    if (!exited && waitpid(pid_, &st, WNOHANG) == pid_) {
      exited = true;
      pid_ = -1;
    }
    Pump(exited ? 20 : 100);
    // A pseudo-terminal stays open on our side; its stderr pipe tells the end.
    if (exited && errFd_ < 0 && (outFd_ < 0 || pty_)) break;
  }
  if (exited) {
    // Exit code 3 gives 3, while death by SIGKILL (9) gives 1009.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
  }
  r.out = out_;
  r.err = err_;
  return r;
}

std::string ShellOutput(const std::string &command, int *status) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// *status receives the raw waitpid value, to be taken apart with WIFEXITED and the like, unlike
// the decoded one of ShellOutput. It is -1 if the pipe could not be made.
std::string RunInChild(const std::function<void()> &body, int *status) {
  *status = -1;
  int out[2];
  if (pipe(out) != 0) return "<no pipe>";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    body();
    // _exit skips the stdio flush, so a body that returns may lose buffered output.
    _exit(3);  // the bodies end through exit
  }
  close(out[1]);
  std::string output;
  char buf[256];
  bool stuck = false;
  for (;;) {
    struct pollfd p = {out[0], POLLIN, 0};
    // The minute applies to each wait for output, not to the whole run, so a child that keeps
    // printing is not cut off.
    if (poll(&p, 1, 60000) <= 0) {  // generous bound
      stuck = true;
      break;
    }
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  // The end of its output is not yet its exit: wait for that, unless it hangs.
  if (stuck) kill(pid, SIGKILL);
  *status = 0;
  waitpid(pid, status, 0);
  return output;
}
