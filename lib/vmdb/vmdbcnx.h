// Connections: a local database linked with a peer process over a token
// pipe stream, as publisher (serving subtrees that the peer subscribes) or
// subscriber (mounting the peer's subtrees). Owns the connection records,
// their mounts, their connection nodes /db/connection/#<n>/ and the wire
// protocol's sections (VERSION, STATUS, SUBSCRIBE, PUBLISH, SCHEMA, TUPLES,
// END). Called by the application (connect), by the engine through the
// connection seam (commits under mounts, teardown, schema news) and from the
// Poll loop through the poll operations. It never trusts what the peer sends:
// every token is bounded, every path checked before it is used.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "vmdb/vmdb.h"
#include "vmdb/vmdbmutex.h"
#include "vmdb/vmdbpipestreams.h"
#include "vmdb/vmdbwq.h"

constexpr int VMDB_CNX_SUBSCRIBER = 0;
constexpr int VMDB_CNX_PUBLISHER = 1;

// Flags of VmdbCnx_ConnectEx.
constexpr uint32_t VMDB_CNX_IGNORE_UNKNOWN = 1;

// Protocol version.
constexpr int VMDB_CNX_MAJOR = 1;
constexpr int VMDB_CNX_MINOR = 2;

// Section bits (the receiver's allowed-section mask).
constexpr int VMDB_SEC_PUBLISH = 0x01;
constexpr int VMDB_SEC_SUBSCRIBE = 0x02;
constexpr int VMDB_SEC_SCHEMA = 0x04;
constexpr int VMDB_SEC_TUPLES = 0x08;
constexpr int VMDB_SEC_STATUS = 0x10;
constexpr int VMDB_SEC_END = 0x20;
constexpr int VMDB_SEC_VERSION = 0x80;

constexpr int VMDB_MASK_SUB_CONNECTING = 0x90;
constexpr int VMDB_MASK_SUB_INPUT = 0x2c;
constexpr int VMDB_MASK_PUB_INPUT = 0xae;
constexpr int VMDB_MASK_SUB_MOUNTING = 0x3d;
constexpr int VMDB_MASK_SUB_COMMITTING = 0x3c;

// Requests handed to the home thread.
constexpr int VMDB_RPC_COMMIT = 1;
constexpr int VMDB_RPC_DISCONNECT = 2;
constexpr int VMDB_RPC_FLUSH = 3;
constexpr int VMDB_RPC_WRITE_PENDING = 4;

// Path trees of mounts: local path -> remote path (the same on a publisher).
typedef std::map<std::string, std::string> VmdbCnxPathTree;

struct VmdbCnx {
  char *nodePath;
  std::set<std::string> *schemaToSend;
  char *user;
  uint32_t flags;
  uint8_t closed;
  int role;
  pid_t homeThread;
  VmdbLock requestLock1;
  VmdbLock requestLock2;
  VmdbWQWaiter *waiter;
  int requestCode;
  uintptr_t requestArgs[3];
  VmdbResult requestResult;
  int refCount;
  uint8_t freeAfterRequest;
  char *prefix;
  char *typePath;
  VmdbPipeStreams *stream;
  VmdbPollOps *pollOps;
  char **remoteMounts;
  char **localMounts;
  int mountCount;
  VmdbCtx *ctx;
  uint8_t writeWait;
  int timeoutTicks;
  VmdbAllocator allocator;
  int readFd;
  int writeFd;
  int peerMajor;
  int peerMinor;
  // Receive state: the database, and whether the last failure was one of
  // framing (the rest of the message cannot be trusted).
  VmdbDb *db;
  uint8_t framing;
  uint64_t sectionMessage;  // the stream's message count when the section began
  // A publisher's messages ended during a pass are written as the pass
  // ends (armed: that write is registered), all in one write; while
  // writeNow is raised (explicit flushes and drains) they are written at once.
  uint8_t writeArmed;
  int writeNow;
  // Deliveries of the context's changes that were not held: each took
  // every change pending for the peer at the time.
  uint64_t deliveries;
};

VmdbResult VmdbCnx_Connect(VmdbDb *db, int role, VmdbPipeStreams *stream, VmdbPollOps *pollOps,
                           char *nodePath);
VmdbResult VmdbCnx_ConnectAsUser(VmdbDb *db, int role, VmdbPipeStreams *stream,
                                 VmdbPollOps *pollOps, const char *user, char *nodePath);
VmdbResult VmdbCnx_ConnectEx(VmdbDb *db, int role, VmdbPipeStreams *stream, VmdbPollOps *pollOps,
                             const char *user, uint32_t flags, char *nodePath);
void VmdbCnx_Retain(VmdbCnx *cnx);
void VmdbCnx_Release(VmdbCnx *cnx, VmdbDb *db);
VmdbResult VmdbCnx_GetMountCnxPath(VmdbDb *db, const char *path, char *buf);
VmdbResult VmdbCnx_FlushPublishers(VmdbDb *db, const char *nodePath);

// What VmdbCnx_DrainPublishers could not write out.
struct VmdbCnxDrainReport {
  int connectionsLeft;    // publishers whose peer did not take everything
  uint64_t updatesLeft;   // changes never written
  uint64_t bytesLeft;     // bytes written but not taken by the peer
};
// For a process about to end: writes out everything every publishing
// connection still holds for its peer (updates held while the peer was
// behind, the message in flight), waiting for the peers to read, but for
// timeoutMs at most in all: a peer that never reads cannot keep the process
// alive. 0 when everything went; otherwise the first failure (-41 when the
// time ran out), with what was dropped in *report (may be null) for the
// caller to log. Runs each connection's part on its serving thread.
VmdbResult VmdbCnx_DrainPublishers(VmdbDb *db, int timeoutMs, VmdbCnxDrainReport *report);
// The number of changes waiting to be sent to the peer of the connection
// whose node path this is: bounded by the live tree, not by the history
// (a path made and removed before it was sent leaves nothing). 0 or -2.
VmdbResult VmdbCnx_CountPending(VmdbDb *db, const char *nodePath, uint64_t *count);
// What a publishing connection owes its peer now, for a caller that paces
// what it makes for the peer by how fast the peer takes it.
struct VmdbCnxOwed {
  uint64_t unwritten;   // bytes in its stream not yet handed to the descriptor
  uint64_t written;     // bytes handed to the descriptor so far
  uint64_t pending;     // changes not yet delivered into the stream
  uint64_t deliveries;  // deliveries so far that took every change pending then
  uint64_t messageCap;  // the stream's bound on one message
};
// 0 with the figures of the publisher whose node path this is; -2 when
// there is none, or it has no stream left.
VmdbResult VmdbCnx_Owed(VmdbDb *db, const char *nodePath, VmdbCnxOwed *owed);
// Told of every connection that this end gives up by its own decision (its
// stream refused what it was to carry, its peer broke the protocol, a time
// limit passed), before its node goes: the node path and why, in a phrase.
// Not told of a peer that ended its end or whose descriptor failed, nor of
// an orderly disconnect. Null: nobody is told.
typedef void (*VmdbCnxDroppedFn)(const char *nodePath, const char *why);
void VmdbCnx_SetDroppedHook(VmdbCnxDroppedFn fn);
// For a caller about to make a change that would cancel one not yet sent
// (a status set, then its element removed): delivers what waits for each
// publishing connection's peer into its stream and starts writing it, with
// what was held for the end of the pass, now, without waiting. 0 when every
// publisher's changes left for their peer; -26 when a peer was still
// reading an earlier message (its changes stay held, as a flush would hold
// them); a failure of a stream closes that connection and is returned.
VmdbResult VmdbCnx_WritePending(VmdbDb *db);
VmdbResult VmdbCnx_DisconnectAll(VmdbDb *db, const char *nodePath);
// The connection whose node path this is, or null.
VmdbCnx *VmdbCnx_Find(VmdbDb *db, const char *nodePath);

/*
 * Internal operations shared by the connection modules.
 */
VmdbResult VmdbCnxCommitRemote(VmdbCnx *cnx, VmdbDb *db, const char *mountPath,
                               VmdbStatement *list, VmdbOffset committingState);
VmdbResult VmdbCnxDoRpc(VmdbCnx *cnx, VmdbDb *db, int rpcFun, uintptr_t a0, uintptr_t a1,
                        uintptr_t a2);
void VmdbCnxClose(VmdbCnx *cnx, VmdbResult code);
VmdbResult VmdbCnxFlush(VmdbCnx *cnx, int mode);
VmdbResult VmdbCnxRecvLoop(VmdbCnx *cnx);
bool VmdbCnxDropRef(VmdbCnx *cnx);
// Changes waiting to be sent to the peer (in the mounts' registrations).
int VmdbCnxPendingCount(VmdbCnx *cnx);
void VmdbCnxFree(VmdbCnx *cnx);
// The mount index covering a local path (exact match), or -1.
int VmdbCnxFindMount(const VmdbCnx *cnx, const char *localPath);

// Wire format.
// Writes a batch of tokens in one step (see VmdbPipeStreamsWriteTokens).
VmdbResult VmdbCnxWriteTokens(VmdbCnx *cnx, const VmdbPipeToken *tokens, int count);
VmdbResult VmdbCnxSendVersion(VmdbCnx *cnx);
VmdbResult VmdbCnxSendStatus(VmdbCnx *cnx, VmdbResult code);
VmdbResult VmdbCnxSendPublish(VmdbCnx *cnx);
VmdbResult VmdbCnxSendSubscribe(VmdbCnx *cnx, const VmdbCnxPathTree &tree);
VmdbResult VmdbCnxSendEnd(VmdbCnx *cnx, const VmdbCnxPathTree &first,
                          const VmdbCnxPathTree &second);
VmdbResult VmdbCnxSendSchema(VmdbCnx *cnx, const std::set<std::string> &paths);
VmdbResult VmdbCnxSendTuples(VmdbCnx *cnx, const std::set<std::string> &paths);
VmdbResult VmdbCnxSendChanges(VmdbCnx *cnx, const char *mountPath, VmdbStatement *list);
// Publisher index mapping ("##<prefix><index>" locally, "##<index>" on the
// wire). Either form of a path, absolute or relative: the mount paths of a
// section stay as the peer named them, only the relative paths under them
// are mapped.
bool VmdbCnxPathToPeer(const VmdbCnx *cnx, const char *path, char *out);
VmdbResult VmdbCnxPathFromPeer(const VmdbCnx *cnx, const char *path, char *out);
// Token reads: failures of the token layer mark the receive as a framing one.
VmdbResult VmdbCnxReadToken(VmdbCnx *cnx, char *buf, size_t size);
VmdbResult VmdbCnxReadAllocToken(VmdbCnx *cnx, char **out);
VmdbResult VmdbCnxSkipRecord(VmdbCnx *cnx);
VmdbResult VmdbCnxExpectEnd(VmdbCnx *cnx);
// Reads a compressed relative path against prev (256 bytes, updated).
VmdbResult VmdbCnxReadRelPath(VmdbCnx *cnx, char *prev);
// Whether the token just read is the newline token.
inline bool VmdbCnxIsNL(const char *t) { return t[0] == '\n' && t[1] == '\0'; }
// Receives one section. A publisher answers STATUS to every refusal of a
// section its peer waits on (SUBSCRIBE, TUPLES, VERSION) that leaves the
// stream usable, after dropping what a framing fault left of the message.
VmdbResult VmdbCnxRecvSection(VmdbCnx *cnx, int mask, int *kind);
// After a failed section: drops what is left of its message, if anything.
// False when the stream is gone or broken.
bool VmdbCnxResync(VmdbCnx *cnx);

// Mounts and data exchange.
void VmdbCnxUpdateCb(void *clientData, void *cookie, VmdbStatement *list);
VmdbResult VmdbCnxRecvVersion(VmdbCnx *cnx);
VmdbResult VmdbCnxRecvSubscribe(VmdbCnx *cnx);
VmdbResult VmdbCnxRecvSchema(VmdbCnx *cnx, const char *arg);
VmdbResult VmdbCnxRecvTuples(VmdbCnx *cnx, const char *arg);
VmdbResult VmdbCnxRecvEnd(VmdbCnx *cnx);
bool VmdbCnxAddMounts(VmdbCnx *cnx, const VmdbCnxPathTree &tree);
void VmdbCnxRemoveMounts(VmdbCnx *cnx, const VmdbCnxPathTree &tree, bool unset);
void VmdbCnxUpdateMountStateVal(VmdbCnx *cnx);
VmdbResult VmdbCnxProcessMountRequest(VmdbCnx *cnx);
VmdbResult VmdbCnxMount(VmdbCnx *cnx, const VmdbCnxPathTree &tree);
void VmdbCnxUnmount(VmdbCnx *cnx, const VmdbCnxPathTree &withUnset,
                    const VmdbCnxPathTree &withoutUnset);
VmdbResult VmdbCnxSendCommit(VmdbCnx *cnx, const char *mountPath, VmdbStatement *list,
                             VmdbOffset committingState);
// Subscriber: the local mount path of a publisher path, or null.
const char *VmdbCnxLocalOfRemote(const VmdbCnx *cnx, const char *remote);
// Subscriber: the publisher path of a local mount path, or null.
const char *VmdbCnxRemoteOfLocal(const VmdbCnx *cnx, const char *local);
