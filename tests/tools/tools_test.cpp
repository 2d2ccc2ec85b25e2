// The test programs under tools/ as a user meets them: each answers --help
// with its options, refuses what it cannot use with a message and a
// non-zero status instead of taking it for something else, names the line
// and the word of a script typo; tessel-run fails when one of the three
// programs failed and says which and why; its interactive session runs the
// by-hand recipe of the README to the end.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tempdir.h"

namespace {

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs argv with stdin holding input, its outputs in files of dir.
Ran RunProgram(const TempDir &dir, const std::vector<std::string> &argv, const std::string &input = "") {
  std::string in = dir.Write("stdin", input);
  std::string out = dir.Path("stdout"), err = dir.Path("stderr");
  pid_t pid = fork();
  if (pid == 0) {
    int i = open(in.c_str(), O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char *> cargs;
    for (const std::string &a : argv) cargs.push_back(const_cast<char *>(a.c_str()));
    cargs.push_back(nullptr);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  Ran r;
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = ReadFileBytes(out);
  r.err = ReadFileBytes(err);
  return r;
}

bool Has(const std::string &text, const std::string &needle) {
  return text.find(needle) != std::string::npos;
}

// --help: status 0, on standard output, naming every option given here
// (the model options of ork-sim among them) and the script words.
TEST(ToolsHelp, ListsEveryOption) {
  struct Case {
    const char *program;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {ORK_SIM_PATH,
       {"--fd N", "--spawn", "--scenario FILE", "--after-scenario close|serve", "--transcript",
        "--print-received", "--config FILE", "--appstate I=V", "--initial", "--accept",
        "--host", "--model vm", "--tls-cert", "--tls-key", "--reply-delay MS", "--no-replies",
        "--byte-writes", "--flood N", "--wrong-role", "--machine PATH[=NAME]", "--query-fail",
        "--query-count N", "--save-config", "--config-session", "--product", "--version",
        "--build", "--platform", "--memory-info", "--remdev", "--usb", "--done-delay", "--fail",
        "--silent", "--disk-records", "--acl R,P,V", "--paths", "--no-paths", "--guest-soft",
        "--refuse", "--who", "--suspend-progress", "1870 poweredOff", "default 2.1",
        "send NAME VALUES", "power", "config-change", "registrations"}},
      {TESSEL_RUN_PATH,
       {"--tessel", "--out", "--home", "--log", "--keep-log", "--pref", "--env", "--vm ID",
        "default 00000000c0ffee00", "--host-uuid", "--host-name", "--cfg", "--plain",
        "--deadline", "default 60", "--expect", "--interactive", "--args", "--peer",
        "--console"}},
      {CONSOLE_SIM_PATH,
       {"--fd N", "--spawn", "--script FILE", "--interactive", "--vm ID", "--host UUID",
        "handshake", "subscribe PATH", "expect PATH VALUE [MS]", "show PATH", "watch",
        "command ARRAY OP", "set-cfg-state", "usb-connect", "expect-output", "answer-row"}},
      {PUBSIM_PATH, {"--fd N", "--spawn", "--script FILE", "set PATH VALUE", "fill PATH N SIZE"}},
      {INFOSRV_PATH, {"--fd N", "--spawn"}},
      {IPC_TESTPEER_PATH,
       {"--fd N", "--tls", "--trust FILE", "--interface NAME", "default remoteUI-temp", "--host",
        "--ask-config NAME", "--host-get SECTION KEY", "--power-on", "--send-farewell",
        "--log FILE"}},
      {HOSTSIM_PATH, {"--dir DIR", "--fd N", "ctl --dir DIR"}},
  };
  TempDir dir;
  for (const Case &c : cases) {
    Ran r = RunProgram(dir, {c.program, "--help"});
    EXPECT_EQ(0, r.status) << c.program << "\n" << r.err;
    for (const std::string &w : c.words) EXPECT_TRUE(Has(r.out, w)) << c.program << ": " << w;
  }
}

// Values that were once taken for something else: each is refused with a
// message naming it and a non-zero status.
TEST(ToolsRefuse, BadValues) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    const char *says;
  };
  const Case cases[] = {
      {{ORK_SIM_PATH, "--scenario", "/nonexistent", "--fd", "1"}, 3, "--scenario /nonexistent"},
      {{ORK_SIM_PATH, "--accept", "7.7", "--fd", "1"}, 3, "--accept 7.7"},
      {{ORK_SIM_PATH, "--accept", "11", "--fd", "1"}, 3, "--accept"},
      {{ORK_SIM_PATH, "--fd", "abc"}, 3, "--fd abc"},
      {{ORK_SIM_PATH, "--fd", "999"}, 3, "--fd 999"},
      {{ORK_SIM_PATH, "--reply-delay", "abc", "--fd", "1"}, 3, "--reply-delay"},
      {{ORK_SIM_PATH, "--appstate", "bogus", "--fd", "1"}, 3, "--appstate"},
      {{ORK_SIM_PATH, "--appstate", "0=1870x", "--fd", "1"}, 3, "--appstate"},
      {{ORK_SIM_PATH, "--model", "vm", "--acl", "1,2,1", "--fd", "1"}, 3, "--acl"},
      {{ORK_SIM_PATH, "--model", "vm", "--usb", "2a:Camera:x", "--fd", "1"}, 3, "--usb"},
      {{ORK_SIM_PATH, "--model", "vm", "--platform", "7", "--fd", "1"}, 3, "--platform"},
      {{ORK_SIM_PATH, "--model", "bogus", "--fd", "1"}, 3, "unknown model bogus"},
      {{ORK_SIM_PATH, "--bogus"}, 3, "unknown option --bogus"},
      {{ORK_SIM_PATH, "--scenario"}, 3, "--scenario needs a value"},
      {{ORK_SIM_PATH, "--tls-cert", "/dev/null", "--fd", "1"}, 3, "go together"},
      {{TESSEL_RUN_PATH, "--deadline", "abc"}, 3, "--deadline abc"},
      {{TESSEL_RUN_PATH, "--expect", "0,0"}, 3, "--expect 0,0"},
      {{TESSEL_RUN_PATH, "--bogus"}, 3, "unknown option --bogus"},
      {{CONSOLE_SIM_PATH, "--script", "/nonexistent", "--fd", "1"}, 1, "--script /nonexistent"},
      {{CONSOLE_SIM_PATH, "--fd", "abc"}, 1, "--fd abc"},
      {{CONSOLE_SIM_PATH}, 1, "needs --fd N"},
      {{PUBSIM_PATH, "--script", "/nonexistent", "--fd", "1"}, 1, "--script /nonexistent"},
      {{INFOSRV_PATH, "--fd", "x"}, 1, "--fd x"},
      {{IPC_TESTPEER_PATH, "--fd", "1x"}, 2, "--fd 1x"},
      {{IPC_TESTPEER_PATH, "--host-get", "a"}, 2, "needs a value"},
      {{HOSTSIM_PATH, "--fd", "abc"}, 2, "--fd abc"},
      {{HOSTSIM_PATH, "--bogus"}, 2, "--bogus"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    Ran r = RunProgram(dir, c.argv);
    std::string line;
    for (const std::string &a : c.argv) line += a + " ";
    EXPECT_EQ(c.status, r.status) << line << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, c.says)) << line << "\n" << r.err;
  }
}

// A typo in a script names the line and the word before anything runs.
TEST(ToolsRefuse, ScriptTypoNamesLineAndWord) {
  TempDir dir;
  std::string console = dir.Write("c.console", "handshake\n# a comment\n\nexpct $vm/x/ 1\n");
  Ran r = RunProgram(dir, {CONSOLE_SIM_PATH, "--script", console, "--fd", "1"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Has(r.err, "line 4: unknown step \"expct\"")) << r.err;

  std::string shortLine = dir.Write("s.console", "expect $vm/x/\n");
  r = RunProgram(dir, {CONSOLE_SIM_PATH, "--script", shortLine, "--fd", "1"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Has(r.err, "line 1: \"expect\" needs PATH VALUE [MS]")) << r.err;

  std::string scenario = dir.Write("p.scenario", "say hello\nsned Foo 1\n");
  r = RunProgram(dir, {ORK_SIM_PATH, "--scenario", scenario, "--fd", "1"});
  EXPECT_EQ(3, r.status);
  EXPECT_TRUE(Has(r.err, "line 2: unknown scenario line \"sned\"")) << r.err;
  EXPECT_FALSE(Has(r.out, "hello")) << "the scenario ran before its typo was found";
}

// tessel-run's verdict: played here by shell programs, since it is process
// plumbing only.
TEST(TesselRunVerdict, NamesTheFailedProgramAndWhy) {
  struct Case {
    const char *name;
    std::string tessel, peer, console;
    std::vector<std::string> extra;
    int status;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"all well", "exit 0", "exit 0", "exit 0", {}, 0, {"tessel exit 0\n", "peer exit 0\n"}},
      {"the peer failed, no --expect",
       "exit 0",
       "echo 'ork-sim: line 3: expected ORK_RequestPowerOn' >&2; exit 2",
       "exit 0",
       {},
       1,
       {"peer exit 2 (failed: exited with status 2: ork-sim: line 3: expected ORK_RequestPowerOn)",
        "tessel-run: FAILED: peer exited with status 2"}},
      {"tessel failed",
       "echo 'no vmdbPipeHandle' >&2; exit 1",
       "exit 0",
       "exit 0",
       {},
       1,
       {"tessel exit 1 (failed: exited with status 1: no vmdbPipeHandle)"}},
      {"a failure that was wanted", "exit 1", "exit 0", "exit 0", {"--expect", "1,0,-"}, 0, {}},
      {"a status other than the one wanted",
       "exit 0",
       "exit 0",
       "exit 0",
       {"--expect", "0,0,2"},
       1,
       {"console exit 0 (failed: exited with status 0 where 2 was wanted)"}},
      {"killed after the deadline",
       "exit 0",
       "exit 0",
       "exec sleep 60",
       {"--deadline", "1"},
       1,
       {"console exit 137 (failed: killed after the deadline of 1 s)"}},
  };
  for (const Case &c : cases) {
    TempDir dir;
    std::vector<std::string> argv = {TESSEL_RUN_PATH, "--out", dir.Path("run"), "--tessel",
                                     "/bin/sh"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    for (const std::string &a : {std::string("--args"), std::string("-c"), c.tessel,
                                 std::string("--peer"), std::string("/bin/sh"), std::string("-c"),
                                 c.peer, std::string("--console"), std::string("/bin/sh"),
                                 std::string("-c"), c.console}) {
      argv.push_back(a);
    }
    Ran r = RunProgram(dir, argv);
    EXPECT_EQ(c.status, r.status) << c.name << "\n" << r.out << r.err;
    for (const std::string &w : c.says) EXPECT_TRUE(Has(r.out, w)) << c.name << ": " << w << "\n" << r.out;
    EXPECT_EQ(c.status != 0, Has(r.out, "tessel-run: FAILED")) << c.name << "\n" << r.out;
  }
}

// The README's by-hand session: the console simulator at a prompt, lines
// typed one at a time (a typo among them is told and the session goes on),
// what the console and the peer see printed as it arrives; closing the
// console ends tessel and then the peer, all with status 0.
TEST(TesselRunInteractive, ByHandRecipeRunsToTheEnd) {
  TempDir dir;
  const std::string typed =
      "show $vm/ork/execState/val/\n"
      "powr-on\n"
      "command $vm/cmd/ powerOn in/softOption=hard expect=done\n"
      "set-cfg-state val/dev/#_memory/class/memory/sizeMb=512 expect=done\n"
      "expect $vm/ork/cfgState/val/generationNo/ 2\n"
      "show $vm/ork/cfgState/val/dev/#_memory/class/memory/sizeMb/\n"
      "close\n";
  Ran r = RunProgram(dir, {TESSEL_RUN_PATH, "--interactive", "--out", dir.Path("run"), "--tessel",
                    TESSEL_PATH, "--deadline", "120"},
              typed);
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "console> ")) << r.out;
  EXPECT_TRUE(Has(r.out, "console sees vm/ork/execState/val/ = \"poweredOff\"")) << r.out;
  EXPECT_TRUE(Has(r.err, "line 2: unknown step \"powr-on\"")) << r.err;
  EXPECT_TRUE(Has(r.out, "peer received ORK_RequestPowerOn")) << r.out;
  EXPECT_TRUE(Has(r.out, "console sees vm/ork/execState/val/ = \"poweredOn\"")) << r.out;
  EXPECT_TRUE(Has(r.out, "peer received ORK_SetConfigChanges")) << r.out;
  EXPECT_TRUE(Has(r.out, "memsize")) << r.out;
  EXPECT_TRUE(Has(r.out, "console sees vm/ork/cfgState/val/dev/#_memory/class/memory/sizeMb/ = \"512\""))
      << r.out;
  for (const char *role : {"tessel exit 0\n", "peer exit 0\n", "console exit 0\n"}) {
    EXPECT_TRUE(Has(r.out, role)) << role << "\n" << r.out;
  }
}

}  // namespace
