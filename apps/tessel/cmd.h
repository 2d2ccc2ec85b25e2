// The command framework: the map from command arrays to operation handlers,
// the dispatch of the commands the console writes (each inside a busy
// operation), their status, and the command wait for the peer's completion
// message. Called by the start-up sequence (the map) and the watch table
// (the registrations), by every handler that reports a status or waits for
// the peer, and by the handlers of the peer's completion messages; it never
// sends IPC itself.
//
// A handler is a TesselCmdHandler registered by a row of the watch table
// naming a function of its module's header; to serve an operation,
// replace that function's body (the row stays). It runs with a context on
// the operation node <array>/#<index>/op/<name>/ and returns 1 to leave
// the command pending (its status is written later), a negative code to fail
// it (status error with the code's name, unless the handler already wrote
// its own error), anything else for done.
#pragma once

#include <cstdint>
#include <string>

#include "tessel/owned.h"
#include "vmdb/vmdb.h"

typedef int (*TesselCmdHandler)(VmdbCtx *ctx, const char *opPath);

// Status kinds of TesselCmdSetStatus.
enum TesselCmdStatusKind : int {
  TESSEL_CMD_STATUS_ERROR = 0,
  TESSEL_CMD_STATUS_DONE = 1,
  TESSEL_CMD_STATUS_PROGRESS = 2,
};

// The map, created empty by the set-up (-7 when it cannot be) and freed by
// the teardown.
VmdbResult TesselCmd_CreateMap();
void TesselCmd_FreeMap();
// Registers a handler for the operation path relative to the main
// context's current path (cmd/##/op/NAME or util/GROUP/cmd/##/op/NAME); the
// first operation of an array registers the array's one watch.
VmdbResult TesselCmd_Register(const char *relOpPath, TesselCmdHandler handler);
// 1 when nothing was registered under the path.
VmdbResult TesselCmd_Unregister(const char *relOpPath);
// The update function of every command array's watch.
void TesselCmdDispatch(VmdbStatement *changes);

// Writes a command's status unless it already holds a final one; with
// remove, a done or error command whose index the console made is then
// dropped from the local tree. Opens (and closes) a transaction when ctx
// has none open. The context's current path is kept.
VmdbResult TesselCmdSetStatus(VmdbCtx *ctx, const char *opPath, int kind, int errorCode,
                              const char *errorText, int percentDone, bool remove);
VmdbResult TesselCmdSetStatusDone(VmdbCtx *ctx, const char *opPath, bool remove);
// The text is formatted into 1024 bytes (a longer one is cut).
VmdbResult TesselCmdSetStatusError(VmdbCtx *ctx, const char *opPath, int errorCode, bool remove,
                                   const char *format, ...)
    __attribute__((format(printf, 5, 6)));
VmdbResult TesselCmdSetStatusProgress(VmdbCtx *ctx, const char *opPath, int percentDone);

// The handler of the operations the bridge does not carry out: -3.
int TesselCmdNotImplemented(VmdbCtx *ctx, const char *opPath);

// Milliseconds a command waits for the peer's completion message; each
// progress report restarts the window.
constexpr int64_t TESSEL_CMD_WAIT_MS = 40000;

// The command wait: 0 completed, -1 completed with status "error", -41 when
// the window ran out, or the code of a failed read. ctx is positioned at the
// command's operation node, opPath.
int TesselAwaitCmdCompletion(VmdbCtx *ctx, const char *opPath);
// Restarts the command wait's window (progress reports).
void TesselRestartCmdWait();
// The peer's completion of the awaited command: nothing unless the awaited
// command is the busy one; a failure writes the command's error status.
void TesselCmdCompleted(bool success);
// The command whose completion is awaited, or null.
const char *TesselPendingCmdPath();
// No command awaited (tests); the map is created and freed above.
void TesselCmd_Reset();

// The frame of every handler of a peer's answer that completes the awaited
// command: it acts only while a command awaits the answer and that command
// is the busy one; ctx() is then a new context at the awaited operation
// path. Finish(code) reports a negative code in the command's status (the
// busy operation's error text when the peer posted one, else the code's
// name; the element kept); the frame's end frees the context and ends the
// wait.
class TesselCmdAnswer {
 public:
  TesselCmdAnswer();
  ~TesselCmdAnswer();
  TesselCmdAnswer(const TesselCmdAnswer &) = delete;
  TesselCmdAnswer &operator=(const TesselCmdAnswer &) = delete;

  // False when the answer is not awaited (it is then ignored).
  bool awaited() const { return awaited_; }
  VmdbCtx *ctx() const { return ctx_; }
  const std::string &path() const { return path_; }
  // The code of setting the context up: 0 when it is ready.
  VmdbResult setup() const { return setup_; }
  void Finish(int code);

 private:
  bool awaited_ = false;
  VmdbResult setup_ = VMDB_S_OK;
  std::string path_;
  TesselOwnedCtx ctx_;
};
