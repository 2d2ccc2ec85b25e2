// The older interface versions' number maps: the entries the protocol fixes,
// the incoming maps as the inverse of the outgoing ones, a counterpart for
// every message tessel exchanges with a peer of each version, and translated
// round trips across a socketpair against the raw peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/ipcmsgrows.h"
#include "ipc/ipcversion.h"
#include "ipc/marshal.h"
#include "ipc/msgtable.h"
#include "ipc/orkfer.h"
#include "ipc_fixture.h"
#include "ipcwire.h"

namespace {

using ipcwire::Frame;
using ipcwire::Value;

// The older versions sit in rows 1 to 6 of IPCVersionTable(), so column v of the tables below
// belongs to row v + 1. Row 7 is the end marker, with major 0.
constexpr int kOlderVersions = 6;

std::string VersionText(const IPCVersionRow *row) {
  return std::to_string(row->major) + "." + std::to_string(row->minor);
}

bool Declared(int n) {
  for (const IPCMessageRowData &r : kIPCMessageRows) {
    if (r.number == n) return true;
  }
  return false;
}

TEST(VersionMaps, FixedEntriesAndCounts) {
  // One message's number here (n) and its number at each older version. -2 marks a message that is
  // declared here but has no counterpart there. A number need not fall steadily with the version:
  // 575 is 703 at 10.34, 705 at 9.11 and 685 at 8.10.
  struct Row {
    int n;
    int out[kOlderVersions];  // 10.34, 9.11, 8.10, 6.20, 4.2, 2.0
  };
  const Row rows[] = {{1, {1, 1, 1, 1, 1, 1}},
                      {4, {4, 4, 4, 4, 4, 4}},
                      {5, {5, 5, 5, 5, -2, -2}},
                      {126, {126, 126, 126, -2, -2, -2}},
                      {127, {127, 127, 127, -2, -2, -2}},
                      {130, {133, 133, 133, 133, 133, 133}},
                      {131, {134, 134, 134, 134, -2, -2}},
                      {200, {290, 290, 290, 280, 270, 270}},
                      {201, {291, 291, 291, 281, 271, 271}},
                      {533, {663, 663, 653, 613, 583, 583}},
                      {575, {703, 705, 685, 644, 614, 614}},
                      {650, {780, 770, 750, 710, 670, 670}},
                      {671, {801, -2, -2, -2, -2, -2}}};
  const IPCVersionRow *table = IPCVersionTable();
  const int counts[kOlderVersions] = {802, 781, 760, 719, 676, 674};
  for (int v = 0; v < kOlderVersions; v++) {
    const IPCVersionRow *row = &table[v + 1];
    // The outgoing map is indexed by this process's numbers, so its size is the same for each
    // version: 0 to 671 makes 672 entries.
    EXPECT_EQ(row->outgoingCount, 672);
    // The incoming map is indexed by the peer's numbers, so its size follows the peer's highest
    // one. At 10.34 message 671 travels as 801, which gives 802 entries.
    EXPECT_EQ(row->incomingCount, counts[v]);
    for (const Row &r : rows) {
      EXPECT_EQ(IPCVersionOutgoing(row, r.n), r.out[v]) << VersionText(row) << " " << r.n;
      // -2 is a marker and not a number, so there is nothing to look up in the other direction.
      if (r.out[v] > 0) {
        EXPECT_EQ(IPCVersionIncoming(row, r.out[v]), r.n);
      }
    }
  }
  EXPECT_EQ(table[kOlderVersions + 1].major, 0);
  // 342 is a gap in this process's own numbering, hence -1 and not -2.
  EXPECT_EQ(IPCVersionOutgoing(&table[0], 342), -1);
  // The major number decides first: 11.4 is above 10.34 although 4 is less than 34. When the
  // majors agree, a lower minor gives -2, so callers can tell the two kinds of difference apart by
  // size as well as by sign.
  EXPECT_EQ(IPC_CompareVersions(11, 4, 10, 34), 1);
  EXPECT_EQ(IPC_CompareVersions(11, 4, 11, 6), -2);
}

// Every map keeps its form: -1 exactly where a number is unused, both maps
// inverse wherever both ends have a message, and the highest number in use.
TEST(VersionMaps, IncomingIsTheInverseOfOutgoing) {
  for (const IPCVersionRow *row = IPCVersionTable(); row->major != 0; row++) {
    SCOPED_TRACE(VersionText(row));
    EXPECT_EQ(IPCVersionOutgoing(row, 0), -1);
    EXPECT_EQ(IPCVersionIncoming(row, 0), -1);
    // The last entry has to be in use, so incomingCount is exactly the highest number plus one,
    // with no unused tail.
    EXPECT_NE(IPCVersionIncoming(row, row->incomingCount - 1), -1);
    for (int n = 0; n < row->outgoingCount; n++) {
      int peer = IPCVersionOutgoing(row, n);
      // Compares two truths, so it fails both for a declared message mapped to -1 and for an
      // undeclared number mapped to anything else.
      EXPECT_EQ(peer == -1, !Declared(n)) << n;
      EXPECT_GE(peer, -2) << n;
      // Keeps each translated number within the incoming map, where the next lookup uses it as an
      // index.
      EXPECT_LT(peer, row->incomingCount) << n;
      if (peer > 0) {
        EXPECT_EQ(IPCVersionIncoming(row, peer), n) << n;
      }
    }
    // The same check from the peer's side. It catches an incoming entry that points at one of our
    // messages whose outgoing entry leads elsewhere, which the loop above cannot see.
    for (int p = 0; p < row->incomingCount; p++) {
      int ours = IPCVersionIncoming(row, p);
      EXPECT_GE(ours, -2) << p;
      if (ours > 0) {
        EXPECT_EQ(IPCVersionOutgoing(row, ours), p) << p;
      }
    }
  }
}

// The messages tessel sends to, or handles from, its peers (the legacy
// virtual-machine peer and the host server), as runs of declared numbers
// from first to last, with the lowest and highest major version at which it
// uses them.
struct BridgeUse {
  // A single message has the same name in first and last. In a run, first must have the lower
  // number: a reversed pair would make the loop over it check nothing, without a failure.
  const char *first;
  const char *last;
  int lowMajor;
  int highMajor;
};

// 2 is the major of the oldest row, 2.0, so as a lower bound it takes in the whole table.
constexpr int kAll = 2;
constexpr int kNewest = 11;

// Where a message has successors, their ranges must meet without a gap or overlap: PUI_GetDiskInfo
// serves majors 2 to 5, PUI_GetDiskInfo2 only 6, and PUI_GetDiskInfo3 from 7 up.
const BridgeUse kBridgeUses[] = {
    {"IPC_InitialMessage", "IPC_Farewell", kAll, kNewest},
    {"ORK_Version", "ORK_Version", kAll, 5},
    {"ORK_VersionExtended", "ORK_VersionExtended", 6, kNewest},
    {"Disk_CreatePlainDisk", "Disk_CreatePlainDisk", kAll, 5},
    {"Disk_CreatePlainDisk2", "Disk_CreatePlainDisk2", 6, kNewest},
    {"Disk_GetPlainFileParams", "Disk_GetPlainFileParams", kAll, kNewest},
    {"Disk_SafeRawDiskGetInfo", "Disk_SafeRawDiskGetInfo", kAll, kNewest},
    {"Disk_BigCOWDiskShrink", "Disk_BigCOWDiskShrink", 8, kNewest},
    {"Disk_SafeRawDiskSave", "Disk_SafeRawDiskLoad", kAll, kNewest},
    {"Usb_EnumerateDevices", "Usb_ConnectDevice", 6, kNewest},
    {"IPCTest_AtomicIn", "ORKferPrintIPCStats", kAll, kNewest},
    {"ORKfer_NOP", "IPC_GetThreadIDUsername", kAll, kNewest},
    {"Gui_AppStateChangeStateCallback", "Msg_HintRemote", kAll, kNewest},
    {"ACL_AccessCheckCaller", "ACL_AccessCheckORK", 6, kNewest},
    {"APM_GUIRequestSuspend", "APM_GUIRequestSuspend", kAll, kNewest},
    {"BarrierDone", "BarrierDone", kAll, kNewest},
    {"ConfigGetString", "ConfigGetString", kAll, kNewest},
    {"ConfigGetPathName", "ConfigGetLong", kAll, kNewest},
    {"ConfigGetBool", "ConfigGetBool", kAll, kNewest},
    {"ConfigSetString", "ConfigSetString", kAll, kNewest},
    {"ConfigSetLong", "ConfigSetLong", kAll, kNewest},
    {"ConfigSetBool", "ConfigSetBool", kAll, kNewest},
    {"Device_Connect", "Device_Connect", kAll, kNewest},
    {"MonitorControl_DisableAccel", "MonitorControl_DisableAccel", 9, kNewest},
    {"Main_SetPriority", "Main_SetPriority", kAll, kNewest},
    {"Main_SaveConfig", "Main_SaveConfig", kAll, kNewest},
    {"ToolInstall_Begin", "ToolInstall_End", kAll, kNewest},
    {"ORK_RequestPowerOn", "ORK_RequestReset", kAll, kNewest},
    {"ORK_SetConfigChanges", "ORK_RequestSoftPowerOn", kAll, kNewest},
    {"ORK_RequestSoftHalt", "ORK_RequestSoftReboot", 9, kNewest},
    {"ORK_RequestSoftResume", "ORK_RequestSoftResume", kAll, kNewest},
    {"ORK_RequestSoftSuspend", "ORK_RequestSoftSuspend", 9, kNewest},
    {"PUI_DialogReply", "PUI_Register", kAll, kNewest},
    {"PUI_Who", "PUI_Who", kAll, kNewest},
    {"PUI_GetMemoryInfo", "PUI_GetMemoryInfo", kAll, 5},
    {"PUI_GetMemoryInfo2", "PUI_GetMemoryInfo2", 6, 6},
    {"PUI_CreateDir", "PUI_CreateDir", 6, kNewest},
    {"PUI_GetFreeSpace", "PUI_GetFreeSpace", kAll, kNewest},
    {"PUI_FloppyImageCreate", "PUI_FloppyImageCreate", kAll, 5},
    {"PUI_FloppyImageCreate2", "PUI_FloppyImageCreate2", 6, kNewest},
    {"PUI_GetDiskInfo", "PUI_GetDiskInfo", kAll, 5},
    {"PUI_GetDiskInfo2", "PUI_GetDiskInfo2", 6, 6},
    {"PUI_GetDiskInfo3", "PUI_GetDiskInfo3", 7, kNewest},
    {"PUI_DiskCOWCreate", "PUI_DiskCOWCreate", kAll, 5},
    {"PUI_DiskCOWCreate2", "PUI_DiskCOWCreate2", 6, kNewest},
    {"PUI_GetResumedSession", "PUI_GetResumedSession", 8, kNewest},
    {"FileBrowse_Dir", "FileBrowse_File", kAll, kNewest},
    {"DeviceBrowse_Device", "DeviceBrowse_Device", 6, kNewest},
    {"LogSlaveSwitchFileStart", "Log_RemoveFile", kAll, kNewest},
    {"Brannockd_Enumerate", "Brannockd_Enumerate", kAll, kNewest},
    {"Brannockd_VMQuery", "Brannockd_VMQuery", 6, kNewest},
};

TEST(VersionMaps, BridgeMessagesTranslateBothWaysWhereUsed) {
  int checked = 0;
  for (const BridgeUse &use : kBridgeUses) {
    const IPCMessageRowData *first = ipcwire::FindRowByName(use.first);
    const IPCMessageRowData *last = ipcwire::FindRowByName(use.last);
    ASSERT_NE(first, nullptr) << use.first;
    ASSERT_NE(last, nullptr) << use.last;
    for (const IPCVersionRow *row = IPCVersionTable(); row->major != 0; row++) {
      if (row->major < use.lowMajor || row->major > use.highMajor) continue;
      for (int n = first->number; n <= last->number; n++) {
        // Runs may span unused numbers, which translate to -1 and have no row to take a name from.
        if (!Declared(n)) continue;
        int peer = IPCVersionOutgoing(row, n);
        EXPECT_GT(peer, 0) << ipcwire::FindRow(n)->name << " at " << VersionText(row);
        if (peer > 0) {
          EXPECT_EQ(IPCVersionIncoming(row, peer), n) << ipcwire::FindRow(n)->name;
        }
        checked++;
      }
    }
  }
  // Guards against a test that passes because its loops had next to nothing to check, say after a
  // change to the table or the version bounds.
  EXPECT_GT(checked, 800);
}

std::vector<int64_t> ArgsOfFrame(int number, const Frame &f) {
  // number is this process's own number, not the one on the wire, because it selects the signature
  // to decode by. Just the integer member of each value is kept, so this suits messages whose
  // arguments are all integers. A failed decode is recorded, but the function still returns what
  // it has.
  std::vector<Value> values;
  std::string why;
  EXPECT_TRUE(ipcwire::Decode(ipcwire::Split(ipcwire::FindRow(number)->signature).args,
                              f.payload, &values, &why))
      << why;
  std::vector<int64_t> ints;
  for (const Value &v : values) ints.push_back(v.i);
  return ints;
}

// The handlers below capture nothing and report through this global, so it is emptied at the start
// of each version's pass.
std::vector<std::string> gReceived;

// The registration and a dialog answer reach a peer that speaks an older
// version under that version's numbers, and the same numbers from the peer
// run this process's handlers.
TEST(VersionRoundTrip, RegisterAndDialogReplyAtOlderVersions) {
  constexpr int kDialogReply = 570;  // >d>d>d
  constexpr int kRegister = 571;     // >d
  const struct {
    int major;
    int minor;
  } versions[] = {{8, 10}, {6, 20}};
  for (const auto &version : versions) {
    SCOPED_TRACE(std::to_string(version.major) + "." + std::to_string(version.minor));
    IPCProcess process;
    gReceived.clear();
    ORKfer_SetHandler(kRegister, 1, [](IPCCall &c) {
      gReceived.push_back("register " + std::to_string(c.Int(0)));
    });
    ORKfer_SetHandler(kDialogReply, 1, [](IPCCall &c) {
      gReceived.push_back("reply " + std::to_string(c.Int(0)) + " " + std::to_string(c.Int(1)) +
                          " " + std::to_string(c.Int(2)));
    });
    IPCLink *link = process.Connect("ORK", 1, 0x10000, true);
    // The raw peer has to know which version to answer with before the negotiation below asks it.
    AnswerAs(link->peer.get(), version.major, version.minor);
    ASSERT_TRUE(IPC_CheckInitial(link->thread));
    int major = 0, minor = 0;
    ASSERT_TRUE(IPC_VersionNegotiateThread(link->thread, "remoteUI-temp", &major, &minor));
    // Compares pointers: the thread must hold the table's own row, since the translations below
    // are read through it.
    ASSERT_EQ(link->thread->versionRow, IPCVersionFind(version.major, version.minor));

    int registerWire = IPCVersionOutgoing(link->thread->versionRow, kRegister);
    int replyWire = IPCVersionOutgoing(link->thread->versionRow, kDialogReply);
    // Also rules out -1 and -2, so a message with no counterpart stops the test before anything is
    // sent.
    ASSERT_GE(registerWire, 128);
    ASSERT_GE(replyWire, 128);
    EXPECT_EQ(ORKfer_Send(kRegister, link->thread, 24), IPC_SEND_REPLIED);
    EXPECT_EQ(ORKfer_Send(kDialogReply, link->thread, 7, 1, 0), IPC_SEND_REPLIED);
    Frame f;
    ASSERT_TRUE(link->peer->ExpectNumber(registerWire, 10000, &f));
    EXPECT_EQ(ArgsOfFrame(kRegister, f), (std::vector<int64_t>{24}));
    ASSERT_TRUE(link->peer->ExpectNumber(replyWire, 10000, &f));
    EXPECT_EQ(ArgsOfFrame(kDialogReply, f), (std::vector<int64_t>{7, 1, 0}));

    // The payload is built from this process's signature while the frame carries the peer's
    // number: only numbers are translated, not the arguments' layout.
    link->peer->SendMessage(registerWire, ArgsOf(kRegister, {Value::Int(10)}));
    link->peer->SendMessage(replyWire, ArgsOf(kDialogReply, {Value::Int(3), Value::Int(2),
                                                             Value::Int(1)}));
    ASSERT_TRUE(process.PumpUntil([] { return gReceived.size() == 2; }));
    // Checks order as well as content: the handlers must run in the order in which the peer sent
    // the messages.
    EXPECT_EQ(gReceived, (std::vector<std::string>{"register 10", "reply 3 2 1"}));
    EXPECT_FALSE(link->disconnected);
  }
}

}  // namespace
