// The host data against the in-process bridge: the peer's product answers
// and memory request played through the send seam, its configuration read
// over the real link, the 40-second memory wait run on a stepped clock. One
// table: (interface major, product, version and build texts, platform,
// configured host memory, memory answer or none) -> the nodes written and
// the messages sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_process.h"
#include "ipcwire.h"
#include "scripted_sender.h"
#include "tessel/db.h"
#include "tessel/hostdata.h"
#include "tessel/ipcsend.h"

namespace {

using ipcwire::Value;

TEST(HostDataRules, BuildNumberProductTypeAndUiVersion) {
  // The rows show where the number comes from: up to major 5 it is read out of the version text
  // and the build text is ignored (major 4 with "build-9" gives -1), from major 6 on out of the
  // build text. Digits count up to the first other character, so "build-77x" gives 77. A missing
  // text, a missing "build-" or no digits after it gives -1, and a number too large for 32 bits
  // stops at INT32_MAX.
  struct {
    int major;
    const char *version, *build;
    int32_t want;
  } builds[] = {
      {5, "1.5 build-2001", nullptr, 2001},  {4, "1.0", "build-9", -1},
      {5, "x build-", nullptr, -1},          {5, nullptr, nullptr, -1},
      {6, "2.0", "build-3124", 3124},        {11, "2.0", nullptr, -1},
      {9, "2.0", "build-", -1},              {9, "2.0", "bld", -1},
      {9, "2.0", "build-77x", 77},           {9, "2.0", "build-99999999999", INT32_MAX},
  };
  for (const auto &b : builds) {
    SCOPED_TRACE(std::to_string(b.major) + " " + (b.build != nullptr ? b.build : "(none)"));
    EXPECT_EQ(TesselHostBuildNumber(b.major, b.version, b.build), b.want);
  }
  // RAV wins over KEL even when KEL comes first in the name. An unknown or null product gives an
  // empty text, not null.
  EXPECT_STREQ(TesselHostProductType("Pellor RAV Server"), "rav-server");
  EXPECT_STREQ(TesselHostProductType("Pellor KEL Server"), "kel-server");
  EXPECT_STREQ(TesselHostProductType("KEL and RAV"), "rav-server");
  EXPECT_STREQ(TesselHostProductType("Pellor Workstation"), "");
  EXPECT_STREQ(TesselHostProductType(nullptr), "");
  // The build matters for major 9 alone, where 3124 is the first to give 3; an unknown build (-1)
  // there stays at 2. Major 10 gives 3 even without a build.
  struct {
    int major;
    int32_t build, ui;
  } ui[] = {{5, 9999, 1}, {7, 5000, 1}, {8, 1, 2}, {9, 3123, 2}, {9, 3124, 3}, {9, -1, 2}, {10, -1, 3}};
  for (const auto &u : ui) EXPECT_EQ(TesselHostUiVersion(u.major, u.build), u.ui);
}

// One run of the host data: what the peer reports, then what must be found. In the expected texts
// "<unset>" means the node was never written, which differs from an empty value such as the type
// of an unknown product.
struct HostCase {
  const char *what;
  int major;
  const char *product, *version, *build;
  int32_t platform;
  int32_t configuredMb;
  int32_t answerMb;  // -1: the peer never answers
  // What the host element holds afterwards.
  std::string buildNum, dotted, type, ui, os, sizeMb;
  std::vector<std::string> asked;  // product and memory messages, in order
};

// No separator is added between the two parts; the host path has to bring its own.
std::string Host(const std::string &rel) { return std::string(TesselHostPath()) + rel; }

class HostData : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Bridge().ok()); }
  // The installed major and the answer to message 434 belong to the shared bridge, so they are put
  // back for the tests that follow.
  void TearDown() override {
    TesselPeerMajor_Install(-1);
    ConfigureHostMemory(0);
  }
  // The configuration's host memory, answered over the link.
  void ConfigureHostMemory(int32_t mb) {
    // The handler is called after this function has returned, so the size is captured by value.
    Bridge().peer().SetAnswer(434, [mb](const ipcwire::Frame &f) {
      const IPCMessageRowData *row = ipcwire::FindRow(434);
      std::vector<Value> a;
      ipcwire::Decode(ipcwire::Split(row->signature).args, f.payload, &a);
      // Only the host memory setting gets the configured size; any other setting gets back the
      // default that came with the question, as if it were not configured.
      int32_t v = a[1].s == "policy.cfgDefaultVal.memory.host" ? mb : static_cast<int32_t>(a[2].i);
      return std::optional<std::string>(ipcwire::Encode(ipcwire::Split(row->signature).reply,
                                                        {Value::Int(v)}));
    });
  }
};

TEST_F(HostData, Table) {
  // versionDotted is the part before the first space and stays unset without one: "2.5.1
  // build-3124" gives 2.5.1, "2.0" gives nothing. With no configured memory, majors 8 and 11 take
  // 128 MB while 5 and 6 ask; the unused answer of 512 would show up if they asked too. Platform 3
  // leaves the OS type unset.
  const HostCase cases[] = {
      {"RAV without configured memory takes 128 MB without asking", 11, "Pellor RAV Server",
       "2.5.1 build-3124", "build-3124", 1, 0, 512, "3124", "2.5.1", "rav-server", "3", "linux",
       "128", {"ORK_VersionExtended"}},
      {"KEL on Windows with configured memory", 9, "Pellor KEL Server", "2.5 build-3123",
       "build-3123", 2, 768, 512, "3123", "2.5", "kel-server", "2", "win32", "768",
       {"ORK_VersionExtended", "DeviceBrowse_Device"}},
      {"major 9 after build 3123", 9, "Pellor", "2.6 x", "build-3124", 1, 300, -1, "3124", "2.6", "",
       "3", "linux", "300", {"ORK_VersionExtended"}},
      {"major 8 without memory takes 128 MB", 8, "Pellor", "2.0", "build-77", 3, 0, 512, "77",
       "<unset>", "", "2", "<unset>", "128", {"ORK_VersionExtended"}},
      {"major 6 asks for the memory", 6, "Pellor", "1.9 beta", "bld", 1, 0, 300, "-1", "1.9", "",
       "1", "linux", "300", {"ORK_VersionExtended", "PUI_GetMemoryInfo2"}},
      {"major 6 whose peer never answers", 6, "Pellor", "1.9", nullptr, 1, 0, -1, "-1", "<unset>",
       "", "1", "linux", "<unset>", {"ORK_VersionExtended", "PUI_GetMemoryInfo2"}},
      {"major 5 reads the build from the version", 5, "Pellor KEL Server", "1.5.2 build-2001",
       nullptr, 2, 0, 256, "2001", "1.5.2", "kel-server", "1", "linux", "256",
       {"ORK_Version", "PUI_GetMemoryInfo"}},
      {"major 4 without a build", 4, "Pellor", "1.0", nullptr, 1, 64, -1, "-1", "<unset>", "", "1",
       "linux", "64", {"ORK_Version"}},
  };
  for (const HostCase &c : cases) {
    SCOPED_TRACE(c.what);
    VmdbCtx *ctx = Bridge().ctx();
    // All rows write to the same database. Without this, the 300 MB of one row would still stand
    // in the next, which expects no size at all.
    Vmdb_Unset(ctx, Host("setup/product").c_str());
    Vmdb_Unset(ctx, Host("info").c_str());
    Vmdb_Unset(ctx, Host("setup/help").c_str());
    TesselPeerMajor_Install(c.major);
    ConfigureHostMemory(c.configuredMb);
    ScriptedSender peer;
    FakeClock clock;
    // Three steps of 15 seconds pass the 40-second memory wait, so the row with a silent peer ends
    // without really waiting.
    clock.SetStep(15000);
    IPCValue product, version, build;
    product.type = version.type = build.type = 's';
    product.str = c.product;
    version.str = c.version;
    build.str = c.build;
    // Both replies are ready in every row, and the major decides which is asked for. The shorter
    // one carries neither build nor platform, which is why the major 5 row expects linux although
    // its platform is 2.
    peer.SetReply("ORK_Version", {product, version});
    peer.SetReply("ORK_VersionExtended", {product, version, build, ScriptedSender::Int(c.platform)});
    // With -1 no hook is set, and the memory request goes unanswered.
    if (c.answerMb >= 0) {
      int32_t mb = c.answerMb;
      // The size comes back as a message of its own, not as the reply to the request, so the hook
      // sends it over the link once the request goes out. Each of the two requests has its own
      // answering message.
      peer.OnSend("PUI_GetMemoryInfo", [mb] {
        Bridge().Send("Gui_GetMemoryInfoDone", {Value::Int(mb), Value::Int(0), Value::Int(0)});
      });
      peer.OnSend("PUI_GetMemoryInfo2",
                  [mb] { Bridge().Send("GuiHost_SetMemoryInfo", {Value::Int(mb), Value::Int(0)}); });
    }

    // A peer that never tells its memory is no failure; only the size node stays unset.
    EXPECT_GE(TesselInitHostData(), 0);

    EXPECT_EQ(Bridge().Get(Host("info/hostname")), TesselHostName());
    EXPECT_EQ(Bridge().Get(Host("setup/product/buildNum")), c.buildNum);
    EXPECT_EQ(Bridge().Get(Host("setup/product/name")), c.product);
    EXPECT_EQ(Bridge().Get(Host("setup/product/versionString")), c.version);
    EXPECT_EQ(Bridge().Get(Host("setup/product/versionDotted")), c.dotted);
    EXPECT_EQ(Bridge().Get(Host("setup/product/type")), c.type);
    EXPECT_EQ(Bridge().Get(Host("setup/product/uiVersion")), c.ui);
    EXPECT_EQ(Bridge().Get(Host("info/os/type")), c.os);
    EXPECT_EQ(Bridge().Get(Host("info/memory/sizeMb")), c.sizeMb);
    // Older peers tell no platform: Linux.
    EXPECT_EQ(TesselHostPlatform(), c.major <= 5 ? 1 : c.platform);
    EXPECT_EQ(Bridge().Get(Host("remoteCaps/preMIRT4Disks")), "1");
    EXPECT_EQ(Bridge().Get(Host("cfgLimits/allVMMemoryLimit/hostLimitMb")), "-1");
    int topics = 0;
    EXPECT_EQ(Vmdb_CountElements(ctx, Host("setup/help/url/#").c_str(), &topics), 0);
    EXPECT_EQ(topics, 33);

    std::vector<std::string> asked;
    std::vector<std::string> browsed;
    for (const ScriptedSender::Sent &s : peer.sent()) {
      // A run of browse messages is entered once in the asked list, keeping its place in the
      // order, while the arguments of each are gathered for the check below.
      if (s.name == "DeviceBrowse_Device") {
        browsed.push_back(s.args);
        if (browsed.size() > 1) continue;
      }
      asked.push_back(s.name);
    }
    EXPECT_EQ(asked, c.asked);
    // Whether a row browses at all is already settled by the asked list; here the ten arguments
    // must match in order, with 6 left out.
    if (!browsed.empty()) {
      EXPECT_EQ(browsed, (std::vector<std::string>{"1 0", "2 0", "3 0", "4 0", "5 0", "7 0", "8 0",
                                                   "9 0", "10 0", "11 0"}));
    }
  }
}

}  // namespace
