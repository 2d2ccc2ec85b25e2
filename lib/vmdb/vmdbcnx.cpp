// Connection records, connecting, the receive loop with its back-pressure,
// the Poll callbacks, failure, release, the hand-over of requests to the
// serving thread, and the connection seam's real body.
#include "vmdb/vmdbcnx.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "misc/str.h"
#include "misc/util.h"
#include "runtime/log.h"
#include "vmdb/vmdbconnseam.h"
#include "vmdb/vmdbint.h"

namespace {

constexpr int64_t kWatchdogPeriodUs = 120000000;
constexpr int kFlushWaitMs = 15000;

// Who is told of a connection this end gives up.
VmdbCnxDroppedFn gDroppedHook = nullptr;

void ReadReadyCb(void *data);
void WriteReadyCb(void *data);
void DoneCb(void *data);
void TimeoutCb(void *data);
void RpcWake(void *data);
void WriteHeldCb(void *data);

char *HeapCopy(VmdbCnx *cnx, const char *s) { return VmdbHeapStrdup(&cnx->allocator, s); }

void HeapFree(VmdbCnx *cnx, void *p) {
  if (p != nullptr) VmdbHeapFree(&cnx->allocator, p);
}

// The connection record, or null with the reason in *rc: -7 out of memory,
// -1 when the system refuses the request locks' descriptors (logged with the
// system's reason), or the failure of a path step.
VmdbCnx *CnxAlloc(VmdbDb *db, int role, VmdbCtx *ctx, const char *nodePath,
                  VmdbPipeStreams *stream, VmdbPollOps *pollOps, uint32_t flags, VmdbResult *rc) {
  *rc = VMDB_E_MEMORY;
  auto *cnx = new (std::nothrow) VmdbCnx{};
  if (cnx == nullptr) return nullptr;
  cnx->allocator = db->allocator;
  cnx->db = db;
  cnx->role = role;
  cnx->stream = stream;
  cnx->ctx = ctx;
  cnx->pollOps = pollOps;
  cnx->flags = flags;
  cnx->readFd = cnx->writeFd = -1;
  stream->ops.retain(stream);
  pollOps->retain(pollOps);
  bool ok = true;
  char *user = nullptr;
  if (VmdbCtx_GetUser(ctx, nullptr, &user) >= 0 && user != nullptr) {
    cnx->user = HeapCopy(cnx, user);
    ok = cnx->user != nullptr;
  }
  free(user);
  cnx->schemaToSend = new (std::nothrow) std::set<std::string>();
  ok = ok && cnx->schemaToSend != nullptr;
  char typePath[VMDB_PATH_BUF_SIZE] = "";
  if (ok) {
    VmdbResult step = Vmdb_SetCurrentPath(ctx, nodePath);
    if (step >= 0) {
      step = Vmdb_SetCurrentPath(ctx, role == VMDB_CNX_PUBLISHER ? "type/pub" : "type/sub");
    }
    if (step >= 0) step = Vmdb_GetCurrentPath(ctx, typePath);
    if (step < 0) *rc = step;
    ok = step >= 0;
  }
  const char *hash = strrchr(nodePath, '#');
  ASSERT(hash != nullptr);
  std::string prefix(hash + 1);
  if (!prefix.empty()) prefix.back() = '_';
  if (ok) {
    // Each lock holds a pipe: running out of descriptors must read as that
    // (the free below destroys whichever was made).
    ok = VmdbLock_Init(&cnx->requestLock1, nullptr) && VmdbLock_Init(&cnx->requestLock2, nullptr);
    if (!ok) {
      Log_Printf("VmdbCnx_Connect: cannot make the connection's request locks: %s\n",
                 strerror(errno));
      *rc = VMDB_E_FAIL;
    }
  }
  if (ok) {
    cnx->nodePath = HeapCopy(cnx, nodePath);
    cnx->typePath = HeapCopy(cnx, typePath);
    cnx->prefix = HeapCopy(cnx, prefix.c_str());
    ok = cnx->nodePath != nullptr && cnx->typePath != nullptr && cnx->prefix != nullptr;
  }
  if (ok) {
    VmdbDb_Lock(db);
    RbTree tree = VmdbDbCnxTree(db);
    ok = RbTree_Insert(&tree, nodePath, VmdbDbOffset(db, cnx)) != nullptr;
    VmdbDb_Unlock(db);
  }
  if (!ok) {
    cnx->ctx = nullptr;  // the caller still owns it
    VmdbCnxFree(cnx);
    return nullptr;
  }
  *rc = VMDB_S_OK;
  return cnx;
}

// Ends a write-wait whose message has gone: the updates held meanwhile may
// be delivered again.
void EndWriteWait(VmdbCnx *cnx) {
  if (!cnx->writeWait) return;
  cnx->pollOps->unregisterCb(cnx->pollOps, VMDB_POLL_WRITE, WriteReadyCb, cnx);
  cnx->writeWait = 0;
  Vmdb_HoldUpdates(cnx->ctx, 0);
}

// Runs on the home thread.
// Raises the connection's write-at-once mode for its lifetime, writing
// first what a pass held: explicit flushes and drains wait for their bytes
// to leave, not for the end of a pass.
class WriteNow {
 public:
  explicit WriteNow(VmdbCnx *cnx) : cnx_(cnx) {
    cnx_->writeNow++;
    if (cnx_->writeArmed) WriteHeldCb(cnx_);
  }
  ~WriteNow() { cnx_->writeNow--; }
  WriteNow(const WriteNow &) = delete;
  WriteNow &operator=(const WriteNow &) = delete;

 private:
  VmdbCnx *cnx_;
};

VmdbResult FlushRequest(VmdbCnx *cnx) {
  if (cnx->role != VMDB_CNX_PUBLISHER || cnx->stream == nullptr) return VMDB_S_OK;
  VmdbPipeStreams *s = cnx->stream;
  if (s->ops.waitTimeout == nullptr) return VMDB_E_NOT_IMPLEMENTED;
  WriteNow now(cnx);
  if (cnx->stream == nullptr) return VMDB_E_PIPE;
  VmdbResult rc = s->ops.waitTimeout(s, VMDB_PIPE_WAIT_WRITABLE, kFlushWaitMs);
  if (rc == VMDB_S_OK) {
    EndWriteWait(cnx);
    Vmdb_DeliverUpdates(cnx->ctx);
    if (cnx->stream == nullptr) return VMDB_E_PIPE;
    rc = cnx->stream->ops.waitTimeout(cnx->stream, VMDB_PIPE_WAIT_WRITABLE, kFlushWaitMs);
  }
  if (rc < 0 && rc != VMDB_E_TIMEOUT) VmdbCnxClose(cnx, rc);
  return rc;
}

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Adds what a connection still holds for its peer to the report: the
// updates not yet written and the bytes of the message in flight. Whether
// anything was left.
bool AddLeft(VmdbCnx *cnx, VmdbCnxDrainReport *report) {
  uint64_t updates = static_cast<uint64_t>(VmdbCnxPendingCount(cnx));
  uint64_t bytes = cnx->stream != nullptr ? cnx->stream->out.used - cnx->stream->out.pos : 0;
  report->updatesLeft += updates;
  report->bytesLeft += bytes;
  return updates != 0 || bytes != 0;
}

// Runs on the home thread: writes out everything pending for a publisher's
// peer, waiting for it to read until the deadline (a monotonic time in ms).
// What is left then is added to the report.
VmdbResult DrainRequest(VmdbCnx *cnx, int64_t deadline, VmdbCnxDrainReport *report) {
  if (cnx->role != VMDB_CNX_PUBLISHER) return VMDB_S_OK;
  WriteNow now(cnx);
  for (;;) {
    if (cnx->stream == nullptr) {
      // The peer is gone: what it was owed is dropped.
      return AddLeft(cnx, report) ? VMDB_E_PIPE : VMDB_S_OK;
    }
    if (cnx->stream->state & VMDB_PIPE_WRITABLE) {
      EndWriteWait(cnx);
      int before = VmdbCnxPendingCount(cnx);
      if (before == 0) return VMDB_S_OK;
      // The delivery writes one message and starts sending it.
      Vmdb_DeliverUpdates(cnx->ctx);
      if (cnx->stream == nullptr) continue;
      bool writable = (cnx->stream->state & VMDB_PIPE_WRITABLE) != 0;
      int after = VmdbCnxPendingCount(cnx);
      if (writable && after == 0) return VMDB_S_OK;
      if (writable && after >= before) {
        // Nothing could be delivered (held by its owner): waiting would not help.
        AddLeft(cnx, report);
        return VMDB_E_TIMEOUT;
      }
    }
    int64_t left = deadline - NowMs();
    if (left <= 0) {
      AddLeft(cnx, report);
      return VMDB_E_TIMEOUT;
    }
    VmdbResult rc = cnx->stream->ops.waitTimeout(
        cnx->stream, VMDB_PIPE_WAIT_WRITABLE, static_cast<int>(left < INT32_MAX ? left : INT32_MAX));
    if (rc < 0 && rc != VMDB_E_TIMEOUT) {
      AddLeft(cnx, report);
      VmdbCnxClose(cnx, rc);
      return rc;
    }
  }
}

// Runs on the home thread: what waits for a publisher's peer is delivered
// and written now.
VmdbResult WritePendingRequest(VmdbCnx *cnx) {
  if (cnx->role != VMDB_CNX_PUBLISHER || cnx->stream == nullptr) return VMDB_S_OK;
  WriteNow now(cnx);
  if (cnx->stream == nullptr) return VMDB_E_PIPE;
  if (!(cnx->stream->state & VMDB_PIPE_WRITABLE)) {
    // A message in flight: a pump may find it gone.
    VmdbResult rc = cnx->stream->ops.pump(cnx->stream);
    if (rc < 0) {
      VmdbCnxClose(cnx, rc);
      return rc;
    }
    if (!(cnx->stream->state & VMDB_PIPE_WRITABLE)) return VMDB_E_PIPE_WOULD_BLOCK;
  }
  EndWriteWait(cnx);
  // The delivery writes its message and starts sending it (DoneCb).
  if (VmdbCnxPendingCount(cnx) != 0) Vmdb_DeliverUpdates(cnx->ctx);
  return cnx->stream == nullptr ? VMDB_E_PIPE : VMDB_S_OK;
}

void Disconnect(VmdbCnx *cnx) {
  VmdbCtx *clone = nullptr;
  VmdbResult cloned = VmdbCtx_Clone(cnx->ctx, VMDB_CLONE_CALLBACKS, &clone);
  ASSERT(cloned >= 0);
  VmdbCnxClose(cnx, 0);
  VmdbCtxClearPollOps(cnx->ctx);
  VmdbCnxPathTree all;
  for (int i = 0; i < cnx->mountCount; ++i) all[cnx->localMounts[i]] = "";
  VmdbCnxRemoveMounts(cnx, all, true);
  Vmdb_SetCtxOption(clone, VMDB_CTXOPT_LOCAL_ONLY, 1);
  Vmdb_Unset(clone, cnx->nodePath);
  VmdbCtx_Free(clone);
  VmdbCnxFree(cnx);
}

VmdbResult RunRpc(VmdbCnx *cnx, int fun, const uintptr_t *args) {
  switch (fun) {
    case VMDB_RPC_COMMIT:
      return VmdbCnxSendCommit(cnx, reinterpret_cast<const char *>(args[0]),
                               reinterpret_cast<VmdbStatement *>(args[1]), args[2]);
    case VMDB_RPC_DISCONNECT:
      Disconnect(cnx);
      return VMDB_S_OK;
    case VMDB_RPC_FLUSH:
      // With a report: the bounded drain, its deadline in the first word.
      if (args[1] != 0) {
        return DrainRequest(cnx, static_cast<int64_t>(args[0]),
                            reinterpret_cast<VmdbCnxDrainReport *>(args[1]));
      }
      return FlushRequest(cnx);
    case VMDB_RPC_WRITE_PENDING:
      return WritePendingRequest(cnx);
    default:
      return VMDB_E_FAIL;
  }
}

void RpcWake(void *data) {
  auto *cnx = static_cast<VmdbCnx *>(data);
  if (cnx->requestCode == 0) return;
  cnx->requestResult = RunRpc(cnx, cnx->requestCode, cnx->requestArgs);
  bool released = VmdbLock_Release(&cnx->requestLock2);
  ASSERT(released);
}

void DrainWrites(VmdbCnx *cnx) {
  while (cnx->stream != nullptr && (cnx->stream->state & VMDB_PIPE_WRITABLE) && cnx->writeWait) {
    EndWriteWait(cnx);
    Vmdb_DeliverUpdates(cnx->ctx);
  }
}

void ReadReadyCb(void *data) {
  auto *cnx = static_cast<VmdbCnx *>(data);
  if (cnx->stream == nullptr) return;
  VmdbResult rc = cnx->stream->ops.pump(cnx->stream);
  if (rc < 0) {
    VmdbCnxClose(cnx, rc);
    return;
  }
  VmdbCnxRecvLoop(cnx);
}

void WriteReadyCb(void *data) { ReadReadyCb(data); }

void DoneCb(void *data) {
  auto *cnx = static_cast<VmdbCnx *>(data);
  if (cnx->stream == nullptr) return;
  if (!cnx->writeWait) cnx->deliveries++;
  if (cnx->stream->state & VMDB_PIPE_WRITABLE) {
    VmdbResult rc = VmdbCnxFlush(cnx, VMDB_PIPE_FLUSH_START);
    if (rc < 0) VmdbCnxClose(cnx, rc);
  }
}

// The end of the pass in which messages were ended: all of them go in one
// write.
void WriteHeldCb(void *data) {
  auto *cnx = static_cast<VmdbCnx *>(data);
  if (cnx->writeArmed) {
    cnx->writeArmed = 0;
    cnx->pollOps->unregisterLoopCb(cnx->pollOps, VMDB_LOOP_BEFORE_WAIT, WriteHeldCb, cnx);
  }
  if (cnx->stream == nullptr || !(cnx->stream->state & VMDB_PIPE_WRITABLE)) return;
  cnx->writeNow++;
  VmdbResult rc = VmdbCnxFlush(cnx, VMDB_PIPE_FLUSH_START);
  cnx->writeNow--;
  if (rc < 0) VmdbCnxClose(cnx, rc);
}

void TimeoutCb(void *data) {
  auto *cnx = static_cast<VmdbCnx *>(data);
  if (cnx->stream == nullptr || !cnx->writeWait) return;
  if (cnx->timeoutTicks++ > 1) VmdbCnxClose(cnx, VMDB_E_TIMEOUT);
}

VmdbCnx *FindLocked(VmdbDb *db, const char *nodePath) {
  RbTree tree = VmdbDbCnxTree(db);
  RbTreeNode *n = RbTree_Find(&tree, nodePath);
  return n != nullptr ? VmdbDbPtr<VmdbCnx>(db, n->value) : nullptr;
}

// The connections named (or all), retained, under the lock.
std::vector<VmdbCnx *> Collect(VmdbDb *db, const char *nodePath, bool retain) {
  std::vector<VmdbCnx *> out;
  VmdbDb_Lock(db);
  if (nodePath != nullptr) {
    VmdbCnx *c = FindLocked(db, nodePath);
    if (c != nullptr) out.push_back(c);
  } else {
    RbTree tree = VmdbDbCnxTree(db);
    for (RbTreeNode *n = RbTree_First(&tree); n != nullptr; n = RbTree_Next(&tree, n)) {
      out.push_back(VmdbDbPtr<VmdbCnx>(db, n->value));
    }
  }
  if (retain) {
    for (VmdbCnx *c : out) VmdbCnx_Retain(c);
  }
  VmdbDb_Unlock(db);
  return out;
}

/*
 * The connection seam's body.
 */
void SeamReleaseAtTeardown(VmdbDb *db, VmdbCnx *cnx) { VmdbCnx_Release(cnx, db); }
bool SeamIsPublisher(const VmdbCnx *cnx) {
  return cnx != nullptr && cnx->role == VMDB_CNX_PUBLISHER;
}
bool SeamIsClosed(const VmdbCnx *cnx) { return cnx != nullptr && cnx->closed; }
bool SeamIgnoresUnknown(const VmdbCnx *cnx) {
  return cnx != nullptr && (cnx->flags & VMDB_CNX_IGNORE_UNKNOWN) != 0;
}
void SeamRetain(VmdbCnx *cnx) { VmdbCnx_Retain(cnx); }
void SeamRelease(VmdbDb *db, VmdbCnx *cnx) { VmdbCnx_Release(cnx, db); }
void SeamSchemaDeclared(VmdbDb *, VmdbCnx *cnx, const char *schemaPath) {
  // A mount hears of schema declared at or below its schema form (an
  // array subscription hears of nodes of every element).
  for (int i = 0; i < cnx->mountCount; ++i) {
    char form[VMDB_PATH_BUF_SIZE];
    const char *f = VmdbPathStripIndices(cnx->localMounts[i], form);
    if (f != nullptr && VmdbPathIsAtOrBelow(f, schemaPath)) {
      cnx->schemaToSend->insert(cnx->localMounts[i]);
    }
  }
}
const char *SeamGetUser(const VmdbCnx *cnx) { return cnx != nullptr ? cnx->user : nullptr; }
VmdbResult SeamSetUser(VmdbDb *, VmdbCnx *cnx, const char *user) {
  if (cnx == nullptr) return VMDB_E_NOT_FOUND;
  char *copy = nullptr;
  if (user != nullptr && (copy = VmdbHeapStrdup(&cnx->allocator, user)) == nullptr) {
    return VMDB_E_MEMORY;
  }
  // The connection's context acts for the same user.
  if (cnx->ctx != nullptr && !VmdbCtxReplaceUser(cnx->ctx, user)) {
    HeapFree(cnx, copy);
    return VMDB_E_MEMORY;
  }
  HeapFree(cnx, cnx->user);
  cnx->user = copy;
  return VMDB_S_OK;
}
const char *SeamGetName(const VmdbCnx *cnx) { return cnx != nullptr ? cnx->nodePath : nullptr; }

}  // namespace

extern const VmdbConnSeamOps kVmdbCnxSeamOps = {
    SeamReleaseAtTeardown, SeamIsPublisher, SeamIsClosed, SeamIgnoresUnknown, SeamRetain,
    SeamRelease, VmdbCnxCommitRemote, VmdbCnx_GetMountCnxPath, SeamSchemaDeclared, SeamGetUser,
    SeamSetUser, SeamGetName,
};

VmdbResult VmdbCnx_Connect(VmdbDb *db, int role, VmdbPipeStreams *stream, VmdbPollOps *pollOps,
                           char *nodePath) {
  return VmdbCnx_ConnectAsUser(db, role, stream, pollOps, nullptr, nodePath);
}

VmdbResult VmdbCnx_ConnectAsUser(VmdbDb *db, int role, VmdbPipeStreams *stream,
                                 VmdbPollOps *pollOps, const char *user, char *nodePath) {
  return VmdbCnx_ConnectEx(db, role, stream, pollOps, user, 0, nodePath);
}

VmdbResult VmdbCnx_ConnectEx(VmdbDb *db, int role, VmdbPipeStreams *stream, VmdbPollOps *pollOps,
                             const char *user, uint32_t flags, char *nodePath) {
  VmdbCtx *ctx = nullptr;
  VmdbResult rc = VmdbCtx_Alloc(db, user, &ctx);
  if (rc < 0) return rc;
  Vmdb_SetCtxOption(ctx, VMDB_CTXOPT_LOCAL_ONLY, 1);
  // A connection must not keep its database alive.
  VmdbDb_Release(db);
  VmdbCnx *cnx = nullptr;
  bool inTx = false;
  char index[VMDB_PATH_BUF_SIZE];
  do {
    if ((rc = Vmdb_TxBegin(ctx)) < 0) break;
    inTx = true;
    if ((rc = Vmdb_NewArrayIndex(ctx, "/db/connection/#", index)) < 0) break;
    if ((rc = Vmdb_ResolvePath(ctx, index, nodePath)) < 0) break;
    if ((rc = Vmdb_SetCurrentPath(ctx, nodePath)) < 0) break;
    if ((rc = Vmdb_RegisterCallback(ctx, "", VMDB_CB_BELOW | VMDB_CB_KEEP_CHANGES, nullptr)) < 0) {
      break;
    }
    if ((rc = Vmdb_Set(ctx, "type", role == VMDB_CNX_PUBLISHER ? "pub" : "sub")) < 0) break;
    cnx = CnxAlloc(db, role, ctx, nodePath, stream, pollOps, flags, &rc);
    if (cnx == nullptr) break;
    VmdbCnx_Retain(cnx);
    if ((rc = Vmdb_SetCurrentPath(ctx, cnx->typePath)) < 0) break;
    if ((rc = Vmdb_RegisterCallback(ctx, "mountState/new", 0, nullptr)) < 0) break;
    Vmdb_SetCtxOption(ctx, VMDB_CTXOPT_UPDATE_CB, reinterpret_cast<uintptr_t>(VmdbCnxUpdateCb));
    Vmdb_SetCtxOption(ctx, VMDB_CTXOPT_DONE_CB, reinterpret_cast<uintptr_t>(DoneCb));
    Vmdb_SetCtxOption(ctx, VMDB_CTXOPT_CLIENT_DATA, reinterpret_cast<uintptr_t>(cnx));
    inTx = false;
    if ((rc = Vmdb_TxEnd(ctx, 1)) < 0) break;
    Vmdb_SetCtxOption(ctx, VMDB_CTXOPT_LOCAL_ONLY, 0);
    cnx->readFd = stream->ops.getOSHandle(stream, 0);
    cnx->writeFd = stream->ops.getOSHandle(stream, 1);
    if (role == VMDB_CNX_SUBSCRIBER) {
      rc = VmdbCnxSendVersion(cnx);
      if (rc == VMDB_S_OK) rc = stream->ops.flush(stream, VMDB_PIPE_FLUSH_START);
      int kind = 0;
      while (rc >= 0 && kind != VMDB_SEC_STATUS) {
        rc = stream->ops.wait(stream, VMDB_PIPE_WAIT_READABLE);
        if (rc >= 0) rc = VmdbCnxRecvSection(cnx, VMDB_MASK_SUB_CONNECTING, &kind);
      }
      if (rc < 0) break;
    }
    // Deliveries are attached before the first input is read, so that a
    // peer that fails or leaves during it ends the connection as it would
    // later: the node goes, and its callback releases the record from Poll.
    VmdbWQPool pool = VmdbDbWQPool(db);
    if ((rc = VmdbWQPool_AddWaiter(&pool, pollOps, RpcWake, cnx, &cnx->waiter)) < 0) break;
    if ((rc = Vmdb_SetPollOps(ctx, pollOps)) < 0) break;
    // Input may be waiting already.
    stream->ops.pump(stream);
    VmdbCnxRecvLoop(cnx);
    if (cnx->stream != nullptr &&
        (rc = pollOps->registerCb(pollOps, VMDB_POLL_READ, ReadReadyCb, cnx, cnx->readFd)) < 0) {
      break;
    }
    if (cnx->stream != nullptr && role == VMDB_CNX_PUBLISHER && pollOps->timerAdd != nullptr) {
      pollOps->timerAdd(pollOps, TimeoutCb, cnx, kWatchdogPeriodUs);
    }
    return VMDB_S_OK;
  } while (false);
  if (inTx) Vmdb_TxEnd(ctx, 0);
  if (cnx != nullptr) {
    VmdbDb_Lock(db);
    VmdbCnxDropRef(cnx);
    VmdbDb_Unlock(db);
    VmdbCnxFree(cnx);
  } else {
    VmdbDb_Retain(db);
    VmdbCtx_Free(ctx);
  }
  return rc;
}

void VmdbCnx_Retain(VmdbCnx *cnx) { __atomic_add_fetch(&cnx->refCount, 1, __ATOMIC_SEQ_CST); }

bool VmdbCnxDropRef(VmdbCnx *cnx) {
  if (__atomic_sub_fetch(&cnx->refCount, 1, __ATOMIC_SEQ_CST) > 0) return false;
  VmdbDb *db = cnx->db;
  RbTree tree = VmdbDbCnxTree(db);
  RbTreeNode *n = RbTree_Find(&tree, cnx->nodePath);
  if (n != nullptr && VmdbDbPtr<VmdbCnx>(db, n->value) == cnx) RbTree_Remove(&tree, n);
  VmdbXrefTree mounts = VmdbDbMountTree(db);
  for (RbTreeNode *m = VmdbXrefTree_First(&mounts); m != nullptr;) {
    RbTreeNode *next = VmdbXrefTree_Next(&mounts, m);
    if (VmdbDbPtr<VmdbCnx>(db, m->value) == cnx) VmdbXrefTree_Remove(&mounts, m);
    m = next;
  }
  cnx->closed = 1;
  return true;
}

void VmdbCnx_Release(VmdbCnx *cnx, VmdbDb *db) {
  VmdbDb_Lock(db);
  bool last = VmdbCnxDropRef(cnx);
  VmdbDb_Unlock(db);
  if (last) VmdbCnxDoRpc(cnx, db, VMDB_RPC_DISCONNECT, 0, 0, 0);
}

void VmdbCnxFree(VmdbCnx *cnx) {
  VmdbDb *db = cnx->db;
  VmdbDb_Lock(db);
  if (cnx->nodePath != nullptr) {
    RbTree tree = VmdbDbCnxTree(db);
    RbTreeNode *n = RbTree_Find(&tree, cnx->nodePath);
    if (n != nullptr && VmdbDbPtr<VmdbCnx>(db, n->value) == cnx) RbTree_Remove(&tree, n);
  }
  HeapFree(cnx, cnx->nodePath);
  HeapFree(cnx, cnx->typePath);
  HeapFree(cnx, cnx->prefix);
  HeapFree(cnx, cnx->user);
  cnx->nodePath = cnx->typePath = cnx->prefix = cnx->user = nullptr;
  for (int i = 0; i < cnx->mountCount; ++i) {
    HeapFree(cnx, cnx->localMounts[i]);
    if (cnx->remoteMounts != nullptr) HeapFree(cnx, cnx->remoteMounts[i]);
  }
  HeapFree(cnx, cnx->localMounts);
  HeapFree(cnx, cnx->remoteMounts);
  cnx->localMounts = cnx->remoteMounts = nullptr;
  cnx->mountCount = 0;
  delete cnx->schemaToSend;
  cnx->schemaToSend = nullptr;
  VmdbDb_Unlock(db);
  if (cnx->stream != nullptr) cnx->stream->ops.release(cnx->stream);
  cnx->stream = nullptr;
  if (cnx->pollOps != nullptr) {
    if (cnx->writeArmed) {
      cnx->pollOps->unregisterLoopCb(cnx->pollOps, VMDB_LOOP_BEFORE_WAIT, WriteHeldCb, cnx);
      cnx->writeArmed = 0;
    }
    cnx->pollOps->release(cnx->pollOps);
  }
  cnx->pollOps = nullptr;
  if (cnx->waiter != nullptr) {
    VmdbWQPool pool = VmdbDbWQPool(db);
    VmdbWQPool_RemoveWaiter(&pool, cnx->waiter);
    cnx->waiter = nullptr;
  }
  if (cnx->ctx != nullptr) {
    VmdbDb_Retain(db);
    VmdbCtx_Free(cnx->ctx);
    cnx->ctx = nullptr;
  }
  if (cnx->requestCode != 0) {
    cnx->freeAfterRequest = 1;
    return;
  }
  VmdbLock_Destroy(&cnx->requestLock1);
  VmdbLock_Destroy(&cnx->requestLock2);
  delete cnx;
}

VmdbResult VmdbCnxCommitRemote(VmdbCnx *cnx, VmdbDb *db, const char *mountPath,
                               VmdbStatement *list, VmdbOffset committingState) {
  if (cnx == nullptr) return VMDB_E_PIPE;
  return VmdbCnxDoRpc(cnx, db, VMDB_RPC_COMMIT, reinterpret_cast<uintptr_t>(mountPath),
                      reinterpret_cast<uintptr_t>(list), committingState);
}

VmdbResult VmdbCnxDoRpc(VmdbCnx *cnx, VmdbDb *, int rpcFun, uintptr_t a0, uintptr_t a1,
                        uintptr_t a2) {
  pid_t tid = Util_CurrentTid();
  if (tid == 0) return VMDB_E_NOT_IMPLEMENTED;
  if (cnx->homeThread == 0) {
    Log_Printf("VmdbCnxDoRpc: homeThread is not set yet for rpcFun=%d. Assuming current thread "
               "is home thread\n",
               rpcFun);
    cnx->homeThread = tid;
  }
  uintptr_t args[3] = {a0, a1, a2};
  if (cnx->homeThread == tid) return RunRpc(cnx, rpcFun, args);
  // Lock 1 lets one requester in at a time; lock 2, taken a second time,
  // blocks until the home thread has run the request and released it.
  bool ok = VmdbLock_Acquire(&cnx->requestLock1);
  ASSERT(ok);
  ok = VmdbLock_Acquire(&cnx->requestLock2);
  ASSERT(ok);
  cnx->requestCode = rpcFun;
  memcpy(cnx->requestArgs, args, sizeof args);
  cnx->requestResult = VMDB_E_FAIL;
  ASSERT(cnx->waiter != nullptr);
  VmdbResult woken = VmdbWQPool_Signal(&cnx->allocator, cnx->waiter);
  ASSERT(woken >= 0);
  ok = VmdbLock_Acquire(&cnx->requestLock2);
  ASSERT(ok);
  ok = VmdbLock_Release(&cnx->requestLock2);
  ASSERT(ok);
  VmdbResult result = cnx->requestResult;
  cnx->requestCode = 0;
  ok = VmdbLock_Release(&cnx->requestLock1);
  ASSERT(ok);
  if (cnx->freeAfterRequest) {
    VmdbLock_Destroy(&cnx->requestLock1);
    VmdbLock_Destroy(&cnx->requestLock2);
    delete cnx;
    return VMDB_E_PIPE;
  }
  return result;
}

VmdbResult VmdbCnxRecvLoop(VmdbCnx *cnx) {
  if (cnx->stream == nullptr) return VMDB_E_PIPE;
  if (cnx->stream->state & VMDB_PIPE_BROKEN) {
    VmdbCnxClose(cnx, VMDB_E_PIPE_READ_FAILED);
    return VMDB_E_PIPE_READ_FAILED;
  }
  bool publisher = cnx->role == VMDB_CNX_PUBLISHER;
  for (;;) {
    VmdbPipeStreams *s = cnx->stream;
    if (s == nullptr) return VMDB_E_PIPE;
    if (s->state & VMDB_PIPE_READABLE) {
      if (publisher && !(s->state & VMDB_PIPE_WRITABLE)) return VMDB_S_OK;
      if (publisher) EndWriteWait(cnx);
      int kind = 0;
      VmdbResult rc =
          VmdbCnxRecvSection(cnx, publisher ? VMDB_MASK_PUB_INPUT : VMDB_MASK_SUB_INPUT, &kind);
      if (rc < 0) {
        if (cnx->stream == nullptr) return rc;
        if (cnx->stream->state & VMDB_PIPE_BROKEN) {
          VmdbCnxClose(cnx, rc);
          return rc;
        }
        // After a framing fault nothing more of this message can be trusted.
        if (cnx->framing && !VmdbCnxResync(cnx)) {
          VmdbCnxClose(cnx, rc);
          return rc;
        }
      }
    } else {
      // After a short read the descriptor had nothing more: reading again
      // now would come back empty, and Poll calls once more has come.
      if (s->drained && OVLReadBuffered(s->channel) == 0) {
        DrainWrites(cnx);
        return VMDB_S_OK;
      }
      VmdbResult rc = s->ops.pump(s);
      if (rc < 0) {
        VmdbCnxClose(cnx, rc);
        return rc;
      }
      if (!(s->state & VMDB_PIPE_READABLE)) {
        DrainWrites(cnx);
        return VMDB_S_OK;
      }
    }
  }
}

VmdbResult VmdbCnxFlush(VmdbCnx *cnx, int mode) {
  if (cnx->stream == nullptr) return VMDB_E_PIPE;
  // A publisher answers from the passes of its loop: what one pass says
  // (the status of a change and the changes it led to) leaves in one write
  // as the pass ends, after the application's own links wrote theirs.
  if (mode == VMDB_PIPE_FLUSH_START && cnx->role == VMDB_CNX_PUBLISHER && cnx->writeNow == 0 &&
      cnx->pollOps->registerLoopCb != nullptr &&
      (cnx->stream->state & VMDB_PIPE_WRITABLE)) {
    VmdbResult rc = VmdbPipeStreamsEndMessage(cnx->stream);
    if (rc < 0) return rc;
    if (cnx->writeArmed || VmdbPipeStreamsUnwritten(cnx->stream) == 0) return VMDB_S_OK;
    if (cnx->pollOps->registerLoopCb(cnx->pollOps, VMDB_LOOP_BEFORE_WAIT, WriteHeldCb, cnx) ==
        VMDB_S_OK) {
      cnx->writeArmed = 1;
      return VMDB_S_OK;
    }
  }
  VmdbResult rc = cnx->stream->ops.flush(cnx->stream, mode);
  if (rc < 0) return rc;
  if (cnx->stream->state & VMDB_PIPE_WRITABLE) return VMDB_S_OK;
  if (!cnx->writeWait) {
    // Nothing new is written until this message has gone.
    Vmdb_HoldUpdates(cnx->ctx, 1);
    cnx->pollOps->registerCb(cnx->pollOps, VMDB_POLL_WRITE, WriteReadyCb, cnx, cnx->writeFd);
    cnx->writeWait = 1;
  }
  cnx->timeoutTicks = 0;
  return VMDB_S_OK;
}

void VmdbCnxClose(VmdbCnx *cnx, VmdbResult code) {
  if (cnx->stream == nullptr) return;
  // Whether this end gives the connection up, rather than the peer ending
  // its end (or its descriptor failing), and why.
  const char *dropped = nullptr;
  if (code < 0) {
    const char *refused = VmdbPipeStreams_Refusal(cnx->stream);
    bool theirEnd = (cnx->stream->state & VMDB_PIPE_BROKEN) && refused == nullptr;
    if (!theirEnd) dropped = refused != nullptr ? refused : Vmdb_ErrorText(code);
  }
  VmdbPollOps *ops = cnx->pollOps;
  if (cnx->writeArmed) {
    // What a pass held goes as it would have at once, also when what was
    // read broke the stream: one try, no wait.
    cnx->writeArmed = 0;
    ops->unregisterLoopCb(ops, VMDB_LOOP_BEFORE_WAIT, WriteHeldCb, cnx);
    VmdbPipeStreamsWriteOut(cnx->stream);
  }
  if (cnx->role == VMDB_CNX_PUBLISHER && ops->timerRemove != nullptr) {
    ops->timerRemove(ops, TimeoutCb, cnx);
  }
  ops->unregisterCb(ops, VMDB_POLL_READ, ReadReadyCb, cnx);
  if (cnx->writeWait) {
    ops->unregisterCb(ops, VMDB_POLL_WRITE, WriteReadyCb, cnx);
    cnx->writeWait = 0;
    Vmdb_HoldUpdates(cnx->ctx, 0);
  }
  cnx->stream->ops.release(cnx->stream);
  cnx->stream = nullptr;
  if (dropped != nullptr) {
    Log_Printf("VmdbCnx: giving up the connection %s: %s\n", cnx->nodePath, dropped);
    if (gDroppedHook != nullptr) gDroppedHook(cnx->nodePath, dropped);
  }
  uintptr_t localOnly = 0;
  Vmdb_GetCtxOption(cnx->ctx, VMDB_CTXOPT_LOCAL_ONLY, &localOnly);
  Vmdb_SetCtxOption(cnx->ctx, VMDB_CTXOPT_LOCAL_ONLY, 1);
  if (Vmdb_SetCurrentPath(cnx->ctx, cnx->nodePath) >= 0 && Vmdb_TxBegin(cnx->ctx) >= 0) {
    if (code < 0) Vmdb_SetInt(cnx->ctx, "lastError", code);
    if (cnx->role == VMDB_CNX_PUBLISHER) Vmdb_Unset(cnx->ctx, "");
    Vmdb_TxEnd(cnx->ctx, 1);
  }
  Vmdb_SetCtxOption(cnx->ctx, VMDB_CTXOPT_LOCAL_ONLY, localOnly);
}

VmdbResult VmdbCnx_GetMountCnxPath(VmdbDb *db, const char *path, char *buf) {
  buf[0] = '\0';
  VmdbDb_Lock(db);
  VmdbXrefTree mounts = VmdbDbMountTree(db);
  RbTreeNode *n = VmdbXrefTree_FindCovering(&mounts, path);
  VmdbResult rc = VMDB_S_FALSE;
  if (n != nullptr) {
    auto *cnx = VmdbDbPtr<VmdbCnx>(db, n->value);
    if (cnx->nodePath != nullptr) {
      Str_BoundedCopy(buf, cnx->nodePath, VMDB_PATH_BUF_SIZE);
      rc = VMDB_S_OK;
    }
  }
  VmdbDb_Unlock(db);
  return rc;
}

VmdbResult VmdbCnx_FlushPublishers(VmdbDb *db, const char *nodePath) {
  VmdbResult rc = VMDB_S_OK;
  for (VmdbCnx *c : Collect(db, nodePath, true)) {
    VmdbResult r = VmdbCnxDoRpc(c, db, VMDB_RPC_FLUSH, 0, 0, 0);
    if (r < 0 && rc == VMDB_S_OK) rc = r;
    VmdbCnx_Release(c, db);
  }
  return rc;
}

VmdbResult VmdbCnx_DrainPublishers(VmdbDb *db, int timeoutMs, VmdbCnxDrainReport *report) {
  VmdbCnxDrainReport local;
  if (report == nullptr) report = &local;
  *report = VmdbCnxDrainReport{};
  int64_t deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  VmdbResult rc = VMDB_S_OK;
  for (VmdbCnx *c : Collect(db, nullptr, true)) {
    if (c->role == VMDB_CNX_PUBLISHER) {
      VmdbCnxDrainReport mine{};
      VmdbResult r = VmdbCnxDoRpc(c, db, VMDB_RPC_FLUSH, static_cast<uintptr_t>(deadline),
                                  reinterpret_cast<uintptr_t>(&mine), 0);
      if (mine.updatesLeft != 0 || mine.bytesLeft != 0) report->connectionsLeft++;
      report->updatesLeft += mine.updatesLeft;
      report->bytesLeft += mine.bytesLeft;
      if (r < 0 && rc == VMDB_S_OK) rc = r;
    }
    VmdbCnx_Release(c, db);
  }
  return rc;
}

VmdbResult VmdbCnx_WritePending(VmdbDb *db) {
  VmdbResult rc = VMDB_S_OK;
  for (VmdbCnx *c : Collect(db, nullptr, true)) {
    if (c->role == VMDB_CNX_PUBLISHER) {
      VmdbResult r = VmdbCnxDoRpc(c, db, VMDB_RPC_WRITE_PENDING, 0, 0, 0);
      if (r < 0 && (rc == VMDB_S_OK || rc == VMDB_E_PIPE_WOULD_BLOCK)) rc = r;
    }
    VmdbCnx_Release(c, db);
  }
  return rc;
}

VmdbResult VmdbCnx_CountPending(VmdbDb *db, const char *nodePath, uint64_t *count) {
  *count = 0;
  VmdbDb_Lock(db);
  VmdbCnx *c = FindLocked(db, nodePath);
  if (c != nullptr) *count = static_cast<uint64_t>(VmdbCnxPendingCount(c));
  VmdbDb_Unlock(db);
  return c != nullptr ? VMDB_S_OK : VMDB_E_NOT_FOUND;
}

VmdbResult VmdbCnx_Owed(VmdbDb *db, const char *nodePath, VmdbCnxOwed *owed) {
  *owed = VmdbCnxOwed{};
  VmdbDb_Lock(db);
  VmdbCnx *c = FindLocked(db, nodePath);
  bool found = c != nullptr && c->role == VMDB_CNX_PUBLISHER && c->stream != nullptr;
  if (found) {
    owed->unwritten = VmdbPipeStreamsUnwritten(c->stream);
    owed->written = c->stream->written;
    owed->pending = static_cast<uint64_t>(VmdbCnxPendingCount(c));
    owed->deliveries = c->deliveries;
    owed->messageCap = c->stream->messageCap;
  }
  VmdbDb_Unlock(db);
  return found ? VMDB_S_OK : VMDB_E_NOT_FOUND;
}

void VmdbCnx_SetDroppedHook(VmdbCnxDroppedFn fn) { gDroppedHook = fn; }

int VmdbCnxPendingCount(VmdbCnx *cnx) {
  if (cnx->ctx == nullptr) return 0;
  VmdbDb *db = cnx->db;
  const VmdbAllocator *a = &db->allocator;
  int n = 0;
  VmdbDb_Lock(db);
  for (auto *r = VmdbDbPtr<VmdbRegistration>(db, cnx->ctx->state->registrations); r != nullptr;
       r = VmdbRegistrationNext(a, r)) {
    // Only a mount's registration (its path string the cookie) holds what
    // goes to the peer; the node's own are the connection's business.
    VmdbCallback *cb = VmdbRegistrationCallback(a, r);
    if (cb->cookie != 0) n += VmdbCallbackPendingCount(a, cb);
  }
  VmdbDb_Unlock(db);
  return n;
}

VmdbResult VmdbCnx_DisconnectAll(VmdbDb *db, const char *nodePath) {
  for (VmdbCnx *c : Collect(db, nodePath, false)) VmdbCnx_Release(c, db);
  return VMDB_S_OK;
}

VmdbCnx *VmdbCnx_Find(VmdbDb *db, const char *nodePath) {
  VmdbDb_Lock(db);
  VmdbCnx *c = FindLocked(db, nodePath);
  VmdbDb_Unlock(db);
  return c;
}

int VmdbCnxFindMount(const VmdbCnx *cnx, const char *localPath) {
  for (int i = 0; i < cnx->mountCount; ++i) {
    if (strcmp(cnx->localMounts[i], localPath) == 0) return i;
  }
  return -1;
}

const char *VmdbCnxLocalOfRemote(const VmdbCnx *cnx, const char *remote) {
  if (cnx->remoteMounts == nullptr) return nullptr;
  for (int i = 0; i < cnx->mountCount; ++i) {
    if (strcmp(cnx->remoteMounts[i], remote) == 0) return cnx->localMounts[i];
  }
  return nullptr;
}

const char *VmdbCnxRemoteOfLocal(const VmdbCnx *cnx, const char *local) {
  if (cnx->remoteMounts == nullptr) return nullptr;
  for (int i = 0; i < cnx->mountCount; ++i) {
    if (strcmp(cnx->localMounts[i], local) == 0) return cnx->remoteMounts[i];
  }
  return nullptr;
}
