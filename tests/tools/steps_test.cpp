// The scripts of the test programs under tools/: every word of every step
// is checked before anything runs (the other end is not even started) and
// a wrong one is named with its line and word; a program that cannot be
// started is named with the system's reason and a non-zero status; --help
// answers wherever it stands.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/toolargs.h"
#include "run_program.h"
#include "support/tempdir.h"

namespace {

size_t Count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

enum Program { kConsole, kPubsim, kOrkSim };

// A script whose last line holds a wrong word: the program refuses it with
// its status for a usage error, naming the line and the word, before the
// other end (a shell that leaves a mark) is started and before the lines
// before it have run. The line before it is the program's harmless first
// line, or one a case gives when the mistake is in the order of the two.
TEST(ToolsSteps, EveryWordIsCheckedBeforeTheRun) {
  using namespace std::string_literals;
  struct Case {
    Program program;
    std::string line;
    std::string says;
    std::string before = "";
  };
  const Case cases[] = {
      {kConsole, "pause abc", "line 2: word 2 \"abc\": wanted milliseconds"},
      {kConsole, "pause -5", "line 2: word 2 \"-5\": wanted milliseconds"},
      {kConsole, "pause 5 6", "line 2: word 3 \"6\": one word too many"},
      {kConsole, "commit xyz", "line 2: word 2 \"xyz\": wanted a status code"},
      {kConsole, "fragment maybe", "line 2: word 2 \"maybe\": wanted on or off"},
      {kConsole, "expect $vm/x/ 1 abc", "line 2: word 4 \"abc\": wanted milliseconds"},
      {kConsole, "exit-status abc", "line 2: word 2 \"abc\": wanted an exit status"},
      {kConsole, "answer table now", "line 2: word 3 \"now\": one word too many"},
      {kConsole, "answer-row x 1 yes", "line 2: word 4 \"yes\": wanted 0 or 1"},
      {kConsole, "command $vm/cmd/ powerOn in/softOption", "line 2: word 4 \"in/softOption\""},
      {kConsole, "command $vm/cmd/ powerOn ms=soon", "line 2: word 4 \"ms=soon\""},
      {kConsole, "request $vm/x/ 1 nowait", "line 2: word 4 \"nowait\": this step takes no nowait"},
      {kConsole, "set-cfg-state memsize=512", "line 2: word 2 \"memsize=512\""},
      {kConsole, "usb-connect 2a one", "line 2: word 3 \"one\": wanted a port"},
      {kConsole, "await-command 3", "line 2: word 2 \"3\": wanted a command written earlier"},
      {kConsole, "expect-output $host/util/file/cmd/ a", "line 2: \"expect-output\" needs"},
      {kConsole, "answer auto x", "line 2: word 3 \"x\": wanted CHOICE, a whole number"},
      {kConsole, "answer-row foo bar", "line 2: word 3 \"bar\": wanted CHOICE, a whole number"},
      {kConsole, "reply -1", "line 2: word 2 \"-1\": wanted CHOICE, a whole number from 0"},
      {kConsole, "remdev ide1:0 maybe", "line 2: word 3 \"maybe\": wanted connected or disconnected"},
      {kConsole, "vm zz", "line 2: word 2 \"zz\": wanted the VM element's id"},
      {kConsole, "vm 00000000C0FFEE00", "line 2: word 2 \"00000000C0FFEE00\": wanted the VM"},
      {kConsole, "golden /", "line 2: word 2 \"/\": cannot read it: Is a directory"},
      {kConsole, "raw", "line 2: \"raw\" needs TEXT"},
      {kConsole, "command $vm/cmd/ powerOn expect=bogus",
       "line 2: word 4 \"expect=bogus\": wanted expect=done or expect=error"},
      {kConsole, "set-cfg-state expect=canceled", "line 2: word 2 \"expect=canceled\": wanted expect="},
      {kConsole, "request $vm/x/ 1 expect=maybe",
       "line 2: word 4 \"expect=maybe\": wanted expect=done, expect=canceled or expect=error"},
      {kConsole, "usb-connect 2a 1 expect=", "line 2: word 4 \"expect=\": wanted expect="},
      {kConsole, "exit-status 0 soon", "line 2: word 3 \"soon\": wanted milliseconds"},
      {kPubsim, "sleep abc", "line 2: word 2 \"abc\": wanted milliseconds"},
      {kPubsim, "exit abc", "line 2: word 2 \"abc\": wanted an exit status"},
      {kPubsim, "exit 256", "line 2: word 2 \"256\": wanted an exit status"},
      {kPubsim, "wait /sim/answer 42 soon", "line 2: word 4 \"soon\": wanted milliseconds"},
      {kPubsim, "fill /sim/name 3 big", "line 2: word 4 \"big\": wanted a value size"},
      {kPubsim, "unset /sim/name /sim/count", "line 2: word 3 \"/sim/count\": one word too many"},
      {kPubsim, "begin now", "line 2: word 2 \"now\": one word too many"},
      {kPubsim, "commt", "line 2: unknown step \"commt\""},
      {kPubsim, "set /sim/name", "line 2: \"set\" needs set PATH VALUE"},
      {kOrkSim, "raw zz", "line 2: word 2 \"zz\": wanted bytes"},
      {kOrkSim, "raw 0a0", "line 2: word 2 \"0a0\": wanted bytes"},
      {kOrkSim, "delay abc", "line 2: word 2 \"abc\": wanted milliseconds"},
      {kOrkSim, "send IPCTest_ReturnInt [1,", "line 2: word 3 \"[1,\": wanted a 32-bit whole number"},
      {kOrkSim, "send Msg_QuestionRemote [\"Yes\",\"No\" \"Anyone?\"",
       "line 2: word 3 \"[\"Yes\",\"No\"\": wanted an array of strings"},
      {kOrkSim, "send Msg_PostRemote 1 \"hello", "line 2: word 4 \"\"hello\": a string without"},
      {kOrkSim, "call IPCTest_ReturnInt 1 2", "line 2: word 4 \"2\": one word too many"},
      {kOrkSim, "send IPCTest_ReturnInt 1 pri=high", "line 2: word 4 \"pri=high\""},
      {kOrkSim, "send IPCTest_ReturnInt", "line 2: missing: wanted a 32-bit whole number"},
      {kOrkSim, "expect IPC_CallerID soon", "line 2: word 3 \"soon\": wanted milliseconds"},
      {kOrkSim, "expect IPC_CallerID 100 a b", "line 2: word 5 \"b\": one word too many"},
      {kOrkSim, "replies IPC_CallerID maybe", "line 2: word 3 \"maybe\": wanted on or off"},
      {kOrkSim, "reply IPC_Nothing", "line 2: word 2 \"IPC_Nothing\": no such message"},
      {kOrkSim, "power sideways", "line 2: word 2 \"sideways\": wanted on, off or suspended"},
      {kOrkSim, "suspend-progress 3 x", "line 2: word 3 \"x\": wanted milliseconds"},
      {kOrkSim, "close now", "line 2: word 2 \"now\": one word too many"},
      // A string is always quoted: a bare word is no text, nor an option
      // standing where the text should be.
      {kOrkSim, "send Msg_PostRemote 1 pri=abc", "line 2: word 4 \"pri=abc\": wanted a string in"},
      {kOrkSim, "send Msg_PostRemote 1 hello", "line 2: word 4 \"hello\": wanted a string in"},
      {kOrkSim, "send Msg_QuestionRemote [\"Yes\",No] \"Go?\"",
       "line 2: word 3 \"[\"Yes\",No]\": wanted an array of strings"},
      {kOrkSim, "send Msg_QuestionRemote [\"Yes\",] \"Go?\"",
       "line 2: word 3 \"[\"Yes\",]\": wanted an array of strings"},
      {kOrkSim, "send Msg_QuestionRemote [\"Yes\"]x \"Go?\"",
       "line 2: word 3 \"[\"Yes\"]x\": wanted an array of strings"},
      // A string or an array with blanks inside is one word: the word after
      // it is named as the one it is.
      {kOrkSim, "send Msg_PostRemote 1 \"a b c\" 2", "line 2: word 5 \"2\": one word too many"},
      {kOrkSim, "send Msg_QuestionRemote [\"Yes please\",\"No\"] \"Go?\" pri=x",
       "line 2: word 5 \"pri=x\": wanted pri=N"},
      {kOrkSim, "send IPCTest_ReturnInt 0x", "line 2: word 3 \"0x\": wanted a 32-bit whole number"},
      {kOrkSim, "send IPCTest_ReturnInt 0x-5", "line 2: word 3 \"0x-5\": wanted a 32-bit whole"},
      {kOrkSim, "send IPCTest_ReturnInt 0x0x5", "line 2: word 3 \"0x0x5\": wanted a 32-bit whole"},
      // A number ends where its word ends, not at a NUL inside it.
      {kConsole, "pause 5\0junk"s, "line 2: word 2 \"5\\x00junk\": wanted milliseconds"},
      {kConsole, "exit-status 0\0x"s, "line 2: word 2 \"0\\x00x\": wanted an exit status"},
      {kPubsim, "sleep 5\0x"s, "line 2: word 2 \"5\\x00x\": wanted milliseconds"},
      {kOrkSim, "delay 5\0x"s, "line 2: word 2 \"5\\x00x\": wanted milliseconds"},
      {kOrkSim, "send IPCTest_AtomicMixed2 0.5\0x 1 b:00"s,
       "line 2: word 3 \"0.5\\x00x\": wanted a number"},
      {kOrkSim, "send IPCTest_AtomicMixed2 [0.5] 1 b:00",
       "line 2: word 3 \"[0.5]\": wanted a number"},
      // An option or a key once: the last would win without a word.
      {kConsole, "command $vm/cmd/ powerOn expect=done expect=error",
       "line 2: word 5 \"expect=error\": expect= given twice"},
      {kConsole, "command $vm/cmd/ powerOn code=1 expect=error code=2",
       "line 2: word 6 \"code=2\": code= given twice"},
      {kConsole, "await-command c1 ms=5 ms=6", "line 2: word 4 \"ms=6\": ms= given twice"},
      {kConsole, "command $vm/cmd/ powerOn nowait nowait", "line 2: word 5 \"nowait\": nowait given twice"},
      {kConsole, "command $vm/cmd/ powerOn in/softOption=hard in/softOption=soft",
       "line 2: word 5 \"in/softOption=soft\": in/softOption given twice"},
      {kConsole, "set-cfg-state val/memsize=1 in/val/memsize=2",
       "line 2: word 3 \"in/val/memsize=2\": in/val/memsize given twice"},
      {kConsole, "set-cfg-state stage stage", "line 2: word 3 \"stage\": stage given twice"},
      {kOrkSim, "send IPCTest_ReturnInt 1 pri=1 pri=2", "line 2: word 5 \"pri=2\": pri= given twice"},
      // What a step that waits for nothing would drop.
      {kConsole, "command $vm/cmd/ powerOn nowait expect=error",
       "line 2: word 5 \"expect=error\": nowait waits for nothing: expect= would be dropped"},
      {kConsole, "command $vm/cmd/ powerOn ms=5 batch",
       "line 2: word 4 \"ms=5\": batch waits for nothing: ms= would be dropped"},
      {kConsole, "set-cfg-state stage code=-1",
       "line 2: word 3 \"code=-1\": stage waits for nothing: code= would be dropped"},
      // An input is in/K=V, K a key.
      {kConsole, "command $vm/cmd/ powerOn foo=bar", "line 2: word 4 \"foo=bar\": wanted an input in/K=V"},
      {kConsole, "command $vm/cmd/ powerOn in/=x", "line 2: word 4 \"in/=x\": wanted an input in/K=V"},
      {kConsole, "stage-command $vm/cmd/ powerOn op=x", "line 2: word 4 \"op=x\": wanted an input in/K=V"},
      {kConsole, "set-cfg-state val//a=1", "line 2: word 2 \"val//a=1\": wanted a change val/K=V"},
      // A value of another type than its path's, and the order of the
      // steps, before the other end is there.
      {kPubsim, "set /sim/count abc", "line 2: word 3 \"abc\": not a value of /sim/count's type"},
      {kPubsim, "set /sim/color purple", "line 2: word 3 \"purple\": not a value of /sim/color's type"},
      {kPubsim, "wait /sim/flag yes", "line 2: word 3 \"yes\": not a value of /sim/flag's type"},
      {kPubsim, "commit", "line 2: word 1 \"commit\": no begin before it"},
      {kPubsim, "begin", "line 2: word 1 \"begin\": a transaction is open already (begun at line 1)",
       "begin"},
      {kPubsim, "connect", "line 2: word 1 \"connect\": connected already at line 1", "connect"},
      // ork-sim's lines that could never do what they say.
      {kOrkSim, "reply IPCTest_ReturnInt",
       "line 2: word 2 \"IPCTest_ReturnInt\": no line before this one sends it"},
      {kOrkSim, "who 2 a", "line 2: the last row has 1 of its 2 texts (who COLUMNS TEXT...)"},
      {kOrkSim, "who 0 a b", "line 2: word 3 \"a\": a table of no columns holds no texts"},
      {kOrkSim, "config-change \"\" 5", "line 2: word 2 \"\"\"\": wanted a configuration name"},
      // The console's paths, request statuses, host UUIDs and choices.
      {kConsole, "show vm/ork/execState/val/", "line 2: word 2 \"vm/ork/execState/val/\": wanted a path"},
      {kConsole, "subscribe nopath", "line 2: word 2 \"nopath\": wanted a path"},
      {kConsole, "subscribe-refused -2 /sim/ x", "line 2: word 4 \"x\": wanted a path"},
      {kConsole, "watch vm/", "line 2: word 2 \"vm/\": wanted a path"},
      {kConsole, "command cmd/ powerOn", "line 2: word 2 \"cmd/\": wanted a path"},
      {kConsole, "outputs util/file/cmd/", "line 2: word 2 \"util/file/cmd/\": wanted a path"},
      {kConsole, "await-request $vm/ork/cfgState STATUS",
       "line 2: word 3 \"STATUS\": wanted a request's status: progress, done, canceled or error"},
      {kConsole, "host a;b", "line 2: word 2 \"a;b\": wanted the host UUID tessel was given"},
      {kConsole, "host " + std::string(256, 'u'), "line 2: word 2 \"uuuu"},
      {kConsole, "answer auto -1", "line 2: word 3 \"-1\": wanted CHOICE, a whole number from 0"},
      {kConsole, "answer auto 2147483648", "line 2: word 3 \"2147483648\": wanted CHOICE"},
      // A file compared whole is bounded as a script is.
      {kConsole, "golden /dev/zero", "line 2: word 2 \"/dev/zero\": it is longer than 16777216 bytes"},
      // An escape is one of those the help names.
      {kConsole, "raw \\xzz", "line 2: word 2 \"\\xzz\": \\xzz is no escape"},
      {kConsole, "raw ab \\x", "line 2: word 3 \"\\x\": \\x is no escape"},
      {kConsole, "raw ab\\", "line 2: word 2 \"ab\\\": a backslash ends the text"},
      {kConsole, "raw \\t", "line 2: word 2 \"\\t\": \\t is no escape"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    std::string mark = dir.Path("started");
    std::vector<std::string> shell = {"/bin/sh", "-c", "echo > '" + mark + "'"};
    std::vector<std::string> argv;
    int status = 1;
    if (c.program == kConsole) {
      std::string first = c.before.empty() ? "say hello" : c.before;
      argv = {CONSOLE_SIM_PATH, "--script", dir.Write("s", first + "\n" + c.line + "\n"), "--spawn"};
    } else if (c.program == kPubsim) {
      std::string first = c.before.empty() ? "set /sim/name x" : c.before;
      argv = {PUBSIM_PATH, "--script", dir.Write("s", first + "\n" + c.line + "\n"), "--spawn"};
    } else {
      std::string first = c.before.empty() ? "say hello" : c.before;
      argv = {ORK_SIM_PATH, "--model", "vm", "--scenario", dir.Write("s", first + "\n" + c.line + "\n"),
              "--spawn", "--"};
      status = 3;
    }
    argv.insert(argv.end(), shell.begin(), shell.end());
    Ran r = RunProgram(dir, argv);
    std::string shown = ToolArgs_Shown(c.line, kShownLine);
    EXPECT_EQ(status, r.status) << shown << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, c.says)) << shown << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, shown)) << "the line is not quoted: " << shown << "\n" << r.err;
    EXPECT_FALSE(PathExists(mark)) << "the other end was started: " << shown;
    EXPECT_FALSE(Has(r.out, "hello")) << "a line before the mistake ran: " << shown;
  }
}

// Every kind of word that is taken runs, so that the checks refuse only
// mistakes: a script of good lines of each kind plays through against the
// other end (a shell that leaves at once).
TEST(ToolsSteps, GoodWordsOfEveryKindAreTaken) {
  TempDir dir;
  std::string scenario = dir.Write(
      "p.scenario",
      "say starting\n"
      "delay 0\n"
      "reply-delay 0\n"
      "replies IPC_CallerID off\n"
      "send IPCTest_ReturnInt -2147483648 pri=-1\n"
      "send IPCTest_ReturnInt 0xffffffff\n"
      "send Msg_QuestionRemote [\"Yes please\",null,\"No, \\\"thanks\\\"\"] \"Anyone there?\"\n"
      "send Msg_QuestionRemote [] null\n"
      "send IPCTest_ReturnInt 010\n"
      "send IPCTest_ReturnInt 08\n"
      "send IPCTest_ReturnInt -0x1f\n"
      "raw 78563412 0000\n"
      "power suspended\n"
      "suspend-progress 2 10\n"
      "config-change memsize 512\n"
      "config-change ide0:0.fileName other.vmdk\n"
      "who 2 id user 1 demo\n"
      "who 0\n"
      "expect-close 10000\n");
  std::string transcript = dir.Path("p.jsonl");
  Ran r = RunProgram(dir, {ORK_SIM_PATH, "--model", "vm", "--scenario", scenario, "--transcript",
                           transcript, "--spawn", "--", "/bin/sh", "-c", "exit 0"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Has(r.out, "starting")) << r.out;
  // Sent as written: a leading zero is no octal, an array's strings keep
  // their blanks and commas.
  std::string sent = ReadFileBytes(transcript);
  for (const char *values : {"\"values\":[10]}", "\"values\":[8]}", "\"values\":[-31]}",
                             "\"values\":[[\"Yes please\",null,\"No, \\\"thanks\\\"\"],\"Anyone there?\"]}"}) {
    EXPECT_TRUE(Has(sent, values)) << values << "\n" << sent;
  }

  std::string pub = dir.Write("s.pub",
                              "set /sim/name two words\n"
                              "begin\n"
                              "set /sim/count 2\n"
                              "set /sim/color blue\n"
                              "set /sim/mode on\n"
                              "set /sim/mode/on/level 3\n"
                              "commit\n"
                              "begin\n"
                              "set /sim/flag 1\n"
                              "commit\n"
                              "sleep 0\n"
                              "fill /sim/items/#1/label 2 16\n"
                              "connect\n"
                              "exit 7\n");
  r = RunProgram(dir, {PUBSIM_PATH, "--script", pub, "--spawn", "/bin/sh", "-c", "exit 0"});
  EXPECT_EQ(7, r.status) << r.err;

  // A planted text, a row left unanswered, planted numbers that are no
  // dialog's choice (below 0, wider than 32 bits), a choice of auto's, the
  // spawned program's end awaited with a limit, and paths of each form.
  std::string console = dir.Write("c.console",
                                  "vm 00000000c0ffee00\n"
                                  "host 564d1e2a-9c7b-4e11-8f3a-2261c0de0b77\n"
                                  "watch $vm/\n"
                                  "watch off\n"
                                  "answer auto 2147483647\n"
                                  "answer-row x \"planted\"\n"
                                  "answer-row y -\n"
                                  "answer-row z -1 1\n"
                                  "answer-row w 99999999999\n"
                                  "set /sim/name x\n"
                                  "unset $host/x/\n"
                                  "command $vm/cmd/ powerOn in/softOption=hard in/a/b=1 batch\n"
                                  "set-cfg-state val/memsize=1 in/val/generationNo=2 stage\n"
                                  "exit-status 0 60000\n"
                                  "request $vm/x/ 1 expect=canceled ms=1\n");
  r = RunProgram(dir, {CONSOLE_SIM_PATH, "--script", console, "--spawn", "/bin/sh", "-c", "exit 0"});
  // The request was taken and ran: with nobody left on the pipe, it fails.
  EXPECT_EQ(2, r.status) << r.err;
  EXPECT_TRUE(Has(r.err, "line 15: step failed: request")) << r.err;
}

// Files that are no scripts: a directory is refused with the system's
// reason instead of running as an empty script, and a device that never
// ends a line (/dev/zero) is refused at the bound of a line instead of
// growing until memory runs out; in each case before the other end (a shell
// that leaves a mark) is started. ork-sim's configuration file is read as
// a script is.
TEST(ToolsSteps, FilesThatAreNoScriptsAreRefused) {
  TempDir dir;
  std::string folder = dir.Path("folder");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  std::string mark = dir.Path("started");
  const std::vector<std::string> shell = {"/bin/sh", "-c", "echo > '" + mark + "'"};
  struct Case {
    Program program;
    std::string script;
    std::string says;
    std::string option = "";  // another file option than the script's
  };
  const Case cases[] = {
      {kOrkSim, "/dev/zero", "--config /dev/zero: line 1 is longer than 65536 bytes", "--config"},
      {kOrkSim, folder, "--config " + folder + ": cannot read it: Is a directory", "--config"},
      {kConsole, folder, "--script " + folder + ": cannot read it: Is a directory"},
      {kPubsim, folder, "--script " + folder + ": cannot read it: Is a directory"},
      {kOrkSim, folder, "--scenario " + folder + ": cannot read it: Is a directory"},
      {kConsole, "/dev/zero", "--script /dev/zero: line 1 is longer than 65536 bytes"},
      {kPubsim, "/dev/zero", "--script /dev/zero: line 1 is longer than 65536 bytes"},
      {kOrkSim, "/dev/zero", "--scenario /dev/zero: line 1 is longer than 65536 bytes"},
      {kOrkSim, "/nonexistent/s", "--scenario /nonexistent/s: cannot read it: No such file"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv;
    int status = 1;
    if (c.program == kConsole) {
      argv = {CONSOLE_SIM_PATH, "--script", c.script, "--spawn"};
    } else if (c.program == kPubsim) {
      argv = {PUBSIM_PATH, "--script", c.script, "--spawn"};
    } else {
      argv = {ORK_SIM_PATH, c.option.empty() ? "--scenario" : c.option, c.script, "--spawn", "--"};
      status = 3;
    }
    argv.insert(argv.end(), shell.begin(), shell.end());
    Ran r = RunProgram(dir, argv);
    EXPECT_EQ(status, r.status) << argv[0] << " " << c.script << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, c.says)) << argv[0] << " " << c.script << "\n" << r.err;
    // The reason alone, not the whole usage after it.
    EXPECT_EQ(1u, Count(r.err, "\n")) << argv[0] << " " << c.script << "\n" << r.err;
    EXPECT_FALSE(PathExists(mark)) << "the other end was started: " << argv[0] << " " << c.script;
  }
}

// A mistake quotes its line and word fit for a terminal: bytes that are not
// printable escaped, a huge word and its line cut short with their length
// told, instead of junk sent raw to the terminal or a word printed whole.
TEST(ToolsSteps, AMistakeIsShownEscapedAndCut) {
  const std::string junk = std::string("\x01\x1b[2Jjunk\xff\x7f");
  const std::string shownJunk = "\\x01\\x1b[2Jjunk\\xff\\x7f";
  const std::string huge = std::string(60000, '9') + "x";
  struct Case {
    Program program;
    std::string line;
    std::string says;
  };
  const Case cases[] = {
      {kConsole, junk + " 5", "line 1: unknown step \"" + shownJunk + "\""},
      {kPubsim, junk + " 5", "line 1: unknown step \"" + shownJunk + "\""},
      {kOrkSim, junk + " 5", "line 1: unknown scenario line \"" + shownJunk + "\""},
      {kConsole, "pause " + huge, "line 1: word 2 \"9999"},
      {kPubsim, "sleep " + huge, "line 1: word 2 \"9999"},
      {kOrkSim, "delay " + huge, "line 1: word 2 \"9999"},
      {kOrkSim, "send Msg_PostRemote 1 \"" + junk + "\" " + huge, "line 1: word 5 \"9999"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    std::string script = dir.Write("s", c.line + "\n");
    std::vector<std::string> argv;
    if (c.program == kConsole) {
      argv = {CONSOLE_SIM_PATH, "--script", script, "--fd", "1"};
    } else if (c.program == kPubsim) {
      argv = {PUBSIM_PATH, "--script", script, "--fd", "1"};
    } else {
      argv = {ORK_SIM_PATH, "--scenario", script, "--fd", "1"};
    }
    Ran r = RunProgram(dir, argv);
    EXPECT_NE(0, r.status) << argv[0];
    EXPECT_TRUE(Has(r.err, c.says)) << argv[0] << "\n" << r.err.substr(0, 2000);
    for (unsigned char ch : r.err) {
      ASSERT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f))
          << argv[0] << ": a raw byte " << static_cast<int>(ch) << "\n" << r.err.substr(0, 2000);
    }
    if (c.line.size() > 1000) {
      EXPECT_LT(r.err.size(), 2000u) << argv[0] << "\n" << r.err.substr(0, 2000);
      EXPECT_TRUE(Has(r.err, "... (60001 bytes)")) << argv[0] << "\n" << r.err.substr(0, 2000);
    }
  }
}

// exit-status waits for the spawned program with a limit: one that does not
// exit in time is killed and the step fails saying so, as it does for an
// exit with another status and for a console that spawned nothing.
TEST(ToolsSteps, ExitStatusWaitsWithALimit) {
  struct Case {
    const char *script;
    std::vector<std::string> end;
    const char *says;
  };
  const Case cases[] = {
      {"exit-status 0 500\n", {"--spawn", "/bin/sh", "-c", "exec sleep 120"},
       "line 1: step failed: exit-status 0 500: the spawned program did not exit within 500 ms; "
       "it was killed"},
      {"exit-status 0\n", {"--spawn", "/bin/sh", "-c", "exit 3"},
       "line 1: step failed: exit-status 0: the spawned program exited with status 3"},
      {"exit-status 0\n", {"--spawn", "/bin/sh", "-c", "kill -TERM $$"},
       "line 1: step failed: exit-status 0: the spawned program was ended by signal 15"},
      {"exit-status 0\n", {"--fd", "1"}, "line 1: step failed: exit-status 0: no program was spawned"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    std::vector<std::string> argv = {CONSOLE_SIM_PATH, "--script", dir.Write("s", c.script)};
    argv.insert(argv.end(), c.end.begin(), c.end.end());
    Ran r = RunProgram(dir, argv);
    EXPECT_EQ(2, r.status) << c.script << r.err;
    EXPECT_TRUE(Has(r.err, c.says)) << c.script << r.err;
  }
}

// exit-status without MS waits up to 30000 ms: a program that takes a
// moment to exit is waited for, and a step that fails names the limit it
// took, as --help does; a limit given is the line's own.
TEST(ToolsSteps, ExitStatusWithoutALimitWaitsThirtySeconds) {
  TempDir dir;
  Ran r = RunProgram(dir, {CONSOLE_SIM_PATH, "--script", dir.Write("s", "exit-status 0\n"),
                           "--spawn", "/bin/sh", "-c", "exit 3"});
  EXPECT_EQ(2, r.status) << r.err;
  EXPECT_TRUE(Has(r.err, "line 1: step failed: exit-status 0: the spawned program exited with "
                         "status 3 (by default MS 30000)\n"))
      << r.err;

  r = RunProgram(dir, {CONSOLE_SIM_PATH, "--script", dir.Write("s", "exit-status 0 20000\n"),
                       "--spawn", "/bin/sh", "-c", "exit 3"});
  EXPECT_EQ(2, r.status) << r.err;
  EXPECT_TRUE(Has(r.err, "exit-status 0 20000: the spawned program exited with status 3\n")) << r.err;

  r = RunProgram(dir, {CONSOLE_SIM_PATH, "--script", dir.Write("s", "exit-status 7\n"), "--spawn",
                       "/bin/sh", "-c", "sleep 1; exit 7"});
  EXPECT_EQ(0, r.status) << r.err;

  r = RunProgram(dir, {CONSOLE_SIM_PATH, "--help"});
  EXPECT_TRUE(Has(r.out, "\n  exit-status N [MS]\n      the spawned program exited with N within "
                         "MS; else it is killed (by default MS 30000)\n"))
      << r.out;
}

// The console's typed input is bounded as a script is: a line longer than
// a script's (a device or a binary file as input) is told and dropped, and
// the session goes on with the next line.
TEST(ToolsSteps, ATypedLineIsBoundedAsAScriptLineIs) {
  TempDir dir;
  const std::string typed = std::string(200000, 'x') + "\nsay after the long line\nclose\n";
  Ran r = RunProgram(dir,
                     {CONSOLE_SIM_PATH, "--interactive", "--spawn", "/bin/sh", "-c",
                      "exec cat <&\"$1\" >/dev/null"},
                     typed);
  EXPECT_EQ(0, r.status) << r.err.substr(0, 2000);
  EXPECT_TRUE(Has(r.err, "vmdb-console-sim: line 1 is longer than 65536 bytes; it is dropped\n"))
      << r.err.substr(0, 2000);
  EXPECT_EQ(1u, Count(r.err, "\n")) << r.err.substr(0, 2000);
  EXPECT_TRUE(Has(r.out, "after the long line\n")) << r.out.substr(0, 2000);
}

// A program that cannot be started, as the other end: named with the
// system's reason, and a non-zero status instead of a silent 0 or 127.
TEST(ToolsSteps, ASpawnThatCannotRunIsNamed) {
  TempDir dir;
  std::string plain = dir.Write("not-a-program", "just text\n");
  chmod(plain.c_str(), 0644);
  std::string console = dir.Write("c.console", "handshake\n");
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {{CONSOLE_SIM_PATH, "--script", console, "--spawn", "/nonexistent/program"}, 1,
       "cannot run /nonexistent/program: No such file or directory"},
      {{PUBSIM_PATH, "--spawn", "/nonexistent/program"}, 1,
       "cannot run /nonexistent/program: No such file or directory"},
      {{INFOSRV_PATH, "--spawn", "/nonexistent/program"}, 1,
       "cannot run /nonexistent/program: No such file or directory"},
      {{INFOSRV_PATH, "--spawn", plain}, 1, "cannot run " + plain + ": Permission denied"},
      {{ORK_SIM_PATH, "--spawn", "--", "/nonexistent/program", "{fd}"}, 3,
       "cannot run /nonexistent/program: No such file or directory"},
  };
  for (const Case &c : cases) {
    Ran r = RunProgram(dir, c.argv);
    EXPECT_EQ(c.status, r.status) << c.argv[0] << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, c.says)) << c.argv[0] << "\n" << r.err;
  }
}

// --help after other options too: the usage on standard output, status 0.
TEST(ToolsSteps, HelpWhereverItStands) {
  const std::vector<std::vector<std::string>> cases = {
      {ORK_SIM_PATH, "--fd", "1", "--help"},
      {CONSOLE_SIM_PATH, "--fd", "1", "--help"},
      {PUBSIM_PATH, "--fd", "1", "--help"},
      {INFOSRV_PATH, "--fd", "1", "--help"},
      {IPC_TESTPEER_PATH, "--fd", "1", "--help"},
      {HOSTSIM_PATH, "--dir", "/nonexistent/x", "--help"},
      {HOSTSIM_PATH, "ctl", "--help"},
  };
  TempDir dir;
  for (const auto &argv : cases) {
    Ran r = RunProgram(dir, argv);
    EXPECT_EQ(0, r.status) << argv[0] << "\n" << r.err;
    EXPECT_TRUE(Has(r.out, "usage")) << argv[0] << "\n" << r.out;
  }
}

}  // namespace
