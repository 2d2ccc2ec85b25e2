// The runtime's services that ask the legacy peer, with the IPC library
// installed behind the seam: the configuration getters, the application
// state query and the module-progress barrier exchange.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "ipc/msgtable.h"
#include "ipc/orkfer.h"
#include "ipc_fixture.h"
#include "ipcwire.h"
#include "runtime/appstate.h"
#include "runtime/config.h"
#include "runtime/ipcseam.h"

namespace {

using ipcwire::Frame;
using ipcwire::Value;

// Each test scripts the peer first, by message number, then makes the runtime call on the test
// thread and checks both what the peer was asked and what the caller got. The link is up before a
// test body runs, so answers can be set at once.
class PeerServices : public ::testing::Test {
 protected:
  void SetUp() override {
    // Message 414 carries the barrier's result; this handler hands it to BarrierDone, which the
    // progress tests below rely on to end their waits.
    ORKfer_SetHandler(414, 0, [](IPCCall &c) { BarrierDone(c.Int(0)); });
    link = process.Connect("ORK", 1, 0x10000);
  }
  IPCProcess process;
  IPCLink *link = nullptr;
};

TEST_F(PeerServices, ConfigGettersAskThePeer) {
  std::vector<std::string> asked;
  // The setting's name is the second value whatever the signature; all values go back so that a
  // caller can check the others too.
  auto ask = [&asked](const Frame &f, const char *sig) {
    std::vector<Value> v;
    ipcwire::Decode(sig, f.payload, &v);
    asked.push_back(*v[1].s);
    return v;
  };
  link->peer->SetAnswer(430, [&](const Frame &f) {
    auto v = ask(f, ">d>s>s");
    EXPECT_EQ(v[0].i, 11);
    EXPECT_EQ(v[2].s, "dflt");
    return ReplyOf(430, {Value::Str("answered")});
  });
  link->peer->SetAnswer(434, [&](const Frame &f) {
    ask(f, ">d>s>d");
    return ReplyOf(434, {Value::Int(77)});
  });
  link->peer->SetAnswer(436, [&](const Frame &f) {
    ask(f, ">d>s>d");
    return ReplyOf(436, {Value::Bool(true)});
  });
  link->peer->SetAnswer(433, [&](const Frame &f) {
    std::vector<Value> v;
    ipcwire::Decode(">s>s", f.payload, &v);
    asked.push_back(*v[1].s);
    return ReplyOf(433, {Value::Str("/vm/dir/file")});
  });
  // The name is formatted before it is sent: the peer sees ethernet0.present, not the pattern.
  char *s = Config_GetString("dflt", "ethernet%d.present", 0);
  EXPECT_STREQ(s, "answered");
  free(s);
  EXPECT_EQ(Config_GetLong(5, "numvcpus"), 77);
  EXPECT_TRUE(Config_GetBool(false, "fileIO.useFsync"));
  char *path = Config_GetPathName(nullptr, "log.fileName");
  EXPECT_STREQ(path, "/vm/dir/file");
  free(path);
  EXPECT_EQ(asked, (std::vector<std::string>{"ethernet0.present", "numvcpus", "fileIO.useFsync",
                                             "log.fileName"}));
}

TEST_F(PeerServices, ConfigGettersKeepTheirDefaultWhenThePeerGivesNoAnswer) {
  link->peer->SetAnswer(430, [](const Frame &) { return std::string("\x07", 1); });
  char *s = Config_GetString("dflt", "x");
  EXPECT_STREQ(s, "dflt");  // a malformed answer is no answer
  // Even the default comes back as a heap string the caller frees, not as the literal passed in.
  free(s);
  EXPECT_TRUE(link->disconnected);
}

TEST_F(PeerServices, AppStateQueriesThePeerOnRegistration) {
  link->peer->SetAnswer(401, [](const Frame &f) {
    std::vector<Value> v;
    ipcwire::Decode(">d", f.payload, &v);
    // Adding 40 to the number asked for ties the result to the request: 2 goes out, 42 comes back.
    return ReplyOf(401, {Value::Int(static_cast<int32_t>(v[0].i) + 40)});
  });
  static int32_t seen = -1;
  AppState_RegisterCallback(2, 0, [](int, int32_t, int32_t value, void *) { seen = value; },
                            nullptr);
  EXPECT_EQ(seen, 42);
}

TEST_F(PeerServices, ProgressReportsWaitForBarrierDone) {
  ipcwire::RawPeer *peer = link->peer.get();
  // The progress calls block the test thread, so the peer's side needs its own.
  std::thread barrier([peer] {
    // The order must match Begin, Step, End below, as each message is awaited in turn.
    for (int n : {410, 412, 411}) {
      Frame f;
      if (!peer->ExpectNumber(n, 20000, &f)) return;
      ipcwire::Header h;
      h.type = 414;
      // Only 411 is answered with 5, so End cannot pass on a value left from an earlier barrier.
      peer->Send(ipcwire::EncodeFrame(h, ArgsOf(414, {Value::Int(n == 411 ? 5 : 1)})));
    }
  });
  ModuleProgress_Begin("Log");
  EXPECT_EQ(ModuleProgress_Step("Log", "Switch"), 1);
  EXPECT_EQ(ModuleProgress_End("Log"), 5);
  barrier.join();
}

TEST_F(PeerServices, ProgressWaitEndsAsAFailureWhenThePeerGoes) {
  link->peer->SetAnswer(411, [this](const Frame &) {
    // Closing here, with no 414 sent, leaves the wait only the lost link to end on.
    link->peer->Close();
    return std::optional<std::string>();
  });
  EXPECT_EQ(ModuleProgress_End("Log"), 0);
  EXPECT_TRUE(link->disconnected);
}

}  // namespace
