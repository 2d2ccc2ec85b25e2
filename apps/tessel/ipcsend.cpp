/*
 * Passes each message to the installed sender or, without one, to the IPC library. Both public
 * sends open the argument list, go through SendV and close it again, differing only in where the
 * peer comes from. gSeams holds the overrides and is read on every call, so an installed one
 * applies from the next call.
 */
#include "tessel/ipcsend.h"

#include "ipc/ipcthread.h"
#include "ipc/ipcversion.h"
#include "ipc/msgtable.h"
#include "ipc/orkfer.h"
#include "runtime/log.h"
#include "tessel/peer.h"

namespace {

// What tests install: a sender playing the peer and the peer's version; none
// by default.
struct Seams {
  TesselSendFn send = nullptr;
  int peerMajor = -1;  // negative: the negotiated one
};
Seams gSeams;

}  // namespace

namespace {

IPCSendStatus SendV(IPCThread *peer, int msgNumber, va_list args) {
  TesselSendFn send = gSeams.send;
  // The peer is checked only ahead of the library's send; an installed sender is called even when
  // peer is null.
  if (send == nullptr && (peer == nullptr || IPC_ThreadVanished(peer))) {
    IPCMessageEntry *row = ORKferRow(msgNumber);
    Log_Printf("TesselSend: no peer for %s\n",
               row != nullptr && row->name != nullptr ? row->name : "a message");
    return IPC_SEND_VANISHED;
  }
  return send != nullptr ? send(msgNumber, peer, args) : ORKfer_SendV(msgNumber, peer, args);
}

}  // namespace

IPCSendStatus TesselSend(int msgNumber, ...) {
  va_list args;
  va_start(args, msgNumber);
  IPCSendStatus status = SendV(TesselGetPeer(), msgNumber, args);
  va_end(args);
  return status;
}

IPCSendStatus TesselSendTo(IPCThread *peer, int msgNumber, ...) {
  va_list args;
  va_start(args, msgNumber);
  IPCSendStatus status = SendV(peer, msgNumber, args);
  va_end(args);
  return status;
}

void TesselSend_Install(TesselSendFn send) { gSeams.send = send; }

int TesselPeerMajor() {
  // 0 is a valid override, so only a negative value falls through to the negotiated version.
  if (gSeams.peerMajor >= 0) return gSeams.peerMajor;
  IPCThread *peer = TesselGetPeer();
  return peer != nullptr ? IPC_GetThreadVersion(peer, nullptr) : 0;
}

void TesselPeerMajor_Install(int major) { gSeams.peerMajor = major; }
