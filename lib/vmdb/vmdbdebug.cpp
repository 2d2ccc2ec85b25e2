/*
 * Writes diagnostics in two ways: a per-process debug log opened on first use, and dumps of a
 * database's callbacks, mounts, tuples and statements. Debug messages pass through DebugStream,
 * which picks the destination once and keeps it in the three file-level variables until
 * VmdbDebugLogReset clears them. The dumps walk the heap's lists and trees, turning stored offsets
 * into pointers through the database handle, and print to the caller's stream or to the general
 * log.
 */
#include "vmdb/vmdbdebug.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <string>

#include "runtime/file.h"
#include "runtime/log.h"
#include "vmdb/vmdbconnseam.h"
#include "vmdb/vmdbint.h"

namespace {

// Holds only a file opened by OpenDebugLog, never stderr, so a non-null value can be closed. While
// it is null, gDebugToStderr tells a failed open from one not yet tried.
FILE *gDebugStream = nullptr;
bool gDebugToStderr = false;
std::string gDebugPath;

// How many names the debug log tries beside "vmdb-<pid>.log" when a file
// of that name is left over in the private directory.
constexpr int kDebugLogNameTries = 100;

// The debug log lives in the user's private temporary directory and is
// created exclusively: a name that exists (or a link planted there) is
// never opened.
FILE *OpenDebugLog() {
  char *dir = File_PrivateTmpDir(false);
  if (dir == nullptr) return nullptr;
  std::string base = std::string(dir) + "/vmdb-" + std::to_string(getpid());
  free(dir);
  for (int i = 0; i <= kDebugLogNameTries; ++i) {
    // For process 42 the names run vmdb-42.log, vmdb-42-1.log and so on up to vmdb-42-100.log.
    std::string path = i == 0 ? base + ".log" : base + "-" + std::to_string(i) + ".log";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a taken name moves on to the next one. Any other error ends the search, with the path
      // kept for the caller's failure message.
      if (errno == EEXIST) continue;
      gDebugPath = path;
      return nullptr;
    }
    FILE *f = fdopen(fd, "w+");
    if (f == nullptr) {
      // A failed fdopen does not take over the descriptor, so it must be closed here or it would
      // leak.
      close(fd);
      gDebugPath = path;
      return nullptr;
    }
    gDebugPath = path;
    return f;
  }
  // Every name was taken; the plain one is recorded so that the failure message has a path to
  // show.
  gDebugPath = base + ".log";
  return nullptr;
}

FILE *DebugStream() {
  if (gDebugStream != nullptr) return gDebugStream;
  if (gDebugToStderr) return stderr;
  gDebugStream = OpenDebugLog();
  if (gDebugStream != nullptr) {
    Log_Printf("VMDB Log file: %s\n", gDebugPath.c_str());
    return gDebugStream;
  }
  Log_Printf("Failed to open VMDB Log file: %s\n", gDebugPath.c_str());
  // Makes the fallback stick: later messages go straight to stderr without retrying the open or
  // logging the failure again.
  gDebugToStderr = true;
  return stderr;
}

const char *StatementPath(const VmdbDb *db, const VmdbStatement *s) {
  return VmdbStatementPath(&db->allocator, s);
}

const char *StatementValue(const VmdbDb *db, const VmdbStatement *s) {
  return VmdbStatementValue(&db->allocator, s);
}

// The node path under which a connection is listed, or null.
const char *CnxNodePath(VmdbDb *db, const VmdbCnx *cnx) {
  // The tree is keyed by node path, not by connection, so finding a connection's path takes a
  // linear scan comparing pointers.
  RbTree cnxs = VmdbDbCnxTree(db);
  for (RbTreeNode *n = RbTree_First(&cnxs); n != nullptr; n = RbTree_Next(&cnxs, n)) {
    if (VmdbDbPtr<VmdbCnx>(db, n->value) == cnx) return RbTree_Key(&cnxs, n);
  }
  return nullptr;
}

struct TupleDump {
  VmdbDb *db;
  FILE *stream;  // null: to the log
};

int DumpTuple(void *data, const char *, const char *key, uintptr_t value) {
  auto *d = static_cast<TupleDump *>(data);
  auto *tuple = VmdbDbPtr<VmdbTuple>(d->db, value);
  const char *v = tuple != nullptr ? VmdbDbStr(d->db, tuple->value) : nullptr;
  char pathBuf[VMDB_LOG_TEXT_SIZE];
  char textBuf[VMDB_LOG_TEXT_SIZE];
  const char *path = VmdbLogPath(key, pathBuf, sizeof pathBuf);
  const char *text = VmdbLogValue(key, v, textBuf, sizeof textBuf);
  // A tombstone counts as unset even though its record, with its version, is still in the tree.
  bool set = tuple != nullptr && tuple->hasValue;
  if (d->stream != nullptr) {
    fprintf(d->stream, "%s = %s (%" PRId64 ")%s\n", path, text,
            static_cast<int64_t>(tuple != nullptr ? tuple->version : 0), set ? "" : " not set");
  } else if (set) {
    Log_Printf("  SET(%s, %s)\n", path, text);
  } else {
    Log_Printf("UNSET(%s, %s)\n", path, text);
  }
  return 0;
}

}  // namespace

// Returns to the initial state, so the next message opens a log afresh. A pointer obtained earlier
// from VmdbDebugLogPath must not be used after this.
void VmdbDebugLogReset() {
  if (gDebugStream != nullptr) fclose(gDebugStream);
  gDebugStream = nullptr;
  gDebugToStderr = false;
  gDebugPath.clear();
}

// Null before the first message and also after the fallback to stderr, when gDebugPath still names
// the file that could not be opened.
const char *VmdbDebugLogPath() { return gDebugStream != nullptr ? gDebugPath.c_str() : nullptr; }

void VmdbDebugLog(const char *fmt, ...) {
  FILE *f = DebugStream();
  va_list args;
  va_start(args, fmt);
  vfprintf(f, fmt, args);
  va_end(args);
  // Flushed per message so that what was logged is not lost in the stdio buffer if the process
  // crashes.
  fflush(f);
}

void VmdbDebugLogConnection(VmdbCnx *cnx, int outgoing, const char *text) {
  const char *name = VmdbConnSeamGetName(cnx);
  VmdbDebugLog("%c %s %s \n", outgoing ? '>' : '<', text != nullptr ? text : "(null)",
               name != nullptr ? name : "(null)");
}

int VmdbCountCallbacks(VmdbDb *db) {
  int count = 0;
  for (VmdbCtxState *state = VmdbCtxStateFirst(db); state != nullptr;
       state = VmdbCtxStateNext(db, state)) {
    for (auto *reg = VmdbDbPtr<VmdbRegistration>(db, state->registrations); reg != nullptr;
         reg = VmdbDbPtr<VmdbRegistration>(db, reg->next)) {
      count++;
    }
  }
  return count;
}

// The index restarts for each context while the total runs on: contexts with 2 and 3 registrations
// print CB 0 to 1, then CB 0 to 2, and a total of 5.
void VmdbDumpCallbacks(VmdbDb *db) {
  Log_Printf("Call back list : \n");
  int total = 0;
  for (VmdbCtxState *state = VmdbCtxStateFirst(db); state != nullptr;
       state = VmdbCtxStateNext(db, state)) {
    Log_Printf("On context %p : \n", static_cast<void *>(state));
    int index = 0;
    for (auto *reg = VmdbDbPtr<VmdbRegistration>(db, state->registrations); reg != nullptr;
         reg = VmdbDbPtr<VmdbRegistration>(db, reg->next), ++index, ++total) {
      char path[VMDB_LOG_TEXT_SIZE];
      Log_Printf("CB %d : %s (%x) \n", index,
                 VmdbLogPath(VmdbDbStr(db, reg->path), path, sizeof path),
                 static_cast<unsigned>(VmdbDbPtr<VmdbCallback>(db, reg->callback)->flags));
    }
  }
  Log_Printf("Total number of callbacks = %d\n", total);
}

void VmdbDumpXrefs(FILE *stream, VmdbDb *db) {
  VmdbXrefTree mounts = VmdbDbMountTree(db);
  for (RbTreeNode *n = VmdbXrefTree_First(&mounts); n != nullptr;
       n = VmdbXrefTree_Next(&mounts, n)) {
    auto *cnx = VmdbDbPtr<VmdbCnx>(db, n->value);
    // Scans the connection tree once per mount, so the cost grows with mounts times connections.
    const char *node = CnxNodePath(db, cnx);
    char path[VMDB_LOG_TEXT_SIZE];
    fprintf(stream, "%s -> %p (%s)\n", VmdbLogPath(RbTree_Key(&mounts, n), path, sizeof path),
            static_cast<void *>(cnx), node != nullptr ? node : "(null)");
  }
}

void VmdbDumpTuples(FILE *stream, const char *path, VmdbDb *db) {
  TupleDump d{db, stream};
  VmdbDbForEachBelow(db, path, 0, DumpTuple, &d);
}

// Resolves the path against the context first, unlike VmdbDumpTuples, which uses its path as
// given; a failed resolve is returned before anything is dumped.
VmdbResult VmdbDumpTuplesToLog(VmdbCtx *ctx, const char *path) {
  char resolved[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = Vmdb_ResolvePath(ctx, path, resolved);
  if (ret < 0) return ret;
  TupleDump d{ctx->db, nullptr};
  VmdbDbForEachBelow(ctx->db, resolved, 0, DumpTuple, &d);
  return VMDB_S_OK;
}

void VmdbDumpStatements(FILE *stream, VmdbStatement *first, VmdbDb *db) {
  for (const VmdbStatement *s = first; s != nullptr;
       s = VmdbStatementNext(&db->allocator, s)) {
    // The local flag is tested first and hides the operation code; without it, any code other than
    // get or set prints as UNSET.
    const char *op = s->local ? "LOCAL_UNSET"
                     : s->op == VMDB_OP_GET ? "GET"
                     : s->op == VMDB_OP_SET ? "SET"
                                            : "UNSET";
    const char *p = StatementPath(db, s);
    // Path and value need separate buffers because both texts are used in the same fprintf call.
    char path[VMDB_LOG_TEXT_SIZE];
    char value[VMDB_LOG_TEXT_SIZE];
    fprintf(stream, "%s %s -> %s (%" PRId64 ") (%d)\n", op,
            p != nullptr ? VmdbLogPath(p, path, sizeof path) : "(null)",
            VmdbLogValue(p, StatementValue(db, s), value, sizeof value),
            static_cast<int64_t>(s->version), static_cast<int>(s->skip));
  }
}
