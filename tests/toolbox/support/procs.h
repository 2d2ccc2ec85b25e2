// Process fixtures of the toolbox's whole-program tests: an Xvfb on a free
// display, a hostsim process with its control socket, and child processes
// with captured standard streams and deadlines.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// A unique temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Xvfb on a display number it picks itself; stopped on destruction.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  bool ok() const { return pid_ > 0 && !display_.empty(); }
  const std::string &display() const { return display_; }  // ":N"

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// tools/hostsim in a temporary directory; Control sends one line and gives
// the answer line.
class HostSimProcess {
 public:
  HostSimProcess();
  ~HostSimProcess();
  bool ok() const { return ctl_ >= 0; }
  std::string portPath() const { return dir_.path() + "/port.sock"; }
  std::string Control(const std::string &line);

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int ctl_ = -1;
};

struct ProcResult {
  int status = -1;  // exit status, or 1000 + signal, or -1 on timeout
  std::string out, err;
};

// A child process with pipes on its standard streams.
class Child {
 public:
  // env entries "NAME=value" replace or add; "NAME=" with a leading '-'
  // ("-NAME") removes the variable.
  Child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
        bool pty = false);
  ~Child();
  pid_t pid() const { return pid_; }
  void Write(const std::string &text);
  void CloseStdin();
  // Reads standard output (or the terminal) until it holds the text;
  // false at the deadline or end of output.
  bool WaitForOutput(const std::string &text, int seconds = 60, size_t from = 0);
  const std::string &out() const { return out_; }
  // Waits for the exit and collects the rest of the streams.
  ProcResult Wait(int seconds = 60);

 private:
  void Pump(int timeoutMs);
  pid_t pid_ = -1;
  bool pty_ = false;
  int in_ = -1, outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
};

// The standard output of a shell command; its exit status in *status
// (-1 when it did not exit) when asked.
std::string ShellOutput(const std::string &command, int *status = nullptr);

// Runs body, which ends the process, in a forked child whose standard
// output is read back; its wait status in *status. Tk keeps its display
// connection for the life of the process and a child forked with one open
// would share it, so a test that opens a display does so in a child of
// its own.
std::string RunInChild(const std::function<void()> &body, int *status);

// Paths of the built programs.
std::string ToolboxTestProgram();
std::string ToolboxProgram();
std::string BuildDir();
