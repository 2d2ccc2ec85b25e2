// Device connection against the in-process bridge, the peer played through
// the send seam and the user's answers through the message callbacks: one
// table of USB requests (current and wanted state and port, the stop-device
// hint's answer, the peer's result) -> what is sent, what the user is told
// and how the request ends; the removable-device requests; and the USB list
// rebuilt from peer lists that vanish, repeat ids, disagree on their counts
// or carry very long names.
#include <gtest/gtest.h>

#include <cinttypes>
#include <string>
#include <vector>

#include "bridge_process.h"
#include "runtime/msg.h"
#include "runtime/preference.h"
#include "scripted_sender.h"
#include "support/log_capture.h"
#include "tessel/db.h"
#include "tessel/devconnect.h"
#include "tessel/dialog.h"
#include "tessel/ipcsend.h"

namespace {

// The answers the user gives while a test runs, and what the user is told.
struct User {
  // What Hint() returns each time it is asked during a case. The table uses 0 for OK, 1 for
  // Cancel, 2 for a hidden hint and -1 for a failure.
  int hint = 0;
  int hintsAsked = 0;
  std::vector<std::string> posts;
};
// The callbacks carry no context argument, so they reach the running case's User through this
// pointer. It is null outside the lifetime of a UserAnswers, and Post() and Hint() dereference it
// unchecked.
User *gUser = nullptr;

// Keeps only the text, so a test can tell what was said but not with which severity. It fills two
// slots of the callback table, and posts from both land in the same list.
void Post(int, const char *text, const char *) { gUser->posts.push_back(text); }
int Hint(const char *, int, bool *showAgain) {
  *showAgain = true;
  gUser->hintsAsked++;
  return gUser->hint;
}
// Picks choice 0 and records nothing: a question asked during a case shows up in neither posts nor
// hintsAsked.
int Question(const char *const *, const char *, const char *) { return 0; }

// Installs the user's callbacks for its lifetime, hints shown.
class UserAnswers {
 public:
  explicit UserAnswers(User *user) {
    // Set before the callbacks are installed, so that none of them can run while the pointer is
    // still null.
    gUser = user;
    // Static, so the pointer handed to Msg_SetCallbacks stays valid after the constructor has
    // returned.
    static const MsgCallbacks kUser = {Post, TesselChooseFile, Question, TesselProgress,
                                       Hint, Post,             Question, Hint};
    Msg_SetCallbacks(&kUser);
    Preference_SetBool(false, "hints.hideAll");
  }
  // Puts back the bridge's fixed set, not whatever was installed before, so two UserAnswers must
  // not be nested: the inner one's end would also take away the outer one's callbacks. The
  // callbacks go first and gUser after them, the reverse of the constructor.
  ~UserAnswers() {
    static const MsgCallbacks kBridge = {Tessel_Post,    TesselChooseFile, TesselQuestion,
                                         TesselProgress, TesselHint,       Tessel_Post,
                                         TesselQuestion, TesselHint};
    Msg_SetCallbacks(&kBridge);
    gUser = nullptr;
  }
};

// Writes all pairs in one transaction. The first failing set skips the rest and makes the
// transaction end with 0 instead of 1; its code is returned. If ending the transaction fails, the
// result is -1 whatever the sets gave.
VmdbResult Tx(const std::vector<std::pair<std::string, std::string>> &sets) {
  VmdbCtx *ctx = Bridge().ctx();
  VmdbResult rc = Vmdb_TxBegin(ctx);
  for (const auto &s : sets) {
    if (rc >= 0) rc = Vmdb_Set(ctx, s.first.c_str(), s.second.c_str());
  }
  return Vmdb_TxEnd(ctx, rc >= 0 ? 1 : 0) < 0 ? -1 : rc;
}

// Writes request r of a connect state and waits until it has ended.
bool Request(const std::string &state, const std::string &r,
             const std::vector<std::pair<std::string, std::string>> &val) {
  std::vector<std::pair<std::string, std::string>> sets;
  std::string req = state + "req/#" + r + "/";
  // An empty name addresses the wanted state itself: {"", "connected"} goes to req/#r0/val/ and
  // {"connected/port", "1"} to req/#r0/val/connected/port.
  for (const auto &v : val) sets.push_back({req + "val/" + v.first, v.second});
  // Names the request by its absolute path, while the other keys are relative to the virtual
  // machine. It is in the same transaction as the values, so the request is never announced
  // without them.
  sets.push_back({state + "new", std::string(TesselVmPath()) + req});
  if (Tx(sets) < 0) return false;
  // The element was set by the transaction above, so reading it as unset means that the bridge has
  // dealt with the request.
  return Bridge().Pump([&] { return Bridge().Get(state + "new") == "<unset>"; });
}

struct UsbCase {
  const char *what;
  int major;
  const char *current;
  // 0 means that no port is written for the current state.
  int currentPort;
  const char *wanted;
  // Written whenever the wanted state is "connected", 0 included; ignored for "disconnected".
  int wantedPort;
  int hint;    // the user's answer
  // 0 is success and is followed by a new enumeration. In the table 2, 9 and 5 are refusals: the
  // user is told, no enumeration follows, and the request still ends as "done".
  int result;  // the peer's
  // The exact requests in order, each as its name, a space and its arguments.
  std::vector<std::string> sent;
  int hintsAsked;
  const char *told;  // what the user is told, or ""
  // errorId is compared only where status is "error".
  std::string status, errorId;
};

TEST(DevConnect, UsbRequests) {
  // Port 0 is treated by the current state: from connected on port 2 it is error -6 and nothing is
  // sent, while from disconnected it sends "Usb_ConnectDevice 0 42 0", the same as a disconnect,
  // and asks no hint.
  const UsbCase cases[] = {
      {"same state", 11, "disconnected", 0, "disconnected", 0, 0, 0, {}, 0, "", "done", "<unset>"},
      {"same port", 11, "connected", 2, "connected", 2, 0, 0, {}, 0, "", "done", "<unset>"},
      {"another port", 11, "connected", 2, "connected", 3, 0, 0,
       {"Usb_ConnectDevice 1 42 3", "Usb_EnumerateDevices"}, 1, "", "done", "<unset>"},
      {"port 0 while connected", 11, "connected", 2, "connected", 0, 0, 0, {}, 0, "", "error", "-6"},
      {"connect, OK", 11, "disconnected", 0, "connected", 1, 0, 0,
       {"Usb_ConnectDevice 1 42 1", "Usb_EnumerateDevices"}, 1, "", "done", "<unset>"},
      {"connect, Cancel", 11, "disconnected", 0, "connected", 1, 1, 0, {}, 1, "", "done", "<unset>"},
      {"connect, the hint fails", 11, "disconnected", 0, "connected", 1, -1, 0, {}, 1, "", "error",
       "-1"},
      {"connect, hint hidden", 11, "disconnected", 0, "connected", 1, 2, 0,
       {"Usb_ConnectDevice 1 42 1", "Usb_EnumerateDevices"}, 1, "", "done", "<unset>"},
      {"unsafe device", 11, "disconnected", 0, "connected", 1, 0, 2, {"Usb_ConnectDevice 1 42 1"}, 1,
       "It is unsafe to connect \"Camera\"", "done", "<unset>"},
      {"busy device", 11, "disconnected", 0, "connected", 1, 0, 9, {"Usb_ConnectDevice 1 42 1"}, 1,
       "The host is currently using the device \"Camera\"", "done", "<unset>"},
      {"other refusal", 11, "disconnected", 0, "connected", 1, 0, 5, {"Usb_ConnectDevice 1 42 1"}, 1,
       "(error code 5). Please contact Pellor, Inc. technical", "done", "<unset>"},
      {"disconnect", 11, "connected", 1, "disconnected", 0, 0, 0,
       {"Usb_ConnectDevice 0 42 0", "Usb_EnumerateDevices"}, 0, "", "done", "<unset>"},
      {"connect to port 0", 11, "disconnected", 0, "connected", 0, 0, 0,
       {"Usb_ConnectDevice 0 42 0", "Usb_EnumerateDevices"}, 0, "", "done", "<unset>"},
      {"old peer", 5, "disconnected", 0, "connected", 1, 0, 0, {}, 0, "", "error", "-3"},
  };
  ASSERT_TRUE(Bridge().ok());
  int n = 0;
  for (const UsbCase &c : cases) {
    SCOPED_TRACE(c.what);
    User user;
    user.hint = c.hint;
    // Declared after user and so destroyed before it: the callbacks are gone by the time the User
    // they write to ends.
    UserAnswers answers(&user);
    ScriptedSender peer;
    TesselPeerMajor_Install(c.major);
    peer.SetReply("Usb_ConnectDevice", {ScriptedSender::Int(c.result)});
    // The element index is the device's id in hexadecimal: 0x2a is 42, the id written below and
    // expected in the sent requests.
    std::string dev = "ork/usbDev/#2a/";
    // Drops the previous row's device together with its requests and state, so each row starts
    // from its own current state alone.
    Vmdb_Unset(Bridge().ctx(), "ork/usbDev");
    std::vector<std::pair<std::string, std::string>> sets = {
        {dev + "id", "42"}, {dev + "name", "Camera"}, {dev + "connectState/val", c.current}};
    if (c.currentPort != 0) sets.push_back({dev + "connectState/val/connected/port", std::to_string(c.currentPort)});
    ASSERT_GE(Tx(sets), 0);
    std::vector<std::pair<std::string, std::string>> val = {{"", c.wanted}};
    if (std::string(c.wanted) == "connected") {
      val.push_back({"connected/port", std::to_string(c.wantedPort)});
    }
    std::string r = "r" + std::to_string(n++);
    ASSERT_TRUE(Request(dev + "connectState/", r, val));

    EXPECT_EQ(peer.sent().size(), c.sent.size());
    // Bounded by both lists, so that when the counts differ the common part is still compared and
    // nothing is read past the end.
    for (size_t i = 0; i < c.sent.size() && i < peer.sent().size(); i++) {
      const ScriptedSender::Sent &s = peer.sent()[i];
      // A request without arguments, such as Usb_EnumerateDevices, is compared by its bare name,
      // without a trailing space.
      EXPECT_EQ(s.args.empty() ? s.name : s.name + " " + s.args, c.sent[i]);
    }
    EXPECT_EQ(user.hintsAsked, c.hintsAsked);
    if (*c.told == '\0') {
      EXPECT_TRUE(user.posts.empty());
    } else {
      // Must stop the test on a mismatch, since posts[0] is read next.
      ASSERT_EQ(user.posts.size(), 1u);
      EXPECT_NE(user.posts[0].find(c.told), std::string::npos) << user.posts[0];
    }
    std::string req = dev + "connectState/req/#" + r + "/";
    EXPECT_EQ(Bridge().Get(req + "status"), c.status);
    if (c.status == "error") {
      EXPECT_EQ(Bridge().Get(req + "status/error/id"), c.errorId);
    }
  }
  // The installed version outlasts the loop, whose last row leaves 5; the tests that follow must
  // not run with it.
  TesselPeerMajor_Install(-1);
}

TEST(DevConnect, RemovableDeviceRequests) {
  ASSERT_TRUE(Bridge().ok());
  const struct {
    const char *current, *wanted;
    // The peer is given the device's key as a quoted string, not the element index #7.
    std::vector<std::string> sent;
  } cases[] = {
      {"disconnected", "connected", {"Device_Connect \"ide1:0\" 1"}},
      {"connected", "disconnected", {"Device_Connect \"ide1:0\" 0"}},
      {"connected", "connected", {}},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + c.wanted);
    ScriptedSender peer;
    Vmdb_Unset(Bridge().ctx(), "ork/remDev");
    ASSERT_GE(Tx({{"ork/remDev/#7/key", "ide1:0"}, {"ork/remDev/#7/connectState/val", c.current}}), 0);
    std::string r = "d" + std::to_string(n++);
    ASSERT_TRUE(Request("ork/remDev/#7/connectState/", r, {{"", c.wanted}}));
    std::vector<std::string> sent;
    for (const auto &s : peer.sent()) sent.push_back(s.name + " " + s.args);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(Bridge().Get("ork/remDev/#7/connectState/req/#" + r + "/status"), "done");
    // The recorded state changes only when the peer reports it.
    EXPECT_EQ(Bridge().Get("ork/remDev/#7/connectState/val"), c.current);
  }
}

// Both passes read the same request. With disconnectAll the wanted flags are overridden and only
// ide1:0, the one connected device, is sent a 0. Without it the flags count: ide1:0 is still
// recorded as connected, because the scripted peer reported no change, so only floppy0 is sent a
// 1. ethernet0 is not registered and is just logged.
TEST(DevConnect, ARequestsDeviceListChangesOnlyRegisteredDevices) {
  ASSERT_TRUE(Bridge().ok());
  Vmdb_Unset(Bridge().ctx(), "ork/remDev");
  std::string req = "ork/cfgState/req/#e1/param/remDev/";
  ASSERT_GE(Tx({{"ork/remDev/#7/key", "ide1:0"},
                {"ork/remDev/#7/connectState/val", "connected"},
                {"ork/remDev/#8/key", "floppy0"},
                {"ork/remDev/#8/connectState/val", "disconnected"},
                {req + "#a/key", "ide1:0"},
                {req + "#a/connected", "1"},
                {req + "#b/key", "floppy0"},
                {req + "#b/connected", "1"},
                {req + "#c/key", "ethernet0"},
                {req + "#c/connected", "1"}}),
            0);
  std::string abs = std::string(TesselVmPath()) + "ork/cfgState/req/#e1/";
  const struct {
    bool disconnectAll;
    std::vector<std::string> sent;
  } passes[] = {
      {true, {"Device_Connect \"ide1:0\" 0"}},
      {false, {"Device_Connect \"floppy0\" 1"}},
  };
  for (const auto &p : passes) {
    SCOPED_TRACE(p.disconnectAll);
    ScriptedSender peer;
    // New for each pass, so the message about ethernet0 has to be logged by both.
    LogCapture log;
    EXPECT_GE(TesselEditRemDevices(abs.c_str(), p.disconnectAll), 0);
    std::vector<std::string> sent;
    for (const auto &x : peer.sent()) sent.push_back(x.name + " " + x.args);
    EXPECT_EQ(sent, p.sent);
    EXPECT_TRUE(log.Contains("no removable device \"ethernet0\""));
  }
  // Here 0 is the result for the device recorded as connected. 1 is given for the disconnected
  // one, for an unregistered key and for "IDE1:0", as keys are matched with regard to case.
  EXPECT_EQ(TesselRemDevIsConnected("ide1:0"), 0);
  EXPECT_EQ(TesselRemDevIsConnected("floppy0"), 1);
  EXPECT_EQ(TesselRemDevIsConnected("ethernet0"), 1);
  EXPECT_EQ(TesselRemDevIsConnected("IDE1:0"), 1);
}

// With no id recorded, the id is read from the index as 64-bit hexadecimal: #2b gives 43 and
// sixteen f's give -1. #zz is no such number, so the request ends in an error before anything is
// sent.
TEST(DevConnect, ADeviceNotListedYetIsNamedByItsElementIndex) {
  ASSERT_TRUE(Bridge().ok());
  const struct {
    const char *element;
    std::vector<std::string> sent;
    const char *status;
  } cases[] = {
      {"#2b", {"Usb_ConnectDevice 1 43 1", "Usb_EnumerateDevices"}, "done"},
      {"#ffffffffffffffff", {"Usb_ConnectDevice 1 -1 1", "Usb_EnumerateDevices"}, "done"},
      {"#zz", {}, "error"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.element);
    User user;
    UserAnswers answers(&user);
    ScriptedSender peer;
    peer.SetReply("Usb_ConnectDevice", {ScriptedSender::Int(0)});
    TesselPeerMajor_Install(11);
    // Leaves neither id nor name behind; the request written below is what creates the element.
    Vmdb_Unset(Bridge().ctx(), "ork/usbDev");
    std::string state = std::string("ork/usbDev/") + c.element + "/connectState/";
    std::string r = "n" + std::to_string(n++);
    ASSERT_TRUE(Request(state, r, {{"", "connected"}, {"connected/port", "1"}}));
    std::vector<std::string> sent;
    for (const auto &x : peer.sent()) sent.push_back(x.name + (x.args.empty() ? "" : " " + x.args));
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(Bridge().Get(state + "req/#" + r + "/status"), c.status);
  }
  TesselPeerMajor_Install(-1);
}

// The value only borrows the vector's storage, so the vector must outlive its use and must not be
// resized meanwhile. Pass a named vector, not a temporary. The count travels in i, and the type
// 'l' marks 64-bit elements.
IPCValue Int64s(const std::vector<int64_t> &v) {
  IPCValue x;
  x.type = 'l';
  x.array = true;
  x.i = static_cast<int32_t>(v.size());
  x.data = v.data();
  return x;
}

// As Int64s, with the same borrowing, but for 32-bit elements: 'd' marks integers here, not
// doubles.
IPCValue Ints(const std::vector<int32_t> &v) {
  IPCValue x;
  x.type = 'd';
  x.array = true;
  x.i = static_cast<int32_t>(v.size());
  x.data = v.data();
  return x;
}

TEST(DevConnect, UsbListRebuilds) {
  ASSERT_TRUE(Bridge().ok());
  TesselPeerMajor_Install(11);
  VmdbCtx *ctx = Bridge().ctx();
  Vmdb_Unset(ctx, "ork/usbDev");
  // Three fates for one empty peer list: #a has no request and goes, #b is held by its request #q,
  // and #c goes although its state is still "connected", since a connection alone does not keep a
  // device.
  ASSERT_GE(Tx({{"ork/usbDev/#a/id", "10"},
                {"ork/usbDev/#b/id", "11"},
                {"ork/usbDev/#b/connectState/req/#q/val", "connected"},
                {"ork/usbDev/#c/id", "12"},
                {"ork/usbDev/#c/present", "0"},
                {"ork/usbDev/#c/connectState/val", "connected"},
                {"ork/usbDev/#c/connectState/val/connected/port", "4"}}),
            0);
  {
    // The peer lists none: a device without requests goes, one with requests
    // stays, not present.
    ScriptedSender peer;
    LogCapture log;
    std::vector<int64_t> ids;
    std::vector<int32_t> ports;
    peer.SetReply("Usb_EnumerateDevices", {Int64s(ids), ScriptedSender::Strings({}), Ints(ports)});
    EXPECT_GE(TesselLoadUsbDevices(), 0);
    EXPECT_EQ(Bridge().Get("ork/usbDev/#a/id"), "<unset>");
    EXPECT_EQ(Bridge().Get("ork/usbDev/#b/present"), "0");
    EXPECT_EQ(Bridge().Get("ork/usbDev/#c/id"), "<unset>");
    EXPECT_TRUE(log.Contains("TesselLoadUsbDevices: New set of 0 USB devices\n"));
  }
  {
    // A device whose element shows its id and port but not present is
    // written again; repeated ids, a very long name and counts that
    // disagree are taken as they come.
    ScriptedSender peer;
    // The pass above removed #c, so it is built again. Its id and port equal what the peer is
    // about to report, which leaves present as the difference that must trigger the write.
    ASSERT_GE(Tx({{"ork/usbDev/#c/id", "12"},
                  {"ork/usbDev/#c/present", "0"},
                  {"ork/usbDev/#c/connectState/val", "connected"},
                  {"ork/usbDev/#c/connectState/val/connected/port", "4"}}),
              0);
    std::string longName(100000, 'n');
    // Four ids against three names and three ports. 12 is Disk on port 4; the first -1 is Mouse on
    // port 0; the second -1 is the long name on port 2 and wins, being later. 13 has neither name
    // nor port, so #d is not created.
    std::vector<int64_t> ids = {12, -1, -1, 13};
    std::vector<int32_t> ports = {4, 0, 2};
    peer.SetReply("Usb_EnumerateDevices",
                  {Int64s(ids), ScriptedSender::Strings({"Disk", "Mouse", longName.c_str()}),
                   Ints(ports)});
    EXPECT_GE(TesselLoadUsbDevices(), 0);
    EXPECT_EQ(Bridge().Get("ork/usbDev/#c/present"), "1");
    EXPECT_EQ(Bridge().Get("ork/usbDev/#c/name"), "Disk");
    EXPECT_EQ(Bridge().Get("ork/usbDev/#ffffffffffffffff/connectState/val"), "connected");
    EXPECT_EQ(Bridge().Get("ork/usbDev/#ffffffffffffffff/connectState/val/connected/port"), "2");
    char *name = nullptr;
    // The name is read into an allocated buffer that the caller must free. name starts as null, so
    // a failed read compares as "" and free() still accepts it.
    EXPECT_GE(Vmdb_GetAlloc(ctx, nullptr, "ork/usbDev/#ffffffffffffffff/name", &name), 0);
    EXPECT_EQ(name != nullptr ? std::string(name) : "", longName);
    free(name);
    EXPECT_EQ(Bridge().Get("ork/usbDev/#d/id"), "<unset>");
  }
  TesselPeerMajor_Install(5);
  // An old peer is refused by the version alone: no ScriptedSender is in place at this point to
  // answer an enumeration.
  EXPECT_EQ(TesselLoadUsbDevices(), VMDB_E_NOT_IMPLEMENTED);
  TesselPeerMajor_Install(-1);
}

}  // namespace
