#include "tessel/peer.h"

#include <cstdint>
#include <string>

#include "ipc/ipcversion.h"
#include "ipc/orkfer.h"
#include "ipc/transport.h"
#include "misc/fatal.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "vmdb/securesock.h"

// Fatal texts name this file by its fixed number, as the product's support
// tables know it.
#undef SOURCE_FILE_ID
#define SOURCE_FILE_ID 4511

namespace {

// The peer thread's description: the virtual-machine process.
constexpr uint32_t kOrkTypes = 1;
constexpr uint32_t kOrkRoles = 0x10000;

struct PeerState {
  TesselPeerLink link;
  // The IPC library owns the thread; this is a reference that the dispose
  // callback clears.
  IPCThread *peer = nullptr;
  // Set while TesselConnect runs: a link lost or refused then fails the
  // start-up instead of running the orderly exit.
  bool connecting = false;
  // Set once the interface is agreed; the link's end matters from then on.
  bool connected = false;
  bool lossReported = false;
  IPCLinkEnd end = IPC_LINK_UP;
  IPCDisconnectFn lost = nullptr;  // the caller's disconnect callback
  // Why the connection failed, in one phrase.
  std::string failure;
};
PeerState gPeer;

// Keeps how the link ended while the thread can still tell, first cause
// first.
void NoteEnd(IPCThread *thread) {
  if (thread == nullptr || gPeer.end != IPC_LINK_UP) return;
  gPeer.end = IPC_GetLinkEnd(thread);
}

void PeerDisconnected(IPCThread *thread, void *clientData, bool unexpected) {
  NoteEnd(thread);
  gPeer.lossReported = true;
  if (gPeer.lost != nullptr) gPeer.lost(thread, clientData, unexpected);
}

}  // namespace

void TesselSetPeerLink(const TesselPeerLink &link) { gPeer.link = link; }
const TesselPeerLink &TesselGetPeerLink() { return gPeer.link; }

IPCThread *TesselGetPeer() { return gPeer.peer; }

void TesselSetPeer(IPCThread *thread) { gPeer.peer = thread; }

void TesselPeerGone(IPCThread *thread, void *) {
  if (gPeer.peer == thread) gPeer.peer = nullptr;
  IPC_FreeThread(thread);
}

bool TesselPeerConnecting() { return gPeer.connecting; }

IPCLinkEnd TesselPeerLinkEnd() {
  if (gPeer.end == IPC_LINK_UP && gPeer.peer != nullptr) return IPC_GetLinkEnd(gPeer.peer);
  return gPeer.end;
}

bool TesselPeerLinkEnded() {
  if (!gPeer.connected) return false;
  return gPeer.lossReported || gPeer.peer == nullptr || IPC_ThreadVanished(gPeer.peer);
}

bool TesselPeerLossReported() { return gPeer.connected && gPeer.lossReported; }

bool TesselConnect(IPCDisconnectFn lost) {
  const TesselPeerLink &link = gPeer.link;
  gPeer.failure.clear();
  ORKfer_HoldMessages(true);
  IPCTransport *transport = IPC_CreateTransport(
      link.ssl ? IPC_TRANSPORT_SSL_CLIENT : IPC_TRANSPORT_FD, link.fd, false);
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "ORK", kOrkTypes, kOrkRoles, true);
  IPCThread *thread = IPC_DeclareThread(&desc, transport);
  if (thread == nullptr) NOT_IMPLEMENTED();
  // The handshake ran with the transport's creation; what it failed for
  // decides what the user is told.
  std::string tlsReason;
  SecureSockFailure tls = IPC_GetHandshakeFailure(thread, &tlsReason);
  if (IPC_StartThread(thread) != 0) NOT_IMPLEMENTED();
  TesselSetPeer(thread);
  gPeer.lost = lost;
  IPC_SetDisconnectCallback(thread, PeerDisconnected, nullptr);
  IPC_SetDisposeCallback(thread, TesselPeerGone, nullptr);

  // The thread may be destroyed inside the nested passes below; the
  // reference then reads as none.
  gPeer.connecting = true;
  bool pushed = IPC_PushThreadRef(&thread);
  bool ok = false;
  int major = 0, minor = 0;
  if (!IPC_CheckInitial(thread)) {
    NoteEnd(thread);
    if (gPeer.end == IPC_LINK_HANDSHAKE && tls == SECURESOCK_FAILED_UNVERIFIED) {
      // The log has the library's reason ("certificate verify failed").
      gPeer.failure = "the peer's certificate could not be verified: " + tlsReason;
      Msg_Append("@&!*@*@(msg.guimain.badipc.certificate)The certificate of the %s server to "
                 "which you are trying to connect could not be verified, so no secure "
                 "connection was made. The log file tells why.\n",
                 kTesselProduct);
    } else {
      if (gPeer.end == IPC_LINK_HANDSHAKE) {
        gPeer.failure = "the secure connection to the peer failed: " +
                        (tlsReason.empty() ? std::string("secure handshake failed") : tlsReason);
      } else if (gPeer.end != IPC_LINK_UP) {
        gPeer.failure = std::string("the peer's link ended before an interface was agreed (") +
                        IPC_LinkEndText(gPeer.end) + ")";
      } else {
        gPeer.failure = "the peer did not answer the initial message";
      }
      Msg_Append("@&!*@*@(msg.guimain.badipc.protocol)This version of the %s is older than the "
                 "%s server to which you are trying to connect (protocol mismatch). Please use "
                 "the updated version available from the %s.\n",
                 kTesselKelServer, kTesselProduct, kTesselManagement);
    }
  } else if (thread != nullptr &&
             IPC_VersionNegotiateThread(thread, "remoteUI-temp", &major, &minor)) {
    ok = true;
  } else {
    // The newest interface this side offers, named beside the peer's.
    const IPCVersionRow *newest = IPCVersionNewest();
    Log_Warn("TesselConnect: IPC version negotiation failed.  Client %s version is %d.%d.  "
             "Server %s version is %d.%d.\n",
             IPC_MyThreadName(), newest->major, newest->minor,
             thread != nullptr ? IPC_ThreadName(thread) : "ORK", major, minor);
    gPeer.failure = "the peer shares no interface version with tessel (the peer's is " +
                    std::to_string(major) + "." + std::to_string(minor) + ")";
    if (IPC_CompareVersions(newest->major, newest->minor, major, minor) < 0) {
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
    gPeer.connected = true;
    gPeer.connecting = false;
  }
  if (pushed) IPC_PopThreadRef();
  // A failed connection stays connecting until the caller lets the peer go.
  return ok && TesselGetPeer() != nullptr;
}

bool TesselPeerUp() { return gPeer.peer != nullptr && !IPC_ThreadVanished(gPeer.peer); }

void TesselAbandonPeer() {
  if (TesselPeerUp()) IPC_DisconnectThread(gPeer.peer);
  gPeer.connecting = false;
}

const char *TesselPeerFailure() { return gPeer.failure.c_str(); }

void TesselPeer_Reset() { gPeer = PeerState(); }
