// Random sets, unsets, reads and transactions from two contexts, checked
// after every step against a plain map model of the store: values,
// versions, tombstones, stale-data refusals (reads included), paths through
// a fixed and a variable link, the branches of a one-of node, and the
// change lists delivered from the Poll loop, including a registration that
// waits while its context holds updates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/vmdb_fixture.h"
#include "vmdb/vmdbint.h"

namespace {

// A tuple with hasValue false is a tombstone: the value is gone but the version stays, so the next
// set continues the count. A path set at version 1 and unset at 2 comes back at 3.
struct ModelTuple {
  bool hasValue;
  std::string value;
  uint64_t version;
};

// One path's pending operation in a transaction. The version is the one a commit would give the
// path, fixed when the path is first touched and kept through later operations on it.
struct ModelEntry {
  int op;
  std::string value;
  uint64_t version;
  bool hasValue;
};

struct ModelTx {
  bool open = false;
  // Set by sets and unsets but not by reads, so a transaction that only read commits without any
  // version check.
  bool changed = false;
  std::map<std::string, ModelEntry> entries;
};

// Carries no hasValue: an unset is told by its op, with an empty value. PumpAndCheck builds
// delivered changes the same way so that the two compare equal.
struct ModelChange {
  int op;
  std::string value;
  uint64_t version;
  bool operator==(const ModelChange &o) const {
    return op == o.op && value == o.value && version == o.version;
  }
};

const char *const kLeaves[] = {"/t/name/",           "/t/config/port/",
                               "/t/items/#1/label/", "/t/items/#1/size/",
                               "/t/items/#2/label/", "/t/items/#2/size/"};
const char *const kElements[] = {"/t/items/#1/", "/t/items/#2/"};
const char *const kElementLeaves[] = {"label/", "size/"};

// Tests whether the last component starts with '#'. The path must end in a slash: for
// "/t/items/#1/", end is 11, start is 9 and path[9] is '#', while "/t/items/#1/size/" ends in
// "size" and gives false.
bool IsElement(const std::string &path) {
  size_t end = path.size() - 1;
  size_t start = path.rfind('/', end - 1) + 1;
  return path[start] == '#';
}

// Looks at the path as named, before links are followed, so "/t/current/size/" gets a number just
// as the element's own size leaf does.
bool IsInt(const std::string &path) {
  return path.find("/size/") != std::string::npos || path.find("/port/") != std::string::npos ||
         path.find("/level/") != std::string::npos;
}

// Paths the operations name: the plain leaves, the same port through the
// fixed link, the variable link and paths through it, the one-of node and
// the leaves of its branches.
const char *const kPaths[] = {
    "/t/name/",           "/t/config/port/",      "/t/items/#1/label/",  "/t/items/#1/size/",
    "/t/items/#2/label/", "/t/items/#2/size/",    "/t/settings/port/",   "/t/current/",
    "/t/current/label/",  "/t/current/size/",     "/t/mode/",            "/t/mode/simple/level/",
    "/t/mode/fancy/style/", "/t/mode/fancy/extra/",
};
// Resolve compares and cuts with this string's length written as 11, and CheckOneOf uses 8 for
// kMode. A change to either string must change those numbers too.
const char *const kCurrent = "/t/current/";
const char *const kMode = "/t/mode/";

// The declared defaults of the paths read.
std::string DefaultOf(const std::string &path) {
  // Expects a resolved path: Get follows the links first, so a size read through the variable link
  // finds the "/size/" default here.
  if (path == "/t/name/") return "anon";
  if (path == "/t/config/port/") return "80";
  if (path.find("/size/") != std::string::npos) return "0";
  if (path == "/t/mode/simple/level/") return "1";
  if (path == "/t/mode/fancy/style/") return "plain";
  if (path == "/t/mode/fancy/extra/") return "1";
  return "";
}

// A link value as stored (relative to the link node) and as read.
std::string StoredLink(const std::string &target) {
  char buf[VMDB_PATH_BUF_SIZE];
  // A null result, where no relative form could be made, is stored as an empty string.
  const char *r = VmdbPathMakeRelativeKeepLeaf(target.c_str(), kCurrent, buf);
  return r != nullptr ? r : "";
}
std::string ReadLink(const std::string &stored) {
  char buf[VMDB_PATH_BUF_SIZE];
  return VmdbPath_Join(kCurrent, stored.c_str(), buf) == VMDB_S_OK ? buf : "";
}

struct ModelRead {
  VmdbResult rc;
  std::string value;
};

// Set, Unset and Get each resolve the path, check the one-of rule and then stage entries in a
// ModelTx; the store changes only in Commit. Reads made on the way stay staged even when the
// operation is then refused, and so take part in the later version check.
class Model {
 public:
  // Stages what the engine stages for one operation.
  void StageSet(ModelTx *tx, const std::string &path, const std::string &value) {
    // An existing entry, even one from a read, becomes a set but keeps its version. If a path at
    // version 3 was read, the entry says 4; should the other context commit 4 meanwhile, the
    // commit wants 5 and the set is refused as stale.
    auto it = tx->entries.find(path);
    if (it != tx->entries.end()) {
      it->second.op = VMDB_OP_SET;
      it->second.value = value;
      it->second.hasValue = true;
    } else {
      tx->entries[path] = {VMDB_OP_SET, value, NextVersion(path), true};
    }
    tx->changed = true;
  }
  void StageUnset(ModelTx *tx, const std::string &path) {
    // Without an entry, only a path with a tuple or an element is staged. A tombstone counts as a
    // tuple, so unsetting it again is a change with a new version, while a path never stored
    // leaves the transaction untouched.
    auto it = tx->entries.find(path);
    if (it != tx->entries.end()) {
      it->second.op = VMDB_OP_UNSET;
      it->second.value.clear();
      it->second.hasValue = false;
      tx->changed = true;
    } else if (store.count(path) != 0 || IsElement(path)) {
      tx->entries[path] = {VMDB_OP_UNSET, "", NextVersion(path), false};
      tx->changed = true;
    }
  }
  // A read inside a transaction is recorded with the version it expects.
  void StageGet(ModelTx *tx, const std::string &path) {
    // The first touch decides: a later read must not refresh the version, or a commit by the other
    // context between the two reads would go unnoticed.
    if (tx->entries.count(path) != 0) return;
    auto it = store.find(path);
    bool has = it != store.end() && it->second.hasValue;
    tx->entries[path] = {VMDB_OP_GET, has ? it->second.value : "", NextVersion(path), has};
  }
  // The stored value a context sees (its transaction's first).
  bool View(const ModelTx *tx, const std::string &path, std::string *value) const {
    // An entry hides the store even when it is an unset, and a recorded read keeps returning the
    // value it first saw.
    auto e = tx->entries.find(path);
    if (e != tx->entries.end()) {
      *value = e->second.value;
      return e->second.hasValue;
    }
    auto it = store.find(path);
    bool has = it != store.end() && it->second.hasValue;
    *value = has ? it->second.value : "";
    return has;
  }

  // Follows the links of a named path to the node it addresses: the fixed
  // one directly, the variable one through its value (read, so recorded).
  VmdbResult Resolve(ModelTx *tx, const std::string &path, std::string *out) {
    // The prefix is 12 characters long, so "/t/settings/port/" becomes "/t/config/port/". This
    // link has no stored value, hence no read to record.
    if (path.compare(0, 12, "/t/settings/") == 0) {
      *out = "/t/config/" + path.substr(12);
      return 0;
    }
    // Only paths below the link are followed. The link's own path, exactly 11 characters, falls
    // through and addresses the link node itself.
    if (path.compare(0, 11, kCurrent) == 0 && path.size() > 11) {
      // Recording the link's value makes the commit stale if the other context sets or unsets the
      // link before it.
      StageGet(tx, kCurrent);
      std::string stored;
      if (!View(tx, kCurrent, &stored)) return VMDB_E_NULL_XREF;
      *out = ReadLink(stored) + path.substr(11);
      return 0;
    }
    *out = path;
    return 0;
  }
  // A path below the one-of node must lie in the selected branch unless it
  // holds a value itself.
  VmdbResult CheckOneOf(ModelTx *tx, const std::string &path) {
    if (path.compare(0, 8, kMode) != 0 || path.size() == 8) return 0;
    std::string own;
    // A leaf with a value passes without reading the one-of node, so no dependence on the
    // selection is recorded for it.
    if (View(tx, path, &own)) return 0;
    StageGet(tx, kMode);
    std::string selected;
    bool has = View(tx, kMode, &selected);
    // For "/t/mode/simple/level/" the next slash is at 14, so 14 - 8 = 6 characters give "simple".
    std::string branch = path.substr(8, path.find('/', 8) - 8);
    return has && selected == branch ? 0 : VMDB_E_ONEOF;
  }
  // The unset of a subtree: every node with a value, a tombstone or an entry.
  void StageUnsetTree(ModelTx *tx, const std::string &root) {
    // Paths are collected before anything is staged, because staging adds to the entries being
    // walked. A path in both store and entries appears twice until the sort and unique below.
    std::vector<std::string> nodes = {root};
    for (const auto &[p, t] : store) {
      if (p.size() > root.size() && p.compare(0, root.size(), root) == 0) nodes.push_back(p);
    }
    for (const auto &[p, e] : tx->entries) {
      if (p.size() > root.size() && p.compare(0, root.size(), root) == 0) nodes.push_back(p);
    }
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    for (const std::string &p : nodes) {
      // The root is always in the list, so it is tested here as well: it may have neither a tuple
      // nor an entry.
      if (store.count(p) != 0 || tx->entries.count(p) != 0) StageUnset(tx, p);
    }
  }

  // Vmdb_Set inside a transaction: the result, with what it staged.
  VmdbResult Set(ModelTx *tx, const std::string &named, const std::string &value) {
    std::string path;
    VmdbResult rc = Resolve(tx, named, &path);
    if (rc == 0) rc = CheckOneOf(tx, path);
    if (rc != 0) return rc;
    std::string stored = value;
    if (path == kCurrent) stored = StoredLink(value);
    if (path == kMode) {
      // Selecting another branch unsets the node and everything below it, and the StageSet at the
      // end turns the node's own entry back into a set. Setting the branch already selected leaves
      // its leaves alone but still raises the node's version.
      StageGet(tx, kMode);
      std::string current;
      View(tx, kMode, &current);
      if (current != value) StageUnsetTree(tx, kMode);
    }
    StageSet(tx, path, stored);
    return 0;
  }
  VmdbResult Unset(ModelTx *tx, const std::string &named) {
    std::string path;
    VmdbResult rc = Resolve(tx, named, &path);
    if (rc == 0) rc = CheckOneOf(tx, path);
    if (rc != 0) return rc;
    StageUnsetTree(tx, path);
    return 0;
  }
  // Vmdb_Get: 0 and a stored value, 1 and the default.
  ModelRead Get(ModelTx *tx, const std::string &named) {
    std::string path;
    VmdbResult rc = Resolve(tx, named, &path);
    if (rc == 0) rc = CheckOneOf(tx, path);
    if (rc != 0) return {rc, ""};
    // The read is staged before View, so the value comes from the entry and the path is
    // version-checked at commit even when only the default is returned.
    StageGet(tx, path);
    std::string value;
    if (!View(tx, path, &value)) return {1, DefaultOf(path)};
    return {0, path == kCurrent ? ReadLink(value) : value};
  }
  // The element is staged whether or not anything lies below it, so this always marks the
  // transaction changed. Leaves join only if they have a tuple or an entry.
  void StageUnsetElement(ModelTx *tx, const std::string &element) {
    StageUnset(tx, element);
    for (const char *leaf : kElementLeaves) {
      std::string p = element + leaf;
      if (store.count(p) != 0 || tx->entries.count(p) != 0) StageUnset(tx, p);
    }
  }

  // Commits like the engine: checks every version first, then applies the
  // unsets of plain nodes, the unsets of elements and the sets, each group
  // in path order. Returns the expected result.
  VmdbResult Commit(ModelTx *tx) {
    // The transaction is emptied whether the commit succeeds or is refused, so the caller can use
    // it again at once.
    VmdbResult result = 0;
    if (tx->changed) {
      std::vector<std::pair<std::string, ModelEntry>> order;
      for (int group = 0; group < 3; ++group) {
        for (const auto &[path, e] : tx->entries) {
          // Reads fall into group 2 with the sets. Sets must follow element unsets: a label set
          // again after its element was unset in the same transaction would otherwise be erased
          // with the element.
          int g = e.op != VMDB_OP_UNSET ? 2 : IsElement(path) ? 1 : 0;
          if (g == group) order.emplace_back(path, e);
        }
      }
      for (const auto &[path, e] : order) {
        auto it = store.find(path);
        uint64_t want = it == store.end() ? 1 : it->second.version + 1;
        // No entry is applied until all are checked, so one stale path refuses the whole
        // transaction. An element itself never has a tuple in the store, so its wanted version is
        // always 1.
        if (e.version != want) result = VMDB_E_STALE_DATA;
      }
      if (result == 0) {
        for (const auto &[path, e] : order) {
          if (e.op == VMDB_OP_GET) continue;
          if (e.op == VMDB_OP_SET) {
            store[path] = {true, e.value, e.version};
          } else if (IsElement(path)) {
            // Erases the element's leaves together with the tombstones that group 0 just wrote.
            // Their version count is lost, so a leaf set in a later transaction starts at 1 again.
            for (auto it = store.lower_bound(path);
                 it != store.end() && it->first.compare(0, path.size(), path) == 0;) {
              it = store.erase(it);
            }
          } else {
            store[path] = {false, "", e.version};
          }
          // Both contexts expect the change, the writer included. A later commit to the same path
          // overwrites it, so only the last change before a pump is expected.
          for (auto &pending : expected) pending[path] = {e.op, e.value, e.version};
          if (path.compare(0, 10, "/t/items/#") == 0) held[path] = {e.op, e.value, e.version};
        }
      }
    }
    *tx = ModelTx{};
    return result;
  }

  std::map<std::string, ModelTuple> store;
  // One map for each context, in the order of ctx_ and rec_, holding the changes committed since
  // the last PumpAndCheck.
  std::map<std::string, ModelChange> expected[2];
  // What b's held registration on /t/items/#/ has still to receive.
  std::map<std::string, ModelChange> held;

 private:
  uint64_t NextVersion(const std::string &path) {
    // Tombstones count here: the version restarts at 1 only where no tuple is left.
    auto it = store.find(path);
    return it == store.end() ? 1 : it->second.version + 1;
  }
};

// Context b has two registrations feeding one recorder; this cookie tells the deliveries of the
// second from those of the first.
void *const kHeldCookie = reinterpret_cast<void *>(static_cast<uintptr_t>(2));

class ModelTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    ASSERT_EQ(f_.setupResult, 0);
    ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "/t/", 3, nullptr), 0);
    ASSERT_EQ(Vmdb_RegisterCallback(f_.b, "/t/", 3, nullptr), 0);
    ASSERT_EQ(Vmdb_RegisterCallback(f_.b, "/t/items/#/", 7, kHeldCookie), 0);
    ctx_[0] = f_.a;
    ctx_[1] = f_.b;
    rec_[0] = &f_.recA;
    rec_[1] = &f_.recB;
  }

  // The store holds exactly the model's tuples below /t/.
  void CheckStore(int step) {
    std::map<std::string, ModelTuple> actual;
    // The lock is held until every key and value has been copied into strings, since the tree is
    // walked in place.
    VmdbDb_Lock(f_.db);
    RbTree tuples = VmdbDbTupleTree(f_.db);
    for (RbTreeNode *n = RbTree_LowerBound(&tuples, "/t/"); n != nullptr;
         n = RbTree_Next(&tuples, n)) {
      std::string key = RbTree_Key(&tuples, n);
      // Keys come in order from the lower bound of "/t/", so the first key without that prefix
      // ends the range.
      if (key.compare(0, 3, "/t/") != 0) break;
      auto *t = VmdbDbPtr<VmdbTuple>(f_.db, n->value);
      const char *v = VmdbDbStr(f_.db, t->value);
      actual[key] = {t->hasValue != 0, v != nullptr ? v : "", t->version};
    }
    VmdbDb_Unlock(f_.db);
    // Equal sizes, with every wanted path found below, prove that there are no extra tuples. As
    // this also runs after operations staged in an open transaction, it shows that they do not
    // reach the store early.
    ASSERT_EQ(actual.size(), model_.store.size()) << "step " << step;
    for (const auto &[path, want] : model_.store) {
      auto it = actual.find(path);
      ASSERT_NE(it, actual.end()) << path << " step " << step;
      EXPECT_EQ(it->second.hasValue, want.hasValue) << path << " step " << step;
      EXPECT_EQ(it->second.version, want.version) << path << " step " << step;
      if (want.hasValue) {
        EXPECT_EQ(it->second.value, want.value) << path << " step " << step;
      }
    }
    // And reads through a third context agree.
    for (const char *leaf : kLeaves) {
      char *value = nullptr;
      // This context has no transaction open, so it sees committed values only. A return of 1
      // means that no value is stored.
      VmdbResult ret = Vmdb_GetAlloc(f_.c, nullptr, leaf, &value);
      auto it = model_.store.find(leaf);
      if (it != model_.store.end() && it->second.hasValue) {
        EXPECT_EQ(ret, 0) << leaf << " step " << step;
        EXPECT_EQ(value != nullptr ? std::string(value) : "<null>", it->second.value)
            << leaf << " step " << step;
      } else {
        EXPECT_EQ(ret, 1) << leaf << " step " << step;
      }
      free(value);
    }
  }

  void PumpAndCheck(int step) {
    f_.Pump();
    std::map<std::string, ModelChange> gotHeld;
    for (const VmdbDelivery &d : rec_[1]->deliveries) {
      if (d.cookie != kHeldCookie) continue;
      for (const VmdbChange &c : d.changes) {
        // Lists are merged by path with the last one winning, to match how the model overwrites
        // its pending changes.
        gotHeld[c.path] = {c.op, c.hasValue ? c.value : "", c.version};
      }
    }
    // While b holds updates nothing may arrive for this registration, and model_.held is kept so
    // that it goes on collecting until a pump after the last release.
    if (holds_ > 0) {
      EXPECT_TRUE(gotHeld.empty()) << "delivered while held, step " << step;
    } else {
      EXPECT_EQ(gotHeld.size(), model_.held.size()) << "held registration, step " << step;
      for (const auto &[path, want] : model_.held) {
        auto it = gotHeld.find(path);
        ASSERT_NE(it, gotHeld.end()) << path << " held, step " << step;
        EXPECT_TRUE(it->second == want) << path << " held, step " << step;
      }
      model_.held.clear();
    }
    for (int i = 0; i < 2; ++i) {
      std::map<std::string, ModelChange> got;
      for (const VmdbDelivery &d : rec_[i]->deliveries) {
        ASSERT_TRUE(d.hasList);
        if (d.cookie == kHeldCookie) continue;
        std::map<std::string, int> seen;
        for (const VmdbChange &c : d.changes) {
          // A path may recur in separate lists but not within one, so the count starts anew for
          // each delivery.
          EXPECT_EQ(++seen[c.path], 1) << "path twice in one list: " << c.path;
          got[c.path] = {c.op, c.hasValue ? c.value : "", c.version};
        }
      }
      EXPECT_EQ(got.size(), model_.expected[i].size()) << "context " << i << " step " << step;
      for (const auto &[path, want] : model_.expected[i]) {
        auto it = got.find(path);
        ASSERT_NE(it, got.end()) << path << " context " << i << " step " << step;
        EXPECT_TRUE(it->second == want)
            << path << " context " << i << " step " << step << ": op " << it->second.op
            << " value " << it->second.value << " v" << it->second.version << " want op "
            << want.op << " value " << want.value << " v" << want.version;
      }
      model_.expected[i].clear();
      rec_[i]->Clear();
    }
  }

  VmdbFixture f_;
  Model model_;
  ModelTx tx_[2];
  VmdbCtx *ctx_[2] = {};
  VmdbRecorder *rec_[2] = {};
  int holds_ = 0;  // b's hold count
};

TEST_P(ModelTest, RandomOperationsMatchTheModel) {
  std::mt19937 rng(GetParam());
  // Yields 0 to n - 1. All choices come from the seeded generator, so a failing seed and step can
  // be run again.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  int stale = 0;
  int commits = 0;
  int reads = 0;
  std::map<VmdbResult, int> refusals;  // by code: the link and one-of paths must be hit
  for (int step = 0; step < 1500; ++step) {
    int i = pick(2);
    VmdbCtx *ctx = ctx_[i];
    ModelTx *tx = &tx_[i];
    int what = pick(100);
    // The bounds on what are weights out of 100: 30 for a set, 10 for an unset, 6 for an element
    // unset, 10 for a read, 12 to begin, 14 to commit, 4 to abort, 4 to hold or release and 10 to
    // pump.
    if (what < 30) {
      // The 14 here and in the unset and read steps is the number of entries in kPaths; a new path
      // is not picked until it is raised.
      std::string path = kPaths[pick(14)];
      std::string value;
      if (path == kMode) {
        value = pick(2) ? "simple" : "fancy";
      } else if (path == kCurrent) {
        value = pick(2) ? "/t/items/#1" : "/t/items/#2";
      } else if (path == "/t/mode/fancy/extra/") {
        value = pick(2) ? "1" : "0";
      } else {
        value = IsInt(path) ? std::to_string(pick(1000)) : "s" + std::to_string(pick(50));
      }
      ModelTx own;
      // Outside a transaction the operation gets one of its own, committed at once unless refused.
      // The model runs first to give the result the engine must match.
      ModelTx *t = tx->open ? tx : &own;
      VmdbResult want = model_.Set(t, path, value);
      if (want == 0 && !tx->open) want = model_.Commit(&own);
      ASSERT_EQ(Vmdb_Set(ctx, path.c_str(), value.c_str()), want)
          << "set " << path << " step " << step;
      refusals[want]++;
    } else if (what < 40) {
      std::string path = kPaths[pick(14)];
      ModelTx own;
      ModelTx *t = tx->open ? tx : &own;
      VmdbResult want = model_.Unset(t, path);
      if (want == 0 && !tx->open) want = model_.Commit(&own);
      ASSERT_EQ(Vmdb_Unset(ctx, path.c_str()), want) << "unset " << path << " step " << step;
    } else if (what < 46) {
      std::string element = kElements[pick(2)];
      ModelTx own;
      model_.StageUnsetElement(tx->open ? tx : &own, element);
      VmdbResult want = tx->open ? 0 : model_.Commit(&own);
      ASSERT_EQ(Vmdb_Unset(ctx, element.c_str()), want) << "element unset step " << step;
    } else if (what < 56) {
      std::string path = kPaths[pick(14)];
      ModelTx own;
      // Outside a transaction the recorded read is dropped with own, since there is nothing to
      // commit.
      ModelRead want = model_.Get(tx->open ? tx : &own, path);
      char buf[VMDB_PATH_BUF_SIZE] = "";
      ASSERT_EQ(Vmdb_Get(ctx, path.c_str(), buf, sizeof buf), want.rc)
          << "get " << path << " step " << step;
      // Both 0, a stored value, and 1, a default, fill the buffer; for refusals only the code is
      // compared.
      if (want.rc >= 0) {
        EXPECT_EQ(std::string(buf), want.value) << "get " << path << " step " << step;
      }
      reads++;
      refusals[want.rc]++;
    } else if (what < 68) {
      if (tx->open) continue;
      ASSERT_EQ(Vmdb_TxBegin(ctx), 0);
      tx->open = true;
    } else if (what < 82) {
      if (!tx->open) continue;
      VmdbResult want = model_.Commit(tx);
      ASSERT_EQ(Vmdb_TxEnd(ctx, 1), want) << "commit step " << step;
      commits++;
      if (want == VMDB_E_STALE_DATA) stale++;
    } else if (what < 86) {
      if (!tx->open) continue;
      *tx = ModelTx{};
      ASSERT_EQ(Vmdb_TxEnd(ctx, 0), 0);
    } else if (what < 90) {
      // Holds nest up to 3: at 0 it must hold, at 3 it must release, and in between either is as
      // likely.
      bool hold = holds_ == 0 || (holds_ < 3 && pick(2) == 0);
      Vmdb_HoldUpdates(f_.b, hold ? 1 : 0);
      holds_ += hold ? 1 : -1;
      continue;
    } else {
      PumpAndCheck(step);
      // A fatal assertion in a helper returns only from that helper, so the test has to stop
      // itself.
      if (HasFatalFailure()) return;
      continue;
    }
    CheckStore(step);
    if (HasFatalFailure() || HasFailure()) return;
  }
  // Every hold is released first, so the final pump must deliver all that the held registration
  // still waits for.
  while (holds_ > 0) {
    Vmdb_HoldUpdates(f_.b, 0);
    holds_--;
  }
  PumpAndCheck(1500);
  // The sequences must have exercised conflicts and transactions.
  EXPECT_GT(commits, 20);
  // These floors keep the test from passing on sequences that never met a conflict, an unselected
  // branch or an empty link. The refusals map counts sets and reads by result, so its entry for 0
  // counts successes.
  EXPECT_GT(stale, 0);
  EXPECT_GT(reads, 50);
  EXPECT_GT(refusals[VMDB_E_ONEOF], 0);
  EXPECT_GT(refusals[VMDB_E_NULL_XREF], 0);
  EXPECT_GT(refusals[0], 100);
}

// Each seed is a separate test with its own fixture and its own sequence of 1500 steps.
INSTANTIATE_TEST_SUITE_P(Seeds, ModelTest, ::testing::Values(1u, 7u, 42u, 2024u));

}  // namespace
