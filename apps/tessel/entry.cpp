#include "tessel/entry.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "ipc/ipcthread.h"
#include "ipc/ipcversion.h"
#include "ipc/orkfer.h"
#include "runtime/hostinfo.h"
#include "runtime/log.h"
#include "runtime/moduletable.h"
#include "runtime/msg.h"
#include "runtime/poll.h"
#include "runtime/procglobals.h"
#include "runtime/sig.h"
#include "runtime/vthread.h"
#include "tessel/db.h"
#include "tessel/ipcnames.h"
#include "tessel/lifecycle.h"
#include "tessel/peer.h"
#include "tessel/peerstate.h"
#include "tessel/peerversion.h"
#include "tessel/state.h"

namespace {

constexpr int kMsgAccessCheckCaller = TesselMsgNumber("ACL_AccessCheckCaller");
constexpr int kMsgAccessCheckOrk = TesselMsgNumber("ACL_AccessCheckORK");
// The peer's access rights: 4 lets the caller connect, 1 lets it power the
// virtual machine.
constexpr int kRightConnect = 4;
constexpr int kRightPower = 1;

TesselOptions &Options() { return TesselStateGet().options; }

ModuleTableRow gModules[] = {
    {"Sig", Sig_Init, nullptr},
    {"ORKfer", ORKfer, nullptr},
    {"TesselMsg", TesselMsg, nullptr},
    {"Tessel", Tessel, nullptr},
    {nullptr, nullptr, nullptr},
};

bool Ask(int message, int right) {
  char yes = 0;
  ORKfer_Send(message, TesselGetPeer(), right, &yes);
  return yes != 0;
}

// The peer's answers to three access questions decide whether this user
// may go on; the posts wait for the console's acknowledgement.
void AccessChecks() {
  while (!TesselPathsReceived()) ORKfer_Dispatch(true);
  if (!Ask(kMsgAccessCheckCaller, kRightConnect)) {
    Msg_PostF(MSG_ERROR,
              "@&!*@*@(msg.tessel.lackPermsRead)You lack permission to connect to the virtual "
              "machine. This application will terminate.\n");
    exit(1);
  }
  bool power = Ask(kMsgAccessCheckCaller, kRightPower);
  bool vmPower = Ask(kMsgAccessCheckOrk, kRightPower);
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
    Msg_PostF(MSG_INFO,
              "@&!*@*@(msg.tessel.lackPermsPower1)You have the permissions needed to power on "
              "this virtual machine, however the virtual machine that you are connected to is in "
              "a state where it cannot be powered on.  Please try again later. This application "
              "will terminate.\n");
  } else {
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
            Options().programName.c_str());
  exit(1);
}

TesselOptionError TesselParseOptionList(int *argc, char **argv, TesselOptions *opt) {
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
        if (end == optarg || *end != '\0' || errno != 0 || fd < 0 || fd > INT_MAX ||
            fcntl(static_cast<int>(fd), F_GETFL) == -1) {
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
        return optopt == ' ' ? TesselOptionError::BlankLetter : TesselOptionError::Usage;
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
    return TesselOptionError::Usage;
  }
  int rest = *argc - optind;
  memmove(&argv[1], &argv[optind], static_cast<size_t>(rest + 1) * sizeof argv[0]);
  *argc = rest + 1;
  return TesselOptionError::None;
}

void TesselParseOptions(int *argc, char **argv) {
  switch (TesselParseOptionList(argc, argv, &Options())) {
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

int Tessel_Main(int argc, char **argv) {
  VThread_DeclareSelf(VTHREAD_UI_ID, "ui");
  ProcessGlobals_Create();
  // The locale names a message language only where a translation exists.
  const char *locale = Locale_Setup();
  Options().language = locale != nullptr ? locale : "";
  Msg_LoadDictionary(locale, "pellor-compat");
  TesselParseOptions(&argc, argv);
  Poll_Setup(0);

  TesselInitIpc();

  if (!TesselSetupLibraries()) return 1;
  const TesselOptions &opt = Options();
  if (!TesselInitVmdb(opt.hasVmdbArgs ? opt.vmdbArgs.c_str() : nullptr,
                      opt.hasCfgPath ? opt.cfgPath.c_str() : nullptr)) {
    Log_Warn("Failed to initialize the Tessel VMDB instance\n");
    return 1;
  }
  if (!SlaveWalkTable(gModules, true, nullptr)) {
    Log_RemoveFile(true);
    exit(1);
  }
  int major = TesselHasVm() ? IPC_GetThreadVersion(TesselGetPeer(), nullptr) : 0;
  if (TesselHasVm() && TesselPeerHas(TesselPeerFeature::AccessChecks, major)) AccessChecks();
  Log_Printf("Starting Tessel main loop.\n");
  Poll_MainLoop(true, nullptr, 0);
  return 0;
}
