// The configuration mapping beside what it replaces: a full read of a
// virtual machine's configuration over the Dictionary accessor into an
// emptied value tree, next to loading the same keys into a
// std::unordered_map plus one Vmdb_Set per node the read sets (counters:
// statements committed, accessor gets, which the bridge pays as one IPC
// round trip each); a write of an unchanged tree for 5, 20 and 80 devices,
// next to reading back every node a read sets and comparing it with the
// value it should hold; and the write's device lookups (a walk of dev/# per device) next to the
// same lookups in a class/index map precomputed by one walk.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "benchmain.h"
#include "runtime/dictionary.h"
#include "runtime/poll.h"
#include "vmcfg/vmdbvmcfgdrv.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbpollops.h"
#include "vmdbschema/vmdbschema.h"
#include "vmdbschema/vmschema.h"

namespace {

// Bench makes this the current path of its context, so relative paths such as "dev/#" resolve
// below it.
const char *const kRoot = "/vm/#b/ork/cfgState/val/";

// A configuration with n devices: memory, mouse, USB and floppy 0 always,
// then network adapters, ports, sound, IDE, floppy 1 and SCSI controllers
// with their disks.
std::string MakeConfig(int n) {
  // One string per device, however many keys it needs, so that cutting the list at n counts
  // devices and not lines.
  std::vector<std::string> extra;
  for (int i = 0; i < 4; ++i) {
    extra.push_back("Ethernet" + std::to_string(i) + ".present = \"TRUE\"\nEthernet" +
                    std::to_string(i) + ".connectionType = \"nat\"\n");
  }
  for (int i = 0; i < 4; ++i) {
    extra.push_back("serial" + std::to_string(i) + ".present = \"TRUE\"\nserial" +
                    std::to_string(i) + ".fileName = \"/dev/ttyS" + std::to_string(i) + "\"\n");
  }
  for (int i = 0; i < 3; ++i) extra.push_back("parallel" + std::to_string(i) + ".present = \"TRUE\"\n");
  extra.push_back("sound.present = \"TRUE\"\n");
  for (int c = 0; c < 2; ++c) {
    for (int u = 0; u < 2; ++u) {
      std::string p = "ide" + std::to_string(c) + ":" + std::to_string(u);
      extra.push_back(p + ".present = \"TRUE\"\n" + p + ".fileName = \"" + p + ".vmdk\"\n");
    }
  }
  extra.push_back("floppy1.present = \"TRUE\"\n");
  // Each controller precedes its disks, so a cut never leaves a disk without its controller. The
  // 17 devices before this loop and 4 * (1 + 16) = 68 here make 85 extras, so n above 89 adds
  // nothing more.
  for (int c = 0; c < 4; ++c) {
    extra.push_back("scsi" + std::to_string(c) + ".present = \"TRUE\"\n");
    for (int u = 0; u < 16; ++u) {
      std::string p = "scsi" + std::to_string(c) + ":" + std::to_string(u);
      extra.push_back(p + ".present = \"TRUE\"\n" + p + ".fileName = \"" + p + ".vmdk\"\n");
    }
  }
  std::string text =
      "displayName = \"Bench\"\nguestOS = \"linux\"\nmemsize = \"512\"\n"
      "sharedFolder.maxNum = \"2\"\nsharedFolder0.present = \"TRUE\"\n"
      "sharedFolder0.hostPath = \"/a\"\nsharedFolder1.present = \"TRUE\"\n"
      "sharedFolder1.hostPath = \"/b\"\npriority.grabbed = \"high\"\n";
  // Four devices are always there, so n - 4 extras are added, and none for n of 4 or less. For n =
  // 5 that is Ethernet0 alone; n = 20 ends with ide1:1; n = 80 takes 76 extras and ends with
  // scsi3:6.
  for (int i = 0; i < n - 4 && i < static_cast<int>(extra.size()); ++i) text += extra[i];
  return text;
}

// Goes through a temporary file because Dictionary_ReadFile takes a path. The fclose flushes the
// text before it is read back, and the file is removed once loaded. The caller owns the result and
// ends it with Dictionary_Destroy.
Dictionary *LoadDictionary(const std::string &text) {
  char path[] = "/tmp/vmcfgbenchXXXXXX";
  int fd = mkstemp(path);
  FILE *f = fdopen(fd, "w");
  fputs(text.c_str(), f);
  fclose(f);
  Dictionary *dict = Dictionary_Create();
  Dictionary_ReadFile(dict, path, DICT_LEVEL_PREFFILE);
  unlink(path);
  return dict;
}

// The Dictionary accessor with its gets counted.
struct CountingOps {
  // The real accessor, with its own context; ops is the table handed to the mapping, whose
  // functions count and then forward here.
  VmdbVmCfgOps inner{};
  VmdbVmCfgOps ops{};
  long gets = 0;

  explicit CountingOps(Dictionary *dict) {
    VmdbVmCfg_DictOpsInit(&inner, dict);
    ops = inner;
    // The wrappers find their counter through this pointer, so the object must stay where it was
    // built: a copy's ops would still point at the first object.
    ops.context = this;
    // A lambda without captures converts to a plain function pointer, so the object has to come in
    // through the context argument.
    ops.getString = [](void *c, const char *d, const char *k) {
      auto *self = static_cast<CountingOps *>(c);
      self->gets++;
      return self->inner.getString(self->inner.context, d, k);
    };
    ops.getLong = [](void *c, int32_t d, const char *k) {
      auto *self = static_cast<CountingOps *>(c);
      self->gets++;
      return self->inner.getLong(self->inner.context, d, k);
    };
    ops.getBool = [](void *c, uint8_t d, const char *k) {
      auto *self = static_cast<CountingOps *>(c);
      self->gets++;
      return self->inner.getBool(self->inner.context, d, k);
    };
    // The setters are not counted but still need wrapping: the context is now this object, which
    // the inner functions would take for their own.
    ops.setString = [](void *c, const char *v, const char *k) {
      auto *self = static_cast<CountingOps *>(c);
      self->inner.setString(self->inner.context, v, k);
    };
    ops.setLong = [](void *c, int32_t v, const char *k) {
      auto *self = static_cast<CountingOps *>(c);
      self->inner.setLong(self->inner.context, v, k);
    };
    ops.setBool = [](void *c, uint8_t v, const char *k) {
      auto *self = static_cast<CountingOps *>(c);
      self->inner.setBool(self->inner.context, v, k);
    };
  }
};

// What one read sets, collected by a watcher context.
void Collect(void *data, void *, VmdbStatement *updates) {
  // The client data is the vector that NodesOf registered. Statements other than sets are skipped,
  // and a set with a null value is recorded as an empty string.
  auto *out = static_cast<std::vector<std::pair<std::string, std::string>> *>(data);
  for (VmdbStatement *s = updates; s != nullptr; s = s->next) {
    if (s->op == VMDB_OP_SET) out->emplace_back(s->path, s->value != nullptr ? s->value : "");
  }
}

// A fresh database with the virtual machine schema for one benchmark run. Setup failures abort,
// since no timing would mean anything without the tree. The poll loop is set up first and shut
// down last, around the life of the context and database.
struct Bench {
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;

  Bench() {
    Poll_Setup(0);
    VmdbSchemaFn roots[] = {VmSchema_DeclareRoot};
    if (VmdbDb_AllocOnHeap(&db) < 0 || VmdbSchema_DeclareRoots(db, roots, 1) < 0 ||
        VmdbCtx_AllocNoUser(db, &ctx) < 0 || Vmdb_SetCurrentPath(ctx, kRoot) < 0) {
      abort();
    }
  }
  ~Bench() {
    VmdbCtx_Free(ctx);
    VmdbDb_Release(db);
    Poll_Exit();
  }
  // The nodes one read of the configuration sets, in commit order.
  std::vector<std::pair<std::string, std::string>> NodesOf(Dictionary *dict) {
    // A second context on the same database sees what ctx commits: its callback runs from the poll
    // loop and appends to nodes. Since it holds the address of this local vector, it must be freed
    // before the function returns.
    VmdbCtx *watcher = nullptr;
    VmdbCtx_AllocNoUser(db, &watcher);
    std::vector<std::pair<std::string, std::string>> nodes;
    Vmdb_SetCtxOption(watcher, VMDB_CTXOPT_UPDATE_CB, reinterpret_cast<uintptr_t>(&Collect));
    Vmdb_SetCtxOption(watcher, VMDB_CTXOPT_CLIENT_DATA, reinterpret_cast<uintptr_t>(&nodes));
    VmdbPollOps *pollOps = VmdbPollOps_New(POLL_CS_MAIN);
    Vmdb_SetPollOps(watcher, pollOps);
    pollOps->release(pollOps);
    Vmdb_RegisterCallback(watcher, kRoot, 3, nullptr);
    // Empties the tree so that the read sets every node anew. The loop passes deliver any updates
    // from this removal, and the clear drops them, leaving just the read's own sets to be
    // collected.
    Vmdb_Unset(ctx, kRoot);
    for (int i = 0; i < 3; ++i) Poll_Run(false, nullptr, 0, 0);
    nodes.clear();
    VmdbVmCfgOps ops;
    VmdbVmCfg_DictOpsInit(&ops, dict);
    // The tree stays filled after this call, which the get-and-compare baseline relies on: it does
    // no read of its own.
    VmdbVmCfg_CfgRead(ctx, "/b.vmx", &ops, 4);
    for (int i = 0; i < 3; ++i) Poll_Run(false, nullptr, 0, 0);
    VmdbCtx_Free(watcher);
    return nodes;
  }
};

void BM_FullRead(benchmark::State &state) {
  Bench b;
  std::string text = MakeConfig(static_cast<int>(state.range(0)));
  Dictionary *dict = LoadDictionary(text);
  CountingOps counting(dict);
  long reads = 0;
  for (auto _ : state) {
    // Emptying the tree is preparation for the read, so its cost stays out of the timing.
    state.PauseTiming();
    Vmdb_Unset(b.ctx, kRoot);
    state.ResumeTiming();
    if (VmdbVmCfg_CfgRead(b.ctx, "/b.vmx", &counting.ops, 4) < 0) state.SkipWithError("read failed");
    reads++;
  }
  // Counted once, on the tree the last read left. The gets counter adds up over all iterations, so
  // it is divided by the number of reads to give the gets of one read.
  state.counters["statements"] = static_cast<double>(VmdbDb_CountBelow(b.db, kRoot, 0));
  state.counters["gets"] = static_cast<double>(counting.gets) / static_cast<double>(reads);
  // kIsRate divides the count by the elapsed time, which turns reads into loads per second.
  state.counters["loads/s"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kIsRate);
  Dictionary_Destroy(dict);
}
BENCHMARK(BM_FullRead)->Arg(20)->Arg(80);

// The same keys into a hash map, and one Vmdb_Set per node the read sets.
void BM_FullReadBaselineMapPlusSets(benchmark::State &state) {
  Bench b;
  std::string text = MakeConfig(static_cast<int>(state.range(0)));
  Dictionary *dict = LoadDictionary(text);
  // Recorded before the timed loop; each iteration then replays the same list into an emptied
  // tree.
  std::vector<std::pair<std::string, std::string>> nodes = b.NodesOf(dict);
  long reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Vmdb_Unset(b.ctx, kRoot);
    state.ResumeTiming();
    // Made anew in each iteration, so that filling the map is part of the measured cost, as
    // loading is part of what it stands for.
    std::unordered_map<std::string, std::string> keys;
    Dictionary_ForEach(
        dict,
        [](const char *k, const char *v, int, void *data) {
          (*static_cast<std::unordered_map<std::string, std::string> *>(data))[k] = v ? v : "";
        },
        &keys, false);
    for (const auto &n : nodes) {
      // Just the cost of one lookup per node matters here. The result is discarded, and
      // DoNotOptimize keeps the search from being removed.
      benchmark::DoNotOptimize(keys.find(n.first));
      Vmdb_Set(b.ctx, n.first.c_str(), n.second.c_str());
    }
    reads++;
  }
  state.counters["statements"] = static_cast<double>(nodes.size());
  state.counters["loads/s"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kIsRate);
  Dictionary_Destroy(dict);
}
BENCHMARK(BM_FullReadBaselineMapPlusSets)->Arg(20)->Arg(80);

void BM_WriteUnchanged(benchmark::State &state) {
  Bench b;
  Dictionary *dict = LoadDictionary(MakeConfig(static_cast<int>(state.range(0))));
  VmdbVmCfgOps ops;
  VmdbVmCfg_DictOpsInit(&ops, dict);
  // Fills the tree from the same dictionary the write compares it with, so there is no difference
  // to write back. The check on changed in the loop fails the run if that stops being true.
  VmdbVmCfg_CfgRead(b.ctx, "/b.vmx", &ops, 4);
  int elements = 0;
  // Reports the devices actually in the tree, which need not equal the requested n.
  Vmdb_CountElements(b.ctx, "dev/#", &elements);
  for (auto _ : state) {
    uint8_t changed = 0;
    VmdbVmCfg_CfgWrite(b.ctx, "/b.vmx", &ops, 4, &changed);
    if (changed != 0) state.SkipWithError("an unchanged tree changed the configuration");
  }
  state.counters["devices"] = elements;
  Dictionary_Destroy(dict);
}
BENCHMARK(BM_WriteUnchanged)->Arg(5)->Arg(20)->Arg(80);

// The tree checked against the values a read sets, node by node: one get
// and one compare each.
void BM_WriteUnchangedBaselineGetsAndCompares(benchmark::State &state) {
  Bench b;
  Dictionary *dict = LoadDictionary(MakeConfig(static_cast<int>(state.range(0))));
  // Besides returning the expected values, this leaves them in the tree for the loop to read.
  std::vector<std::pair<std::string, std::string>> nodes = b.NodesOf(dict);
  char buf[VMDB_PATH_BUF_SIZE];
  for (auto _ : state) {
    for (const auto &n : nodes) {
      // A failed get counts as a mismatch too, and is tested first so that buf is not compared
      // after a failure.
      if (Vmdb_Get(b.ctx, n.first.c_str(), buf, sizeof buf) < 0 || n.second != buf) {
        state.SkipWithError("the tree does not hold what the read set");
      }
    }
  }
  state.counters["statements"] = static_cast<double>(nodes.size());
  Dictionary_Destroy(dict);
}
BENCHMARK(BM_WriteUnchangedBaselineGetsAndCompares)->Arg(5)->Arg(20)->Arg(80);

// The lookups one write makes: every possible device of every kind.
struct Lookup {
  const char *cls;
  int ctlr;  // -1: none
  int ix;    // -1: none
};
// The list has 93 entries whatever the size of the configuration, so with few devices most lookups
// find nothing. For n = 5 a walk then has few elements to pass, but still runs once per entry.
std::vector<Lookup> WriteLookups() {
  std::vector<Lookup> v;
  // The four SCSI controllers are looked up here and again before their disks below, so they
  // appear twice in the list.
  for (int n = 0; n < 4; ++n) v.push_back({"scsiCtlr", -1, n});
  v.push_back({"memory", -1, -1});
  for (int n = 0; n < 4; ++n) {
    v.push_back({"scsiCtlr", -1, n});
    for (int m = 0; m < 16; ++m) v.push_back({"scsiDev", n, m});
  }
  for (int n = 0; n < 2; ++n) {
    for (int m = 0; m < 2; ++m) v.push_back({"ideDev", n, m});
  }
  for (int n = 0; n < 2; ++n) v.push_back({"floppy", -1, n});
  for (int n = 0; n < 4; ++n) v.push_back({"nic", -1, n});
  v.push_back({"usbCtlr", -1, -1});
  v.push_back({"audio", -1, -1});
  for (int n = 0; n < 4; ++n) v.push_back({"serial", -1, n});
  for (int n = 0; n < 3; ++n) v.push_back({"parallel", -1, n});
  v.push_back({"mouse", -1, -1});
  return v;
}

void BM_WriteLookupsWalk(benchmark::State &state) {
  Bench b;
  Dictionary *dict = LoadDictionary(MakeConfig(static_cast<int>(state.range(0))));
  VmdbVmCfgOps ops;
  VmdbVmCfg_DictOpsInit(&ops, dict);
  VmdbVmCfg_CfgRead(b.ctx, "/b.vmx", &ops, 4);
  std::vector<Lookup> lookups = WriteLookups();
  char path[VMDB_PATH_BUF_SIZE];
  for (auto _ : state) {
    for (const Lookup &l : lookups) {
      // The indexes go in by address, from local copies, and -1 becomes a null pointer. Memory
      // passes null for both; {"ideDev", 1, 0} passes 1 as controller and 0 as index.
      int32_t ctlr = l.ctlr;
      int32_t ix = l.ix;
      benchmark::DoNotOptimize(VmdbVmCfgFindDevice(b.ctx, l.cls, l.ctlr >= 0 ? &ctlr : nullptr,
                                                   l.ix >= 0 ? &ix : nullptr, path));
    }
  }
  Dictionary_Destroy(dict);
}
BENCHMARK(BM_WriteLookupsWalk)->Arg(5)->Arg(20)->Arg(80);

// One walk of dev/# into a (class, controller, index) map, then the same
// lookups in the map.
void BM_WriteLookupsPrecomputedMap(benchmark::State &state) {
  Bench b;
  Dictionary *dict = LoadDictionary(MakeConfig(static_cast<int>(state.range(0))));
  VmdbVmCfgOps ops;
  VmdbVmCfg_DictOpsInit(&ops, dict);
  VmdbVmCfg_CfgRead(b.ctx, "/b.vmx", &ops, 4);
  std::vector<Lookup> lookups = WriteLookups();
  for (auto _ : state) {
    // Built inside the timed loop, so each iteration pays for one walk plus all the lookups, to
    // compare with the walk per lookup in BM_WriteLookupsWalk.
    std::map<std::tuple<std::string, int, int>, std::string> index;
    char walk[VMDB_PATH_BUF_SIZE] = "dev/#";
    // The same buffer is input and output: each call replaces it with the next element's path, and
    // any result other than VMDB_S_OK ends the walk.
    while (Vmdb_ChildNext(b.ctx, walk, walk) == VMDB_S_OK) {
      std::string el = walk;
      char cls[VMDB_PATH_BUF_SIZE] = "";
      Vmdb_Get(b.ctx, (el + "class").c_str(), cls, sizeof cls);
      // Preset to -1, the mark for "none" in Lookup, so that a class without an index or
      // controller node still gets the key a lookup asks for, such as {"memory", -1, -1}.
      int32_t ix = -1;
      int32_t ctlr = -1;
      Vmdb_GetInt(b.ctx, (el + "class/" + cls + "/ix").c_str(), &ix);
      Vmdb_GetInt(b.ctx, (el + "class/" + cls + "/ctlrIx").c_str(), &ctlr);
      uint8_t present = 0;
      Vmdb_GetBool(b.ctx, (el + "present").c_str(), &present);
      // A later element with the same class, controller and index replaces the earlier one.
      index[{cls, ctlr, ix}] = el;
    }
    for (const Lookup &l : lookups) {
      // The raw -1 values are used in the key, unlike the walk's null pointers, because the map
      // stores them that way.
      benchmark::DoNotOptimize(index.find({l.cls, l.ctlr, l.ix}));
    }
  }
  Dictionary_Destroy(dict);
}
BENCHMARK(BM_WriteLookupsPrecomputedMap)->Arg(5)->Arg(20)->Arg(80);

}  // namespace

// The benchmarks are named by string, so renaming one of the functions above means changing its
// name here as well.
BENCH_RATIO("BM_FullRead", "BM_FullReadBaselineMapPlusSets");
BENCH_RATIO("BM_WriteLookupsWalk", "BM_WriteLookupsPrecomputedMap");
BENCH_RATIO("BM_WriteUnchanged", "BM_WriteUnchangedBaselineGetsAndCompares");
