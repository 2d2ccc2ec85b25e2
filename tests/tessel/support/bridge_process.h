// The bridge running inside the test process: its handlers, its published
// database (the console's end of the pipe kept open and silent) and its
// legacy peer "ORK" played by an ipcwire RawPeer over a socketpair, which
// answers the start-up calls. Tests drive the peer's side and run the
// bridge's Poll passes themselves. One per test program: the bridge's state
// lives for the process.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rawpeer.h"
#include "support/tempdir.h"
#include "vmdb/vmdb.h"

class BridgeProcess {
 public:
  // Sets the bridge up in VM mode and runs its two module rows.
  BridgeProcess();
  BridgeProcess(const BridgeProcess &) = delete;
  BridgeProcess &operator=(const BridgeProcess &) = delete;

  ipcwire::RawPeer &peer() { return *peer_; }
  // The console's end of the published pipe (silent unless a test speaks
  // on it).
  int consoleFd() const { return pipe_[1]; }
  // The console's session on that pipe lasts as long as the bridge: the
  // first call agrees on the version and subscribes to the VM element; every
  // call then takes all the bridge has written or owes the console, so that
  // the caller's console reads from the start of the next change. False
  // (with the failure reported) when the session is not to be had.
  bool ConsoleCaughtUp();
  // A context on the bridge's database at the VM element.
  VmdbCtx *ctx() { return ctx_; }
  bool ok() const { return ok_; }

  // Runs main-loop passes until done() holds (true) or ms pass (false).
  bool Pump(const std::function<bool()> &done, int ms = 20000);
  // The value at a path relative to the VM element, "<unset>" or "<err N>".
  std::string Get(const std::string &path);
  // Every value below the VM and host elements, "path=value" lines.
  std::string Snapshot();
  // Sends a message of the peer with the given argument values; its seq.
  uint32_t Send(const std::string &name, const std::vector<ipcwire::Value> &values);
  // The reply to seq, taken off the peer's inbox, or false after 20 s.
  bool AwaitReply(uint32_t seq, std::vector<ipcwire::Value> *values, int ms = 20000);
  // The peer answers every call of message name with these reply values.
  void AnswerWith(const std::string &name, const std::vector<ipcwire::Value> &values);
  // The next frame of message name the peer received, decoded.
  bool AwaitMessage(const std::string &name, std::vector<ipcwire::Value> *values);
  // The peer answers the users poll, which comes every ten seconds, with
  // UsersPollReply(): a wait in a long or failing test ends instead of
  // holding on the poll.
  void AnswerTheUsersPoll();

 private:
  TempDir dir_;
  int pipe_[2] = {-1, -1};
  std::unique_ptr<ipcwire::RawPeer> peer_;
  VmdbCtx *ctx_ = nullptr;
  bool ok_ = false;
  bool consoleSubscribed_ = false;
};

// The one bridge of this test program, set up on first use.
BridgeProcess &Bridge();

// The peer's answer to the users poll: one user besides the header row.
std::string UsersPollReply();
// The frames of count status-message texts "1" ... "count" for one id,
// seqs from firstSeq on, to be sent in one piece.
std::string StatusReportFlood(int32_t id, int count, uint32_t firstSeq);
// Status text n ("<n>:" and a letter over and over) as long as a frame's
// payload limit lets it be, and the peer's sending of texts 0 .. count-1
// under ids firstId on, a frame each, every frame of the largest size.
std::string FullStatusText(int n);
void SendFullStatusTexts(ipcwire::RawPeer &peer, int32_t firstId, int count);
