#include "tessel/peer.h"

#include "ipc/ipcthread.h"
#include "ipc/ipcversion.h"
#include "ipc/orkfer.h"
#include "ipc/transport.h"
#include "misc/fatal.h"
#include "runtime/appstate.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "tessel/db.h"
#include "tessel/dialog.h"
#include "tessel/handlertable.h"
#include "tessel/hostdata.h"
#include "tessel/ipcnames.h"
#include "tessel/lifecycle.h"
#include "tessel/peerversion.h"
#include "tessel/power.h"
#include "tessel/state.h"

namespace {

constexpr int kMsgPuiRegister = TesselMsgNumber("PUI_Register");
constexpr int kMsgPuiGetResumedSession = TesselMsgNumber("PUI_GetResumedSession");
// The peer's notification classes, in the order they are registered; 24
// only with the peers that have it.
constexpr int kNotificationClasses[] = {10, 9, 3, 7, 8, 11, 12, 13, 14, 15, 16, 18, 19, 20, 21, 22, 17, 5};
constexpr int kNewerNotificationClass = 24;

TesselPeerState &Peer() { return TesselStateGet().peer; }

}  // namespace

void TesselInitIpc() {
  IPCOptions options;
  IPC_InitOptions(&options, nullptr, false);
  IPC_Init(&options);
  IPCThreadDesc me;
  IPC_InitThreadDesc(&me, "UI", 6, 0x40000, false);
  IPC_DeclareMyThread(&me);
  TesselDeclareHandlers();
}

IPCThread *TesselGetPeer() { return Peer().peer; }

void TesselSetPeer(IPCThread *thread) { Peer().peer = thread; }

void TesselPeerGone(IPCThread *thread, void *) {
  if (Peer().peer == thread) Peer().peer = nullptr;
  IPC_FreeThread(thread);
}

void TesselPeerLost(IPCThread *, void *, bool) {
  // A link lost while connecting is a failed start-up, never a clean end.
  if (Peer().connecting) return;
  TesselExit();
}

bool TesselMsg() {
  static const MsgCallbacks kCallbacks = {Tessel_Post,   TesselChooseFile, TesselQuestion,
                                          TesselProgress, TesselHint,      Tessel_Post,
                                          TesselQuestion, TesselHint};
  Msg_SetCallbacks(&kCallbacks);
  return true;
}

bool TesselConnect() {
  const TesselOptions &opt = TesselStateGet().options;
  ORKfer_HoldMessages(true);
  IPCTransport *transport = IPC_CreateTransport(
      opt.ssl ? IPC_TRANSPORT_SSL_CLIENT : IPC_TRANSPORT_FD, opt.ipcFd, false);
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "ORK", 1, 0x10000, true);
  IPCThread *thread = IPC_DeclareThread(&desc, transport);
  if (thread == nullptr) NOT_IMPLEMENTED();
  if (IPC_StartThread(thread) != 0) NOT_IMPLEMENTED();
  TesselSetPeer(thread);
  IPC_SetDisconnectCallback(thread, TesselPeerLost, nullptr);
  IPC_SetDisposeCallback(thread, TesselPeerGone, nullptr);

  // The thread may be destroyed inside the nested passes below; the
  // reference then reads as none.
  Peer().connecting = true;
  bool pushed = IPC_PushThreadRef(&thread);
  bool ok = false;
  int major = 0, minor = 0;
  if (!IPC_CheckInitial(thread)) {
    Msg_Append("@&!*@*@(msg.guimain.badipc.protocol)This version of the %s is older than the %s "
               "server to which you are trying to connect (protocol mismatch). Please use the "
               "updated version available from the %s.\n",
               kTesselKelServer, kTesselProduct, kTesselManagement);
  } else if (thread != nullptr &&
             IPC_VersionNegotiateThread(thread, "remoteUI-temp", &major, &minor)) {
    ok = true;
  } else {
    Log_Warn("TesselConnect: IPC version negotiation failed.  Client %s version is %d.%d.  "
             "Server %s version is %d.%d.\n",
             IPC_MyThreadName(), 11, 4, thread != nullptr ? IPC_ThreadName(thread) : "ORK", major,
             minor);
    if (IPC_CompareVersions(11, 4, major, minor) < 0) {
      Msg_Append(kTesselOldInterfaceText, kTesselKelServer, kTesselProduct, kTesselManagement);
    } else {
      Msg_Append("@&!*@*@(msg.guimain.badipc.newinterface)This version of the %s is newer than "
                 "the %s server to which you are trying to connect.  Please update your server "
                 "or use the version of the %s available from the %s.\n",
                 kTesselKelServer, kTesselProduct, kTesselKelServer, kTesselManagement);
    }
  }
  if (ok) {
    ORKfer_HoldMessages(false);
    IPC_LearnMyID(thread);
  } else if (thread != nullptr) {
    ORKfer_Send(IPC_MSG_FAREWELL, thread);
    if (thread != nullptr && !IPC_ThreadVanished(thread)) IPC_DisconnectThread(thread);
  }
  if (pushed) IPC_PopThreadRef();
  Peer().connecting = false;
  return ok && TesselGetPeer() != nullptr;
}

bool Tessel() {
  if (!TesselHasVm()) return true;
  if (!TesselConnect()) return false;
  int major = IPC_GetThreadVersion(TesselGetPeer(), nullptr);
  AppState_RegisterCallback(0, 0, Tessel_ChangeStateCallback, nullptr);
  if (!TesselPeerHas(TesselPeerFeature::ResumedSession, major)) {
    AppState_RegisterCallback(1, 0, Tessel_ChangeStateCallback, nullptr);
  } else {
    ORKfer_Send(kMsgPuiGetResumedSession, nullptr);
  }
  AppState_RegisterCallback(2, 0, Tessel_ChangeStateCallback, nullptr);
  for (int c : kNotificationClasses) ORKfer_Send(kMsgPuiRegister, nullptr, c);
  if (TesselPeerHas(TesselPeerFeature::NotificationClass24, major)) {
    ORKfer_Send(kMsgPuiRegister, nullptr, kNewerNotificationClass);
  }
  TesselInitHostData();
  return true;
}
