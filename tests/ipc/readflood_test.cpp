// A peer that writes one-way messages without a pause, across a socketpair:
// every read fills its buffer, yet the event loop keeps turning, its
// timers and its other descriptors served within a bounded number of
// frames, also while a call made in the middle of the flood waits for its
// reply; and every message still runs, once and in order. Frames left
// read ahead when a read callback hands the loop back, or held by the TLS
// library, are read on without the loop sleeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <vector>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "ipc/msgtable.h"
#include "ipc/orkfer.h"
#include "ipc/transport.h"
#include "ipc_fixture.h"
#include "ipcwire.h"
#include "runtime/hostinfo.h"
#include "runtime/poll.h"
#include "support/tls_certs.h"
#include "vmdb/securesock.h"

namespace {

using ipcwire::Value;

constexpr int kMarkModified = 283;  // one-way, any sender, >d
constexpr int kGoToURL = 291;       // one-way, any sender, >s
constexpr int kGetVMID = 537;       // safe call to ORK, <d
constexpr int kMarkFrameBytes = 28;

// The marks run so far, and how many came out of the order 0, 1, 2, ...
int64_t gRun = 0;
int64_t gOutOfOrder = 0;
// What running one mark costs, as a real handler's work would: the peer
// then writes far faster than its messages run, and never lets a read
// come back short.
int64_t gMarkCostUs = 0;

void CountMark(IPCCall &call) {
  if (call.Int(0) != static_cast<int32_t>(gRun)) gOutOfOrder++;
  gRun++;
  for (int64_t end = Hostinfo_MonotonicUs() + gMarkCostUs; Hostinfo_MonotonicUs() < end;) {
  }
}

std::string Marks(int32_t from, int count) {
  std::string out;
  out.reserve(static_cast<size_t>(count) * kMarkFrameBytes);
  for (int32_t i = from; i < from + count; i++) {
    out += FrameOf(kMarkModified, ArgsOf(kMarkModified, {Value::Int(i)}));
  }
  return out;
}

// Writes marks to fd as fast as the descriptor takes them, numbered on from
// 0, until told to stop or the time is up, and answers each call of
// ORK_GetVMID with 31 as soon as it has read it: between two pieces of 64
// marks. It goes on answering once the flood is over, until it is stopped.
class Flooder {
 public:
  Flooder(int fd, int seconds) : fd_(fd), seconds_(seconds) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Flooder() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Flooding() const { return !floodDone_; }
  int64_t Written() const { return written_; }
  int Answered() const { return answered_; }
  // A deaf peer reads nothing (and so answers nothing) while it floods;
  // it hears again when told, or once the flood is over.
  void SetDeaf(bool deaf) { deaf_ = deaf; }

 private:
  static constexpr int kPieceFrames = 64;

  void Run() {
    std::string piece = Marks(0, kPieceFrames);
    int64_t deadline = Hostinfo_MonotonicUs() + seconds_ * 1000000ll;
    for (int64_t next = 0; !stop_ && Hostinfo_MonotonicUs() < deadline; next += kPieceFrames) {
      for (int i = 0; i < kPieceFrames; i++) {
        int32_t v = static_cast<int32_t>(next + i);
        memcpy(&piece[static_cast<size_t>(i) * kMarkFrameBytes + ipcwire::kHeaderBytes], &v, 4);
      }
      if (!WriteWhole(piece)) break;
      written_ += kPieceFrames;
      AnswerCalls();
    }
    floodDone_ = true;
    deaf_ = false;
    while (!stop_) {
      AnswerCalls();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Not poll(2): a socketpair reads as writable only once most of its
  // buffer is free, and the reader would catch up meanwhile.
  bool WriteWhole(const std::string &bytes) {
    for (size_t done = 0; done < bytes.size();) {
      if (stop_) return false;
      ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        AnswerCalls();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads what the library wrote; a call's reply is written between two
  // whole pieces, so the calls read while a piece is cut are answered
  // once it is whole.
  void AnswerCalls() {
    if (deaf_) return;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) reader_.Feed(buf, static_cast<size_t>(n));
    if (inPiece_) return;
    inPiece_ = true;
    ipcwire::Frame f;
    while (reader_.Next(&f) == ipcwire::FrameReader::kFrame) {
      if (f.IsReply() || f.Number() != kGetVMID) continue;
      ipcwire::Header h = f.header;
      h.type |= ipcwire::kReplyBit;
      if (WriteWhole(ipcwire::EncodeFrame(h, ReplyOf(kGetVMID, {Value::Int(31)})))) answered_++;
    }
    inPiece_ = false;
  }

  int fd_;
  int seconds_;
  std::thread thread_;
  ipcwire::FrameReader reader_;
  bool inPiece_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> deaf_{false};
  std::atomic<bool> floodDone_{false};
  std::atomic<int64_t> written_{0};
  std::atomic<int> answered_{0};
};

// The most marks the library may hand on (run, or queue to run later)
// between two turns of the loop while the peer floods. A turn hands frames
// on in a few steps of at most IPC_FRAMES_PER_CALLBACK each: the read-on
// timer, the read callback, and, in a call's wait, the step that reads on
// or runs held messages to make room for the reply (which may end on one
// more read). A loop held by the reading sees the whole flood at once.
constexpr int64_t kTurnBound = 6 * IPC_FRAMES_PER_CALLBACK;

// The loop's turns while a peer floods: a timer due at once, registered
// again each time it runs, in the main loop and in the nested passes of a
// wait, runs once in every pass. Each run notes the marks handed on so far
// and makes another descriptor readable, whose read callback does the
// same: the longest stretch of marks between two runs of either is what
// the loop let the flood have at once.
struct Turns {
  IPCThread *thread = nullptr;
  Flooder *flood = nullptr;
  int other = -1;      // the other descriptor's far end
  int otherNear = -1;  // the end the loop reads
  int runs = 0;
  int otherReads = 0;
  int64_t lastRun = -1, lastRead = -1;
  int64_t longestBetweenRuns = 0, longestBetweenReads = 0;
  // A call's wait: the turns it ran and what was still queued for writing
  // at its first.
  bool inCall = false;
  int runsInCall = 0;
  int writesQueuedAtFirstTurnInCall = -1;
  // The turn of the call's wait at which a deaf peer starts reading (0:
  // none is deaf).
  int hearAtTurnInCall = 0;

  int64_t HandedOn() const {
    int frames = 0;
    int64_t bytes = 0;
    IPC_GetIncomingQueueSize(thread, &frames, &bytes);
    return gRun + frames;
  }
  static void Note(int64_t now, int64_t *last, int64_t *longest) {
    if (*last >= 0) *longest = std::max(*longest, now - *last);
    *last = now;
  }
};

void TurnTimer(void *data) {
  Turns *t = static_cast<Turns *>(data);
  Poll_AddCallback(POLL_CS_MAIN_AND_NESTED, 0, TurnTimer, t, POLL_REALTIME, 0, nullptr);
  if (!t->flood->Flooding()) return;
  t->runs++;
  Turns::Note(t->HandedOn(), &t->lastRun, &t->longestBetweenRuns);
  if (t->inCall && t->runsInCall++ == 0) {
    int64_t bytes = 0;
    IPC_GetWriteQueueSize(t->thread, &t->writesQueuedAtFirstTurnInCall, &bytes);
  }
  if (t->inCall && t->runsInCall == t->hearAtTurnInCall) t->flood->SetDeaf(false);
  char byte = 'x';
  (void)!write(t->other, &byte, 1);
}

void OtherReadable(void *data) {
  Turns *t = static_cast<Turns *>(data);
  char buf[256];
  if (read(t->otherNear, buf, sizeof buf) > 0 && t->flood->Flooding()) {
    t->otherReads++;
    Turns::Note(t->HandedOn(), &t->lastRead, &t->longestBetweenReads);
  }
}

// Registers the turn timer and the other descriptor for the test's life.
class TurnsWatch {
 public:
  TurnsWatch(Turns *t, IPCThread *thread, Flooder *flood) : t_(t) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    t->thread = thread;
    t->flood = flood;
    t->otherNear = fds_[0];
    t->other = fds_[1];
    Poll_AddCallback(POLL_CS_MAIN_AND_NESTED, 0, TurnTimer, t, POLL_REALTIME, 0, nullptr);
    Poll_AddCallback(POLL_CS_MAIN_AND_NESTED, POLL_FLAG_PERIODIC | POLL_FLAG_READ, OtherReadable, t,
                     POLL_DEVICE, fds_[0], nullptr);
  }
  ~TurnsWatch() {
    Poll_RemoveCallback(POLL_CS_MAIN_AND_NESTED, 0, TurnTimer, t_, POLL_REALTIME);
    Poll_RemoveCallback(POLL_CS_MAIN_AND_NESTED, POLL_FLAG_PERIODIC | POLL_FLAG_READ, OtherReadable,
                        t_, POLL_DEVICE);
    close(fds_[0]);
    close(fds_[1]);
  }

 private:
  Turns *t_;
  int fds_[2] = {-1, -1};
};

// Enough of the flood seen through enough turns: the bound was tested
// many times over, not on a lucky stretch.
constexpr int kTurnsWanted = 200;
constexpr int64_t kMarksWanted = 20000;

// What a call made by a timer of the loop saw.
struct FloodCall {
  Turns *turns = nullptr;
  IPCThread *thread = nullptr;
  const Flooder *flood = nullptr;
  bool returned = false;
  IPCSendStatus status = IPC_SEND_VANISHED;
  int32_t vmid = -1;
  bool floodingAtReturn = false;
  int turnsAtReturn = 0;
};

void CallFromATimer(void *data) {
  FloodCall *c = static_cast<FloodCall *>(data);
  c->turns->inCall = true;
  c->status = ORKfer_Send(kGetVMID, c->thread, &c->vmid);
  c->turns->inCall = false;
  c->floodingAtReturn = c->flood->Flooding();
  c->turnsAtReturn = c->turns->runs;
  c->returned = true;
}

class ReadFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    gRun = 0;
    gOutOfOrder = 0;
    gMarkCostUs = 0;
    ORKfer_SetHandler(kMarkModified, 6, CountMark);
    link = process.ConnectRaw("ORK", 1, 0x10000);
  }

  // A timer of the loop makes call once the flood is in full swing; the
  // loop turns, watched by turns, until the call has returned and the loop
  // has turned turnsAfter times more, or the flood ends, which it then
  // does. The call returns the peer's answer while the peer still floods,
  // and the loop turns within the bound all along.
  void CallDuringTheFlood(Flooder *flood, Turns *turns, FloodCall *call, int turnsAfter) {
    call->turns = turns;
    call->thread = link->thread;
    call->flood = flood;
    {
      TurnsWatch watch(turns, link->thread, flood);
      while (flood->Flooding() && turns->HandedOn() < kMarksWanted) Poll_MainLoop(false, nullptr, 0);
      Poll_AddCallback(POLL_CS_MAIN, 0, CallFromATimer, call, POLL_REALTIME, 0, nullptr);
      while (flood->Flooding() &&
             (!call->returned || turns->runs < call->turnsAtReturn + turnsAfter)) {
        Poll_MainLoop(false, nullptr, 0);
      }
      flood->Stop();
    }
    ASSERT_TRUE(call->returned);
    EXPECT_EQ(call->status, IPC_SEND_REPLIED);
    EXPECT_EQ(call->vmid, 31);
    EXPECT_TRUE(call->floodingAtReturn) << "the call returned only once the flood had ended";
    EXPECT_LE(turns->longestBetweenRuns, kTurnBound);
    EXPECT_LE(turns->longestBetweenReads, kTurnBound);
  }

  // Once the flood is over every mark runs, once and in order, and the
  // link is still up.
  void ExpectEveryMarkRunsInOrder(const Flooder &flood) {
    int64_t written = flood.Written();
    ASSERT_TRUE(process.PumpUntil([&] { return gRun == written; }, 120))
        << gRun << " of " << written;
    EXPECT_EQ(gOutOfOrder, 0);
    EXPECT_FALSE(link->disconnected);
  }

  IPCProcess process;
  IPCLink *link = nullptr;
};

// The flood never lets a read come back short, which once kept one read
// callback running for as long as the peer wrote. Now the loop turns
// within a bounded number of marks all through the flood: its timer runs
// and its other descriptor is served. Once the flood stops every message
// has run once, in order, and the link is still up.
TEST_F(ReadFlood, TimersAndOtherDescriptorsRunWhileAPeerFloods) {
  gMarkCostUs = 20;
  // The flood's own limit is only for a loop that never comes back: the
  // test ends it as soon as the loop has shown it keeps turning.
  Flooder flood(link->far, 20);
  while (flood.Written() == 0 && flood.Flooding()) std::this_thread::yield();
  Turns turns;
  {
    TurnsWatch watch(&turns, link->thread, &flood);
    while (flood.Flooding() &&
           (turns.runs < kTurnsWanted || turns.otherReads < kTurnsWanted ||
            turns.HandedOn() < kMarksWanted)) {
      Poll_MainLoop(false, nullptr, 0);
    }
    EXPECT_TRUE(flood.Flooding()) << "the flood ended first: " << turns.runs << " turns, "
                                  << turns.otherReads << " reads, " << turns.HandedOn()
                                  << " marks";
    flood.Stop();
  }
  EXPECT_LE(turns.longestBetweenRuns, kTurnBound);
  EXPECT_LE(turns.longestBetweenReads, kTurnBound);
  ExpectEveryMarkRunsInOrder(flood);
}

// A timer of the loop makes a call while the peer floods; the peer answers
// it as soon as it reads it, behind the marks it has written by then. The
// call's request leaves before its wait's first turn of the loop (a
// request kept for the end of the timer's pass once waited there for the
// flood to end), the wait turns the loop within the same bound as the read
// callback while the marks ahead of the reply are read and, room being
// short, run, and the call returns its answer while the flood goes on.
// Afterwards every mark runs once, in order.
TEST_F(ReadFlood, ACallMadeDuringAFloodLeavesAtOnceAndItsWaitKeepsTheLoopTurning) {
  gMarkCostUs = 20;
  // A share of the queue smaller than what the link holds: most marks
  // ahead of the reply run inside the wait, to make room.
  IPC_SetIncomingLimits(1024, 0);
  Flooder flood(link->far, 20);
  Turns turns;
  FloodCall call;
  ASSERT_NO_FATAL_FAILURE(CallDuringTheFlood(&flood, &turns, &call, kTurnsWanted));
  EXPECT_EQ(flood.Answered(), 1);
  EXPECT_EQ(turns.writesQueuedAtFirstTurnInCall, 0);
  EXPECT_GT(turns.runsInCall, 0);
  ExpectEveryMarkRunsInOrder(flood);
}

// The same with a peer that reads nothing while it floods: what this
// process wrote to it before fills the link, and the call's request waits
// behind it, unwritten. The wait neither holds the loop nor gives up: it
// turns the loop within the same bound, running the marks ahead as room
// is needed, until the peer reads again, gets everything in order, and
// answers.
TEST_F(ReadFlood, ACallToAPeerThatStoppedReadingWaitsWithoutHoldingTheLoop) {
  constexpr int kAddRedo = 127;  // one-way to ORK, >s
  gMarkCostUs = 20;
  Flooder flood(link->far, 20);
  flood.SetDeaf(true);
  std::string text(8192, 'r');
  for (int i = 0; i < 64; i++) ORKfer_Send(kAddRedo, link->thread, text.c_str());
  int packets = 0;
  int64_t bytes = 0;
  IPC_GetWriteQueueSize(link->thread, &packets, &bytes);
  ASSERT_GT(packets, 0) << "the link took everything: nothing left for the request to wait behind";
  Turns turns;
  turns.hearAtTurnInCall = 50;
  FloodCall call;
  ASSERT_NO_FATAL_FAILURE(CallDuringTheFlood(&flood, &turns, &call, 0));
  EXPECT_GT(turns.writesQueuedAtFirstTurnInCall, 0);
  EXPECT_GE(turns.runsInCall, turns.hearAtTurnInCall);
  ExpectEveryMarkRunsInOrder(flood);
}

// Frames already read ahead when a read callback hands the loop back are
// read on at once. The descriptor has nothing more to say, so poll(2)
// would not wake the loop for them: it must not be asked to wait.
// One write that one read takes whole (the read-ahead area holds 64 KiB),
// many times what one callback hands on.
constexpr int kReadAheadCount = 2000;
int gPollsThatWaited = 0;

int CountingPoll(struct pollfd *fds, nfds_t count, int timeoutMs) {
  if (gRun > 0 && gRun < kReadAheadCount && timeoutMs > 0) gPollsThatWaited++;
  return poll(fds, count, timeoutMs);
}

TEST_F(ReadFlood, FramesLeftReadAheadAreReadOnWithoutSleeping) {
  std::string burst = Marks(0, kReadAheadCount);
  ASSERT_LT(burst.size(), 65536u);
  ASSERT_EQ(write(link->far, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
  gPollsThatWaited = 0;
  PollPlatform platform{nullptr, CountingPoll};
  PollSetPlatform(&platform);
  // A loop that slept once has shown the fault: no need to sleep on.
  for (int pass = 0; pass < 1000 && gRun < kReadAheadCount && gPollsThatWaited == 0; pass++) {
    Poll_MainLoop(false, nullptr, 0);
  }
  PollSetPlatform(nullptr);
  EXPECT_EQ(gRun, kReadAheadCount);
  EXPECT_EQ(gOutOfOrder, 0);
  EXPECT_EQ(gPollsThatWaited, 0);
  EXPECT_FALSE(link->disconnected);
}

// Over TLS the library reads the peer's records of at most 16 KiB. When
// its read-ahead area is nearly full (a frame of 48 to 64 KiB in it), the
// read that completes the frame asks for less than the record holds, and
// the record's rest stays decrypted in the TLS library, where poll(2)
// cannot see it. A read callback that stops at its bound just then, with
// the peer done writing, must still have that rest read on at once, not
// after the loop's one-second wait (or, with nothing more coming, never).
int64_t gUrls = 0;
int gPollsThatSlept = 0;
constexpr int kTlsMarks = IPC_FRAMES_PER_CALLBACK - 2;
constexpr int kTlsUrls = 3;

bool AllRan() { return gRun == kTlsMarks && gUrls == kTlsUrls; }

void CountUrl(IPCCall &) { gUrls++; }

// A poll that waited its whole time before everything ran slept on input
// it could not see: the peer had written it all before the loop began.
int SleepCountingPoll(struct pollfd *fds, nfds_t count, int timeoutMs) {
  int ready = poll(fds, count, timeoutMs);
  if (ready == 0 && timeoutMs > 0 && !AllRan()) gPollsThatSlept++;
  return ready;
}

// A GuiHost_GoToURL frame of exactly bytes bytes.
std::string UrlFrame(uint32_t bytes) {
  uint32_t text = bytes - static_cast<uint32_t>(ipcwire::kHeaderBytes) - 4 - 1;
  return FrameOf(kGoToURL, ArgsOf(kGoToURL, {Value::Str(std::string(text, 'u'))}));
}

// Each case is one write of the peer, cut into records every 16 KiB:
// marks and a frame of the first size, then a large frame, the bound's
// last, then a small one. The first size puts the large frame where its
// end shares a record with the whole of the small one, past where the
// read-ahead area ends: the read that completes the large frame takes only
// the small one's start and leaves its rest in the TLS library.
TEST(ReadFloodTls, AFramesRestHeldByTheTlsLibraryAtTheBoundIsReadOnWithoutSleeping) {
  TlsCerts certs;
  ASSERT_TRUE(certs.ok);
  SecureSockSetPaths(TlsPathsFor(certs));
  struct Case {
    uint32_t first, large, small;
  };
  const Case cases[] = {{7228, 50 * 1024, 14500}, {1084, 56 * 1024, 8500}, {32, 64 * 1024 - 32, 1000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.large);
    IPCProcess process;
    gRun = 0;
    gOutOfOrder = 0;
    gUrls = 0;
    ORKfer_SetHandler(kMarkModified, 6, CountMark);
    ORKfer_SetHandler(kGoToURL, 6, CountUrl);
    ipcwire::RawPeer::TLS tls{certs.cert, certs.key};
    IPCLink *link = process.Connect("ORK", 1, 0x10000, false, IPC_TRANSPORT_SSL_CLIENT, &tls);
    std::string bytes = Marks(0, kTlsMarks) + UrlFrame(c.first) + UrlFrame(c.large) + UrlFrame(c.small);
    link->peer->Send(bytes);
    // Everything is in before the loop reads a byte: each record adds at
    // least 22 bytes to its text, and a missing last record would leave
    // the count short by more than anything else the peer may have sent.
    size_t wanted = bytes.size() + 22 * ((bytes.size() + 16383) / 16384);
    int fd = IPC_ThreadDescriptor(link->thread);
    int queued = 0;
    for (int i = 0; i < 20000 && queued < static_cast<int>(wanted); i++) {
      ASSERT_EQ(ioctl(fd, FIONREAD, &queued), 0);
      if (queued < static_cast<int>(wanted)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(queued, static_cast<int>(wanted));
    gPollsThatSlept = 0;
    PollPlatform platform{nullptr, SleepCountingPoll};
    PollSetPlatform(&platform);
    // One sleep shows the fault; a loop that reads nothing more is bounded.
    for (int pass = 0; pass < 1000 && !AllRan() && gPollsThatSlept == 0; pass++) {
      Poll_MainLoop(false, nullptr, 0);
    }
    PollSetPlatform(nullptr);
    EXPECT_EQ(gRun, kTlsMarks);
    EXPECT_EQ(gOutOfOrder, 0);
    EXPECT_EQ(gUrls, kTlsUrls);
    EXPECT_EQ(gPollsThatSlept, 0);
    EXPECT_FALSE(link->disconnected);
  }
}

}  // namespace
