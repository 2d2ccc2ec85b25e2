/*
 * Plays the peer and the clock through static functions installed in the bridge, which find their
 * object through a file-level pointer, so one object of each class can be in use at a time. A send
 * is recorded as text, then its hook runs, then the scripted reply is stored through the caller's
 * arguments.
 */
#include "scripted_sender.h"

#include <cstdarg>

#include "ipc/msgtable.h"
#include "tessel/clock.h"
#include "tessel/ipcsend.h"

namespace {
ScriptedSender *gSender = nullptr;
FakeClock *gClock = nullptr;

std::string Text(const IPCValue &v) {
  // An array shows only its count: three strings give "[3]".
  if (v.array) return "[" + std::to_string(v.i) + "]";
  switch (v.type) {
    case 's':
      return v.str != nullptr ? std::string("\"") + v.str + "\"" : "null";
    case 'f':
      return std::to_string(v.f);
    case 'l':
      return std::to_string(v.l);
    default:
      return std::to_string(v.i);
  }
}
}  // namespace

ScriptedSender::ScriptedSender() {
  gSender = this;
  TesselSend_Install(Send);
}

ScriptedSender::~ScriptedSender() {
  TesselSend_Install(nullptr);
  gSender = nullptr;
}

std::vector<std::string> ScriptedSender::Names() const {
  std::vector<std::string> out;
  for (const Sent &s : sent_) out.push_back(s.name);
  return out;
}

IPCValue ScriptedSender::Int(int32_t v) {
  IPCValue x;
  x.type = 'd';
  x.i = v;
  return x;
}

IPCValue ScriptedSender::Bool(bool v) {
  IPCValue x;
  x.type = 'a';
  x.i = v ? 1 : 0;
  return x;
}

IPCValue ScriptedSender::Strings(const std::vector<const char *> &items) {
  IPCValue x;
  x.type = 's';
  x.array = true;
  x.i = static_cast<int32_t>(items.size());
  x.strs = items;
  return x;
}

IPCSendStatus ScriptedSender::Send(int msgNumber, IPCThread *, va_list args) {
  IPCMessageEntry *row = ORKferRow(msgNumber);
  std::string name = row != nullptr && row->name != nullptr ? row->name : std::to_string(msgNumber);
  va_list copy;
  // Both the argument reader and the reply writer get the address of this one copy, so the second
  // carries on in the list after the first.
  va_copy(copy, args);
  std::vector<IPCValue> values;
  if (row != nullptr) ORKferValuesFromArgs(row->parts.args.c_str(), &copy, &values);
  Sent s{name, ""};
  for (const IPCValue &v : values) s.args += (s.args.empty() ? "" : " ") + Text(v);
  // Recorded before the hook runs, so a hook that looks at sent() finds this message last.
  gSender->sent_.push_back(s);
  auto hook = gSender->hooks_.find(name);
  if (hook != gSender->hooks_.end()) hook->second();
  if (row != nullptr && row->parts.hasReply) {
    auto it = gSender->replies_.find(name);
    if (it != gSender->replies_.end()) ORKferStoreReply(row->parts.reply.c_str(), it->second, &copy);
  }
  va_end(copy);
  return IPC_SEND_REPLIED;
}

FakeClock::FakeClock() {
  gClock = this;
  TesselClock_Install(Read);
}

FakeClock::~FakeClock() {
  TesselClock_Install(nullptr);
  gClock = nullptr;
}

int64_t FakeClock::Read() {
  // With a step of 10 ms, a loop that waits for 100 ms to pass ends after about ten reads, without
  // real time passing.
  gClock->nowUs_ += gClock->stepUs_;
  return gClock->nowUs_;
}
