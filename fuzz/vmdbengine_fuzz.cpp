// The database engine driven by a sequence of operations decoded from the
// input: two contexts set, unset, read, walk and commit (in and out of
// transactions, and through raw statement lists as a peer would send them)
// on a small schema with arrays, links and a one-of node. Checked after
// every step:
//   - an operation that fails leaves the store as it was;
//   - what a transaction read of its own paths just before a clean commit
//     is what the same reads give after it;
//   - child stepping, element counting and tree walks end;
//   - the hash indexes hold exactly the keys of their trees.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "vmdb/vmdbint.h"
#include "vmdb/vmdbschemactx.h"

namespace {

// Aborts instead of throwing or returning, so that the fuzzer records the input as a crash.
void Check(bool ok) {
  if (!ok) abort();
}

using namespace VmdbSchemaRow;

const char *const kColors[] = {"red", "green", nullptr};
constexpr int NONE = VMDB_TYPE_NONE;
constexpr int STR = VMDB_TYPE_STRING;
constexpr int INT = VMDB_TYPE_INT;
constexpr int BOOL = VMDB_TYPE_BOOL;
constexpr int ONEOF = VMDB_TYPE_ONEOF;
constexpr int BIN = VMDB_TYPE_BINARY;

// Steps are numbered 1 to 30 in order. A Down repeats the number of the node it enters, and an Up
// takes a number of its own. The finishing call in the entry point passes 31, the next number, so
// adding a step shifts the later numbers and that one.
const VmdbSchemaStep kSteps[] = {
    Protect(1, VMDB_SCHEMA_PROT_ALL),
    Node(1, "f", NONE), Down(1),
    Node(2, "s", STR, "d"),
    Node(3, "i", INT, "0"),
    Node(4, "b", BOOL, "0"),
    Enum(5, "e", kColors, "red"),
    Node(6, "bin", BIN),
    Node(7, "arr", NONE), Down(7),
    Node(8, "#", NONE), Down(8),
    Node(9, "v", STR),
    Node(10, "n", INT, "1"),
    Up(11), Up(11),
    Node(12, "cmds", NONE), Down(12),
    Node(13, "##", NONE), Down(13),
    Node(14, "x", STR),
    Up(15), Up(15),
    Node(16, "mode", ONEOF), Down(16),
    Node(17, "x", NONE), Down(17),
    Node(18, "xv", STR),
    Up(19),
    Node(20, "y", NONE), Down(20),
    Node(21, "yv", INT, "2"),
    Up(22), Up(22),
    Link(23, "cur", "/f/arr/#"),
    Link(24, "fix", "/f/sub"),
    Link(25, "back", "/f/arr"),
    Node(26, "sub", NONE), Down(26),
    Node(27, "a", STR),
    Node(28, "c", STR),
    Up(29),
    Up(30),
};

// Besides plain leaves, the table has interior nodes, bare "#" and "##" indexes, paths through the
// three links, an undeclared name and relative paths. The relative ones depend on the context's
// current path, which operation 11 moves. Inputs select entries by position, so reordering the
// table changes what a saved input does.
const char *const kPaths[] = {
    "/f/s",          "/f/i",           "/f/b",          "/f/e",          "/f/bin",
    "/f/arr/#1/v",   "/f/arr/#1/n",    "/f/arr/#2/v",   "/f/arr/#3/n",   "/f/arr/#1",
    "/f/arr/#2",     "/f/arr/#",       "/f/arr",        "/f/cmds/##a/x", "/f/cmds/##b_1/x",
    "/f/cmds/##a",   "/f/cmds/##",     "/f/mode",       "/f/mode/x/xv",  "/f/mode/y/yv",
    "/f/cur",        "/f/cur/v",       "/f/fix/a",      "/f/fix",        "/f/sub/c",
    "/f/back/#1/v",  "/f/back/#",      "/f/nosuch",     "/f",            "/",
    "s",             "arr/#2/n",       "../f/i",        "/f/sub",        "/f/arr/#2/n",
};
const char *const kValues[] = {
    "",   "0",  "1",         "-5",        "x",     "y",   "red", "green",
    "/f/arr/#1", "/f/arr/#2", "abc", "99999999999999999999", nullptr, "QUJD", "/f/sub", "#2",
};

template <typename T, size_t N>
const T &Pick(const T (&table)[N], uint8_t byte) {
  // The modulo makes every byte a valid choice: with the 35 paths, byte 40 picks entry 5,
  // "/f/arr/#1/v".
  return table[byte % N];
}

// The input, read byte by byte (zeros once it is used up).
struct Reader {
  const uint8_t *data;
  size_t size;
  size_t pos = 0;
  bool More() const { return pos < size; }
  uint8_t Byte() { return pos < size ? data[pos++] : 0; }
};

// Maps each path to its value, version and has-value flag. With versions included, a failed
// operation that only bumped a version still shows up as a difference.
typedef std::map<std::string, std::tuple<std::string, uint64_t, int>> Snapshot;

int SnapshotOne(void *data, const char *, const char *key, uintptr_t value) {
  auto *s = static_cast<std::pair<VmdbDb *, Snapshot *> *>(data);
  auto *t = VmdbDbPtr<VmdbTuple>(s->first, value);
  // A null value is stored as a marker string, so it does not compare equal to an empty one.
  const char *v = VmdbDbStr(s->first, t->value);
  (*s->second)[key] = std::make_tuple(v != nullptr ? std::string(v) : std::string("\x01null"),
                                      t->version, t->hasValue);
  return 0;
}

Snapshot Store(VmdbDb *db) {
  Snapshot snap;
  std::pair<VmdbDb *, Snapshot *> arg(db, &snap);
  VmdbDbForEachBelow(db, "/", 0, SnapshotOne, &arg);
  return snap;
}

// A failed read keeps an empty value, so two failures are equal exactly when their result codes
// are.
struct Read {
  VmdbResult rc;
  std::string value;
  bool operator==(const Read &o) const { return rc == o.rc && value == o.value; }
};

Read ReadPath(VmdbCtx *ctx, const std::string &path) {
  char buf[VMDB_PATH_BUF_SIZE] = "";
  Read r;
  r.rc = Vmdb_Get(ctx, path.c_str(), buf, sizeof buf);
  if (r.rc >= 0) r.value = buf;
  return r;
}

int CountCalls(VmdbCtx *, const char *, void *data) {
  int *n = static_cast<int *>(data);
  // The abort on the 100000th call turns a tree walk that would never end into a reported failure.
  Check(++*n < 100000);
  return 0;
}

void Ignore(void *, void *, VmdbStatement *) {}

struct Session {
  VmdbDb *db = nullptr;
  VmdbCtx *ctx[2] = {nullptr, nullptr};
  // Holds the path strings as drawn, not resolved, so a relative one is resolved afresh at commit
  // time.
  std::set<std::string> touched[2];  // paths a context's open transaction used
};

void Walk(VmdbCtx *ctx, const char *path) {
  char buf[VMDB_PATH_BUF_SIZE];
  if (Vmdb_ChildFirst(ctx, path, buf) != VMDB_S_OK) return;
  // The current child is kept in a copy because each step overwrites buf with the next one.
  std::string cur = buf;
  for (int steps = 0;; ++steps) {
    Check(steps < 1000);  // a walk of siblings ends
    VmdbResult rc = Vmdb_ChildNext(ctx, cur.c_str(), buf);
    if (rc != VMDB_S_OK) break;
    cur = buf;
  }
  int count = 0;
  Vmdb_CountElements(ctx, path, &count);
  uint8_t last = 0;
  Vmdb_IsLastElement(ctx, path, &last);
}

// Hands a list of one to three statements straight to the database, bypassing the contexts and
// their transactions. The list stays owned here: it is freed after the commit whatever the result.
VmdbResult CommitRawList(Session &s, Reader &in) {
  const VmdbAllocator *a = &s.db->allocator;
  int n = 1 + in.Byte() % 3;
  VmdbStatement *first = nullptr;
  VmdbStatement *last = nullptr;
  for (int i = 0; i < n; ++i) {
    char path[VMDB_PATH_BUF_SIZE];
    if (VmdbPath_Join("/", Pick(kPaths, in.Byte()), path) != VMDB_S_OK) strcpy(path, "/f/s/");
    // The signed cast lets the remainder be negative, so op ranges from -4 to 4: byte 255 becomes
    // -1, byte 7 becomes 2.
    int op = static_cast<int8_t>(in.Byte()) % 5;  // outside the table too
    uint8_t v = in.Byte();
    RbTree tuples = VmdbDbTupleTree(s.db);
    RbTreeNode *node = RbTree_Find(&tuples, path);
    // A path with no tuple counts as version 0. The lookup comes before the commit, so two
    // statements on the same path both start from the same stored version.
    uint64_t current = node != nullptr ? VmdbDbPtr<VmdbTuple>(s.db, node->value)->version : 0;
    // Picks around the stored version and at both ends of the range. For a tuple at version 4 the
    // choices are 5, 0, 1, the two largest values and 4.
    const uint64_t versions[] = {current + 1, 0, 1, UINT64_MAX, UINT64_MAX - 1, current};
    VmdbStatement *st = VmdbStatementNew(a, op, path, Pick(kValues, in.Byte()), Pick(versions, v));
    Check(st != nullptr);
    if (last == nullptr) {
      first = st;
    } else {
      last->next = st;
      // The link is recorded twice, as a pointer and as a heap offset, and both must name the same
      // statement.
      last->nextOffset = VmdbHeapOffset(a, st);
    }
    last = st;
  }
  VmdbResult rc = VmdbDb_Commit(s.db, first, nullptr, nullptr);
  for (VmdbStatement *st = first; st != nullptr;) {
    VmdbStatement *next = st->next;
    VmdbStatementFree(a, st);
    st = next;
  }
  return rc;
}

// VMDB_FUZZ_TRACE=1 in the environment prints each step (to read a crash).
const bool kTrace = getenv("VMDB_FUZZ_TRACE") != nullptr;

// Takes four bytes for each step: operation, context, path and value, even where the operation
// ignores some. A raw list then reads more. Bit 0 of the second byte picks the context, and some
// operations take their options from its other bits. The result goes back to the caller, which
// requires an unchanged store when it is negative.
VmdbResult Step(Session &s, Reader &in) {
  uint8_t op = in.Byte();
  uint8_t who = in.Byte();
  int c = who & 1;
  VmdbCtx *ctx = s.ctx[c];
  const char *path = Pick(kPaths, in.Byte());
  const char *value = Pick(kValues, in.Byte());
  if (kTrace) {
    fprintf(stderr, "step op %d ctx %d path %s value %s\n", op % 14, c, path,
            value != nullptr ? value : "(null)");
  }
  bool inTx = Vmdb_TxIsClosed(ctx) == 0;
  // Runs before the switch, so the path drawn for a commit step is itself among those compared.
  if (inTx) s.touched[c].insert(path);
  switch (op % 14) {
    case 0:
      return Vmdb_Set(ctx, path, value);
    case 1:
      return Vmdb_Unset(ctx, path);
    case 2:
      return ReadPath(ctx, path).rc;
    case 3:
      s.touched[c].clear();
      return Vmdb_TxBegin(ctx);
    case 4: {
      if (!inTx) return Vmdb_TxEnd(ctx, 1);
      // What the transaction sees of its paths just before the commit (a
      // transaction that only read commits nothing and checks nothing).
      // Paths below an element the transaction removes are left out: the
      // removal takes values other contexts made there meanwhile too.
      bool changed = ctx->state->changed != 0;
      // Collected while the transaction is still open, since its entries are what tell which
      // elements it removes.
      std::vector<std::string> removed;
      RbTree tx = VmdbCtxTxTree(ctx);
      for (RbTreeNode *n = RbTree_First(&tx); n != nullptr; n = RbTree_Next(&tx, n)) {
        auto *e = VmdbDbPtr<VmdbTxEntry>(s.db, n->value);
        const char *key = RbTree_Key(&tx, n);
        if (e->op == VMDB_OP_UNSET && VmdbPathLeafIsIndex(key)) removed.push_back(key);
      }
      std::map<std::string, Read> staged;
      for (const std::string &p : s.touched[c]) {
        char abs[VMDB_PATH_BUF_SIZE];
        if (Vmdb_ResolvePath(ctx, p.c_str(), abs) != VMDB_S_OK) continue;
        bool below = false;
        // The removed element itself is left out too: unsetting "/f/arr/#1" excludes that path as
        // well as its "v" and "n".
        for (const std::string &r : removed) below |= VmdbPathIsAtOrBelow(r.c_str(), abs);
        if (!below) staged[p] = ReadPath(ctx, p);
      }
      Snapshot before = Store(s.db);
      VmdbResult rc = Vmdb_TxEnd(ctx, 1);
      if (rc == VMDB_S_OK && changed) {
        for (const auto &[p, r] : staged) {
          Read after = ReadPath(ctx, p);
          if (kTrace && !(after == r)) {
            fprintf(stderr, "%s: staged %d '%s', after %d '%s'\n", p.c_str(), r.rc,
                    r.value.c_str(), after.rc, after.value.c_str());
          }
          Check(after == r);
        }
      } else if (rc != VMDB_S_OK) {
        // Stricter than the caller's check, which looks only at negative results: here any result
        // other than VMDB_S_OK must leave the store as it was.
        Check(Store(s.db) == before);
      }
      s.touched[c].clear();
      return rc;
    }
    case 5:
      s.touched[c].clear();
      return Vmdb_TxEnd(ctx, 0);
    case 6:
      Walk(ctx, path);
      return 0;
    case 7: {
      int calls = 0;
      return Vmdb_TreeWalk(ctx, path, CountCalls, &calls, who % 3);
    }
    case 8: {
      char element[VMDB_PATH_BUF_SIZE];
      VmdbResult rc = Vmdb_NewArrayIndex(ctx, who & 2 ? "/f/cmds/##" : "/f/arr/#", element);
      if (rc < 0) return rc;
      // The leaf name is appended directly, so this relies on the new element's path ending in a
      // slash. "x" and "v" are the string leaves the schema declares under "##" and "#".
      std::string leaf = std::string(element) + (who & 2 ? "x" : "v");
      // If this set fails, the caller compares with the store from before the index was requested,
      // so obtaining an index must not change the store either.
      return Vmdb_Set(ctx, leaf.c_str(), value);
    }
    case 9:
      return CommitRawList(s, in);
    case 10:
      return Vmdb_LocalArrayUnset(ctx, path, who & 2);
    case 11:
      return Vmdb_SetCurrentPath(ctx, path);
    case 12: {
      VmdbResult rc = Vmdb_RegisterCallback(ctx, path, who >> 1 & 7, nullptr);
      // Delivery is asked for twice, once while updates are held and once after the hold is
      // lifted, whether or not the registration succeeded.
      Vmdb_HoldUpdates(ctx, 1);
      Vmdb_DeliverUpdates(ctx);
      Vmdb_HoldUpdates(ctx, 0);
      Vmdb_DeliverUpdates(ctx);
      return rc;
    }
    default: {
      // The typed reads run on whatever type the path has and their results are ignored; only the
      // final conditional set decides the step's result.
      int64_t i64 = 0;
      uint8_t b = 0;
      Vmdb_GetInt64(ctx, path, &i64);
      Vmdb_GetBool(ctx, path, &b);
      unsigned char bin[8];
      int size = sizeof bin;
      Vmdb_GetBinary(ctx, path, bin, &size);
      Vmdb_TestExists(ctx, path);
      uint8_t changed = 0;
      return Vmdb_SetIfDifferent(ctx, path, value, &changed);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Session s;
  Check(VmdbDb_AllocOnHeap(&s.db) == VMDB_S_OK);
  VmdbSchemaCtx sc;
  VmdbSchemaCtx_Start(&sc, s.db);
  VmdbSchema_RunSteps(&sc, "fuzz", kSteps, std::size(kSteps));
  Check(VmdbSchemaCtx_Finish(&sc, "fuzz", 31) == VMDB_S_OK);
  for (VmdbCtx *&ctx : s.ctx) {
    Check(VmdbCtx_AllocNoUser(s.db, &ctx) == VMDB_S_OK);
    // Gives each context an update callback that does nothing, so the registrations made by
    // operation 12 have somewhere to deliver.
    Vmdb_SetCtxOption(ctx, VMDB_CTXOPT_UPDATE_CB, reinterpret_cast<uintptr_t>(&Ignore));
  }

  Reader in{data, size};
  // The cap bounds the time for one input, since every step copies the whole store at least once.
  // A step begun on the last byte finishes on zeros.
  for (int steps = 0; in.More() && steps < 200; ++steps) {
    Snapshot before = Store(s.db);
    VmdbResult rc = Step(s, in);
    // A failure changes nothing in the store.
    if (rc < 0) Check(Store(s.db) == before);
    Check(VmdbDbIndexDisagreement(s.db) == nullptr);
  }

  // Open transactions are discarded and both contexts freed before the database is released, and
  // that release must return 0.
  for (VmdbCtx *ctx : s.ctx) {
    if (Vmdb_TxIsClosed(ctx) == 0) Vmdb_TxEnd(ctx, 0);
    VmdbCtx_Free(ctx);
  }
  Check(VmdbDb_Release(s.db) == 0);
  return 0;
}
