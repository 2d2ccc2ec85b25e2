// Loading the running virtual machine's configuration (TesselLoadConfig:
// every key one synchronous IPC call to the legacy peer, then the mapping
// into the database) for configurations of 50, 200 and 1,000 keys, beside
// two baselines in the same binary: the same number of raw round trips of
// the same frames over a socketpair to the same peer (the transport alone),
// and the same mapping over the Dictionary accessor (the mapping alone).
// The bridge runs in process; its peer is an ipcwire RawPeer answering from
// the configuration, on a thread of its own. Every load is checked to make
// its round trips, and the mapped tree to hold the configuration's name.
// Counters: calls (round trips per load); the load's thread CPU time and
// wall time per load (cpu_ns, wall_ns) beside the raw round trips'
// (baseline_cpu_ns, baseline_wall_ns); vs_dict (the load's CPU time over
// the Dictionary mapping's) and ipc_vs_raw (the load's CPU time less the
// mapping's, over the raw round trips').
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bench_ratio.h"
#include "benchmain.h"
#include "ipc/orkfer.h"
#include "ipcwire.h"
#include "rawpeer.h"
#include "runtime/dictionary.h"
#include "runtime/poll.h"
#include "runtime/preference.h"
#include "tessel/cfgstate.h"
#include "tessel/db.h"
#include "tessel/entry.h"
#include "tessel/peer.h"
#include "vmcfg/vmdbvmcfg.h"
#include "vmcfg/vmdbvmcfgdrv.h"
#include "vmdb/vmdb.h"
#include "vmdbschema/vmdbschema.h"
#include "vmdbschema/vmschema.h"

namespace {

using ipcwire::Frame;
using ipcwire::Value;

// A configuration of n keys: SCSI disks first (five keys each, what the
// mapping reads per device), then keys it does not map.
std::map<std::string, std::string> MakeConfig(int n) {
  std::map<std::string, std::string> cfg = {{"config.version", "7"}, {"virtualHW.version", "3"},
                                            {"memsize", "256"}, {"displayName", "bench"}};
  for (int c = 0; c < 4 && static_cast<int>(cfg.size()) + 6 <= n; c++) {
    cfg["scsi" + std::to_string(c) + ".present"] = "TRUE";
    for (int u = 0; u < 16 && static_cast<int>(cfg.size()) + 5 <= n; u++) {
      std::string p = "scsi" + std::to_string(c) + ":" + std::to_string(u);
      cfg[p + ".present"] = "TRUE";
      cfg[p + ".fileName"] = p + ".vmdk";
      cfg[p + ".mode"] = "persistent";
      cfg[p + ".writeThrough"] = "FALSE";
    }
  }
  for (int k = 0; static_cast<int>(cfg.size()) < n; k++) cfg["pad." + std::to_string(k)] = "x";
  return cfg;
}

// The peer's answers from the configuration of the running benchmark.
struct PeerConfig {
  std::mutex mu;
  std::map<std::string, std::string> values;
  long calls = 0;
};
PeerConfig gPeerCfg;

std::optional<std::string> AnswerConfig(int n, const Frame &f) {
  const IPCMessageRowData *row = ipcwire::FindRow(n);
  std::vector<Value> a;
  if (!ipcwire::Decode(ipcwire::Split(row->signature).args, f.payload, &a)) return std::nullopt;
  std::lock_guard<std::mutex> lock(gPeerCfg.mu);
  gPeerCfg.calls++;
  auto it = gPeerCfg.values.find(a[1].s.value_or(""));
  bool has = it != gPeerCfg.values.end();
  Value v;
  if (n == 430) v = Value::Str(has ? std::optional<std::string>(it->second) : a[2].s);
  if (n == 434) v = Value::Int(has ? atoi(it->second.c_str()) : static_cast<int32_t>(a[2].i));
  if (n == 436) v = Value::Bool(has ? it->second == "TRUE" : a[2].i != 0);
  return ipcwire::Encode(ipcwire::Split(row->signature).reply, {v});
}

std::string Reply(const char *name, std::vector<Value> values) {
  const IPCMessageRowData *row = ipcwire::FindRowByName(name);
  return ipcwire::Encode(ipcwire::Split(row->signature).reply, values);
}

// The bridge in process, connected to a RawPeer; built once.
struct Bridge {
  std::unique_ptr<ipcwire::RawPeer> peer;
  bool ok = false;
  Bridge() {
    Preference_AllocStateNoTimer();
    Poll_Setup(0);
    TesselInitIpc();
    int ipc[2], pipe[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ipc) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, pipe) != 0) {
      return;
    }
    peer = std::make_unique<ipcwire::RawPeer>(ipc[1]);
    auto fixed = [](std::string payload) {
      return [payload](const Frame &) { return std::optional<std::string>(payload); };
    };
    peer->SetAnswer(1, fixed(Reply("IPC_InitialMessage", {Value::Int(1), Value::Int(2)})));
    peer->SetAnswer(2, fixed(Reply("IPC_QueryInterface",
                                   {Value::Int(11), Value::Int(4), Value::Int(0), Value::Bool(true)})));
    peer->SetAnswer(201, fixed(Reply("IPC_CallerID", {Value::Int(3)})));
    peer->SetAnswer(401, fixed(Reply("AppState_QueryState", {Value::Int(0)})));
    peer->SetAnswer(5, fixed(Reply("ORK_VersionExtended",
                                   {Value::Str("Pellor RAV Server"), Value::Str("2.5 build-1"),
                                    Value::Str("build-1"), Value::Int(1)})));
    for (int n : {430, 434, 436}) peer->SetAnswer(n, [n](const Frame &f) { return AnswerConfig(n, f); });
    TesselSetPeerLink({ipc[0], false});
    std::string args = "vm=0123456789abcdef;hostUUID=bench;vmdbPipeHandle=" + std::to_string(pipe[0]);
    if (!TesselInitVmdb(args.c_str(), "/vms/bench.cfg")) return;
    ORKfer();
    ok = TesselMsg() && Tessel();
  }
};

Bridge &TheBridge() {
  static Bridge *b = new Bridge();
  return *b;
}

long CallsPerLoad() {
  long before = gPeerCfg.calls;
  TesselLoadConfig();
  return gPeerCfg.calls - before;
}

// k raw round trips of a ConfigGetLong frame to a RawPeer of its own.
class RawLink {
 public:
  RawLink() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    fd_ = sv[0];
    peer_ = std::make_unique<ipcwire::RawPeer>(sv[1]);
    peer_->SetAnswer(434, [](const Frame &f) { return AnswerConfig(434, f); });
    const IPCMessageRowData *row = ipcwire::FindRowByName("ConfigGetLong");
    payload_ = ipcwire::Encode(ipcwire::Split(row->signature).args,
                               {Value::Int(11), Value::Str("scsi0:0.present"), Value::Int(0)});
  }
  ~RawLink() { close(fd_); }
  bool RoundTrip() {
    ipcwire::Header h{};
    h.seq = seq_++;
    h.type = 434;
    std::string frame = ipcwire::EncodeFrame(h, payload_);
    if (write(fd_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return false;
    Frame f;
    for (;;) {
      if (reader_.Next(&f) == ipcwire::FrameReader::kFrame) return true;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      reader_.Feed(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  uint32_t seq_ = 1;
  std::string payload_;
  std::unique_ptr<ipcwire::RawPeer> peer_;
  ipcwire::FrameReader reader_{1u << 20};
};

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Thread CPU and wall seconds per call of fn, over at least 50 ms of wall
// time: the round trips spend most of theirs waiting for the peer.
struct Cost {
  double cpu, wall;
};
template <typename Fn>
Cost CostPerCall(Fn &&fn) {
  double cpu = BenchThreadSeconds(), wall = WallSeconds();
  long calls = 0;
  for (long batch = 1;; batch *= 2) {
    for (long i = 0; i < batch; i++) fn();
    calls += batch;
    double spent = WallSeconds() - wall;
    if (spent >= 0.05) return {(BenchThreadSeconds() - cpu) / double(calls), spent / double(calls)};
  }
}

// The configuration's name as the mapping wrote it under ork/cfgState/val.
std::string MappedName(VmdbCtx *ctx, const char *valPath) {
  char buf[256] = "";
  std::string path = std::string(valPath) + "name";
  if (Vmdb_Get(ctx, path.c_str(), buf, sizeof buf) < 0) return "(unread)";
  return buf;
}

VmdbResult DeclareVm(VmdbDb *db) {
  VmdbSchemaFn roots[] = {VmSchema_DeclareRoot};
  return VmdbSchema_DeclareRoots(db, roots, 1);
}

// The same mapping over the Dictionary accessor, into a database of its own.
struct DictMapping {
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  Dictionary *dict = Dictionary_Create();
  VmdbVmCfgOps ops{};
  explicit DictMapping(const std::map<std::string, std::string> &cfg) {
    for (const auto &kv : cfg) Dictionary_SetAnyF(dict, kv.second.c_str(), "%s", kv.first.c_str());
    VmdbVmCfg_DictOpsInit(&ops, dict);
    VmdbDb_AllocOnHeap(&db);
    DeclareVm(db);
    VmdbCtx_Alloc(db, nullptr, &ctx);
    Vmdb_SetCurrentPath(ctx, "/vm/#b/ork/cfgState/val/");
  }
  ~DictMapping() {
    VmdbCtx_Free(ctx);
    Dictionary_Destroy(dict);
  }
  VmdbResult Map() {
    VmdbResult rc = Vmdb_TxBegin(ctx);
    if (rc >= 0) rc = VmdbVmCfg_CfgRead(ctx, "/vms/bench.cfg", &ops, 3);
    Vmdb_TxEnd(ctx, rc >= 0 ? 1 : 0);
    return rc;
  }
};

void BM_TesselLoadConfig(benchmark::State &state) {
  Bridge &bridge = TheBridge();
  if (!bridge.ok) {
    state.SkipWithError("the bridge did not start");
    return;
  }
  std::map<std::string, std::string> cfg = MakeConfig(static_cast<int>(state.range(0)));
  {
    std::lock_guard<std::mutex> lock(gPeerCfg.mu);
    gPeerCfg.values = cfg;
  }
  long calls = CallsPerLoad();
  RawLink raw;
  bool rawOk = true;
  Cost rawCost = CostPerCall([&] {
    for (long i = 0; i < calls; i++) rawOk = raw.RoundTrip() && rawOk;
  });
  DictMapping mapping(cfg);
  double dictSeconds = BenchBaselineSeconds([&] { mapping.Map(); });
  if (!rawOk || calls <= 0 || MappedName(mapping.ctx, "") != "bench") {
    state.SkipWithError("a baseline did not do its work");
    return;
  }
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    long before = gPeerCfg.calls;
    double cpu0 = BenchThreadSeconds(), wall0 = WallSeconds();
    VmdbResult rc = TesselLoadConfig();
    cpu += BenchThreadSeconds() - cpu0;
    wall += WallSeconds() - wall0;
    if (rc < 0 || gPeerCfg.calls - before != calls) {
      state.SkipWithError("the load failed or did not ask the peer for every key");
      return;
    }
  }
  VmdbCtx *ctx = nullptr;
  std::string name = TesselNewCtx(nullptr, nullptr, &ctx) >= 0 ? MappedName(ctx, "ork/cfgState/val/")
                                                               : "(no context)";
  if (ctx != nullptr) VmdbCtx_Free(ctx);
  if (name != "bench") {
    state.SkipWithError(("the mapped name is " + name + ", not the configuration's").c_str());
    return;
  }
  double n = static_cast<double>(state.iterations());
  cpu /= n;
  wall /= n;
  state.counters["calls"] = static_cast<double>(calls);
  state.counters["cpu_ns"] = cpu * 1e9;
  state.counters["baseline_cpu_ns"] = rawCost.cpu * 1e9;
  state.counters["wall_ns"] = wall * 1e9;
  state.counters["baseline_wall_ns"] = rawCost.wall * 1e9;
  state.counters["vs_dict"] = cpu / dictSeconds;
  // The transport's share: the load less the mapping, over the raw trips.
  state.counters["ipc_vs_raw"] = (cpu - dictSeconds) / rawCost.cpu;
}
BENCHMARK(BM_TesselLoadConfig)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCH_OWN_RATIO("BM_TesselLoadConfig", "as many raw round trips", "cpu_ns", 1.5);
