// tessel-run: starts tessel between a legacy-peer program and a console
// program, the way the product's launcher does: two socketpairs, tessel
// holding one end of each (-H for the peer's link, vmdbPipeHandle= for the
// console's pipe), the peer on the far end of the first and the console on
// the far end of the second. It makes a temporary HOME whose
// .pellor/preferences names the log file, reaps all three with a deadline
// and prints their exit statuses and where the transcripts are: each
// program's standard output and error go to tessel.out, peer.out and
// console.out in the transcript directory. Process
// plumbing only: no wire format and nothing of lib/.
//
//   tessel-run [options] [--args TESSEL-ARGS...] [--peer PROGRAM ARGS...]
//              [--console PROGRAM ARGS...]
//
// Options: --tessel PATH (default: tessel beside tessel-run's build
// directory), --out DIR (transcripts; default a new temporary directory),
// --home DIR (default OUT/home), --pref 'KEY = "VALUE"' (more preference
// lines), --log FILE (the log file; default HOME/tessel.log), --keep-log (the log survives an orderly exit; by default it is
// removed then), --env NAME=VALUE (for tessel), --vm ID, --host-uuid U,
// --host-name N, --cfg PATH (-c), --plain (-I), --deadline SECONDS (default
// 60), --expect T,P,C (the statuses wanted; "-" for any).
// Without --args tessel gets "-H {ipc} [-I] -@ vm=ID;hostUUID=U;hostName=N;
// vmdbPipeHandle={pipe} [-c PATH]". In every argument {ipc} and {pipe} are
// tessel's two descriptors, {fd} the peer's or console's own end, {out} the
// transcript directory and {home} the home directory. A missing --peer or
// --console leaves that far end closed.
// Exit status: 0 when every status matched --expect (or none was given and
// all three ran to an end before the deadline), 1 otherwise, 3 on usage.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string tessel, out, home, log, vm = "00000000c0ffee00", hostUuid = "tessel-run-host",
              hostName = "tessel-run", cfg;
  std::vector<std::string> prefs, env, args, peer, console;
  bool plain = false, hasArgs = false, keepLog = false;
  int deadlineS = 60;
  std::string expect;
};

int Usage(const char *why) {
  fprintf(stderr, "tessel-run: %s\n", why);
  fprintf(stderr,
          "usage: tessel-run [--tessel PATH] [--out DIR] [--home DIR] [--pref LINE]... "
          "[--env N=V]... [--log FILE] [--keep-log] [--vm ID] [--host-uuid U] [--host-name N] [--cfg PATH] [--plain] "
          "[--deadline S] [--expect T,P,C] [--args ARGS...] [--peer PROG ARGS...] "
          "[--console PROG ARGS...]\n");
  return 3;
}

std::string Replace(std::string s, const std::string &key, const std::string &value) {
  for (size_t at = 0; (at = s.find(key, at)) != std::string::npos; at += value.size()) {
    s.replace(at, key.size(), value);
  }
  return s;
}

struct Child {
  const char *role;
  pid_t pid = -1;
  int status = -1;  // exit status, 128+signal, or -1 while running
  bool killed = false;
};

// Runs argv with stdin from /dev/null and stdout/stderr into logPath,
// closing closeFds in the child.
pid_t Start(const std::vector<std::string> &argv, const std::string &logPath,
            const std::vector<int> &closeFds, const std::vector<std::string> &env) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  for (int fd : closeFds) close(fd);
  int in = open("/dev/null", O_RDONLY);
  dup2(in, 0);
  int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(out, 1);
  dup2(out, 2);
  if (out > 2) close(out);
  if (in > 2) close(in);
  for (const std::string &e : env) putenv(strdup(e.c_str()));
  std::vector<char *> cargs;
  for (const std::string &a : argv) cargs.push_back(strdup(a.c_str()));
  cargs.push_back(nullptr);
  execvp(cargs[0], cargs.data());
  fprintf(stderr, "tessel-run: cannot run %s: %s\n", cargs[0], strerror(errno));
  _exit(127);
}

std::string DefaultTessel(const char *self) {
  // tessel-run lives in <build>/tools/tessel-run/; tessel in <build>/.
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(self);
  size_t slash = path.rfind("/tools/tessel-run/");
  return slash != std::string::npos ? path.substr(0, slash) + "/tessel" : "tessel";
}

std::string StatusText(const Child &c) {
  if (c.pid < 0) return "not started";
  if (c.killed) return "killed after the deadline";
  return std::to_string(c.status);
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  std::vector<std::string> *group = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--args") {
      group = &o.args;
      o.hasArgs = true;
      continue;
    }
    if (a == "--peer") {
      group = &o.peer;
      continue;
    }
    if (a == "--console") {
      group = &o.console;
      continue;
    }
    if (group != nullptr) {
      group->push_back(a);
      continue;
    }
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) exit(Usage((a + " needs a value").c_str()));
      return argv[++i];
    };
    if (a == "--tessel") o.tessel = next();
    else if (a == "--out") o.out = next();
    else if (a == "--home") o.home = next();
    else if (a == "--pref") o.prefs.push_back(next());
    else if (a == "--env") o.env.push_back(next());
    else if (a == "--vm") o.vm = next();
    else if (a == "--host-uuid") o.hostUuid = next();
    else if (a == "--host-name") o.hostName = next();
    else if (a == "--cfg") o.cfg = next();
    else if (a == "--plain") o.plain = true;
    else if (a == "--keep-log") o.keepLog = true;
    else if (a == "--log") o.log = next();
    else if (a == "--deadline") o.deadlineS = atoi(next().c_str());
    else if (a == "--expect") o.expect = next();
    else return Usage(("unknown option " + a).c_str());
  }
  signal(SIGPIPE, SIG_IGN);
  if (o.tessel.empty()) o.tessel = DefaultTessel(argv[0]);
  if (o.out.empty()) {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/tessel-run.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return Usage("cannot make a temporary directory");
    o.out = buf.data();
  } else {
    mkdir(o.out.c_str(), 0755);
  }
  if (o.home.empty()) o.home = o.out + "/home";
  if (o.log.empty()) o.log = o.home + "/tessel.log";
  mkdir(o.home.c_str(), 0755);
  mkdir((o.home + "/.pellor").c_str(), 0755);
  {
    std::ofstream prefs(o.home + "/.pellor/preferences");
    prefs << "compat.log.filename = \"" << o.log << "\"\n";
    prefs << "log.keep = \"" << (o.keepLog ? "TRUE" : "FALSE") << "\"\n";
    for (const std::string &p : o.prefs) prefs << p << "\n";
  }

  int ipc[2], pipe[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ipc) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, pipe) != 0) {
    return Usage("cannot make the socketpairs");
  }
  auto fill = [&](const std::string &s, int own) {
    std::string r = Replace(s, "{ipc}", std::to_string(ipc[0]));
    r = Replace(r, "{pipe}", std::to_string(pipe[0]));
    r = Replace(r, "{fd}", std::to_string(own));
    r = Replace(r, "{out}", o.out);
    return Replace(r, "{home}", o.home);
  };

  std::vector<std::string> targs = {o.tessel};
  if (o.hasArgs) {
    for (const std::string &a : o.args) targs.push_back(fill(a, -1));
  } else {
    targs.push_back("-H");
    targs.push_back(std::to_string(ipc[0]));
    if (o.plain) targs.push_back("-I");
    targs.push_back("-@");
    targs.push_back((o.vm.empty() ? "" : "vm=" + o.vm + ";") + "hostUUID=" + o.hostUuid +
                    ";hostName=" + o.hostName + ";vmdbPipeHandle=" + std::to_string(pipe[0]));
    if (!o.cfg.empty()) {
      targs.push_back("-c");
      targs.push_back(o.cfg);
    }
  }
  std::vector<std::string> tenv = {"HOME=" + o.home};
  tenv.insert(tenv.end(), o.env.begin(), o.env.end());

  Child kids[3] = {{"tessel"}, {"peer"}, {"console"}};
  kids[0].pid = Start(targs, o.out + "/tessel.out", {ipc[1], pipe[1]}, tenv);
  if (!o.peer.empty()) {
    std::vector<std::string> pargs;
    for (const std::string &a : o.peer) pargs.push_back(fill(a, ipc[1]));
    kids[1].pid = Start(pargs, o.out + "/peer.out", {ipc[0], pipe[0], pipe[1]}, {});
  }
  if (!o.console.empty()) {
    std::vector<std::string> cargs;
    for (const std::string &a : o.console) cargs.push_back(fill(a, pipe[1]));
    kids[2].pid = Start(cargs, o.out + "/console.out", {ipc[0], ipc[1], pipe[0]}, {});
  }
  close(ipc[0]);
  close(ipc[1]);
  close(pipe[0]);
  close(pipe[1]);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.deadlineS);
  for (;;) {
    bool running = false;
    for (Child &c : kids) {
      if (c.pid < 0 || c.status >= 0) continue;
      int ws = 0;
      if (waitpid(c.pid, &ws, WNOHANG) == c.pid) {
        c.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      } else {
        running = true;
      }
    }
    if (!running) break;
    if (std::chrono::steady_clock::now() > deadline) {
      for (Child &c : kids) {
        if (c.pid < 0 || c.status >= 0) continue;
        kill(c.pid, SIGKILL);
        int ws = 0;
        waitpid(c.pid, &ws, 0);
        c.status = 128 + SIGKILL;
        c.killed = true;
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  bool ok = true;
  std::vector<std::string> want;
  for (size_t at = 0; !o.expect.empty();) {
    size_t comma = o.expect.find(',', at);
    want.push_back(o.expect.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  for (size_t k = 0; k < 3; ++k) {
    Child &c = kids[k];
    printf("%s exit %s\n", c.role, StatusText(c).c_str());
    if (c.killed) ok = false;
    if (k < want.size() && want[k] != "-" && c.pid >= 0 && want[k] != std::to_string(c.status)) {
      ok = false;
    }
  }
  printf("transcripts in %s (tessel.out, peer.out, console.out; log %s)\n", o.out.c_str(),
         o.log.c_str());
  return ok ? 0 : 1;
}
