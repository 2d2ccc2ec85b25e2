// The test programs under tools/ as a user meets them: each answers --help
// with its options, refuses what it cannot use with a message and a
// non-zero status instead of taking it for something else, names the line
// and the word of a script typo; tessel-run fails when one of the three
// programs failed and says which and why; its interactive session runs the
// by-hand recipe of the README to the end.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "run_program.h"
#include "terminal.h"
#include "support/tempdir.h"

namespace {

size_t Count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// --help: status 0, on standard output, naming every option given here
// (the model options of ork-sim among them) and the script words; the
// demonstration and the toolbox's test builds too (neither a window nor a
// missing hostsim stands in the way).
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
        "send NAME VALUES", "power", "config-change", "registrations", "--messages",
        "ork-sim --messages lists them", "\"text\" (a string always in double quotes)"}},
      {TESSEL_RUN_PATH,
       {"--tessel", "--out", "--home", "--log", "--keep-log", "--pref", "--env", "--vm ID",
        "default 00000000c0ffee00", "--host-uuid", "--host-name", "--cfg", "--plain", "--tls",
        "--deadline", "default 60", "--expect", "--interactive", "--args", "--peer",
        "--console", "A SIGTERM, SIGHUP or SIGINT to tessel-run is"}},
      {CONSOLE_SIM_PATH,
       {"--fd N", "--spawn", "--script FILE", "--interactive", "--vm ID", "--host UUID",
        "handshake", "subscribe PATH", "expect PATH VALUE [MS]", "show PATH", "watch",
        "command ARRAY OP", "set-cfg-state", "usb-connect", "expect-output", "answer-row",
        "reply [DIALOG] CHOICE",
        "a number below 0 or above 2147483647 is no choice of any dialog and is written as it "
        "is too, as a planted answer",
        "with the escapes \\n, \\0, \\\\, \\\" and \\xHH"}},
      {PUBSIM_PATH, {"--fd N", "--spawn", "--script FILE", "set PATH VALUE", "fill PATH N SIZE"}},
      {INFOSRV_PATH, {"--fd N", "--spawn"}},
      {IPC_TESTPEER_PATH,
       {"--fd N", "--tls", "--trust FILE", "--interface NAME", "default remoteUI-temp", "--host",
        "--ask-config NAME", "--host-get SECTION KEY", "--power-on", "--send-farewell",
        "--log FILE"}},
      {HOSTSIM_PATH, {"--dir DIR", "--fd N", "ctl --dir DIR"}},
      {DEMO_PATH, {"usage: demo BUILD_DIR", "--tls", "--peer-version V", "Exit status"}},
      {TOOLBOX_TEST_PATH,
       {"usage: pellor-toolbox-test", "SCRIPT", "PELLOR_HOSTSIM_PORT", "PELLOR_HOSTSIM_FD",
        "PELLOR_TEST_CONF_DIR", "DISPLAY"}},
      {TOOLBOX_BUILTIN_TEST_PATH,
       {"usage: pellor-toolbox-builtin-test", "--iconify", "--minimize", "PELLOR_HOSTSIM_PORT"}},
  };
  TempDir dir;
  for (const Case &c : cases) {
    Ran r = RunProgram(dir, {c.program, "--help"});
    EXPECT_EQ(0, r.status) << c.program << "\n" << r.err;
    for (const std::string &w : c.words) EXPECT_TRUE(Has(r.out, w)) << c.program << ": " << w;
  }
}

// No help line ends in a blank (a step that takes no words is its name
// alone), in the help of each program and in the steps a refusal quotes.
TEST(ToolsHelp, NoLineEndsInABlank) {
  const std::vector<std::vector<std::string>> helps = {
      {ORK_SIM_PATH, "--help"},       {ORK_SIM_PATH, "--messages"},
      {ORK_SIM_PATH, "--host", "--messages"},
      {CONSOLE_SIM_PATH, "--help"},   {PUBSIM_PATH, "--help"},
      {INFOSRV_PATH, "--help"},       {IPC_TESTPEER_PATH, "--help"},
      {HOSTSIM_PATH, "--help"},       {HOSTSIM_PATH, "ctl", "--help"},
  };
  TempDir dir;
  for (const auto &argv : helps) {
    Ran r = RunProgram(dir, argv);
    EXPECT_EQ(0, r.status) << argv[0] << "\n" << r.err;
    EXPECT_FALSE(r.out.empty()) << argv[0];
    size_t line = 1;
    for (size_t at = 0; at < r.out.size(); ++line) {
      size_t nl = r.out.find('\n', at);
      std::string text = r.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      EXPECT_TRUE(text.empty() || text.back() != ' ')
          << argv[0] << " " << argv.back() << ": line " << line << " \"" << text << "\"";
      at = nl == std::string::npos ? r.out.size() : nl + 1;
    }
  }
  // The console's help names a step without words alone, and so does a
  // refusal of a word it does not take.
  Ran r = RunProgram(dir, {CONSOLE_SIM_PATH, "--help"});
  EXPECT_TRUE(Has(r.out, "\n  handshake\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "\n  dump\n")) << r.out;
  std::string script = dir.Write("c.console", "handshake now\n");
  r = RunProgram(dir, {CONSOLE_SIM_PATH, "--script", script, "--fd", "1"});
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_TRUE(Has(r.err, "line 1: word 2 \"now\": one word too many (handshake): handshake now"))
      << r.err;
}

// ork-sim --messages: the messages the peer's side may send, each with the
// values a scenario line gives it in order, read from the table they are
// sent by; a dialog can be built by hand from it.
TEST(ToolsHelp, OrkSimListsTheValuesOfItsMessages) {
  TempDir dir;
  Ran r = RunProgram(dir, {ORK_SIM_PATH, "--messages"});
  EXPECT_EQ(0, r.status) << r.err;
  for (const char *line : {"\n  Gui_DialogRemote INT32 INT32 \"TEXT\" [\"TEXT\",...] INT32\n",
                           "\n  Msg_QuestionRemote [\"TEXT\",...] \"TEXT\" -> INT32\n",
                           "\n  Msg_PostRemote INT32 \"TEXT\" -> (no values)\n",
                           "\n  Gui_WarnCollision\n", "Messages \"ORK\" may send"}) {
    EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
  }
  // A message of another role is not the peer's to send.
  EXPECT_FALSE(Has(r.out, "MKSServer_RequestInitial")) << r.out;

  Ran host = RunProgram(dir, {ORK_SIM_PATH, "--host", "--messages"});
  EXPECT_EQ(0, host.status) << host.err;
  EXPECT_TRUE(Has(host.out, "Messages \"brannockd\" may send")) << host.out;
  EXPECT_FALSE(Has(host.out, "Gui_DialogRemote")) << host.out;
  EXPECT_FALSE(Has(host.out, "Gui_AppStateChangeStateCallback")) << host.out;

  // Every message listed, given values of the forms listed, is a line the
  // scenario takes: the last line alone, a deliberate mistake, is refused,
  // before the other end is started.
  const std::pair<const char *, const char *> samples[] = {
      {"[INT32,...]", "[1,2]"},  {"[INT64,...]", "[-3]"},      {"[REAL,...]", "[0.5]"},
      {"[BOOL,...]", "[true,0]"}, {"[\"TEXT\",...]", "[\"a b\",null]"},
      {"INT32", "0x1f"},          {"INT64", "-7"},             {"REAL", "2.5"},
      {"BOOL", "false"},          {"\"TEXT\"", "\"some text\""}, {"b:HEX", "b:0a0b"},
  };
  std::string scenario;
  size_t lines = 0;
  for (size_t at = r.out.find("\n  "); at != std::string::npos; at = r.out.find("\n  ", at + 1)) {
    std::string line = r.out.substr(at + 3, r.out.find('\n', at + 1) - at - 3);
    line = line.substr(0, line.find(" -> "));
    for (const auto &[form, value] : samples) {
      for (size_t k; (k = line.find(form)) != std::string::npos;) line.replace(k, strlen(form), value);
    }
    scenario += "send " + line + "\n";
    ++lines;
  }
  EXPECT_GT(lines, 100u) << r.out;
  scenario += "close now\n";
  std::string mark = dir.Path("started");
  Ran check = RunProgram(dir, {ORK_SIM_PATH, "--scenario", dir.Write("all.scenario", scenario),
                               "--spawn", "--", "/bin/sh", "-c", "echo > '" + mark + "'"});
  EXPECT_EQ(3, check.status) << check.err;
  EXPECT_EQ(1u, Count(check.err, ": line ")) << check.err;
  EXPECT_TRUE(Has(check.err, "line " + std::to_string(lines + 1) + ": word 2 \"now\"")) << check.err;
  EXPECT_FALSE(PathExists(mark));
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
      {{TESSEL_RUN_PATH, "--plain", "--tls"}, 3, "--plain and --tls exclude each other"},
      {{CONSOLE_SIM_PATH, "--script", "/nonexistent", "--fd", "1"}, 1, "--script /nonexistent"},
      {{CONSOLE_SIM_PATH, "--script", "/", "--fd", "1"}, 1, "--script /: cannot read it: Is a directory"},
      {{ORK_SIM_PATH, "--config", "/", "--fd", "1"}, 3, "--config /"},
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

// The summary quotes tessel's own reason for a refusal, not the usage text
// it writes after it, and names only the files that are there: no output
// file of a program that was not started, no log that is gone.
TEST(TesselRunVerdict, QuotesTheRefusalAndNamesOnlyWhatExists) {
  TempDir dir;
  Ran r = RunProgram(dir, {TESSEL_RUN_PATH, "--out", dir.Path("refused"), "--tessel", TESSEL_PATH,
                           "--plain", "--vm", "zz"});
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "tessel exit 1 (failed: exited with status 1: Invalid vm index \"zz\")"))
      << r.out;
  EXPECT_FALSE(Has(r.out, "name of virtual machine")) << r.out;
  // A refused database set-up keeps the log.
  std::string log = dir.Path("refused") + "/home/tessel.log";
  EXPECT_TRUE(Has(r.out, "transcripts in " + dir.Path("refused") + " (tessel.out; log " + log + ")"))
      << r.out;

  // Three programs that wrote their outputs and a transcript named by an
  // argument; the log was never written.
  r = RunProgram(dir, {TESSEL_RUN_PATH, "--out", dir.Path("all"), "--tessel", "/bin/sh", "--args",
                       "-c", "exit 0", "--peer", "/bin/sh", "-c", "echo x > \"$0\"", "{out}/peer.jsonl",
                       "--console", "/bin/sh", "-c", "exit 0", "{out}/never.jsonl"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, " (tessel.out, peer.out, console.out, peer.jsonl; no log file)\n"))
      << r.out;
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

// The by-hand session on a terminal, as the README tells it: help lists
// the steps, the recipe runs, a typo and a refused commit say what was
// wrong and the session goes on, a question of the virtual machine is shown
// as its text and numbered choices and answered with one step, and when
// the peer then leaves, tessel ends and the session ends with it, all
// three with status 0. The peer is a program of the caller's, and the
// link stays plain.
TEST(TesselRunInteractive, TerminalSessionToTesselsEnd) {
  TempDir dir;
  std::string scenario = dir.Write("peer.scenario",
                                   "expect ORK_RequestPowerOff 150000\n"
                                   "send Msg_QuestionRemote [\"Yes\",\"No\"] \"Shall the session end?\"\n"
                                   "reply Msg_QuestionRemote 150000\n");
  Terminal t({TESSEL_RUN_PATH, "--interactive", "--out", dir.Path("run"), "--tessel", TESSEL_PATH,
              "--deadline", "200", "--peer", ORK_SIM_PATH, "--model", "vm", "--appstate", "0=1870",
              "--config", std::string(SOURCE_DIR) + "/tools/ork-sim/sessions/running.cfg",
              "--config-session", "--print-received", "--scenario", scenario, "--transcript",
              "{out}/peer.jsonl", "--fd", "{fd}"});
  ASSERT_TRUE(t.WaitFor("over a plain link (-I)")) << t.Seen();
  ASSERT_TRUE(t.WaitFor("console> ")) << t.Seen();

  // Each line is typed at the prompt and what it says is awaited.
  struct Typed {
    const char *line;
    std::vector<std::string> says;
  };
  const Typed session[] = {
      {"help",
       {"  handshake: ", "  command ARRAY OP [in/K=V...]", "  reply [DIALOG] CHOICE: ",
        "  help: this list"}},
      {"show $vm/ork/execState/val/", {"console sees vm/ork/execState/val/ = \"poweredOff\""}},
      {"powr-on", {"line 3: unknown step \"powr-on\""}},
      {"command $vm/cmd/ powerOn in/softOption=hard expect=done",
       {"console's command powerOn ended \"done\""}},
      {"set-cfg-state val/dev/#_memory/class/memory/sizeMb=512 expect=done",
       {"console's setCfgState ended \"done\""}},
      {"expect $vm/ork/cfgState/val/generationNo/ 2", {}},
      {"show $vm/ork/cfgState/val/dev/#_memory/class/memory/sizeMb/",
       {"sizeMb/ = \"512\""}},
      {"set $vm/ork/execState/val/ poweredOff", {}},
      {"commit",
       {"line 9: step failed: commit: tessel answered STATUS -37 (Permission denied)"}},
      // The question comes while the power-off is under way: a step waiting
      // for its end would hold the prompt.
      {"command $vm/cmd/ powerOff in/softOption=hard nowait",
       {"dialog 1 (question): Shall the session end?", "    0 Yes (default)", "    1 No",
        "answer with: reply 1 CHOICE"}},
  };
  for (const Typed &step : session) {
    t.Type(step.line);
    for (const std::string &w : step.says) {
      ASSERT_TRUE(t.WaitFor(w)) << step.line << ": " << w << "\n" << t.Seen();
    }
    if (std::string(step.line).rfind("command $vm/cmd/ powerOff", 0) != 0) {
      ASSERT_TRUE(t.WaitFor("console> ")) << step.line << "\n" << t.Seen();
    }
  }
  t.Type("reply 1");
  ASSERT_TRUE(t.WaitFor("console answers dialog 1 with 1 (No)")) << t.Seen();
  EXPECT_EQ(0, t.Finish()) << t.Seen();

  const std::string &out = t.Seen();
  EXPECT_TRUE(Has(out, "peer received PUI_DialogReply")) << out;
  EXPECT_TRUE(Has(out, "peer got the reply to Msg_QuestionRemote [1]")) << out;
  EXPECT_TRUE(Has(out, "tessel closed the pipe: tessel has ended")) << out;
  EXPECT_TRUE(Has(out, "tessel-run: tessel ended with status 0; the session ends")) << out;
  for (const char *role : {"tessel exit 0\r\n", "peer exit 0\r\n", "console exit 0\r\n"}) {
    EXPECT_TRUE(Has(out, role)) << role << "\n" << out;
  }
  EXPECT_TRUE(Has(out, "(tessel.out, peer.jsonl; no log file)")) << out;
  // The dialog came as its text and choices, not as the event's nodes, and
  // no step failed but the refused commit.
  EXPECT_FALSE(Has(out, "console sees vm/msg/event/")) << out;
  EXPECT_EQ(1u, Count(out, "step failed")) << out;
}

}  // namespace
