// Tk's standard main program with the wrapper's steps, and the signal exit.
// Tcl 8.6 runs a notifier thread and Tcl_AsyncMark is not safe in a signal
// handler, so the handler writes one byte to a self-pipe and a small thread
// marks the asynchronous handler; the exit still runs on the main thread at
// Tcl's next safe point.
#include "toolbox/toolboxmain.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <tk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "toolbox/hostport.h"
#include "toolbox/prowrap.h"
#include "toolbox/signalgroup.h"
#include "toolbox/tbcommands.h"

namespace {

Tcl_Interp *gInterp = nullptr;
Display *gDisplay = nullptr;
Window gRoot = 0;
Tcl_AsyncHandler gAsync = nullptr;
bool gInteractive = false;
Tcl_DString gLine;
Tcl_DString gCommand;
bool gPartial = false;
int gSignalPipe[2] = {-1, -1};

// The signal group, in this order; SIGUSR1/SIGUSR2 by name (their numbers
// differ between systems).
const int kSignalGroup[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};
constexpr int kSignalCount = 6;
struct sigaction gSavedActions[kSignalCount];

const char kNoDisplay[] =
    "The DISPLAY environment variable is undefined, most likely\n"
    "because X is not running.  If this is the case, please\n"
    "start X and try again.\n";

// Title, a colon and the message on the standard error channel.
void ToolboxDisplayWarning(const char *message, const char *title) {
  Tcl_Channel err = Tcl_GetStdChannel(TCL_STDERR);
  if (err) {
    Tcl_WriteChars(err, title, -1);
    Tcl_WriteChars(err, ": ", 2);
    Tcl_WriteChars(err, message, -1);
    Tcl_WriteChars(err, "\n", 1);
    Tcl_Flush(err);
  } else {
    fprintf(stderr, "%s: %s\n", title, message);
  }
}

void ToolboxPrompt(Tcl_Interp *interp, bool partial) {
  const char *script =
      Tcl_GetVar(interp, partial ? "tcl_prompt2" : "tcl_prompt1", TCL_GLOBAL_ONLY);
  bool useDefault = script == nullptr;
  if (script && Tcl_Eval(interp, script) != TCL_OK) {
    Tcl_AddErrorInfo(interp, "\n    (script that generates prompt)");
    Tcl_Channel err = Tcl_GetChannel(interp, "stderr", nullptr);
    if (err) {
      Tcl_WriteObj(err, Tcl_GetObjResult(interp));
      Tcl_WriteChars(err, "\n", 1);
    }
    useDefault = true;
  }
  Tcl_Channel out = Tcl_GetChannel(interp, "stdout", nullptr);
  if (out) {
    if (useDefault && !partial) {
      Tcl_WriteChars(out, "% ", 2);
    }
    Tcl_Flush(out);
  }
}

void ToolboxReadStdin(ClientData clientData, int) {
  Tcl_Channel chan = static_cast<Tcl_Channel>(clientData);
  Tcl_Interp *interp = gInterp;
  int count = Tcl_Gets(chan, &gLine);
  if (count < 0 && !gPartial) {
    if (gInteractive) {
      Tcl_Exit(0);
    }
    Tcl_DeleteChannelHandler(chan, ToolboxReadStdin, chan);
    return;
  }
  Tcl_DStringAppend(&gCommand, Tcl_DStringValue(&gLine), -1);
  Tcl_DStringAppend(&gCommand, "\n", -1);
  Tcl_DStringFree(&gLine);
  // At the end of input an unfinished command is run as it stands (and
  // fails): waiting for the rest would read the end of input forever.
  if (count >= 0 && !Tcl_CommandComplete(Tcl_DStringValue(&gCommand))) {
    gPartial = true;
  } else {
    gPartial = false;
    Tcl_CreateChannelHandler(chan, 0, ToolboxReadStdin, chan);
    int code = Tcl_RecordAndEval(interp, Tcl_DStringValue(&gCommand), TCL_EVAL_GLOBAL);
    Tcl_Channel in = Tcl_GetStdChannel(TCL_STDIN);
    if (in) {
      Tcl_CreateChannelHandler(in, TCL_READABLE, ToolboxReadStdin, in);
    }
    Tcl_DStringFree(&gCommand);
    const char *result = Tcl_GetStringResult(interp);
    if (*result != '\0' && (code != TCL_OK || gInteractive)) {
      Tcl_Channel out = Tcl_GetStdChannel(TCL_STDOUT);
      if (out) {
        Tcl_WriteChars(out, result, -1);
        Tcl_WriteChars(out, "\n", 1);
      }
    }
  }
  if (gInteractive) {
    ToolboxPrompt(interp, gPartial);
  }
  Tcl_ResetResult(interp);
}

void ToolboxSignalHandler(int) {
  char byte = 1;
  int saved = errno;
  ssize_t ignored = write(gSignalPipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

int ToolboxSignalExit(ClientData, Tcl_Interp *, int code) {
  static const char kText[] = "Interrupted by a signal.\n\n";
  ssize_t ignored = write(2, kText, sizeof kText - 1);
  (void)ignored;
  Tcl_Exit(1);
  return code;
}

void *ToolboxSignalThread(void *) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    char byte;
    ssize_t n = read(gSignalPipe[0], &byte, 1);
    if (n == 1) {
      Tcl_AsyncMark(gAsync);
    } else if (n == 0 || errno != EINTR) {
      return nullptr;
    }
  }
}

}  // namespace

Display *Toolbox_XDisplay() { return gDisplay; }
Window Toolbox_XRoot() { return gRoot; }
void Toolbox_SetXDisplay(Display *display, Window root) {
  gDisplay = display;
  gRoot = root;
}

int Toolbox_Main(int argc, char **argv) {
  const char *display = getenv("DISPLAY");
  bool found = display && *display;
  for (int i = 1; !found && i < argc - 1; ++i) {
    found = strcmp(argv[i], "-display") == 0;
  }
  if (!found) {
    puts(kNoDisplay);
    exit(1);
  }
  ToolboxMainLoop(argc, argv, ToolboxAppInit);
}

void ToolboxMainLoop(int argc, char **argv, Tcl_AppInitProc *appInit) {
  Tcl_FindExecutable(argv[0]);
  Tcl_Interp *interp = Tcl_CreateInterp();
  gInterp = interp;
  std::string scriptFile;
  bool haveScript = false;
  std::string argv0 = argv[0];

  std::string wrappedScript, wrappedArgs;
  bool hasScript = false, hasArgs = false;
  std::vector<std::string> prepended;
  std::vector<char *> prependedPtrs;
  if (Pro_WrapLookup(Tcl_GetNameOfExecutable(), &wrappedScript, &hasScript, &wrappedArgs,
                     &hasArgs)) {
    if (hasScript) {
      scriptFile = wrappedScript;
      haveScript = true;
    }
    if (hasArgs) {
      prepended = Pro_WrapPrependArgs(interp, wrappedArgs, argc, argv);
      if (!prepended.empty()) {
        for (std::string &s : prepended) prependedPtrs.push_back(&s[0]);
        prependedPtrs.push_back(nullptr);
        argc = static_cast<int>(prepended.size());
        argv = prependedPtrs.data();
      }
    }
  }

  if (!haveScript) {
    size_t len = argc > 1 ? strlen(argv[1]) : 0;
    if (argc > 1 && len >= 2 && strncmp("-file", argv[1], len) == 0) {
      --argc;
      ++argv;
    }
    if (argc > 1 && argv[1][0] != '-') {
      scriptFile = argv[1];
      haveScript = true;
      argv0 = argv[1];
      --argc;
      ++argv;
    }
  }

  char *args = Tcl_Merge(argc - 1, const_cast<const char *const *>(argv + 1));
  Tcl_SetVar(interp, "argv", args, TCL_GLOBAL_ONLY);
  Tcl_Free(args);
  char count[32];
  snprintf(count, sizeof count, "%d", argc - 1);
  Tcl_SetVar(interp, "argc", count, TCL_GLOBAL_ONLY);
  Tcl_SetVar(interp, "argv0", argv0.c_str(), TCL_GLOBAL_ONLY);
  bool tty = isatty(0) != 0;
  Tcl_SetVar(interp, "tcl_interactive", !haveScript && tty ? "1" : "0", TCL_GLOBAL_ONLY);
  gInteractive = tty;

  Pro_WrapInit(interp);
  if (appInit(interp) != TCL_OK) {
    ToolboxDisplayWarning(Tcl_GetStringResult(interp), "Application initialization failed");
    Tcl_DeleteInterp(interp);
    Tcl_Exit(1);
  }

  if (haveScript) {
    if (Tcl_EvalFile(interp, scriptFile.c_str()) != TCL_OK) {
      Tcl_AddErrorInfo(interp, "");
      const char *info = Tcl_GetVar(interp, "errorInfo", TCL_GLOBAL_ONLY);
      ToolboxDisplayWarning(info ? info : "", "Error in startup script");
      Tcl_DeleteInterp(interp);
      Tcl_Exit(1);
    }
    gInteractive = false;
  } else {
    Tcl_SourceRCFile(interp);
    Tcl_Channel in = Tcl_GetStdChannel(TCL_STDIN);
    if (in) {
      Tcl_CreateChannelHandler(in, TCL_READABLE, ToolboxReadStdin, in);
    }
    if (gInteractive) {
      ToolboxPrompt(interp, false);
    }
  }

  Tcl_Channel out = Tcl_GetStdChannel(TCL_STDOUT);
  if (out) {
    Tcl_Flush(out);
  }
  Tcl_DStringInit(&gLine);
  Tcl_DStringInit(&gCommand);
  Tcl_ResetResult(interp);
  prependedPtrs.clear();
  prepended.clear();

  Tk_MainLoop();
  Tcl_DeleteInterp(interp);
  Tcl_Exit(0);
}

namespace {

// The options of Tk's command-line parser that take a value: the word after
// one of them is that value, whatever it looks like.
const char *const kTkValueOptions[] = {"-colormap", "-display", "-geometry", "-name", "-visual",
                                       "-use"};

// Tk's parser takes any unambiguous abbreviation of its options.
bool TkAbbreviates(const char *arg, const char *option) {
  size_t length = strlen(arg);
  return length >= 2 && strncmp(option, arg, length) == 0;
}

}  // namespace

int Toolbox_TkInit(Tcl_Interp *interp) {
  // Tk's parser answers its help option with Tk's own usage and fails the
  // start-up; the script gives the toolbox's usage for such an argument, so
  // the argument is held back from Tk and handed to the script.
  Tcl_Obj *args = Tcl_GetVar2Ex(interp, "argv", nullptr, TCL_GLOBAL_ONLY);
  Tcl_Obj *heldBack = Tcl_NewListObj(0, nullptr);
  Tcl_IncrRefCount(heldBack);
  if (args != nullptr) {
    Tcl_Obj *forTk = Tcl_NewListObj(0, nullptr);
    Tcl_Obj **words;
    int count;
    if (Tcl_ListObjGetElements(nullptr, args, &count, &words) == TCL_OK) {
      bool rest = false;
      for (int i = 0; i < count; ++i) {
        const char *word = Tcl_GetString(words[i]);
        bool takesValue = false;
        for (const char *option : kTkValueOptions) takesValue |= TkAbbreviates(word, option);
        if (!rest && TkAbbreviates(word, "-help")) {
          Tcl_ListObjAppendElement(nullptr, heldBack, words[i]);
          continue;
        }
        rest |= strcmp(word, "--") == 0;
        Tcl_ListObjAppendElement(nullptr, forTk, words[i]);
        if (!rest && takesValue && i + 1 < count) {
          Tcl_ListObjAppendElement(nullptr, forTk, words[++i]);
        }
      }
      Tcl_SetVar2Ex(interp, "argv", nullptr, forTk, TCL_GLOBAL_ONLY);
    }
  }
  int code = Tk_Init(interp);
  // Any X client on the display could run Tcl in this interpreter through
  // send (as root when the toolbox runs as root); deleting the command also
  // takes the interpreter off the display's list of applications.
  Tcl_DeleteCommand(interp, "send");
  int held = 0;
  Tcl_ListObjLength(nullptr, heldBack, &held);
  if (code == TCL_OK && held > 0) {
    Tcl_Obj *left = Tcl_GetVar2Ex(interp, "argv", nullptr, TCL_GLOBAL_ONLY);
    Tcl_Obj *all = Tcl_DuplicateObj(heldBack);
    if (left != nullptr) Tcl_ListObjAppendList(nullptr, all, left);
    int total = 0;
    Tcl_ListObjLength(nullptr, all, &total);
    Tcl_SetVar2Ex(interp, "argv", nullptr, all, TCL_GLOBAL_ONLY);
    Tcl_SetVar2Ex(interp, "argc", nullptr, Tcl_NewIntObj(total), TCL_GLOBAL_ONLY);
  }
  Tcl_DecrRefCount(heldBack);
  return code;
}

int ToolboxAppInit(Tcl_Interp *interp) {
  if (Tcl_Init(interp) == TCL_ERROR) {
    return TCL_ERROR;
  }
  if (Toolbox_TkInit(interp) == TCL_ERROR) {
    return TCL_ERROR;
  }
  Tcl_StaticPackage(interp, "Tk", Tk_Init, Tk_SafeInit);
  return ToolboxAppInitAfterTk(interp);
}

int ToolboxAppInitAfterTk(Tcl_Interp *interp) {
  ToolboxCommands_Register(interp);
  Tk_Window main = Tk_MainWindow(interp);
  Display *display = Tk_Display(main);
  Toolbox_SetXDisplay(display, RootWindow(display, DefaultScreen(display)));
  GuestApp_VmCheck();
  gAsync = Tcl_AsyncCreate(ToolboxSignalExit, nullptr);
  pthread_t thread;
  if (pipe2(gSignalPipe, O_CLOEXEC) != 0 ||
      pthread_create(&thread, nullptr, ToolboxSignalThread, nullptr) != 0) {
    fprintf(stderr, "Unable to set up the signal exit: %s.\n\n", strerror(errno));
    exit(1);
  }
  pthread_detach(thread);
  if (!Signal_SetGroupHandler(kSignalGroup, gSavedActions, kSignalCount,
                              ToolboxSignalHandler)) {
    exit(1);
  }
  return TCL_OK;
}
