// tessel in host mode through tessel-run, with ork-sim --host as the host
// server "brannockd" and the console simulator reading /vm/: the listed
// virtual machines with their ids, display names and configuration paths;
// the paths standing in for names the server cannot give; the failures to
// reach the server, each shown while the database is still published; and
// the ids, made from the path and the host UUID.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/tls_certs.h"
#include "tessel_session.h"

namespace {

struct Machine {
  const char *path;
  const char *name;
  const char *id;  // of the path under kSessionHostUuid
};
const Machine kAlpha{"/vms/alpha/alpha.cfg", "Alpha", "cd87f6b26a7b6ffc"};
const Machine kBeta{"/vms/beta/beta.cfg", "Beta", "416f97c97ac5ac3d"};
const Machine kGamma{"/vms/gamma/gamma.cfg", "Gamma", "f072f4f1c0bde965"};
// The host element's id of kSessionHostUuid, which each machine links to.
const char *const kHostLink = "../../../host2/#d60d6af0ced559b4/";

const char *const kOldInterface =
    "This version of the Pellor KEL Server is older than the Pellor server to which you are "
    "trying to connect.  Please use the updated version available from the Pellor Management "
    "Interface.";
const char *const kBadServer = "There was an error connecting to the specified server: ";

std::string MachineArg(const Machine &m) { return std::string(m.path) + "=" + m.name; }

std::vector<std::string> HostModeArgs(const std::string &hostUuid, bool withLink = true) {
  std::vector<std::string> args;
  if (withLink) args = {"-H", "{ipc}"};
  args.insert(args.end(), {"-I", "-@", "hostUUID=" + hostUuid + ";hostName=h;vmdbPipeHandle={pipe}"});
  return args;
}

// The console prints every value below /vm/ as it arrives, then leaves
// once the host element is there: tessel wrote the list before it published.
std::string ListingConsole(const std::string &hostUuid) {
  return "handshake\nhost " + hostUuid + "\nwatch /vm/\nsubscribe /vm/ $host/\nshow $host/uuid/\nclose\n";
}

TesselResult RunHostMode(const TempDir &dir, std::vector<std::string> serverArgs,
                         const std::string &serverScenario,
                         const std::string &hostUuid = kSessionHostUuid) {
  TesselSession s;
  s.tesselArgs = HostModeArgs(hostUuid);
  serverArgs.insert(serverArgs.begin(), "--host");
  s.peerArgs = serverArgs;
  s.peerScenario = serverScenario;
  s.consoleScript = ListingConsole(hostUuid);
  return RunTesselSession(dir, s);
}

// What the console saw: element id -> node below the element -> value.
using Listing = std::map<std::string, std::map<std::string, std::string>>;

Listing Listed(const std::string &consoleOut) {
  Listing out;
  static const std::regex line(R"re(console sees /vm/#([^/]*)/(\S*) = "(.*)")re");
  for (std::sregex_iterator it(consoleOut.begin(), consoleOut.end(), line), end; it != end; ++it) {
    out[(*it)[1]][(*it)[2]] = (*it)[3];
  }
  return out;
}

Listing Expected(const std::vector<std::pair<Machine, std::string>> &machines) {
  Listing out;
  for (const auto &[m, name] : machines) {
    out[m.id] = {{"cfgPath/", m.path}, {"host/", kHostLink}, {"ork/cfgState/val/name/", name}};
  }
  return out;
}

const char *const kFarewellAndClose = "expect IPC_Farewell 20000\nexpect-close 20000\n";

TEST(HostMode, TheListedMachinesAppearWithTheirNamesAndTheLinkCloses) {
  TempDir dir;
  TesselResult r = RunHostMode(
      dir, {"--machine", MachineArg(kAlpha), "--machine", MachineArg(kBeta), "--machine", MachineArg(kGamma)},
      kFarewellAndClose);
  EXPECT_EQ(r.tessel, 0) << r.Explain();
  EXPECT_EQ(r.peer, 0) << r.Explain();
  EXPECT_EQ(r.console, 0) << r.Explain();
  EXPECT_EQ(Listed(r.consoleOut),
            Expected({{kAlpha, "Alpha"}, {kBeta, "Beta"}, {kGamma, "Gamma"}}))
      << r.Explain();
  // One query for the three display names, then farewell; the link is
  // gone before the console is served, and tessel served it to the end.
  EXPECT_EQ(Received(r, "Brannockd_VMQuery").size(), 1u) << r.Explain();
  EXPECT_TRUE(Has(Received(r, "Brannockd_VMQuery")[0],
                  R"([["/vms/alpha/alpha.cfg","/vms/beta/beta.cfg","/vms/gamma/gamma.cfg"],["Config.displayName"]])"))
      << r.Explain();
  EXPECT_TRUE(Has(r.log, "the link to the \"brannockd\" thread ended.")) << r.Explain();
  EXPECT_TRUE(Has(r.log, "Starting Tessel main loop.")) << r.Explain();
  EXPECT_TRUE(Has(r.log, "Remote UI exit.")) << r.Explain();
  EXPECT_FALSE(Has(r.tesselOut, "Error")) << r.Explain();
}

// Whatever keeps the server from naming every machine, the configuration
// paths stand in for the names; a machine the server has no name for
// stands in alone.
TEST(HostMode, ThePathsStandInForNamesTheServerCannotGive) {
  struct Case {
    const char *name;
    std::vector<std::string> serverArgs;
    bool queried;
    std::vector<std::pair<Machine, std::string>> listed;
  } cases[] = {
      {"server major 6", {"--accept", "6.20"}, true, {{kAlpha, "Alpha"}, {kBeta, "Beta"}}},
      {"server major 4", {"--accept", "4.2"}, false, {{kAlpha, kAlpha.path}, {kBeta, kBeta.path}}},
      {"server major 2", {"--accept", "2.0"}, false, {{kAlpha, kAlpha.path}, {kBeta, kBeta.path}}},
      {"query flag false", {"--query-fail"}, true, {{kAlpha, kAlpha.path}, {kBeta, kBeta.path}}},
      {"one value short", {"--query-count", "1"}, true, {{kAlpha, kAlpha.path}, {kBeta, kBeta.path}}},
      {"one value over", {"--query-count", "3"}, true, {{kAlpha, kAlpha.path}, {kBeta, kBeta.path}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = {"--machine", MachineArg(kAlpha), "--machine", MachineArg(kBeta)};
    args.insert(args.end(), c.serverArgs.begin(), c.serverArgs.end());
    TesselResult r = RunHostMode(dir, args, kFarewellAndClose);
    EXPECT_EQ(r.tessel, 0) << r.Explain();
    EXPECT_EQ(r.peer, 0) << r.Explain();
    EXPECT_EQ(Listed(r.consoleOut), Expected(c.listed)) << r.Explain();
    EXPECT_EQ(Received(r, "Brannockd_VMQuery").size(), c.queried ? 1u : 0u) << r.Explain();
    EXPECT_FALSE(Has(r.tesselOut, "Error")) << r.Explain();
  }
}

TEST(HostMode, AMachineWithoutANameIsListedByItsPath) {
  TempDir dir;
  TesselResult r = RunHostMode(
      dir, {"--machine", MachineArg(kAlpha), "--machine", kBeta.path}, kFarewellAndClose);
  EXPECT_EQ(r.tessel, 0) << r.Explain();
  EXPECT_EQ(Listed(r.consoleOut), Expected({{kAlpha, "Alpha"}, {kBeta, kBeta.path}}))
      << r.Explain();
}

TEST(HostMode, AServerWithoutMachinesListsNone) {
  TempDir dir;
  TesselResult r = RunHostMode(dir, {}, kFarewellAndClose);
  EXPECT_EQ(r.tessel, 0) << r.Explain();
  EXPECT_EQ(r.peer, 0) << r.Explain();
  EXPECT_EQ(r.console, 0) << r.Explain();
  EXPECT_TRUE(Listed(r.consoleOut).empty()) << r.Explain();
  EXPECT_TRUE(Has(r.consoleOut, std::string("host/uuid/ = \"") + kSessionHostUuid)) << r.Explain();
  EXPECT_FALSE(Has(r.tesselOut, "Error")) << r.Explain();
}

// The server's paths are only values and hashed into the id: whatever they
// hold, each machine is one element under /vm/ and its path is kept whole.
TEST(HostMode, AnyPathTheServerNamesBecomesOneElement) {
  const std::string odd = "/vms/" + std::string(3000, 'x') + "/#../odd name.cfg";
  TempDir dir;
  TesselResult r = RunHostMode(dir, {"--machine", odd + "=Odd", "--machine", MachineArg(kAlpha)},
                               kFarewellAndClose);
  EXPECT_EQ(r.tessel, 0) << r.Explain();
  Listing want = Expected({{kAlpha, "Alpha"}});
  want["2c02141326ff1d9f"] = {{"cfgPath/", odd}, {"host/", kHostLink}, {"ork/cfgState/val/name/", "Odd"}};
  EXPECT_EQ(Listed(r.consoleOut), want) << r.Explain();
}

// A machine listed twice is one element; its second name is the one kept.
TEST(HostMode, TheSamePathTwiceIsOneElement) {
  TempDir dir;
  TesselResult r = RunHostMode(
      dir, {"--machine", std::string(kAlpha.path) + "=First", "--machine", std::string(kAlpha.path) + "=Second"},
      kFarewellAndClose);
  EXPECT_EQ(r.tessel, 0) << r.Explain();
  EXPECT_EQ(Listed(r.consoleOut), Expected({{kAlpha, "Second"}})) << r.Explain();
}

TEST(HostMode, TheSamePathUnderTwoHostsHasTwoIds) {
  std::map<std::string, std::string> ids;
  for (const char *host : {kSessionHostUuid, "tessel-other-host"}) {
    TempDir dir;
    TesselResult r = RunHostMode(dir, {"--machine", MachineArg(kAlpha)}, kFarewellAndClose, host);
    EXPECT_EQ(r.tessel, 0) << r.Explain();
    Listing listed = Listed(r.consoleOut);
    ASSERT_EQ(listed.size(), 1u) << r.Explain();
    ids[host] = listed.begin()->first;
  }
  EXPECT_EQ(ids[kSessionHostUuid], kAlpha.id);
  EXPECT_EQ(ids["tessel-other-host"], "05a5d1db140788c1");
}

// Every failure to reach the server is shown to the user and leaves the
// list empty; tessel still publishes and serves the console to its end.
TEST(HostMode, AServerThatCannotBeReachedIsShownAndNothingIsListed) {
  struct Case {
    const char *name;
    std::vector<std::string> serverArgs;
    std::string serverScenario;
    std::string shown;
    bool farewell;
  } cases[] = {
      {"every version refused", {"--accept", "none"}, kFarewellAndClose, kOldInterface, true},
      {"a newer server", {"--accept", "12.0"}, kFarewellAndClose, kOldInterface, true},
      {"handshake refused", {"--initial", "3.0"}, kFarewellAndClose, kOldInterface, true},
      {"the server closes the link",
       {"--no-replies"},
       "expect IPC_InitialMessage\nclose\n",
       std::string(kBadServer) + "Connection lost.",
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = {"--machine", MachineArg(kAlpha)};
    args.insert(args.end(), c.serverArgs.begin(), c.serverArgs.end());
    TesselResult r = RunHostMode(dir, args, c.serverScenario);
    EXPECT_EQ(r.tessel, 0) << r.Explain();
    EXPECT_EQ(r.peer, 0) << r.Explain();
    EXPECT_EQ(r.console, 0) << r.Explain();
    EXPECT_TRUE(Has(r.tesselOut, c.shown)) << r.Explain();
    EXPECT_TRUE(Listed(r.consoleOut).empty()) << r.Explain();
    EXPECT_TRUE(Has(r.consoleOut, std::string("host/uuid/ = \"") + kSessionHostUuid)) << r.Explain();
    EXPECT_TRUE(Received(r, "Brannockd_Enumerate").empty()) << r.Explain();
    EXPECT_EQ(Received(r, "IPC_Farewell").size(), c.farewell ? 1u : 0u) << r.Explain();
  }
}

TEST(HostMode, WithoutALinkTheServerCannotBeReached) {
  TempDir dir;
  TesselSession s;
  s.tesselArgs = HostModeArgs(kSessionHostUuid, false);
  s.consoleScript = ListingConsole(kSessionHostUuid);
  TesselResult r = RunTesselSession(dir, s);
  EXPECT_EQ(r.tessel, 0) << r.Explain();
  EXPECT_EQ(r.console, 0) << r.Explain();
  EXPECT_TRUE(Has(r.tesselOut, std::string(kBadServer) + "Not connected: No link to the server."))
      << r.Explain();
  EXPECT_TRUE(Listed(r.consoleOut).empty()) << r.Explain();
}

// Without -I the server's link runs over TLS, verified against the host
// setting ssl.trustFile.
TEST(HostMode, TheServersLinkRunsOverTls) {
  TlsCerts certs;
  ASSERT_TRUE(certs.ok);
  TempDir etc, dir;
  WriteFileBytes(etc.Path("pellor-console/config"), "ssl.trustFile = \"" + certs.ca + "\"\n");
  TesselSession s;
  s.program = TESSEL_TEST_PATH;
  s.plain = false;
  s.runArgs = {"--env", "PELLOR_TEST_ETC=" + etc.path()};
  s.tesselArgs = {"-H", "{ipc}", "-@",
                  std::string("hostUUID=") + kSessionHostUuid + ";vmdbPipeHandle={pipe}"};
  s.peerArgs = {"--host", "--machine", MachineArg(kAlpha), "--tls-cert", certs.cert,
                "--tls-key", certs.key};
  s.peerScenario = kFarewellAndClose;
  s.consoleScript = ListingConsole(kSessionHostUuid);
  TesselResult r = RunTesselSession(dir, s);
  EXPECT_EQ(r.tessel, 0) << r.Explain();
  EXPECT_EQ(r.peer, 0) << r.Explain();
  EXPECT_TRUE(Has(r.transcript, "\"event\":\"tls\"")) << r.Explain();
  EXPECT_EQ(Listed(r.consoleOut), Expected({{kAlpha, "Alpha"}})) << r.Explain();
}

}  // namespace
