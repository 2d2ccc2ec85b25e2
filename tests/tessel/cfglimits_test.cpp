// Configuration limits and help topics: the tables' shapes and fixed rows,
// the limits computation for host memories of 0, 300 and 1024 MB (and
// numbers a peer or console could make up), and both writers against a
// database with the host schema through a plain context.
#include "tessel/cfglimits.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "misc/url.h"
#include "support/vmcfg_fixture.h"
#include "vmdbschema/tavhschema.h"
#include "vmdbschema/vmdbschema.h"

namespace {

// Checks the guest and memory-band tables, the limits computed from a host memory size, and the
// host database entries written from them, together with the help topics. A guest's row number
// ties the stages together: GuestIndex finds it by key, and it then indexes the computed guests
// and names the database element. The HostDb limits tests store the memory size or product type
// first, run the writer on the same context, then read back relative to the host path. An unknown
// key in GuestIndex fails the test without stopping it and falls back to row 0.
size_t GuestIndex(const std::string &key) {
  for (size_t i = 0; i < CFG_LIMITS_GUESTS; i++) {
    if (key == CfgLimitsGuestTable[i].key) return i;
  }
  ADD_FAILURE() << "no guest " << key;
  return 0;
}

TEST(CfgLimitsTables, GuestTable) {
  EXPECT_EQ(CfgLimitsGuestTable[CFG_LIMITS_GUESTS].key, nullptr);
  std::set<std::string> keys;
  for (size_t i = 0; i < CFG_LIMITS_GUESTS; i++) {
    const CfgLimitsGuestRow &r = CfgLimitsGuestTable[i];
    ASSERT_NE(r.key, nullptr);
    keys.insert(r.key);
    EXPECT_EQ(r.defaultDiskSizeMb, 4096);
  }
  EXPECT_EQ(keys.size(), CFG_LIMITS_GUESTS);
  // Positions are fixed as well as contents, since the row number becomes the element's index in
  // the database.
  const CfgLimitsGuestRow &xp = CfgLimitsGuestTable[9];
  EXPECT_STREQ(xp.key, "winXPPro");
  EXPECT_STREQ(xp.name, "Windows XP Professional");
  const CfgLimitsGuestRow &rhel3 = CfgLimitsGuestTable[16];
  EXPECT_STREQ(rhel3.key, "rhel3");
  EXPECT_FALSE(rhel3.supported);
  EXPECT_TRUE(rhel3.defaultLsiAdapter);
  EXPECT_EQ(rhel3.defaultColorDepth, 16);
  EXPECT_STREQ(CfgLimitsGuestTable[36].key, "os2");
}

TEST(CfgLimitsTables, MemoryTableFollowsItsBandsAndHoldsTheFixedRows) {
  // Maximum by the band's lowest host memory. A negative entry is relative to the host: -144 on a
  // 1024 MB host means 880. The 96 MB band is left out because guests differ there (32 or 64).
  const std::map<uint32_t, int32_t> bandMax = {{32, 16},   {64, 32},   {128, 64},
                                               {192, 128}, {256, 176}, {384, 272},
                                               {512, 368}, {768, -144}};
  std::map<std::string, std::vector<uint32_t>> bands;
  std::vector<std::string> groupOrder;
  size_t rows = 0;
  for (const CfgLimitsMemoryRow &r : CfgLimitsMemoryTable) {
    if (r.key == nullptr) break;
    rows++;
    if (groupOrder.empty() || groupOrder.back() != r.key) {
      // Seeing the key earlier means its rows are split into two groups. The check must come
      // before bands[r.key] below, which creates the entry.
      EXPECT_EQ(bands.count(r.key), 0u) << r.key << " rows are not together";
      groupOrder.push_back(r.key);
    }
    std::vector<uint32_t> &b = bands[r.key];
    // Strictly rising band starts also rule out a repeated band, so a key and a band start name
    // one row.
    EXPECT_TRUE(b.empty() || b.back() < r.minHostMb) << r.key;
    b.push_back(r.minHostMb);
    SCOPED_TRACE(std::string(r.key) + " " + std::to_string(r.minHostMb));
    if (r.minHostMb == 96) {
      EXPECT_TRUE(r.maxMb == 32 || r.maxMb == 64);
    } else if (r.minHostMb == 512 && std::string(r.key) == "dos") {
      EXPECT_EQ(r.maxMb, 386);
    } else {
      ASSERT_EQ(bandMax.count(r.minHostMb), 1u);
      EXPECT_EQ(r.maxMb, bandMax.at(r.minHostMb));
    }
  }
  EXPECT_EQ(rows, CFG_LIMITS_MEMORY_ROWS);
  EXPECT_EQ(CfgLimitsMemoryTable[CFG_LIMITS_MEMORY_ROWS].key, nullptr);

  const std::vector<uint32_t> all = {32, 64, 96, 128, 192, 256, 384, 512, 768};
  const std::vector<uint32_t> from64(all.begin() + 1, all.end());
  for (const char *k : {"win31", "win95", "redhat", "rhel2", "rhel3", "suse", "sles", "mandrake",
                        "turbolinux", "other24xlinux", "other26xlinux", "otherlinux", "linux",
                        "dos"}) {
    EXPECT_EQ(bands[k], all) << k;
  }
  for (const char *k : {"win98", "winMe", "winNT", "win2000Pro", "win2000Serv", "win2000AdvServ",
                        "winXPHome", "winXPPro", "winNetWeb", "winNetStandard", "winNetEnterprise",
                        "longhorn", "netware4", "freeBSD", "os2", "solaris6", "solaris7",
                        "solaris8", "solaris9", "solaris10", "other"}) {
    EXPECT_EQ(bands[k], from64) << k;
  }
  EXPECT_EQ(bands["netware5"], (std::vector<uint32_t>{384, 512, 768}));
  EXPECT_EQ(bands["netware6"], (std::vector<uint32_t>{768}));
  // The lists above name 14 + 21 + 2 = 37 guests, which must match the guest table's count. Their
  // bands add up to 126 + 168 + 3 + 1 = 298 rows.
  EXPECT_EQ(bands.size(), CFG_LIMITS_GUESTS);

  // (key, minimum host MB, minMb, maxMb, defaultMb, warning)
  const CfgLimitsMemoryRow fixed[] = {
      {"win31", 32, 16, 16, 16, false},         {"win31", 768, 16, -144, 16, false},
      {"winXPPro", 64, 32, 32, 32, true},       {"winXPPro", 256, 128, 176, 160, false},
      {"winXPPro", 768, 128, -144, 256, false}, {"redhat", 32, 16, 16, 16, true},
      {"redhat", 512, 32, 368, 192, false},     {"netware5", 384, 256, 272, 256, false},
      {"netware6", 768, 512, -144, 512, false}, {"dos", 512, 16, 386, 16, false},
  };
  for (const CfgLimitsMemoryRow &f : fixed) {
    SCOPED_TRACE(std::string(f.key) + " " + std::to_string(f.minHostMb));
    const CfgLimitsMemoryRow *found = nullptr;
    for (const CfgLimitsMemoryRow &r : CfgLimitsMemoryTable) {
      // The end row has a null key, which must be ruled out before a std::string is built from it.
      if (r.key != nullptr && std::string(r.key) == f.key && r.minHostMb == f.minHostMb) found = &r;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->minMb, f.minMb);
    EXPECT_EQ(found->maxMb, f.maxMb);
    EXPECT_EQ(found->defaultMb, f.defaultMb);
    EXPECT_EQ(found->warning, f.warning);
  }
}

// The lowest band starts at 32, so 31 matches none, the same as zero or a negative size. A guest's
// minimum host memory comes from its first row and is known regardless: 384 for netware5.
TEST(CfgLimitsCompute, NoMemoryAppliesNoBand) {
  for (int64_t host : {INT64_C(0), INT64_C(-5), INT64_C(31)}) {
    SCOPED_TRACE(host);
    CfgLimitsComputed c = TesselComputeCfgLimits(host);
    ASSERT_EQ(c.guests.size(), CFG_LIMITS_GUESTS);
    for (const CfgLimitsGuestMemory &g : c.guests) {
      EXPECT_TRUE(g.hasRows);
      EXPECT_FALSE(g.memory.applies);
    }
    EXPECT_FALSE(c.allVm.applies);
    EXPECT_EQ(c.guests[GuestIndex("win31")].minHostMb, 32);
    EXPECT_EQ(c.guests[GuestIndex("winXPPro")].minHostMb, 64);
    EXPECT_EQ(c.guests[GuestIndex("netware5")].minHostMb, 384);
    EXPECT_EQ(c.guests[GuestIndex("netware6")].minHostMb, 768);
  }
}

// The band used is the highest one starting at or below the host size: for 300 that is 256, as the
// next starts at 384. minHostMb still reports the guest's lowest band, 64 for winXPPro, and
// netware5, which begins at 384, gets no limits.
TEST(CfgLimitsCompute, Host300TakesThe256Bands) {
  CfgLimitsComputed c = TesselComputeCfgLimits(300);
  const CfgLimitsGuestMemory &xp = c.guests[GuestIndex("winXPPro")];
  EXPECT_EQ(xp.minHostMb, 64);
  ASSERT_TRUE(xp.memory.applies);
  EXPECT_EQ(xp.memory.minMb, 128);
  EXPECT_EQ(xp.memory.maxMb, 176);
  EXPECT_EQ(xp.memory.defaultMb, 160);
  EXPECT_FALSE(xp.memory.warning);
  EXPECT_FALSE(c.guests[GuestIndex("netware5")].memory.applies);
  ASSERT_TRUE(c.allVm.applies);
  EXPECT_EQ(c.allVm.minMb, 32);
  EXPECT_EQ(c.allVm.maxMb, 224);
  EXPECT_EQ(c.allVm.defaultMb, 224);
  EXPECT_EQ(c.allVm.overheadMb, 16);
}

TEST(CfgLimitsCompute, Host1024TakesThe768BandsRelativeToTheHost) {
  CfgLimitsComputed c = TesselComputeCfgLimits(1024);
  for (size_t i = 0; i < CFG_LIMITS_GUESTS; i++) {
    SCOPED_TRACE(CfgLimitsGuestTable[i].key);
    ASSERT_TRUE(c.guests[i].memory.applies);
    // 1024 also reaches netware6's only band, which starts at 768, so no guest is left out and the
    // relative maximum is 880 throughout.
    EXPECT_EQ(c.guests[i].memory.maxMb, 1024 - 144);
  }
  const CfgLimitsGuestMemory &xp = c.guests[GuestIndex("winXPPro")];
  EXPECT_EQ(xp.memory.minMb, 128);
  EXPECT_EQ(xp.memory.defaultMb, 256);
  EXPECT_EQ(c.guests[GuestIndex("netware6")].memory.defaultMb, 512);
  EXPECT_EQ(c.allVm.minMb, 32);
  EXPECT_EQ(c.allVm.maxMb, 928);
  EXPECT_EQ(c.allVm.defaultMb, 928);
  EXPECT_EQ(c.allVm.overheadMb, 16);
}

TEST(CfgLimitsCompute, HugeHostMemoryIsHeldToTheIntRange) {
  for (int64_t host : {INT64_C(5000000000), INT64_MAX}) {
    SCOPED_TRACE(host);
    CfgLimitsComputed c = TesselComputeCfgLimits(host);
    // 5000000000 less 144 is 4999999856, beyond an int, so the subtraction has to be done in 64
    // bits and the result cut to INT32_MAX afterwards.
    EXPECT_EQ(c.guests[GuestIndex("winXPPro")].memory.maxMb, INT32_MAX);
    EXPECT_EQ(c.allVm.maxMb, INT32_MAX);
    EXPECT_EQ(c.allVm.defaultMb, INT32_MAX);
  }
  // Just 100 MB over the int limit: taking off the 96 MB seen between 1024 and 928 leaves
  // 2147483651, still four too many, so the result is capped.
  CfgLimitsComputed c = TesselComputeCfgLimits(INT64_C(2147483647) + 100);
  EXPECT_EQ(c.allVm.maxMb, INT32_MAX);
}

TEST(CfgLimitsCompute, DeviceMaximaByProductType) {
  const CfgLimitsDevRow *kel = TesselCfgLimitsDevFor("kel-server");
  ASSERT_NE(kel, nullptr);
  EXPECT_EQ(kel->scsiMaxCtlr, 2);
  EXPECT_EQ(kel->scsiMaxPerCtlr, 7);
  EXPECT_EQ(kel->nicMax, 4);
  const CfgLimitsDevRow *rav = TesselCfgLimitsDevFor("rav-server");
  ASSERT_NE(rav, nullptr);
  EXPECT_EQ(rav->scsiMaxCtlr, 4);
  EXPECT_EQ(rav->scsiMaxPerCtlr, 16);
  EXPECT_EQ(rav->nicMax, 4);
  // A null row stands for a product without fixed device maxima, null and empty names included.
  // The writer then leaves the schema defaults in place, as the quillstead database test shows.
  EXPECT_EQ(TesselCfgLimitsDevFor("quillstead"), nullptr);
  EXPECT_EQ(TesselCfgLimitsDevFor(""), nullptr);
  EXPECT_EQ(TesselCfgLimitsDevFor(nullptr), nullptr);
}

VmdbResult DeclareHost(VmdbDb *db) {
  VmdbSchemaFn roots[] = {TavhSchema_DeclareRoot};
  return VmdbSchema_DeclareRoots(db, roots, 1);
}

// The trailing slash matters: Written() cuts strlen(kHost) characters so that its paths start at
// the host's children.
constexpr const char *kHost = "/host2/#h/";

class HostDb : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(db.setupResult, 0); }
  // The row number is written as at least four hex digits, so row 36 is read from
  // cfgLimits/guest/#0024/.
  std::string Guest(size_t index, const std::string &rel) {
    char id[16];
    snprintf(id, sizeof id, "#%.4zx/", index);
    return db.Get("cfgLimits/guest/" + std::string(id) + rel);
  }
  // The paths below the host written since the last call.
  std::set<std::string> Written() {
    std::set<std::string> out;
    for (const VmdbChange &c : db.Changes()) {
      if (c.op == VMDB_OP_SET) out.insert(c.path.substr(strlen(kHost)));
    }
    return out;
  }
  VmCfgDb db{DeclareHost, kHost};
};

TEST_F(HostDb, LimitsFor300MbOnARavServer) {
  ASSERT_GE(db.Set("info/memory/sizeMb", "300"), 0);
  ASSERT_GE(db.Set("setup/product/type", "rav-server"), 0);
  // An element left from an earlier run goes.
  ASSERT_GE(db.Set("cfgLimits/guest/#0100/key", "stale"), 0);
  db.Changes();

  EXPECT_GE(TesselInitCfgLimits(db.ctx), 0);
  EXPECT_EQ(db.CurrentPath(), kHost);

  size_t xp = GuestIndex("winXPPro");
  EXPECT_EQ(Guest(xp, "family"), "windows");
  EXPECT_EQ(Guest(xp, "key"), "winXPPro");
  EXPECT_EQ(Guest(xp, "name"), "Windows XP Professional");
  EXPECT_EQ(Guest(xp, "supported"), "1");
  // The table's 4096 MB times 1048576 bytes is 4294967296, one more than an unsigned 32-bit number
  // can hold.
  EXPECT_EQ(Guest(xp, "defaultDiskSize"), "4294967296");
  EXPECT_EQ(Guest(xp, "defaultColorDepth"), "8");
  EXPECT_EQ(Guest(xp, "memory/minHostMb"), "64");
  EXPECT_EQ(Guest(xp, "memory/minMb"), "128");
  EXPECT_EQ(Guest(xp, "memory/maxMb"), "176");
  EXPECT_EQ(Guest(xp, "memory/defaultMb"), "160");
  EXPECT_EQ(Guest(xp, "memory/warning"), "0");
  EXPECT_EQ(Guest(0, "key"), "win31");
  EXPECT_EQ(Guest(36, "key"), "os2");
  EXPECT_EQ(Guest(0x24, "family"), "other");
  // #0100 is index 256, past the guest rows, so rewriting those rows would not remove it; the old
  // elements have to be cleared.
  EXPECT_EQ(db.Get("cfgLimits/guest/#0100/key"), "<unset>");
  int count = 0;
  EXPECT_EQ(Vmdb_CountElements(db.ctx, "cfgLimits/guest/#", &count), 0);
  EXPECT_EQ(count, static_cast<int>(CFG_LIMITS_GUESTS));

  EXPECT_EQ(db.Get("cfgLimits/allVMMemoryLimit/hostLimitMb"), "-1");
  EXPECT_EQ(db.Get("cfgLimits/allVMMemoryLimit/minMb"), "32");
  EXPECT_EQ(db.Get("cfgLimits/allVMMemoryLimit/maxMb"), "224");
  EXPECT_EQ(db.Get("cfgLimits/allVMMemoryLimit/defaultMb"), "224");
  EXPECT_EQ(db.Get("cfgLimits/allVMMemoryLimit/overheadMb"), "16");
  EXPECT_EQ(db.Get("cfgLimits/perVMMemoryLimit/vmLimitMb"), "-1");
  EXPECT_EQ(db.Get("cfgLimits/dev/scsiDev/maxCtlr"), "4");
  EXPECT_EQ(db.Get("cfgLimits/dev/scsiDev/maxPerCtlr"), "16");
  EXPECT_EQ(db.Get("cfgLimits/dev/nic/max"), "4");
}

TEST_F(HostDb, WithoutMemoryOnlyTheMinimaAndTheUnlimitedMarksAreWritten) {
  ASSERT_GE(db.Set("setup/product/type", "quillstead"), 0);
  // Empties the change list so that Written() below reports the writer's sets and not the product
  // type just stored.
  db.Changes();
  EXPECT_GE(TesselInitCfgLimits(db.ctx), 0);
  std::set<std::string> memoryWrites;
  for (const std::string &p : Written()) {
    if (p.find("/memory/") != std::string::npos || p.find("MemoryLimit") != std::string::npos ||
        p.find("dev/") != std::string::npos) {
      // Paths end in a slash, so the search starts before it to cut out the last name:
      // memory/minHostMb/ gives minHostMb/. The set folds the guests' equal names into one.
      memoryWrites.insert(p.substr(p.rfind('/', p.size() - 2) + 1));
    }
  }
  // No band applies without a host size, so minMb, maxMb and defaultMb stay unwritten, and an
  // unlisted product writes nothing below dev/.
  EXPECT_EQ(memoryWrites,
            (std::set<std::string>{"minHostMb/", "hostLimitMb/", "vmLimitMb/"}));
  EXPECT_EQ(Guest(GuestIndex("netware6"), "memory/minHostMb"), "768");
  // The schema's defaults stand for the device counts of other products.
  EXPECT_EQ(db.Get("cfgLimits/dev/scsiDev/maxCtlr"), "1");
  EXPECT_EQ(db.Get("cfgLimits/dev/nic/max"), "3");
}

TEST_F(HostDb, KelServer1024MbAndAHugeNumber) {
  ASSERT_GE(db.Set("info/memory/sizeMb", "1024"), 0);
  ASSERT_GE(db.Set("setup/product/type", "kel-server"), 0);
  EXPECT_GE(TesselInitCfgLimits(db.ctx), 0);
  EXPECT_EQ(Guest(GuestIndex("winXPPro"), "memory/maxMb"), "880");
  EXPECT_EQ(db.Get("cfgLimits/allVMMemoryLimit/maxMb"), "928");
  EXPECT_EQ(db.Get("cfgLimits/dev/scsiDev/maxCtlr"), "2");
  EXPECT_EQ(db.Get("cfgLimits/dev/scsiDev/maxPerCtlr"), "7");

  // A host memory beyond 32 bits is computed in 64 and held to the int range.
  ASSERT_GE(db.Set("info/memory/sizeMb", "9000000000"), 0);
  EXPECT_GE(TesselInitCfgLimits(db.ctx), 0);
  EXPECT_EQ(Guest(GuestIndex("winXPPro"), "memory/maxMb"), "2147483647");
  EXPECT_EQ(db.Get("cfgLimits/allVMMemoryLimit/minMb"), "32");
  EXPECT_EQ(db.Get("cfgLimits/allVMMemoryLimit/defaultMb"), "2147483647");
}

TEST_F(HostDb, AFailedStepStopsAndTheCurrentPathIsKept) {
  // The writers resolve their paths from the context's current path, and below info/ those paths
  // do not exist, so both calls fail. The caller's path must come back unchanged on failure too.
  ASSERT_EQ(Vmdb_SetCurrentPath(db.ctx, "/host2/#h/info/"), 0);
  EXPECT_LT(TesselInitCfgLimits(db.ctx), 0);
  EXPECT_EQ(db.CurrentPath(), "/host2/#h/info/");
  EXPECT_LT(TesselWriteHelpTopics(db.ctx), 0);
  EXPECT_EQ(db.CurrentPath(), "/host2/#h/info/");
}

TEST(HelpTopics, TableForm) {
  std::map<int32_t, int> seen;
  for (const TesselHelpTopic &t : TesselHelpTopicTable) {
    ASSERT_NE(t.name, nullptr);
    seen[t.id]++;
  }
  EXPECT_EQ(TesselHelpTopicTable.size(), 33u);
  EXPECT_EQ(seen[0], 1);
  int twice = 0;
  for (const auto &[id, n] : seen) {
    EXPECT_LE(n, 2) << id;
    twice += n == 2;
  }
  // One id used twice among 33 topics leaves 32 distinct ids; the check on seen[0] shows that id 0
  // is not the repeated one.
  EXPECT_EQ(twice, 1);
}

TEST_F(HostDb, HelpTopicsAreOneElementEachWithTheirAddress) {
  EXPECT_GE(TesselWriteHelpTopics(db.ctx), 0);
  EXPECT_EQ(db.CurrentPath(), kHost);
  // Elements by their index, which follows the order they were made in.
  std::map<unsigned long, std::string> byIndex;
  std::map<int32_t, std::set<std::string>> addresses;
  char element[VMDB_PATH_BUF_SIZE] = "setup/help/url/#";
  // The same buffer is pattern, cursor and result: a call moves on from the child it holds, and a
  // non-zero return ends the walk.
  while (Vmdb_ChildNext(db.ctx, element, element) == 0) {
    std::string e = element;
    // Parsing the hex digits after the last # gives a numeric map key, so the names come out in
    // index order whatever order the walk used.
    byIndex[strtoul(e.c_str() + e.rfind('#') + 1, nullptr, 16)] = db.Get(e + "name");
    int32_t id = atoi(db.Get(e + "id").c_str());
    addresses[id].insert(db.Get(e + "address"));
    // InfoUrl_Build hands over a heap string that is freed here, or null when the id has no
    // address, which the database holds as an empty one.
    char *expected = InfoUrl_Build(static_cast<uint32_t>(id), false);
    EXPECT_EQ(db.Get(e + "address"), expected != nullptr ? expected : "") << id;
    free(expected);
  }
  std::vector<std::string> names;
  for (const auto &[index, name] : byIndex) names.push_back(name);
  // Must stop here on a wrong count, or the loop below could read past the end of names.
  ASSERT_EQ(names.size(), TESSEL_HELP_TOPICS);
  for (size_t i = 0; i < TESSEL_HELP_TOPICS; i++) EXPECT_EQ(names[i], TesselHelpTopicTable[i].name);
  EXPECT_EQ(addresses[0], std::set<std::string>{""});
  for (const auto &[id, set] : addresses) {
    EXPECT_EQ(set.size(), 1u) << id;  // the duplicated id leads to one page
    if (id != 0) {
      EXPECT_NE(*set.begin(), "") << id;
    }
  }
}

}  // namespace
