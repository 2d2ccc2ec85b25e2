// The IPC-backed configuration accessor against a raw peer on a real
// descriptor pair: reads always ask the peer; with a change Dictionary the
// writes are collected and nothing is sent, without one each write is one
// call.
#include "tessel/cfgops.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ipc_fixture.h"
#include "ipcwire.h"
#include "runtime/dictionary.h"

namespace {

using ipcwire::Frame;
using ipcwire::Value;

// Runs one fixed round of reads and writes through the accessor table and checks what the peer was
// asked. SetUp puts a small store behind the peer's answers, and each request decoded there leaves
// its number and key in calls, so the tests compare traffic as plain text such as "430
// displayName". Exercise must come after TesselCfgOpsInit, since it works only through the
// function pointers and the context which that call fills in. The two tests differ in that
// context, a Dictionary or null, and then check calls, reread and the place where the writes
// landed.
class CfgOps : public ::testing::Test {
 protected:
  void SetUp() override {
    link = process.Connect("ORK", 1, 0x10000);
    ASSERT_NE(link, nullptr);
    for (int n = 430; n <= 444; n++) {
      link->peer->SetAnswer(n, [this, n](const Frame &f) {
        std::vector<Value> a;
        EXPECT_TRUE(ipcwire::Decode(ipcwire::Split(ipcwire::FindRow(n)->signature).args,
                                    f.payload, &a));
        std::string key = a[1].s.value_or("");
        calls.push_back(std::to_string(n) + " " + key);
        auto it = values.find(key);
        switch (n) {
          case 430:
            // a[2] holds the caller's default: a known key is answered from values, an unknown one
            // gets that default back.
            return ReplyOf(n, {Value::Str(it != values.end() ? it->second : a[2].s)});
          case 434:
            return ReplyOf(n, {Value::Int(it != values.end() ? atoi(it->second.c_str())
                                                             : static_cast<int32_t>(a[2].i))});
          case 436:
            return ReplyOf(n, {Value::Bool(it != values.end() ? it->second == "TRUE" : a[2].i)});
          default:
            // The remaining numbers store. Integers and booleans are kept as decimal text, so a
            // false written here becomes "0", not "FALSE".
            values[key] = a[2].type == 's' ? a[2].s.value_or("") : std::to_string(a[2].i);
            return ReplyOf(n, {});
        }
      });
    }
  }

  // Each accessor word once: three reads, three writes, and the reads again.
  void Exercise(const VmdbVmCfgOps &ops) {
    char *s = ops.getString(ops.context, "dflt", "displayName");
    EXPECT_STREQ(s, "old name");
    free(s);
    EXPECT_EQ(ops.getLong(ops.context, 5, "memsize"), 128);
    EXPECT_EQ(ops.getBool(ops.context, 0, "ide0:0.present"), 1);
    ops.setString(ops.context, "new name", "displayName");
    ops.setLong(ops.context, 256, "memsize");
    ops.setBool(ops.context, 0, "ide0:0.present");
    s = ops.getString(ops.context, nullptr, "displayName");
    // A null answer shows up as "<null>" in the comparison, where assigning it to the std::string
    // directly would be undefined.
    reread = s != nullptr ? s : "<null>";
    free(s);
  }

  IPCProcess process;
  IPCLink *link = nullptr;
  std::map<std::string, std::string> values = {
      {"displayName", "old name"}, {"memsize", "128"}, {"ide0:0.present", "TRUE"}};
  std::vector<std::string> calls;
  std::string reread;
};

TEST_F(CfgOps, WithADictionaryTheWritesAreCollectedAndNothingIsSent) {
  Dictionary *changes = Dictionary_Create();
  VmdbVmCfgOps ops;
  // Filling the table with 0xa5 first means the null checks below pass only if the call really
  // writes those fields.
  memset(&ops, 0xa5, sizeof ops);
  TesselCfgOpsInit(&ops, changes);
  EXPECT_EQ(ops.context, changes);
  EXPECT_EQ(ops.setRaw, nullptr);
  EXPECT_EQ(ops.forEach, nullptr);

  Exercise(ops);
  EXPECT_EQ(calls, (std::vector<std::string>{"430 displayName", "434 memsize",
                                             "436 ide0:0.present", "430 displayName"}));
  // A read in the same write still sees the peer's value.
  EXPECT_EQ(reread, "old name");
  EXPECT_STREQ(Dictionary_GetText(changes, "displayName"), "new name");
  EXPECT_EQ(Dictionary_GetIntF(changes, 0, "memsize"), 256);
  // The default passed is true, so a false result has to come from the collected entry.
  EXPECT_FALSE(Dictionary_GetBoolF(changes, true, "ide0:0.present"));
  EXPECT_FALSE(Dictionary_IsDefaulted(changes, "memsize"));
  Dictionary_Destroy(changes);
}

TEST_F(CfgOps, WithoutADictionaryEachWriteIsOneCall) {
  VmdbVmCfgOps ops;
  TesselCfgOpsInit(&ops, nullptr);
  EXPECT_EQ(ops.context, nullptr);

  Exercise(ops);
  EXPECT_EQ(calls, (std::vector<std::string>{"430 displayName", "434 memsize",
                                             "436 ide0:0.present", "439 displayName",
                                             "441 memsize", "443 ide0:0.present",
                                             "430 displayName"}));
  EXPECT_EQ(reread, "new name");
  EXPECT_EQ(values["memsize"], "256");
  EXPECT_EQ(values["ide0:0.present"], "0");
}

}  // namespace
