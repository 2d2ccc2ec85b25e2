// Child processes: a spawned program gets its descriptors and arguments, a
// setting naming a program that cannot run falls back to the library's
// bin folder, a program run as root must be the host's own (below the
// library directory, root's, writable by nobody else) and gets a minimal
// environment, a spawn without a program goes on in the child, a spawned
// program connects back to its parent as a peer, and a missing remote
// console ends in one error message.
#include "ipc/ipcchild.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ipc/msgtable.h"
#include "ipc/orkfer.h"
#include "ipc/transport.h"
#include "ipc_fixture.h"
#include "runtime/hostinfo.h"
#include "runtime/msg.h"
#include "runtime/poll.h"
#include "runtime/preference.h"
#include "support/log_capture.h"
#include "support/panic_observe.h"
#include "support/tempdir.h"

namespace {

std::vector<std::string> gPosts;
void RecPost(int, const char *text, const char *) { gPosts.emplace_back(text); }
const MsgCallbacks kRecorders = {RecPost, nullptr, nullptr, nullptr,
                                 nullptr, RecPost, nullptr, nullptr};

// A script that records its arguments, which of the given descriptors it
// holds open, and its environment, in files next to itself.
std::string RecorderScript(const std::string &dir) {
  return "#!/bin/sh\n"
         "echo \"$@\" > " + dir + "/args\n"
         "for fd in $FDS_TO_CHECK; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done > " +
         dir + "/open\n"
         "env > " + dir + "/env\n";
}

std::string WaitForFile(const std::string &path) {
  for (int i = 0; i < 2000 && !PathExists(path); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return ReadFileBytes(path);
}

int WaitChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// The child's exit status, or -1 (and the child killed) when it has not
// ended within 20 s.
int WaitChildBounded(pid_t pid) {
  int64_t deadline = Hostinfo_MonotonicUs() + 20 * 1000000ll;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Hostinfo_MonotonicUs() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

class IPCChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Msg_Teardown();
    Msg_SetCallbacks(&kRecorders);
    gPosts.clear();
    lib_ = tmp_.Path("lib");
    ASSERT_TRUE(WriteFileBytes(tmp_.Path("host-config"), "libdir = \"" + lib_ + "\"\n"));
  }
  void TearDown() override {
    Preference_SaveAndFree();
    Msg_Teardown();
    unsetenv("FDS_TO_CHECK");
  }
  void LoadPrefs(const std::string &userLines) {
    ASSERT_TRUE(LoadPreferencesIn(tmp_, userLines));
  }
  // Spawns the thread "worker" from the program "worker-bin" without further
  // arguments; null unless this is the parent with a new thread.
  IPCThread *SpawnWorker(bool asRoot) {
    IPCThreadDesc desc;
    IPC_InitThreadDesc(&desc, "worker", 4, 0x100, false);
    char *argv[] = {const_cast<char *>("worker"), nullptr};
    int childChannel = -1;
    IPCThread *t =
        IPC_SpawnThread(&desc, nullptr, "worker-bin", argv, asRoot, nullptr, &childChannel);
    return t != IPC_SPAWNED_CHILD ? t : nullptr;
  }
  // Writes an executable script and sets its owner and mode.
  std::string Script(const std::string &name, const std::string &body, mode_t mode = 0755,
                     uid_t owner = 0) {
    std::string path = tmp_.Write(name, body);
    chmod(path.c_str(), mode);
    EXPECT_EQ(chown(path.c_str(), owner, 0), 0);
    return path;
  }

  TempDir tmp_;
  std::string lib_;
  IPCProcess ipc_;
};

TEST_F(IPCChildTest, BinPathUsesTheHostLibraryDirectory) {
  LoadPrefs("");
  char *path = IPC_BinPath("vmx");
  EXPECT_EQ(std::string(path), lib_ + "/bin/vmx");
  free(path);
}

TEST_F(IPCChildTest, SpawnedProgramGetsItsDescriptorsAndArguments) {
  std::string out = tmp_.Path("out");
  ASSERT_TRUE(WriteFileBytes(out + "/.keep", ""));
  std::string script = Script("worker.sh", RecorderScript(out));
  LoadPrefs("thread.worker = \"" + script + "\"\n");
  int inherited[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, inherited), 0);
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "worker", 4, 0x100, false);
  char *argv[] = {const_cast<char *>("worker"), const_cast<char *>("x1"),
                  const_cast<char *>("x2"), nullptr};
  int second = -1;
  int childChannel = -1;
  // The child's descriptor numbers are not known yet: it checks a range.
  std::string fds;
  for (int fd = 3; fd < 64; fd++) fds += std::to_string(fd) + " ";
  setenv("FDS_TO_CHECK", fds.c_str(), 1);
  LogCapture log;
  IPCThread *t =
      IPC_SpawnThread(&desc, inherited, "worker-bin", argv, false, &second, &childChannel);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(t, IPC_SPAWNED_CHILD);
  EXPECT_GT(t->pid, 0);
  EXPECT_GE(second, 0);
  EXPECT_EQ(WaitChild(t->pid), 0);
  std::string args = WaitForFile(out + "/args");
  int a, b, d;
  char rest[64] = "";
  ASSERT_EQ(sscanf(args.c_str(), "-A %d -B %d -D %d %63[^\n]", &a, &b, &d, rest), 4) << args;
  EXPECT_EQ(b, inherited[0]);
  EXPECT_STREQ(rest, "x1 x2");
  std::string open = " " + ReadFileBytes(out + "/open");
  for (int fd : {a, b, d}) EXPECT_NE(open.find(" " + std::to_string(fd) + " "), std::string::npos);
  EXPECT_TRUE(log.Contains("Creating thread 'worker', type 4 from worker-bin, pid="));
  close(inherited[0]);
  close(inherited[1]);
  close(second);
}

// A child holds only what was handed to it: not the parent's end of an
// earlier child's link nor that child's second channel, which would keep the
// earlier child from seeing its parent close.
TEST_F(IPCChildTest, ChildGetsNoDescriptorOfAnotherChild) {
  std::string firstOut = tmp_.Path("first");
  std::string secondOut = tmp_.Path("second");
  ASSERT_TRUE(WriteFileBytes(firstOut + "/.keep", ""));
  ASSERT_TRUE(WriteFileBytes(secondOut + "/.keep", ""));
  LoadPrefs("thread.first = \"" + Script("first.sh", RecorderScript(firstOut)) +
            "\"\nthread.second = \"" + Script("second.sh", RecorderScript(secondOut)) + "\"\n");
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "first", 4, 0x100, false);
  char *argv[] = {const_cast<char *>("child"), nullptr};
  int firstChannel = -1;
  int childChannel = -1;
  IPCThread *first =
      IPC_SpawnThread(&desc, nullptr, "first-bin", argv, false, &firstChannel, &childChannel);
  ASSERT_NE(first, IPC_SPAWNED_CHILD);
  int firstLink = first->transport->conn->fd;
  setenv("FDS_TO_CHECK", (std::to_string(firstLink) + " " + std::to_string(firstChannel)).c_str(),
         1);
  IPC_InitThreadDesc(&desc, "second", 4, 0x100, false);
  IPCThread *second = IPC_SpawnThread(&desc, nullptr, "second-bin", argv, false, nullptr,
                                      &childChannel);
  ASSERT_NE(second, IPC_SPAWNED_CHILD);
  EXPECT_EQ(WaitChild(first->pid), 0);
  EXPECT_EQ(WaitChild(second->pid), 0);
  WaitForFile(secondOut + "/env");
  EXPECT_EQ(ReadFileBytes(secondOut + "/open"), "");
  for (int fd : {firstLink, firstChannel}) {
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  }
  close(firstChannel);
}

// The children of this process, those that ended and wait to be reaped too.
std::vector<pid_t> ChildrenOfThisProcess() {
  std::vector<pid_t> pids;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (struct dirent *e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string stat = ReadFileBytes(std::string("/proc/") + e->d_name + "/stat");
    size_t close = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    if (close != std::string::npos &&
        sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) {
      pids.push_back(atoi(e->d_name));
    }
  }
  closedir(proc);
  return pids;
}

TEST_F(IPCChildTest, ChildrenAreReapedOnceTheyEnd) {
  // A test before this one may leave a child of its own still ending.
  std::vector<pid_t> before = ChildrenOfThisProcess();
  std::string bin = tmp_.Path("bin");
  Script("bin/pellor-console", "#!/bin/sh\nexit 0\n");
  LoadPrefs("thread.worker = \"" + Script("quick.sh", "#!/bin/sh\nexit 0\n") + "\"\n");
  IPCThread *t = SpawnWorker(false);
  ASSERT_NE(t, nullptr);
  IPC_SetDisconnectCallback(t, [](IPCThread *, void *, bool) {}, nullptr);
  // A remote console that starts, and one that cannot.
  std::string oldPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
  ASSERT_TRUE(WriteFileBytes(tmp_.Path("emptybin/.keep"), ""));
  for (const std::string &path : {bin, tmp_.Path("emptybin")}) {
    setenv("PATH", path.c_str(), 1);
    IPC_LaunchRemoteConsole("-x");
  }
  setenv("PATH", oldPath.c_str(), 1);
  std::vector<pid_t> children;
  for (pid_t pid : ChildrenOfThisProcess()) {
    if (std::find(before.begin(), before.end(), pid) == before.end()) children.push_back(pid);
  }
  EXPECT_EQ(children.size(), 3u);
  // The main loop reaps them: a reaped child no longer exists at all.
  int64_t deadline = Hostinfo_MonotonicUs() + 20 * 1000000ll;
  auto reaped = [&] {
    for (pid_t pid : children) {
      if (kill(pid, 0) == 0 || errno != ESRCH) return false;
    }
    return true;
  };
  while (!reaped() && Hostinfo_MonotonicUs() < deadline) Poll_Run(false, nullptr, 0, 20000);
  EXPECT_TRUE(reaped());
}

TEST_F(IPCChildTest, ProgramThatCannotRunFallsBackToTheLibraryBinFolder) {
  std::string out = tmp_.Path("out");
  ASSERT_TRUE(WriteFileBytes(out + "/.keep", ""));
  Script("lib/bin/worker-bin", RecorderScript(out));
  LoadPrefs("thread.worker = \"" + tmp_.Path("missing") + "\"\n");
  IPCThread *t = SpawnWorker(false);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitChild(t->pid), 0);
  std::string args = WaitForFile(out + "/args");
  EXPECT_EQ(args.rfind("-A ", 0), 0u) << args;
  EXPECT_EQ(args.find("-B"), std::string::npos);
}

TEST_F(IPCChildTest, RootRunsOnlyTheHostsOwnProgramsWithAMinimalEnvironment) {
  LoadPrefs("");
  std::string out = tmp_.Path("out");
  ASSERT_TRUE(WriteFileBytes(out + "/.keep", ""));
  std::string good = Script("lib/bin/good", RecorderScript(out));
  std::string outside = Script("elsewhere/prog", RecorderScript(out));
  std::string loose = Script("lib/bin/loose", RecorderScript(out), 0777);
  std::string foreign = Script("lib/bin/foreign", RecorderScript(out), 0755, 65534);
  char *argv[] = {const_cast<char *>("prog"), nullptr};
  LogCapture log;
  for (const std::string &p : {outside, loose, foreign, tmp_.Path("lib/bin/none")}) {
    errno = 0;
    EXPECT_EQ(IPC_ExecAs(p.c_str(), argv, true), -1) << p;
    EXPECT_EQ(errno, EPERM) << p;
  }
  EXPECT_EQ(log.Count("IPC_ExecAs: refusing"), 4u);
  EXPECT_FALSE(PathExists(out + "/args"));

  setenv("IPCCHILD_MARKER", "leak", 1);
  pid_t pid = fork();
  if (pid == 0) {
    IPC_ExecAs(good.c_str(), argv, true);
    _exit(3);
  }
  EXPECT_EQ(WaitChild(pid), 0);
  unsetenv("IPCCHILD_MARKER");
  std::string env = WaitForFile(out + "/env");
  EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("IPCCHILD_MARKER"), std::string::npos) << env;
  EXPECT_EQ(env.find("ASAN_OPTIONS"), std::string::npos) << env;
}

TEST_F(IPCChildTest, RootSpawnIgnoresTheUsersThreadSetting) {
  std::string mine = tmp_.Path("mine");
  std::string host = tmp_.Path("host");
  ASSERT_TRUE(WriteFileBytes(mine + "/.keep", ""));
  ASSERT_TRUE(WriteFileBytes(host + "/.keep", ""));
  std::string userProgram = Script("user/prog", RecorderScript(mine));
  Script("lib/bin/worker-bin", RecorderScript(host));
  LoadPrefs("thread.worker = \"" + userProgram + "\"\n");
  IPCThread *t = SpawnWorker(true);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitChild(t->pid), 0);
  EXPECT_NE(WaitForFile(host + "/args"), "");
  EXPECT_FALSE(PathExists(mine + "/args"));
}

TEST_F(IPCChildTest, SpawnWithoutProgramGoesOnInTheChild) {
  LoadPrefs("");
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "helper", 4, 0x100, false);
  char *argv[] = {const_cast<char *>("helper"), nullptr};
  int childChannel = -1;
  int second = -1;
  LogCapture log;
  IPCThread *t = IPC_SpawnThread(&desc, nullptr, nullptr, argv, false, &second, &childChannel);
  if (t == IPC_SPAWNED_CHILD) {
    // The child: its two channel ends, nothing else of the parent's.
    bool ok = childChannel >= 0 && second >= 0 && fcntl(childChannel, F_GETFD) >= 0;
    _exit(ok ? 0 : 4);
  }
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitChild(t->pid), 0);
  EXPECT_TRUE(log.Contains("Creating thread 'helper', type 4 from self, pid="));
  EXPECT_GE(second, 0);
  close(second);
}

// The id the parent gives for its end of a child's second channel.
int32_t gSecondId = -1;
int32_t SecondThreadID(IPCCall &) { return gSecondId; }

// The child's side end to end: a spawned program takes over its
// descriptors with IPC_InitChild, learns from the parent the ids both sides
// number it, the parent and its second peer by, answers the parent's
// synchronous call, and ends normally when the parent closes the link.
TEST_F(IPCChildTest, ChildConnectsBackAndAnswersItsParent) {
  LoadPrefs(std::string("thread.worker = \"") + IPC_INITCHILD_HELPER_PATH + "\"\n");
  ORKfer_SetHandlerInt(496, 0, SecondThreadID);
  for (bool withSecond : {false, true}) {
    SCOPED_TRACE(withSecond ? "with a second channel" : "parent only");
    std::string out = tmp_.Path(withSecond ? "child2.txt" : "child1.txt");
    IPCThreadDesc desc;
    IPC_InitThreadDesc(&desc, "worker", 4, 0x20000, true);
    char *argv[] = {const_cast<char *>("worker"), const_cast<char *>("--out"), out.data(),
                    nullptr};
    int childChannel = -1;
    int second = -1;
    IPCThread *t = IPC_SpawnThread(&desc, nullptr, "initchild-helper", argv, false,
                                   withSecond ? &second : nullptr, &childChannel);
    ASSERT_NE(t, IPC_SPAWNED_CHILD);
    ASSERT_NE(t, nullptr);
    pid_t pid = t->pid;
    IPC_SetCallTimeout(t, 20 * 1000000ll);
    IPCThread *secondEnd = nullptr;
    if (withSecond) {
      IPCThreadDesc sd;
      IPC_InitThreadDesc(&sd, "worker-ui", 2, 0x40000, true);
      secondEnd = IPC_DeclareThread(&sd, IPC_CreateTransport(IPC_TRANSPORT_FD, second, true));
      ASSERT_NE(secondEnd, nullptr);
      ASSERT_EQ(IPC_StartThread(secondEnd), 0);
      gSecondId = secondEnd->id;
    }
    // The child asks for the ids while it starts; the parent answers them
    // from its dispatch passes.
    bool started = ipc_.PumpUntil([&] {
      return ReadFileBytes(out).find('\n') != std::string::npos ||
             waitpid(pid, nullptr, WNOHANG) != 0;
    });
    std::string report = ReadFileBytes(out);
    EXPECT_TRUE(started) << report;
    int childId = -1, parentId = -1, secondId = -2;
    EXPECT_EQ(sscanf(report.c_str(), "child id %d parent id %d second id %d", &childId, &parentId,
                     &secondId),
              3)
        << report;
    EXPECT_EQ(childId, t->id);
    EXPECT_EQ(parentId, IPC_MyThreadID());
    EXPECT_EQ(secondId, withSecond ? secondEnd->id : -1);

    int32_t answer = -1;
    EXPECT_EQ(ORKfer_Send(177, t, 41, &answer), IPC_SEND_REPLIED);
    EXPECT_EQ(answer, 41);

    IPC_DisconnectThread(t);
    if (secondEnd != nullptr) IPC_DisconnectThread(secondEnd);
    EXPECT_EQ(WaitChildBounded(pid), 0) << ReadFileBytes(out);
    EXPECT_NE(ReadFileBytes(out).find("parent gone\n"), std::string::npos) << ReadFileBytes(out);
  }
}

TEST_F(IPCChildTest, ParentDescriptorIsTheOrkPeers) {
  EXPECT_EQ(IPC_ParentDescriptor(), -1);
  IPCLink *ork = ipc_.Connect("ORK", 1, 0x10000, true);
  EXPECT_EQ(IPC_ParentDescriptor(), ork->thread->transport->conn->fd);
}

TEST_F(IPCChildTest, MissingRemoteConsoleGivesOneErrorMessage) {
  LoadPrefs("");
  std::string oldPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
  ASSERT_TRUE(WriteFileBytes(tmp_.Path("emptybin/.keep"), ""));
  setenv("PATH", tmp_.Path("emptybin").c_str(), 1);
  IPC_LaunchRemoteConsole("-x");
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_EQ(gPosts.size(), 1u);
  EXPECT_NE(gPosts[0].find("Failed to execute pellor-console: No such file or directory.\n"
                           "Please make sure pellor-console has been installed correctly.\n"),
            std::string::npos)
      << gPosts[0];
  EXPECT_NE(gPosts[0].find("Could not launch remote console\n"), std::string::npos);
}

}  // namespace
