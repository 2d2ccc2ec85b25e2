#include "tessel/ipcsend.h"

#include "ipc/ipcthread.h"
#include "ipc/ipcversion.h"
#include "ipc/msgtable.h"
#include "ipc/orkfer.h"
#include "runtime/log.h"
#include "tessel/peer.h"
#include "tessel/state.h"

namespace {
TesselSeams &Seams() { return TesselStateGet().seams; }
}  // namespace

IPCSendStatus TesselSend(int msgNumber, ...) {
  IPCThread *peer = TesselGetPeer();
  TesselSendFn send = Seams().send;
  if (send == nullptr && (peer == nullptr || IPC_ThreadVanished(peer))) {
    IPCMessageEntry *row = ORKferRow(msgNumber);
    Log_Printf("TesselSend: no peer for %s\n",
               row != nullptr && row->name != nullptr ? row->name : "a message");
    return IPC_SEND_VANISHED;
  }
  va_list args;
  va_start(args, msgNumber);
  IPCSendStatus status = send != nullptr ? send(msgNumber, peer, args)
                                         : ORKfer_SendV(msgNumber, peer, args);
  va_end(args);
  return status;
}

void TesselSend_Install(TesselSendFn send) { Seams().send = send; }

int TesselPeerMajor() {
  if (Seams().peerMajor >= 0) return Seams().peerMajor;
  IPCThread *peer = TesselGetPeer();
  return peer != nullptr ? IPC_GetThreadVersion(peer, nullptr) : 0;
}

void TesselPeerMajor_Install(int major) { Seams().peerMajor = major; }
