// The toolbox's window under a private X server, in an interpreter of this
// process with the real native commands and the simulated hypervisor as the
// host: the window, its menus and panels, options set from the window and
// from the host, devices, the Shrink panel over fixture partitions, the
// pointer and clipboard loop, and the console. Input comes from xdotool;
// each panel is saved as a screenshot under the build directory. A last
// group runs the test build of the program under hostsim for what ends the
// process (a second instance, a bad argument).
#include <gtest/gtest.h>
#include <tcl.h>
#include <tk.h>

#include <X11/Xlib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/partition_fixture.h"
#include "support/procs.h"
#include "support/simport.h"
#include "toolbox/FreeBSD/etloader.h"
#include "toolbox/builtinfile.h"
#include "toolbox/guestdict.h"
#include "toolbox/partition.h"
#include "toolbox/tbcommands.h"
#include "toolbox/toolboxmain.h"

// Tk, Xlib and the font library keep caches for the life of the process.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libtk8.6\nleak:libX11\nleak:libtcl8.6\nleak:libXft\n";
}

namespace {

const std::string kScripts = std::string(PELLOR_SOURCE_DIR) + "/toolbox/scripts/";
Xvfb *gX = nullptr;

// The program started from the built-in scripts, with a wrapper in place of
// toolbox.tcl that prints what was built and ends through exit.
void BuiltinScriptsJob() {
  ScratchDir dir;
  PartitionSetMountTable(dir.Write("mtab", "proc /proc proc rw 0 0\n").c_str());
  Et_IndexBuiltinFiles();
  int size = 0;
  const char *real = Et_FindBuiltinFile("toolbox.tcl", 0, &size);
  if (real == nullptr) _exit(4);
  Et_AddBuiltinFile("toolbox-real.tcl", real, size);
  static const char kWrapper[] =
      "source toolbox-real.tcl\n"
      "update\n"
      "puts [list [wm title .] $::tabs::Tabs(.t,labels) $comDB(out.supported) $comDB(in.started)"
      " [info commands send]]\n"
      "flush stdout\n"
      "exit 0\n";
  Et_AddBuiltinFile("toolbox.tcl", kWrapper, sizeof kWrapper - 1);
  new SimPort;
  char arg0[] = "pellor-toolbox-builtin";
  char *argv[] = {arg0, nullptr};
  Et_StartApplication(1, argv);
}

void (*const kJobs[])() = {BuiltinScriptsJob};
constexpr char kBuiltinScriptsJob = 0;

// Tk keeps its connection to a display for the life of the process, and a
// child forked from this process after a test opened one would share it
// (and leave it out of step for the next test here). A child that starts a
// display is forked instead by a helper forked before any display was
// opened, which runs one job per request and sends back its standard output
// and exit status.
class Forker {
 public:
  void Start() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(sv[0]);
      Serve(sv[1]);
      _exit(0);
    }
    close(sv[1]);
    fd_ = sv[0];
  }
  void Stop() {
    if (fd_ >= 0) close(fd_);  // the helper ends at the end of its input
    fd_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool Run(char job, std::string *output, int *status) {
    if (fd_ < 0 || write(fd_, &job, 1) != 1) return false;
    int32_t head[2];  // the status and the output's length
    if (!ReadAll(fd_, head, sizeof head)) return false;
    *status = head[0];
    output->resize(static_cast<size_t>(head[1]));
    return ReadAll(fd_, output->data(), output->size());
  }

 private:
  static bool ReadAll(int fd, void *buf, size_t size) {
    char *p = static_cast<char *>(buf);
    while (size > 0) {
      struct pollfd w = {fd, POLLIN, 0};
      if (poll(&w, 1, 120000) <= 0) return false;  // generous bound
      ssize_t n = read(fd, p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  static void Serve(int fd) {
    char job;
    while (read(fd, &job, 1) == 1) {
      int status = 0;
      std::string output = RunInChild(
          [&] {
            close(fd);
            kJobs[static_cast<int>(job)]();
          },
          &status);
      int32_t head[2] = {status, static_cast<int32_t>(output.size())};
      std::string reply(reinterpret_cast<const char *>(head), sizeof head);
      reply += output;
      if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
    }
  }
  int fd_ = -1;
  pid_t pid_ = -1;
};
Forker gForker;

class XEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gX = new Xvfb;
    if (gX->ok()) setenv("DISPLAY", gX->display().c_str(), 1);
    mkdir((std::string(PELLOR_BUILD_DIR) + "/screenshots").c_str(), 0755);
    gForker.Start();
  }
  void TearDown() override {
    gForker.Stop();
    delete gX;
    gX = nullptr;
  }
};
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new XEnvironment);

// What a window manager sends when the user closes a window: the
// WM_DELETE_WINDOW protocol message to the toplevel's outer window (Tk's
// wrapper, without a window manager). The round trip puts the message in
// the interpreter's event queue before this returns, so the next event
// pass handles it.
int WmCloseCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 2) return TCL_ERROR;
  Tk_Window win = Tk_NameToWindow(interp, Tcl_GetString(objv[1]), Tk_MainWindow(interp));
  if (win == nullptr) return TCL_ERROR;
  Display *display = Tk_Display(win);
  Window target = Tk_WindowId(win), root, parent, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, target, &root, &parent, &children, &count) && parent != root) {
    target = parent;
  }
  if (children != nullptr) XFree(children);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, target, False, NoEventMask, &event);
  XSync(display, False);
  return TCL_OK;
}

std::string ShotPath(const std::string &name) {
  return std::string(PELLOR_BUILD_DIR) + "/screenshots/" + name + ".png";
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gX && gX->ok()) << "Xvfb did not start";
    GuestAppSetConfDir(conf_.path().c_str());
    std::string table = "proc /proc proc rw 0 0\n/dev/hda2 /ro ext3 ro 0 0\n";
    for (int i = 0; i < 8; i++) {
      std::string dir = conf_.path() + "/part" + std::to_string(i);
      mkdir(dir.c_str(), 0755);
      table += "/dev/hda" + std::to_string(i + 3) + " " + dir + " ext3 rw 0 0\n";
    }
    PartitionSetMountTable(conf_.Write("mtab", table).c_str());
    sim_.hv.devices = {{"cdrom0", 1, false}, {"floppy0", 2, true}};
    sim_.hv.rpciReplies = {{"ork.capability.edit_scripts", "1 1"}};
  }
  void TearDown() override {
    if (interp_ != nullptr) {
      Tk_Window main = Tk_MainWindow(interp_);
      Display *display = main != nullptr ? Tk_Display(main) : nullptr;
      Eval("catch {destroy .}");
      Tcl_DeleteInterp(interp_);
      // Tk keeps the display open for the process and writes to it only
      // when it next has something to say: the main window's end, which
      // gives up the toolbox's claim of the display, goes to the server now.
      if (display != nullptr) XSync(display, False);
    }
    PartitionSetMountTable(nullptr);
    GuestAppSetConfDir(nullptr);
  }

  // Builds the interpreter the way the program's start-up does and sources
  // toolbox.tcl; the window is mapped when this returns.
  void Start(const std::string &args = "") {
    interp_ = Tcl_CreateInterp();
    Tcl_SetVar(interp_, "argv0", "pellor-toolbox", TCL_GLOBAL_ONLY);
    Tcl_SetVar(interp_, "argv", args.c_str(), TCL_GLOBAL_ONLY);
    Tcl_SetVar(interp_, "argc", "0", TCL_GLOBAL_ONLY);
    ASSERT_EQ(Tcl_Init(interp_), TCL_OK) << Tcl_GetStringResult(interp_);
    ASSERT_EQ(Toolbox_TkInit(interp_), TCL_OK) << Tcl_GetStringResult(interp_);
    ToolboxCommands_Register(interp_);
    Tk_Window main = Tk_MainWindow(interp_);
    Display *display = Tk_Display(main);
    Toolbox_SetXDisplay(display, RootWindow(display, Tk_ScreenNumber(main)));
    // Dialog answers and screenshots scheduled from inside the toolbox's
    // own nested event loops.
    // A screenshot of a toplevel with its menu bar: the window's parent, the
    // wrapper Tk puts around it, when no window manager took it over.
    Tcl_CreateObjCommand(interp_, "WmClose", WmCloseCmd, nullptr, nullptr);
    // Errors in event handlers are collected, never shown.
    Eval("set ::bgerrors {}; proc bgerror {message} {lappend ::bgerrors $message}");
    Eval("proc Shot {w path} {update; set id [winfo id $w];"
         "  if {![catch {exec xwininfo -children -id $id} out] &&"
         "      [regexp {Parent window id: (0x[0-9a-f]+)( \\(the root)?} $out -> p root] &&"
         "      $root eq {}} {set id $p};"
         "  catch {exec import -window $id $path}};"
         // Answers a dialog once it is up, after keeping its text and width
         // in ::dialogText and ::dialogWidth: what a test asserts is read
         // before the answer.
         "proc Answer {w index {shot {}}} {"
         "  if {[winfo exists $w.button$index] && [winfo ismapped $w]} {"
         "    if {$shot ne {}} {Shot $w $shot}; set ::dialogText($w) [$w.msg cget -text];"
         "    set ::dialogWidth($w) [winfo width $w];"
         "    lappend ::answered $w; $w.button$index invoke"
         "  } else {after 50 [list Answer $w $index $shot]}}");
    std::string result = Eval("source {" + kScripts + "toolbox.tcl}");
    ASSERT_EQ(result.rfind("ERROR", 0), std::string::npos) << result;
    // The state asked for at start-up (without a window manager, nothing
    // keeps an iconified window from being mapped later).
    Eval("set ::stateAtStart [wm state .]");
    ASSERT_TRUE(PumpUntil([&] {
      return Eval("expr {[winfo ismapped .t] || [winfo ismapped .icon]}") == "1";
    }));
    Pump(300);
  }

  std::string Eval(const std::string &script) {
    int code = Tcl_EvalEx(interp_, script.c_str(), -1, TCL_EVAL_GLOBAL);
    std::string result = Tcl_GetStringResult(interp_);
    return code == TCL_OK ? result : "ERROR: " + result;
  }
  bool PumpUntil(const std::function<bool()> &done, int seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) Tcl_Sleep(5);
    }
    return true;
  }
  void Pump(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) Tcl_Sleep(5);
    }
  }
  void Shot(const std::string &window, const std::string &name) {
    Eval("Shot " + window + " " + ShotPath(name));
  }
  void ShowTab(const std::string &notebook, int index) {
    Eval("::tabs::Activate " + notebook + " " + std::to_string(index) + "; update");
  }
  // A click of button 1 in the middle of a widget.
  void Click(const std::string &widget, int count = 1) {
    Eval("update");
    std::string pos = Eval("list [expr {[winfo rootx " + widget + "] + [winfo width " + widget +
                           "] / 2}] [expr {[winfo rooty " + widget + "] + [winfo height " +
                           widget + "] / 2}]");
    std::string cmd = "xdotool mousemove --sync " + pos + " click --repeat " +
                      std::to_string(count) + " --delay 80 1";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  }
  bool Requested(const std::string &request) {
    const auto &r = sim_.hv.rpciRequests;
    return std::find(r.begin(), r.end(), request) != r.end();
  }
  bool Answered(const std::string &result) {
    const auto &r = sim_.hv.tcloResults;
    return std::find(r.begin(), r.end(), result) != r.end();
  }
  std::string MenuLabels(const std::string &menu) {
    return Eval("set out {}; for {set i 0} {$i <= [" + menu + " index end]} {incr i} {"
                "if {[" + menu + " type $i] eq {separator}} {lappend out -} else {"
                "lappend out [" + menu + " entrycget $i -label]}}; set out");
  }

  ScratchDir conf_;
  FakeDevices devices_;
  SimPort sim_;
  Tcl_Interp *interp_ = nullptr;
};

TEST_F(Window, MainWindowMenusAndPanels) {
  Start();
  EXPECT_EQ(Eval("wm title ."), "Pellor Tools for FreeBSD");
  EXPECT_EQ(Eval("set ::tabs::Tabs(.t,labels)"), "Devices Scripts Options Shrink");
  EXPECT_EQ(Eval(".t getActiveByName"), "Devices");
  EXPECT_EQ(MenuLabels(".menubar"), "File View Help");
  EXPECT_EQ(MenuLabels(".menubar.file"), "Exit");
  EXPECT_EQ(MenuLabels(".menubar.view"), "{Minimize window}");
  EXPECT_EQ(MenuLabels(".menubar.help"),
            "About... - {General Help...} {Devices Help...} {Options Help...} {Shrink Help...} - "
            "{Pellor online...}");
  std::string about = Eval("about");
  EXPECT_EQ(MenuLabels(".m"), "{Pellor Tools for FreeBSD - " + about +
                                  "} - floppy0 cdrom0 - - {Time synchronization between "
                                  "the virtual machine and the host operating system} - "
                                  "{Minimize window} - Help - Exit");
  EXPECT_EQ(Eval("list $minEntry $menuEntries"), "8 13");
  EXPECT_EQ(Eval("list $deviceStates(1) $deviceStates(2)"), "0 1");
  EXPECT_TRUE(Requested("ork.capability.edit_scripts"));
  Shot(".", "panel_devices");
  ShowTab(".t", 1);
  // Defaults are in use: the path frames are hidden.
  EXPECT_EQ(Eval("list $db(suspend.useDefault) [winfo ismapped .t.f1.fsuspend]"), "1 0");
  Eval(".t.f1.cpoweron invoke; update");
  EXPECT_EQ(Eval("winfo ismapped .t.f1.fpoweron"), "1");
  Shot(".", "panel_scripts");
  ShowTab(".t", 2);
  Shot(".", "panel_options");
  ShowTab(".t", 3);
  Pump(200);
  Shot(".", "panel_shrink");
  // Minimised to the icon and back.
  Eval("minimize; update");
  EXPECT_EQ(Eval("list $winSize [winfo ismapped .icon] [winfo ismapped .t] [. cget -menu]"),
            "min 1 0 {}");
  EXPECT_EQ(Eval(".m entrycget $minEntry -label"), "Maximize window");
  Shot(".", "window_minimized");
  Click(".icon", 2);
  ASSERT_TRUE(PumpUntil([&] { return Eval("set winSize") == "max"; }));
  EXPECT_EQ(Eval("list $winSize [winfo ismapped .t] [. cget -menu]"), "max 1 .menubar");
  // The About box and a help window.
  Eval("myAbout; update");
  EXPECT_EQ(Eval(".menubar.help entrycget 0 -state"), "disabled");
  EXPECT_NE(Eval(".about.f.text cget -text").find("Build: " + about), std::string::npos);
  Shot(".about", "about_box");
  Eval(".about.f.ok invoke; update");
  EXPECT_EQ(Eval(".menubar.help entrycget 0 -state"), "normal");
  Eval("help Shrink; update");
  EXPECT_EQ(Eval("wm title .help"), "Pellor Tools for FreeBSD Help");
  EXPECT_EQ(Eval(".help.text get 1.0 1.end"), "Shrink Help");
  EXPECT_NE(Eval(".help.text get 1.0 end").find("Pellor Web Site"), std::string::npos);
  Shot(".help", "help_shrink");
  Eval("help Nothing");
  EXPECT_EQ(Eval(".help.text get 1.0 1.end"), "No Help available for this topic.");
  // Apply writes the scripts' keys: the default for a default script.
  Eval("set db(poweron.name) /tmp/my-poweron; ScriptApply");
  std::string conf = ReadFileBytes(conf_.path() + "/tools.conf");
  EXPECT_NE(conf.find("/tmp/my-poweron"), std::string::npos) << conf;
}

// Paths from the Scripts panel reach exec as one program or argument, never
// as a pipe or a redirection, whatever their first character.
TEST_F(Window, ScriptPathsAreNeverRedirections) {
  Start();
  std::string marker = conf_.path() + "/ran";
  std::string script = conf_.Write("|2>x.sh", "#!/bin/sh\necho ran > '" + marker + "'\n");
  chmod(script.c_str(), 0755);
  EXPECT_EQ(Eval("list [ExecSafePath |a] [ExecSafePath <a] [ExecSafePath 2>a] [ExecSafePath /x/y]"),
            "./|a ./<a ./2>a /x/y");
  Eval("cd {" + conf_.path() + "}; set db(suspend.name) {|2>x.sh}; ScriptTest suspend");
  EXPECT_EQ(ReadFileBytes(marker), "ran\n");
  // A script that fails: the error dialog with its text.
  std::string failing = conf_.Write("fails.sh", "#!/bin/sh\necho broken >&2\nexit 3\n");
  chmod(failing.c_str(), 0755);
  Eval("set ::answered {}; set db(resume.name) {" + failing + "};"
       "after 0 {Answer .error 0 " + ShotPath("dialog_script_error") + "}");
  Eval("ScriptTest resume");
  EXPECT_EQ(Eval("list $::answered $::dialogText(.error)"), ".error broken");
  // With its bitmap the dialog is still 4 inches wide.
  EXPECT_EQ(Eval("set ::dialogWidth(.error)"), Eval("winfo pixels . 4i"));
  Eval("cd /");
}

TEST_F(Window, StartsMinimizedAndIconified) {
  Start("--minimize --iconify --minimize");
  EXPECT_EQ(Eval("list $cmdLine(minimize) $cmdLine(iconify) $winSize $::stateAtStart"),
            "2 1 min iconic");
  EXPECT_EQ(Eval("list [winfo ismapped .icon] [winfo ismapped .t] [. cget -menu]"), "1 0 {}");
  EXPECT_EQ(Eval("wm resizable ."), "0 0");
}

TEST_F(Window, ScriptsTabFollowsTheHostsAnswer) {
  sim_.hv.rpciReplies = {{"ork.capability.edit_scripts", "1 0"}};
  Start();
  EXPECT_EQ(Eval("set ::tabs::Tabs(.t,labels)"), "Devices Options Shrink");
  EXPECT_EQ(Eval("list $minEntry $menuEntries"), "7 12");
}

TEST_F(Window, HostWithoutChannels) {
  sim_.hv.channelLimit = 0;
  Start();
  EXPECT_EQ(Eval("list $comDB(out.supported) $comDB(in.started) $editscripts"), "0 0 error");
  EXPECT_EQ(Eval("set ::tabs::Tabs(.t,labels)"), "Devices Scripts Options Shrink");
  EXPECT_EQ(Eval(".t.f3.label cget -text").rfind("The shrink feature is not available,", 0), 0u);
  EXPECT_EQ(Eval("log anything"), "");
  EXPECT_EQ(Eval("getUnifiedLoopCap"), "0");
}

// A host that pushes options: the user's change goes out as a set_option
// request, the host's Set_Option comes back into the window.
TEST_F(Window, OptionsThroughTheUnifiedLoop) {
  sim_.hv.tcloCommands.push_back("reset");
  Start();
  ASSERT_TRUE(PumpUntil([&] { return Requested("ork.capability.unified_loop toolbox-ui"); }));
  ASSERT_TRUE(PumpUntil([&] { return Eval("set unifiedLoopCap") == "1"; }));
  EXPECT_TRUE(Answered("OK ATR toolbox-ui"));
  EXPECT_TRUE(Requested("log FreeBSD toolbox-ui: Version: " + Eval("about") + "\n"));
  EXPECT_EQ(Eval("set optionLoopRunning"), "0");
  ShowTab(".t", 2);
  Click(".t.f2.synctime");
  ASSERT_TRUE(PumpUntil([&] { return Requested("ork.set_option synctime 0 1"); }));
  sim_.hv.tcloCommands.push_back("Set_Option synctime 1");
  ASSERT_TRUE(PumpUntil([&] { return Answered("OK 1"); }));
  EXPECT_EQ(Eval("list $optionValues(synctime) $lastOptionValues(synctime)"), "1 1");
  sim_.hv.tcloCommands.push_back("Set_Option synctime 2");
  sim_.hv.tcloCommands.push_back("Set_Option colour 1");
  ASSERT_TRUE(PumpUntil([&] {
    return Requested("log FreeBSD toolbox-ui: Attempt to set invalid option 'colour'\n");
  }));
  EXPECT_TRUE(Requested(
      "log FreeBSD toolbox-ui: Attempt to set option 'synctime' to invalid value '2'\n"));
  EXPECT_EQ(Eval("list $optionValues(synctime) $lastOptionValues(synctime)"), "1 1");
  // The host refuses a change: the confirmed value comes back.
  sim_.hv.rpciReplies.insert(sim_.hv.rpciReplies.begin(), {"ork.set_option", "0 out of sync"});
  Click(".t.f2.synctime");
  // The refusal is handled in the click's own event, which sent the request.
  ASSERT_TRUE(PumpUntil([&] { return Requested("ork.set_option synctime 1 0"); }));
  EXPECT_EQ(Eval("set optionValues(synctime)"), "1");
  sim_.hv.tcloCommands.push_back("Capabilities_Register");
  ASSERT_TRUE(PumpUntil([&] { return Answered("ERROR Not implemented"); }));
  // One request at a time.
  EXPECT_EQ(Eval("set comDB(out.started) 1; set r [catch {rpci x} e]; set comDB(out.started) 0;"
                 "list $r $e"),
            "1 {The RpcOut object is still in use !!!}");
}

// A host too old to push options: the guest polls the GUI state and sends
// its own changes with setGUIState.
TEST_F(Window, OptionsThroughTheOldLoop) {
  sim_.hv.rpciReplies.push_back({"ork.capability.unified_loop", "0 unknown request"});
  sim_.hv.guiOptions = 0x410;  // copypaste, synctime
  sim_.hv.tcloCommands.push_back("reset");
  Start();
  ASSERT_TRUE(PumpUntil([&] { return Eval("set optionLoopRunning") == "1"; }));
  ASSERT_TRUE(PumpUntil([&] {
    return Eval("list $optionValues(synctime) $optionValues(copypaste)") == "1 1";
  }));
  ShowTab(".t", 2);
  Click(".t.f2.synctime");
  ASSERT_TRUE(PumpUntil([&] { return sim_.hv.lastSetGuiOptions.has_value(); }));
  EXPECT_EQ(*sim_.hv.lastSetGuiOptions, 0x10u);
  // The host changes its options: the next poll shows them.
  sim_.hv.guiOptions = 0x400;
  ASSERT_TRUE(PumpUntil([&] {
    return Eval("list $optionValues(synctime) $optionValues(copypaste)") == "1 0";
  }));
  // A later reset that finds the capability stops the polling.
  sim_.hv.rpciReplies.pop_back();
  sim_.hv.tcloCommands.push_back("reset");
  ASSERT_TRUE(PumpUntil([&] { return Eval("set optionLoopRunning") == "0"; }));
}

// Devices by their names (the list format's blanks and braces taken off):
// connected and disconnected from their buttons; a refused connection gets
// the 4-inch error dialog naming the device, and the button flips back.
TEST_F(Window, DevicesConnectAndDisconnect) {
  sim_.hv.devices.push_back({"sound card", 3, false});
  Start();
  EXPECT_EQ(Eval("list [.t.f0.device3 cget -text] [.t.f0.device2 cget -text]"),
            "{sound card} floppy0");
  Click(".t.f0.device1");
  ASSERT_TRUE(PumpUntil([&] { return sim_.hv.devices[0].connected; }));
  EXPECT_EQ(Eval("set deviceStates(1)"), "1");
  Click(".t.f0.device2");
  ASSERT_TRUE(PumpUntil([&] { return !sim_.hv.devices[1].connected; }));
  sim_.hv.refuseDeviceState = true;
  Eval("after 0 {Answer .deviceError 0 " + ShotPath("dialog_device_error") + "};"
       "after 0 {.t.f0.device3 invoke}");
  ASSERT_TRUE(PumpUntil([&] { return Eval("set ::answered") == ".deviceError"; }));
  EXPECT_EQ(Eval("set ::dialogText(.deviceError)"),
            "Couldn't connect to device sound card. It is probably attached to another virtual "
            "machine.");
  EXPECT_EQ(Eval("set ::dialogWidth(.deviceError)"), Eval("winfo pixels . 4i"));
  EXPECT_EQ(Eval("set deviceStates(3)"), "0");
  EXPECT_FALSE(sim_.hv.devices[2].connected);
  // The periodic refresh follows the host.
  sim_.hv.devices[1].connected = true;
  ASSERT_TRUE(PumpUntil([&] { return Eval("set deviceStates(2)") == "1"; }));
}

TEST_F(Window, ShrinkPanelPreparesAndShrinks) {
  FakeFileSystem fs(64 * kMiB, 6 * kMiB);
  Start();
  ShowTab(".t", 3);
  std::string g = Eval("set wiperDB(g)");
  ASSERT_EQ(g, ".t.f3");
  EXPECT_TRUE(Requested("disk.wiper.enable "));
  EXPECT_EQ(Eval("list $wiperDB(w.nb) $wiperDB(nw.nb)"), "8 2");
  std::string w = g + ".nb.f0";
  EXPECT_EQ(Eval(w + ".page0.nav.label cget -text"), "Page 1 of 2");
  EXPECT_EQ(Eval(w + ".page1.nav.label cget -text"), "Page 2 of 2");
  EXPECT_EQ(Eval(w + ".page0.nav.prev cget -state"), "disabled");
  EXPECT_EQ(Eval(w + ".page1.nav.next cget -state"), "disabled");
  EXPECT_EQ(Eval("list [winfo exists " + w + ".page0.table.c6] [winfo exists " + w +
                 ".page1.table.c7] [winfo exists " + w + ".page1.table.c6]"),
            "1 1 0");
  Shot(".", "shrink_supported");
  Click(w + ".page0.nav.next");
  ASSERT_TRUE(PumpUntil([&] { return Eval("winfo ismapped " + w + ".page1") == "1"; }));
  EXPECT_EQ(Eval("list [winfo ismapped " + w + ".page0] [winfo ismapped " + w + ".page1]"),
            "0 1");
  Click(g + ".nb.f0");  // nothing there: stays
  ShowTab(g + ".nb", 1);
  EXPECT_EQ(Eval(g + ".wipe cget -state"), "disabled");
  Shot(".", "shrink_unsupported");
  ShowTab(g + ".nb", 0);
  EXPECT_EQ(Eval(g + ".wipe cget -state"), "normal");
  // Nothing chosen: the information dialog and no question.
  Eval("for {set i 0} {$i < 8} {incr i} {set wiperDB(w.p.$i.wipe) 0}");
  Eval("after 0 {Answer .wiper_nothing 0}");
  Click(g + ".wipe");
  ASSERT_TRUE(PumpUntil([&] { return Eval("set ::answered") == ".wiper_nothing"; }));
  // One partition prepared to the end, then the host shrinks.
  Eval("set wiperDB(w.p.0.wipe) 1; set ::answered {}; set ::steps 0;"
       "trace add execution Wiper_Next leave {apply {args {"
       "  if {[incr ::steps] == 2} {Shot .wiper_wipe " + ShotPath("shrink_progress") + "}}}};"
       "after 0 {Answer .wiper_shrink 0 " + ShotPath("shrink_question") + "};"
       "after 0 {Answer .wiper_shrinkDone 0}");
  Click(g + ".wipe");
  ASSERT_TRUE(PumpUntil([&] { return Eval("llength $::answered") == "2"; }, 120));
  // Short questions too get the 4-inch dialog.
  EXPECT_EQ(Eval("set ::dialogWidth(.wiper_shrink)"), Eval("winfo pixels . 4i"));
  EXPECT_TRUE(Requested("disk.shrink "));
  EXPECT_GT(FakeFileSystem::written(), 0u);
  EXPECT_TRUE(OpenWiperFiles(conf_.path() + "/part0").empty());
  EXPECT_EQ(Eval("list $wiperDB(v.wiping) [" + g + ".wipe cget -state]"), "0 normal");
}

// Cancel during the first of three chosen partitions: asked whether to go
// on, "Yes" prepares the other two; a failing step shows its error; the
// shrink question comes in every case.
TEST_F(Window, ShrinkCancelAndStepErrors) {
  FakeFileSystem fs(64 * kMiB, 16 * kMiB);
  Start();
  ShowTab(".t", 3);
  Eval("for {set i 3} {$i < 8} {incr i} {set wiperDB(w.p.$i.wipe) 0};"
       "set ::answered {}; set ::steps 0;"
       "trace add execution Wiper_Next leave {apply {args {"
       "  if {[incr ::steps] == 1} {.wiper_wipe.f.cancel invoke}}}};"
       "after 0 {Answer .wiper_abort 0};"
       "after 0 {Answer .wiper_shrink 1}");
  Eval("after 0 {$wiperDB(g).wipe invoke}");
  ASSERT_TRUE(PumpUntil([&] { return Eval("llength $::answered") == "2"; }, 60))
      << Eval("list $::answered $::steps [winfo exists .wiper_wipe] [winfo exists .wiper_abort]");
  EXPECT_EQ(Eval("set ::answered"), ".wiper_abort .wiper_shrink");
  EXPECT_TRUE(OpenWiperFiles(conf_.path() + "/part0").empty());
  EXPECT_TRUE(conf_.List().size() > 0);
  EXPECT_FALSE(Requested("disk.shrink "));
  // A step that fails: its text in the error dialog, then the question.
  FakeFileSystem::FailStat(true);
  Eval("trace remove execution Wiper_Next leave [lindex [trace info execution Wiper_Next] 0 1];"
       "for {set i 1} {$i < 8} {incr i} {set wiperDB(w.p.$i.wipe) 0};"
       "set ::answered {};"
       "after 0 {Answer .wiper_error 0 " + ShotPath("shrink_error") + "};"
       "after 0 {Answer .wiper_shrink 1}");
  Eval("after 0 {$wiperDB(g).wipe invoke}");
  ASSERT_TRUE(PumpUntil([&] { return Eval("llength $::answered") == "2"; }, 120));
  EXPECT_EQ(Eval("set ::answered"), ".wiper_error .wiper_shrink");
  EXPECT_EQ(Eval("set ::dialogText(.wiper_error)"),
            "The following error occurred: \"Unable to statfs() the mount point\".");
  FakeFileSystem::FailStat(false);
  EXPECT_EQ(Eval("set ::bgerrors"), "");
}

// Closing the "Please wait..." window through the window manager is Cancel
// (and so is its destruction by anything else): the wiper files are
// released at once, the next partition is offered, and "Prepare to shrink"
// is usable again afterwards.
TEST_F(Window, ShrinkWaitWindowClosedIsCancel) {
  FakeFileSystem fs(64 * kMiB, 16 * kMiB);
  Start();
  ShowTab(".t", 3);
  for (const char *close : {"WmClose .wiper_wipe", "after 0 {destroy .wiper_wipe}"}) {
    Eval(std::string("for {set i 0} {$i < 8} {incr i} {set wiperDB(w.p.$i.wipe) [expr {$i < 2}]};"
                     "set ::answered {}; set ::steps 0;"
                     "trace add execution Wiper_Next leave {apply {args {"
                     "  if {[incr ::steps] == 2} {") + close + "}}}};"
         "after 0 {Answer .wiper_abort 1};"
         "after 0 {Answer .wiper_shrink 1}");
    Eval("after 0 {$wiperDB(g).wipe invoke}");
    ASSERT_TRUE(PumpUntil([&] { return Eval("llength $::answered") == "2"; }, 60))
        << close << Eval("list $::answered $::steps $::bgerrors [winfo exists .wiper_wipe]");
    EXPECT_EQ(Eval("list $::answered $::steps"), "{.wiper_abort .wiper_shrink} 2") << close;
    EXPECT_EQ(Eval("winfo exists .wiper_wipe"), "0") << close;
    EXPECT_TRUE(OpenWiperFiles(conf_.path() + "/part0").empty()) << close;
    EXPECT_EQ(Eval("list $wiperDB(v.wiping) [$wiperDB(g).wipe cget -state] $::bgerrors"),
              "0 normal {}")
        << close;
    Eval("trace remove execution Wiper_Next leave [lindex [trace info execution Wiper_Next] 0 1]");
  }
}

TEST_F(Window, ShrinkDisabledByTheHost) {
  sim_.hv.rpciReplies.push_back({"disk.wiper.enable", "1 0"});
  Start();
  EXPECT_EQ(Eval(".t.f3.disabled cget -text").rfind("The shrink feature is not enabled", 0), 0u);
}

TEST_F(Window, PointerGrabAndReleaseFollowTheHost) {
  sim_.hv.grabbed = false;
  Start();
  ASSERT_TRUE(PumpUntil([&] { return Eval("set last_isGrabbed") == "0"; }));
  Eval("set optionValues(copypaste) 1");
  sim_.hv.hostClipboard = "from the host";
  sim_.hv.pointerX = 100;
  sim_.hv.pointerY = 120;
  sim_.hv.grabbed = true;
  ASSERT_TRUE(PumpUntil([&] { return Eval("set last_isGrabbed") == "1"; }));
  EXPECT_EQ(Eval("GetXPointerPos"), "100 120");
  ASSERT_TRUE(PumpUntil([&] { return Eval("selection get") == "from the host"; }));
  EXPECT_EQ(Eval("set selectionWanted"), "0");
  // The guest pointer moves: the host learns where it is.
  ASSERT_EQ(system("xdotool mousemove --sync 200 210"), 0);
  ASSERT_TRUE(PumpUntil([&] { return sim_.hv.pointerX == 200 && sim_.hv.pointerY == 210; }));
  // Released: the guest's selection goes to the host clipboard.
  sim_.hv.grabbed = false;
  ASSERT_TRUE(PumpUntil([&] { return sim_.hv.guestClipboard == "from the host"; }));
  EXPECT_EQ(Eval("set last_isGrabbed"), "0");
}

// A link of the help window opens its address in the browser found on the
// PATH, asking the running one first.
TEST_F(Window, HelpLinkOpensTheBrowser) {
  std::string log = conf_.path() + "/browser.log";
  std::string browser = conf_.Write("netscape", "#!/bin/sh\necho \"$@\" >> '" + log + "'\n");
  chmod(browser.c_str(), 0755);
  Start();
  Eval("set ::savedPath $::env(PATH); set ::env(PATH) \"" + conf_.path() + ":$::env(PATH)\"");
  ASSERT_EQ(Eval("Shell_DoesBinaryExist netscape"), "0");
  Eval("help General; update; wm geometry .help +0+0; update");
  ASSERT_TRUE(PumpUntil([&] { return Eval("winfo ismapped .help.text") == "1"; }));
  Pump(200);
  Eval(".help.text see link1.first; update");
  std::string box = Eval(".help.text bbox link1.first");
  ASSERT_EQ(box.size() > 0 && box.rfind("ERROR", 0) == std::string::npos, true) << box;
  Eval("lassign [.help.text bbox link1.first] x y; set ::linkX [expr {[winfo rootx .help.text] + $x + 3}];"
       "set ::linkY [expr {[winfo rooty .help.text] + $y + 3}]");
  std::string cmd = "xdotool mousemove --sync " + Eval("set ::linkX") + " " + Eval("set ::linkY") +
                    " click 1";
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  ASSERT_TRUE(PumpUntil([&] { return !ReadFileBytes(log).empty(); }));
  EXPECT_EQ(ReadFileBytes(log),
            "-remote openURL(" + Eval("set pellorURL(web)") + ", pellor-window, raise)\n");
  Eval("set ::env(PATH) $::savedPath");
}

// The whole window at rest: which loops call the port. Recorded, not
// asserted on time: the TCLO pass, the pointer pass and the device refresh
// (at least four seconds, and until the pointer and channel loops have
// both been seen, however slowly the machine runs).
TEST_F(Window, PortCallsAtRest) {
  Start();
  Pump(500);
  sim_.hv.calls.clear();
  auto start = std::chrono::steady_clock::now();
  Pump(4000);
  auto seen = [&](uint32_t command) {
    for (const auto &c : sim_.hv.calls) {
      if ((c.in.ecx & 0xFFFF) == command) return true;
    }
    return false;
  };
  ASSERT_TRUE(PumpUntil([&] { return seen(4) && seen(30); }, 60));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t cursor = 0, devices = 0, channel = 0;
  for (const auto &c : sim_.hv.calls) {
    uint32_t cmd = c.in.ecx & 0xFFFF;
    cursor += cmd == 4;
    devices += cmd == 11;
    channel += cmd == 30;
  }
  RecordProperty("port_calls_per_s", std::to_string(sim_.hv.calls.size() / seconds));
  printf("port calls per second at rest: %.1f (pointer %.1f, devices %.1f, channel %.1f)\n",
         sim_.hv.calls.size() / seconds, cursor / seconds, devices / seconds, channel / seconds);
  EXPECT_GT(cursor, 0u);
  EXPECT_GT(channel, 0u);
}

TEST_F(Window, ConsoleEvaluatesTypedCommands) {
  Start();
  ASSERT_EQ(Eval("source {" + kScripts + "console.tcl}; console:create .console {% } Console;"
                 "wm geometry .console 500x300+250+100; update"),
            "");
  ASSERT_TRUE(PumpUntil([&] { return Eval("winfo ismapped .console.text") == "1"; }));
  Click(".console.text");
  ASSERT_EQ(system("xdotool type --delay 20 'expr {6*7}'"), 0);
  ASSERT_EQ(system("xdotool key Return"), 0);
  ASSERT_TRUE(PumpUntil([&] {
    return Eval(".console.text get 1.0 end").find("\n42\n") != std::string::npos;
  }));
  Eval("puts {to the console}; update");
  EXPECT_NE(Eval(".console.text get 1.0 end").find("to the console"), std::string::npos);
  Shot(".console", "console");
}

// The scripts as the loader serves them from inside the executable: every
// script found by its bare name, the window built, the program ended by the
// wrapper through exit; Tk's send is gone before the script runs.
TEST(BuiltinScripts, WindowComesUpFromTheBuiltinFiles) {
  ASSERT_TRUE(gX && gX->ok());
  std::string output;
  int status = 0;
  ASSERT_TRUE(gForker.Run(kBuiltinScriptsJob, &output, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(output, "{Pellor Tools for FreeBSD} {Devices Options Shrink} 1 1 {}\n");
}

// What ends the process, on the test build of the program under hostsim.
class Program : public ::testing::Test {
 protected:
  std::vector<std::string> Env() {
    return {"PELLOR_HOSTSIM_PORT=" + sim_.portPath(), "ASAN_OPTIONS=detect_leaks=0",
            "HOME=" + dir_.path(), "DISPLAY=" + gX->display()};
  }
  TempDir dir_;
  HostSimProcess sim_;

  // A toolbox is up once it announced itself over TCLO, which it does only
  // after the single-instance and argument checks.
  bool WaitUntilUp() {
    for (int i = 0; i < 600; i++) {
      if (sim_.Control("tcloresults").size() > 2) return true;
      usleep(100000);
    }
    return false;
  }
  const std::string script_ = kScripts + "toolbox.tcl";
};

TEST_F(Program, SecondInstanceAndBadArguments) {
  ASSERT_TRUE(gX && gX->ok() && sim_.ok());
  Child first({ToolboxTestProgram(), script_}, Env());
  ASSERT_TRUE(WaitUntilUp());
  Child second({ToolboxTestProgram(), script_}, Env());
  ProcResult r = second.Wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Pellor Tools for FreeBSD is already running\n");
  kill(first.pid(), SIGTERM);
  first.Wait();
  // Tk's own options parser never answers for the toolbox: its help option
  // gets the toolbox's usage too.
  for (const char *arg : {"--verbose", "-h", "-help", "-he"}) {
    Child bad({ToolboxTestProgram(), script_, arg}, Env());
    r = bad.Wait();
    EXPECT_EQ(r.status, 1) << arg;
    EXPECT_EQ(r.err, "usage: " + script_ + " [--iconify] [--minimize]\n") << arg;
  }
}

// Another application name is not another copy: with no copy running,
// -name starts the toolbox (Tk takes the option and its value).
TEST_F(Program, OtherApplicationNameStarts) {
  ASSERT_TRUE(gX && gX->ok() && sim_.ok());
  Child named({ToolboxTestProgram(), script_, "-name", "foo"}, Env());
  ASSERT_TRUE(WaitUntilUp());
  kill(named.pid(), SIGTERM);
  ProcResult r = named.Wait();
  EXPECT_EQ(r.err, "Interrupted by a signal.\n\n");
}

// Tk's send would let any X client on the display run Tcl in the toolbox
// (as root when it runs as root): a second interpreter on the display, a
// Tk program of its own, finds no application to send to.
TEST_F(Program, NoOtherInterpreterReachesTheToolbox) {
  ASSERT_TRUE(gX && gX->ok() && sim_.ok());
  Child toolbox({ToolboxTestProgram(), script_}, Env());
  ASSERT_TRUE(WaitUntilUp());
  std::string marker = dir_.path() + "/sent";
  std::string probe = dir_.path() + "/probe.tcl";
  FILE *f = fopen(probe.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("package require Tk\n"
        "set others [lsearch -all -inline -not -exact [winfo interps] [tk appname]]\n"
        "set code [catch {send toolbox.tcl [list apply {{m} {close [open $m w]}} [lindex $argv 0]]}"
        " err]\n"
        "puts [list $others $code $err]\n"
        "exit 0\n",
        f);
  fclose(f);
  Child other({"/usr/bin/env", "tclsh8.6", probe, marker}, Env());
  ProcResult r = other.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{} 1 {no application named \"toolbox.tcl\"}\n");
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  kill(toolbox.pid(), SIGTERM);
  toolbox.Wait();
}

}  // namespace
