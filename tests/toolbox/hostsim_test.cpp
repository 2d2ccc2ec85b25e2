// hostsim's control protocol, applied to a simulation.
#include <gtest/gtest.h>

#include <string>

#include "control.h"
#include "hypervisor.h"

namespace {

// The rows run in order on one Hypervisor, so later answers build on earlier rows: "devices" lists
// cdrom0 because the device row came before it, and not the sound card, which is added further
// down. The checks after the loop read what the accepted rows left behind, so they also fail if a
// refused row changed one of those fields.
TEST(HostSimControl, Table) {
  hostsim::Hypervisor hv;
  bool quit = false;
  struct Row {
    const char *line;
    const char *answer;
  } rows[] = {
      {"version 5", "OK"},
      {"pointer 10 -2 0", "OK"},
      {"clipboard 6869", "OK"},
      {"clipboard zz", "ERR word 2 \"zz\": wanted hexadecimal bytes, - or \"quoted text\" (clipboard BYTES)"},
      {"device cdrom0 3 1", "OK"},
      {"devices", "OK cdrom0:3:1"},
      {"lastgui", "OK none"},
      {"gui 0x401", "OK"},
      {"rpcireply 6162 3120", "OK"},
      {"tclo 7265736574", "OK"},
      {"rpci", "OK"},
      {"guestclip", "OK -"},
      {"limit 2", "OK"},
      {"calls", "OK 0"},
      {"nonsense", "ERR unknown command \"nonsense\""},
      {"", "ERR empty"},
      // Plain text in quotes where a byte string goes, and a quoted word.
      {"rpcireply \"ork.capability.edit_scripts\" \"1 1\"", "OK"},
      {"tclo \"Set_Option synctime 1\"", "OK"},
      {"device \"sound card\" 4 0", "OK"},
      {"hostfile \"/etc/motd\" \"a\\tb\\x00c\\\"\\n\"", "OK"},
      {"clipboard \"unterminated", "ERR bad quoting"},
      {"clipboard \"bad escape \\q\"", "ERR bad quoting"},
      {"clipboard \"a\"b", "ERR bad quoting"},
      {"version \"5\"", "ERR word 2 \"5\": wanted a whole number from 0 to 4294967295, not quoted (version N)"},
      {"refusedevice 1", "OK"},
  };
  for (const Row &r : rows) EXPECT_EQ(r.answer, hostsim::Control_Apply(hv, r.line, &quit)) << r.line;
  // Set by "version 5"; the quoted "5" near the end was refused because a number may not be
  // quoted.
  EXPECT_EQ(5u, hv.version);
  EXPECT_FALSE(hv.grabbed);
  // 6869 is the hexadecimal form of "hi". Four refused clipboard rows follow the accepted one, so
  // this also shows that a bad word or bad quoting leaves the old text in place.
  EXPECT_EQ("hi", hv.hostClipboard);
  EXPECT_EQ(0x401u, hv.guiOptions);
  // 7265736574 spells "reset". It was queued first, so it is at the front, and the quoted command
  // queued later is at the back.
  EXPECT_EQ("reset", hv.tcloCommands.front());
  EXPECT_EQ(2u, hv.channelLimit);
  // The first entry came from hexadecimal words and the second, read below, from quoted text; both
  // forms end up in the same list.
  ASSERT_EQ(2u, hv.rpciReplies.size());
  EXPECT_EQ("ork.capability.edit_scripts", hv.rpciReplies[1].first);
  EXPECT_EQ("1 1", hv.rpciReplies[1].second);
  EXPECT_EQ("Set_Option synctime 1", hv.tcloCommands.back());
  ASSERT_EQ(2u, hv.devices.size());
  EXPECT_EQ("sound card", hv.devices[1].name);
  // The length has to be given because the value holds a zero byte: a, tab, b, zero, c, quote and
  // newline make 7 bytes, while the bare literal would end after 3. In the control line the escape
  // \x00c is a zero byte followed by the letter c, so a hexadecimal escape takes two digits.
  EXPECT_EQ(std::string("a\tb\0c\"\n", 7), hv.hostFiles["/etc/motd"]);
  EXPECT_TRUE(hv.refuseDeviceState);
  EXPECT_FALSE(quit);
  // The flag belongs to the caller: the command is answered like the others and the caller sees
  // the request to end through the pointer.
  EXPECT_EQ("OK", hostsim::Control_Apply(hv, "quit", &quit));
  EXPECT_TRUE(quit);
}

// Every word is checked against what its command takes, and a refusal
// names the word; nothing of a refused line reaches the simulation.
TEST(HostSimControl, RefusesAWrongWordByName) {
  struct Row {
    const char *line;
    const char *answer;
  } rows[] = {
      {"device cdrom0 -1 1",
       "ERR word 3 \"-1\": wanted a whole number from 0 to 2147483647 (device NAME ID CONNECTED)"},
      {"device cdrom0 1 2", "ERR word 4 \"2\": wanted 0 or 1 (device NAME ID CONNECTED)"},
      {"limit -5", "ERR word 2 \"-5\": wanted a whole number from 0 to 2147483647 (limit N)"},
      {"refusedevice 7", "ERR word 2 \"7\": wanted 0 or 1 (refusedevice 0|1)"},
      {"version 4294967296",
       "ERR word 2 \"4294967296\": wanted a whole number from 0 to 4294967295 (version N)"},
      {"version 99999999999999999999",
       "ERR word 2 \"99999999999999999999\": wanted a whole number from 0 to 4294967295 (version N)"},
      {"version 5x", "ERR word 2 \"5x\": wanted a whole number from 0 to 4294967295 (version N)"},
      {"pointer 40000 0 1",
       "ERR word 2 \"40000\": wanted a whole number from -32768 to 32767 (pointer X Y GRABBED)"},
      {"restart -1", "ERR word 2 \"-1\": wanted a whole number from 0 to 2147483647 (restart K)"},
      {"cliplen 2147483648",
       "ERR word 2 \"2147483648\": wanted a whole number from -2147483648 to 2147483647 (cliplen N)"},
      {"limit 2 3", "ERR word 3 \"3\": one word too many (limit N)"},
      {"device cdrom0 1", "ERR device needs device NAME ID CONNECTED"},
      {"\"quit\"", "ERR unknown command \"quit\""},
  };
  hostsim::Hypervisor hv;
  bool quit = false;
  for (const Row &r : rows) EXPECT_EQ(r.answer, hostsim::Control_Apply(hv, r.line, &quit)) << r.line;
  // An untouched simulation supplies the starting values, so the comparisons hold whatever the
  // defaults are.
  hostsim::Hypervisor fresh;
  // "device cdrom0 1 2" has a good name and number before its bad last word. Storing words while
  // still checking them would leave a half-made device here.
  EXPECT_TRUE(hv.devices.empty());
  // "limit 2 3" starts with a usable number, so the surplus word has to be noticed before the
  // limit is stored.
  EXPECT_EQ(fresh.channelLimit, hv.channelLimit);
  EXPECT_EQ(fresh.version, hv.version);
  EXPECT_EQ(fresh.refuseDeviceState, hv.refuseDeviceState);
  EXPECT_EQ(fresh.restartAtCall, hv.restartAtCall);
  EXPECT_FALSE(quit);
  // The edges of each range are taken.
  for (const char *line : {"version 4294967295", "version 0xffffffff", "pointer -32768 32767 1",
                           "cliplen -2147483648", "limit 2147483647", "device d 0 0"}) {
    EXPECT_EQ("OK", hostsim::Control_Apply(hv, line, &quit)) << line;
  }
  // The decimal and the 0x line both mean 2^32 - 1, the largest value the field takes; one more
  // was refused above.
  EXPECT_EQ(0xffffffffu, hv.version);
  EXPECT_EQ(-32768, hv.pointerX);
}

// A shell's words become one control line whose byte strings and odd words
// arrive unchanged, whatever bytes they hold.
TEST(HostSimControl, ShellWordsArriveUnchanged) {
  // Built byte by byte so that the zero byte is ordinary data; the string also holds the newline,
  // the quote and the backslash, which a control line cannot carry as they are.
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  for (const std::string &text : {std::string("1 1"), std::string(""), std::string("\"\\"), all}) {
    // A new simulation for each text keeps the entry under test at index 0 and the count at 1.
    hostsim::Hypervisor hv;
    bool quit = false;
    // The second argument gets a prefix so that it differs from the first; swapped or merged words
    // would then show.
    std::string line = hostsim::Control_Line({"rpcireply", text, "0 " + text});
    // A control command is one line, so a newline inside the text must have been escaped; the text
    // with all 256 bytes contains one.
    EXPECT_EQ(std::string::npos, line.find('\n'));
    ASSERT_EQ("OK", hostsim::Control_Apply(hv, line, &quit)) << line;
    ASSERT_EQ(1u, hv.rpciReplies.size());
    EXPECT_EQ(text, hv.rpciReplies[0].first);
    EXPECT_EQ("0 " + text, hv.rpciReplies[0].second);
    // A device name is a plain word where rpcireply takes byte strings, so the same text is sent
    // through that path as well. The empty text must still count as a word, or the line would be
    // one short.
    ASSERT_EQ("OK", hostsim::Control_Apply(hv, hostsim::Control_Line({"device", text, "7", "1"}),
                                           &quit));
    EXPECT_EQ(text, hv.devices.at(0).name);
  }
  // Numbers and plain words go as they are.
  EXPECT_EQ("pointer 10 -2 0", hostsim::Control_Line({"pointer", "10", "-2", "0"}));
  EXPECT_EQ("device cdrom0 1 0", hostsim::Control_Line({"device", "cdrom0", "1", "0"}));
}

TEST(HostSimControl, HexRoundTrip) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string back;
  ASSERT_TRUE(hostsim::FromHex(hostsim::ToHex(all), &back));
  EXPECT_EQ(all, back);
  // Two digits make a byte, so three digits cannot be converted and the call reports failure.
  EXPECT_FALSE(hostsim::FromHex("abc", &back));
}

}  // namespace

// hostsim on an inherited descriptor, driven by raw frames from this test,
// and the test build of the toolbox on the same kind of descriptor.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "support/procs.h"

namespace {

// Starts hostsim with one end of a socket pair as its descriptor 3 and returns the child's process
// id, which the caller must wait for. The other argument is the test's own end: a child that kept
// it open would hold its own peer alive and never see the end of the stream.
pid_t SpawnHostsimOnFd(int fd, int other) {
  pid_t pid = fork();
  if (pid == 0) {
    // Closed before dup2 because this descriptor may itself be number 3; in the opposite order the
    // close would remove the fresh copy.
    close(other);
    dup2(fd, 3);
    std::string prog = BuildDir() + "/tools/hostsim/hostsim";
    execl(prog.c_str(), "hostsim", "--fd", "3", static_cast<char *>(nullptr));
    // Reached when execl fails. _exit leaves without running the test program's exit handlers in
    // the child, and 127 makes the later status check fail.
    _exit(127);
  }
  return pid;
}

// A shell command's output followed by its status in brackets.
std::string Shell(const std::string &command) {
  int status = 0;
  std::string out = ShellOutput(command, &status);
  return out + "[" + std::to_string(status) + "]";
}

// The program as a user runs it: --dir creates its directory, and "hostsim
// ctl" takes plain text from the shell, prints the answer and tells an
// error by its status; --help lists every control command.
TEST(HostSimProgram, DirectoryControlClientAndHelp) {
  TempDir top;
  std::string prog = BuildDir() + "/tools/hostsim/hostsim";
  // Two levels that do not exist yet, so hostsim has to create the parent as well.
  std::string dir = top.path() + "/not/yet";
  int out[2];
  ASSERT_EQ(0, pipe(out));
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(prog.c_str(), "hostsim", "--dir", dir.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  // With the parent's copy of the write end closed, the read below returns 0 if the child dies
  // early instead of waiting forever.
  close(out[1]);
  char ready[6] = {};
  // Blocks until the server says it is ready, so the client calls below do not run ahead of it.
  ASSERT_EQ(6, read(out[0], ready, 6));
  EXPECT_EQ("ready\n", std::string(ready, 6));
  // The single quotes keep the shell from splitting the two paths; the command words are appended
  // after the trailing blank.
  std::string ctl = "'" + prog + "' ctl --dir '" + dir + "' ";
  EXPECT_EQ("OK\n[0]", Shell(ctl + "device 'sound card' 3 0"));
  EXPECT_EQ("OK\n[0]", Shell(ctl + "rpcireply ork.capability.edit_scripts '1 1'"));
  // A refused word is named, across the socket too, and changes nothing.
  EXPECT_EQ("ERR word 3 \"-1\": wanted a whole number from 0 to 2147483647 (device NAME ID "
            "CONNECTED)\n[1]",
            Shell(ctl + "device cdrom0 -1 1 2>&1"));
  // The sound card alone: the refused cdrom0 was not added.
  EXPECT_EQ("OK sound card:3:0\n[0]", Shell(ctl + "devices"));
  // With stderr dropped nothing is left but the status, so an error text does not go to stdout.
  EXPECT_EQ("[1]", Shell(ctl + "version six 2>/dev/null"));
  EXPECT_EQ("OK\n[0]", Shell(ctl + "quit"));
  int st;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  close(out[0]);
  // Status 2 means no server was reached, while 1 above was a command the server refused.
  EXPECT_EQ("[2]", Shell(ctl + "devices 2>/dev/null"));  // nobody serves the directory now
  // --help wherever it stands.
  for (const char *words : {" --dir x --help", " ctl --help", " ctl --dir x --help", " --fd 0 -h"}) {
    // system returns 0 when the command ran and exited with 0. Help has to win over the other
    // words: here they name a directory and a descriptor that are not meant to be served.
    EXPECT_EQ(0, system(("'" + prog + "'" + words + " > /dev/null").c_str())) << words;
  }
  std::string help = Shell("'" + prog + "' --help");
  for (const hostsim::ControlCommand &c : hostsim::Control_Commands()) {
    // The leading newline and two blanks, and the blank behind, match a whole usage text at the
    // start of a help line, not a part of a longer one.
    EXPECT_NE(std::string::npos, help.find("\n  " + std::string(c.usage) + " ")) << c.name;
  }
}

// A request is one operation byte and seven 64-bit registers, 57 bytes in all; the answer is the
// seven registers without a leading byte.
TEST(HostSimFd, AnswersARawVersionFrame) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  pid_t pid = SpawnHostsimOnFd(sv[1], sv[0]);
  // The child has its own copy. If the parent kept this one open, the read loop would not see the
  // end of the stream when hostsim dies.
  close(sv[1]);
  uint8_t op = 0;
  // The second register starts as the complement of the magic number, so finding the magic number
  // there afterwards proves that the host wrote it.
  uint64_t regs[7] = {0x4F524B68, ~0x4F524B68u, 0xFFFF000A, 0x5658, 0, 0, 0};
  ASSERT_EQ(1, write(sv[0], &op, 1));
  ASSERT_EQ(static_cast<ssize_t>(sizeof regs), write(sv[0], regs, sizeof regs));
  uint64_t answer[7];
  size_t got = 0;
  // A stream socket may hand over the 56 bytes in pieces, so the loop collects them; a closed
  // stream or an error gives n <= 0 and ends the test.
  while (got < sizeof answer) {
    ssize_t n = read(sv[0], reinterpret_cast<char *>(answer) + got, sizeof answer - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(6u, answer[0]);
  EXPECT_EQ(0x4F524B68u, answer[1]);
  // Closing the test's end is what tells hostsim to finish, and it must take that as a normal end
  // with status 0. Waiting before this close would hang.
  close(sv[0]);
  int st;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
