// A peer that writes one-way messages without a pause, across a socketpair:
// every read fills its buffer, yet the event loop still runs its timers and
// serves its other descriptors while the flood goes on, and every message
// still runs, once and in order. Frames left read ahead when a read
// callback hands the loop back are read on without the loop sleeping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "ipc/msgtable.h"
#include "ipc/orkfer.h"
#include "ipc_fixture.h"
#include "ipcwire.h"
#include "runtime/hostinfo.h"
#include "runtime/poll.h"

namespace {

using ipcwire::Value;

constexpr int kMarkModified = 283;  // one-way, any sender, >d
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
// 0, until told to stop or the time is up. A stop may cut the last frame:
// only whole frames are counted as written.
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
  bool Running() const { return !done_; }
  int64_t Written() const { return bytes_ / kMarkFrameBytes; }

 private:
  void Run() {
    constexpr int kChunkFrames = 2048;
    // One chunk built once; only the marks change from chunk to chunk.
    std::string chunk = Marks(0, kChunkFrames);
    int64_t deadline = Hostinfo_MonotonicUs() + seconds_ * 1000000ll;
    for (int64_t next = 0; !stop_ && Hostinfo_MonotonicUs() < deadline; next += kChunkFrames) {
      for (int i = 0; i < kChunkFrames; i++) {
        int32_t v = static_cast<int32_t>(next + i);
        memcpy(&chunk[static_cast<size_t>(i) * kMarkFrameBytes + ipcwire::kHeaderBytes], &v, 4);
      }
      for (size_t done = 0; done < chunk.size();) {
        if (stop_) break;
        // Not poll(2): a socketpair reads as writable only once most of
        // its buffer is free, and the reader would catch up meanwhile.
        ssize_t n = send(fd_, chunk.data() + done, chunk.size() - done, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          continue;
        }
        if (n <= 0) break;
        done += static_cast<size_t>(n);
        bytes_ += n;
      }
    }
    done_ = true;
  }

  int fd_;
  int seconds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<int64_t> bytes_{0};
};

class ReadFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    gRun = 0;
    gOutOfOrder = 0;
    gMarkCostUs = 0;
    ORKfer_SetHandler(kMarkModified, 6, CountMark);
    link = process.ConnectRaw("ORK", 1, 0x10000);
  }

  IPCProcess process;
  IPCLink *link = nullptr;
};

// What the loop did while the flood went on.
struct DuringFlood {
  int ticks = 0;       // a periodic timer's runs
  int otherReads = 0;  // another descriptor's read callbacks
  int64_t marksAtFirstTick = -1;
  int64_t marksAtLastTick = -1;
  bool exit = false;
  int other = -1;  // the other descriptor's far end
  int otherNear = -1;
  const Flooder *flood = nullptr;
};

constexpr int kTickUs = 20000;
constexpr int kTicksWanted = 10;

void Tick(void *data) {
  DuringFlood *d = static_cast<DuringFlood *>(data);
  if (!d->flood->Running()) return;
  if (d->ticks++ == 0) d->marksAtFirstTick = gRun;
  d->marksAtLastTick = gRun;
  // The other descriptor is made readable from here, so that each of its
  // callbacks is one the loop served while the flood kept the link full.
  char byte = 'x';
  (void)!write(d->other, &byte, 1);
  if (d->ticks >= kTicksWanted && d->otherReads >= kTicksWanted - 1) d->exit = true;
}

void OtherReadable(void *data) {
  DuringFlood *d = static_cast<DuringFlood *>(data);
  char buf[64];
  if (read(d->otherNear, buf, sizeof buf) > 0 && d->flood->Running()) d->otherReads++;
}

// The flood never lets a read come back short, which once kept one read
// callback running for as long as the peer wrote. Now the loop's timer
// runs again and again during the flood, its other descriptor is served
// each time it is readable, and once the flood stops every message has
// run once, in order, and the link is still up.
TEST_F(ReadFlood, TimersAndOtherDescriptorsRunWhileAPeerFloods) {
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  gMarkCostUs = 20;
  DuringFlood d;
  d.otherNear = other[0];
  d.other = other[1];
  // The flood's own limit is only for a loop that never comes back: the
  // test ends it as soon as the loop has shown it keeps running.
  Flooder flood(link->far, 20);
  d.flood = &flood;
  while (flood.Written() == 0 && flood.Running()) std::this_thread::yield();
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Tick, &d, POLL_REALTIME, kTickUs, nullptr);
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, OtherReadable, &d,
                   POLL_DEVICE, other[0], nullptr);
  int64_t start = Hostinfo_MonotonicUs();
  while (!d.exit && flood.Running()) Poll_MainLoop(false, nullptr, 0);
  bool floodStillRunning = flood.Running();
  double seconds = static_cast<double>(Hostinfo_MonotonicUs() - start) / 1e6;
  flood.Stop();
  Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Tick, &d, POLL_REALTIME);
  Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, OtherReadable, &d,
                      POLL_DEVICE);

  EXPECT_TRUE(floodStillRunning) << "the loop came back only when the flood ended, after "
                                 << seconds << " s";
  EXPECT_GE(d.ticks, kTicksWanted);
  EXPECT_GE(d.otherReads, kTicksWanted - 1);
  // The flood was read on between the timer's runs, not held back for them.
  EXPECT_GT(d.marksAtLastTick, d.marksAtFirstTick);

  int64_t written = flood.Written();
  ASSERT_TRUE(process.PumpUntil([&] { return gRun == written; }, 120))
      << gRun << " of " << written;
  EXPECT_EQ(gOutOfOrder, 0);
  EXPECT_FALSE(link->disconnected);
  close(other[0]);
  close(other[1]);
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

}  // namespace
