// ipc-testpeer: this system's side of a legacy IPC link, on the IPC library,
// for independent peers written from the wire format (ork-sim among them).
// It takes the connecting side on an inherited descriptor, negotiates the
// interface, learns its id, serves the built-in and self-test messages,
// prints what it receives, and exits when the peer goes: 0 after the peer
// said farewell, 3 when the library dropped the peer (a fault on the link),
// 1 otherwise. The library's log goes to standard error, or to a file.
//
//   ipc-testpeer --fd N [--tls --trust FILE] [--interface NAME] [--host]
//                [--ask-config NAME]... [--host-get SECTION KEY]... [--power-on]
//                [--send-farewell] [--log FILE]
// With --host the peer is the host server "brannockd" (interface
// "tarvelink-temp") instead of the virtual-machine process "ORK".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/toolargs.h"
#include "ipc/ipcbuiltin.h"
#include "ipc/ipcthread.h"
#include "ipc/ipcversion.h"
#include "ipc/msgtable.h"
#include "ipc/orkfer.h"
#include "vmdb/securesock.h"
#include "ipc/transport.h"
#include "runtime/config.h"
#include "runtime/ipcseam.h"
#include "runtime/log.h"
#include "runtime/poll.h"

namespace {

constexpr int kExitDroppedByLibrary = 3;

const char kHelp[] =
    "usage: ipc-testpeer --fd N [options]\n"
    "The IPC library's side of a legacy IPC link (the connecting side), for an\n"
    "independent legacy peer to be run against.\n"
    "  --fd N                 the link: an inherited, open descriptor (required)\n"
    "  --tls                  run the link over TLS (default: plain)\n"
    "  --trust FILE           the certificate authority for --tls (default: the\n"
    "                         host setting ssl.trustFile)\n"
    "  --interface NAME       the interface asked for (default remoteUI-temp;\n"
    "                         tarvelink-temp with --host)\n"
    "  --host                 the peer is the host server \"brannockd\" (default:\n"
    "                         the virtual-machine process \"ORK\")\n"
    "  --ask-config NAME      ask the peer for a configuration value (repeatable)\n"
    "  --host-get SECTION KEY ask the host server for a value (repeatable)\n"
    "  --power-on             send ORK_RequestPowerOn once connected\n"
    "  --send-farewell        say farewell and close once the requests are done\n"
    "  --log FILE             the library's log (default: standard error)\n"
    "  --help                 this text\n"
    "Exit status: 0 after the peer said farewell, 3 when the library dropped\n"
    "the peer, 2 on a usage error, 1 otherwise.\n";

int Usage(const std::string &why) {
  fprintf(stderr, "ipc-testpeer: %s\n%s", why.c_str(), kHelp);
  return 2;
}

bool gGone = false;
bool gGoodbye = false;
bool gPeerFarewell = false;
IPCHandler gBuiltinFarewell = nullptr;

void OnDisconnect(IPCThread *, void *, bool unexpected) {
  gGone = true;
  gGoodbye = !unexpected;
}

// The library also closes a link "expectedly" when it drops a faulty peer;
// only the peer's own farewell makes the end a clean one.
void OnFarewell(IPCCall &call) {
  gPeerFarewell = true;
  gBuiltinFarewell(call);
}

void ToLog(const char *text, void *out) {
  fputs(text, static_cast<FILE *>(out));
  fflush(static_cast<FILE *>(out));
}

void Print(IPCCall &call) {
  IPCMessageEntry *row = ORKferDeclaredRow(call.Number());
  printf("recv %s", row != nullptr ? row->name : "?");
  for (size_t i = 0; i < call.ArgCount(); i++) {
    // The printed messages carry only integers and strings.
    const char *sig = row->parts.args.c_str() + 2 * i;
    if (sig[1] == 'd') printf(" %d", call.Int(i));
    else if (sig[1] == 's') printf(" \"%s\"", call.Str(i) != nullptr ? call.Str(i) : "(null)");
  }
  printf("\n");
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  int fd = -1;
  bool tls = false, powerOn = false, farewell = false, host = false;
  std::vector<std::pair<std::string, std::string>> hostGets;
  std::string trust, iface = "remoteUI-temp", logPath;
  std::vector<std::string> ask;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool missing = false;
    auto next = [&] { return ToolArgs_Next(argc, argv, &i, &missing); };
    if (a == "--help" || a == "-h") {
      fputs(kHelp, stdout);
      return 0;
    } else if (a == "--fd") {
      std::string v = next();
      if (!missing && !ToolArgs_Fd(v, &fd)) return Usage("--fd " + v + ": not an open descriptor");
    } else if (a == "--tls") tls = true;
    else if (a == "--trust") trust = next();
    else if (a == "--interface") iface = next();
    else if (a == "--ask-config") ask.emplace_back(next());
    else if (a == "--power-on") powerOn = true;
    else if (a == "--send-farewell") farewell = true;
    else if (a == "--host") host = true;
    else if (a == "--log") logPath = next();
    else if (a == "--host-get") {
      std::string section = next();
      hostGets.emplace_back(section, next());
    } else {
      return Usage("unknown option " + a);
    }
    if (missing) return Usage(a + " needs a value");
  }
  if (fd < 0) return Usage("needs --fd N");
  if (!trust.empty() && !ToolArgs_Readable(trust)) return Usage("--trust " + trust + ": cannot read it");
  FILE *logOut = stderr;
  if (!logPath.empty() && (logOut = fopen(logPath.c_str(), "we")) == nullptr) {
    fprintf(stderr, "ipc-testpeer: cannot write %s\n", logPath.c_str());
    return 2;
  }
  Log_SetCaptureSink(ToLog, logOut);
  if (!trust.empty()) {
    SecureSockPaths paths;
    paths.trustFile = trust;
    SecureSockSetPaths(paths);
  }
  Poll_Setup(0);
  IPC_Init(nullptr);
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "UI", 6, 0x40000, false);
  IPC_DeclareMyThread(&desc);
  IPC_RegisterBuiltinHandlers(6);
  gBuiltinFarewell = ORKferRow(IPC_MSG_FAREWELL)->handler;
  ORKfer_SetHandler(IPC_MSG_FAREWELL, 0, OnFarewell);
  for (int n : {240, 270, 271, 283, 285, 290, 291, 296}) ORKfer_SetHandler(n, 6, Print);
  ORKfer_SetHandler(414, 0, [](IPCCall &c) { BarrierDone(c.Int(0)); });
  // Dialogs arrive as unsafe calls; the test peer shows them and takes the
  // first choice.
  ORKfer_SetHandler(360, 6, [](IPCCall &c) {
    printf("dialog post %d \"%s\"\n", c.Int(0), c.Str(1) != nullptr ? c.Str(1) : "(null)");
    fflush(stdout);
  });
  ORKfer_SetHandlerInt(362, 6, [](IPCCall &c) {
    std::vector<const char *> choices = c.StringArray(0);
    printf("dialog question \"%s\" %zu choices\n", c.Str(1) != nullptr ? c.Str(1) : "(null)",
           choices.size());
    fflush(stdout);
    return 0;
  });
  ORKfer();

  ORKfer_HoldMessages(true);
  IPCTransport *transport =
      IPC_CreateTransport(tls ? IPC_TRANSPORT_SSL_CLIENT : IPC_TRANSPORT_FD, fd, false);
  if (host) {
    IPC_InitThreadDesc(&desc, "brannockd", 34, 0x800000, true);
    if (iface == "remoteUI-temp") iface = "tarvelink-temp";
  } else {
    IPC_InitThreadDesc(&desc, "ORK", 1, 0x10000, true);
  }
  IPCThread *ork = IPC_DeclareThread(&desc, transport);
  IPC_SetDisconnectCallback(ork, OnDisconnect, nullptr);
  IPC_StartThread(ork);
  int major = 0, minor = 0;
  if (!IPC_CheckInitial(ork) || !IPC_VersionNegotiateThread(ork, iface.c_str(), &major, &minor)) {
    printf("negotiation failed (%d.%d)\n", major, minor);
    fflush(stdout);
    if (!gGone) {
      ORKfer_Send(IPC_MSG_FAREWELL, ork);
      IPC_DisconnectThread(ork);
    }
    return 1;
  }
  ORKfer_HoldMessages(false);
  int vmajor = 0, vminor = 0;
  vmajor = IPC_GetThreadVersion(ork, &vminor);
  printf("negotiated %s %d.%d\n", iface.c_str(), vmajor, vminor);
  IPC_LearnMyID(ork);
  printf("my id %d\n", IPC_MyThreadID());
  fflush(stdout);
  for (const std::string &name : ask) {
    char *v = Config_GetString("(default)", "%s", name.c_str());
    printf("config %s = %s\n", name.c_str(), v != nullptr ? v : "(null)");
    free(v);
  }
  for (const auto &get : hostGets) {
    char *v = nullptr;
    // Brannockd_Get: section and key in, the value out.
    IPCSendStatus st = ORKfer_Send(650, ork, get.first.c_str(), get.second.c_str(), &v);
    printf("host %s.%s = %s (%d)\n", get.first.c_str(), get.second.c_str(),
           v != nullptr ? v : "(null)", static_cast<int>(st));
    free(v);
  }
  if (powerOn) ORKfer_Send(533, nullptr);
  if (farewell) ORKfer_Send(IPC_MSG_FAREWELL, ork);
  fflush(stdout);
  while (!gGone) ORKfer_Dispatch(true);
  int status = 1;
  if (gGoodbye && gPeerFarewell) {
    printf("peer gone after farewell\n");
    status = 0;
  } else if (gGoodbye) {
    printf("peer gone: the library disconnected it\n");
    status = kExitDroppedByLibrary;
  } else {
    printf("peer gone\n");
  }
  fflush(stdout);
  ORKfer_Exit();
  IPC_Shutdown();
  SecureSock_Cleanup();
  Log_SetCaptureSink(nullptr, nullptr);
  if (logOut != stderr) fclose(logOut);
  return status;
}
