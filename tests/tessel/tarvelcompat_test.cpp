// The host-server client against a scripted server on a real descriptor
// pair: the handshake and negotiation outcomes with their details, the
// listing and the property query with the server's flag and counts at the
// interface versions the server may speak, the link going away at each
// step (the process goes on), the farewell, TLS, and the error names.
#include "tessel/tarvelcompat.h"

#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

#include "ipc/ipcthread.h"
#include "ipc/ipcversionmaps.h"
#include "ipc_fixture.h"
#include "ipcwire.h"
#include "support/log_capture.h"
#include "support/tls_certs.h"
#include "vmdb/securesock.h"

namespace {

using ipcwire::Frame;
using ipcwire::Value;
using Values = std::vector<std::optional<std::string>>;

constexpr int kEnumerate = 652;
constexpr int kVMQuery = 657;
constexpr int kFarewell = 3;

const char *const kOldProtocol =
    "This Pellor TarvelCompat API is older than the server with which you are trying to connect "
    "(protocol mismatch).  You may to update your TarvelCompat API.\n";
const char *const kNewerClient =
    "This Pellor TarvelCompat API is newer than the server with which you are trying to connect "
    "(interface mismatch).  You may want to update the Pellor server.\n";
const char *const kOlderClient =
    "This Pellor TarvelCompat API is older than the server with which you are trying to connect "
    "(interface mismatch).  You may want to update the Pellor TarvelCompat API.\n";

// An interface version a server may speak, with its numbering of the
// messages this client sends (none: the newest numbering).
struct ServerVersion {
  int major;
  int minor;
  const int16_t *numbering;
};

Value Strings(Values v) {
  Value x;
  x.type = 's';
  x.array = true;
  x.strs = std::move(v);
  return x;
}

// A "brannockd" written from the wire format: it answers the initial
// message with its handshake version, accepts the interface only at its own
// version (or at none), and answers the host-server calls by the test's
// rules, translated into its own numbering.
class Server {
 public:
  Server(int fd, ServerVersion v, const ipcwire::RawPeer::TLS *tls) : version_(v), peer(fd, tls) {
    peer.SetAnswer(1, [this](const Frame &) {
      return ReplyOf(1, {Value::Int(initialMinor), Value::Int(initialMajor)});
    });
    peer.SetAnswer(2, [this](const Frame &f) {
      std::vector<Value> a;
      EXPECT_TRUE(ipcwire::Decode(">s>d>d", f.payload, &a));
      bool ok = !refuseAll && a[0].s == std::string("tarvelink-temp") &&
                a[1].i == version_.major && a[2].i == version_.minor;
      std::lock_guard<std::mutex> lock(mu_);
      offers_++;
      return ReplyOf(2, {Value::Int(version_.major), Value::Int(version_.minor), Value::Int(0),
                         Value::Bool(ok)});
    });
  }

  void OnCall(int number, ipcwire::RawPeer::Answer answer) {
    int wire = version_.numbering != nullptr ? version_.numbering[number] : number;
    peer.SetAnswer(wire, [this, number, answer](const Frame &f) {
      std::vector<Value> a;
      EXPECT_TRUE(ipcwire::Decode(ipcwire::Split(ipcwire::FindRow(number)->signature).args,
                                  f.payload, &a));
      {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back({number, a});
      }
      return answer(f);
    });
  }
  // Answers the listing with these paths.
  void List(Values paths) {
    OnCall(kEnumerate, [paths](const Frame &) { return ReplyOf(kEnumerate, {Strings(paths)}); });
  }
  // Answers every query with these values and this flag.
  void Answer(Values values, bool ok) {
    OnCall(kVMQuery, [values, ok](const Frame &) {
      return ReplyOf(kVMQuery, {Strings(values), Value::Bool(ok)});
    });
  }
  // Drops the link instead of answering the message.
  void CloseOn(int number) {
    auto close = [this](const Frame &) -> std::optional<std::string> {
      peer.Close();
      return std::nullopt;
    };
    if (number < 128) peer.SetAnswer(number, close);
    else OnCall(number, close);
  }

  int Offers() {
    std::lock_guard<std::mutex> lock(mu_);
    return offers_;
  }
  std::vector<std::pair<int, std::vector<Value>>> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  int initialMajor = 2;
  int initialMinor = 1;
  bool refuseAll = false;

 private:
  ServerVersion version_;
  std::mutex mu_;
  int offers_ = 0;
  std::vector<std::pair<int, std::vector<Value>>> calls_;

 public:
  ipcwire::RawPeer peer;  // last: its thread stops before the rest goes
};

class TarvelCompat : public ::testing::Test {
 protected:
  void TearDown() override { TarvelCompat_Destroy(handle); }

  // A fresh handle, and a server on the other end of a fresh socketpair.
  Server &Start(ServerVersion v = {11, 4, nullptr}, const ipcwire::RawPeer::TLS *tls = nullptr) {
    TarvelCompat_Destroy(handle);
    handle = TarvelCompat_Create();
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    clientFd = sv[0];
    server = std::make_unique<Server>(sv[1], v, tls);
    return *server;
  }

  int Error(std::string *detail = nullptr) { return TarvelCompat_GetError(handle, detail); }

  LogCapture log;
  IPCProcess process;
  std::unique_ptr<Server> server;
  TarvelCompatHandle *handle = TarvelCompat_Create();
  int clientFd = -1;
};

TEST_F(TarvelCompat, ListsTheMachinesAndAsksForTheirProperties) {
  Server &s = Start();
  s.List({"/vms/a/a.cfg", "/vms/b/b.cfg"});
  s.Answer({"Alpha", "Beta"}, true);
  ASSERT_TRUE(TarvelCompat_Connect(handle, clientFd, false));
  EXPECT_EQ(Error(), TARVELCOMPAT_OK);

  // The server's thread as the bridge declares it.
  IPCThread *t = IPC_FindThreadByName("brannockd");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->typeMask, 34u);
  EXPECT_EQ(t->threadRoleSet, 0x800000u);
  EXPECT_EQ(t->callTimeoutUs, 120000000);

  auto paths = TarvelCompat_EnumerateVMs(handle);
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (std::vector<std::string>{"/vms/a/a.cfg", "/vms/b/b.cfg"}));
  Values names;
  EXPECT_TRUE(TarvelCompat_GetVMProperty(handle, *paths, "Config.displayName", &names));
  EXPECT_EQ(names, (Values{"Alpha", "Beta"}));
  EXPECT_EQ(Error(), TARVELCOMPAT_OK);

  auto calls = s.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].first, kVMQuery);
  EXPECT_EQ(calls[1].second[0].strs, (Values{"/vms/a/a.cfg", "/vms/b/b.cfg"}));
  EXPECT_EQ(calls[1].second[1].strs, (Values{"Config.displayName"}));
}

TEST_F(TarvelCompat, AQueryOfSeveralPropertiesGetsOneValueForEachMachineAndProperty) {
  Server &s = Start();
  s.Answer({"Alpha", "8", std::nullopt, "4"}, true);
  ASSERT_TRUE(TarvelCompat_Connect(handle, clientFd, false));
  Values values;
  EXPECT_TRUE(TarvelCompat_QueryVMs(handle, {"/a.cfg", "/b.cfg"}, {"Config.displayName", "mem"},
                                    &values));
  EXPECT_EQ(values, (Values{"Alpha", "8", std::nullopt, "4"}));
  EXPECT_EQ(s.Calls()[0].second[1].strs, (Values{"Config.displayName", "mem"}));
}

// What the server answers to the listing becomes the list: none is an empty
// list, and an entry the server left out names no machine.
TEST_F(TarvelCompat, TheListingIsWhatTheServerNamed) {
  struct Case {
    const char *name;
    Values answer;
    std::vector<std::string> listed;
  } cases[] = {
      {"empty", {}, {}},
      {"one", {"/vms/only.cfg"}, {"/vms/only.cfg"}},
      {"a null entry", {"/a.cfg", std::nullopt, "/c.cfg"}, {"/a.cfg", "/c.cfg"}},
      {"an empty path", {""}, {""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Start().List(c.answer);
    ASSERT_TRUE(TarvelCompat_Connect(handle, clientFd, false));
    auto paths = TarvelCompat_EnumerateVMs(handle);
    ASSERT_TRUE(paths);
    EXPECT_EQ(*paths, c.listed);
    EXPECT_EQ(Error(), TARVELCOMPAT_OK);
  }
}

// The display-name query is usable only when the server says it succeeded
// and gave one value per machine; the query itself passes on what came.
TEST_F(TarvelCompat, APropertyNeedsTheServersSuccessAndOneValuePerMachine) {
  struct Case {
    const char *name;
    Values answer;
    bool ok;
    bool usable;
    int error;
  } cases[] = {
      {"success", {"A", "B"}, true, true, TARVELCOMPAT_OK},
      {"a value left out", {"A", std::nullopt}, true, true, TARVELCOMPAT_OK},
      {"flag false", {"A", "B"}, false, false, TARVELCOMPAT_E_SERVER_FAILED},
      {"flag false, nothing", {}, false, false, TARVELCOMPAT_E_SERVER_FAILED},
      {"one value short", {"A"}, true, false, TARVELCOMPAT_OK},
      {"one value over", {"A", "B", "C"}, true, false, TARVELCOMPAT_OK},
  };
  const std::vector<std::string> paths = {"/a.cfg", "/b.cfg"};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Start().Answer(c.answer, c.ok);
    ASSERT_TRUE(TarvelCompat_Connect(handle, clientFd, false));

    Values values;
    EXPECT_TRUE(TarvelCompat_QueryVMs(handle, paths, {"Config.displayName"}, &values));
    EXPECT_EQ(values, c.answer);
    EXPECT_EQ(Error(), c.ok ? TARVELCOMPAT_OK : TARVELCOMPAT_E_SERVER_FAILED);
    std::string detail;
    TarvelCompat_GetError(handle, &detail);
    EXPECT_EQ(detail, c.ok ? "Success" : "Unknown error");

    EXPECT_EQ(TarvelCompat_GetVMProperty(handle, paths, "Config.displayName", &values), c.usable);
    EXPECT_EQ(Error(), c.error);
  }
}

// The server's interface version decides its numbering and whether it can
// be asked for properties at all.
TEST_F(TarvelCompat, AServerOfMajorFiveOrBelowCannotBeQueried) {
  struct Case {
    ServerVersion version;
    bool queried;
  } cases[] = {
      {{11, 4, nullptr}, true},
      {{10, 34, kIPCOut_10_34}, true},
      {{6, 20, kIPCOut_6_20}, true},
      {{4, 2, kIPCOut_4_2}, false},
      {{2, 0, kIPCOut_2_0}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.version.major) + "." + std::to_string(c.version.minor));
    Server &s = Start(c.version);
    s.List({"/a.cfg"});
    s.Answer({"A"}, true);
    ASSERT_TRUE(TarvelCompat_Connect(handle, clientFd, false));
    auto paths = TarvelCompat_EnumerateVMs(handle);
    ASSERT_TRUE(paths);
    EXPECT_EQ(*paths, std::vector<std::string>{"/a.cfg"});

    Values values;
    EXPECT_EQ(TarvelCompat_GetVMProperty(handle, *paths, "Config.displayName", &values),
              c.queried);
    std::string detail;
    EXPECT_EQ(TarvelCompat_GetError(handle, &detail),
              c.queried ? TARVELCOMPAT_OK : TARVELCOMPAT_E_NOT_SUPPORTED);
    EXPECT_EQ(detail, c.queried ? "Success" : "Operation not supported");
    EXPECT_EQ(s.Calls().size(), c.queried ? 2u : 1u);
  }
}

// When the two sides share no version, the detail says which is older;
// the client then says farewell and closes the link.
TEST_F(TarvelCompat, AVersionMismatchSaysWhichSideIsOlderAndClosesTheLink) {
  struct Case {
    const char *name;
    int initialMajor, initialMinor;
    ServerVersion version;
    bool refuseAll;
    int offers;
    const char *detail;
  } cases[] = {
      {"handshake refused", 3, 0, {11, 4, nullptr}, false, 0, kOldProtocol},
      {"newer server", 2, 1, {12, 0, nullptr}, true, 7, kOlderClient},
      {"older server", 2, 1, {1, 9, nullptr}, true, 7, kNewerClient},
      {"same version refused", 2, 1, {11, 4, nullptr}, true, 7, kNewerClient},
      {"a minor above", 2, 1, {11, 5, nullptr}, false, 7, kOlderClient},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Server &s = Start(c.version);
    s.initialMajor = c.initialMajor;
    s.initialMinor = c.initialMinor;
    s.refuseAll = c.refuseAll;
    EXPECT_FALSE(TarvelCompat_Connect(handle, clientFd, false));
    std::string detail;
    EXPECT_EQ(TarvelCompat_GetError(handle, &detail), TARVELCOMPAT_E_VERSION_MISMATCH);
    EXPECT_EQ(detail, std::string("Version mismatch: ") + c.detail);
    EXPECT_EQ(s.Offers(), c.offers);
    EXPECT_TRUE(s.peer.ExpectNumber(kFarewell, 10000, nullptr));
    EXPECT_TRUE(s.peer.WaitClosed(10000));
    // Nothing more can be asked.
    EXPECT_FALSE(TarvelCompat_EnumerateVMs(handle));
    EXPECT_EQ(Error(), TARVELCOMPAT_E_NOT_CONNECTED);
  }
}

// The server dropping the link fails the call under way; this process goes
// on, also after the IPC library has disposed of the thread.
TEST_F(TarvelCompat, TheLinkGoingAwayFailsTheCallUnderWay) {
  struct Case {
    const char *name;
    int closeOn;
    int error;
    const char *detail;
  } cases[] = {
      {"handshake", 1, TARVELCOMPAT_E_CONNECTION_LOST, "Connection lost"},
      {"negotiation", 2, TARVELCOMPAT_E_CONNECTION_LOST, "Connection lost"},
      {"listing", kEnumerate, TARVELCOMPAT_E_NOT_CONNECTED, "Not connected"},
      {"query", kVMQuery, TARVELCOMPAT_E_NOT_CONNECTED, "Not connected"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    Server &s = Start();
    s.List({"/a.cfg"});
    s.Answer({"A"}, true);
    s.CloseOn(c.closeOn);
    bool connected = TarvelCompat_Connect(handle, clientFd, false);
    EXPECT_EQ(connected, c.closeOn >= 128);
    if (connected && c.closeOn == kEnumerate) {
      EXPECT_FALSE(TarvelCompat_EnumerateVMs(handle));
    } else if (connected) {
      Values values = {"stale"};
      EXPECT_FALSE(TarvelCompat_QueryVMs(handle, {"/a.cfg"}, {"Config.displayName"}, &values));
      EXPECT_TRUE(values.empty());
    }
    std::string detail;
    EXPECT_EQ(TarvelCompat_GetError(handle, &detail), c.error);
    EXPECT_EQ(detail, c.detail);
    EXPECT_TRUE(log.Contains("the link to the \"brannockd\" thread ended unexpectedly"))
        << log.Text();

    // Once the library has let go of the thread the handle still answers.
    EXPECT_TRUE(process.PumpUntil([] { return IPC_FindThreadByName("brannockd") == nullptr; }));
    EXPECT_FALSE(TarvelCompat_EnumerateVMs(handle));
    EXPECT_EQ(Error(), TARVELCOMPAT_E_NOT_CONNECTED);
  }
}

TEST_F(TarvelCompat, AMalformedAnswerDropsTheServerAndFailsTheCall) {
  Server &s = Start();
  // A listing that claims a thousand paths and carries none.
  s.OnCall(kEnumerate, [](const Frame &) { return std::string("\xe8\x03\x00\x00", 4); });
  ASSERT_TRUE(TarvelCompat_Connect(handle, clientFd, false));
  EXPECT_FALSE(TarvelCompat_EnumerateVMs(handle));
  EXPECT_EQ(Error(), TARVELCOMPAT_E_NOT_CONNECTED);
  EXPECT_TRUE(s.peer.WaitClosed(10000));
}

TEST_F(TarvelCompat, WithoutALinkNothingIsAsked) {
  std::string detail;
  EXPECT_FALSE(TarvelCompat_EnumerateVMs(handle));
  EXPECT_EQ(TarvelCompat_GetError(handle, &detail), TARVELCOMPAT_E_NOT_CONNECTED);
  EXPECT_EQ(detail, "Not connected");

  Values values;
  EXPECT_FALSE(TarvelCompat_QueryVMs(handle, {"/a.cfg"}, {"Config.displayName"}, &values));
  EXPECT_EQ(TarvelCompat_GetError(handle, &detail), TARVELCOMPAT_E_NOT_CONNECTED);
  EXPECT_EQ(detail, "Not connected: Not connected to server");

  // No descriptor, or one that is not open, is no link either.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  for (int fd : {-1, fds[0]}) {
    EXPECT_FALSE(TarvelCompat_Connect(handle, fd, false));
    EXPECT_EQ(TarvelCompat_GetError(handle, &detail), TARVELCOMPAT_E_NOT_CONNECTED);
    EXPECT_EQ(detail, "Not connected: No link to the server");
  }
  TarvelCompat_Disconnect(handle);
}

TEST_F(TarvelCompat, DisconnectSaysFarewellAndEndsTheLinkCleanly) {
  Server &s = Start();
  s.Answer({"A"}, true);
  ASSERT_TRUE(TarvelCompat_Connect(handle, clientFd, false));
  // The last error stays across the farewell.
  Values values;
  EXPECT_TRUE(TarvelCompat_QueryVMs(handle, {"/a.cfg", "/b.cfg"}, {"x"}, &values));
  TarvelCompat_Disconnect(handle);
  EXPECT_TRUE(s.peer.ExpectNumber(kFarewell, 10000, nullptr));
  EXPECT_TRUE(s.peer.WaitClosed(10000));
  EXPECT_TRUE(log.Contains("the link to the \"brannockd\" thread ended.")) << log.Text();
  EXPECT_FALSE(log.Contains("unexpectedly"));
  EXPECT_FALSE(TarvelCompat_EnumerateVMs(handle));
  EXPECT_EQ(Error(), TARVELCOMPAT_E_NOT_CONNECTED);
  TarvelCompat_Disconnect(handle);
  TarvelCompat_Destroy(nullptr);
}

TEST_F(TarvelCompat, EachCallStartsWithoutTheLastError) {
  Server &s = Start({6, 20, kIPCOut_6_20});
  s.List({"/a.cfg"});
  s.Answer({"A"}, false);
  EXPECT_FALSE(TarvelCompat_EnumerateVMs(handle));
  ASSERT_TRUE(TarvelCompat_Connect(handle, clientFd, false));
  EXPECT_EQ(Error(), TARVELCOMPAT_OK);
  Values values;
  EXPECT_TRUE(TarvelCompat_QueryVMs(handle, {"/a.cfg"}, {"x"}, &values));
  EXPECT_EQ(Error(), TARVELCOMPAT_E_SERVER_FAILED);
  EXPECT_TRUE(TarvelCompat_EnumerateVMs(handle));
  EXPECT_EQ(Error(), TARVELCOMPAT_OK);
}

TEST_F(TarvelCompat, ConnectsOverTls) {
  TlsCerts certs;
  ASSERT_TRUE(certs.ok);
  SecureSockSetPaths(TlsPathsFor(certs));
  ipcwire::RawPeer::TLS tls{certs.cert, certs.key};
  Server &s = Start({11, 4, nullptr}, &tls);
  s.List({"/vms/tls.cfg"});
  ASSERT_TRUE(TarvelCompat_Connect(handle, clientFd, true));
  auto paths = TarvelCompat_EnumerateVMs(handle);
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, std::vector<std::string>{"/vms/tls.cfg"});
  EXPECT_FALSE(s.peer.TlsFailed());
}

TEST_F(TarvelCompat, AServerThatFailsVerificationIsALostConnection) {
  TlsCerts certs;
  ASSERT_TRUE(certs.ok);
  SecureSockPaths paths = TlsPathsFor(certs, certs.otherCa);
  paths.handshakeTimeoutMs = 10000;
  SecureSockSetPaths(paths);
  ipcwire::RawPeer::TLS tls{certs.cert, certs.key};
  Start({11, 4, nullptr}, &tls);
  EXPECT_FALSE(TarvelCompat_Connect(handle, clientFd, true));
  EXPECT_EQ(Error(), TARVELCOMPAT_E_CONNECTION_LOST);
}

TEST(TarvelCompatErrors, EveryCodeHasItsName) {
  const char *const names[] = {
      "Success",
      "Out of memory",
      "Network failure",
      "Invalid arguments",
      "Permission denied",
      "Not connected",
      "Version mismatch",
      "Timeout",
      "Invalid operation for virtual machine's current state",
      "Could not exec pellor-wespind",
      "The specified property or variable is invalid or undefined",
      "No such virtual machine",
      "Already connected",
      "Connection lost",
      "Unexpected response from pellor-wespind",
      "Protocol error",
      "Virtual machine requires user input to continue",
      "Operation not supported",
      "Configuration file is invalid",
      "Virtual machine failed to initialize",
      "Virtual machine already exists",
      "Virtual machine is unavailable",
      "Insufficient resources to complete operation",
      "Proxy failure",
  };
  for (int k = 0; k < 24; k++) EXPECT_STREQ(TarvelCompat_ErrorName(-k), names[k]) << -k;
  for (int code : {-24, -999, 1, 23, INT_MIN, INT_MAX}) {
    EXPECT_STREQ(TarvelCompat_ErrorName(code), "Unknown error") << code;
  }
}

}  // namespace
