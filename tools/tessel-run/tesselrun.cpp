// tessel-run: starts tessel between a legacy-peer program and a console
// program, the way the product's launcher does: two socketpairs, tessel
// holding one end of each (-H for the peer's link, vmdbPipeHandle= for the
// console's pipe), the peer on the far end of the first and the console on
// the far end of the second. It makes a temporary HOME whose
// .pellor/preferences names the log file, reaps all three with a deadline
// and prints their exit statuses, which of them failed and why, and where
// the transcripts are: each program's standard output and error go to
// tessel.out, peer.out and console.out in the transcript directory. With
// --interactive the console simulator runs on the terminal instead and the
// peer prints what it receives there (on a terminal both through this
// process, which keeps the console's prompt below what arrives); over TLS
// the default peer gets a throwaway certificate that openssl makes and
// tessel-test trusts. Process plumbing only: no wire format and nothing of
// lib/. The options are kOptions below (--help prints them).
// Exit status: 0 when each program ended as wanted (--expect, else 0) before
// the deadline, 1 when one did not, 3 on a usage error. SIGTERM, SIGHUP and
// SIGINT end the three programs too: the signal is passed on to each, and
// once they have ended (or been killed after kStopGraceS) tessel-run
// reports and ends by it. main runs the stages: the options, the set-up,
// the start of the programs, their supervision and the verdict.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/consoleprompt.h"
#include "common/toolargs.h"

namespace {

const char kDefaultVm[] = "00000000c0ffee00";
const char kDefaultHostUuid[] = "tessel-run-host";
// How long the programs have to end after a stop signal passed on to them.
const int kStopGraceS = 10;

// The signals that end the three programs with this process: each is
// passed on to them, and this process ends by it once they have ended.
const int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

std::string SignalName(int sig) {
  return sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : sig == SIGINT ? "SIGINT"
                                                                               : "signal " + std::to_string(sig);
}

// The first stop signal received, 0 before one.
volatile sig_atomic_t gStopSignal = 0;
// In a by-hand session the terminal's Ctrl-C is the console's own, which
// ends the session as the end of input does; a SIGINT sent to this
// process otherwise is a stop signal like the others.
volatile sig_atomic_t gTerminalInterruptIsConsoles = 0;
void OnStop(int sig, siginfo_t *info, void *) {
  if (sig == SIGINT && gTerminalInterruptIsConsoles && info != nullptr && info->si_code == SI_KERNEL) {
    return;
  }
  if (gStopSignal == 0) gStopSignal = sig;
}

struct Options {
  std::string tessel, out, home, log, vm = kDefaultVm, hostUuid = kDefaultHostUuid,
              hostName = "tessel-run", cfg;
  std::vector<std::string> prefs, env, args, peer, console;
  bool plain = false, tls = false, hasArgs = false, keepLog = false, interactive = false;
  int deadlineS = -1;  // -1: the default (60, none with --interactive); 0: none
  std::string expect;
};

struct OptionHelp {
  const char *flag;
  const char *help;
};

const OptionHelp kOptions[] = {
    {"--tessel PATH", "the program to run (default: tessel of the build tree tessel-run is in)"},
    {"--out DIR", "the transcript directory (default: a new tessel-run.XXXXXX in $TMPDIR or /tmp)"},
    {"--home DIR", "tessel's HOME (default OUT/home)"},
    {"--log FILE", "the log file, written as compat.log.filename into HOME/.pellor/preferences "
                   "(default HOME/tessel.log)"},
    {"--keep-log", "the log survives an orderly exit (log.keep = TRUE; by default it is removed)"},
    {"--pref 'KEY = \"VALUE\"'", "one more line of HOME/.pellor/preferences (repeatable)"},
    {"--env NAME=VALUE", "one more environment variable for tessel (repeatable)"},
    {"--vm ID", "the virtual machine's id, vm= (default 00000000c0ffee00; \"\" for host mode)"},
    {"--host-uuid U", "hostUUID= (default tessel-run-host)"},
    {"--host-name N", "hostName= (default tessel-run)"},
    {"--cfg PATH", "-c PATH, the configuration path (default: none)"},
    {"--plain", "-I: the peer's link without TLS (the default with --interactive)"},
    {"--tls", "the peer's link over TLS, tessel connecting (the default without "
              "--interactive); with --interactive and its default peer, openssl makes a "
              "throwaway authority and the peer's certificate in OUT/tls, the peer accepts "
              "with that certificate, and tessel runs as tessel-test, trusting the authority "
              "through PELLOR_TEST_ETC=OUT/etc, its pellor-console/config naming it as "
              "ssl.trustFile (a --tessel other than tessel-test is refused there: it reads no "
              "PELLOR_TEST_ETC)"},
    {"--deadline SECONDS", "kill what still runs after that long (default 60; 0: none, the default "
                           "with --interactive)"},
    {"--expect T,P,C", "the exit statuses wanted of tessel, peer and console (\"-\" for any; "
                       "default 0,0,0)"},
    {"--interactive", "the console simulator on this terminal with a prompt (default console: "
                      "vmdb-console-sim --interactive; default peer: ork-sim --model vm, powered "
                      "off, with tools/ork-sim/sessions/running.cfg, printing what it receives; "
                      "it serves until tessel closes the link); the link is plain unless --tls "
                      "is given (see there), also with --peer"},
    {"--args ARGS...", "tessel's whole argument list (default: -H {ipc} [-I] -@ "
                       "vm=ID;hostUUID=U;hostName=N;vmdbPipeHandle={pipe} [-c PATH])"},
    {"--peer PROGRAM ARGS...", "the peer on the far end of -H (default: none, the end stays closed)"},
    {"--console PROGRAM ARGS...", "the console on the far end of the pipe (default: none)"},
    {"--help", "this text"},
};

void PrintHelp(FILE *out) {
  fprintf(out,
          "usage: tessel-run [options] [--args TESSEL-ARGS...] [--peer PROGRAM ARGS...]\n"
          "                  [--console PROGRAM ARGS...]\n"
          "Runs tessel between a peer program and a console program, each on the far end\n"
          "of a socketpair, and reports how each of the three ended.\n"
          "Options (before --args, --peer and --console, which take the rest of the line\n"
          "up to the next of them):\n");
  for (const OptionHelp &o : kOptions) {
    fprintf(out, "  %s\n", o.flag);
    std::string line = "     ";
    std::istringstream words(o.help);
    for (std::string w; words >> w;) {
      if (line.size() + w.size() + 1 > 78) {
        fprintf(out, "%s\n", line.c_str());
        line = "     ";
      }
      line += " " + w;
    }
    fprintf(out, "%s\n", line.c_str());
  }
  fprintf(out,
          "In every argument {ipc} and {pipe} become tessel's two descriptors, {fd} the\n"
          "peer's or console's own end, {out} the transcript directory and {home} the\n"
          "home directory.\n"
          "Exit status: 0 when tessel, the peer and the console each ended with the status\n"
          "wanted before the deadline, 1 when one of them did not (the summary says which\n"
          "and why), 3 on a usage error. A SIGTERM, SIGHUP or SIGINT to tessel-run is\n"
          "passed on to the three programs (not the terminal's Ctrl-C in a by-hand\n"
          "session: that is the console's, which ends the session); once they have ended\n"
          "(or been killed %d s later) tessel-run reports and ends by that signal.\n",
          kStopGraceS);
}

int Usage(const std::string &why) {
  fprintf(stderr, "tessel-run: %s (tessel-run --help lists the options)\n", why.c_str());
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
  const char *outFile;
  pid_t pid = -1;
  int status = -1;  // exit status, 128+signal, or -1 while running
  bool killed = false;   // at the deadline
  bool stopped = false;  // by the SIGTERM passed on
  bool onTerminal = false;
};

// Where a program's standard descriptors go: into its output file with
// its input from /dev/null, this process's own (the terminal), or pipes of
// this process (its input from in, or /dev/null when -1; its output and
// errors, in the order written, into out).
struct Stdio {
  enum Kind { kFile, kTerminal, kPipes } kind = kFile;
  int in = -1, out = -1;
};

// In a forked child: runs argv in place of this process, or says why it
// cannot and ends the child with 127.
[[noreturn]] void ExecOrEnd(const std::vector<std::string> &argv) {
  std::vector<char *> cargs;
  for (const std::string &a : argv) cargs.push_back(strdup(a.c_str()));
  cargs.push_back(nullptr);
  execvp(cargs[0], cargs.data());
  fprintf(stderr, "tessel-run: cannot run %s: %s\n", cargs[0], strerror(errno));
  _exit(127);
}

// Runs argv with its standard descriptors as stdio says (its output file
// is logPath), closing closeFds in the child. A program of its own process
// group does not get the terminal's Ctrl-C and never reads from the
// terminal.
// The stop signals are blocked in the caller while it starts the programs:
// a child sent one before its exec ends by it, not by this process's
// handler.
pid_t Start(const std::vector<std::string> &argv, const std::string &logPath,
            const std::vector<int> &closeFds, const std::vector<std::string> &env, Stdio stdio,
            bool ownGroup) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  for (int sig : kStopSignals) signal(sig, SIG_DFL);
  sigset_t stops = StopSignals();
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
  if (ownGroup) setpgid(0, 0);
  for (int fd : closeFds) close(fd);
  if (stdio.kind == Stdio::kPipes) {
    int in = stdio.in >= 0 ? stdio.in : open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(stdio.out, 1);
    dup2(stdio.out, 2);
  } else if (stdio.kind == Stdio::kTerminal && ownGroup) {
    // Out of the terminal's foreground group: it must never read from it.
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    if (in > 0) close(in);
  } else if (stdio.kind == Stdio::kFile) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    if (out > 2) close(out);
    if (in > 2) close(in);
  }
  for (const std::string &e : env) putenv(strdup(e.c_str()));
  ExecOrEnd(argv);
}

// Writes all of text to this process's standard output, behind what
// stdio holds.
void WriteOut(const std::string &text) {
  fflush(stdout);
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// A by-hand session on a terminal: this process stands between the
// terminal and the console and peer on it, so that what arrives while the
// console's prompt stands waiting (no line typed since) is written on lines
// of its own, not after the prompt. The console's output passes as it
// comes, on a new line when it follows a waiting prompt (the console writes
// its prompt again after it); the peer's lines and this process's own notes
// go in whole lines, below a waiting prompt, which is then written again
// under them.
struct Relay {
  bool on = false;
  int typed = -1;      // this process's input, passed on to the console
  int toConsole = -1;  // the console's input
  int fromConsole = -1, fromPeer = -1;
  std::string line;      // the terminal's line so far, as the console wrote it
  std::string peerLine;  // the peer's line so far
};

bool RelayPromptWaits(const Relay &r) { return r.line == kConsolePrompt; }

void RelayClose(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Whole lines of the peer or of this process. A line of the console's
// that is not a prompt is left as it is, and what it still writes goes on
// a line of its own.
void RelayLines(Relay *r, const std::string &lines) {
  if (RelayPromptWaits(*r)) {
    WriteOut("\n" + lines + kConsolePrompt);
  } else {
    WriteOut(r->line.empty() ? lines : "\n" + lines);
    r->line.clear();
  }
}

// What the console wrote: what follows a waiting prompt starts a new line.
void RelayConsole(Relay *r, const std::string &text) {
  std::string out;
  for (char ch : text) {
    if (ch != '\n' && RelayPromptWaits(*r)) {
      out += '\n';
      r->line.clear();
    }
    out += ch;
    if (ch == '\n') {
      r->line.clear();
    } else if (r->line.size() <= sizeof kConsolePrompt) {
      r->line += ch;  // enough to tell a prompt
    }
  }
  WriteOut(out);
}

// The end of what is typed: the console reads no more.
void RelayEndTyping(Relay *r) {
  r->typed = -1;
  RelayClose(&r->toConsole);
}

// What is ready, within waitMs.
void RelayPump(Relay *r, int waitMs) {
  struct pollfd p[3] = {
      {r->typed, POLLIN, 0}, {r->fromConsole, POLLIN, 0}, {r->fromPeer, POLLIN, 0}};
  if (poll(p, 3, waitMs) <= 0) return;
  char buf[65536];
  if (p[0].revents != 0) {
    ssize_t n = read(r->typed, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return;
    std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (n <= 0 || write(r->toConsole, text.data(), text.size()) != n) {
      RelayEndTyping(r);
    } else if (text.find('\n') != std::string::npos) {
      // The terminal's echo of the typed line ended the prompt's line.
      r->line.clear();
    }
  }
  if (p[1].revents != 0) {
    ssize_t n = read(r->fromConsole, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      RelayClose(&r->fromConsole);
    } else {
      RelayConsole(r, std::string(buf, static_cast<size_t>(n)));
    }
  }
  if (p[2].revents != 0) {
    ssize_t n = read(r->fromPeer, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      RelayClose(&r->fromPeer);
      if (!r->peerLine.empty()) RelayLines(r, r->peerLine + "\n");
      r->peerLine.clear();
    } else {
      r->peerLine.append(buf, static_cast<size_t>(n));
      size_t nl = r->peerLine.rfind('\n');
      if (nl != std::string::npos) {
        RelayLines(r, r->peerLine.substr(0, nl + 1));
        r->peerLine.erase(0, nl + 1);
      }
    }
  }
}

// What the console and the peer wrote before they ended; the summary then
// starts on a line of its own.
void RelayDrain(Relay *r) {
  RelayEndTyping(r);
  for (int k = 0; k < 1000 && (r->fromConsole >= 0 || r->fromPeer >= 0); ++k) RelayPump(r, 0);
  RelayClose(&r->fromConsole);
  RelayClose(&r->fromPeer);
  if (!r->peerLine.empty()) RelayLines(r, r->peerLine + "\n");
  if (!r->line.empty()) WriteOut("\n");
  r->line.clear();
}

// A note of this process to the person at the prompt.
void Tell(Relay *r, const std::string &lines) {
  if (r->on) {
    RelayLines(r, lines);
  } else {
    printf("\n%s", lines.c_str());
    fflush(stdout);
  }
}

// Runs argv in dir with its output appended to outPath and waits for it;
// true when it ended with status 0.
bool RunQuietly(const std::vector<std::string> &argv, const std::string &dir,
                const std::string &outPath) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    ExecOrEnd(argv);
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

// The by-hand session's TLS: a throwaway authority (ca.crt) and the peer's
// certificate it signed (peer.crt, peer.key) in dir, made by openssl as the
// demonstration makes its own; "" or why not.
std::string MakeTestCertificates(const std::string &dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot make " + dir + ": " + strerror(errno);
  }
  const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt",
                                        "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"openssl", "req", "-x509"};
  ca.insert(ca.end(), key.begin(), key.end());
  ca.insert(ca.end(), {"-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj",
                       "/CN=tessel-run-ca"});
  std::vector<std::string> request = {"openssl", "req"};
  request.insert(request.end(), key.begin(), key.end());
  request.insert(request.end(), {"-keyout", "peer.key", "-out", "peer.csr", "-subj", "/CN=rui"});
  const std::vector<std::string> sign = {"openssl", "x509", "-req", "-in", "peer.csr", "-CA",
                                         "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                                         "-out", "peer.crt", "-days", "2"};
  std::string out = dir + "/openssl.out";
  for (const std::vector<std::string> &step : {ca, request, sign}) {
    if (!RunQuietly(step, dir, out)) return "openssl could not make the certificates (" + out + ")";
  }
  return "";
}

// The directory of the build tree tessel-run is in: it lives in
// <build>/tools/tessel-run/, tessel in <build>/.
std::string BuildDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  size_t slash = path.rfind("/tools/tessel-run/");
  return slash != std::string::npos ? path.substr(0, slash) : std::string();
}

std::string Beside(const std::string &build, const std::string &rel, const char *fallback) {
  return build.empty() ? fallback : build + "/" + rel;
}

// The last non-empty line of a file, or "".
std::string LastLine(const std::string &path) {
  std::ifstream in(path);
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
  }
  return last;
}

// Why a program failed, from its output: a refusal is the line that starts
// with the program's name ("PROGRAM: reason"), which tessel writes before
// its usage text; otherwise the last line it wrote.
std::string Reason(const std::string &path, const std::string &program) {
  if (program.empty()) return LastLine(path);
  std::ifstream in(path);
  std::string refusal;
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, program.size() + 2, program + ": ") == 0) refusal = line;
  }
  return refusal.empty() ? LastLine(path) : refusal.substr(program.size() + 2);
}

std::string Basename(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file read as it grows, one whole line at a time (a file that shrinks,
// begun anew, is read from its start).
struct Follower {
  std::string path;
  off_t at = 0;
  std::string part;  // the line being written
};

// The next whole line written to the file since the last call, without
// its newline; false when there is none yet.
bool FollowerNextLine(Follower *f, std::string *line) {
  for (;;) {
    size_t nl = f->part.find('\n');
    if (nl != std::string::npos) {
      *line = f->part.substr(0, nl);
      f->part.erase(0, nl + 1);
      return true;
    }
    int fd = open(f->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size < f->at) {
      f->at = 0;
      f->part.clear();
    }
    char buf[65536];
    ssize_t n = pread(fd, buf, sizeof buf, f->at);
    close(fd);
    if (n <= 0) return false;
    f->at += n;
    f->part.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> SplitCommas(const std::string &text) {
  std::vector<std::string> out;
  for (size_t at = 0; !text.empty();) {
    size_t comma = text.find(',', at);
    out.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

// Everything a run holds from its set-up to its verdict.
struct Session {
  Options o;
  // The by-hand session's own peer over TLS: a throwaway certificate, and
  // tessel-test the trust of its authority.
  bool testCertificates = false;
  int ipc[2] = {-1, -1}, pipe[2] = {-1, -1};
  std::vector<std::string> targs;  // tessel's command line
  Relay relay;
  Child kids[3] = {{"tessel", "tessel.out"}, {"peer", "peer.out"}, {"console", "console.out"}};
};

// An argument with its placeholders filled: own is the program's own end.
std::string Fill(const Session &s, const std::string &arg, int own) {
  std::string r = Replace(arg, "{ipc}", std::to_string(s.ipc[0]));
  r = Replace(r, "{pipe}", std::to_string(s.pipe[0]));
  r = Replace(r, "{fd}", std::to_string(own));
  r = Replace(r, "{out}", s.o.out);
  return Replace(r, "{home}", s.o.home);
}

// The command line into *o: -1 to go on, else the exit status (a usage
// error, or 0 after --help).
int ParseOptions(int argc, char **argv, Options *o) {
  std::vector<std::string> *group = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--args") {
      group = &o->args;
      o->hasArgs = true;
      continue;
    }
    if (a == "--peer") {
      group = &o->peer;
      continue;
    }
    if (a == "--console") {
      group = &o->console;
      continue;
    }
    if (group != nullptr) {
      group->push_back(a);
      continue;
    }
    if (a == "--help" || a == "-h") {
      PrintHelp(stdout);
      return 0;
    }
    bool missing = false;
    auto next = [&] { return ToolArgs_Next(argc, argv, &i, &missing); };
    if (a == "--tessel") o->tessel = next();
    else if (a == "--out") o->out = next();
    else if (a == "--home") o->home = next();
    else if (a == "--pref") o->prefs.push_back(next());
    else if (a == "--env") o->env.push_back(next());
    else if (a == "--vm") o->vm = next();
    else if (a == "--host-uuid") o->hostUuid = next();
    else if (a == "--host-name") o->hostName = next();
    else if (a == "--cfg") o->cfg = next();
    else if (a == "--plain") o->plain = true;
    else if (a == "--tls") o->tls = true;
    else if (a == "--keep-log") o->keepLog = true;
    else if (a == "--interactive") o->interactive = true;
    else if (a == "--log") o->log = next();
    else if (a == "--deadline") {
      std::string v = next();
      if (!missing && !ToolArgs_Int(v, 0, 24 * 3600, &o->deadlineS)) {
        return Usage("--deadline " + v + ": not a number of seconds (0 for none)");
      }
    } else if (a == "--expect") {
      o->expect = next();
      std::vector<std::string> want = SplitCommas(o->expect);
      bool good = want.size() == 3;
      for (const std::string &w : want) {
        long n = 0;
        good = good && (w == "-" || ToolArgs_Int(w, 0, 255, &n));
      }
      if (!missing && !good) {
        return Usage("--expect " + o->expect + ": wanted three statuses T,P,C (0-255 or -)");
      }
    } else {
      return Usage("unknown option " + a);
    }
    if (missing) return Usage(a + " needs a value");
  }
  return -1;
}

// Whether path is the test build tessel-test, by its name or, through
// links, by the program it names.
bool IsTesselTest(const std::string &path) {
  char real[PATH_MAX];
  return Basename(path) == "tessel-test" ||
         (realpath(path.c_str(), real) != nullptr && Basename(real) == "tessel-test");
}

// The defaults the options leave to the run, the transcript directory, the
// by-hand session's certificates and tessel's HOME: -1 to go on, else the
// exit status of a usage error.
int SetUp(Session *s) {
  Options &o = s->o;
  if (o.deadlineS < 0) o.deadlineS = o.interactive ? 0 : 60;
  if (o.plain && o.tls) return Usage("--plain and --tls exclude each other");
  // The by-hand session's peers have no certificate: plain unless asked.
  if (o.interactive && !o.tls) o.plain = true;
  std::string build = BuildDir();
  s->testCertificates = o.interactive && o.tls && o.peer.empty();
  if (o.tessel.empty()) {
    const char *program = s->testCertificates ? "tessel-test" : "tessel";
    o.tessel = Beside(build, program, program);
  } else if (s->testCertificates && !IsTesselTest(o.tessel)) {
    // The real program reads its trust from the host configuration only:
    // it would refuse the peer's certificate at its start-up.
    return Usage("--interactive --tls with the default peer: its throwaway authority is trusted "
                 "only by tessel-test, through PELLOR_TEST_ETC, which " + Basename(o.tessel) +
                 " does not read (its trust is the host configuration's ssl.trustFile); leave "
                 "out --tessel, or use --plain or a --peer of your own");
  }
  signal(SIGPIPE, SIG_IGN);
  if (o.out.empty()) {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/tessel-run.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return Usage("cannot make a temporary directory");
    o.out = buf.data();
  } else if (mkdir(o.out.c_str(), 0755) != 0 && errno != EEXIST) {
    return Usage("cannot make " + o.out + ": " + strerror(errno));
  }
  // The default peer's certificate words, in place of its "{tls}".
  std::vector<std::string> tlsWords;
  if (s->testCertificates) {
    std::string why = MakeTestCertificates(o.out + "/tls");
    if (!why.empty()) return Usage(why);
    std::string etc = o.out + "/etc";
    mkdir(etc.c_str(), 0755);
    mkdir((etc + "/pellor-console").c_str(), 0755);
    std::ofstream config(etc + "/pellor-console/config");
    config << "ssl.trustFile = \"" << o.out << "/tls/ca.crt\"\n";
    if (!config) return Usage("cannot write " + etc + "/pellor-console/config");
    o.env.push_back("PELLOR_TEST_ETC=" + etc);
    tlsWords = {"--tls-cert", o.out + "/tls/peer.crt", "--tls-key", o.out + "/tls/peer.key"};
  }
  if (o.interactive && o.console.empty()) {
    o.console = {Beside(build, "tools/vmdb-console-sim/vmdb-console-sim", "vmdb-console-sim"),
                 "--interactive", "--fd", "{fd}"};
    if (!o.vm.empty()) o.console.insert(o.console.end(), {"--vm", o.vm});
    o.console.insert(o.console.end(), {"--host", o.hostUuid});
  }
  if (o.interactive && o.peer.empty()) {
    const std::vector<std::string> peer = {
        Beside(build, "tools/ork-sim/ork-sim", "ork-sim"), "--model", "vm", "--appstate", "0=1870",
        "--config", std::string(TESSEL_RUN_SOURCE_DIR) + "/tools/ork-sim/sessions/running.cfg",
        "--config-session", "--print-received", "{tls}", "--transcript", "{out}/peer.jsonl",
        "--fd", "{fd}"};
    for (const std::string &w : peer) {
      if (w == "{tls}") o.peer.insert(o.peer.end(), tlsWords.begin(), tlsWords.end());
      else o.peer.push_back(w);
    }
  }
  if (o.home.empty()) o.home = o.out + "/home";
  if (o.log.empty()) o.log = o.home + "/tessel.log";
  mkdir(o.home.c_str(), 0755);
  mkdir((o.home + "/.pellor").c_str(), 0755);
  std::ofstream prefs(o.home + "/.pellor/preferences");
  prefs << "compat.log.filename = \"" << o.log << "\"\n";
  prefs << "log.keep = \"" << (o.keepLog ? "TRUE" : "FALSE") << "\"\n";
  for (const std::string &p : o.prefs) prefs << p << "\n";
  if (!prefs) return Usage("cannot write " + o.home + "/.pellor/preferences");
  return -1;
}

// Tessel's two socketpairs and the three programs on their ends, the relay
// of a by-hand session on a terminal between them: -1 to go on, else the
// exit status of a usage error.
int StartPrograms(Session *s) {
  Options &o = s->o;
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, s->ipc) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM, 0, s->pipe) != 0) {
    return Usage("cannot make the socketpairs");
  }
  std::vector<std::string> &targs = s->targs;
  targs = {o.tessel};
  if (o.hasArgs) {
    for (const std::string &a : o.args) targs.push_back(Fill(*s, a, -1));
  } else {
    targs.push_back("-H");
    targs.push_back(std::to_string(s->ipc[0]));
    if (o.plain) targs.push_back("-I");
    targs.push_back("-@");
    targs.push_back((o.vm.empty() ? "" : "vm=" + o.vm + ";") + "hostUUID=" + o.hostUuid +
                    ";hostName=" + o.hostName + ";vmdbPipeHandle=" + std::to_string(s->pipe[0]));
    if (!o.cfg.empty()) {
      targs.push_back("-c");
      targs.push_back(o.cfg);
    }
  }
  std::vector<std::string> tenv = {"HOME=" + o.home};
  tenv.insert(tenv.end(), o.env.begin(), o.env.end());

  // On the terminal, Ctrl-C reaches the console alone (OnStop leaves it
  // to it): tessel and the peer see it leave, and this process reports how
  // all three ended.
  gTerminalInterruptIsConsoles = o.interactive;
  if (o.interactive) {
    std::string tls = "TLS";
    if (s->testCertificates) {
      tls += " (the peer's certificate from a throwaway authority in " + o.out + "/tls, which " +
             Basename(o.tessel) + " trusts through PELLOR_TEST_ETC=" + o.out + "/etc)";
    }
    printf("tessel-run: tessel between the peer and the console over %s; transcripts in %s\n",
           o.hasArgs ? "the link --args gives" : o.plain ? "a plain link (-I)" : tls.c_str(),
           o.out.c_str());
    fflush(stdout);
  }
  // A stop signal from now on ends the programs with this process; it
  // waits while they are being started.
  struct sigaction onStop = {};
  onStop.sa_sigaction = OnStop;
  onStop.sa_flags = SA_SIGINFO;
  for (int sig : kStopSignals) sigaction(sig, &onStop, nullptr);
  sigset_t stops = StopSignals();
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  // On a terminal the console's and the peer's output come through this
  // process (Relay), and what is typed goes to the console through it.
  Relay &relay = s->relay;
  Stdio peerStdio, consoleStdio;
  int typedPipe[2] = {-1, -1}, consolePipe[2] = {-1, -1}, peerPipe[2] = {-1, -1};
  if (o.interactive) {
    peerStdio.kind = consoleStdio.kind = Stdio::kTerminal;
    if (isatty(STDOUT_FILENO) && pipe2(typedPipe, O_CLOEXEC) == 0 &&
        pipe2(consolePipe, O_CLOEXEC) == 0 && pipe2(peerPipe, O_CLOEXEC) == 0) {
      relay.on = true;
      relay.typed = STDIN_FILENO;
      relay.toConsole = typedPipe[1];
      relay.fromConsole = consolePipe[0];
      relay.fromPeer = peerPipe[0];
      consoleStdio = {Stdio::kPipes, typedPipe[0], consolePipe[1]};
      peerStdio = {Stdio::kPipes, -1, peerPipe[1]};
    }
  }
  Child *kids = s->kids;
  kids[0].pid = Start(targs, o.out + "/tessel.out", {s->ipc[1], s->pipe[1]}, tenv, Stdio(),
                      o.interactive);
  if (!o.peer.empty()) {
    std::vector<std::string> pargs;
    for (const std::string &a : o.peer) pargs.push_back(Fill(*s, a, s->ipc[1]));
    kids[1].onTerminal = o.interactive;
    kids[1].pid = Start(pargs, o.out + "/peer.out", {s->ipc[0], s->pipe[0], s->pipe[1]}, {},
                        peerStdio, o.interactive);
  }
  if (!o.console.empty()) {
    std::vector<std::string> cargs;
    for (const std::string &a : o.console) cargs.push_back(Fill(*s, a, s->pipe[1]));
    kids[2].onTerminal = o.interactive;
    kids[2].pid = Start(cargs, o.out + "/console.out", {s->ipc[0], s->ipc[1], s->pipe[0]}, {},
                        consoleStdio, false);
  }
  // The programs' ends of the relay's pipes are theirs alone.
  for (int *fd : {&typedPipe[0], &consolePipe[1], &peerPipe[1]}) RelayClose(fd);
  if (relay.on && kids[2].pid < 0) RelayEndTyping(&relay);
  for (int fd : {s->ipc[0], s->ipc[1], s->pipe[0], s->pipe[1]}) close(fd);
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
  return -1;
}

// Waits for the three programs: until each has ended, or the deadline, or
// the grace after a stop signal passed on to them (then what still runs
// is killed). In a by-hand session it relays the terminal meanwhile and
// tells what the person at the prompt must know at once.
void Supervise(Session *s) {
  const Options &o = s->o;
  Child *kids = s->kids;
  Relay &relay = s->relay;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.deadlineS);
  // In a by-hand session tessel's log tells of a failed start-up: tessel
  // then waits for its error message to be answered before it ends, and
  // the person at the prompt is told so at once, not after a step has
  // waited in vain for the virtual machine. The log is followed only until
  // the start-up has ended, one way or the other.
  Follower log;
  log.path = o.log;
  bool startupOver = !o.interactive;
  const std::string startupFailed = "UI: the start-up failed: ";
  const std::string startupDone = "Starting Tessel main loop.";
  auto stopLimit = deadline;
  bool stopping = false;
  // Kills what still runs and waits for it.
  auto killRest = [&](bool atDeadline) {
    for (Child *c = kids; c != kids + 3; ++c) {
      if (c->pid < 0 || c->status >= 0) continue;
      kill(c->pid, SIGKILL);
      int ws = 0;
      waitpid(c->pid, &ws, 0);
      c->status = 128 + SIGKILL;
      c->killed = c->killed || atDeadline;
    }
  };
  for (;;) {
    bool running = false;
    for (Child *c = kids; c != kids + 3; ++c) {
      if (c->pid < 0 || c->status >= 0) continue;
      int ws = 0;
      pid_t r = waitpid(c->pid, &ws, WNOHANG);
      if (r == c->pid) {
        c->status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        if (o.interactive && c == &kids[0] && kids[2].pid > 0 && kids[2].status < 0) {
          // The person at the prompt learns at once that the session is over.
          std::string why = c->status != 0 ? Reason(o.out + "/tessel.out", s->targs[0]) : "";
          if (why.empty() && c->status != 0) why = LastLine(o.log);
          Tell(&relay, "tessel-run: tessel ended with status " + std::to_string(c->status) +
                           (why.empty() ? "" : " (" + why + ")") + "; the session ends\n");
        }
      } else {
        running = true;
      }
    }
    if (!running) break;
    for (std::string line; !startupOver && kids[0].status < 0 && FollowerNextLine(&log, &line);) {
      if (line.find(startupDone) != std::string::npos) {
        startupOver = true;
        break;
      }
      size_t at = line.find(startupFailed);
      if (at == std::string::npos) continue;
      std::string why = line.substr(at + startupFailed.size());
      if (!why.empty() && why.back() == '.') why.pop_back();
      Tell(&relay, "tessel-run: tessel's start-up failed: " + why +
                       ".\n"
                       "tessel-run: tessel waits for its error message (dialog 1) to be "
                       "answered, then ends;\n"
                       "  until then a step that waits for the virtual machine waits in vain.\n"
                       "  Answer it with: reply 1 0\n");
      startupOver = true;
    }
    int stop = gStopSignal;
    if (stop != 0 && !stopping) {
      stopping = true;
      stopLimit = std::chrono::steady_clock::now() + std::chrono::seconds(kStopGraceS);
      for (Child *c = kids; c != kids + 3; ++c) {
        if (c->pid < 0 || c->status >= 0) continue;
        kill(c->pid, stop);
        c->stopped = true;
      }
    }
    if (stopping && std::chrono::steady_clock::now() > stopLimit) {
      killRest(false);
      break;
    }
    if (o.deadlineS > 0 && std::chrono::steady_clock::now() > deadline) {
      killRest(true);
      break;
    }
    // Once the console has ended, what is typed has no one to go to.
    if (relay.typed >= 0 && kids[2].status >= 0) RelayEndTyping(&relay);
    if (relay.on) {
      RelayPump(&relay, 10);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (relay.on) RelayDrain(&relay);
}

// How each program ended against what was wanted of it, the transcripts
// that are there and, when one failed, which and why; the exit status.
// After a stop signal this process ends by it, once it has told all that.
int Verdict(const Session &s) {
  const Options &o = s.o;
  int stop = gStopSignal;
  // What each program was wanted to end with: --expect, else 0.
  std::vector<std::string> want = SplitCommas(o.expect);
  std::vector<std::string> failures;
  for (size_t k = 0; k < 3; ++k) {
    const Child &c = s.kids[k];
    if (c.pid < 0) {
      printf("%s exit - (not started)\n", c.role);
      continue;
    }
    std::string wanted = k < want.size() ? want[k] : "0";
    bool failed = c.killed || c.stopped || (wanted != "-" && wanted != std::to_string(c.status));
    std::string why;
    if (c.killed) {
      why = "killed after the deadline of " + std::to_string(o.deadlineS) + " s";
    } else if (c.stopped) {
      why = c.status == 128 + SIGKILL ? "killed " + std::to_string(kStopGraceS) +
                                            " s after tessel-run passed on a " + SignalName(stop)
                                      : "stopped by the " + SignalName(stop) +
                                            " tessel-run passed on";
    } else if (failed) {
      why = "exited with status " + std::to_string(c.status);
      if (wanted != "0") why += " where " + wanted + " was wanted";
      std::string last = c.onTerminal ? "" : Reason(o.out + "/" + c.outFile, k == 0 ? s.targs[0] : "");
      if (last.empty() && k == 0) last = LastLine(o.log);
      if (!last.empty()) why += ": " + last;
    }
    printf("%s exit %d%s\n", c.role, c.status, failed ? (" (failed: " + why + ")").c_str() : "");
    if (failed) failures.push_back(std::string(c.role) + " " + why);
  }
  // Only what is there: a program on the terminal wrote no output file, a
  // transcript its arguments name may not have been written, and the
  // orderly exit removes the log.
  std::vector<std::string> files;
  for (const Child &c : s.kids) {
    if (c.pid > 0 && !c.onTerminal && IsFile(o.out + "/" + c.outFile)) files.push_back(c.outFile);
  }
  for (const std::vector<std::string> *side : {&o.peer, &o.console}) {
    for (const std::string &a : *side) {
      std::string path = Fill(s, a, -1);
      if (a.find("{out}/") != std::string::npos && path.compare(0, o.out.size() + 1, o.out + "/") == 0 &&
          IsFile(path) && std::find(files.begin(), files.end(), path.substr(o.out.size() + 1)) == files.end()) {
        files.push_back(path.substr(o.out.size() + 1));
      }
    }
  }
  std::string named;
  for (const std::string &f : files) named += (named.empty() ? "" : ", ") + f;
  printf("transcripts in %s (%s; %s)\n", o.out.c_str(), named.empty() ? "no files" : named.c_str(),
         IsFile(o.log) ? ("log " + o.log).c_str() : "no log file");
  if (!failures.empty()) {
    std::string all;
    for (const std::string &f : failures) all += (all.empty() ? "" : "; ") + f;
    printf("tessel-run: FAILED: %s\n", all.c_str());
  }
  if (stop != 0) {
    // Told to end: the caller learns it as it would have without a handler.
    fflush(stdout);
    signal(stop, SIG_DFL);
    raise(stop);
  }
  return failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  Session s;
  int status = ParseOptions(argc, argv, &s.o);
  if (status < 0) status = SetUp(&s);
  if (status < 0) status = StartPrograms(&s);
  if (status >= 0) return status;
  Supervise(&s);
  return Verdict(s);
}
