// vmdb-console-sim: a console for the database pipe, written from the wire
// format alone (tokens, messages, sections; tests/support/wire_codec.h) and
// sharing no code with the library. It talks over one descriptor (--fd N,
// or --spawn PROGRAM ARGS: a socketpair whose other end the child gets as
// "--fd N" after its arguments) with its own poll loop, keeps a mirror of
// the values and versions it receives, and runs a line script from --script
// FILE (or standard input):
//   handshake | subscribe PATH... | subscribe-refused CODE PATH...
//   golden FILE | expect PATH VALUE [MS]
//   expect-unset PATH [MS] | set PATH VALUE | unset PATH | commit [STATUS]
//   raw TEXT (C escapes) | expect-status CODE [MS] | fragment on|off
//   pause MS | quiet MS | dump | close | expect-closed [MS] | exit-status N
// and the bridge's conventions (tessel publishes one virtual machine's
// element /vm/#<id>/ and the host's /host2/#<HostId>/):
//   vm ID | host UUID (the element ids; "$vm/" and "$host/" in any path then
//   name the elements) | say TEXT | watch PREFIX|off (print each change
//   below PREFIX as it arrives) | show PATH [MS] (wait for a value, print it)
//   | answer auto [CHOICE] | answer table | answer hold | answer-row MATCH
//   CHOICE [SUPPRESS] | expect-event MATCH [MS] ("$event/" then names it) |
//   serve MS (answer events for a while); and the steps of commands.cpp:
//   command ARRAY OP [in/K=V...] [expect=STATUS] [code=N] [ms=N] [nowait]
//   | await-command INDEX [expect=STATUS] [code=N] [ms=N] | request X VALUE
//   [expect=STATUS] [ms=N] | cancel [REQUEST] [MS]
// Message events under $vm/msg/event/ are answered as they arrive by the
// policy: an event whose id or text contains a row's MATCH gets the row's
// CHOICE (any text; "-" leaves it unanswered); the others, under auto, are
// acknowledged with 0 (posts, hints) or answered with CHOICE (questions;
// default 0), and left unanswered under table. hold answers nothing.
// Exit status 0 when every step held, 2 at the first that did not (the step
// is printed on standard error), 1 for usage errors.
#include <sys/wait.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "common/peerspawn.h"
#include "console.h"

using namespace consolesim;

namespace {

int Usage() {
  fprintf(stderr,
          "usage: vmdb-console-sim (--fd N | --spawn PROGRAM ARGS...) [--script FILE]\n");
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  PeerArgs args;
  if (!PeerArgs_Parse(argc, argv, true, &args)) return Usage();
  int fd = args.fd;
  const char *scriptFile = args.script;
  pid_t child = -1;
  if (!args.spawn.empty()) {
    fd = PeerSpawn_Start(args.spawn, &child);
    if (fd < 0) return 1;
  }
  if (fd < 0) return Usage();
  signal(SIGPIPE, SIG_IGN);

  std::ifstream file;
  std::istream *in = &std::cin;
  if (scriptFile != nullptr) {
    file.open(scriptFile);
    if (!file) return Usage();
    in = &file;
  }
  Console c(fd);
  for (std::string line; std::getline(*in, line);) {
    std::istringstream ls(line);
    std::string cmd;
    ls >> cmd;
    if (cmd.empty() || cmd[0] == '#') continue;
    std::vector<std::string> args;
    std::string rest;
    for (std::string a; ls >> a;) args.push_back(a);
    auto argOr = [&](size_t i, int d) { return i < args.size() ? atoi(args[i].c_str()) : d; };
    bool ok = true;
    if (cmd == "handshake") {
      ok = c.Handshake();
    } else if (cmd == "subscribe") {
      for (std::string &a : args) a = c.Expand(a);
      ok = c.Subscribe(args);
    } else if (cmd == "subscribe-refused" && args.size() >= 2) {
      ok = !c.Subscribe(std::vector<std::string>(args.begin() + 1, args.end())) &&
           c.lastStatus() == argOr(0, 0);
    } else if (cmd == "golden" && args.size() == 1) {
      std::ifstream g(args[0], std::ios::binary);
      std::string want((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
      if (getenv("VMDB_SIM_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(args[0], std::ios::binary) << c.answer();
      } else {
        ok = g.good() || !want.empty() ? want == c.answer() : false;
      }
    } else if (cmd == "expect" && args.size() >= 2) {
      ok = c.AwaitValue(c.Expand(args[0]), &args[1], argOr(2, 10000));
    } else if (cmd == "expect-unset" && !args.empty()) {
      ok = c.AwaitValue(c.Expand(args[0]), nullptr, argOr(1, 10000));
    } else if (cmd == "set" && args.size() >= 2) {
      c.Stage(1, c.Expand(args[0]), args[1]);
    } else if (cmd == "unset" && !args.empty()) {
      c.Stage(2, c.Expand(args[0]), "");
    } else if (cmd == "commit") {
      ok = c.Commit(argOr(0, 0));
    } else if (cmd == "raw") {
      size_t at = line.find("raw") + 4;
      ok = c.Send(Unescape(at <= line.size() ? line.substr(at) : ""));
    } else if (cmd == "expect-status" && !args.empty()) {
      ok = c.AwaitStatus(argOr(0, 0), argOr(1, 10000));
    } else if (cmd == "fragment" && !args.empty()) {
      c.SetFragment(args[0] == "on");
    } else if (cmd == "pause") {
      std::this_thread::sleep_for(std::chrono::milliseconds(argOr(0, 100)));
    } else if (cmd == "quiet") {
      ok = c.Quiet(argOr(0, 200));
    } else if (cmd == "dump") {
      c.Dump();
    } else if (cmd == "close") {
      c.Close();
    } else if (cmd == "expect-closed") {
      ok = c.AwaitClosed(argOr(0, 10000));
    } else if (cmd == "vm" && args.size() == 1) {
      c.SetVm(args[0]);
    } else if (cmd == "host" && args.size() == 1) {
      c.SetHost(args[0]);
    } else if (cmd == "say") {
      size_t at = line.find("say") + 3;
      printf("%s\n", at < line.size() ? line.substr(at + 1).c_str() : "");
      fflush(stdout);
    } else if (cmd == "watch" && args.size() == 1) {
      c.Watch(args[0]);
    } else if (cmd == "show" && !args.empty()) {
      std::string path = c.Expand(args[0]);
      ok = c.Pump(argOr(1, 10000), [&] { return c.HasValue(path); });
      if (ok) {
        printf("  console sees %s = \"%s\"\n", c.Readable(path).c_str(), c.Value(path).c_str());
        fflush(stdout);
      }
    } else if (cmd == "answer" && !args.empty()) {
      if (args[0] == "auto") c.SetPolicy(Console::Policy::Auto, args.size() > 1 ? args[1] : "0");
      else if (args[0] == "table") c.SetPolicy(Console::Policy::Table, "0");
      else if (args[0] == "hold") c.SetPolicy(Console::Policy::Hold, "0");
      else ok = false;
    } else if (cmd == "answer-row" && args.size() >= 2) {
      c.AddAnswerRow({args[0], args[1], args.size() > 2 && args[2] == "1"});
    } else if (cmd == "expect-event" && !args.empty()) {
      ok = c.Pump(argOr(1, 10000), [&] { return c.FindEvent(args[0]); });
    } else if (cmd == "serve") {
      c.Pump(argOr(0, 1000), [] { return false; });
    } else if (cmd == "exit-status" && !args.empty()) {
      int ws = 0;
      ok = child > 0 && waitpid(child, &ws, 0) == child && WIFEXITED(ws) &&
           WEXITSTATUS(ws) == argOr(0, 0);
      child = -1;
    } else if (Steps().count(cmd) != 0) {
      ok = Steps()[cmd](c, args, line);
    } else {
      fprintf(stderr, "vmdb-console-sim: unknown step: %s\n", line.c_str());
      return 1;
    }
    if (!ok) {
      fprintf(stderr, "vmdb-console-sim: step failed: %s\n", line.c_str());
      c.Close();
      if (child > 0) waitpid(child, nullptr, 0);
      return 2;
    }
  }
  c.Close();
  if (child > 0) waitpid(child, nullptr, 0);
  return 0;
}
