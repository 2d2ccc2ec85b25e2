#include "tessel/entry.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "ipc/ipcthread.h"
#include "ipc/ipcversion.h"
#include "ipc/orkfer.h"
#include "runtime/appstate.h"
#include "runtime/hostinfo.h"
#include "runtime/log.h"
#include "runtime/moduletable.h"
#include "runtime/msg.h"
#include "runtime/poll.h"
#include "runtime/procglobals.h"
#include "runtime/sig.h"
#include "runtime/vthread.h"
#include "tessel/cmd.h"
#include "tessel/db.h"
#include "tessel/dialog.h"
#include "tessel/handlertable.h"
#include "tessel/hostdata.h"
#include "tessel/hostserver.h"
#include "tessel/ipcnames.h"
#include "tessel/ipcsend.h"
#include "tessel/lifecycle.h"
#include "tessel/peer.h"
#include "tessel/peerstate.h"
#include "tessel/peerversion.h"
#include "tessel/power.h"
#include "tessel/watchtable.h"
#include "vmdb/vmdb.h"

namespace {

constexpr int kMsgAccessCheckCaller = TesselMsgNumber("ACL_AccessCheckCaller");
constexpr int kMsgAccessCheckOrk = TesselMsgNumber("ACL_AccessCheckORK");
// The peer's access rights: 4 lets the caller connect, 1 lets it power the
// virtual machine.
constexpr int kRightConnect = 4;
constexpr int kRightPower = 1;

// This process's IPC thread: a user interface.
constexpr uint32_t kUiTypes = 6;
constexpr uint32_t kUiRoles = 0x40000;

constexpr int kMsgPuiRegister = TesselMsgNumber("PUI_Register");
constexpr int kMsgPuiGetResumedSession = TesselMsgNumber("PUI_GetResumedSession");
// The peer's notification classes, in the order they are registered; 24
// only with the peers that have it.
constexpr int kNotificationClasses[] = {10, 9,  3,  7,  8,  11, 12, 13, 14,
                                        15, 16, 18, 19, 20, 21, 22, 17, 5};
constexpr int kNewerNotificationClass = 24;

TesselOptions gOptions;
// Why the database set-up failed when the database library refused it.
std::string gSetupFailure;

// The option letters that take a value.
constexpr const char *kLettersWithArguments = "EL@Hc";

ModuleTableRow gModules[] = {
    {"Sig", Sig_Init, nullptr},
    {"ORKfer", ORKfer, nullptr},
    {"TesselMsg", TesselMsg, nullptr},
    {"Tessel", Tessel, nullptr},
    {nullptr, nullptr, nullptr},
};

bool Ask(int message, int right) {
  char yes = 0;
  TesselSend(message, right, &yes);
  return yes != 0;
}

// Why the start-up refuses to go on, in one line on standard error: before
// the usage message and whether or not a log file was opened.
void TellRefusal(const char *why) {
  const std::string &program = gOptions.programName;
  fprintf(stderr, "%s: %s\n", program.empty() ? "tessel" : program.c_str(), why);
  fflush(stderr);
}

// The start-up has failed (the user is told next): said on standard error
// and in the log, and from now on every way out ends with status 1.
void StartupFailed(const char *why) {
  TellRefusal(why);
  Log_Printf("UI: the start-up failed: %s.\n", why);
  TesselMarkStartupFailed(why);
}

// The peer's answers to three access questions decide whether this user
// may go on; the posts wait for the console's acknowledgement. A peer whose
// link ends meanwhile answers nothing: the checks stop and the orderly exit
// follows from the main loop.
void AccessChecks() {
  while (!TesselPathsReceived()) {
    if (TesselPeerLinkEnded()) return;
    ORKfer_Dispatch(true);
  }
  bool mayConnect = Ask(kMsgAccessCheckCaller, kRightConnect);
  if (TesselPeerLinkEnded()) return;
  if (!mayConnect) {
    StartupFailed("the peer refused access: no permission to connect to the virtual machine");
    Msg_PostF(MSG_ERROR,
              "@&!*@*@(msg.tessel.lackPermsRead)You lack permission to connect to the virtual "
              "machine. This application will terminate.\n");
    exit(1);
  }
  bool power = Ask(kMsgAccessCheckCaller, kRightPower);
  bool vmPower = Ask(kMsgAccessCheckOrk, kRightPower);
  if (TesselPeerLinkEnded()) return;
  if (vmPower) {
    if (!power) {
      Msg_PostF(MSG_INFO,
                "@&!*@*@(msg.tessel.lackPermsPower)Connecting to the virtual machine.  You have "
                "read access for this virtual machine, so you may interact with it while it is "
                "running.  However, you will not be able to power this virtual machine on or "
                "off.\n");
    }
    return;
  }
  if (power) {
    StartupFailed("the peer refused access: the virtual machine cannot be powered on now");
    Msg_PostF(MSG_INFO,
              "@&!*@*@(msg.tessel.lackPermsPower1)You have the permissions needed to power on "
              "this virtual machine, however the virtual machine that you are connected to is in "
              "a state where it cannot be powered on.  Please try again later. This application "
              "will terminate.\n");
  } else {
    StartupFailed("the peer refused access: no permission to power on the virtual machine");
    Msg_PostF(MSG_ERROR,
              "@&!*@*@(msg.tessel.lackPermsPower2)You lack permission to power on the virtual "
              "machine. You may connect to this virtual machine, but only if it is already "
              "running. This application will terminate.\n");
  }
  exit(1);
}

}  // namespace

void TesselUsage() {
  Msg_PostF(MSG_INFO,
            "@&!*@*@(msg.tessel.usage)Usage: %s <flags> [[user@]host:]vm\nwhere <flags> are:\n"
            "\t-h host\t\tconnect to HOST\n\t-P port\t\tport on HOST\n\t-u user\t\tconnect as "
            "USER\n\t-p password\tpassword for USER@HOST\n\t-c vm\t\tname of virtual machine to "
            "connect to\n",
            gOptions.programName.c_str());
  exit(1);
}

TesselOptionError TesselParseOptionList(int *argc, char **argv, TesselOptions *opt,
                                        std::string *why) {
  std::string ignored;
  if (why == nullptr) why = &ignored;
  opt->ipcFd = -1;
  opt->ssl = true;
  opt->programName = argv[0] != nullptr ? argv[0] : "tessel";
  optind = 0;  // a fresh scan, also when called again
  opterr = 0;
  for (;;) {
    int c = getopt(*argc, argv, "E:L:@:H:Ic:");
    if (c == -1) break;
    switch (c) {
      case 'E':
        opt->language = optarg;
        break;
      case 'L':
        opt->lValue = optarg;
        break;
      case '@':
        opt->hasVmdbArgs = true;
        opt->vmdbArgs = optarg;
        break;
      case 'H': {
        char *end = nullptr;
        errno = 0;
        long fd = strtol(optarg, &end, 0);
        if (end == optarg || *end != '\0' || errno != 0 || fd < 0 || fd > INT_MAX) {
          *why = std::string("-H \"") + optarg + "\" is not a descriptor number";
          return TesselOptionError::Usage;
        }
        if (fcntl(static_cast<int>(fd), F_GETFL) == -1) {
          *why = std::string("-H ") + optarg + " is not an open descriptor";
          return TesselOptionError::Usage;
        }
        opt->ipcFd = static_cast<int>(fd);
        break;
      }
      case 'I':
        opt->ssl = false;
        break;
      case 'c':
        opt->hasCfgPath = true;
        opt->cfgPath = optarg;
        break;
      case '?':
        if (optopt == ' ') {
          *why = "a blank stands as an option letter";
          return TesselOptionError::BlankLetter;
        }
        if (optopt != 0 && strchr(kLettersWithArguments, optopt) != nullptr) {
          *why = std::string("option -") + static_cast<char>(optopt) + " needs a value";
        } else if (optopt > ' ' && optopt < 0x7f) {
          *why = std::string("unknown option -") + static_cast<char>(optopt);
        } else {
          *why = "unknown option";
        }
        return TesselOptionError::Usage;
      default:
        break;
    }
  }
  // A virtual machine is served over the -H link: without one there is
  // nothing to connect to.
  char vm[TESSEL_ARG_SIZE];
  size_t size = sizeof vm;
  if (opt->ipcFd < 0 && opt->hasVmdbArgs &&
      TesselFindArg(opt->vmdbArgs.c_str(), "vm=", vm, &size) != TESSEL_ARG_ABSENT) {
    *why = "a virtual machine (vm=) is served over the peer's link, and no -H names one";
    return TesselOptionError::Usage;
  }
  int rest = *argc - optind;
  memmove(&argv[1], &argv[optind], static_cast<size_t>(rest + 1) * sizeof argv[0]);
  *argc = rest + 1;
  return TesselOptionError::None;
}

void TesselParseOptions(int *argc, char **argv) {
  std::string why;
  TesselOptionError error = TesselParseOptionList(argc, argv, &gOptions, &why);
  if (error != TesselOptionError::None) TellRefusal(why.c_str());
  switch (error) {
    case TesselOptionError::None:
      return;
    case TesselOptionError::BlankLetter:
      Msg_Append("@&!*@*@(msg.tessel.parseOptions.space)There is a space character in your "
                 "options.  Perhaps you are not quoting properly in a script.\n");
      TesselUsage();
    case TesselOptionError::Usage:
      TesselUsage();
  }
}

const TesselOptions &TesselGetOptions() { return gOptions; }

void TesselOptions_Reset() { gOptions = TesselOptions(); }

void TesselInitIpc() {
  IPCOptions options;
  IPC_InitOptions(&options, nullptr, false);
  IPC_Init(&options);
  IPCThreadDesc me;
  IPC_InitThreadDesc(&me, "UI", kUiTypes, kUiRoles, false);
  IPC_DeclareMyThread(&me);
  TesselDeclareHandlers();
}

bool TesselInitVmdb(const char *vmdbArgs, const char *cfgPath) {
  if (!TesselParseVmdbArgs(vmdbArgs)) return false;
  // The library names the system's refusal (descriptors running out) only
  // in the log; errno still holds it when a step fails.
  errno = 0;
  VmdbResult rc = TesselCmd_CreateMap();
  if (rc >= 0) rc = TesselCreateVmdb();
  if (rc >= 0 && !TesselHasVm()) {
    TesselConnectServer();
  } else if (rc >= 0) {
    if (cfgPath != nullptr) rc = Vmdb_Set(TesselCtxMain(), "cfgPath", cfgPath);
    if (rc >= 0) rc = Tessel_RegisterCallbacks(TesselCtxMain());
    if (rc >= 0) Tessel_RegisterOBCallbacks(TesselCtxPipe());
  }
  if (rc >= 0) rc = TesselPublishVmdb();
  if (rc >= 0) {
    rc = Vmdb_RegisterCallback(TesselCtxPipe(), "/db/connection", VMDB_CB_BELOW,
                               reinterpret_cast<void *>(TesselCbDbConnection));
  }
  if (rc >= 0) TesselCbDbConnection(nullptr);
  if (rc >= 0 && TesselHasVm()) {
    rc = Vmdb_SetCurrentPath(TesselCtxMain(), TesselVmPath());
    if (rc >= 0) rc = Vmdb_SetBool(TesselCtxMain(), "present", 1);
  }
  if (rc < 0) {
    int err = errno;
    std::string reason = Vmdb_ErrorText(rc);
    if (err == EMFILE || err == ENFILE) {
      reason += std::string(" (") + strerror(err) + ")";
    } else if (VmdbDb_AllocFailure()[0] != '\0') {
      // The system refused the database something else (its seed): the
      // user reads what the log has.
      reason += std::string(" (") + VmdbDb_AllocFailure() + ")";
    }
    Log_Printf("TesselInitVmdb Failed: ret = %s\n", reason.c_str());
    gSetupFailure = "the database could not be set up: " + reason;
    TesselFreeVmdb();
    TesselCmd_FreeMap();
  }
  TesselEndVmdbSetup();
  return rc >= 0;
}

bool TesselMsg() {
  static const MsgCallbacks kCallbacks = {Tessel_Post,   TesselChooseFile, TesselQuestion,
                                          TesselProgress, TesselHint,      Tessel_Post,
                                          TesselQuestion, TesselHint};
  Msg_SetCallbacks(&kCallbacks);
  return true;
}

bool Tessel() {
  if (!TesselHasVm()) return true;
  if (!TesselConnect(TesselPeerLost)) {
    if (TesselPeerUp()) TesselSend(IPC_MSG_FAREWELL);
    TesselAbandonPeer();
    StartupFailed(TesselPeerFailure());
    return false;
  }
  int major = IPC_GetThreadVersion(TesselGetPeer(), nullptr);
  AppState_RegisterCallback(0, 0, Tessel_ChangeStateCallback, nullptr);
  if (!TesselPeerHas(TesselPeerFeature::ResumedSession, major)) {
    AppState_RegisterCallback(1, 0, Tessel_ChangeStateCallback, nullptr);
  } else {
    TesselSend(kMsgPuiGetResumedSession);
  }
  AppState_RegisterCallback(2, 0, Tessel_ChangeStateCallback, nullptr);
  for (int c : kNotificationClasses) TesselSend(kMsgPuiRegister, c);
  if (TesselPeerHas(TesselPeerFeature::NotificationClass24, major)) {
    TesselSend(kMsgPuiRegister, kNewerNotificationClass);
  }
  TesselInitHostData();
  return true;
}

int Tessel_Main(int argc, char **argv) {
  // The log's first lines come before the module table's Sig row: at the
  // file-size limit they must fail, not end the process.
  Sig_IgnoreFileSizeLimit();
  VThread_DeclareSelf(VTHREAD_UI_ID, "ui");
  ProcessGlobals_Create();
  // The locale names a message language only where a translation exists.
  const char *locale = Locale_Setup();
  gOptions.language = locale != nullptr ? locale : "";
  Msg_LoadDictionary(locale, "pellor-compat");
  TesselParseOptions(&argc, argv);
  TesselSetPeerLink({gOptions.ipcFd, gOptions.ssl});
  Poll_Setup(0);

  TesselInitIpc();

  if (!TesselSetupLibraries(gOptions.language.c_str())) return 1;
  const TesselOptions &opt = gOptions;
  gSetupFailure.clear();
  if (!TesselInitVmdb(opt.hasVmdbArgs ? opt.vmdbArgs.c_str() : nullptr,
                      opt.hasCfgPath ? opt.cfgPath.c_str() : nullptr)) {
    Log_Warn("Failed to initialize the Tessel VMDB instance\n");
    if (TesselVmdbFailure()[0] != '\0') {
      TellRefusal(TesselVmdbFailure());
    } else {
      TellRefusal(gSetupFailure.empty() ? "the database could not be set up"
                                        : gSetupFailure.c_str());
    }
    if (TesselVmdbArgsRefused()) TesselUsage();
    return 1;
  }
  if (!SlaveWalkTable(gModules, true, nullptr)) {
    if (!TesselStartupHasFailed()) TesselMarkStartupFailed("a module failed to start");
    IPCLinkEnd end = TesselPeerLinkEnd();
    if (IPC_LinkEndIsAbnormal(end)) {
      // The log alone says why the peer could not be reached.
      Log_Printf("UI: keeping the log file: the peer's link ended abnormally (%s).\n",
                 IPC_LinkEndText(end));
    } else {
      Log_RemoveFile(true);
    }
    exit(1);
  }
  IPCThread *peer = TesselHasVm() ? TesselGetPeer() : nullptr;
  int major = peer != nullptr ? IPC_GetThreadVersion(peer, nullptr) : 0;
  if (peer != nullptr && !TesselPeerLinkEnded() &&
      TesselPeerHas(TesselPeerFeature::AccessChecks, major)) {
    AccessChecks();
  }
  Log_Printf("Starting Tessel main loop.\n");
  Poll_MainLoop(true, nullptr, 0);
  return 0;
}
