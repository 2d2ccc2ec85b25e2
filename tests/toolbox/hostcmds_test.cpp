// The pointer, clipboard, GUI option, device, host file, user id and notice
// commands in an interpreter without Tk, against the in-process simulation.
#include <gtest/gtest.h>

#include <tcl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/simport.h"
#include "toolbox/hostcmds.h"
#include "toolbox/tbcommands.h"

namespace {

// The port member is built before SetUp and destroyed after TearDown, so the simulated host is
// there for the interpreter's whole life. Since hv refers to the hypervisor inside port, assigning
// to it resets the host in place.
class HostCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clipboard state lives outside the interpreter, so a new interpreter alone would not clear
    // what an earlier test left.
    ClipboardReset();
    interp = Tcl_CreateInterp();
    ToolboxCommands_Register(interp);
  }
  void TearDown() override { Tcl_DeleteInterp(interp); }
  int Eval(const std::string &script) { return Tcl_Eval(interp, script.c_str()); }
  std::string Result() { return Tcl_GetStringResult(interp); }
  // Standard output written while the script runs.
  std::string Stdout(const std::string &script, int *code) {
    // Text buffered earlier would otherwise be flushed into the pipe and counted as the script's
    // output.
    fflush(stdout);
    int saved = dup(1);
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    dup2(fds[1], 1);
    *code = Eval(script);
    // Flushes while descriptor 1 is still the pipe; after the next line the text would go to the
    // real output. Nothing reads until the script ends, so its output has to fit in the pipe's
    // buffer.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    // Descriptor 1 was the other copy of the write end and is already restored. With this one
    // closed too, the read loop sees end of file; left open, it would wait forever.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return out;
  }
  SimPort port;
  hostsim::Hypervisor &hv = port.hv;
  Tcl_Interp *interp = nullptr;
};

// setup prepares a fresh host, then script runs, and both the return code and the interpreter's
// result are compared, for errors as well.
struct Row {
  const char *name;
  std::function<void(hostsim::Hypervisor &)> setup;
  const char *script;
  int code;
  std::string result;
};

TEST_F(HostCommands, Table) {
  // The pointer's x reads -100 when not grabbed, while y passes through. State 0x401 has bits 0
  // and 10 and gives two words; 0x180 gives none. A 40-letter device name is cut to the 32 bytes
  // of its field, which then has no room for a terminator. In cphost a zero byte is dropped
  // without ending the text, and byte E9 becomes C3 A9. An error after three bytes gives the error
  // text alone, not the partial data.
  const Row rows[] = {
      {"pointer", [](hostsim::Hypervisor &h) { h.pointerX = 12; h.pointerY = -3; }, "getCursorPos", TCL_OK, "12 -3"},
      {"pointer not grabbed", [](hostsim::Hypervisor &h) { h.grabbed = false; h.pointerY = 4; }, "getCursorPos anything",
       TCL_OK, "-100 4"},
      {"set pointer", [](hostsim::Hypervisor &) {}, "setCursorPos 0x10 -1; getCursorPos", TCL_OK, "16 -1"},
      {"set pointer arity", [](hostsim::Hypervisor &) {}, "setCursorPos 1", TCL_ERROR, ""},
      {"GUI state words", [](hostsim::Hypervisor &h) { h.guiOptions = 0x401; }, "getGUIState", TCL_OK,
       "autograb synctime "},
      {"GUI state unreported bits", [](hostsim::Hypervisor &h) { h.guiOptions = 0x180; }, "getGUIState", TCL_OK, ""},
      {"GUI state all", [](hostsim::Hypervisor &h) { h.guiOptions = 0xFFF; }, "getGUIState", TCL_OK,
       "autograb autorelease autoscroll copypaste synctime autoraise noautoraise autohide fullscreen discuropt "},
      {"set GUI arity", [](hostsim::Hypervisor &) {}, "setGUIState", TCL_ERROR, ""},
      {"about", [](hostsim::Hypervisor &) {}, "about", TCL_OK, "3.2.0 build-5190"},
      {"about arity", [](hostsim::Hypervisor &) {}, "about x", TCL_ERROR, ""},
      {"euid", [](hostsim::Hypervisor &) {}, "GetEuid", TCL_OK, std::to_string(geteuid())},
      {"euid arity", [](hostsim::Hypervisor &) {}, "GetEuid 1", TCL_ERROR, "Invalid number of arguments"},
      {"devices", [](hostsim::Hypervisor &h) { h.devices = {{"cdrom0", 1, false}, {"floppy0", 2, true}}; },
       "getDeviceList", TCL_OK, "{ { cdrom0 } 1 0 } { { floppy0 } 2 1 } "},
      {"no devices", [](hostsim::Hypervisor &) {}, "getDeviceList", TCL_OK, ""},
      {"device name with blanks and braces",
       [](hostsim::Hypervisor &h) { h.devices = {{"my disk", 3, true}, {"a}b{", 4, false}}; },
       "set l [getDeviceList]; list [lindex [lindex $l 0] 0 0] [lindex [lindex $l 1] 0 0] [llength $l]", TCL_OK,
       "{my disk} a\\}b\\{ 2"},
      {"device name filling its field",
       [](hostsim::Hypervisor &h) { h.devices = {{std::string(40, 'n'), 5, true}}; },
       "lindex [lindex [getDeviceList] 0] 0 0", TCL_OK, std::string(32, 'n')},
      {"cphost", [](hostsim::Hypervisor &h) { h.hostFiles["/etc/motd"] = std::string("hi\0\xE9!", 5); },
       "cphost /etc/motd", TCL_OK, "hi\xC3\xA9!"},
      {"cphost empty", [](hostsim::Hypervisor &h) { h.hostFiles["e"] = ""; }, "cphost e", TCL_OK, ""},
      {"cphost missing", [](hostsim::Hypervisor &) {}, "cphost nofile", TCL_ERROR, strerror(ENOENT)},
      {"cphost refused", [](hostsim::Hypervisor &h) { h.hostFileErrors["x"] = EACCES; }, "cphost x", TCL_ERROR,
       strerror(EACCES)},
      {"cphost read error", [](hostsim::Hypervisor &h) { h.hostFiles["y"] = "abcdef"; h.hostFileErrorAtByte = 3; },
       "cphost y", TCL_ERROR, strerror(EIO)},
      {"cphost unknown error", [](hostsim::Hypervisor &h) { h.hostFileErrors["z"] = 100000; }, "cphost z", TCL_ERROR,
       "NO ERROR MSG"},
      {"cphost arity", [](hostsim::Hypervisor &) {}, "cphost", TCL_ERROR, "usage: cphost filename"},
      {"notices", [](hostsim::Hypervisor &) {},
       "expr {[string length [GetCopyrightString]] > 0 && [string length [GetPatentString x]] > 0 && "
       "[string length [GetTrademarkString]] > 0}",
       TCL_OK, "1"},
  };
  for (const Row &r : rows) {
    // Wipes what the previous row set, such as devices or host files, so rows don't depend on
    // their order.
    hv = hostsim::Hypervisor();
    r.setup(hv);
    EXPECT_EQ(r.code, Eval(r.script)) << r.name;
    EXPECT_EQ(r.result, Result()) << r.name;
  }
}

TEST_F(HostCommands, SetGUIStateFindsWordsAnywhere) {
  struct {
    const char *text;
    // Words are matched as substrings. The first text has autoraise inside noautoraise, so with
    // copypaste two bits are set, 0x018. The second has nine words and nine bits, 0x5BF. Plain
    // fullscreen sets nothing, as the word looked for is tofullscreen.
    uint32_t bits;
  } rows[] = {
      {"noautoraise copypaste", 0x018},
      {"autograb autorelease autoscroll autoraise copypaste autohide tofullscreen towindow synctime", 0x5BF},
      {"", 0},
      {"fullscreen", 0},
  };
  for (auto &r : rows) {
    // The braces make the text one argument; without them the empty row would fail on the argument
    // count.
    ASSERT_EQ(TCL_OK, Eval(std::string("setGUIState {") + r.text + "}"));
    EXPECT_EQ(r.bits, hv.lastSetGuiOptions.value()) << r.text;
  }
}

TEST_F(HostCommands, DeviceState) {
  hv.devices = {{"cdrom0", 5, false}};
  // The host's answer goes into the Tcl variable setDeviceStateResult, and the command returns
  // TCL_OK even when the host refuses.
  ASSERT_EQ(TCL_OK, Eval("setDeviceState 5 1; set setDeviceStateResult"));
  EXPECT_EQ("1", Result());
  EXPECT_TRUE(hv.devices[0].connected);
  // The device id with the top bit set asks for a connection: 5 becomes 0x80000005.
  EXPECT_EQ(0x80000005u, hv.calls.back().in.ebx);
  // Run inside a procedure to show that the variable is set at global level, where the later set
  // reads it. There is no device 9, so it holds 0.
  ASSERT_EQ(TCL_OK, Eval("proc p {} { setDeviceState 9 0 }; p; set setDeviceStateResult"));
  EXPECT_EQ("0", Result());
  int code;
  EXPECT_EQ("Unexpected device state yes\n", Stdout("setDeviceState 5 yes", &code));
  EXPECT_EQ(TCL_ERROR, code);
  EXPECT_EQ("", Result());
  EXPECT_EQ(TCL_ERROR, Eval("setDeviceState 5"));
}

TEST_F(HostCommands, DeviceListTooLong) {
  // The full list would be 10 entries of 20 characters and 50 of 22, 1300 in all, which passes the
  // 1024 limit checked below.
  for (int i = 0; i < 60; ++i) hv.devices.push_back({"device" + std::to_string(i), i, false});
  int code;
  EXPECT_EQ("Too many devices\n", Stdout("getDeviceList", &code));
  EXPECT_EQ(TCL_ERROR, code);
  std::string partial = Result();
  EXPECT_LT(partial.size(), 1024u);
  // Searching backwards from position 0 can match just at the start, so this is a prefix test.
  EXPECT_EQ(0u, partial.rfind("{ { device0 } 0 0 } ", 0));
}

TEST_F(HostCommands, ClipboardFromHost) {
  // A carriage return is dropped before a newline and kept when it stands alone.
  hv.hostClipboard = "a\r\nb\rc";
  ASSERT_EQ(TCL_OK, Eval("getSelection"));
  EXPECT_EQ("a\nb\rc", Result());
  // The host has text: orkHasSelection answers with an error code.
  EXPECT_EQ(TCL_ERROR, Eval("orkHasSelection"));
  // With -2 the host has no text: orkHasSelection now succeeds and getSelection fails, the reverse
  // of the case above.
  hv.clipboardLength = -2;
  EXPECT_EQ(TCL_OK, Eval("orkHasSelection"));
  EXPECT_EQ(TCL_ERROR, Eval("getSelection"));
  // -1: text assumed, but no usable length.
  hv.clipboardLength = -1;
  EXPECT_EQ(TCL_ERROR, Eval("orkHasSelection"));
  EXPECT_EQ(TCL_ERROR, Eval("getSelection"));
  EXPECT_EQ("", Result());
  hv.clipboardLength = 0;
  ASSERT_EQ(TCL_OK, Eval("getSelection"));
  EXPECT_EQ("", Result());
}

TEST_F(HostCommands, ClipboardLengthsBeyondTheBufferAreRefused) {
  // One past the limit, two far larger lengths, and a negative one that is neither -1 nor -2.
  for (int32_t len : {kClipboardMaxLength + 1, 65440, 0x7FFFFFFF, -3}) {
    ClipboardReset();
    hv = hostsim::Hypervisor();
    hv.clipboardLength = len;
    EXPECT_EQ(TCL_ERROR, Eval("getSelection")) << len;
    // Command 7 fetches a piece of the clipboard, so the length has to be refused before the first
    // fetch.
    for (const auto &c : hv.calls) EXPECT_NE(7u, c.in.ecx) << "read pieces for " << len;
  }
  ClipboardReset();
  hv = hostsim::Hypervisor();
  // The limit itself is still accepted.
  hv.hostClipboard = std::string(static_cast<size_t>(kClipboardMaxLength), 'x');
  ASSERT_EQ(TCL_OK, Eval("string length [getSelection]"));
  EXPECT_EQ(std::to_string(kClipboardMaxLength), Result());
}

TEST_F(HostCommands, ClipboardToHost) {
  ASSERT_EQ(TCL_OK, Eval("setSelection hello"));
  EXPECT_EQ("hello", hv.guestClipboard);
  size_t n = hv.calls.size();
  // One call for the length and two for the text, four bytes in each: "hell", then "o" as 0x6F
  // with the unused bytes zero.
  ASSERT_EQ(3u, n);
  EXPECT_EQ(0x6Fu, hv.calls[2].in.ebx);
  ASSERT_EQ(TCL_OK, Eval("setSelection \u00e9t\u00e9"));
  EXPECT_EQ("\xE9t\xE9", hv.guestClipboard);
  ASSERT_EQ(TCL_OK, Eval("setSelection"));
  EXPECT_EQ(0u, hv.guestClipboardLength);
  EXPECT_EQ(TCL_ERROR, Eval("setSelection a b"));
}

TEST_F(HostCommands, CphostStopsPastItsCap) {
  // One byte past the cap is enough to turn the whole copy into an error.
  hv.hostFiles["big"] = std::string(kCphostMaxBytes + 1, 'b');
  // Each file byte costs a host call, so recording is turned off to avoid storing them all.
  hv.record = false;
  EXPECT_EQ(TCL_ERROR, Eval("cphost big"));
  EXPECT_EQ(strerror(EFBIG), Result());
}

TEST_F(HostCommands, PointerCommandsWithoutADisplay) {
  // Tk is not loaded into this interpreter, so there is no display to ask and the command has to
  // fail cleanly with an error code.
  EXPECT_EQ(TCL_ERROR, Eval("GetXPointerPos"));
  EXPECT_EQ(TCL_ERROR, Eval("SetXPointerPos 1"));
}

}  // namespace
