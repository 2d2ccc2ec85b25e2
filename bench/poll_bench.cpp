// Poll's cost against the plain alternatives: a ping-pong over a socketpair
// through device callbacks against a raw poll(2)/read/write loop, and timer
// insert/remove among many pending timers against std::multimap.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "benchmain.h"
#include "runtime/poll.h"

namespace {

struct PingPong {
  int fd[2];
  PingPong() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) abort();
  }
  ~PingPong() {
    close(fd[0]);
    close(fd[1]);
  }
};

// Each side reads the ball and sends it straight back.
void Bounce(void *data) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(data));
  char c;
  if (read(fd, &c, 1) != 1 || write(fd, &c, 1) != 1) abort();
}

void BM_PollDevicePingPong(benchmark::State &state) {
  Poll_Setup(0);
  PingPong p;
  for (int fd : p.fd) {
    Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Bounce,
                     reinterpret_cast<void *>(static_cast<intptr_t>(fd)), POLL_DEVICE, fd,
                     nullptr);
  }
  if (write(p.fd[0], "b", 1) != 1) abort();
  for (auto _ : state) {
    // One round trip: one pass per side.
    Poll_Run(false, nullptr, 0, POLL_MAIN_LOOP_WAIT_US);
    Poll_Run(false, nullptr, 0, POLL_MAIN_LOOP_WAIT_US);
  }
  Poll_Exit();
}
BENCHMARK(BM_PollDevicePingPong);

void BM_RawPollPingPong(benchmark::State &state) {
  PingPong p;
  if (write(p.fd[0], "b", 1) != 1) abort();
  struct pollfd fds[2] = {{p.fd[0], POLLIN, 0}, {p.fd[1], POLLIN, 0}};
  for (auto _ : state) {
    for (int hop = 0; hop < 2; hop++) {
      if (poll(fds, 2, 1000) <= 0) abort();
      for (struct pollfd &f : fds) {
        if (f.revents & POLLIN) {
          Bounce(reinterpret_cast<void *>(static_cast<intptr_t>(f.fd)));
        }
      }
    }
  }
}
BENCHMARK(BM_RawPollPingPong);

void Nothing(void *) {}

// Delays spread over an hour so that a new timer lands anywhere in the list.
int32_t DelayFor(uint32_t i) { return static_cast<int32_t>(1000000 + (i * 2654435761u) % 3600000000u / 1000); }

void BM_PollTimerInsertRemove(benchmark::State &state) {
  Poll_Setup(0);
  const int pending = static_cast<int>(state.range(0));
  std::vector<char> tags(pending + 1);
  for (int i = 0; i < pending; i++) {
    Poll_AddCallback(POLL_CS_MAIN, 0, Nothing, &tags[i], POLL_REALTIME, DelayFor(i), nullptr);
  }
  Poll_Run(false, nullptr, 0, 0);
  uint32_t n = pending;
  for (auto _ : state) {
    // Entered into the sorted list by one pass, removed, recycled by the next.
    Poll_AddCallback(POLL_CS_MAIN, 0, Nothing, &tags[pending], POLL_REALTIME, DelayFor(n++),
                     nullptr);
    Poll_Run(false, nullptr, 0, 0);
    Poll_RemoveCallback(POLL_CS_MAIN, 0, Nothing, &tags[pending], POLL_REALTIME);
    Poll_Run(false, nullptr, 0, 0);
  }
  Poll_Exit();
}
BENCHMARK(BM_PollTimerInsertRemove)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

void BM_MultimapTimerInsertRemove(benchmark::State &state) {
  const int pending = static_cast<int>(state.range(0));
  std::multimap<int64_t, void *> timers;
  std::vector<char> tags(pending + 1);
  for (int i = 0; i < pending; i++) {
    timers.emplace(DelayFor(i), &tags[i]);
  }
  uint32_t n = pending;
  for (auto _ : state) {
    auto it = timers.emplace(DelayFor(n++), &tags[pending]);
    benchmark::DoNotOptimize(timers.begin()->first);
    timers.erase(it);
  }
}
BENCHMARK(BM_MultimapTimerInsertRemove)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

BENCH_RATIO("BM_PollDevicePingPong", "BM_RawPollPingPong");
BENCH_RATIO("BM_PollTimerInsertRemove", "BM_MultimapTimerInsertRemove");
