// What the bridge's handlers hold for the length of one call: owners of the
// C-style resources (a database context, a Dictionary, a heap text or a
// block of bytes from the peer or the database), each freed on every path
// out of the call. A call runs its database steps as a chain of results,
// each step only while the ones before it succeeded:
//
//   TesselOwnedCtx ctx;
//   VmdbResult rc = ctx.Open();
//   if (rc >= 0) rc = Vmdb_Set(ctx, "a", "1");
//   if (rc >= 0) rc = Vmdb_Set(ctx, "b", "2");
//
// Used by every module that opens a context; it keeps nothing between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "runtime/dictionary.h"
#include "vmdb/vmdb.h"

// A database context, freed when the holder goes. It reads as the
// VmdbCtx it holds (none until one is opened).
class TesselOwnedCtx {
 public:
  TesselOwnedCtx() = default;
  explicit TesselOwnedCtx(VmdbCtx *ctx) : ctx_(ctx) {}
  ~TesselOwnedCtx() { VmdbCtx_Free(ctx_); }
  TesselOwnedCtx(TesselOwnedCtx &&other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
  TesselOwnedCtx &operator=(TesselOwnedCtx &&other) noexcept {
    reset(std::exchange(other.ctx_, nullptr));
    return *this;
  }
  TesselOwnedCtx(const TesselOwnedCtx &) = delete;
  TesselOwnedCtx &operator=(const TesselOwnedCtx &) = delete;

  // A new short-lived context (TesselNewCtx): the wait function that pumps
  // the IPC dispatch and, in VM mode, the VM element as current path.
  VmdbResult Open();
  // A clone of from with its user identity.
  VmdbResult CloneOf(VmdbCtx *from);

  VmdbCtx *get() const { return ctx_; }
  operator VmdbCtx *() const { return ctx_; }
  // Frees the context now, holding ctx instead.
  void reset(VmdbCtx *ctx = nullptr) {
    VmdbCtx_Free(ctx_);
    ctx_ = ctx;
  }
  // Hands the context over to the caller, who frees it.
  VmdbCtx *release() { return std::exchange(ctx_, nullptr); }

 private:
  VmdbCtx *ctx_ = nullptr;
};

struct TesselDictFree {
  void operator()(Dictionary *dict) const { Dictionary_Destroy(dict); }
};
using TesselOwnedDict = std::unique_ptr<Dictionary, TesselDictFree>;

// A heap text (malloc'd by the IPC library, the database or the
// configuration), freed when the holder goes; a call that hands one out
// fills it through out().
class TesselOwnedText {
 public:
  TesselOwnedText() = default;
  explicit TesselOwnedText(char *text) : text_(text) {}
  ~TesselOwnedText() { free(text_); }
  TesselOwnedText(const TesselOwnedText &) = delete;
  TesselOwnedText &operator=(const TesselOwnedText &) = delete;

  char *get() const { return text_; }
  char **out() {
    free(std::exchange(text_, nullptr));
    return &text_;
  }
  // None, or the empty text.
  bool empty() const { return text_ == nullptr || text_[0] == '\0'; }
  friend bool operator==(const TesselOwnedText &t, std::nullptr_t) { return t.text_ == nullptr; }

 private:
  char *text_ = nullptr;
};

// The bytes a call's reply hands over (malloc'd by the IPC library); a
// call fills data and size through their addresses.
struct TesselOwnedBytes {
  void *data = nullptr;
  uint32_t size = 0;
  TesselOwnedBytes() = default;
  ~TesselOwnedBytes() { free(data); }
  TesselOwnedBytes(const TesselOwnedBytes &) = delete;
  TesselOwnedBytes &operator=(const TesselOwnedBytes &) = delete;
};
