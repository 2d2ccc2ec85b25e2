// The message channel's cost: one RPCI send and receive of N bytes each way,
// piecewise and in blocks, against the in-process simulation and through
// trap-and-emulate (the real port instructions, each one a fault served by
// the simulation). Beside them: memcpy of the same bytes, one trapped no-op
// port call, and the clipboard fetch of a full-size text beside memcpy and
// memchr over it. "port_calls" is the deterministic cost on a real host.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "benchmain.h"
#include "support/simport.h"
#include "toolbox/guestchannel.h"
#include "toolbox/hostcmds.h"
#include "toolbox/hostport.h"

namespace {

void RoundTrip(benchmark::State &state, hostsim::Hypervisor &hv) {
  size_t n = static_cast<size_t>(state.range(0));
  hv.blockSupport = state.range(1) != 0;
  hv.rpciDefaultReply = std::string(n, 'r');
  std::string msg(n, 'm');
  Message_Channel *ch = GuestChannel_Open(kGuestChannelRpci);
  size_t calls = 0, iterations = 0;
  for (auto _ : state) {
    hv.calls.clear();
    const char *reply;
    size_t size;
    if (!GuestChannel_Send(ch, msg.data(), n) || !GuestChannel_Receive(ch, &reply, &size)) {
      state.SkipWithError("transfer failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
    calls += hv.calls.size();
    ++iterations;
  }
  GuestChannel_Close(ch);
  state.counters["port_calls"] = iterations ? static_cast<double>(calls) / iterations : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * 2));
}

void BM_ChannelInProcess(benchmark::State &state) {
  SimPort port;
  RoundTrip(state, port.hv);
}

hostsim::Hypervisor *TrappedSim() {
  static hostsim::Hypervisor *hv = [] {
    auto *h = new hostsim::Hypervisor;
    TrapPort_Install(h);
    return h;
  }();
  return hv;
}

void BM_ChannelTrapped(benchmark::State &state) {
  hostsim::Hypervisor *hv = TrappedSim();
  HostPort_SetBackend(nullptr);
  RoundTrip(state, *hv);
}

void BM_MemcpySameBytes(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<char> a(n + 1, 'm'), b(n + 1), c(n + 1, 'r');
  for (auto _ : state) {
    memcpy(b.data(), a.data(), n);
    memcpy(a.data(), c.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * 2));
}

void BM_TrappedNoopCall(benchmark::State &state) {
  hostsim::Hypervisor *hv = TrappedSim();
  HostPort_SetBackend(nullptr);
  hv->record = false;
  for (auto _ : state) {
    HostPort_Regs r;
    memset(&r, 0, sizeof r);
    r.ecx = 0xFFFF;  // no such command: the host answers nothing
    HostPort_Call(&r);
    benchmark::DoNotOptimize(r.eax);
  }
  hv->record = true;
}

void BM_ClipboardFetchFullSize(benchmark::State &state) {
  SimPort port;
  port.hv.hostClipboard = std::string(static_cast<size_t>(kClipboardMaxLength), 'c');
  size_t calls = 0, iterations = 0;
  for (auto _ : state) {
    ClipboardReset();
    port.hv.calls.clear();
    if (!Clipboard_GetFromHost()) {
      state.SkipWithError("fetch failed");
      break;
    }
    benchmark::DoNotOptimize(Clipboard_Text());
    calls += port.hv.calls.size();
    ++iterations;
  }
  state.counters["port_calls"] = iterations ? static_cast<double>(calls) / iterations : 0;
}

void BM_ClipboardMemcpyMemchr(benchmark::State &state) {
  std::string text(static_cast<size_t>(kClipboardMaxLength), 'c');
  std::vector<char> buf(kClipboardBufferSize);
  for (auto _ : state) {
    memcpy(buf.data(), text.data(), text.size());
    buf[text.size()] = '\0';
    benchmark::DoNotOptimize(memchr(buf.data(), '\r', text.size()));
    benchmark::ClobberMemory();
  }
}

void Sizes(benchmark::internal::Benchmark *b) {
  for (int64_t n : {0, 16, 256, 4096, 65536}) {
    for (int64_t block : {0, 1}) b->Args({n, block});
  }
  b->ArgNames({"bytes", "block"});
}

}  // namespace

BENCHMARK(BM_ChannelInProcess)->Apply(Sizes);
BENCHMARK(BM_ChannelTrapped)->Apply(Sizes);
BENCHMARK(BM_MemcpySameBytes)->Arg(0)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(BM_TrappedNoopCall);
BENCHMARK(BM_ClipboardFetchFullSize);
BENCHMARK(BM_ClipboardMemcpyMemchr);

BENCH_RATIO("BM_ClipboardFetchFullSize", "BM_ClipboardMemcpyMemchr");

// Each channel run beside a memcpy of its byte count.
const bool kChannelRatios = [] {
  for (const char *fn : {"BM_ChannelInProcess", "BM_ChannelTrapped"}) {
    for (int n : {0, 16, 256, 4096, 65536}) {
      for (int block : {0, 1}) {
        BenchBaseline(std::string(fn) + "/bytes:" + std::to_string(n) + "/block:" +
                       std::to_string(block),
                   "BM_MemcpySameBytes/" + std::to_string(n));
      }
    }
  }
  return true;
}();
