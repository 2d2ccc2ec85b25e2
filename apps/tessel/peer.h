// The legacy virtual-machine peer: the bridge's two rows of the module
// table (TesselMsg routes the process's user messages to the console;
// Tessel connects to the peer "ORK" over the -H descriptor, negotiates the
// interface and registers for the peer's notifications), and the one
// reference to the connected peer that every IPC-sending part of the bridge
// takes. Called by the entry's module walk and by every sender; the IPC
// library owns and frees the peer thread.
#pragma once

struct IPCThread;

// The names the connection failures show, and the text shown when the
// peer speaks a newer interface than the bridge (its arguments: the
// server, the product, the management interface).
inline constexpr const char *kTesselKelServer = "Pellor KEL Server";
inline constexpr const char *kTesselProduct = "Pellor";
inline constexpr const char *kTesselManagement = "Pellor Management Interface";
inline constexpr char kTesselOldInterfaceText[] =
    "@&!*@*@(msg.guimain.badipc.oldinterface)This version of the %s is older than the %s server "
    "to which you are trying to connect.  Please use the updated version available from the %s.\n";

// Starts the IPC library with this process as the IPC thread "UI" (type
// mask 6, role set 0x40000, not trusted), which declares the message table,
// and registers the bridge's handler table.
void TesselInitIpc();

// The module rows' inits.
bool TesselMsg();
bool Tessel();

bool TesselConnect();

// The current peer, or none before the connection and after it is gone.
IPCThread *TesselGetPeer();
void TesselSetPeer(IPCThread *thread);
// Dispose callback of the peer thread: forgets it, then frees it.
void TesselPeerGone(IPCThread *thread, void *clientData);
// Disconnect callback of the peer thread: the orderly exit, except while
// TesselConnect itself is still connecting (the start-up then fails).
void TesselPeerLost(IPCThread *thread, void *clientData, bool unexpected);
