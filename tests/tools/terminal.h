// The pseudo-terminal of the tools tests that drive a by-hand session.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

// A program on a terminal of its own, as a person runs it: what it writes
// is collected, lines are typed into it. Typed lines are not echoed, so
// that what is awaited is always the program's own output, unless echo is
// asked for: then the output is what a person sees, typed lines among it.
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string> &argv, bool echo = false) {
    struct termios mode = {};
    cfmakeraw(&mode);
    mode.c_iflag |= ICRNL;
    mode.c_oflag |= OPOST | ONLCR;
    mode.c_lflag |= ICANON | ISIG | (echo ? ECHO : 0);
    mode.c_cc[VINTR] = 3;
    mode.c_cc[VEOF] = 4;
    mode.c_cc[VMIN] = 1;
    struct winsize size = {50, 250, 0, 0};
    pid_ = forkpty(&master_, nullptr, &mode, &size);
    if (pid_ == 0) {
      std::vector<char *> cargs;
      for (const std::string &a : argv) cargs.push_back(const_cast<char *>(a.c_str()));
      cargs.push_back(nullptr);
      execv(cargs[0], cargs.data());
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  // Reads until text appears after what the previous wait found (then the
  // next wait starts behind it). The limit only keeps a hung program from
  // hanging the test: reaching it is a failure.
  bool WaitFor(const std::string &text) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
      size_t at = seen_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      if (!ReadSome(limit)) return false;
    }
  }
  // Reads until text appears anywhere in what was written, for output
  // that may come before or after what was awaited; the mark stays.
  bool WaitForAnywhere(const std::string &text) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (seen_.find(text) == std::string::npos) {
      if (!ReadSome(limit)) return false;
    }
    return true;
  }
  void Type(const std::string &line) {
    std::string bytes = line + "\n";
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), write(master_, bytes.data(), bytes.size()));
  }
  // Ctrl-C typed at the terminal: its SIGINT goes to the foreground group.
  void Interrupt() { EXPECT_EQ(1, write(master_, "\x03", 1)); }
  pid_t Pid() const { return pid_; }
  // Reads to the end of the program's output and returns its exit status.
  int Finish() {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (ReadSome(limit)) {
    }
    int ws = 0;
    if (waitpid(pid_, &ws, 0) != pid_) return -1;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return status_;
  }
  const std::string &Seen() const { return seen_; }
  // What came after the last thing waited for.
  std::string Rest() const { return seen_.substr(mark_); }

 private:
  // False at the end of output (the terminal's far side closed) or at the
  // limit.
  bool ReadSome(std::chrono::steady_clock::time_point limit) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          limit - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) {
        seen_.append(buf, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;  // EIO: nothing holds the terminal open any more
    }
  }

  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string seen_;
  size_t mark_ = 0;
};
