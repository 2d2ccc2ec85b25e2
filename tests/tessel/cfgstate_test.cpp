// Configuration requests end to end: tessel between ork-sim (the running
// virtual machine with its configuration file) and vmdb-console-sim, the
// console writing setCfgState and setHostSettings commands. What the peer
// receives (the changed keys only, the save, the generation asked), the
// generation the console sees, stale and concurrent requests, the removable
// devices a request disconnects before the write, and the host element the
// host data fills.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tempdir.h"
#include "tessel_session.h"

namespace {

// Plays whole sessions and judges them afterwards by what they leave behind. RunSession writes
// this configuration to a file, starts the peer on it, runs the console script and fills a Session
// with the results and the path of the peer's saved file. The tests then read the transcript
// through PeerSeen where order matters, or through Received where payloads or counts do. Their
// expected texts depend on the values here: memsize 256 makes 512 a change and 256 none, and there
// is no powerType or priority key to begin with.
const char *const kConfig =
    "# a running machine\n"
    "config.version = \"7\"\n"
    "virtualHW.version = \"3\"\n"
    "displayName = \"Test Machine\"\n"
    "guestOS = \"winXPPro\"\n"
    "memsize = \"256\"\n"
    "policy.cfgDefaultVal.memory.host = \"1024\"\n"
    "ide0:0.present = \"TRUE\"\n"
    "ide0:0.fileName = \"test.vmdk\"\n"
    "ide1:0.present = \"TRUE\"\n"
    "ide1:0.deviceType = \"cdrom-raw\"\n"
    "ide1:0.fileName = \"/dev/cdrom\"\n"
    "floppy0.present = \"FALSE\"\n";

// A request line is joined from pieces: kSet + kMemory + "512 expect=done\n" gives set-cfg-state
// val/dev/#_memory/class/memory/sizeMb=512 expect=done. The space after the command and the final
// = belong to these constants, so a caller adds the value directly.
const std::string kSet = "set-cfg-state ";
const std::string kMemory = "val/dev/#_memory/class/memory/sizeMb=";

struct Session {
  // The directory belongs to the Session rather than to RunSession, so the saved file can still be
  // read once the session is over.
  TempDir dir;
  TesselResult r;
  std::string saved;
};

// One session: the console script after the head and the configuration's
// first load; the peer serves until tessel closes the link.
void RunSession(Session *run, const std::string &console, std::vector<std::string> peerArgs = {}) {
  TesselSession s;
  std::string cfg = run->dir.Write("vm.cfg", kConfig);
  run->saved = run->dir.Path("saved.cfg");
  s.peerArgs = {"--model", "vm", "--config", cfg, "--config-session", "--save-config", run->saved};
  s.peerArgs.insert(s.peerArgs.end(), peerArgs.begin(), peerArgs.end());
  s.peerScenario = "expect-close 40000\n";
  // Waiting for the 256 of kConfig holds the case's commands back until the first load has filled
  // the tree. A new memsize there needs the same change here.
  s.consoleScript = ConsoleHead() + "expect $vm/ork/cfgState/val/dev/#_memory/class/memory/sizeMb/ 256\n" +
                    console + "close\n";
  run->r = RunTesselSession(run->dir, s);
}

// The transcript's lines of what the peer received and applied, in order.
std::vector<std::string> PeerSeen(const TesselResult &r, const std::vector<std::string> &names) {
  std::vector<std::string> out;
  size_t at = 0;
  // at rests on the newline before the line being examined; the at++ at the end of the loop steps
  // off it, or find would return the same newline for ever.
  while ((at = r.transcript.find('\n', at)) != std::string::npos) {
    size_t end = r.transcript.find('\n', at + 1);
    std::string line = r.transcript.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    for (const std::string &n : names) {
      if (Has(line, "\"msg\":\"" + n + "\"") && Has(line, "\"dir\":\"recv\"")) out.push_back(n);
      // "changes" is not a message name here but picks out the lines that record an applied change
      // set. The text is kept from that key to the end of the line, so comparisons cover the
      // generation too, as in "changes":{"memsize":"512"},"generation":2}.
      if (n == "changes" && Has(line, "\"changes\":")) out.push_back(line.substr(line.find("\"changes\":")));
    }
    at++;
  }
  return out;
}

TEST(CfgState, AMemoryChangeSendsExactlyTheChangedKeyAndTheGenerationFollows) {
  Session run;
  RunSession(&run, kSet + kMemory + "512 expect=done\n" +
                       "expect $vm/ork/cfgState/val/generationNo/ 2\n"
                       "expect $vm/ork/cfgState/val/dev/#_memory/class/memory/sizeMb/ 512\n");
  ASSERT_EQ(run.r.tessel, 0) << run.r.Explain();
  EXPECT_EQ(run.r.console, 0) << run.r.Explain();
  std::vector<std::string> seen =
      PeerSeen(run.r, {"ORK_SetConfigChanges", "changes", "Main_SaveConfig", "ORK_GetConfigGeneration",
                       "Main_SetPriority"});
  // A reload that changes the priorities makes the peer hear
  // Main_SetPriority as well; they do not change here.
  std::vector<std::string> want = {"ORK_GetConfigGeneration", "ORK_SetConfigChanges",
                                   "\"changes\":{\"memsize\":\"512\"},\"generation\":2}",
                                   "Main_SaveConfig", "ORK_GetConfigGeneration"};
  std::vector<std::string> got;
  for (const std::string &s : seen) {
    if (s != "Main_SetPriority") got.push_back(s);
  }
  // The first generation request belongs to the initial load, the last to the reload after the
  // save.
  EXPECT_EQ(got, want) << run.r.Explain();
  // The peer saved its file with the new value, the rest as it was.
  std::string saved = ReadFileBytes(run.saved);
  EXPECT_TRUE(Has(saved, "memsize = \"512\"")) << saved;
  EXPECT_TRUE(Has(saved, "# a running machine\n")) << saved;
  EXPECT_TRUE(Has(saved, "displayName = \"Test Machine\"")) << saved;
}

// A console that writes only the node it changes: the peer receives that
// key alone. What the console left unset is no change, whatever its schema
// default (powerType.* read "soft" from the file, defaults "default"; the
// display name defaults empty).
TEST(CfgState, OnlyWhatTheConsoleWroteReachesThePeer) {
  Session run;
  RunSession(&run, "show $vm/ork/cfgState/val/powerType/powerOff/\n"
                   "command $vm/cmd/ setCfgState in/val/dev/#_memory/class=memory "
                   "in/val/dev/#_memory/class/memory/sizeMb=512 expect=done\n"
                   "expect $vm/ork/cfgState/val/generationNo/ 2\n"
                   "expect $vm/ork/cfgState/val/dev/#_memory/class/memory/sizeMb/ 512\n"
                   "expect $vm/ork/cfgState/val/powerType/powerOff/ soft\n");
  ASSERT_EQ(run.r.tessel, 0) << run.r.Explain();
  EXPECT_EQ(run.r.console, 0) << run.r.Explain();
  EXPECT_TRUE(Has(run.r.consoleOut, "powerOff/ = \"soft\"")) << run.r.Explain();
  std::vector<std::string> seen = PeerSeen(run.r, {"changes"});
  EXPECT_EQ(seen, std::vector<std::string>{"\"changes\":{\"memsize\":\"512\"},\"generation\":2}"})
      << run.r.Explain();
  std::string saved = ReadFileBytes(run.saved);
  EXPECT_TRUE(Has(saved, "displayName = \"Test Machine\"")) << saved;
  // kConfig has no powerType line, so one in the saved file would mean that a value merely shown
  // in the tree was sent as a change.
  EXPECT_FALSE(Has(saved, "powerType")) << saved;
}

TEST(CfgState, AReloadThatChangesThePriorityTellsThePeer) {
  Session run;
  RunSession(&run, kSet + "val/priority/grabbed=high expect=done\n"
                     "expect $vm/ork/cfgState/val/priority/grabbed/ high\n"
                     "expect $vm/ork/cfgState/val/generationNo/ 2\n");
  ASSERT_EQ(run.r.tessel, 0) << run.r.Explain();
  EXPECT_EQ(run.r.console, 0) << run.r.Explain();
  std::vector<std::string> seen =
      PeerSeen(run.r, {"changes", "Main_SaveConfig", "ORK_GetConfigGeneration", "Main_SetPriority"});
  std::vector<std::string> want = {"ORK_GetConfigGeneration",
                                   "\"changes\":{\"priority.grabbed\":\"high\"},\"generation\":2}",
                                   "Main_SaveConfig", "ORK_GetConfigGeneration", "Main_SetPriority"};
  EXPECT_EQ(seen, want) << run.r.Explain();
  std::vector<std::string> priority = Received(run.r, "Main_SetPriority");
  // Received covers the whole session, so the first load must not send this message either. The
  // priority high reaches the peer as the value 0.
  ASSERT_EQ(priority.size(), 1u);
  EXPECT_TRUE(Has(priority[0], "\"values\":[0]")) << priority[0];
}

TEST(CfgState, AnUnchangedTreeSendsNothing) {
  Session run;
  // 256 equals the loaded value, so the command is done with no key to send and nothing to save.
  RunSession(&run, kSet + kMemory + "256 expect=done\n");
  ASSERT_EQ(run.r.tessel, 0) << run.r.Explain();
  EXPECT_EQ(run.r.console, 0) << run.r.Explain();
  EXPECT_TRUE(Received(run.r, "ORK_SetConfigChanges").empty()) << run.r.Explain();
  EXPECT_TRUE(Received(run.r, "Main_SaveConfig").empty()) << run.r.Explain();
  EXPECT_FALSE(PathExists(run.saved));
}

TEST(CfgState, AStaleGenerationFailsTheRequestWhileTheCommandIsDone) {
  Session run;
  // The first request takes the generation to 2, so the second, which carries 0, is stale. Its
  // command still ends as done; the refusal shows on the cfgState request, which is why the script
  // awaits the error there, and the memory stays at 512.
  RunSession(&run, kSet + kMemory + "512 expect=done\n" +
                       "expect $vm/ork/cfgState/val/generationNo/ 2\n" + kSet + kMemory +
                       "768 val/generationNo=0 expect=done\n"
                       "await-request $vm/ork/cfgState error\n"
                       "expect $vm/ork/cfgState/val/dev/#_memory/class/memory/sizeMb/ 512\n");
  ASSERT_EQ(run.r.tessel, 0) << run.r.Explain();
  EXPECT_EQ(run.r.console, 0) << run.r.Explain();
  // One message for two requests: the stale one was refused before any change went to the peer.
  EXPECT_EQ(Received(run.r, "ORK_SetConfigChanges").size(), 1u) << run.r.Explain();
  EXPECT_TRUE(Has(run.r.log, "CfgState has been concurrently updated")) << run.r.log;
  EXPECT_TRUE(Has(run.r.log, "TesselCbVmOrkCfgState Failed: Stale data")) << run.r.log;
}

TEST(CfgState, TwoRequestsAtOnceRefuseTheSecond) {
  Session run;
  // The first command is staged so that the second finds it still in progress and gets -43. The
  // first then completes: the memory ends at 512, and 768 never takes effect.
  RunSession(&run, kSet + kMemory + "512 stage\n" +
                       kSet + kMemory + "768 expect=error code=-43\n" +
                       "expect $vm/cmd/##f1/status/ done\n"
                       "expect $vm/ork/cfgState/val/dev/#_memory/class/memory/sizeMb/ 512\n");
  ASSERT_EQ(run.r.tessel, 0) << run.r.Explain();
  EXPECT_EQ(run.r.console, 0) << run.r.Explain();
  EXPECT_TRUE(Has(run.r.consoleOut, "A configuration state change operation is already in progress"))
      << run.r.Explain();
}

TEST(CfgState, AListedRemovableDeviceIsDisconnectedBeforeTheWrite) {
  Session run;
  // The device is registered and connected before the first load ends.
  RunSession(&run,
             kSet + kMemory +
                 "512 in/remDev/#0/key=ide1:0 in/remDev/#0/connected=0 expect=done\n"
                 "expect $vm/ork/cfgState/val/generationNo/ 2\n",
             {"--remdev", "ide1:0:connected"});
  ASSERT_EQ(run.r.tessel, 0) << run.r.Explain();
  EXPECT_EQ(run.r.console, 0) << run.r.Explain();
  std::vector<std::string> seen = PeerSeen(run.r, {"Device_Connect", "ORK_SetConfigChanges"});
  // Stops the test before seen[0] could be read from an empty list. More than two entries are
  // allowed, since Device_Connect may occur again.
  ASSERT_GE(seen.size(), 2u) << run.r.Explain();
  EXPECT_EQ(seen[0], "Device_Connect");
  std::vector<std::string> connects = Received(run.r, "Device_Connect");
  // The 0 after the device key asks for a disconnect, so no message of the session may connect the
  // device.
  for (const std::string &c : connects) EXPECT_TRUE(Has(c, "[\"ide1:0\",0]")) << c;
}

TEST(CfgState, HostSettingsChangeAStaleOneAndTheHostElement) {
  Session run;
  // The lockout change raises the generation from 1 to 2, so the next command, still naming 1, is
  // stale. Here the command itself fails, with -20, whereas a stale setCfgState leaves its command
  // done. The host memory of 1024 is the figure of policy.cfgDefaultVal.memory.host in kConfig.
  RunSession(&run,
             "show $host/setup/product/name/\n"
             "expect $host/setup/product/type/ rav-server\n"
             "expect $host/setup/product/buildNum/ 3124\n"
             "expect $host/setup/product/versionDotted/ 2.5.1\n"
             "expect $host/setup/product/uiVersion/ 3\n"
             "expect $host/info/os/type/ linux\n"
             "expect $host/info/memory/sizeMb/ 1024\n"
             "expect $host/cfgLimits/guest/#0009/memory/maxMb/ 880\n"
             "expect $host/cfgLimits/guest/#0024/key/ os2\n"
             "expect $host/settingsState/val/generationNo/ 1\n"
             "command $host/cmd/ setHostSettings in/val/lockoutEnabled=1 expect=done\n"
             "expect $host/settingsState/val/lockoutEnabled/ 1\n"
             "expect $host/settingsState/val/generationNo/ 2\n"
             "command $host/cmd/ setHostSettings in/val/lockoutEnabled=0 in/val/generationNo=1 "
             "expect=error code=-20\n"
             "expect $host/settingsState/val/lockoutEnabled/ 1\n");
  ASSERT_EQ(run.r.tessel, 0) << run.r.Explain();
  EXPECT_EQ(run.r.console, 0) << run.r.Explain();
  std::vector<std::string> seen = PeerSeen(run.r, {"changes"});
  ASSERT_EQ(seen.size(), 1u) << run.r.Explain();
  // The 1 written by the console reaches the peer as the text true.
  EXPECT_TRUE(Has(seen[0], "\"lockout.enabled\":\"true\"")) << seen[0];
  EXPECT_EQ(Received(run.r, "Main_SaveConfig").size(), 1u);
}

}  // namespace
