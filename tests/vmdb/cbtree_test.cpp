/*
 * Exercises the callback tree by registering paths, sending changes and checking which callbacks
 * and contexts turn pending. A fixture owns the tree, a set of contexts and their registrations,
 * and keeps two structures in step: the tree, and a linked list per context that is chained by
 * heap offsets. Registrations enter the tree before the list and leave the tree before their
 * memory is freed. MustHear answers the same question from the path text alone, which gives the
 * random test an independent result to compare with. The remaining tests cover pattern elements,
 * pruning, failed allocations and the dump format.
 */
#include "vmdb/cbtree.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/failing_alloc.h"
#include "support/log_capture.h"
#include "vmdb/rbtree.h"
#include "vmdb/vmdbcb.h"

namespace {

// Yields the components between slashes: "/vm/#/" gives "vm" at i = 1 and "#" at i = 4, then i = 6
// equals the size and the loop ends. The path must end in '/', because a failed find gives npos,
// and npos + 1 wraps to 0, which restarts the scan.
std::vector<std::string> Split(const std::string &path) {
  std::vector<std::string> out;
  size_t i = 1;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// One component of a registered path against one of a changed path: '#'
// stands for any "#x" element, "##" for any "##x" element.
bool ComponentMatches(const std::string &reg, const std::string &changed) {
  // Equality comes first, so a literal "#1" matches itself. The size tests below keep a bare "#"
  // or "##" from counting as an element, and the second-character test keeps "#" from taking
  // "##a".
  if (reg == changed) return true;
  if (reg == "#") return changed.size() > 1 && changed[0] == '#' && changed[1] != '#';
  if (reg == "##") return changed.size() > 2 && changed.compare(0, 2, "##") == 0;
  return false;
}

// Who must hear of a change, worked out without any tree.
bool MustHear(const std::string &regPath, int flags, const std::string &changed) {
  std::vector<std::string> r = Split(regPath), c = Split(changed);
  // A registration deeper than the change never hears it. Otherwise its components must match the
  // start of the changed path, and only VMDB_CB_BELOW accepts leftovers: "/vm/" hears "/vm/x/"
  // with the flag but not without it.
  if (r.size() > c.size()) return false;
  for (size_t i = 0; i < r.size(); ++i) {
    if (!ComponentMatches(r[i], c[i])) return false;
  }
  return r.size() == c.size() || (flags & VMDB_CB_BELOW) != 0;
}

// A database's worth of contexts and registrations around one tree.
class CbtreeFixture {
 public:
  explicit CbtreeFixture(const VmdbAllocator *a, int contexts = 3) : a_(a) {
    EXPECT_TRUE(CbtreeInit(a_, &tree_));
    for (int i = 0; i < contexts; ++i) {
      // Zeroed memory is a valid starting state: registrations at offset 0 is an empty list, and
      // ignoreOwnChanges starts off.
      states_.push_back(static_cast<VmdbCtxState *>(a_->calloc(a_, 1, sizeof(VmdbCtxState))));
    }
  }
  ~CbtreeFixture() {
    // Unregister unlinks the head, so the loop advances. All lists are emptied before any context
    // is freed, because Unlink searches every context.
    for (VmdbCtxState *s : states_) {
      while (s->registrations != 0) Unregister(Reg(s->registrations));
    }
    for (VmdbCtxState *s : states_) a_->free(a_, s);
    CbtreeFree(a_, &tree_);
    EXPECT_EQ(tree_, 0u);
  }

  VmdbRegistration *Reg(VmdbOffset o) const { return VmdbHeapPtr<VmdbRegistration>(a_, o); }
  VmdbCallback *Cb(const VmdbRegistration *r) const {
    return VmdbHeapPtr<VmdbCallback>(a_, r->callback);
  }
  const char *Path(const VmdbRegistration *r) const { return VmdbHeapPtr<const char>(a_, r->path); }
  // Builds a second view of the fixture's tree from its header offset, for calls that want a
  // PathTree. It owns nothing and must not outlive the fixture.
  PathTree Handle() const {
    PathTree h{};
    h.allocator = *a_;
    h.header = VmdbHeapPtr(a_, tree_);
    return h;
  }

  // Null when out of memory (then nothing stays registered).
  VmdbRegistration *Register(int ctx, const std::string &path, int flags) {
    VmdbCallback *cb = VmdbCallbackNew(a_, 0, flags);
    auto *r = static_cast<VmdbRegistration *>(a_->calloc(a_, 1, sizeof(VmdbRegistration)));
    char *p = VmdbHeapStrdup(a_, path.c_str());
    // The three allocations are checked together, so any of them may be the missing one, and the
    // others are released here.
    if (cb == nullptr || r == nullptr || p == nullptr) {
      VmdbCallbackFree(a_, cb);
      a_->free(a_, r);
      a_->free(a_, p);
      return nullptr;
    }
    // Both offsets must be set before the insert, since FreeReg finds the callback and the path
    // through them if the insert fails.
    r->callback = VmdbHeapOffset(a_, cb);
    r->path = VmdbHeapOffset(a_, p);
    r->pathLength = static_cast<uint32_t>(path.size());
    if (!CbtreeInsert(tree_, a_, p, r, states_[ctx])) {
      FreeReg(r);
      return nullptr;
    }
    // Linked only after the insert succeeded, so a context's list never names a registration that
    // the tree refused.
    r->next = states_[ctx]->registrations;
    states_[ctx]->registrations = VmdbHeapOffset(a_, r);
    return r;
  }

  void Unregister(VmdbRegistration *r) {
    // The removal looks the node up by the registration's own path, so it has to run while that
    // string is still allocated.
    EXPECT_TRUE(CbtreeRemove(tree_, a_, Path(r), r));
    Unlink(r);
    FreeReg(r);
  }

  void RemoveContext(int ctx) {
    VmdbCtxState *s = states_[ctx];
    // One call takes the whole list out of the tree, starting from its head. It must come before
    // the loop, which frees the registrations the call walks. A context with no registrations must
    // succeed too.
    EXPECT_TRUE(CbtreeRemoveContext(tree_, a_, Reg(s->registrations)));
    while (s->registrations != 0) {
      VmdbRegistration *r = Reg(s->registrations);
      // The successor is read before FreeReg releases the record that holds it.
      s->registrations = r->next;
      FreeReg(r);
    }
  }

  // Sends one change of the given path and returns the tree's result, where the tests expect 0 for
  // success. A negative ctx means that no context is named as the source.
  int Notify(int ctx, const std::string &path) {
    VmdbStatement *st = VmdbStatementNew(a_, 1, path.c_str(), "v", 1);
    int result = CbtreeNotify(tree_, a_, st, ctx < 0 ? nullptr : states_[ctx]);
    VmdbStatementFree(a_, st);
    return result;
  }

  VmdbOffset tree() const { return tree_; }
  VmdbCtxState *state(int i) { return states_[i]; }

 private:
  // Walks the links rather than the nodes, so removing the head and removing a middle entry are
  // the same assignment. The owning context is not passed in, hence the search through all of
  // them.
  void Unlink(VmdbRegistration *r) {
    VmdbOffset ro = VmdbHeapOffset(a_, r);
    for (VmdbCtxState *s : states_) {
      for (VmdbOffset *link = &s->registrations; *link != 0; link = &Reg(*link)->next) {
        if (*link == ro) {
          *link = r->next;
          return;
        }
      }
    }
  }
  void FreeReg(VmdbRegistration *r) {
    VmdbCallbackFree(a_, Cb(r));
    VmdbHeapFreeOffset(a_, r->path);
    a_->free(a_, r);
  }

  const VmdbAllocator *a_;
  VmdbOffset tree_ = 0;
  std::vector<VmdbCtxState *> states_;
};

// Static because fixtures keep the pointer for their whole life; repeated calls fill in the same
// object again.
const VmdbAllocator *ProcessHeap() {
  static VmdbAllocator a;
  VmdbAllocator_InitProcessHeap(&a);
  return &a;
}

TEST(Cbtree, ArrayPatternRegistrations) {
  CbtreeFixture f(ProcessHeap());
  VmdbRegistration *exact = f.Register(1, "/vm/#/runtime/", 0);
  VmdbRegistration *below = f.Register(1, "/vm/#/runtime/", VMDB_CB_BELOW);
  VmdbRegistration *top = f.Register(2, "/vm/", VMDB_CB_BELOW);
  // Expected answers per change. The first two registrations share a path, so only the "power"
  // row, one level deeper, tells them apart.
  struct Case {
    const char *path;
    bool exact, below, top;
  } cases[] = {
      {"/vm/#4d2a/runtime/", true, true, true},
      {"/vm/#4d2a/runtime/power/", false, true, true},
      {"/vm/#4d2a/other/", false, false, true},
      {"/vm/##4d2a/runtime/", false, false, true},
      {"/host/x/", false, false, false},
  };
  for (const Case &c : cases) {
    // A pending mark stays set until cleared, so without this a row would inherit the answers of
    // the row before.
    for (VmdbRegistration *r : {exact, below, top}) f.Cb(r)->pending = 0;
    ASSERT_EQ(f.Notify(0, c.path), 0);
    EXPECT_EQ(f.Cb(exact)->pending, c.exact) << c.path;
    EXPECT_EQ(f.Cb(below)->pending, c.below) << c.path;
    EXPECT_EQ(f.Cb(top)->pending, c.top) << c.path;
  }
  // The element's own node, made by a later registration, holds copies.
  f.Register(0, "/vm/#4d2a/runtime/power/", 0);
  f.Cb(exact)->pending = 0;
  ASSERT_EQ(f.Notify(0, "/vm/#4d2a/runtime/"), 0);
  EXPECT_EQ(f.Cb(exact)->pending, 1);
}

TEST(Cbtree, ContextThatIgnoresItsOwnChanges) {
  CbtreeFixture f(ProcessHeap());
  VmdbRegistration *own = f.Register(0, "/a/b/", 0);
  VmdbRegistration *other = f.Register(1, "/a/b/", 0);
  // The setting must silence both the callback's mark and the context's own, so both are checked.
  f.state(0)->ignoreOwnChanges = 1;
  ASSERT_EQ(f.Notify(0, "/a/b/"), 0);
  EXPECT_EQ(f.Cb(own)->pending, 0);
  EXPECT_EQ(f.state(0)->pending, 0);
  EXPECT_EQ(f.Cb(other)->pending, 1);
  EXPECT_EQ(f.state(1)->pending, 1);
  // Another context's change still reaches it.
  ASSERT_EQ(f.Notify(1, "/a/b/"), 0);
  EXPECT_EQ(f.Cb(own)->pending, 1);
}

TEST(Cbtree, RemovingAContextPrunesItsElements) {
  CbtreeFixture f(ProcessHeap());
  f.Register(0, "/vm/#1/x/", 0);
  f.Register(0, "/vm/#/state/", VMDB_CB_BELOW);
  f.Register(1, "/vm/#2/y/", 0);
  f.RemoveContext(0);
  PathTree h = f.Handle();
  // What is left: /vm/#2/y/ alone; #1 held only copies, and the pattern goes.
  EXPECT_EQ(PathTree_Find(&h, "/vm/#1/"), nullptr);
  EXPECT_EQ(PathTree_Find(&h, "/vm/#/"), nullptr);
  EXPECT_EQ(PathTree_Find(&h, "/vm/#2/state/"), nullptr);
  EXPECT_NE(PathTree_Find(&h, "/vm/#2/y/"), nullptr);
  // The three nodes are vm, #2 and y; the root is not counted.
  EXPECT_EQ(PathTree_NodeCount(&h), 3);
}

// Runs a fixed-seed mix of operations and compares each callback and context with what MustHear
// predicts.
TEST(Cbtree, MatchesBruteForceUnderRandomOperations) {
  std::mt19937 rng(2024);
  const char *regParts[] = {"vm", "x", "#", "##", "#1", "#2", "##a"};
  const char *changeParts[] = {"vm", "x", "#1", "#2", "#3", "##a", "##b"};
  auto makePath = [&](const char *const *parts, int maxDepth) {
    std::string p = "/";
    int depth = 1 + rng() % maxDepth;
    // The 7 is the length of both part arrays and must follow them if either changes. Changes go
    // to depth 5 and registrations to 4, so even the deepest registration can see a change below
    // it.
    for (int i = 0; i < depth; ++i) p += std::string(parts[rng() % 7]) + "/";
    return p;
  };
  CbtreeFixture f(ProcessHeap(), 4);
  f.state(3)->ignoreOwnChanges = 1;
  // The test's own record of a live registration. The pointer is valid only until the fixture
  // frees it, so each removal must also drop the entry here.
  struct Reg {
    VmdbRegistration *r;
    std::string path;
    int flags, ctx;
  };
  std::vector<Reg> regs;
  int heard = 0, notHeard = 0;
  for (int step = 0; step < 4000; ++step) {
    // Of ten values, 0 to 3 register and 4 or 5 unregister. A 6 drops a whole context, but only on
    // every fifth step, so that the tree has time to fill. Everything else notifies, including 4
    // and 5 when nothing is registered.
    int op = rng() % 10;
    if (op < 4) {
      Reg g{nullptr, makePath(regParts, 4), static_cast<int>(rng() % 2), static_cast<int>(rng() % 4)};
      g.r = f.Register(g.ctx, g.path, g.flags);
      ASSERT_NE(g.r, nullptr);
      regs.push_back(g);
    } else if (op < 6 && !regs.empty()) {
      size_t i = rng() % regs.size();
      f.Unregister(regs[i].r);
      regs.erase(regs.begin() + i);
    } else if (op == 6 && step % 5 == 0) {
      int ctx = rng() % 4;
      f.RemoveContext(ctx);
      std::erase_if(regs, [&](const Reg &g) { return g.ctx == ctx; });
    } else {
      std::string changed = makePath(changeParts, 5);
      int ctx = rng() % 4;
      for (Reg &g : regs) f.Cb(g.r)->pending = 0;
      for (int i = 0; i < 4; ++i) f.state(i)->pending = 0;
      ASSERT_EQ(f.Notify(ctx, changed), 0);
      bool statePending[4] = {};
      for (Reg &g : regs) {
        // Context 3 is the one that ignores its own changes, so its registrations are excused only
        // when it is also the source.
        bool expect = MustHear(g.path, g.flags, changed) && !(g.ctx == 3 && ctx == 3);
        // A context is expected to be pending as soon as one of its registrations is.
        statePending[g.ctx] = statePending[g.ctx] || expect;
        ++(expect ? heard : notHeard);
        ASSERT_EQ(f.Cb(g.r)->pending != 0, expect)
            << "registration " << g.path << " flags " << g.flags << " change " << changed
            << " step " << step;
      }
      for (int i = 0; i < 4; ++i) EXPECT_EQ(f.state(i)->pending != 0, statePending[i]);
    }
  }
  // The sequence must exercise both answers often.
  EXPECT_GT(heard, 1000);
  EXPECT_GT(notHeard, 1000);
  // Once the last registration goes, the copies made for array elements must have gone as well,
  // leaving a root with nothing under it.
  for (Reg &g : regs) f.Unregister(g.r);
  PathTree h = f.Handle();
  EXPECT_EQ(PathTree_NodeCount(&h), 0);
  EXPECT_EQ(PathTree_NodeSubtreeCount(&h, PathTree_Root(&h)), 0);
}

TEST(Cbtree, ChangeListsKeepTheLastValue) {
  CbtreeFixture f(ProcessHeap());
  VmdbRegistration *r = f.Register(0, "/a/", VMDB_CB_BELOW | VMDB_CB_KEEP_CHANGES);
  // Three changes of one path must collapse into a single entry in the callback's pending tree.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(f.Notify(1, "/a/b/"), 0);
  RbTree pending{};
  pending.allocator = *ProcessHeap();
  pending.header = VmdbHeapPtr(ProcessHeap(), f.Cb(r)->pendingTree);
  EXPECT_EQ(RbTree_Count(&pending), 1);
}

TEST(Cbtree, NotifyReturnsTheFirstFailure) {
  FailingAllocator fa;
  {
    CbtreeFixture f(fa.Get());
    VmdbRegistration *r = f.Register(0, "/a/", VMDB_CB_BELOW | VMDB_CB_KEEP_CHANGES);
    // Built before the failure is armed, so that the allocation which fails belongs to
    // CbtreeNotify. The same statement then serves for the retry.
    VmdbStatement *st = VmdbStatementNew(fa.Get(), 1, "/a/b/", "v", 1);
    fa.FailAt(1);
    EXPECT_EQ(CbtreeNotify(f.tree(), fa.Get(), st, nullptr), -7);
    fa.FailAt(0);
    // A failed notify must not leave the context marked as if it had something to deliver.
    EXPECT_EQ(f.state(0)->pending, 0);
    EXPECT_EQ(CbtreeNotify(f.tree(), fa.Get(), st, nullptr), 0);
    EXPECT_EQ(f.state(0)->pending, 1);
    EXPECT_EQ(f.Cb(r)->pending, 1);
    VmdbStatementFree(fa.Get(), st);
  }
  EXPECT_EQ(fa.Live(), 0u);
}

TEST(Cbtree, FailedInsertsLeaveNothingBehind) {
  FailingAllocator fa;
  // The paths differ in what the insert meets: a pattern that already exists, a new element beside
  // a pattern that applies to it, and a branch unrelated to either.
  for (const char *path : {"/vm/#/state/", "/vm/#3/cfg/x/", "/host/y/"}) {
    // Fails the first allocation, then the second, and so on, with a fresh fixture each time,
    // until Register completes without reaching the failure. Early values of n stop in Register's
    // own allocations, later ones inside CbtreeInsert.
    for (long n = 1;; ++n) {
      bool failed;
      {
        CbtreeFixture f(fa.Get());
        f.Register(0, "/vm/#/state/", 0);
        f.Register(1, "/vm/#1/", VMDB_CB_BELOW);
        f.Register(1, "/vm/#2/cfg/", 0);
        PathTree h = f.Handle();
        int nodes = PathTree_NodeCount(&h);
        fa.FailAt(n);
        VmdbRegistration *r = f.Register(2, path, 0);
        failed = fa.Failed();
        fa.FailAt(0);
        if (failed) {
          EXPECT_EQ(r, nullptr);
          EXPECT_EQ(PathTree_NodeCount(&h), nodes) << path << " failing at " << n;
          // Nothing left in the tree points at the freed registration.
          for (const char *changed : {"/vm/#1/state/", "/vm/#3/cfg/x/", "/host/y/"}) {
            EXPECT_EQ(f.Notify(0, changed), 0);
          }
          // Context 2 owns only the refused registration, so a mark here could come from nothing
          // else.
          EXPECT_EQ(f.state(2)->pending, 0);
        }
      }
      ASSERT_EQ(fa.Live(), 0u) << path << " failing at " << n;
      if (!failed) break;
    }
  }
}

TEST(Cbtree, DumpWritesOneLinePerNode) {
  LogCapture capture;
  CbtreeFixture f(ProcessHeap());
  VmdbRegistration *r = f.Register(0, "/a/#/", 0);
  PathTree h = f.Handle();
  CbtreeDump(&h);
  std::string text = capture.Text();
  char expect[128];
  // Each level indents by two spaces, so "#" at depth two gets four. A node with a registration
  // also lists its path and callback address, which is why the expected line is formatted at run
  // time.
  snprintf(expect, sizeof expect, "    #(1)  [ /a/#/,%p ]\n", static_cast<void *>(f.Cb(r)));
  EXPECT_NE(text.find("(1) \n"), std::string::npos) << text;
  EXPECT_NE(text.find("  a(1) \n"), std::string::npos) << text;
  EXPECT_NE(text.find(expect), std::string::npos) << text;
  EXPECT_NE(text.find("Size = 2\n"), std::string::npos) << text;
}

}  // namespace
