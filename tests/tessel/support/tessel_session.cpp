/*
 * Runs one session to its end by way of the runner program and gathers what it left behind.
 * RunTesselSession turns the session's settings into a command line, writes the scripts into the
 * test's directory, forks the runner and waits for it, then reads the files back into a result.
 * The three exit statuses are parsed from the text the runner printed, as the programs are not
 * children of the test. The other functions supply common script lines and search the texts.
 */
#include "tessel_session.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

const char *const kSessionVm = "0123456789abcdef";
const char *const kSessionHostUuid = "tessel-test-host";

namespace {

int StatusOf(const std::string &run, const std::string &role) {
  // In a run that printed "peer exit 3" the role "peer" gives 3. A role that was not reported
  // gives -1, which keeps it apart from an exit with 0.
  std::string key = role + " exit ";
  size_t at = run.find(key);
  if (at == std::string::npos) return -1;
  return atoi(run.c_str() + at + key.size());
}

}  // namespace

bool Has(const std::string &text, const std::string &needle) {
  return text.find(needle) != std::string::npos;
}

std::string ConsoleHead() {
  return std::string("handshake\nvm ") + kSessionVm + "\nhost " + kSessionHostUuid +
         "\nsubscribe $vm/ $host/\n";
}

std::string PeerSaysUp() { return "send Gui_AddStatusMessageWithId \"up\" 1 0\n"; }

// The status line with id 1 sits at index 2147473647.
std::string ConsoleAwaitsUp() { return "expect $vm/msg/status/#7fffd8ef/text/ up\n"; }

std::vector<std::string> Received(const TesselResult &r, const std::string &name) {
  std::vector<std::string> out;
  std::istringstream in(r.transcript);
  // The closing quote is part of the needle, so a longer message name that merely begins with this
  // one does not match.
  std::string needle = "\"dir\":\"recv\",\"msg\":\"" + name + "\"";
  for (std::string line; std::getline(in, line);) {
    if (Has(line, needle)) out.push_back(line);
  }
  return out;
}

std::string TesselResult::Explain() const {
  return "--- tessel-run\n" + run + "--- tessel\n" + tesselOut + "--- peer\n" + peerOut +
         "--- console\n" + consoleOut + "--- transcript\n" + transcript + "--- log\n" + log;
}

TesselResult RunTesselSession(const TempDir &dir, const TesselSession &s) {
  std::string out = dir.Path("run");
  std::vector<std::string> argv = {TESSEL_RUN_PATH, "--out", out, "--deadline", "60",
                                   "--vm", kSessionVm, "--host-uuid", kSessionHostUuid,
                                   "--host-name", "test-host"};
  argv.push_back("--tessel");
  argv.push_back(s.program.empty() ? TESSEL_PATH : s.program);
  if (s.plain) argv.push_back("--plain");
  if (s.keepLog) argv.push_back("--keep-log");
  argv.insert(argv.end(), s.runArgs.begin(), s.runArgs.end());
  if (!s.tesselArgs.empty()) {
    argv.push_back("--args");
    argv.insert(argv.end(), s.tesselArgs.begin(), s.tesselArgs.end());
  }
  if (!s.peerScenario.empty()) {
    WriteFileBytes(dir.Path("peer.scenario"), s.peerScenario);
    argv.push_back("--peer");
    argv.push_back(ORK_SIM_PATH);
    argv.insert(argv.end(), s.peerArgs.begin(), s.peerArgs.end());
    // The empty string marks the place of the scenario's path, which is known only at run time.
    // The words in braces are passed on as they stand, for the runner to fill in.
    for (const char *a : {"--scenario", "", "--transcript", "{out}/peer.jsonl", "--fd", "{fd}"}) {
      argv.push_back(*a != '\0' ? a : dir.Path("peer.scenario"));
    }
  }
  if (!s.consoleScript.empty()) {
    WriteFileBytes(dir.Path("console.script"), s.consoleScript);
    argv.push_back("--console");
    argv.push_back(CONSOLE_SIM_PATH);
    argv.push_back("--script");
    argv.push_back(dir.Path("console.script"));
    argv.push_back("--fd");
    argv.push_back("{fd}");
  }
  std::string runOut = dir.Path("tessel-run.out");
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(runOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char *> cargs;
    // The pointers refer to the strings in argv, which must stay unchanged until execv has taken
    // them.
    for (std::string &a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  int ws = 0;
  // This wait has no time limit of its own and relies on the deadline given to the runner above.
  // The files are read only afterwards, when the runner has finished.
  waitpid(pid, &ws, 0);
  TesselResult r;
  r.run = ReadFileBytes(runOut);
  r.tessel = StatusOf(r.run, "tessel");
  r.peer = StatusOf(r.run, "peer");
  r.console = StatusOf(r.run, "console");
  r.tesselOut = ReadFileBytes(out + "/tessel.out");
  r.peerOut = ReadFileBytes(out + "/peer.out");
  r.consoleOut = ReadFileBytes(out + "/console.out");
  r.transcript = ReadFileBytes(out + "/peer.jsonl");
  r.logExists = PathExists(out + "/home/tessel.log");
  r.log = ReadFileBytes(out + "/home/tessel.log");
  return r;
}
