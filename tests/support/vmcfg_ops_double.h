// A configuration accessor with the IPC-backed accessor's semantics, for
// tests of the configuration mapping before and beside the bridge: gets
// are answered from a "running configuration" (a Dictionary the test
// fills), sets are collected apart and never seen by a later get of the
// same write, and every get is counted (each is one round trip to the
// legacy peer in the bridge). Only words 0 to 6 are filled, as in the
// bridge.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/dictionary.h"
#include "vmcfg/vmdbvmcfg.h"

class VmCfgIpcOpsDouble {
 public:
  VmCfgIpcOpsDouble();
  ~VmCfgIpcOpsDouble();
  VmCfgIpcOpsDouble(const VmCfgIpcOpsDouble &) = delete;
  VmCfgIpcOpsDouble &operator=(const VmCfgIpcOpsDouble &) = delete;

  // Applies the collected changes to the running configuration in the
  // order they were made (what the peer does with ORK_SetConfigChanges)
  // and forgets them.
  void Apply();

  VmdbVmCfgOps ops{};
  Dictionary *running = nullptr;
  // One collected set, in the order made (a key set twice is there twice).
  struct Change {
    std::string key;
    char kind;  // 's' string, 'l' integer, 'b' boolean
    std::string text;
    int32_t number;
  };
  std::vector<Change> changes;
  int gets = 0;
  // The peer no longer answers texts: every getString answers null (typed
  // gets still answer).
  bool peerGone = false;
};
