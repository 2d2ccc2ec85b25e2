// RPCI and TCLO in native code, the event list and its clock, the one-shot
// request helpers, the debug log and the command-output helpers, against
// the recording simulation.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/simport.h"
#include "toolbox/clock.h"
#include "toolbox/debug.h"
#include "toolbox/eventmanager.h"
#include "toolbox/guestapp.h"
#include "toolbox/rpcin.h"
#include "toolbox/rpcout.h"

namespace {

// An injected tick source: tests set the reading.
uint32_t gTick = 0;
// Reports a good reading each time, so time stands still until a test changes gTick.
uint32_t FakeTicks(bool *ok) {
  *ok = true;
  return gTick;
}

// Installs the fake source for its own lifetime. The tick is set first, so readings start at 1000
// and not at what an earlier test left; null in the destructor restores the normal source.
struct FakeClock {
  FakeClock() {
    gTick = 1000;
    Clock_SetTickSource(FakeTicks);
  }
  ~FakeClock() { Clock_SetTickSource(nullptr); }
};

// A valid reply is 1 or 0, then a blank, then the text. The digit becomes the status and the blank
// is dropped, so "1 " is a success with empty text. "1" and "1x" lack the blank and are format
// errors, whose text arrives through the same reply pointer.
TEST(RpcOut, ReplyFormatTable) {
  struct Row {
    std::string hostReply;
    bool status;
    std::string reply;
  } rows[] = {
      {"1 ", true, ""},
      {"1 done", true, "done"},
      {"0 no such key", false, "no such key"},
      {"2 x", false, "RpcOut: Invalid format for the result of the RPCI command"},
      {"1", false, "RpcOut: Invalid format for the result of the RPCI command"},
      {"", false, "RpcOut: Invalid format for the result of the RPCI command"},
      {"1x", false, "RpcOut: Invalid format for the result of the RPCI command"},
  };
  SimPort port;
  for (const Row &r : rows) {
    port.hv.rpciDefaultReply = r.hostReply;
    RpcOut *out = RpcOut_Construct();
    ASSERT_TRUE(RpcOut_Open(out));
    const char *reply;
    size_t len;
    EXPECT_EQ(r.status, RpcOut_Request(out, "q x", 3, &reply, &len)) << r.hostReply;
    // The reply is compared before the close and the destruct, and it is not freed here: unlike
    // the Rpci_ helpers, this call hands out no memory to the caller.
    EXPECT_EQ(r.reply, std::string(reply, len)) << r.hostReply;
    EXPECT_TRUE(RpcOut_Close(out));
    EXPECT_TRUE(RpcOut_Close(out));  // no channel: nothing to do
    RpcOut_Destruct(out);
  }
}

TEST(RpcOut, TransferFailuresGiveTheirTexts) {
  SimPort port;
  RpcOut *out = RpcOut_Construct();
  port.hv.channelLimit = 0;
  EXPECT_FALSE(RpcOut_Open(out));
  // The same object can be opened after a refused attempt.
  port.hv.channelLimit = 8;
  ASSERT_TRUE(RpcOut_Open(out));
  const char *reply;
  size_t len;
  port.hv.ArmWrongEdx(3);  // size, block, then the receive's size
  EXPECT_FALSE(RpcOut_Request(out, "q x", 3, &reply, &len));
  EXPECT_STREQ("RpcOut: Unable to receive the result of the RPCI command", reply);
  port.hv.refuseClose = true;
  EXPECT_FALSE(RpcOut_Close(out));
  // A refused close still drops the channel, so the object can be destroyed without another close.
  EXPECT_EQ(nullptr, out->channel);
  RpcOut_Destruct(out);
}

// The log of requests shows what is really sent. "info-get" has no blank and goes out with one
// added, while a formatted request that already has one is unchanged. The Len variant sends its
// bytes as given.
TEST(Rpci, RequestsAsSentAndReplies) {
  SimPort port;
  port.hv.rpciReplies.push_back({"info-get ", "1 value"});
  char *reply = nullptr;
  size_t len = 0;
  EXPECT_TRUE(Rpci_SendRequest(&reply, &len, "tools.set.version %u", 5190u));
  EXPECT_STREQ("", reply);
  // The reply is allocated for the caller, who must free it before the pointer is used for the
  // next request.
  free(reply);
  EXPECT_TRUE(Rpci_SendRequest(&reply, &len, "info-get"));
  EXPECT_STREQ("value", reply);
  // Counts the text after the "1 " and not the terminator.
  EXPECT_EQ(5u, len);
  free(reply);
  // A caller that does not want the answer may pass null for both outputs.
  EXPECT_TRUE(Rpci_SendRequestLen(nullptr, nullptr, "raw", 3));
  EXPECT_EQ((std::vector<std::string>{"tools.set.version 5190", "info-get ", "raw"}),
            port.hv.rpciRequests);
  // A one-shot request opens and closes its own channel, so none may be left over.
  EXPECT_EQ(0u, port.hv.OpenChannels());
}

TEST(Rpci, ChannelFailuresGiveTheirTexts) {
  SimPort port;
  char *reply = nullptr;
  port.hv.channelLimit = 0;
  EXPECT_FALSE(Rpci_SendRequest(&reply, nullptr, "x y"));
  // A failure also fills the reply with an allocated text, so it has to be freed just as after a
  // success.
  EXPECT_STREQ("Unable to open the communication channel", reply);
  free(reply);
  port.hv.channelLimit = 8;
  // A close refused after a good exchange turns the status to failure.
  port.hv.refuseClose = true;
  size_t len = 0;
  EXPECT_FALSE(Rpci_SendRequest(&reply, &len, "x y"));
  EXPECT_STREQ("Unable to close the communication channel", reply);
  // The length must match the error text, not the good reply that it replaced.
  EXPECT_EQ(strlen(reply), len);
  free(reply);
  port.hv.refuseClose = false;
}

TEST(GuestApp, OneShotRequests) {
  SimPort port;
  port.hv.rpciDefaultReply = "1 ";
  EXPECT_TRUE(GuestApp_SetOption("synctime", "0", "1"));
  EXPECT_TRUE(GuestApp_Log("hello"));
  // Null is sent as an empty name, which leaves the blank at the end of the first unified_loop
  // request below.
  EXPECT_TRUE(GuestApp_CheckUnifiedLoop(nullptr));
  EXPECT_TRUE(GuestApp_CheckUnifiedLoop("toolbox"));
  EXPECT_TRUE(GuestApp_CheckPtrGrabNotification("x"));
  EXPECT_TRUE(GuestApp_SetToolsVersion());
  EXPECT_TRUE(GuestApp_SendF());
  EXPECT_EQ((std::vector<std::string>{"ork.set_option synctime 0 1", "log toolbox: hello",
                                      "ork.capability.unified_loop ",
                                      "ork.capability.unified_loop toolbox",
                                      "ork.capability.ptr_grab_notification x",
                                      "tools.set.version 5190", "f "}),
            port.hv.rpciRequests);
  EXPECT_EQ(5190u, GuestApp_GetToolsVersion());
  // A leading 0 from the host makes the helper return false even though the exchange itself
  // worked.
  port.hv.rpciDefaultReply = "0 no";
  EXPECT_FALSE(GuestApp_SendF());
}

TEST(GuestApp, CommandOutputAndIpAddress) {
  // The shell's printf expands the escapes, so the command prints three lines ended in two ways.
  // Both \n and \r are removed, which joins them to "abc".
  char *out = GuestApp_GetCommandOutput("printf 'a\\nb\\r\\nc'");
  ASSERT_NE(nullptr, out);
  EXPECT_STREQ("abc", out);
  free(out);
  out = GuestApp_GetCommandOutput("true");
  ASSERT_NE(nullptr, out);
  // A command that prints nothing gives an empty allocated string and not null.
  EXPECT_STREQ("", out);
  free(out);
  char *ip = GuestAppIpFromOutput("          inet addr:10.0.0.5  Bcast:10.0.0.255  Mask:255.0.0.0");
  ASSERT_NE(nullptr, ip);
  // The address runs from the colon after "inet addr" to the next blank.
  EXPECT_STREQ("10.0.0.5", ip);
  free(ip);
  EXPECT_EQ(nullptr, GuestAppIpFromOutput(""));
  // The label without its colon and address counts as no address.
  EXPECT_EQ(nullptr, GuestAppIpFromOutput("inet addr"));
  // No interface of that old form here: none.
  EXPECT_EQ(nullptr, GuestApp_GetIpAddress());
}

// The TCLO loop, driven through the event list with an injected clock.
struct LoopFixture : ::testing::Test {
  // Declared first so that the fake ticks are in place before the event list and the loop are
  // built, and stay until after both are gone.
  FakeClock clock;
  SimPort port;
  EventManager *events = EventManager_Create();
  RpcIn *in = RpcIn_Construct(events);
  std::vector<std::string> errors;
  // The fixture passes itself as the data pointer of RpcIn_start, which is how a static function
  // reaches its errors.
  static void OnError(void *data, const char *text) {
    static_cast<LoopFixture *>(data)->errors.push_back(text);
  }
  ~LoopFixture() override {
    // Stop comes first because it still sends a result over the channel, and the list goes last
    // because the loop was built on it. Some tests get here with the loop stopped or never
    // started, so stopping must be harmless then.
    RpcIn_stop(in);
    RpcIn_Destruct(in);
    EventManager_Destroy(events);
  }
  // Runs due events until none is due.
  void Drain() {
    uint64_t wait = 0;
    // A return of 1 with a wait of 0 means an event ran. A nonzero wait means the next one is not
    // due, 0 means the list is empty and -1 that a callback failed. The limit of 100 stops a loop
    // that is due again at once from running forever.
    for (int i = 0; i < 100; ++i) {
      if (EventManager_RunNext(events, &wait) != 1 || wait != 0) break;
    }
  }
};

struct ResetSeen {
  std::string name;
  // A value the callback must replace; the test expects 0.
  size_t argsLength = 99;
};

bool OnReset(const char **result, size_t *len, const char *name, const char *, size_t argsLength,
             void *data) {
  ResetSeen *seen = static_cast<ResetSeen *>(data);
  seen->name = name;
  seen->argsLength = argsLength;
  return RpcIn_SetRetVals(result, len, "ATR toolbox", true);
}

bool OnEcho(const char **result, size_t *len, const char *, const char *args, size_t argsLength,
            void *data) {
  std::string *keep = static_cast<std::string *>(data);
  // The arguments are taken by length, so they need no terminator here.
  keep->assign(args, argsLength);
  *result = keep->c_str();
  *len = keep->size();
  // False turns the answer into "ERROR " plus the text. The result points into the caller's string
  // and not into a local, because it is sent in a later run, after this function has returned.
  return false;
}

TEST_F(LoopFixture, CommandsResultsAndPollDelay) {
  ResetSeen seen;
  std::string echoed;
  ASSERT_TRUE(RpcIn_start(in, 100, OnReset, &seen, OnError, this));
  RpcIn_AddCallback(in, "echo", OnEcho, &echoed);
  // Four cases: the built-in reset, an unregistered name, a name with arguments, and a blank,
  // which has an empty name.
  port.hv.tcloCommands = {"reset", "nosuch x", "echo  a b", " "};
  Drain();
  // The first run sends the empty result; each later one the previous result.
  ASSERT_GE(port.hv.tcloResults.size(), 5u);
  // Result i answers command i - 1, since a run first sends the previous result and then fetches
  // the next command.
  EXPECT_EQ("", port.hv.tcloResults[0]);
  EXPECT_EQ("OK ATR toolbox", port.hv.tcloResults[1]);
  EXPECT_EQ("reset", seen.name);
  EXPECT_EQ(0u, seen.argsLength);
  EXPECT_EQ("ERROR Unknown Command", port.hv.tcloResults[2]);
  EXPECT_EQ("ERROR   a b", port.hv.tcloResults[3]);  // the arguments begin after the word
  EXPECT_EQ("ERROR Unknown Command", port.hv.tcloResults[4]);
  // Nothing waiting: the next run is due after the poll delay (100 ticks).
  uint64_t wait = 0;
  EXPECT_EQ(1, EventManager_RunNext(events, &wait));
  // 100 ticks of 10000 microseconds each.
  EXPECT_EQ(1000000u, wait);
  // Exactly the poll delay, so the waiting run is due again and finds the new command.
  gTick += 100;
  port.hv.tcloCommands = {"echo"};
  Drain();
  EXPECT_EQ("ERROR ", port.hv.tcloResults.back());
  EXPECT_TRUE(errors.empty());
}

TEST_F(LoopFixture, NewestCallbackOfANameWins) {
  std::string first, second;
  RpcIn_AddCallback(in, "x", OnEcho, &first);
  RpcIn_AddCallback(in, "x", OnEcho, &second);
  // Both entries use the same function, so the data pointer is what tells them apart.
  EXPECT_EQ(&second, RpcIn_FindCallback(in, "x")->clientData);
  // Names match in full: the added blank makes it another name.
  EXPECT_EQ(nullptr, RpcIn_FindCallback(in, "x "));
}

TEST_F(LoopFixture, StopSendsThePendingResultAndErrorsStopTheLoop) {
  ASSERT_TRUE(RpcIn_start(in, 100, nullptr, nullptr, OnError, this));
  port.hv.tcloCommands = {"ping"};
  Drain();
  EXPECT_TRUE(RpcIn_stop(in));
  // The second run sent the command's result and found nothing; stopping
  // sends that run's (empty) result.
  EXPECT_EQ((std::vector<std::string>{"", "ERROR Unknown Command", ""}), port.hv.tcloResults);
  EXPECT_EQ(0u, port.hv.OpenChannels());

  // The same object can be started again after a stop.
  ASSERT_TRUE(RpcIn_start(in, 100, nullptr, nullptr, OnError, this));
  port.hv.tcloCommands = {"x"};
  port.hv.ArmWrongEdx(2);  // the receive of the first run fails
  Drain();
  EXPECT_EQ((std::vector<std::string>{"RpcIn: Unable to receive"}), errors);
  // An error closes the channel without a call to RpcIn_stop, and the empty event list below shows
  // that no further run was scheduled.
  EXPECT_EQ(nullptr, in->channel);
  EXPECT_EQ(0u, port.hv.OpenChannels());
  uint64_t wait;
  EXPECT_EQ(0, EventManager_RunNext(events, &wait));
}

TEST(RpcInStart, FailsWithoutAChannel) {
  SimPort port;
  port.hv.channelLimit = 0;
  EventManager *events = EventManager_Create();
  RpcIn *in = RpcIn_Construct(events);
  // Null is accepted for the callbacks, including the error one: the failure is reported by the
  // return value.
  EXPECT_FALSE(RpcIn_start(in, 10, nullptr, nullptr, nullptr, nullptr));
  RpcIn_Destruct(in);
  EventManager_Destroy(events);
}

std::vector<int> gRan;
// Records the small number that the test packed into the data pointer, so gRan shows which events
// ran and in what order.
bool Mark(void *data) {
  gRan.push_back(static_cast<int>(reinterpret_cast<intptr_t>(data)));
  return true;
}
bool Refuse(void *) { return false; }

// Events run by due time, and in the order added when that is equal. With delays 3, 0, 3, 0 the
// events 1 to 4 run as 2, 4, 1, 3; event 5 is removed before its turn.
TEST(EventManager, OrderWaitsAndResults) {
  FakeClock clock;
  gRan.clear();
  EventManager *list = EventManager_Create();
  uint64_t wait = 7;
  EXPECT_EQ(0, EventManager_RunNext(list, &wait));
  EventManager_Add(list, 3, Mark, reinterpret_cast<void *>(1));
  EventManager_Add(list, 0, Mark, reinterpret_cast<void *>(2));
  EventManager_Add(list, 3, Mark, reinterpret_cast<void *>(3));
  EventManager_Add(list, 0, Mark, reinterpret_cast<void *>(4));
  Event *gone = EventManager_Add(list, 1, Mark, reinterpret_cast<void *>(5));
  EventManager_Remove(gone);
  EXPECT_EQ(1, EventManager_RunNext(list, &wait));
  EXPECT_EQ(0u, wait);
  EXPECT_EQ(1, EventManager_RunNext(list, &wait));
  // Nothing is due at this third call: it still returns 1 but runs nothing and gives the remaining
  // time.
  EXPECT_EQ(1, EventManager_RunNext(list, &wait));
  EXPECT_EQ(30000u, wait);  // due in 3 ticks
  EXPECT_EQ((std::vector<int>{2, 4}), gRan);
  gTick += 3;
  EXPECT_EQ(1, EventManager_RunNext(list, &wait));
  EXPECT_EQ(1, EventManager_RunNext(list, &wait));
  EXPECT_EQ((std::vector<int>{2, 4, 1, 3}), gRan);
  EventManager_Add(list, 0, Refuse, nullptr);
  // A callback that returns false is reported as -1, apart from the 0 of an empty list.
  EXPECT_EQ(-1, EventManager_RunNext(list, &wait));
  // Still waiting when the list is destroyed, so the destructor has to cope with events that never
  // ran.
  EventManager_Add(list, 50, Mark, nullptr);
  EventManager_Destroy(list);
}

// The source counts in 32 bits and starts over at zero, but Clock_GetTicks must keep growing. From
// 0xFFFFFFF0 there are 0x10 ticks to the wrap and 5 after it, 0x15 in all.
TEST(Clock, TicksGrowAcrossTheWrap) {
  FakeClock clock;
  gTick = 0xFFFFFFF0u;
  uint64_t before = Clock_GetTicks();
  gTick = 5;
  uint64_t after = Clock_GetTicks();
  EXPECT_EQ(before + 0x15, after);
  // The upper half counts the wraps, so the exact value needs a count that starts at none in this
  // test.
  EXPECT_EQ((1ull << 32) + 5, after);
  gTick = 6;
  // A further reading without a wrap must not add another 2^32.
  EXPECT_EQ((1ull << 32) + 6, Clock_GetTicks());
}

int64_t gSetSec, gSetUsec;
// Keeps the values in place of setting the time, so the test needs no privileges and leaves the
// machine's clock alone.
bool FakeSetter(int64_t s, int64_t us) {
  gSetSec = s;
  gSetUsec = us;
  return true;
}

TEST(Clock, AdjustAddsAndSplitsWithoutSettingTheRealClock) {
  Clock_SetTimeSetter(FakeSetter);
  int64_t s0, us0;
  ASSERT_TRUE(Clock_GetTimeOfDay(&s0, &us0));
  // Minus 10 seconds and plus 2500000 microseconds move the time by -7.5 seconds.
  ASSERT_TRUE(Clock_AdjustTimeOfDay(-10, 2500000));
  int64_t total = gSetSec * 1000000 + gSetUsec;
  int64_t expected = s0 * 1000000 + us0 - 10000000 + 2500000;
  EXPECT_GE(total, expected);
  // The clock is read again inside the call, a little after s0 and us0, so the total may be larger
  // but not smaller; 5 seconds allow for a slow machine.
  EXPECT_LT(total, expected + 5000000);
  EXPECT_GE(gSetUsec, 0);
  // The 2.5 million microseconds must have been carried into the seconds, leaving a part from 0 to
  // 999999.
  EXPECT_LT(gSetUsec, 1000000);
  Clock_SetTimeSetter(nullptr);
}

// The debug log, in child processes so its process-wide state stays there.
std::string ChildStderr(const std::function<void()> &body) {
  int fds[2];
  EXPECT_EQ(0, pipe(fds));
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    body();
    // _exit does not flush stdio buffers, so output still held there would be lost without this.
    fflush(stderr);
    _exit(0);
  }
  // The read loop ends when no write end is open, and the parent's copy would keep it waiting
  // after the child is gone.
  close(fds[1]);
  std::string err;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st;
  // Waits after reading: a child that filled the pipe would block, and waiting for it first would
  // never end.
  waitpid(pid, &st, 0);
  return err;
}

TEST(Debug, OffWritesNothingOnWritesUnchanged) {
  EXPECT_EQ("", ChildStderr([] { Debug_Printf("hidden\n"); }));
  EXPECT_EQ("100% sure\n", ChildStderr([] {
              Debug_SetEnabled(true);
              // The percent sign is in an argument, so it must come out as it is; formatting the
              // finished text a second time would spoil it.
              Debug_Printf("%s", "100% sure\n");
            }));
}

TEST(Debug, FileGetsTheTickStampAndAnOpenFailureForgetsIt) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char dir[] = "/tmp/tbdebugXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string file = std::string(dir) + "/debug.log";
  std::string err = ChildStderr([&] {
    // Naming a file is enough to turn the log on: Debug_SetEnabled is not called, yet the lines
    // reach stderr as well.
    Debug_SetFile(file.c_str());
    Debug_Printf("one\n");
    Debug_Printf("two\n");
  });
  EXPECT_EQ("one\ntwo\n", err);
  std::ifstream f(file);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string content = ss.str();
  EXPECT_EQ('(', content[0]);
  // Each message starts a new line with its own stamp in brackets. The stamps go to the file
  // alone, as the plain stderr text above shows.
  EXPECT_NE(std::string::npos, content.find(") one\n("));
  EXPECT_NE(std::string::npos, content.find(") two\n"));
  std::string bad = std::string(dir) + "/no/such/dir/x";
  err = ChildStderr([&] {
    Debug_SetFile(bad.c_str());
    Debug_Printf("a\n");
    Debug_Printf("b\n");
  });
  // The file is opened at the first message, after that has gone to stderr. The second message
  // brings no new warning, because the path was dropped after the failure.
  EXPECT_EQ("a\nWarning: ---Error opening file '" + bad + "'.\nb\n", err);
  // The file goes first, since rmdir removes empty directories only.
  unlink(file.c_str());
  rmdir(dir);
}

}  // namespace
