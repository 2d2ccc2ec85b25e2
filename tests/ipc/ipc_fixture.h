// A process with the IPC library up ("UI", built-in handlers registered) and
// one peer thread on a socketpair whose other end a RawPeer serves.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ipc/ipcthread.h"
#include "rawpeer.h"

struct IPCLink {
  IPCThread *thread = nullptr;
  std::unique_ptr<ipcwire::RawPeer> peer;
  // The far end itself, for a link made by ConnectRaw (no peer then).
  int far = -1;
  bool disconnected = false;
  bool unexpected = false;
  // How the link ended, as the library told it when it reported the loss.
  IPCLinkEnd end = IPC_LINK_UP;
};

class IPCProcess {
 public:
  IPCProcess();
  ~IPCProcess();
  // Declares a peer named name (type mask, role set) on a fresh socketpair
  // and starts it; trusted peers start without a version row.
  IPCLink *Connect(const char *name, uint32_t typeMask, uint32_t roleSet, bool trusted = false,
                   int kind = 999, const ipcwire::RawPeer::TLS *tls = nullptr);
  // The same with the far end left to the test, to write and close itself.
  IPCLink *ConnectRaw(const char *name, uint32_t typeMask, uint32_t roleSet);
  // Runs main-loop passes (queued messages, then frames read ahead) until
  // done() holds or the seconds pass; returns done().
  bool PumpUntil(const std::function<bool()> &done, int seconds = 20);

 private:
  std::vector<std::unique_ptr<IPCLink>> links_;
};

// Builds the payload of a message row's argument part with ipcwire.
std::string ArgsOf(int number, const std::vector<ipcwire::Value> &values);
std::string ReplyOf(int number, const std::vector<ipcwire::Value> &values);
// A whole frame of message number around payload, as a peer sends it.
std::string FrameOf(int number, const std::string &payload, uint32_t seq = 1, int16_t pri = 4);

// Makes peer answer the initial message and accept interface version
// major.minor only; each version asked for is added to *asked when given.
void AnswerAs(ipcwire::RawPeer *peer, int major, int minor,
              std::vector<std::string> *asked = nullptr);
