// RpcIn: the TCLO command loop in native code. Each run sends the result of
// the last command (empty at first), polls the host for the next command,
// calls the callback registered under its first word and keeps "OK <text>"
// or "ERROR <text>" as the next result. The loop runs as an event of the
// process's EventManager: again at once after a command, after the poll
// delay when none waited.
// Callers: whoever embeds the native loop (nothing in the toolbox starts it).
// Never: run a callback for a name it was not registered under.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "toolbox/eventmanager.h"
#include "toolbox/guestchannel.h"

// Fills the result (borrowed; the loop copies it) and returns the status.
using RpcInCallback = bool (*)(const char **result, size_t *resultLength, const char *name,
                               const char *args, size_t argsLength, void *clientData);
using RpcInErrorCallback = void (*)(void *clientData, const char *status);

struct RpcInCallbackEntry {
  std::string name;
  RpcInCallback callback;
  void *clientData;
};

struct RpcIn {
  std::vector<RpcInCallbackEntry> callbacks;  // newest last; found from the back
  Message_Channel *channel = nullptr;
  uint64_t delay = 0;
  RpcInErrorCallback errorCallback = nullptr;
  void *errorData = nullptr;
  Event *nextEvent = nullptr;
  bool resultPending = false;
  std::string lastResult;
};

RpcIn *RpcIn_Construct(EventManager *manager);
void RpcIn_Destruct(RpcIn *in);
bool RpcIn_start(RpcIn *in, uint64_t delay, RpcInCallback resetCallback, void *resetData,
                 RpcInErrorCallback errorCallback, void *errorData);
bool RpcIn_stop(RpcIn *in);
void RpcIn_AddCallback(RpcIn *in, const char *name, RpcInCallback callback, void *clientData);
const RpcInCallbackEntry *RpcIn_FindCallback(RpcIn *in, const char *name);
bool RpcIn_SetRetVals(const char **result, size_t *resultLength, const char *text, bool status);
