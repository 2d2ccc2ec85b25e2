// The utility commands' own arithmetic and checks, as tables: the host
// device the peer is asked about (Windows hosts drop the console's "\\.\"
// prefix), sector counts and sizes at the 32-bit edges, the controller
// names, the largest virtual-machine memory at its edges, and the console
// paths that may reach the peer.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "tessel/diskcmds.h"
#include "tessel/filecmds.h"
#include "tessel/utilcmd.h"

namespace {

TEST(UtilHostDevice, WindowsHostsDropTheFirstFourCharacters) {
  struct Case {
    int platform;
    const char *text;
    bool ok;
    const char *device;
  } cases[] = {
      {2, "\\\\.\\PhysicalDrive1", true, "PhysicalDrive1"},
      {2, "abcdefg", true, "efg"},  // seven characters: the last three
      {2, "abcde", true, "e"},
      {2, "abcd", false, ""},  // four or fewer: refused
      {2, "abc", false, ""},
      {2, "", false, ""},
      {1, "/dev/sdb", true, "/dev/sdb"},  // Linux: as it is
      {1, "abc", true, "abc"},
      {0, "", true, ""},  // unknown platform: as it is
  };
  for (const Case &c : cases) {
    std::string device;
    EXPECT_EQ(TesselHostDevice(c.platform, c.text, &device), c.ok) << c.platform << " " << c.text;
    if (c.ok) {
      EXPECT_EQ(device, c.device) << c.text;
    }
  }
}

TEST(UtilSectors, CountsAreUnsignedAndFlatSizesMustFit32Bits) {
  EXPECT_EQ(TesselSectorBytes(2000000), 1024000000);
  EXPECT_EQ(TesselSectorBytes(0x80000000u), int64_t{1} << 40);  // 1 TiB, not negative
  EXPECT_EQ(TesselSectorBytes(UINT32_MAX), int64_t{UINT32_MAX} * 512);

  struct Case {
    int64_t size;
    int rc;
    uint32_t sectors;
  } cases[] = {
      {0, 0, 0},
      {511, 0, 0},
      {512, 0, 1},
      {int64_t{4} << 30, 0, 8388608},                      // 4 GB
      {int64_t{UINT32_MAX} * 512 + 511, 0, UINT32_MAX},    // the largest that fits
      {int64_t{UINT32_MAX} * 512 + 512, -6, 0},            // 2 TiB: one sector too many
      {int64_t{1} << 50, -6, 0},
      {-512, -6, 0},
      {std::numeric_limits<int64_t>::max(), -6, 0},
  };
  for (const Case &c : cases) {
    uint32_t sectors = 12345;
    EXPECT_EQ(TesselFlatDiskSectors(c.size, &sectors), c.rc) << c.size;
    if (c.rc == 0) {
      EXPECT_EQ(sectors, c.sectors) << c.size;
    }
  }
}

TEST(UtilCtlrType, IdeAndScsiInEitherCaseElseOther) {
  EXPECT_STREQ(TesselCtlrType("ide"), "ide");
  EXPECT_STREQ(TesselCtlrType("IDE"), "ide");
  EXPECT_STREQ(TesselCtlrType("Scsi"), "scsi");
  EXPECT_STREQ(TesselCtlrType("sata"), "other");
  EXPECT_STREQ(TesselCtlrType(""), "other");
  EXPECT_STREQ(TesselCtlrType(nullptr), "other");
}

TEST(UtilVmMaxMb, SixtyFourBitsCappedAt3600) {
  struct Case {
    int64_t hostMem, pct, mb;
  } cases[] = {
      {1000, 30, 3300},   // 33 x 100, not 3333
      {10000, 10, 3600},  // capped
      {1000, 0, 3600},    // no share
      {1000, -5, 3600},
      {3600, 100, 3600},
      {3699, 100, 3600},
      {100, 100, 100},
      {0, 50, 0},
      {int64_t{INT32_MAX}, 1, 3600},  // 32-bit product would overflow
      {std::numeric_limits<int64_t>::max(), 1, 3600},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), 100},
      {-1000, 10, -10000},
      {std::numeric_limits<int64_t>::min(), 1, std::numeric_limits<int64_t>::min() / 100 * 100},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(TesselVmMaxMb(c.hostMem, c.pct), c.mb) << c.hostMem << " / " << c.pct;
  }
}

TEST(UtilPeerPath, ControlCharactersNeverReachThePeer) {
  EXPECT_TRUE(TesselPeerPathOk(""));
  EXPECT_TRUE(TesselPeerPathOk("/vms/demo/demo.vmdk"));
  EXPECT_TRUE(TesselPeerPathOk("C:\\Virtual Machines\\ü.vmdk"));
  EXPECT_FALSE(TesselPeerPathOk("/vms/a\nextent \"/etc/passwd\""));
  EXPECT_FALSE(TesselPeerPathOk("/vms/a\rb"));
  EXPECT_FALSE(TesselPeerPathOk(std::string("/vms/a\0b", 8)));
  EXPECT_FALSE(TesselPeerPathOk("/vms/\x7f"));
}

}  // namespace
