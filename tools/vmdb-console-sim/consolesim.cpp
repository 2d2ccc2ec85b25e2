// vmdb-console-sim: a console for the database pipe, written from the wire
// format alone (tokens, messages, sections; tests/support/wire_codec.h) and
// sharing no code with the library. It talks over one descriptor (--fd N,
// or --spawn PROGRAM ARGS: a socketpair whose other end the child gets as
// "--fd N" after its arguments) with its own poll loop, keeps a mirror of
// the values and versions it receives, and runs a line script from --script
// FILE (or standard input), or, with --interactive, lines typed at a prompt
// while it prints what arrives. The script language is the table below and
// the steps the area files register (console.h); --help prints it all.
// Message events under $vm/msg/event/ are answered as they arrive by the
// policy: an event whose id or text contains a row's MATCH gets the row's
// CHOICE (a whole number, or a "TEXT" in quotes that tests plant as it is;
// "-" leaves it unanswered); the others, under auto, are
// acknowledged with 0 (posts, hints) or answered with CHOICE (questions;
// default 0), and left unanswered under table. hold answers nothing.
// Exit status 0 when every step held, 2 at the first that did not (the
// line and its number go to standard error), 1 for usage
// errors: an unknown option, a script that cannot be read, a program to
// spawn that cannot be started, a line whose first word is no step or one
// of whose words is missing, too many or not what the step takes (every
// line is checked before anything runs).
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/consoleprompt.h"
#include "common/peerspawn.h"
#include "console.h"

using namespace consolesim;

namespace {

// The core's steps: name, the words it takes (shown by --help and on a
// mistake), their kinds (checked before the script runs), the defaults of
// the words that may be left out and what it does. A kind is a letter a
// word: W any word, P a path (absolute, or below "$vm/", "$host/" or
// "$event/"), Q a path or off, M milliseconds, I a status code, E an exit
// status, O on or off, B 0 or 1, F a file to compare with, A how events
// are answered, C a choice (a whole number from 0), R a row's answer (a
// whole number, "-" or a "TEXT" planted as it is), V a VM element's id, H
// a host UUID; lower case when the word may be left out (at the end only),
// "*" after the last letter for more words of its kind, T for the rest of
// the line as text (X: text with escapes that must be there). The
// defaults, "NAME=VALUE" a word left out, are what the step runs with,
// told by --help and by a step that fails.
struct CoreStep {
  const char *name;
  const char *usage;
  const char *kinds;
  const char *defaults;
  const char *help;
};

const CoreStep kCoreSteps[] = {
    {"handshake", "", "", "", "VERSION 1 2 and the publisher's STATUS 0"},
    {"subscribe", "PATH...", "P*", "", "subscribe and wait for PUBLISH"},
    {"subscribe-refused", "CODE PATH...", "IP*", "", "a subscription refused with STATUS CODE"},
    {"golden", "FILE", "F", "", "the subscription's answer equals FILE's bytes"},
    {"expect", "PATH VALUE [MS]", "PWm", "MS=10000", "wait until PATH holds VALUE"},
    {"expect-unset", "PATH [MS]", "Pm", "MS=10000", "wait until PATH has no value"},
    {"set", "PATH VALUE", "PW", "", "stage a value"},
    {"unset", "PATH", "P", "", "stage an unset"},
    {"commit", "[STATUS]", "i", "STATUS=0", "send what is staged; the publisher answers STATUS"},
    {"raw", "TEXT", "X", "",
     "send TEXT as it is, with the escapes \\n, \\0, \\\\, \\\" and \\xHH"},
    {"expect-status", "CODE [MS]", "Im", "MS=10000", "wait for a STATUS message"},
    {"fragment", "on|off", "O", "", "write in small pieces"},
    {"pause", "[MS]", "m", "MS=100", "sleep"},
    {"quiet", "[MS]", "m", "MS=200", "nothing arrives for MS"},
    {"dump", "", "", "", "print the mirror"},
    {"close", "", "", "", "close the connection"},
    {"expect-closed", "[MS]", "m", "MS=10000", "wait until the publisher closes"},
    {"exit-status", "N [MS]", "Em", "MS=30000",
     "the spawned program exited with N within MS; else it is killed"},
    {"vm", "ID", "V", "",
     "the VM element /vm/#ID/ (ID: 16 lower-case hexadecimal digits): \"$vm/\" names it in "
     "paths"},
    {"host", "UUID", "H", "",
     "the host element of UUID (the hostUUID= tessel was given: at most 255 bytes, no ';'): "
     "\"$host/\" names it in paths"},
    {"say", "TEXT", "T", "", "print TEXT"},
    {"watch", "PREFIX|off", "Q", "", "print every change below PREFIX as it arrives"},
    {"show", "PATH [MS]", "Pm", "MS=10000", "wait for a value at PATH and print it"},
    {"answer", "auto [CHOICE]|table|hold", "Ac", "",
     "how message events are answered (CHOICE: a whole number from 0, default 0)"},
    {"answer-row", "MATCH CHOICE [SUPPRESS]", "WRb", "SUPPRESS=0",
     "the answer to events holding MATCH: a whole number, - (left unanswered) or \"TEXT\" "
     "(no number: written as it is); a number below 0 or above 2147483647 is no choice of any "
     "dialog and is written as it is too, as a planted answer"},
    {"expect-event", "MATCH [MS]", "Wm", "MS=10000",
     "wait for a new event holding MATCH; \"$event/\" names it"},
    {"serve", "[MS]", "m", "MS=1000", "answer events for a while"},
};

// The defaults of a step as --help and a failed step tell them: "by default
// MS 10000" ("" for none); with from, only those of the words from that
// index on (the ones a line left out).
std::string DefaultsText(const CoreStep &step, size_t from = 0) {
  std::string kinds = step.kinds, out;
  std::istringstream defaults(step.defaults);
  size_t k = 0;
  for (std::string d; defaults >> d; ++k) {
    // The k-th default belongs to the k-th word that may be left out.
    size_t optional = kinds.find_first_of("abcdefghijklmnopqrstuvwxyz") + k;
    if (optional < from) continue;
    size_t eq = d.find('=');
    out += (out.empty() ? "by default " : ", ") + d.substr(0, eq) + " " + d.substr(eq + 1);
  }
  return out;
}

// The words a line left out, filled in with the step's defaults.
void FillDefaults(const CoreStep &step, std::vector<std::string> *args) {
  std::string kinds = step.kinds;
  size_t first = kinds.find_first_of("abcdefghijklmnopqrstuvwxyz");
  std::istringstream defaults(step.defaults);
  size_t k = 0;
  for (std::string d; defaults >> d; ++k) {
    if (first + k >= args->size()) args->push_back(d.substr(d.find('=') + 1));
  }
}

// A step's help with its defaults.
std::string HelpText(const CoreStep &step) {
  std::string defaults = DefaultsText(step);
  return defaults.empty() ? step.help : std::string(step.help) + " (" + defaults + ")";
}

bool IsDirectory(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  errno = EISDIR;
  return true;
}

// Whether word is of kind k (upper case); else what was wanted.
std::string CheckKind(char k, const std::string &word) {
  long v = 0;
  switch (k) {
    case 'M':
      return WordMs(word) ? "" : WantMs();
    case 'I':
      return WordCode(word) ? "" : WantCode();
    case 'E':
      return ToolArgs_Int(word, 0, 255, &v) ? "" : "wanted an exit status, 0 to 255";
    case 'O':
      return word == "on" || word == "off" ? "" : "wanted on or off";
    case 'B':
      return word == "0" || word == "1" ? "" : "wanted 0 or 1";
    case 'A':
      return word == "auto" || word == "table" || word == "hold" ? ""
                                                                  : "wanted auto, table or hold";
    case 'P':
      return WordPath(word) ? "" : WantPath();
    case 'Q':
      return word == "off" || WordPath(word) ? "" : std::string(WantPath()) + ", or off";
    case 'H':
      return !word.empty() && word.size() <= 255 && word.find(';') == std::string::npos &&
                     std::all_of(word.begin(), word.end(),
                                 [](char c) { return c > 0x20 && c < 0x7f; })
                 ? ""
                 : "wanted the host UUID tessel was given: at most 255 printable bytes, no ';'";
    case 'X': {
      std::string bytes, why;
      return Unescape(word, &bytes, &why) ? "" : why;
    }
    case 'C':
      // The dialogs number their choices from 0.
      return ToolArgs_Int(word, 0, INT32_MAX, &v) ? ""
                                                  : "wanted CHOICE, a whole number from 0 to "
                                                    "2147483647";
    case 'R':
      return ToolArgs_Int(word, LONG_MIN, LONG_MAX, &v) || word == "-" ||
                     (word.size() >= 2 && word.front() == '"' && word.back() == '"')
                 ? ""
                 : "wanted CHOICE, a whole number, - or \"TEXT\" in double quotes";
    case 'V':
      return word.size() == 16 && word.find_first_not_of("0123456789abcdef") == std::string::npos
                 ? ""
                 : "wanted the VM element's id, 16 lower-case hexadecimal digits";
    case 'F': {
      // Written, not read, while the golden files are being made.
      if (getenv("VMDB_SIM_UPDATE_GOLDEN") != nullptr) {
        return !IsDirectory(word) ? "" : std::string("cannot write it: ") + strerror(errno);
      }
      std::string bytes, why;
      return ToolArgs_ReadFile(word, kToolArgsMaxFile, &bytes, &why) ? "" : why;
    }
    default:
      return "";
  }
}

// The core step's words against its kinds; the same results as a CheckFn.
std::string CheckCore(const CoreStep &step, const std::vector<std::string> &args, size_t *word) {
  std::string kinds = step.kinds;
  if (kinds == "T") return "";
  if (kinds == "X") {
    if (args.empty()) return *word = 0, "missing words";
    kinds = "X*";
  }
  bool more = !kinds.empty() && kinds.back() == '*';
  if (more) kinds.pop_back();
  size_t required = 0;
  for (char k : kinds) required += isupper(static_cast<unsigned char>(k)) ? 1 : 0;
  if (args.size() < required) return *word = args.size(), "missing words";
  for (size_t i = 0; i < args.size(); ++i) {
    *word = i;
    if (i >= kinds.size() && !more) return "one word too many";
    // "answer" takes a choice after auto only.
    if (kinds == "Ac" && i == 1 && args[0] != "auto") return "one word too many";
    char k = static_cast<char>(toupper(static_cast<unsigned char>(kinds[std::min(i, kinds.size() - 1)])));
    std::string why = CheckKind(k, args[i]);
    if (!why.empty()) return why;
  }
  return "";
}

std::string NameAndUsage(const std::string &name, const char *usage) {
  return *usage != '\0' ? name + " " + usage : name;
}

const CoreStep *FindCore(const std::string &name) {
  for (const CoreStep &s : kCoreSteps) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// "NAME USAGE", without a blank after a step that takes no words, and its
// help below it.
void PrintStep(FILE *out, const char *name, const char *usage, const char *help) {
  fprintf(out, "  %s\n      %s\n", NameAndUsage(name, usage).c_str(), help);
}

void PrintHelp(FILE *out) {
  fprintf(out,
          "usage: vmdb-console-sim (--fd N | --spawn PROGRAM ARGS...) [--script FILE]\n"
          "                        [--interactive [--vm ID] [--host UUID]]\n"
          "A console of the database pipe, written from the wire format.\n"
          "  --fd N            the pipe: an inherited, open descriptor\n"
          "  --spawn PROG ARGS run PROG on the far end of a new socketpair; it gets\n"
          "                    \"--fd N\" after ARGS (the rest of the line)\n"
          "  --script FILE     the script (default: standard input)\n"
          "  --interactive     read lines typed at the prompt \"%s\" and print\n"
          "                    what arrives meanwhile, a dialog as its text and\n"
          "                    numbered choices (answered with \"reply\"); \"help\"\n"
          "                    lists the steps; a failed step is told with why and\n"
          "                    the session goes on; end with \"close\", end of input\n"
          "                    or Ctrl-C, or when tessel closes the pipe\n"
          "  --vm ID           (interactive) start with handshake, vm ID, host UUID,\n"
          "  --host UUID       subscribe $vm/ $host/ and watch $vm/\n"
          "  --help            this text\n"
          "Script lines (# starts a comment; \"$vm/\", \"$host/\" and \"$event/\" in\n"
          "paths name the elements):\n",
          kConsolePrompt);
  for (const CoreStep &s : kCoreSteps) PrintStep(out, s.name, s.usage, HelpText(s).c_str());
  for (const auto &[name, row] : Steps()) PrintStep(out, name.c_str(), row.usage, row.help);
  fprintf(out,
          "Every word of the script is checked before anything runs. Exit status: 0\n"
          "when every step held, 2 at the first that did not, 1 on a usage error\n"
          "(also a script line whose step is unknown or has a wrong word).\n");
}

int Usage(const std::string &why) {
  fprintf(stderr, "vmdb-console-sim: %s (vmdb-console-sim --help lists the options)\n",
          why.c_str());
  return 1;
}

// Waits up to ms for the spawned program to exit with status want. One that
// is still running then is killed, so that neither it nor this console is
// left waiting; the console's why says how it ended.
bool AwaitExit(Console &c, pid_t *child, int want, int ms) {
  if (*child <= 0) {
    c.SetWhy("no program was spawned (--spawn) or it was waited for already");
    return false;
  }
  int ws = 0;
  pid_t got = 0;
  int64_t deadline = NowMs() + ms;
  while ((got = waitpid(*child, &ws, WNOHANG)) == 0 && NowMs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (got == 0) {
    kill(*child, SIGKILL);
    waitpid(*child, nullptr, 0);
    *child = -1;
    c.SetWhy("the spawned program did not exit within " + std::to_string(ms) +
             " ms; it was killed");
    return false;
  }
  *child = -1;
  if (got < 0) {
    c.SetWhy(std::string("cannot wait for the spawned program: ") + strerror(errno));
    return false;
  }
  if (WIFEXITED(ws) && WEXITSTATUS(ws) == want) return true;
  c.SetWhy(WIFEXITED(ws) ? "the spawned program exited with status " +
                               std::to_string(WEXITSTATUS(ws))
                         : "the spawned program was ended by signal " +
                               std::to_string(WTERMSIG(ws)) + " (" + strsignal(WTERMSIG(ws)) + ")");
  return false;
}

enum class StepResult { kHeld, kFailed, kMistake };

// What the mirror holds at path, for a wait that did not end as wanted.
std::string Holds(const Console &c, const std::string &path) {
  return c.Readable(path) +
         (c.HasValue(path) ? " holds \"" + OneLine(c.Value(path)) + "\"" : " holds no value");
}

// Whether a line names a step and gives it the words it takes, each of
// its kind; a mistake is told with the line's number and the word.
bool CheckLine(const std::string &line, size_t lineNo) {
  std::istringstream ls(line);
  std::string cmd;
  ls >> cmd;
  if (cmd.empty() || cmd[0] == '#') return true;
  std::vector<std::string> args;
  for (std::string a; ls >> a;) args.push_back(a);
  const CoreStep *core = FindCore(cmd);
  auto registered = Steps().find(cmd);
  if (core == nullptr && registered == Steps().end()) {
    fprintf(stderr, "vmdb-console-sim: line %zu: unknown step \"%s\": %s\n", lineNo,
            ToolArgs_Shown(cmd).c_str(), ToolArgs_Shown(line, kShownLine).c_str());
    return false;
  }
  size_t word = 0;
  std::string why = core != nullptr ? CheckCore(*core, args, &word)
                                    : registered->second.check(args, &word);
  const char *usage = core != nullptr ? core->usage : registered->second.usage;
  if (why.empty()) return true;
  std::string shownLine = ToolArgs_Shown(line, kShownLine);
  if (word >= args.size()) {
    fprintf(stderr, "vmdb-console-sim: line %zu: \"%s\" needs %s: %s\n", lineNo, cmd.c_str(), usage,
            shownLine.c_str());
  } else {
    // Words are counted from the step's name, word 1.
    fprintf(stderr, "vmdb-console-sim: line %zu: word %zu \"%s\": %s (%s): %s\n", lineNo,
            word + 2, ToolArgs_Shown(args[word]).c_str(), why.c_str(),
            NameAndUsage(cmd, usage).c_str(), shownLine.c_str());
  }
  return false;
}

// Runs one script line. A mistake (unknown step, missing words) and a
// failure are told on standard error with the line's number.
StepResult RunLine(Console &c, const std::string &line, size_t lineNo, pid_t *child) {
  if (!CheckLine(line, lineNo)) return StepResult::kMistake;
  std::istringstream ls(line);
  std::string cmd;
  ls >> cmd;
  if (cmd.empty() || cmd[0] == '#') return StepResult::kHeld;
  std::vector<std::string> args;
  for (std::string a; ls >> a;) args.push_back(a);
  c.ClearWhy();
  auto registered = Steps().find(cmd);
  const CoreStep *core = FindCore(cmd);
  // What the line left out, the core step runs with its defaults.
  size_t given = args.size();
  if (core != nullptr) FillDefaults(*core, &args);
  auto arg = [&](size_t i) { return atoi(args[i].c_str()); };
  bool ok = true;
  if (registered != Steps().end()) {
    ok = registered->second.fn(c, args, line);
  } else if (cmd == "handshake") {
    ok = c.Handshake();
  } else if (cmd == "subscribe") {
    for (std::string &a : args) a = c.Expand(a);
    ok = c.Subscribe(args);
  } else if (cmd == "subscribe-refused") {
    ok = !c.Subscribe(std::vector<std::string>(args.begin() + 1, args.end())) &&
         c.lastStatus() == arg(0);
  } else if (cmd == "golden") {
    if (getenv("VMDB_SIM_UPDATE_GOLDEN") != nullptr) {
      std::ofstream(args[0], std::ios::binary) << c.answer();
    } else {
      // Read as the check read it: bounded, so that a device is no transcript.
      std::string want, why;
      ok = ToolArgs_ReadFile(args[0], kToolArgsMaxFile, &want, &why) && want == c.answer();
      if (!why.empty()) c.SetWhy(args[0] + ": " + why);
    }
  } else if (cmd == "expect") {
    std::string path = c.Expand(args[0]);
    ok = c.AwaitValue(path, &args[1], arg(2));
    if (!ok) c.SetWhy(Holds(c, path) + " after " + args[2] + " ms");
  } else if (cmd == "expect-unset") {
    std::string path = c.Expand(args[0]);
    ok = c.AwaitValue(path, nullptr, arg(1));
    if (!ok) c.SetWhy(Holds(c, path) + " after " + args[1] + " ms");
  } else if (cmd == "set") {
    c.Stage(1, c.Expand(args[0]), args[1]);
  } else if (cmd == "unset") {
    c.Stage(2, c.Expand(args[0]), "");
  } else if (cmd == "commit") {
    ok = c.Commit(arg(0));
  } else if (cmd == "raw") {
    size_t at = line.find("raw") + 4;
    std::string bytes, why;
    // The check took each word's escapes; the blanks between them are sent too.
    ok = Unescape(at <= line.size() ? line.substr(at) : "", &bytes, &why) && c.Send(bytes);
    if (!why.empty()) c.SetWhy(why);
  } else if (cmd == "expect-status") {
    ok = c.AwaitStatus(arg(0), arg(1));
  } else if (cmd == "fragment") {
    c.SetFragment(args[0] == "on");
  } else if (cmd == "pause") {
    std::this_thread::sleep_for(std::chrono::milliseconds(arg(0)));
  } else if (cmd == "quiet") {
    ok = c.Quiet(arg(0));
  } else if (cmd == "dump") {
    c.Dump();
  } else if (cmd == "close") {
    c.Close();
  } else if (cmd == "expect-closed") {
    ok = c.AwaitClosed(arg(0));
  } else if (cmd == "vm") {
    c.SetVm(args[0]);
  } else if (cmd == "host") {
    c.SetHost(args[0]);
  } else if (cmd == "say") {
    size_t at = line.find("say") + 3;
    printf("%s\n", at < line.size() ? line.substr(at + 1).c_str() : "");
    fflush(stdout);
  } else if (cmd == "watch") {
    c.Watch(args[0]);
  } else if (cmd == "show") {
    std::string path = c.Expand(args[0]);
    ok = c.Pump(arg(1), [&] { return c.HasValue(path); });
    if (!ok) c.SetWhy(Holds(c, path) + " after " + args[1] + " ms");
    if (ok) {
      printf("  console sees %s = \"%s\"\n", c.Readable(path).c_str(),
             OneLine(c.Value(path)).c_str());
      fflush(stdout);
    }
  } else if (cmd == "answer") {
    if (args[0] == "auto") c.SetPolicy(Console::Policy::Auto, args.size() > 1 ? args[1] : "0");
    else if (args[0] == "table") c.SetPolicy(Console::Policy::Table, "0");
    else c.SetPolicy(Console::Policy::Hold, "0");
  } else if (cmd == "answer-row") {
    // A quoted answer is a text planted on purpose, written without its quotes.
    std::string choice = args[1][0] == '"' ? args[1].substr(1, args[1].size() - 2) : args[1];
    c.AddAnswerRow({args[0], choice, args[2] == "1"});
  } else if (cmd == "expect-event") {
    ok = c.Pump(arg(1), [&] { return c.FindEvent(args[0]); });
    if (!ok) c.SetWhy("no new event holding \"" + args[0] + "\" came within " + args[1] + " ms");
  } else if (cmd == "serve") {
    c.Pump(arg(0), [] { return false; });
  } else if (cmd == "exit-status") {
    ok = AwaitExit(c, child, arg(0), arg(1));
  }
  if (ok) return StepResult::kHeld;
  // The pipe's end explains any wait it cut short.
  std::string why = c.Closed() ? c.ClosedWhy() : c.Why();
  // What the step ran with where the line left words out.
  std::string defaults = core != nullptr ? DefaultsText(*core, given) : "";
  if (!defaults.empty()) why += (why.empty() ? "" : " ") + ("(" + defaults + ")");
  fprintf(stderr, "vmdb-console-sim: line %zu: step failed: %s%s\n", lineNo,
          ToolArgs_Shown(line, kShownLine).c_str(), why.empty() ? "" : (": " + why).c_str());
  return StepResult::kFailed;
}

volatile sig_atomic_t gInterrupted = 0;
void OnInterrupt(int) { gInterrupted = 1; }

// The steps, one a line, for "help" at the prompt.
void PrintStepList() {
  printf("Steps (\"$vm/\", \"$host/\" and \"$event/\" in paths name the elements):\n");
  for (const CoreStep &s : kCoreSteps) {
    printf("  %s%s%s: %s\n", s.name, *s.usage ? " " : "", s.usage, HelpText(s).c_str());
  }
  for (const auto &[name, row] : Steps()) {
    printf("  %s%s%s: %s\n", name.c_str(), *row.usage ? " " : "", row.usage, row.help);
  }
  printf("  help: this list\n");
  fflush(stdout);
}

// Applies what has arrived: the messages the decoder holds already (a
// step's read may have taken more than it needed) and then, when the pipe
// is readable, what waits there. False once tessel closed the pipe or sent
// what cannot be read.
bool TakeArrived(Console &c, bool readable) {
  std::vector<Section> s;
  int r;
  while ((r = c.Read(0, &s)) == 1) {
  }
  if (r < 0) return false;
  if (readable) {
    // A short wait reads the pipe once; a message cut in two waits for the
    // rest at the next turn.
    while ((r = c.Read(1, &s)) == 1) {
    }
    if (r < 0) return false;
  }
  c.Service();
  return true;
}

void TooLong(size_t lineNo) {
  fprintf(stderr, "vmdb-console-sim: line %zu is longer than %zu bytes; it is dropped\n", lineNo,
          kToolArgsMaxLine);
}

int TesselEnded() {
  printf("\ntessel closed the pipe: tessel has ended, and the session with it\n");
  fflush(stdout);
  return 0;
}

// Lines typed at a prompt while what arrives is printed, dialogs as their
// text and numbered choices. A mistake or a failed step is told and the
// session goes on; it ends with "close", at the end of input (the
// connection is closed then) or when tessel closes the pipe.
int Interactive(Console &c, const std::vector<std::string> &opening, pid_t *child) {
  size_t lineNo = 0;
  c.SetEventHook(Dialogs_Announce);
  for (const std::string &line : opening) {
    if (RunLine(c, line, ++lineNo, child) != StepResult::kHeld) {
      return c.Closed() ? TesselEnded() : 2;
    }
  }
  // The typed lines are numbered from 1, as the user counts them.
  lineNo = 0;
  // Ctrl-C leaves like the end of input (once a step that is waiting has
  // ended), so that the session ends cleanly.
  struct sigaction sa = {};
  sa.sa_handler = OnInterrupt;
  sigaction(SIGINT, &sa, nullptr);
  printf("Type script lines (\"help\" lists them); a dialog is answered with \"reply\";\n"
         "\"close\" ends.\n");
  std::string typed;
  bool dropping = false;  // in a line too long to take
  bool prompt = true;
  size_t printed = c.Printed();
  for (;;) {
    if (!TakeArrived(c, false)) return TesselEnded();
    if (c.Printed() != printed) prompt = true;
    printed = c.Printed();
    if (prompt) {
      printf("%s", kConsolePrompt);
      fflush(stdout);
      prompt = false;
    }
    if (gInterrupted) {
      printf("\n");
      c.Close();
      return 0;
    }
    struct pollfd p[2] = {{0, POLLIN, 0}, {c.Fd(), POLLIN, 0}};
    if (poll(p, 2, 1000) <= 0) continue;
    if (p[1].revents != 0 && !TakeArrived(c, true)) return TesselEnded();
    if (p[0].revents == 0) continue;
    char buf[4096];
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
      printf("\n");
      c.Close();
      return 0;
    }
    typed.append(buf, static_cast<size_t>(n));
    for (;;) {
      size_t nl = typed.find('\n');
      // A line is bounded as a script's is: a longer one (a device or a
      // binary file as input) is told and dropped up to its end.
      if (nl == std::string::npos && typed.size() > kToolArgsMaxLine) {
        if (!dropping) TooLong(++lineNo);
        dropping = true;
        typed.clear();
      }
      if (nl == std::string::npos) break;
      std::string line = typed.substr(0, nl);
      typed.erase(0, nl + 1);
      if (dropping || line.size() > kToolArgsMaxLine) {
        if (!dropping) TooLong(++lineNo);
        dropping = false;
        prompt = true;
        continue;
      }
      ++lineNo;
      std::istringstream words(line);
      std::string first, more;
      words >> first;
      if (first == "help" && !(words >> more)) {
        PrintStepList();
      } else {
        RunLine(c, line, lineNo, child);
      }
      if (c.Fd() < 0) return 0;
      if (c.Closed()) return TesselEnded();
      printed = c.Printed();
      prompt = true;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  PeerArgs args;
  std::string why, vm, host;
  bool interactive = false;
  if (!PeerArgs_Parse(argc, argv, true, &args, &why,
                      {{"--interactive", &interactive, nullptr},
                       {"--vm", nullptr, &vm},
                       {"--host", nullptr, &host}})) {
    return Usage(why);
  }
  if (args.help) {
    PrintHelp(stdout);
    return 0;
  }
  if (interactive && args.script != nullptr) return Usage("--interactive reads no --script");
  if (args.fd < 0 && args.spawn.empty()) return Usage("needs --fd N or --spawn PROGRAM");
  int fd = args.fd;
  const char *scriptFile = args.script;
  // The whole script is read and checked first, before the other end is
  // started, so that a typo on a late line is found before the steps
  // before it have run.
  std::vector<std::string> lines;
  if (!interactive) {
    if (!ToolArgs_ReadLines(scriptFile, &lines, &why)) {
      return Usage((scriptFile != nullptr ? "--script " + ToolArgs_Shown(scriptFile)
                                          : std::string("the script on standard input")) +
                   ": " + why);
    }
    bool good = true;
    for (size_t k = 0; k < lines.size(); ++k) good = CheckLine(lines[k], k + 1) && good;
    if (!good) return 1;
  }
  pid_t child = -1;
  if (!args.spawn.empty()) {
    fd = PeerSpawn_Start(args.spawn, PeerSpawnFd::kAppended, &child, &why);
    if (fd < 0) {
      fprintf(stderr, "vmdb-console-sim: %s\n", why.c_str());
      return 1;
    }
  }
  signal(SIGPIPE, SIG_IGN);

  Console c(fd);
  int status = 0;
  if (interactive) {
    std::vector<std::string> opening;
    if (!vm.empty() || !host.empty()) {
      opening = {"handshake"};
      if (!vm.empty()) opening.push_back("vm " + vm);
      if (!host.empty()) opening.push_back("host " + host);
      opening.push_back(std::string("subscribe") + (vm.empty() ? "" : " $vm/") +
                        (host.empty() ? "" : " $host/"));
      opening.push_back(vm.empty() ? "watch $host/" : "watch $vm/");
    }
    status = Interactive(c, opening, &child);
  } else {
    for (size_t k = 0; k < lines.size() && status == 0; ++k) {
      StepResult r = RunLine(c, lines[k], k + 1, &child);
      if (r != StepResult::kHeld) status = r == StepResult::kMistake ? 1 : 2;
    }
  }
  c.Close();
  if (child > 0) waitpid(child, nullptr, 0);
  return status;
}
