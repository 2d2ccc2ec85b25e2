// The configuration mapping's engine: the Dictionary accessor, the
// enumeration tables, the leaf operations in both directions and the
// device finder, on a small schema of its own.
#include "vmcfg/vmdbvmcfg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/msg.h"
#include "support/log_capture.h"
#include "support/vmcfg_fixture.h"
#include "support/vmcfg_ops_double.h"
#include "vmcfg/vmdbvmcfgdrv.h"
#include "vmdb/vmdbschemactx.h"

namespace {

using namespace VmdbSchemaRow;

const char *const kStart[] = {"none", "poweron", "softpoweron", nullptr};
const char *const kPrio[] = {"high", "normal", "low", nullptr};
const char *const kMouse[] = {"autodetect", "ps2", "msc", nullptr};

constexpr int NONE = VMDB_TYPE_NONE;
constexpr int STR = VMDB_TYPE_STRING;
constexpr int INT = VMDB_TYPE_INT;
constexpr int BOOL = VMDB_TYPE_BOOL;
constexpr int ONEOF = VMDB_TYPE_ONEOF;

const VmdbSchemaStep kSteps[] = {
    Node(1, "t", NONE), Down(1),
    Node(2, "s", STR),
    Node(3, "sd", STR, "dflt"),
    Node(4, "i", INT, "5"),
    Node(5, "b", BOOL, "1"),
    Enum(6, "start", kStart, "none"),
    Enum(7, "prio", kPrio, "normal"),
    Enum(8, "mouse", kMouse, "autodetect"),
    Node(9, "emu", ONEOF), Down(9),
    Node(10, "vlance", NONE),
    Node(11, "orknet", NONE),
    Up(12),
    Node(13, "dev", NONE), Down(13),
    Node(14, "#", NONE), Down(14),
    Node(15, "present", BOOL, "1"),
    Node(16, "class", ONEOF), Down(16),
    Node(17, "nic", NONE), Down(17),
    Node(18, "ix", INT, "0"),
    Up(19),
    Node(20, "scsiDev", NONE), Down(20),
    Node(21, "ctlrIx", INT, "0"),
    Node(22, "ix", INT, "0"),
    Up(23),
    Up(24), Up(25), Up(26), Up(27),
};

VmdbResult Declare(VmdbDb *db) {
  VmdbSchemaCtx ctx;
  VmdbSchemaCtx_Start(&ctx, db);
  VmdbSchema_RunSteps(&ctx, "tests/vmcfg/engineSchema", kSteps, std::size(kSteps));
  return VmdbSchemaCtx_Finish(&ctx, "tests/vmcfg/engineSchema", 28);
}

// Both accessors over the same configuration text.
struct Accessors {
  Dictionary *dict = Dictionary_Create();
  VmdbVmCfgOps dictOps{};
  VmCfgIpcOpsDouble ipc;
  Accessors() { VmdbVmCfg_DictOpsInit(&dictOps, dict); }
  ~Accessors() { Dictionary_Destroy(dict); }
  void Put(const char *line) {
    Dictionary_SetFromString(dict, line, DICT_LEVEL_PREFFILE, false, false);
    Dictionary_SetFromString(ipc.running, line, DICT_LEVEL_PREFFILE, false, false);
  }
  std::vector<const VmdbVmCfgOps *> Both() const { return {&dictOps, &ipc.ops}; }
};

const char *Name(const VmdbVmCfgOps *ops, const Accessors &a) {
  return ops == &a.dictOps ? "dictionary" : "ipc";
}

class VmCfgEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(db_.setupResult, 0);
    db_.Changes();
  }
  VmCfgDb db_{Declare, "/t/"};
};

/*
 * The Dictionary accessor.
 */

// Counts what library code posts to the user instead of showing it (the
// built-in callbacks would wait for a key press).
class PostCounter {
 public:
  PostCounter() {
    Msg_GetCallbacks(&saved_);
    MsgCallbacks cb = saved_;
    cb.post = [](int, const char *, const char *) { ++posts; };
    cb.post2 = cb.post;
    Msg_SetCallbacks(&cb);
    posts = 0;
  }
  ~PostCounter() { Msg_SetCallbacks(&saved_); }
  static inline int posts = 0;

 private:
  MsgCallbacks saved_{};
};

// A number or a boolean that does not parse reads as the caller's default,
// with one log line and nothing shown to the user; a new value replaces
// it, again without a word to the user.
TEST(VmCfgDictOps, AValueThatDoesNotParseReadsAsTheDefaultWithOneLogLine) {
  Dictionary *dict = Dictionary_Create();
  Dictionary_SetAnyF(dict, "abc", "%s", "memsize");
  Dictionary_SetAnyF(dict, "maybe", "%s", "gui.exitAtPowerOff");
  Dictionary_SetAnyF(dict, "0x40", "%s", "good.number");
  VmdbVmCfgOps ops;
  VmdbVmCfg_DictOpsInit(&ops, dict);
  PostCounter posts;
  LogCapture log;
  EXPECT_EQ(ops.getLong(ops.context, 32, "memsize"), 32);
  EXPECT_EQ(log.Count("memsize"), 1u) << log.Text();
  EXPECT_EQ(log.Count("\"abc\""), 1u) << log.Text();
  EXPECT_EQ(ops.getBool(ops.context, 1, "gui.exitAtPowerOff"), 1);
  EXPECT_EQ(log.Count("gui.exitAtPowerOff"), 1u) << log.Text();
  EXPECT_EQ(ops.getLong(ops.context, 0, "good.number"), 64);
  // The texts stay as the file holds them.
  EXPECT_STREQ(Dictionary_GetText(dict, "memsize"), "abc");
  EXPECT_STREQ(Dictionary_GetText(dict, "good.number"), "0x40");
  ops.setLong(ops.context, 64, "memsize");
  ops.setBool(ops.context, 0, "gui.exitAtPowerOff");
  EXPECT_EQ(ops.getLong(ops.context, 32, "memsize"), 64);
  EXPECT_EQ(ops.getBool(ops.context, 1, "gui.exitAtPowerOff"), 0);
  // A raw text over an entry that a typed read or set left typed.
  EXPECT_EQ(ops.getLong(ops.context, 5, "absent.number"), 5);
  ops.setRaw(ops.context, "five", "absent.number");
  ops.setRaw(ops.context, "no boolean", "gui.exitAtPowerOff");
  EXPECT_STREQ(Dictionary_GetText(dict, "absent.number"), "five");
  EXPECT_EQ(PostCounter::posts, 0);
  EXPECT_EQ(log.Count("invalid"), 2u) << log.Text();
  Dictionary_Destroy(dict);
}

TEST(VmCfgDictOps, FillsEveryWordOverTheDictionary) {
  Dictionary *dict = Dictionary_Create();
  VmdbVmCfgOps ops;
  memset(&ops, 0xff, sizeof ops);
  VmdbVmCfg_DictOpsInit(&ops, dict);
  EXPECT_EQ(ops.context, dict);
  EXPECT_TRUE(ops.getString && ops.setString && ops.getLong && ops.setLong && ops.getBool &&
              ops.setBool && ops.setRaw && ops.forEach);

  ops.setString(ops.context, "a b", "Key.One");
  ops.setLong(ops.context, -7, "key.two");
  ops.setBool(ops.context, 1, "key.three");
  ops.setRaw(ops.context, "TRUE", "key.raw");
  char *s = ops.getString(ops.context, "unused", "KEY.ONE");  // case ignored
  EXPECT_STREQ(s, "a b");
  free(s);
  EXPECT_EQ(ops.getLong(ops.context, 0, "key.two"), -7);
  EXPECT_EQ(ops.getBool(ops.context, 0, "key.three"), 1);
  EXPECT_EQ(ops.getBool(ops.context, 0, "key.raw"), 1);

  // A key is a key, never a format.
  ops.setString(ops.context, "pct", "odd%s%n.key");
  s = ops.getString(ops.context, nullptr, "odd%s%n.key");
  EXPECT_STREQ(s, "pct");
  free(s);

  // Missing keys: the default (copied), or null; each get adds a defaulted
  // entry that forEach shows only when asked.
  s = ops.getString(ops.context, "dflt", "missing.one");
  EXPECT_STREQ(s, "dflt");
  free(s);
  EXPECT_EQ(ops.getString(ops.context, nullptr, "missing.two"), nullptr);
  EXPECT_EQ(ops.getLong(ops.context, 42, "missing.three"), 42);
  EXPECT_EQ(ops.getBool(ops.context, 1, "missing.four"), 1);

  std::vector<std::string> seen;
  auto collect = [](const char *key, const char *, int index, void *data) {
    auto *v = static_cast<std::vector<std::string> *>(data);
    EXPECT_EQ(index, static_cast<int>(v->size()));
    v->push_back(key);
  };
  EXPECT_EQ(ops.forEach(ops.context, collect, &seen, 0), 5);
  EXPECT_EQ(seen, (std::vector<std::string>{"Key.One", "key.two", "key.three", "key.raw",
                                            "odd%s%n.key"}));
  seen.clear();
  EXPECT_EQ(ops.forEach(ops.context, collect, &seen, 1), 9);
  Dictionary_Destroy(dict);
}

/*
 * Enumeration tables.
 */

TEST(VmCfgEnumTables, TranslateBothWays) {
  struct Case {
    const VmdbVmCfgEnumMap *table;
    const char *cfg;       // read as (null: key missing)
    const char *vmdb;      // expected node value (null: nothing set)
  };
  const Case reads[] = {
      {VmdbVmCfgAutostartMap, "TRUE", "poweron"},
      {VmdbVmCfgAutostartMap, "Resume", "poweron"},
      {VmdbVmCfgAutostartMap, "bogus", "none"},
      {VmdbVmCfgAutostartMap, nullptr, "none"},
      {VmdbVmCfgAutostopMap, "SoftSuspend", "softsuspend"},
      {VmdbVmCfgPriorityMap, "idle", "low"},
      {VmdbVmCfgPriorityMap, nullptr, "normal"},
      {VmdbVmCfgMouseTypeMap, "Intellimouse Explorer PS/2", "explorerps2"},
      {VmdbVmCfgMouseTypeMap, "ps/2", "ps2"},
      {VmdbVmCfgMouseTypeMap, "trackball", nullptr},
      {VmdbVmCfgMouseTypeMap, nullptr, nullptr},
      {VmdbVmCfgUndopointActionMap, nullptr, "default"},
      {VmdbVmCfgUndopointActionMap, "AUTOREVERT", "autoRevert"},
      {VmdbVmCfgHotkeyMap, "true", "down"},
      {VmdbVmCfgHotkeyMap, "whatever", "unused"},
      {VmdbVmCfgDiskModeMap, "independent-nonpersistent", "independent-nonpersistent"},
      {VmdbVmCfgPipeEndPointMap, "Client", "client"},
      {VmdbVmCfgExpirationMap, "session", "session"},
      {VmdbVmCfgPowerTypeMap, "HARD", "hard"},
  };
  for (const Case &c : reads) {
    const char *got = VmdbVmCfgEnumToVmdb(c.table, c.cfg);
    EXPECT_STREQ(got, c.vmdb) << (c.cfg ? c.cfg : "(missing)");
  }
  const Case writes[] = {
      {VmdbVmCfgPriorityMap, "idle", "low"},
      {VmdbVmCfgHotkeyMap, "default", "unused"},
      {VmdbVmCfgMouseTypeMap, "mousesystems", "msc"},
      {VmdbVmCfgMouseTypeMap, "mousemanplusps/2", "mmanplusps2"},
      {VmdbVmCfgMouseTypeMap, "explorerps/2", "explorerps2"},
      {VmdbVmCfgAutostartMap, "poweron", "poweron"},
      {VmdbVmCfgUndopointActionMap, nullptr, "default"},  // fallback: no text
  };
  for (const Case &c : writes) {
    const VmdbVmCfgEnumMap *row = VmdbVmCfgEnumFindVmdb(c.table, c.vmdb);
    ASSERT_NE(row, nullptr) << c.vmdb;
    EXPECT_STREQ(row->cfgValue, c.cfg) << c.vmdb;
  }
  EXPECT_EQ(VmdbVmCfgEnumFindVmdb(VmdbVmCfgPriorityMap, "idle"), nullptr);  // exact, db side
  EXPECT_EQ(VmdbVmCfgEnumFindVmdb(VmdbVmCfgPriorityMap, "Low"), nullptr);
}

// Every database value a table can produce is one its node accepts, and
// every table has its end row.
TEST(VmCfgEnumTables, EndRowsAndNoEmptyTexts) {
  const VmdbVmCfgEnumMap *tables[] = {
      VmdbVmCfgAutostopMap,       VmdbVmCfgAutostartMap,   VmdbVmCfgPipeEndPointMap,
      VmdbVmCfgPriorityMap,       VmdbVmCfgExpirationMap,  VmdbVmCfgDiskModeMap,
      VmdbVmCfgUndopointActionMap, VmdbVmCfgMouseTypeMap,  VmdbVmCfgPowerTypeMap,
      VmdbVmCfgHotkeyMap};
  for (const VmdbVmCfgEnumMap *t : tables) {
    int rows = 0;
    int fallbacks = 0;
    for (const VmdbVmCfgEnumMap *r = t; r->vmdbValue != nullptr; ++r, ++rows) {
      EXPECT_NE(r->vmdbValue[0], '\0');
      if (r->cfgValue == nullptr) fallbacks++;
      if (r->cfgValue != nullptr) {
        EXPECT_NE(r->cfgValue[0], '\0');
      }
    }
    EXPECT_GT(rows, 1);
    EXPECT_LE(fallbacks, 1);
    EXPECT_EQ(t[rows].cfgValue, nullptr);
  }
}

/*
 * Set-only-when-different primitives.
 */

TEST(VmCfgStrEqual, NullAndEmptyAreEqualElseExact) {
  struct Case {
    const char *a, *b;
    int equal;
  } cases[] = {{nullptr, nullptr, 1}, {nullptr, "", 1}, {"", nullptr, 1}, {"", "", 1},
               {"x", nullptr, 0},     {nullptr, "x", 0}, {"x", "x", 1},    {"x", "X", 0},
               {"ab", "abc", 0}};
  for (const Case &c : cases) {
    EXPECT_EQ(VmdbVmCfgStrEqual(c.a, c.b), c.equal)
        << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
  }
}

// The setters' contract, with every call made through run (alone, or in
// a transaction of its own).
template <typename Run>
void CheckSettersWriteOnlyWhatDiffers(VmCfgDb &db, Run run) {
  // An empty text and an unset string node are equal: nothing written.
  EXPECT_EQ(run([&] { return VmdbVmCfgSetVmdbString(db.ctx, "s", ""); }), 0);
  EXPECT_EQ(run([&] { return VmdbVmCfgSetVmdbString(db.ctx, "s", nullptr); }), 0);
  EXPECT_TRUE(db.Changes().empty());
  // An unset node reads its schema default: equal text, nothing written.
  EXPECT_EQ(run([&] { return VmdbVmCfgSetVmdbString(db.ctx, "sd", "dflt"); }), 0);
  EXPECT_TRUE(db.Changes().empty());
  EXPECT_EQ(run([&] { return VmdbVmCfgSetVmdbString(db.ctx, "s", "v"); }), 0);
  EXPECT_EQ(db.Changes().size(), 1u);
  EXPECT_EQ(run([&] { return VmdbVmCfgSetVmdbString(db.ctx, "s", "v"); }), 0);
  EXPECT_TRUE(db.Changes().empty());
  // A key gone from the configuration takes the value out of the node.
  EXPECT_EQ(run([&] { return VmdbVmCfgSetVmdbString(db.ctx, "s", nullptr); }), 0);
  EXPECT_EQ(db.Changes().size(), 1u);
  EXPECT_TRUE(db.Get("s") == "<unset>" || db.Get("s").empty()) << db.Get("s");
  EXPECT_EQ(run([&] { return VmdbVmCfgSetVmdbString(db.ctx, "s", ""); }), 0);
  EXPECT_TRUE(db.Changes().empty());

  // Unset int and bool nodes whose default equals the value are written
  // once; set and equal, not again.
  EXPECT_EQ(db.Get("i"), "5");
  EXPECT_GE(run([&] { return VmdbVmCfgSetVmdbLong(db.ctx, "i", 5); }), 0);
  EXPECT_EQ(db.Changes().size(), 1u);
  EXPECT_GE(run([&] { return VmdbVmCfgSetVmdbLong(db.ctx, "i", 5); }), 0);
  EXPECT_TRUE(db.Changes().empty());
  EXPECT_GE(run([&] { return VmdbVmCfgSetVmdbLong(db.ctx, "i", -3); }), 0);
  EXPECT_EQ(db.Get("i"), "-3");
  EXPECT_EQ(db.Changes().size(), 1u);

  EXPECT_GE(run([&] { return VmdbVmCfgSetVmdbBool(db.ctx, "b", 1); }), 0);
  EXPECT_EQ(db.Changes().size(), 1u);
  // Any non-zero is true.
  EXPECT_GE(run([&] { return VmdbVmCfgSetVmdbBool(db.ctx, "b", 7); }), 0);
  EXPECT_TRUE(db.Changes().empty());
  EXPECT_GE(run([&] { return VmdbVmCfgSetVmdbBool(db.ctx, "b", 0); }), 0);
  EXPECT_EQ(db.Get("b"), "0");
  EXPECT_EQ(db.Changes().size(), 1u);

  // A failing read of an int node is the result; nothing written.
  EXPECT_LT(run([&] { return VmdbVmCfgSetVmdbLong(db.ctx, "nosuch", 1); }), 0);
  EXPECT_LT(run([&] { return VmdbVmCfgSetVmdbBool(db.ctx, "nosuch", 1); }), 0);
  EXPECT_EQ(db.CurrentPath(), "/t/");
}

TEST_F(VmCfgEngineTest, VmdbSettersWriteOnlyWhatDiffers) {
  CheckSettersWriteOnlyWhatDiffers(db_, [](auto set) { return set(); });
}

// Inside a transaction the read and the set are made in one step: what
// the commit writes must be what a read and a set would write.
TEST_F(VmCfgEngineTest, VmdbSettersInATransactionWriteOnlyWhatDiffers) {
  CheckSettersWriteOnlyWhatDiffers(db_, [this](auto set) {
    EXPECT_EQ(Vmdb_TxBegin(db_.ctx), 0);
    VmdbResult rc = set();
    EXPECT_GE(Vmdb_TxEnd(db_.ctx, 1), 0);
    return rc;
  });
}

TEST_F(VmCfgEngineTest, VmdbSettersInATransactionSeeItsStagingAndStageTheirReads) {
  ASSERT_GE(db_.Set("dev/#1/class", "nic"), 0);
  ASSERT_GE(db_.Set("dev/#1/class/nic/ix", "3"), 0);
  // A number in a form of its own reads as that number: not rewritten.
  ASSERT_GE(db_.Set("i", "007"), 0);
  db_.Changes();

  ASSERT_EQ(Vmdb_TxBegin(db_.ctx), 0);
  EXPECT_GE(VmdbVmCfgSetVmdbLong(db_.ctx, "i", 7), 0);
  // Another branch of a one-of: the one left is cleared.
  EXPECT_GE(VmdbVmCfgSetVmdbString(db_.ctx, "dev/#1/class", "scsiDev"), 0);
  EXPECT_GE(VmdbVmCfgSetVmdbLong(db_.ctx, "dev/#1/class/scsiDev/ctlrIx", 2), 0);
  // Staged values are what later calls compare with.
  EXPECT_GE(VmdbVmCfgSetVmdbString(db_.ctx, "s", "a"), 0);
  EXPECT_GE(VmdbVmCfgSetVmdbString(db_.ctx, "s", "a"), 0);
  EXPECT_GE(VmdbVmCfgSetVmdbString(db_.ctx, "dev/#1/class", "scsiDev"), 0);
  EXPECT_GE(VmdbVmCfgSetVmdbLong(db_.ctx, "dev/#1/class/scsiDev/ctlrIx", 2), 0);
  EXPECT_GE(Vmdb_TxEnd(db_.ctx, 1), 0);

  std::map<std::string, std::string> changed;
  for (const VmdbChange &c : db_.Changes()) changed[c.path] = c.value;
  EXPECT_EQ(changed.count("/t/i/"), 0u);
  EXPECT_EQ(changed["/t/s/"], "a");
  EXPECT_EQ(changed["/t/dev/#1/class/"], "scsiDev");
  EXPECT_EQ(changed["/t/dev/#1/class/scsiDev/ctlrIx/"], "2");
  EXPECT_EQ(changed.count("/t/dev/#1/class/nic/ix/"), 1u);
  EXPECT_EQ(db_.Get("i"), "007");
  EXPECT_EQ(db_.Get("dev/#1/class/scsiDev/ctlrIx"), "2");
  EXPECT_NE(db_.Get("dev/#1/class/nic/ix"), "3");

  // A value kept is still a read of the transaction: changed by another
  // context before the commit, it makes the commit stale.
  ASSERT_EQ(Vmdb_TxBegin(db_.ctx), 0);
  EXPECT_GE(VmdbVmCfgSetVmdbString(db_.ctx, "s", "a"), 0);
  EXPECT_GE(VmdbVmCfgSetVmdbString(db_.ctx, "sd", "x"), 0);
  ASSERT_GE(db_.Set("s", "b"), 0);
  EXPECT_EQ(Vmdb_TxEnd(db_.ctx, 1), VMDB_E_STALE_DATA);
  EXPECT_EQ(db_.Get("s"), "b");
  EXPECT_EQ(db_.Get("sd"), "dflt");
}

TEST_F(VmCfgEngineTest, CfgSettersRaiseTheFlagOnlyWhenTheyChangeAKey) {
  Accessors acc;
  acc.Put("str=have");
  acc.Put("num=3");
  acc.Put("flag=TRUE");
  for (const VmdbVmCfgOps *ops : acc.Both()) {
    SCOPED_TRACE(Name(ops, acc));
    uint8_t changed = 0;
    // Equal to the key, or to the default of a missing key: no set.
    VmdbVmCfgSetCfgString(ops, "str", nullptr, "have", &changed);
    VmdbVmCfgSetCfgString(ops, "absent.s", "dflt", "dflt", &changed);
    VmdbVmCfgSetCfgString(ops, "absent.s2", nullptr, "", &changed);
    VmdbVmCfgSetCfgString(ops, "str", nullptr, nullptr, &changed);  // null never changes
    VmdbVmCfgSetCfgLong(ops, "num", 0, 3, &changed);
    VmdbVmCfgSetCfgLong(ops, "absent.n", -1, -1, &changed);
    VmdbVmCfgSetCfgBool(ops, "flag", 0, 1, &changed);
    VmdbVmCfgSetCfgBool(ops, "absent.b", 1, 1, &changed);
    EXPECT_EQ(changed, 0);
    // Different: set, flag raised and never lowered by a later equal one.
    VmdbVmCfgSetCfgString(ops, "str", nullptr, "new", &changed);
    EXPECT_EQ(changed, 1);
    VmdbVmCfgSetCfgLong(ops, "num", 0, 3, &changed);
    EXPECT_EQ(changed, 1);
    VmdbVmCfgSetCfgLong(ops, "num", 0, 4, &changed);
    VmdbVmCfgSetCfgBool(ops, "absent.b", 1, 0, &changed);
  }
  char *s = acc.dictOps.getString(acc.dict, nullptr, "str");
  EXPECT_STREQ(s, "new");
  free(s);
  EXPECT_EQ(acc.dictOps.getLong(acc.dict, 0, "num"), 4);
  EXPECT_EQ(acc.dictOps.getBool(acc.dict, 1, "absent.b"), 0);
  ASSERT_EQ(acc.ipc.changes.size(), 3u);
  EXPECT_EQ(acc.ipc.changes[0].key, "str");
  EXPECT_EQ(acc.ipc.changes[1].text, "4");
  EXPECT_EQ(acc.ipc.changes[2].text, "FALSE");
}

/*
 * Leaf operations.
 */

TEST_F(VmCfgEngineTest, ReadersMapKeysIntoNodesThroughBothAccessors) {
  Accessors acc;
  acc.Put("k.s=text");
  acc.Put("k.i=12");
  acc.Put("k.b=FALSE");
  acc.Put("k.start=Resume");
  acc.Put("k.prio=idle");
  acc.Put("k.mouse=trackball");
  for (const VmdbVmCfgOps *ops : acc.Both()) {
    SCOPED_TRACE(Name(ops, acc));
    ASSERT_EQ(Vmdb_Unset(db_.ctx, "/t/"), 0);
    ASSERT_EQ(db_.Set("mouse", "ps2"), 0);
    db_.Changes();
    EXPECT_GE(VmdbVmCfgReadString(db_.ctx, "s", ops, "k.s", nullptr), 0);
    EXPECT_GE(VmdbVmCfgReadString(db_.ctx, "sd", ops, "k.none", "dflt"), 0);  // equal: no write
    EXPECT_GE(VmdbVmCfgReadLong(db_.ctx, "i", ops, "k.i", 0), 0);
    EXPECT_GE(VmdbVmCfgReadBool(db_.ctx, "b", ops, "k.b", 1), 0);
    EXPECT_GE(VmdbVmCfgReadEnum(db_.ctx, "start", ops, "k.start", "none", VmdbVmCfgAutostartMap), 0);
    EXPECT_GE(VmdbVmCfgReadEnum(db_.ctx, "prio", ops, "k.prio", nullptr, VmdbVmCfgPriorityMap), 0);
    LogCapture log;
    // No row and no fallback: the node keeps its value, one log line.
    EXPECT_EQ(VmdbVmCfgReadEnum(db_.ctx, "mouse", ops, "k.mouse", "autodetect",
                                VmdbVmCfgMouseTypeMap),
              0);
    EXPECT_EQ(log.Count("trackball"), 1u);
    EXPECT_EQ(db_.Get("s"), "text");
    EXPECT_EQ(db_.Get("i"), "12");
    EXPECT_EQ(db_.Get("b"), "0");
    EXPECT_EQ(db_.Get("start"), "poweron");
    EXPECT_EQ(db_.Get("prio"), "low");
    EXPECT_EQ(db_.Get("mouse"), "ps2");
    EXPECT_EQ(db_.Changes().size(), 5u);
    // Read again: nothing to write.
    EXPECT_GE(VmdbVmCfgReadString(db_.ctx, "s", ops, "k.s", nullptr), 0);
    EXPECT_GE(VmdbVmCfgReadLong(db_.ctx, "i", ops, "k.i", 0), 0);
    EXPECT_GE(VmdbVmCfgReadBool(db_.ctx, "b", ops, "k.b", 1), 0);
    EXPECT_GE(VmdbVmCfgReadEnum(db_.ctx, "start", ops, "k.start", "none", VmdbVmCfgAutostartMap), 0);
    EXPECT_TRUE(db_.Changes().empty());
    EXPECT_EQ(db_.CurrentPath(), "/t/");
  }
}

TEST_F(VmCfgEngineTest, WritersMapNodesIntoKeysThroughBothAccessors) {
  ASSERT_EQ(db_.Set("s", "text"), 0);
  ASSERT_EQ(db_.Set("i", "12"), 0);
  ASSERT_EQ(db_.Set("b", "0"), 0);
  ASSERT_EQ(db_.Set("prio", "low"), 0);
  ASSERT_EQ(db_.Set("mouse", "msc"), 0);
  Accessors acc;
  acc.Put("k.s=text");
  for (const VmdbVmCfgOps *ops : acc.Both()) {
    SCOPED_TRACE(Name(ops, acc));
    uint8_t changed = 0;
    EXPECT_GE(VmdbVmCfgWriteString(db_.ctx, "s", ops, "k.s", nullptr, &changed), 0);
    EXPECT_GE(VmdbVmCfgWriteString(db_.ctx, "sd", ops, "k.sd", "dflt", &changed), 0);
    EXPECT_GE(VmdbVmCfgWriteLong(db_.ctx, "i", ops, "k.i", 12, &changed), 0);
    EXPECT_GE(VmdbVmCfgWriteBool(db_.ctx, "b", ops, "k.b", 0, &changed), 0);
    EXPECT_GE(VmdbVmCfgWriteEnum(db_.ctx, "start", ops, "k.start", "none",
                                 VmdbVmCfgAutostartMap, &changed),
              0);
    EXPECT_EQ(changed, 0);
    EXPECT_GE(VmdbVmCfgWriteEnum(db_.ctx, "prio", ops, "k.prio", nullptr, VmdbVmCfgPriorityMap,
                                 &changed),
              0);
    EXPECT_EQ(changed, 1);
    EXPECT_GE(VmdbVmCfgWriteEnum(db_.ctx, "mouse", ops, "k.mouse", "autodetect",
                                 VmdbVmCfgMouseTypeMap, &changed),
              0);
    // A value no row holds: -2, nothing changed.
    EXPECT_EQ(VmdbVmCfgWriteEnum(db_.ctx, "start", ops, "k.start", "none", VmdbVmCfgHotkeyMap,
                                 &changed),
              VMDB_E_NOT_FOUND);
    // A read error is returned as it is.
    EXPECT_LT(VmdbVmCfgWriteString(db_.ctx, "nosuch", ops, "k.x", nullptr, &changed), 0);
    EXPECT_LT(VmdbVmCfgWriteBool(db_.ctx, "nosuch", ops, "k.x", 0, &changed), 0);
  }
  char *s = acc.dictOps.getString(acc.dict, nullptr, "k.prio");
  EXPECT_STREQ(s, "idle");
  free(s);
  s = acc.dictOps.getString(acc.dict, nullptr, "k.mouse");
  EXPECT_STREQ(s, "mousesystems");
  free(s);
  EXPECT_FALSE(Dictionary_IsDefined(acc.dict, "k.start") && !Dictionary_IsDefaulted(acc.dict, "k.start"));
  ASSERT_EQ(acc.ipc.changes.size(), 2u);
  EXPECT_EQ(acc.ipc.changes[0].text, "idle");
  EXPECT_EQ(acc.ipc.changes[1].text, "mousesystems");
}

TEST_F(VmCfgEngineTest, ChoiceTextsAreMatchedWithoutCaseAndStoredCanonically) {
  static const char *const kEmu[] = {"vlance", "orknet", nullptr};
  EXPECT_EQ(VmdbVmCfgSetVmdbChoice(db_.ctx, "emu", "ORKnet", kEmu), 0);
  EXPECT_EQ(db_.Get("emu"), "orknet");
  db_.Changes();
  LogCapture log;
  EXPECT_EQ(VmdbVmCfgSetVmdbChoice(db_.ctx, "emu", "e1000", kEmu), 0);
  EXPECT_EQ(VmdbVmCfgSetVmdbChoice(db_.ctx, "emu", nullptr, kEmu), 0);
  EXPECT_EQ(db_.Get("emu"), "orknet");
  EXPECT_TRUE(db_.Changes().empty());
  EXPECT_EQ(log.Count("e1000"), 1u);
  EXPECT_EQ(log.Texts().size(), 1u);
}

/*
 * Device finder.
 */

TEST_F(VmCfgEngineTest, DeviceFinderPrefersThePresentMatchElseTheLast) {
  char path[VMDB_PATH_BUF_SIZE];
  EXPECT_EQ(VmdbVmCfgFindDevice(db_.ctx, "nic", nullptr, nullptr, path), 1);

  auto add = [&](const char *el, const char *cls, const char *present, int ctlr, int ix) {
    std::string e = std::string("dev/#") + el + "/";
    ASSERT_EQ(db_.Set(e + "class", cls), 0);
    ASSERT_EQ(db_.Set(e + "class/" + cls + "/ix", std::to_string(ix).c_str()), 0);
    if (std::string(cls) == "scsiDev") {
      ASSERT_EQ(db_.Set(e + "class/scsiDev/ctlrIx", std::to_string(ctlr).c_str()), 0);
    }
    if (present != nullptr) {
      ASSERT_EQ(db_.Set(e + "present", present), 0);
    }
  };
  add("a", "nic", "0", 0, 0);
  add("b", "nic", nullptr, 0, 0);  // present by schema default
  add("c", "nic", "0", 0, 1);
  add("d", "scsiDev", "0", 1, 2);
  add("e", "scsiDev", "0", 1, 2);
  add("f", "scsiDev", "1", 0, 2);

  struct Case {
    const char *cls;
    int ctlr;  // -1: not given
    int ix;    // -1: not given
    VmdbResult ret;
    const char *path;
  } cases[] = {
      {"nic", -1, -1, 0, "dev/#b/"},        // first present match
      {"nic", -1, 0, 0, "dev/#b/"},
      {"nic", -1, 1, 0, "dev/#c/"},         // only a non-present one
      {"nic", -1, 2, 1, nullptr},
      {"scsiDev", 1, 2, 0, "dev/#e/"},      // two non-present: the last
      {"scsiDev", 0, 2, 0, "dev/#f/"},
      {"scsiDev", 2, 2, 1, nullptr},
      {"memory", -1, -1, 1, nullptr},
      {"Nic", -1, -1, 1, nullptr},          // classes compare exactly
  };
  // Walking per lookup, and from an index built by one walk: the same.
  for (bool indexed : {false, true}) {
    std::unique_ptr<VmdbVmCfgDeviceIndex> index;
    if (indexed) index = std::make_unique<VmdbVmCfgDeviceIndex>(db_.ctx);
    for (const Case &c : cases) {
      int32_t ctlr = c.ctlr;
      int32_t ix = c.ix;
      VmdbResult ret = VmdbVmCfgFindDevice(db_.ctx, c.cls, c.ctlr >= 0 ? &ctlr : nullptr,
                                           c.ix >= 0 ? &ix : nullptr, path);
      EXPECT_EQ(ret, c.ret) << indexed << " " << c.cls << " " << c.ctlr << " " << c.ix;
      if (c.ret == 0) {
        EXPECT_STREQ(path, c.path) << indexed << " " << c.cls << " " << c.ctlr << " " << c.ix;
      }
      EXPECT_EQ(db_.CurrentPath(), "/t/");
    }
  }
  // An index answers only for its own context.
  VmdbCtx *other = nullptr;
  ASSERT_EQ(VmdbCtx_AllocNoUser(db_.db, &other), 0);
  ASSERT_EQ(Vmdb_SetCurrentPath(other, "/t/"), 0);
  {
    VmdbVmCfgDeviceIndex index(other);
    ASSERT_EQ(db_.Set("dev/#g/class", "scsiDev"), 0);
    ASSERT_EQ(db_.Set("dev/#g/class/scsiDev/ix", "9"), 0);
    int32_t nine = 9;
    EXPECT_EQ(VmdbVmCfgFindDevice(db_.ctx, "scsiDev", nullptr, &nine, path), 0);
    EXPECT_STREQ(path, "dev/#g/");
    EXPECT_EQ(VmdbVmCfgFindDevice(other, "scsiDev", nullptr, &nine, path), 1);  // built before
  }
  int32_t nine = 9;
  EXPECT_EQ(VmdbVmCfgFindDevice(other, "scsiDev", nullptr, &nine, path), 0);
  VmdbCtx_Free(other);
}

// A write that fails half-way (here: a tree whose SCSI device has no
// subclass node in its schema) keeps the keys set before the failure, the
// flag raised, and logs one line.
TEST_F(VmCfgEngineTest, WriteThatFailsHalfWayKeepsEarlierKeysAndLogsOneLine) {
  ASSERT_EQ(db_.Set("dev/#d/class", "scsiDev"), 0);
  Accessors acc;
  for (const VmdbVmCfgOps *ops : acc.Both()) {
    SCOPED_TRACE(Name(ops, acc));
    LogCapture log;
    uint8_t changed = 0;
    EXPECT_LT(VmdbVmCfg_CfgWrite(db_.ctx, nullptr, ops, 4, &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(log.Count("VmdbVmCfg_CfgWrite failed ret = "), 1u);
    EXPECT_EQ(log.Count("VmdbVmCfg"), 1u) << log.Text();  // the writers log nothing
    EXPECT_EQ(db_.CurrentPath(), "/t/");
  }
  EXPECT_TRUE(Dictionary_GetBoolF(acc.dict, false, "scsi0:0.present"));
  ASSERT_FALSE(acc.ipc.changes.empty());
  EXPECT_EQ(acc.ipc.changes[0].key, "scsi0:0.present");
}

}  // namespace
