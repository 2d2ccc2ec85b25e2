// What the bridge's request handlers hold for the length of one call: owners
// of the C-style resources (a database context, a Dictionary, a heap text
// from the peer or the database), freed on every path out of the call, the
// run of database steps that stops at the first failure, and the two ways
// such a call gets its context. Used by the configuration, device and host
// data modules; it keeps nothing between calls.
#pragma once

#include <cstdlib>
#include <memory>

#include "runtime/dictionary.h"
#include "vmdb/vmdb.h"

struct TesselCtxFree {
  void operator()(VmdbCtx *ctx) const { VmdbCtx_Free(ctx); }
};
using TesselOwnedCtx = std::unique_ptr<VmdbCtx, TesselCtxFree>;

struct TesselDictFree {
  void operator()(Dictionary *dict) const { Dictionary_Destroy(dict); }
};
using TesselOwnedDict = std::unique_ptr<Dictionary, TesselDictFree>;

struct TesselTextFree {
  void operator()(char *text) const { free(text); }
};
using TesselOwnedText = std::unique_ptr<char, TesselTextFree>;

// Runs steps while none has failed; Result() is the last step's result or
// the first failure.
class TesselSteps {
 public:
  template <typename Fn>
  void Run(Fn fn) {
    if (ret_ >= 0) ret_ = fn();
  }
  void Fail(VmdbResult ret) {
    if (ret_ >= 0) ret_ = ret;
  }
  bool ok() const { return ret_ >= 0; }
  VmdbResult Result() const { return ret_; }

 private:
  VmdbResult ret_ = VMDB_S_OK;
};

// A new context (TesselNewCtx) opened as a step of s; null when it failed
// or an earlier step had.
TesselOwnedCtx TesselStepNewCtx(TesselSteps *s);
