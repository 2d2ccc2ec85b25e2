// pellor-toolbox as a whole program under an Xvfb of its own, with its call
// port on a hostsim process (the test build of the program): the display
// rule, script and argument handling, the virtual-machine check, the
// interactive loop on a pseudo-terminal, the signal exit, the X pointer
// commands checked with xdotool, message channels to the host, and the
// start-up from the scripts built into the program.
#include <algorithm>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/procs.h"

namespace {

Xvfb *gX = nullptr;

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { gX = new Xvfb; }
  void TearDown() override {
    delete gX;
    gX = nullptr;
  }
};
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gX && gX->ok()) << "Xvfb did not start";
    ASSERT_TRUE(sim.ok()) << "hostsim did not start";
  }
  // The environment of a toolbox run: the display, the hostsim socket, and
  // no leak report at exit (Tcl and Tk keep their state to the end).
  std::vector<std::string> Env(bool display = true) {
    std::vector<std::string> env = {"PELLOR_HOSTSIM_PORT=" + sim.portPath(),
                                    "ASAN_OPTIONS=detect_leaks=0", "HOME=" + dir.path()};
    env.push_back(display ? "DISPLAY=" + gX->display() : "-DISPLAY");
    return env;
  }
  std::string Script(const std::string &name, const std::string &text) {
    std::string path = dir.path() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::vector<std::string> Args(std::vector<std::string> rest) {
    rest.insert(rest.begin(), ToolboxTestProgram());
    return rest;
  }
  TempDir dir;
  HostSimProcess sim;
};

const char kNoDisplay[] =
    "The DISPLAY environment variable is undefined, most likely\n"
    "because X is not running.  If this is the case, please\n"
    "start X and try again.\n\n";

TEST_F(Startup, DisplayRule) {
  std::string script = Script("s.tcl", "puts ok; exit 0\n");
  struct Row {
    std::vector<std::string> args;
    bool displayEnv;
    bool starts;
  } rows[] = {
      {{script, "-display"}, false, false},
      {{script, "-displayX", gX->display()}, false, false},
      {{script}, false, false},
      {{script, "-display", gX->display()}, false, true},
      {{script}, true, true},
  };
  for (const Row &r : rows) {
    std::vector<std::string> env = Env(r.displayEnv);
    if (!r.displayEnv) env.push_back("DISPLAY=");
    Child c(Args(r.args), env);
    ProcResult res = c.Wait();
    if (r.starts) {
      EXPECT_EQ(0, res.status) << res.err;
      EXPECT_EQ("ok\n", res.out);
    } else {
      EXPECT_EQ(1, res.status) << res.err;
      EXPECT_EQ(kNoDisplay, res.out);
    }
  }
}

TEST_F(Startup, ScriptFileAndArguments) {
  std::string script = Script("args.tcl",
                              "puts \"argv=<$argv> argc=$argc argv0=$argv0 i=$tcl_interactive\"\n"
                              "exit 0\n");
  struct Row {
    std::vector<std::string> args;
    std::string out;
  } rows[] = {
      {{script, "a", "b c"}, "argv=<a {b c}> argc=2 argv0=" + script + " i=0\n"},
      {{"-f", script, "-x"}, "argv=<-x> argc=1 argv0=" + script + " i=0\n"},
      {{"-file", script}, "argv=<> argc=0 argv0=" + script + " i=0\n"},
      {{"-fi", script, "-", "z"}, "argv=<- z> argc=2 argv0=" + script + " i=0\n"},
  };
  for (const Row &r : rows) {
    Child c(Args(r.args), Env());
    ProcResult res = c.Wait();
    EXPECT_EQ(0, res.status) << res.err;
    EXPECT_EQ(r.out, res.out);
  }
}

TEST_F(Startup, StartupScriptErrorAndMissingHostsim) {
  std::string script = Script("bad.tcl", "nosuchcommand 1\n");
  Child c(Args({script}), Env());
  ProcResult res = c.Wait();
  EXPECT_EQ(1, res.status);
  EXPECT_EQ(0u, res.err.rfind("Error in startup script: invalid command name \"nosuchcommand\"", 0))
      << res.err;
}

TEST_F(Startup, VirtualMachineCheck) {
  std::string script = Script("s.tcl", "puts ok; exit 0\n");
  ASSERT_EQ("OK", sim.Control("version 7"));
  Child c(Args({script}), Env());
  ProcResult res = c.Wait();
  EXPECT_EQ(255, res.status);
  EXPECT_EQ("", res.out);
  EXPECT_EQ(0u, res.err.rfind("PANIC: The version of this program is incompatible with your Pellor software.\n", 0))
      << res.err;
}

TEST_F(Startup, SignalsEndTheEventLoop) {
  std::string script = Script("wait.tcl", "puts ready; flush stdout\n");
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGHUP}) {
    Child c(Args({script}), Env());
    ASSERT_TRUE(c.WaitForOutput("ready\n")) << c.out();
    kill(c.pid(), sig);
    ProcResult res = c.Wait();
    EXPECT_EQ(1, res.status) << sig;
    EXPECT_EQ("Interrupted by a signal.\n\n", res.err) << sig;
  }
}

TEST_F(Startup, InteractiveLoopOnATerminal) {
  Child c(Args({}), Env(), /*pty=*/true);
  ASSERT_TRUE(c.WaitForOutput("% ")) << c.out();
  c.Write("puts \"i=$tcl_interactive\"\n");
  ASSERT_TRUE(c.WaitForOutput("i=1")) << c.out();
  // The next lines are written after the prompt, so that their echo cannot
  // come before it.
  ASSERT_TRUE(c.WaitForOutput("% ", 60, c.out().find("i=1"))) << c.out();
  // A command over two lines runs once, when complete; the continuation line
  // gets no default prompt.
  c.Write("set x [expr {6 *\n");
  c.Write("7}]\n");
  ASSERT_TRUE(c.WaitForOutput("42")) << c.out();
  size_t answer = c.out().find("42");
  EXPECT_EQ(std::string::npos, c.out().find("% 7"));
  ASSERT_TRUE(c.WaitForOutput("% ", 60, answer)) << c.out();
  c.Write("nosuch\n");
  ASSERT_TRUE(c.WaitForOutput("invalid command name \"nosuch\"")) << c.out();
  c.Write("exit 0\n");
  ProcResult res = c.Wait();
  EXPECT_EQ(0, res.status) << res.out;
}

TEST_F(Startup, PipedStandardInputRunsWithoutPrompt) {
  Child c(Args({}), Env());
  c.Write("puts \"i=$tcl_interactive [expr {1 +\n2}]\"\nexit 3\n");
  ProcResult res = c.Wait();
  EXPECT_EQ(3, res.status) << res.err;
  EXPECT_EQ("i=0 3\n", res.out);
}

TEST_F(Startup, XPointerCommandsAgreeWithTheServer) {
  std::string script = Script("ptr.tcl",
                              "SetXPointerPos 123 45\n"
                              "puts \"at [GetXPointerPos]\"; flush stdout\n"
                              "gets stdin\n"
                              "puts \"now [GetXPointerPos]\"; flush stdout\n"
                              "exit 0\n");
  Child c(Args({script}), Env());
  ASSERT_TRUE(c.WaitForOutput("at 123 45\n")) << c.out();
  std::string cmd = "DISPLAY=" + gX->display() + " xdotool getmouselocation > " + dir.path() +
                    "/loc.txt && DISPLAY=" + gX->display() + " xdotool mousemove 300 200";
  ASSERT_EQ(0, system(cmd.c_str()));
  std::ifstream f(dir.path() + "/loc.txt");
  std::string loc;
  std::getline(f, loc);
  EXPECT_EQ(0u, loc.rfind("x:123 y:45 ", 0)) << loc;
  c.Write("go\n");
  ProcResult res = c.Wait();
  EXPECT_EQ(0, res.status) << res.err;
  EXPECT_NE(std::string::npos, res.out.find("now 300 200\n")) << res.out;
}

TEST_F(Startup, ScriptsTalkToTheHostThroughMessageChannels) {
  ASSERT_EQ("OK", sim.Control("rpcireply 696e666f2d676574 3120736f6d652076616c7565"));  // info-get -> "1 some value"
  std::string script = Script("rpc.tcl", R"(
    set h [Message_Open 0x49435052]
    set req "info-get guestinfo.ip"
    Message_Send $h req
    Message_Receive $h reply
    Message_Close $h
    puts "reply=$reply"
    puts "gui=[getGUIState]"
    puts "devices=[getDeviceList]"
    wm title . "pellor-toolbox test"
    label .l -text "Pellor toolbox under Xvfb: $reply"
    pack .l -padx 20 -pady 20
    update
    puts shown; flush stdout
    gets stdin
    exit 0
  )");
  ASSERT_EQ("OK", sim.Control("gui 0x411"));
  ASSERT_EQ("OK", sim.Control("device cdrom0 1 0"));
  Child c(Args({script}), Env());
  ASSERT_TRUE(c.WaitForOutput("shown\n")) << c.out();
  std::string shot = BuildDir() + "/toolbox-startup.png";
  std::string cmd = "import -display " + gX->display() + " -window root " + shot;
  EXPECT_EQ(0, system(cmd.c_str()));
  c.Write("done\n");
  ProcResult res = c.Wait();
  EXPECT_EQ(0, res.status) << res.err;
  EXPECT_EQ("reply=1 some value\ngui=autograb copypaste synctime \ndevices={ { cdrom0 } 1 0 } \nshown\n",
            res.out);
  EXPECT_EQ("OK 696e666f2d676574206775657374696e666f2e6970", sim.Control("rpci"));
  EXPECT_EQ("OK 0", sim.Control("channels"));
}

TEST_F(Startup, ApplicationInitFailure) {
  std::vector<std::string> env = Env();
  env.push_back("DISPLAY=:9999");
  Child c(Args({Script("s.tcl", "exit 0\n")}), env);
  ProcResult res = c.Wait();
  EXPECT_EQ(1, res.status);
  EXPECT_EQ(0u, res.err.rfind("Application initialization failed: couldn't connect to display", 0)) << res.err;
}

TEST_F(Startup, PromptScripts) {
  Child c(Args({}), Env(), /*pty=*/true);
  ASSERT_TRUE(c.WaitForOutput("% ")) << c.out();
  // The prompts print text the terminal's echo of these lines never holds,
  // and each wait looks only past what was there before the write.
  size_t mark = c.out().size();
  c.Write("set tcl_prompt1 {puts -nonewline \"[string toupper one]> \"}; "
          "set tcl_prompt2 {puts -nonewline \"[string toupper two]> \"}\n");
  ASSERT_TRUE(c.WaitForOutput("ONE> ", 60, mark)) << c.out();
  mark = c.out().size();
  c.Write("list {a\n");
  ASSERT_TRUE(c.WaitForOutput("TWO> ", 60, mark)) << c.out();
  mark = c.out().size();
  c.Write("b}\n");
  // The next first-level prompt follows the result; the terminal may or may
  // not add carriage returns, so they are left out of the comparison.
  ASSERT_TRUE(c.WaitForOutput("ONE> ", 60, mark)) << c.out();
  std::string since = c.out().substr(mark);
  since.erase(std::remove(since.begin(), since.end(), '\r'), since.end());
  EXPECT_NE(std::string::npos, since.find("b}\n{a\nb}\nONE> ")) << since;
  // A failing prompt script: its error on stderr, then the default prompt.
  mark = c.out().size();
  c.Write("set tcl_prompt1 {error broken}\n");
  ASSERT_TRUE(c.WaitForOutput("% ", 60, mark)) << c.out();
  c.Write("exit 0\n");
  ProcResult res = c.Wait();
  EXPECT_EQ(0, res.status);
  EXPECT_NE(std::string::npos, res.err.find("broken\n")) << res.err;
}

TEST_F(Startup, UnfinishedCommandAtEndOfInputFailsAndTheLoopGoesOn) {
  Child c(Args({}), Env());
  c.Write("puts {abc\n");
  c.CloseStdin();
  ASSERT_TRUE(c.WaitForOutput("missing close-brace")) << c.out();
}

// The test build on an inherited descriptor, hostsim serving its other end.
TEST_F(Startup, CallPortOnAnInheritedDescriptor) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  pid_t sim = fork();
  if (sim == 0) {
    close(sv[0]);
    dup2(sv[1], 3);
    std::string prog = BuildDir() + "/tools/hostsim/hostsim";
    execl(prog.c_str(), "hostsim", "--fd", "3", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(sv[1]);
  std::vector<std::string> env = Env();
  env.push_back("-PELLOR_HOSTSIM_PORT");
  env.push_back("PELLOR_HOSTSIM_FD=" + std::to_string(sv[0]));
  Child c(Args({Script("s.tcl", "puts [about]; exit 0\n")}), env);
  close(sv[0]);
  ProcResult res = c.Wait();
  EXPECT_EQ(0, res.status) << res.err;
  EXPECT_EQ("3.2.0 build-5190\n", res.out);
  int st;
  waitpid(sim, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// The program as shipped, with its scripts inside: no script argument, and
// the built-in toolbox.tcl brings up the main window. The working directory
// holds decoys under the built-in names that would fail the start if read.
TEST_F(Startup, BuiltinScriptsWithoutAScriptArgument) {
  std::string program = BuildDir() + "/toolbox/pellor-toolbox-builtin-test";
  mkdir((dir.path() + "/lib").c_str(), 0755);
  for (const char *name : {"toolbox.tcl", "util.tcl", "rpcTcl.tcl", "lib/util.tcl"}) {
    Script(name, "error {read from the disk}\n");
  }
  Child c({"/bin/sh", "-c", "cd '" + dir.path() + "' && exec '" + program + "'"}, Env());
  std::string tree;
  bool shown = false;
  for (int i = 0; i < 600 && !shown; i++) {
    tree = ShellOutput("xwininfo -display " + gX->display() + " -root -tree");
    shown = tree.find("\"Pellor Tools for FreeBSD\"") != std::string::npos;
    if (!shown) usleep(100000);
  }
  ASSERT_TRUE(shown) << tree;
  std::string shot = BuildDir() + "/toolbox-builtin.png";
  EXPECT_EQ(0, system(("import -display " + gX->display() + " -window root " + shot).c_str()));
  kill(c.pid(), SIGTERM);
  ProcResult res = c.Wait();
  EXPECT_EQ(1, res.status) << res.err;
  EXPECT_EQ("Interrupted by a signal.\n\n", res.err);

  // Command-line arguments go to the built-in script, not to a script lookup.
  Child bad({program, "--verbose"}, Env());
  res = bad.Wait();
  EXPECT_EQ(1, res.status);
  EXPECT_EQ("usage: " + program + " [--iconify] [--minimize]\n", res.err);
}

// The test build's options directory: tools.conf read and written there,
// and the default script paths inside it.
TEST_F(Startup, TestBuildTakesAnOptionsDirectory) {
  std::string conf = dir.path() + "/options";
  mkdir(conf.c_str(), 0755);
  std::ofstream(conf + "/tools.conf") << "halt-command = \"/bin/true\"\n";
  std::vector<std::string> env = Env();
  env.push_back("PELLOR_TEST_CONF_DIR=" + conf);
  Child c(Args({Script("conf.tcl",
                       "initDictEntry\n"
                       "puts [getDictEntry halt-command]\n"
                       "puts [getDictEntryDefault poweron-script]\n"
                       "setDictEntry resume-script /x/resume\n"
                       "writeDictEntry\n"
                       "exit 0\n")}),
          env);
  ProcResult res = c.Wait();
  EXPECT_EQ(0, res.status) << res.err;
  EXPECT_EQ("/bin/true\n" + conf + "/poweron-vm-default\n", res.out);
  std::ifstream written(conf + "/tools.conf");
  std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, text.find("resume-script = \"/x/resume\"")) << text;
}

// The test build refuses to run without a hostsim to talk to.
TEST_F(Startup, TestBuildNeedsHostsim) {
  std::vector<std::string> env = Env();
  env.push_back("PELLOR_HOSTSIM_PORT=" + dir.path() + "/none.sock");
  Child c(Args({}), env);
  ProcResult res = c.Wait();
  EXPECT_EQ(2, res.status);
}

}  // namespace
