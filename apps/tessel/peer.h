// The legacy virtual-machine peer's link: the -H descriptor and its
// transport, the connection to the peer "ORK" with the interface
// negotiation and its mismatch texts, and the one reference to the
// connected peer that every IPC-sending part of the bridge takes. Called by
// the start-up sequence (the link, the connection), the host-server client
// (the link, the texts), the sender and the dialogs (the reference); the
// IPC library owns and frees the peer thread.
#pragma once

#include "ipc/ipcthread.h"

// The names the connection failures show, and the text shown when the
// peer speaks a newer interface than the bridge (its arguments: the
// server, the product, the management interface).
inline constexpr const char *kTesselKelServer = "Pellor KEL Server";
inline constexpr const char *kTesselProduct = "Pellor";
inline constexpr const char *kTesselManagement = "Pellor Management Interface";
inline constexpr char kTesselOldInterfaceText[] =
    "@&!*@*@(msg.guimain.badipc.oldinterface)This version of the %s is older than the %s server "
    "to which you are trying to connect.  Please use the updated version available from the %s.\n";

// The inherited IPC link: its descriptor (-1 before the options name one)
// and whether it runs through TLS on the connecting side (-I: plain).
struct TesselPeerLink {
  int fd = -1;
  bool ssl = true;
};
void TesselSetPeerLink(const TesselPeerLink &link);
const TesselPeerLink &TesselGetPeerLink();

// Connects to the peer over the link and negotiates the interface; lost
// runs when the peer thread's loss is reported (after this module has
// noted how the link ended). False when the peer cannot be connected: the
// text the user is shown is appended to the pending message, why is
// TesselPeerFailure, and the caller, which says farewell to a peer still
// up, ends the attempt with TesselAbandonPeer.
bool TesselConnect(IPCDisconnectFn lost);
// Whether TesselConnect is still connecting (or its failed attempt not yet
// abandoned): a link lost meanwhile fails the start-up instead of ending
// the process in order.
bool TesselPeerConnecting();
// Whether there is a peer thread whose link is still up.
bool TesselPeerUp();
// Ends a failed connection: the peer's link is closed if it is still up.
void TesselAbandonPeer();
// Why the last TesselConnect failed, in one phrase ("the peer's
// certificate could not be verified: certificate verify failed (...)");
// empty when it did not.
const char *TesselPeerFailure();

// How the peer's link ended: IPC_LINK_UP while it is up and before there
// is one; the first cause is kept after the thread is gone.
IPCLinkEnd TesselPeerLinkEnd();
// Whether the link of a connected peer has ended (nothing more can be sent
// or received; frames already read may still be waiting to run).
bool TesselPeerLinkEnded();
// Whether the connected peer's loss has been reported: its link ended and
// every frame it sent before has run.
bool TesselPeerLossReported();

// The current peer, or none before the connection and after it is gone.
IPCThread *TesselGetPeer();
void TesselSetPeer(IPCThread *thread);
// Dispose callback of the peer thread: forgets it, then frees it.
void TesselPeerGone(IPCThread *thread, void *clientData);

// Back to no link and no peer (tests, before the bridge is set up).
void TesselPeer_Reset();
