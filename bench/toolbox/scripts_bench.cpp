// The TCLO loop of the toolbox's scripts against the in-process simulated
// host: a host command enqueued until its answer reaches the host, with the
// loop kept busy (each answer travels with the next pass), beside the rate
// of empty `after 0` callbacks of the same event loop; and the port calls
// per second of an idle loop (a pass every 1000 ms).
#include <benchmark/benchmark.h>
#include <tcl.h>

#include <chrono>
#include <string>

#include "benchmain.h"
#include "support/simport.h"
#include "toolbox/FreeBSD/etloader.h"
#include "toolbox/tbcommands.h"

namespace {

Tcl_Interp *NewInterp() {
  Tcl_Interp *interp = Tcl_CreateInterp();
  Tcl_Init(interp);
  ToolboxCommands_Register(interp);
  // The scripts as the executable carries them.
  EtLoaderInstall(interp);
  std::string source = "source rpcTcl.tcl; set ::RpcIn::tcloProcs Set_Option;"
                       "proc Set_Option {name value} {return $value};"
                       "proc onReset {name} {}; proc onError {name status} {set ::failed $status}";
  Tcl_Eval(interp, source.c_str());
  return interp;
}

size_t NonEmpty(const hostsim::Hypervisor &hv) {
  size_t n = 0;
  for (const auto &r : hv.tcloResults) n += !r.empty();
  return n;
}

void BM_TcloCommandToAnswer(benchmark::State &state) {
  SimPort port;
  port.hv.record = false;
  Tcl_Interp *interp = NewInterp();
  Tcl_Eval(interp, "RpcIn in toolbox-ui 1000 onReset onError; in start");
  // One command always waits, so the loop never falls back to its 1000 ms
  // idle delay: what is measured is the loop's own turnaround.
  port.hv.tcloCommands.push_back("Set_Option synctime 1");
  port.hv.tcloCommands.push_back("Set_Option synctime 1");
  while (NonEmpty(port.hv) == 0) Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT);
  for (auto _ : state) {
    size_t before = NonEmpty(port.hv);
    port.hv.tcloCommands.push_back("Set_Option synctime 1");
    while (NonEmpty(port.hv) == before) Tcl_DoOneEvent(TCL_ALL_EVENTS);
  }
  Tcl_Eval(interp, "in stop");
  Tcl_DeleteInterp(interp);
}
BENCHMARK(BM_TcloCommandToAnswer);

void BM_AfterZeroCallback(benchmark::State &state) {
  Tcl_Interp *interp = NewInterp();
  Tcl_Eval(interp, "set ::n 0; proc tick {} {incr ::n}");
  long count = 0;
  for (auto _ : state) {
    Tcl_Eval(interp, "after 0 tick");
    ++count;
    while (true) {
      Tcl_DoOneEvent(TCL_ALL_EVENTS);
      Tcl_Eval(interp, "set ::n");
      if (std::stol(Tcl_GetStringResult(interp)) == count) break;
    }
  }
  Tcl_DeleteInterp(interp);
}
BENCHMARK(BM_AfterZeroCallback);

// Wall-clock seconds of an idle loop; the counter is port calls per second.
void BM_IdlePortCalls(benchmark::State &state) {
  SimPort port;
  Tcl_Interp *interp = NewInterp();
  Tcl_Eval(interp, "RpcIn in toolbox-ui 1000 onReset onError; in start");
  for (auto _ : state) {
    port.hv.calls.clear();
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::milliseconds(static_cast<int>(state.range(0)));
    Tcl_Eval(interp, "after 10 {set ::tick 1}");
    while (std::chrono::steady_clock::now() < end) {
      Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) || (Tcl_Sleep(2), 0);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["port_calls_per_s"] = static_cast<double>(port.hv.calls.size()) / seconds;
  }
  Tcl_Eval(interp, "in stop");
  Tcl_DeleteInterp(interp);
}
BENCHMARK(BM_IdlePortCalls)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCH_RATIO("BM_TcloCommandToAnswer", "BM_AfterZeroCallback");
