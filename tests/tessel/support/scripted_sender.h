// The legacy peer played in process through the bridge's send seam: every
// message the bridge's commands and watches send is recorded (name and
// arguments as text) and answered from a table of reply values by name,
// zero replies otherwise. Installed for its lifetime; also steps the
// bridge's clock when asked. Used with the in-process bridge.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <cstdarg>

#include "ipc/marshal.h"
#include "runtime/ipcseam.h"

class ScriptedSender {
 public:
  struct Sent {
    std::string name;
    std::string args;  // the argument values, blank-separated
  };
  // What a message's reply carries, one value per reply item.
  using Reply = std::vector<IPCValue>;

  ScriptedSender();
  ~ScriptedSender();
  ScriptedSender(const ScriptedSender &) = delete;
  ScriptedSender &operator=(const ScriptedSender &) = delete;

  void SetReply(const std::string &name, Reply reply) { replies_[name] = std::move(reply); }
  // Runs when name is sent (after recording it), before the reply is stored.
  void OnSend(const std::string &name, std::function<void()> fn) { hooks_[name] = std::move(fn); }
  const std::vector<Sent> &sent() const { return sent_; }
  std::vector<std::string> Names() const;
  void Clear() { sent_.clear(); }

  static IPCValue Int(int32_t v);
  static IPCValue Bool(bool v);
  static IPCValue Strings(const std::vector<const char *> &items);

 private:
  static IPCSendStatus Send(int msgNumber, IPCThread *peer, va_list args);
  std::map<std::string, Reply> replies_;
  std::map<std::string, std::function<void()>> hooks_;
  std::vector<Sent> sent_;
};

// A clock the test steps: TesselClock reads it while installed.
class FakeClock {
 public:
  FakeClock();
  ~FakeClock();
  void Advance(int64_t ms) { nowUs_ += ms * 1000; }
  // Each read advances the clock by stepMs first (waits that read in a loop).
  void SetStep(int64_t ms) { stepUs_ = ms * 1000; }
  int64_t NowMs() const { return nowUs_ / 1000; }

 private:
  static int64_t Read();
  int64_t nowUs_ = 1000000000;
  int64_t stepUs_ = 0;
};
