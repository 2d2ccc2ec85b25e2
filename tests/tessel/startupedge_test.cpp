// tessel refusing to start, as a user sees it: the reason on standard error
// in one line before the usage for arguments it refuses (none at all among
// them), the system's own words when descriptors run out, a log that cannot
// be opened while standard input is an open pipe, an index seed that cannot
// be drawn (the reason the log has), a host name too long to keep, which is
// left out while tessel goes on, and a file-size limit of 0, which stops the
// log and nothing else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "misc/random.h"
#include "tessel/entry.h"
#include "tessel_session.h"

namespace {

struct Ended {
  int status = -1;  // -1: still running when the wait gave up (then killed)
  std::string output;  // standard output and error
};

// Runs tessel directly with args, HOME at dir/home (whose preferences name
// the log dir/home/tessel.log unless prefs says otherwise) and standard
// input from stdinFd (/dev/null when -1); waits up to ms for it to end.
Ended RunTessel(const TempDir &dir, const std::vector<std::string> &args, int ms,
                const std::string &prefs = "", int stdinFd = -1) {
  std::string home = dir.Path("home");
  WriteFileBytes(home + "/.pellor/preferences",
                 prefs.empty() ? "compat.log.filename = \"" + home + "/tessel.log\"\n" : prefs);
  std::string out = dir.Path("tessel.out");
  pid_t pid = fork();
  if (pid == 0) {
    int in = stdinFd >= 0 ? stdinFd : open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(o, 1);
    dup2(o, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    setenv("HOME", home.c_str(), 1);
    std::vector<char *> argv = {const_cast<char *>(TESSEL_PATH)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Ended e;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  struct pollfd p = {pidfd, POLLIN, 0};
  if (pidfd >= 0 && poll(&p, 1, ms) == 1) {
    int ws = 0;
    waitpid(pid, &ws, 0);
    e.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  } else {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (pidfd >= 0) close(pidfd);
  e.output = ReadFileBytes(out);
  return e;
}

const std::string kArgs = std::string("vm=") + kSessionVm + ";hostUUID=h;vmdbPipeHandle=";

struct RefusalCase {
  const char *name;
  std::vector<std::string> args;  // "{fd}": an open descriptor
  const char *reason;             // standard error's first line after "<program>: "
};

// Each refusal writes its reason as the first line on standard error, then
// the usage text, and ends with status 1.
TEST(Refusals, TheReasonComesFirstOnStandardErrorThenTheUsage) {
  const RefusalCase cases[] = {
      {"no arguments", {}, "No hostUUID"},
      {"unknown option", {"-Z"}, "unknown option -Z"},
      {"missing value", {"-H", "{fd}", "-E"}, "option -E needs a value"},
      {"descriptor with trailing characters", {"-H", "7x"}, "-H \"7x\" is not a descriptor number"},
      {"descriptor that is not open", {"-H", "99"}, "-H 99 is not an open descriptor"},
      {"blank option letter", {"- "}, "a blank stands as an option letter"},
      {"virtual machine without -H",
       {"-I", "-@", kArgs + "{fd}"},
       "a virtual machine (vm=) is served over the peer's link, and no -H names one"},
      {"no pipe", {"-H", "{fd}", "-I", "-@", std::string("vm=") + kSessionVm + ";hostUUID=h"},
       "Didn't see vmdbPipeHandle"},
      {"pipe not a number", {"-H", "{fd}", "-I", "-@", kArgs + "5a"},
       "Invalid value for vmdbPipeHandle=5a"},
      {"pipe not open", {"-H", "{fd}", "-I", "-@", kArgs + "99"},
       "vmdbPipeHandle=99 is not an open descriptor"},
      {"a key twice", {"-H", "{fd}", "-I", "-@", kArgs + "{fd};hostUUID=g"},
       "hostUUID= given more than once"},
  };
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::vector<std::string> args;
    for (std::string a : c.args) {
      for (size_t at; (at = a.find("{fd}")) != std::string::npos;) a.replace(at, 4, "0");
      args.push_back(a);
    }
    // Standard input is the open descriptor the arguments name.
    Ended e = RunTessel(dir, args, 30000, "", sv[0]);
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(e.status, 1) << e.output;
    std::string first = e.output.substr(0, e.output.find('\n'));
    EXPECT_EQ(first, std::string(TESSEL_PATH) + ": " + c.reason) << e.output;
    EXPECT_TRUE(Has(e.output, "<flags> [[user@]host:]vm")) << e.output;
    EXPECT_LT(e.output.find(c.reason), e.output.find("<flags>")) << e.output;
  }
}

// The log cannot be opened and standard input is a pipe nobody writes to
// (as under "sleep 30 | tessel ..."): tessel says why and ends at once
// instead of waiting for Enter.
TEST(Refusals, AnUnopenableLogWithAPipeOnStandardInputEndsPromptly) {
  TempDir dir;
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  Ended e = RunTessel(dir, {"-I", "-H", "0", "-@", "vm=5d2a8c1f0b3e4a67;hostUUID=u;vmdbPipeHandle=0"},
                      30000, "compat.log.filename = \"/nonexistent/dir/t.log\"\n", in[0]);
  close(in[0]);
  close(in[1]);
  EXPECT_EQ(e.status, 1) << e.output;
  EXPECT_TRUE(Has(e.output, "Unable to proceed without a log file.")) << e.output;
  EXPECT_FALSE(Has(e.output, "Press \"Enter\" to continue")) << e.output;
}

// Under a descriptor limit the start-up fails where the system refuses a
// descriptor: the user reads the system's reason, and tessel ends with
// status 1 (never an assertion, never "Memory").
TEST(Refusals, RunningOutOfDescriptorsSaysSo) {
  for (int limit : {12, 16, 20}) {
    SCOPED_TRACE(limit);
    TempDir dir;
    std::string wrapper =
        dir.Write("limited.sh", "#!/bin/sh\nulimit -n " + std::to_string(limit) + "\nexec " +
                                    TESSEL_PATH + " \"$@\"\n");
    chmod(wrapper.c_str(), 0755);
    TesselSession s;
    s.program = wrapper;
    s.consoleScript = ConsoleHead() + "close\n";
    s.peerScenario = "expect-close 30000\n";
    TesselResult r = RunTesselSession(dir, s);
    EXPECT_EQ(r.tessel, 1) << r.Explain();
    EXPECT_TRUE(Has(r.tesselOut, ": the database could not be set up: Fail (Too many open files)"))
        << r.Explain();
    EXPECT_TRUE(Has(r.log, "TesselInitVmdb Failed: ret = Fail (Too many open files)")) << r.Explain();
    EXPECT_FALSE(Has(r.tesselOut, "ASSERT")) << r.Explain();
    EXPECT_FALSE(Has(r.log, "ret = Memory")) << r.Explain();
  }
}

// At a file-size limit of 0 not even the log's first line fits: the write
// fails (it must not end tessel by SIGXFSZ), logging stops with one line on
// standard error, and the console is served as ever.
TEST(Refusals, AFileSizeLimitOfZeroStopsTheLogNotTessel) {
  TempDir dir;
  // The limit is tessel's alone: its output goes through a pipe to the file
  // the session reads, as it would reach a terminal.
  std::string wrapper = dir.Write(
      "limited.sh", std::string("#!/bin/bash\nset -o pipefail\n(ulimit -f 0; exec ") +
                        TESSEL_PATH + " \"$@\") 2>&1 | cat\n");
  chmod(wrapper.c_str(), 0755);
  TesselSession s;
  s.program = wrapper;
  s.consoleScript = ConsoleHead() + "show $vm/present/\nclose\n";
  s.peerScenario = "expect-close 30000\n";
  TesselResult r = RunTesselSession(dir, s);
  EXPECT_EQ(r.tessel, 0) << r.Explain();
  EXPECT_EQ(r.console, 0) << r.Explain();
  EXPECT_TRUE(Has(r.consoleOut, "console sees vm/present/ = \"1\"")) << r.Explain();
  const std::string notice = "Log file '" + dir.Path("run/home/tessel.log") +
                             "' reached the file size limit; logging stopped.\n";
  size_t at = r.tesselOut.find(notice);
  EXPECT_NE(at, std::string::npos) << r.Explain();
  if (at != std::string::npos) {
    EXPECT_EQ(r.tesselOut.find(notice, at + 1), std::string::npos) << r.Explain();
  }
}

// The database's index seed cannot be drawn (a source that gives nothing,
// one that is missing): the one line on standard error gives the reason the
// log has, never "Success". tessel's entry runs in a child of the test,
// whose random source is moved.
TEST(Refusals, AnIndexSeedThatCannotBeDrawnSaysWhy) {
  struct SeedCase {
    const char *name;
    const char *source;  // relative: in the test's directory
    const char *reason;
  } cases[] = {
      {"a source that gives nothing", "/dev/null", "No data available"},
      {"a missing source", "none", "No such file or directory"},
  };
  for (const SeedCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string home = dir.Path("home");
    WriteFileBytes(home + "/.pellor/preferences",
                   "compat.log.filename = \"" + home + "/tessel.log\"\n");
    std::string source = c.source[0] == '/' ? c.source : dir.Path(c.source);
    std::string out = dir.Path("tessel.out");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(o, 2);
      setenv("HOME", home.c_str(), 1);
      RandomSetSourceForTest(source.c_str());
      std::string fd = std::to_string(sv[0]);
      std::string db = std::string("vm=") + kSessionVm + ";hostUUID=h;vmdbPipeHandle=" + fd;
      std::vector<std::string> args = {"tessel", "-H", fd, "-I", "-@", db};
      std::vector<char *> argv;
      for (std::string &a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      _exit(Tessel_Main(static_cast<int>(args.size()), argv.data()));
    }
    close(sv[0]);
    close(sv[1]);
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    std::string output = ReadFileBytes(out);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 1) << ws << "\n" << output;
    std::string why = std::string("cannot draw the index seed: ") + c.reason;
    EXPECT_TRUE(Has(output, "tessel: the database could not be set up: Fail (" + why + ")\n"))
        << output;
    std::string log = ReadFileBytes(home + "/tessel.log");
    EXPECT_TRUE(Has(log, "VmdbDb_Alloc: " + why + "\n")) << log;
  }
}

// A host name too long to keep counts as none: logged, and tessel serves
// the console all the same.
TEST(Refusals, AHostNameTooLongIsLeftOut) {
  TempDir dir;
  TesselSession s;
  s.tesselArgs = {"-H", "{ipc}", "-I", "-@",
                  std::string("vm=") + kSessionVm + ";hostUUID=" + kSessionHostUuid +
                      ";hostName=" + std::string(300, 'n') + ";vmdbPipeHandle={pipe}"};
  s.consoleScript = ConsoleHead() + "show $vm/present/\nclose\n";
  s.peerScenario = "expect-close 30000\n";
  TesselResult r = RunTesselSession(dir, s);
  EXPECT_EQ(r.tessel, 0) << r.Explain();
  EXPECT_EQ(r.console, 0) << r.Explain();
  EXPECT_TRUE(Has(r.log, "value of hostName= too long (300 bytes); no host name")) << r.Explain();
  EXPECT_FALSE(Has(r.log, std::string(300, 'n'))) << r.Explain();
}

}  // namespace
