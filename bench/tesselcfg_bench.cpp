// Loading the running virtual machine's configuration (TesselLoadConfig:
// every key one synchronous IPC call to the legacy peer, the mapping into
// the database reading the answers as it goes) for configurations of 50,
// 200 and 1,000 keys, beside baselines in the same binary: the same number
// of raw round trips of one ConfigGetLong frame over a socketpair to the
// same kind of peer (the transport alone), and the same mapping over the
// Dictionary accessor (the mapping alone). The bridge runs in process; its
// peer is an ipcwire RawPeer answering from the configuration, on a thread
// of its own. The load's two parts are measured apart on the bridge's side
// too: its IPC library making as many calls of the raw round trips' frame
// (the bridge's transport), and the Dictionary mapping into the bridge's
// database, where the load's writes go (the bridge's mapping). Each
// iteration takes one sample of each of the five, in an order that turns
// every iteration, so that all meet the same load. Every load is checked to
// make its round trips, every call to be answered, and the mapped trees to
// hold the configuration's name.
// Counters, per load, in thread CPU time: cpu_ns (the load) beside
// baseline_cpu_ns (the raw round trips and the Dictionary mapping
// together); transport_cpu_ns (the bridge's calls) beside
// baseline_transport_cpu_ns (the raw round trips); mapping_cpu_ns (the
// mapping into the bridge's database) beside baseline_mapping_cpu_ns (into
// a database of its own); wall_ns beside baseline_wall_ns as cpu_ns; calls
// (round trips per load).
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
#include "runtime/config.h"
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
                               {Value::Int(11), Value::Str("memsize"), Value::Int(0)});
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

// Thread CPU and wall seconds, summed over samples.
struct Cost {
  double cpu = 0, wall = 0;
  template <typename Fn>
  void Add(Fn &&fn) {
    double cpu0 = BenchThreadSeconds(), wall0 = WallSeconds();
    fn();
    cpu += BenchThreadSeconds() - cpu0;
    wall += WallSeconds() - wall0;
  }
};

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

// The same mapping over the Dictionary accessor, into a database of its own
// or into the bridge's.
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
  }
  ~DictMapping() {
    VmdbCtx_Free(ctx);
    Dictionary_Destroy(dict);
  }
  VmdbResult Map() { return MapInto(ctx, "/vm/#b/ork/cfgState/val/"); }
  VmdbResult MapInto(VmdbCtx *into, const char *valPath) {
    VmdbResult rc = Vmdb_TxBegin(into);
    if (rc >= 0) rc = Vmdb_SetCurrentPath(into, valPath);
    if (rc >= 0) rc = VmdbVmCfg_CfgRead(into, "/vms/bench.cfg", &ops, 3);
    Vmdb_TxEnd(into, rc >= 0 ? 1 : 0);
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
  DictMapping mapping(cfg);
  VmdbCtx *bridgeCtx = nullptr;
  if (TesselNewCtx(nullptr, nullptr, &bridgeCtx) < 0) {
    state.SkipWithError("no context on the bridge's database");
    return;
  }
  std::unique_ptr<VmdbCtx, VmdbResult (*)(VmdbCtx *)> ownedCtx(bridgeCtx, VmdbCtx_Free);
  char bridgeVal[VMDB_PATH_BUF_SIZE];
  snprintf(bridgeVal, sizeof bridgeVal, "%sork/cfgState/val/", TesselVmPath());
  if (calls <= 0 || mapping.Map() < 0 || MappedName(mapping.ctx, "") != "bench") {
    state.SkipWithError("a baseline did not do its work");
    return;
  }
  // The four samples of an iteration; each says what went wrong, or "".
  auto load = [&] {
    long before = gPeerCfg.calls;
    VmdbResult rc = TesselLoadConfig();
    return rc < 0 || gPeerCfg.calls - before != calls
               ? "the load failed or did not ask the peer for every key"
               : "";
  };
  auto rawTrips = [&] {
    bool ok = true;
    for (long i = 0; i < calls; i++) ok = raw.RoundTrip() && ok;
    return ok ? "" : "a raw round trip failed";
  };
  auto dictMap = [&] { return mapping.Map() < 0 ? "the Dictionary mapping failed" : ""; };
  auto bridgeMap = [&] {
    return mapping.MapInto(bridgeCtx, bridgeVal) < 0 ? "the mapping into the bridge failed" : "";
  };
  // The raw round trips' frame: "memsize" is 256 in every configuration.
  auto bridgeTrips = [&] {
    long sum = 0;
    for (long i = 0; i < calls; i++) sum += Config_GetLong(0, "%s", "memsize");
    return sum == 256 * calls ? "" : "the bridge's calls were not answered";
  };
  Cost costs[5];
  const char *error = "";
  long n = 0;
  for (auto _ : state) {
    for (int k = 0; k < 5 && error[0] == '\0'; ++k) {
      switch ((n + k) % 5) {
        case 0: costs[0].Add([&] { error = load(); }); break;
        case 1: costs[1].Add([&] { error = rawTrips(); }); break;
        case 2: costs[2].Add([&] { error = dictMap(); }); break;
        case 3: costs[3].Add([&] { error = bridgeTrips(); }); break;
        default: costs[4].Add([&] { error = bridgeMap(); }); break;
      }
    }
    if (error[0] != '\0') {
      state.SkipWithError(error);
      return;
    }
    n++;
  }
  VmdbCtx *ctx = nullptr;
  std::string name = TesselNewCtx(nullptr, nullptr, &ctx) >= 0 ? MappedName(ctx, "ork/cfgState/val/")
                                                               : "(no context)";
  if (ctx != nullptr) VmdbCtx_Free(ctx);
  if (name != "bench" || MappedName(mapping.ctx, "") != "bench") {
    state.SkipWithError(("the mapped name is " + name + ", not the configuration's").c_str());
    return;
  }
  auto per = [&](double seconds) { return seconds / static_cast<double>(n) * 1e9; };
  const Cost &tessel = costs[0], &rawCost = costs[1], &dict = costs[2], &ipc = costs[3],
             &bridgeDict = costs[4];
  state.counters["calls"] = static_cast<double>(calls);
  state.counters["cpu_ns"] = per(tessel.cpu);
  state.counters["baseline_cpu_ns"] = per(rawCost.cpu + dict.cpu);
  state.counters["wall_ns"] = per(tessel.wall);
  state.counters["baseline_wall_ns"] = per(rawCost.wall + dict.wall);
  state.counters["transport_cpu_ns"] = per(ipc.cpu);
  state.counters["baseline_transport_cpu_ns"] = per(rawCost.cpu);
  state.counters["mapping_cpu_ns"] = per(bridgeDict.cpu);
  state.counters["baseline_mapping_cpu_ns"] = per(dict.cpu);
}
BENCHMARK(BM_TesselLoadConfig)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCH_OWN_RATIO("BM_TesselLoadConfig", "raw round trips and the Dictionary mapping", "cpu_ns", 1.5);
