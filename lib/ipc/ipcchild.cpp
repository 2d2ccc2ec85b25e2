/*
 * Starts peers as child processes and gives such a child its way back to the process that started
 * it. IPC_SpawnThread makes a socket pair and forks: the parent wraps its end in a transport and
 * declares a thread on it, while the child either executes a program through IPC_ExecAs, with the
 * descriptor numbers as arguments, or returns and carries on by itself. IPC_InitChild builds the
 * child's side from such descriptors and then asks the parent for the ids. Pids from both forking
 * functions collect in gChildren, which a periodic main-loop callback empties.
 */
#include "ipc/ipcchild.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/orkfer.h"
#include "ipc/transport.h"
#include "misc/fatal.h"
#include "runtime/config.h"
#include "runtime/cred.h"
#include "runtime/hostinfo.h"
#include "runtime/ipcseam.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "runtime/poll.h"
#include "runtime/preference.h"

extern char **environ;

const char *const IPC_ROOT_ENVIRONMENT[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};

namespace {

constexpr uint32_t kOrkType = 1;
constexpr uint32_t kTrackedTypes = 6;
constexpr int kMsgUIThreadID = 496;
constexpr int kMsgMKSThreadID = 497;
constexpr int32_t kExecFailedCode = 69;
constexpr const char *kConsoleProgram = "pellor-console";
constexpr int32_t kReapPeriodUs = 1000000;

// Children this process started that have not been waited for yet. They
// are reaped from the main loop, so that none is left a zombie for the rest
// of the session, whenever it ends.
std::vector<pid_t> gChildren;

// Asks about each listed pid without blocking; a 0 from waitpid means the child still runs and
// keeps its entry. Waiting for named pids rather than for -1 leaves children started elsewhere in
// the process to their own waiters.
void ReapChildren(void *) {
  auto gone = [](pid_t pid) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    // ECHILD: somebody else waited for it already.
    return r == pid || (r < 0 && errno == ECHILD);
  };
  gChildren.erase(std::remove_if(gChildren.begin(), gChildren.end(), gone), gChildren.end());
  // With nothing left to wait for, the callback takes itself off the loop; WatchChild puts it back
  // with the next child.
  if (gChildren.empty()) {
    Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, ReapChildren, nullptr, POLL_REALTIME);
  }
}

void WatchChild(pid_t pid) {
  gChildren.push_back(pid);
  // Registered afresh: the loop may have been cleared since the last child.
  Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, ReapChildren, nullptr, POLL_REALTIME);
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, ReapChildren, nullptr, POLL_REALTIME,
                   kReapPeriodUs, nullptr);
}

// Gives a value for the effective id alone: -1 is setresuid's way of leaving the real and saved
// ids as they are, which keeps the way back open for RestoreUid.
void SetUidForExec(bool asRoot) {
  Cred_SetResUid(static_cast<uid_t>(-1), asRoot ? 0 : getuid(), static_cast<uid_t>(-1));
}

void RestoreUid(uid_t noted) {
  Cred_SetResUid(static_cast<uid_t>(-1), noted != 0 ? getuid() : 0, static_cast<uid_t>(-1));
}

bool ClearCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

// The error text is taken first because the frees below may disturb errno. fmt must hold exactly
// one %s. Either path may still be null, which free accepts.
[[noreturn]] void SpawnSetupFailed(const char *fmt, char *configPath, char *qualified) {
  Log_Printf(fmt, strerror(errno));
  free(configPath);
  free(qualified);
  NOT_IMPLEMENTED();
}

// The descriptor of a path that may run as root: a regular file below
// <libdir>/bin, owned by root and not writable by group or others. The
// checks are made on the opened file so it cannot be swapped afterwards.
int OpenRootProgram(const char *path) {
  char *libdir = Preference_GetHostStringExpanded("/usr/lib/pellor", "libdir");
  std::string bin = std::string(libdir != nullptr ? libdir : "/usr/lib/pellor") + "/bin";
  free(libdir);
  char realBin[PATH_MAX];
  char realPath[PATH_MAX];
  if (realpath(bin.c_str(), realBin) == nullptr || realpath(path, realPath) == nullptr) {
    Log_Printf("IPC_ExecAs: refusing %s as root: not found\n", path);
    // Set after logging, which may itself change errno; IPC_SpawnThread prints it as the reason
    // the exec failed.
    errno = EPERM;
    return -1;
  }
  // Both paths are resolved by now, so links and dot-dot parts no longer count. The character
  // after the prefix must be a slash, or a sibling folder would pass: with /usr/lib/pellor/bin (19
  // characters) as the folder, /usr/lib/pellor/binx/tool has an x at index 19 and is refused.
  size_t n = strlen(realBin);
  if (strncmp(realPath, realBin, n) != 0 || realPath[n] != '/') {
    Log_Printf("IPC_ExecAs: refusing %s as root: not in %s\n", path, realBin);
    errno = EPERM;
    return -1;
  }
  // O_NOFOLLOW makes the open fail if the last part of the path has become a link since realpath
  // resolved it.
  int fd = open(realPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    Log_Printf("IPC_ExecAs: refusing %s as root: not root's alone\n", path);
    if (fd >= 0) close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

}  // namespace

// The caller frees the result. Without a libdir the answer is null, whereas OpenRootProgram falls
// back to the default folder.
char *IPC_BinPath(const char *program) {
  char *libdir = Preference_GetHostStringExpanded("/usr/lib/pellor", "libdir");
  if (libdir == nullptr) return nullptr;
  std::string path = std::string(libdir) + "/bin/" + program;
  free(libdir);
  return strdup(path.c_str());
}

int IPC_ExecAs(const char *path, char *const *argv, bool asRoot) {
  // A successful exec does not return, so whatever follows the exec calls is the failure path: it
  // has to undo the change of id and still hand the caller the errno of the exec, which close and
  // RestoreUid could overwrite.
  uid_t noted = geteuid();
  int result;
  if (asRoot) {
    int fd = OpenRootProgram(path);
    if (fd < 0) return -1;
    SetUidForExec(true);
    result = fexecve(fd, argv, const_cast<char *const *>(IPC_ROOT_ENVIRONMENT));
    // A script's interpreter opens the program through its descriptor, which
    // must then survive the exec; a binary does not keep it.
    if (result < 0 && errno == ENOENT && ClearCloseOnExec(fd)) {
      result = fexecve(fd, argv, const_cast<char *const *>(IPC_ROOT_ENVIRONMENT));
    }
    int err = errno;
    close(fd);
    errno = err;
  } else {
    SetUidForExec(false);
    result = execve(path, argv, environ);
  }
  int err = errno;
  RestoreUid(noted);
  errno = err;
  return result;
}

// A process of the ORK type has no such parent and gets -1. The descriptor still belongs to the
// transport, so the caller must not close it.
int IPC_ParentDescriptor() {
  if (IPC_MyThreadType() & kOrkType) return -1;
  IPCThread *ork = IPC_FindThreadByType(kOrkType);
  if (ork == nullptr || ork->transport == nullptr || ork->transport->conn == nullptr) return -1;
  return ork->transport->conn->fd;
}

IPCThread *IPC_SpawnThread(const IPCThreadDesc *desc, const int *inherited, const char *program,
                           char *const *argv, bool asRoot, int *secondChannel, int *childChannel) {
  char *configPath = nullptr;
  char *qualified = nullptr;
  if (program != nullptr) {
    char key[4096];
    snprintf(key, sizeof key, "thread.%s", desc->name);
    // A program run as root is named only by the host's own configuration:
    // the per-thread setting (the user's or the virtual machine's) is not
    // consulted for it.
    if (!asRoot) {
      // A process of the ORK type looks the key up in the configuration, others in the
      // preferences; a descriptor named MKS gives the key thread.MKS. While configPath is null,
      // only the qualified path is tried.
      configPath = (IPC_MyThreadType() & kOrkType) ? Config_GetPathName(nullptr, "%s", key)
                                                    : Preference_GetStringExpanded(nullptr, key);
    }
    qualified = IPC_BinPath(program);
    ASSERT(qualified != nullptr);
  }

  int s[2];
  int t[2] = {-1, -1};
  // Close-on-exec, so that no other program this process starts holds a
  // child's link open; the child clears it on the ends it hands on.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0) {
    SpawnSetupFailed("Could not create socket pair: %s\n", configPath, qualified);
  }
  if (secondChannel != nullptr) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, t) != 0) {
      SpawnSetupFailed("Could not create socket pair: %s\n", configPath, qualified);
    }
    // Only the child's end is made non-blocking here. The flag belongs to the open socket rather
    // than to the descriptor number, so it lasts through the exec.
    int flags = fcntl(t[1], F_GETFL);
    if (flags < 0) SpawnSetupFailed("Could not get socket flags: %s!\n", configPath, qualified);
    if (fcntl(t[1], F_SETFL, flags | O_NONBLOCK) != 0) {
      SpawnSetupFailed("Could not make socket non-blocking: %s!\n", configPath, qualified);
    }
  }
  pid_t pid = fork();
  if (pid < 0) SpawnSetupFailed("Could not fork: %s\n", configPath, qualified);

  if (pid > 0) {
    // Each side closes the other's end. A copy of s[1] kept here would hide the child's death,
    // because s[0] reports end of file only once every copy of s[1] is closed.
    close(s[1]);
    if (secondChannel != nullptr) {
      *secondChannel = t[0];
      close(t[1]);
    }
    IPCTransport *transport = IPC_CreateTransport(IPC_TRANSPORT_FD, s[0], true);
    ASSERT(transport != nullptr);
    transport->userName = Hostinfo_CurrentUserName();
    IPCThread *thread = IPC_DeclareThread(desc, transport);
    ASSERT(thread != nullptr);
    // An exact comparison, not a bit test: masks 2 and 7 get no times. lastReceive starts at the
    // spawn time so that it is not zero before anything has arrived.
    if (desc->typeMask == kTrackedTypes) {
      transport->startTime = Hostinfo_MonotonicUs();
      transport->lastReceive = transport->startTime;
    }
    thread->pid = pid;
    WatchChild(pid);
    ASSERT(IPC_StartThread(thread) == 0);
    if (program != nullptr) {
      Log_Printf("Creating thread '%s', type %d from %s, pid=%d\n", desc->name,
                 static_cast<int>(desc->typeMask), program, static_cast<int>(pid));
    } else {
      Log_Printf("Creating thread '%s', type %d from self, pid=%d\n", desc->name,
                 static_cast<int>(desc->typeMask), static_cast<int>(pid));
    }
    free(configPath);
    free(qualified);
    return thread;
  }

  // The child.
  int keep = inherited != nullptr && inherited[0] != -1 ? inherited[0] : -1;
  close(s[0]);
  // Of an inherited pair the first is kept and the second closed; if the first is -1, neither is
  // touched.
  if (keep != -1 && inherited[1] != -1) close(inherited[1]);
  if (t[0] != -1) close(t[0]);

  if (program != nullptr) {
    // Only the descriptors named on the new command line lose close-on-exec. If that fails for one
    // of them the program would be told a number that is no longer open, so the child gives up.
    for (int fd : {s[1], keep, t[1]}) {
      if (fd != -1 && !ClearCloseOnExec(fd)) {
        fprintf(stderr, "Socket %d will close on exec: %s\n", fd, strerror(errno));
        // _exit, here and below, skips the exit handlers and the buffered output that fork copied
        // from the parent and that would otherwise run or appear twice.
        _exit(1);
      }
    }
    std::vector<std::string> words;
    // The link options go between the program name and the caller's own arguments. With argv
    // {"mks", "x"}, s[1] 5, keep 7 and t[1] 9 the command line becomes: mks -A 5 -B 7 -D 9 x.
    words.push_back(argv != nullptr && argv[0] != nullptr ? argv[0] : program);
    words.push_back("-A");
    words.push_back(std::to_string(s[1]));
    if (keep != -1) {
      words.push_back("-B");
      words.push_back(std::to_string(keep));
    }
    if (t[1] != -1) {
      words.push_back("-D");
      words.push_back(std::to_string(t[1]));
    }
    for (size_t i = 1; argv != nullptr && argv[0] != nullptr && argv[i] != nullptr; i++) {
      words.push_back(argv[i]);
    }
    std::vector<char *> vec;
    // The pointers are taken once words is complete, since a growing vector moves its strings and
    // a short text may be stored inside the string object itself.
    for (std::string &w : words) vec.push_back(w.data());
    vec.push_back(nullptr);
    // IPC_ExecAs comes back only on failure, so falling through is the fallback: first the
    // configured path, then the qualified one, then exit code 1.
    if (configPath != nullptr) {
      Log_Printf("Trying thread %s with config name %s\n", desc->name, configPath);
      IPC_ExecAs(configPath, vec.data(), asRoot);
      fprintf(stderr, "Could not execve %s: %s.\n", configPath, strerror(errno));
    }
    Log_Printf("Trying Thread %s with qualified name %s\n", desc->name, qualified);
    IPC_ExecAs(qualified, vec.data(), asRoot);
    fprintf(stderr, "Could not execve %s: %s.\n", qualified, strerror(errno));
    _exit(1);
  }

  // Overwrites the saved program path in place, which cannot grow, so a title longer than the old
  // text is dropped. For argv[0] "mks" the title is "pellor [mks]" and needs 12 characters.
  if (argv != nullptr && argv[0] != nullptr && argv[0][0] != '\0') {
    char title[4096];
    const char *saved = Hostinfo_SavedProgramPath(nullptr);
    int n = snprintf(title, sizeof title, "pellor [%s]", argv[0]);
    if (saved != nullptr && n >= 0 && static_cast<size_t>(n) <= strlen(saved)) {
      char *area = const_cast<char *>(saved);
      memset(area, 0, strlen(saved));
      memcpy(area, title, static_cast<size_t>(n));
    }
  }
  // The child goes on in the caller's code from here. childChannel must not be null in this case,
  // while secondChannel may be.
  if (secondChannel != nullptr) *secondChannel = t[1];
  *childChannel = s[1];
  return IPC_SPAWNED_CHILD;
}

// The order matters: the process's own thread comes first, then the ORK peer, which thereby takes
// the first list slot, where IPC_LearnChildIDs stores the parent's id. The ids are asked for last
// because the questions travel over the started link.
void IPC_InitChild(const IPCThreadDesc *own, const IPCThreadDesc *second, int a, int b,
                   IPCThread **parent, IPCThread **secondThread) {
  IPC_DeclareMyThread(own);
  IPCThreadDesc orkDesc;
  IPC_InitThreadDesc(&orkDesc, "ORK", kOrkType, 0x10000, true);
  IPCTransport *transport = IPC_CreateTransport(IPC_TRANSPORT_FD, a, true);
  ASSERT(transport != nullptr);
  IPCThread *ork = IPC_DeclareThread(&orkDesc, transport);
  ASSERT(ork != nullptr && IPC_StartThread(ork) == 0);
  if (parent != nullptr) *parent = ork;
  IPCThread *other = nullptr;
  if (second != nullptr) {
    IPCTransport *t2 = IPC_CreateTransport(IPC_TRANSPORT_FD, b, true);
    ASSERT(t2 != nullptr);
    other = IPC_DeclareThread(second, t2);
    ASSERT(other != nullptr && IPC_StartThread(other) == 0);
    if (secondThread != nullptr) *secondThread = other;
  }
  IPC_LearnChildIDs(ork);
  if (other != nullptr) {
    int32_t id = -1;
    ORKfer_Send(strcmp(other->threadName, "UI") == 0 ? kMsgUIThreadID : kMsgMKSThreadID, nullptr,
                &id);
    other->id = id;
    other->logicalId = id;
  }
}

void IPC_LaunchRemoteConsole(const char *argument) {
  int p[2];
  // The pipe tells a failed exec from a good one. Both ends close on exec, so a console that
  // starts leaves the parent reading end of file, while a failed exec writes the code and its
  // errno.
  ASSERT(pipe2(p, O_CLOEXEC) == 0);
  pid_t pid = fork();
  if (pid < 0) {
    Msg_Append("@&!*@*@(msg.ipc.forkLocalRemoteUIFailed)Unable to create process: %s\n",
               strerror(errno));
  } else if (pid == 0) {
    close(p[0]);
    Cred_SetResUid(static_cast<uid_t>(-1), getuid(), static_cast<uid_t>(-1));
    execlp(kConsoleProgram, kConsoleProgram, argument, static_cast<char *>(nullptr));
    int32_t report[2] = {kExecFailedCode, errno};
    ssize_t ignored = write(p[1], report, sizeof report);
    (void)ignored;
    _exit(1);
  } else {
    WatchChild(pid);
    // Must come before the read loop: with its own write end open the parent would never see end
    // of file. The -1 keeps the common cleanup below from closing it again.
    close(p[1]);
    p[1] = -1;
    int32_t report[2] = {0, 0};
    size_t got = 0;
    // Collects up to 8 bytes, retrying after signals. A missing program yields {69, ENOENT} and
    // got 8; a started console yields got 0, so no message is added.
    while (got < sizeof report) {
      ssize_t n = read(p[0], reinterpret_cast<char *>(report) + got, sizeof report - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == sizeof report && report[0] == kExecFailedCode) {
      Msg_Append("@&!*@*@(msg.ipc.execLocalRemoteUIFailed)Failed to execute %s: %s.\nPlease make "
                 "sure %s has been installed correctly.\n",
                 kConsoleProgram, strerror(report[1]), kConsoleProgram);
    }
  }
  close(p[0]);
  if (p[1] >= 0) close(p[1]);
  if (Msg_HasPendingText()) {
    Msg_PostF(3, "@&!*@*@(msg.ipc.noLocalRemoteUI)Could not launch remote console\n");
  } else {
    Log_Printf("IPC: forked remote UI with pid %d\n", static_cast<int>(pid));
  }
}
