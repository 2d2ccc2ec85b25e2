/*
 * Answers commands that arrive on a guest channel by running a loop that schedules itself again on
 * an event manager. RpcIn_start opens the channel and adds the first event, and from then on each
 * RpcInLoop run sends, receives, dispatches and adds the next event, until an error or RpcIn_stop
 * ends it. The manager is one pointer for the whole file, set by RpcIn_Construct and cleared by
 * RpcIn_Destruct, so construction has to come before the start.
 */
#include "toolbox/rpcin.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "misc/util.h"
#include "runtime/panic.h"
#include "toolbox/debug.h"

namespace {
// The manager on which every loop is scheduled.
EventManager *gManager = nullptr;

bool RpcInLoop(void *clientData);

// Stops first, so the error callback finds the loop already without event and channel. After a
// failed send the result is still pending, and the stop tries it once more.
void RpcInError(RpcIn *in, const char *text) {
  RpcIn_stop(in);
  if (in->errorCallback) {
    in->errorCallback(in->errorData, text);
  }
}

bool RpcInSendResult(RpcIn *in) {
  bool ok = GuestChannel_Send(in->channel, in->lastResult.data(), in->lastResult.size());
  if (!ok) {
    Debug_Printf("RpcIn: couldn't send back the last result\n");
  }
  return ok;
}

bool RpcInLoop(void *clientData) {
  RpcIn *in = static_cast<RpcIn *>(clientData);
  // The event now running is no longer held, so a stop from within this run does not try to remove
  // it.
  in->nextEvent = nullptr;
  if (!RpcInSendResult(in)) {
    RpcInError(in, "RpcIn: Unable to send");
    return true;
  }
  // From here until the next result is stored nothing is pending, so a failed receive closes the
  // channel without sending.
  in->lastResult.clear();
  in->resultPending = false;

  const char *message;
  size_t size;
  if (!GuestChannel_Receive(in->channel, &message, &size)) {
    RpcInError(in, "RpcIn: Unable to receive");
    return true;
  }
  uint64_t delay = in->delay;
  if (size > 0) {
    int index = 0;
    // The token is freed after the dispatch, so a callback may not keep its name pointer.
    char *name = Util_NextToken(&index, message, " ");
    const RpcInCallbackEntry *entry = name ? RpcIn_FindCallback(in, name) : nullptr;
    bool status = false;
    std::string text = "Unknown Command";
    if (entry) {
      const char *result = "";
      size_t resultLength = 0;
      status = entry->callback(&result, &resultLength, name, message + index,
                               size - static_cast<size_t>(index), entry->clientData);
      // A null result counts as empty text, which makes the reply just "OK " or "ERROR ".
      text.assign(result ? result : "", result ? resultLength : 0);
    }
    free(name);
    in->lastResult = (status ? "OK " : "ERROR ") + text;
    delay = 0;
  }
  in->resultPending = true;
  in->nextEvent = EventManager_Add(gManager, delay, RpcInLoop, in);
  // The result just stored is still pending, so the stop inside RpcInError sends it before
  // closing.
  if (!in->nextEvent) {
    RpcInError(in, "RpcIn: Unable to run the loop");
  }
  return true;
}
}  // namespace

RpcIn *RpcIn_Construct(EventManager *manager) {
  RpcIn *in = new (std::nothrow) RpcIn;
  gManager = in ? manager : nullptr;
  return in;
}

// Frees the record alone. Call RpcIn_stop first, or a scheduled event would keep a dangling
// pointer and the channel would stay open.
void RpcIn_Destruct(RpcIn *in) {
  delete in;
  gManager = nullptr;
}

bool RpcIn_start(RpcIn *in, uint64_t delay, RpcInCallback resetCallback, void *resetData,
                 RpcInErrorCallback errorCallback, void *errorData) {
  in->delay = delay;
  in->errorCallback = errorCallback;
  in->errorData = errorData;
  in->channel = GuestChannel_Open(kGuestChannelTclo);
  if (!in->channel) {
    Debug_Printf("RpcIn_start: couldn't open channel with TCLO protocol\n");
    RpcIn_stop(in);
    return false;
  }
  in->resultPending = true;
  in->lastResult.clear();
  in->nextEvent = gManager ? EventManager_Add(gManager, 0, RpcInLoop, in) : nullptr;
  if (!in->nextEvent) {
    Debug_Printf("RpcIn_start: couldn't start the loop\n");
    RpcIn_stop(in);
    return false;
  }
  // Done last, so a failed start registers nothing.
  if (resetCallback) {
    RpcIn_AddCallback(in, "reset", resetCallback, resetData);
  }
  return true;
}

// Removes the event before closing the channel, so no run can meet a closed one. A second call
// finds both fields null and returns true.
bool RpcIn_stop(RpcIn *in) {
  if (in->nextEvent) {
    EventManager_Remove(in->nextEvent);
    in->nextEvent = nullptr;
  }
  bool ok = true;
  if (in->channel) {
    if (in->resultPending) {
      RpcInSendResult(in);
    }
    in->lastResult.clear();
    in->resultPending = false;
    if (!GuestChannel_Close(in->channel)) {
      Debug_Printf("RpcIn: couldn't close channel\n");
      GuestChannelRelease(in->channel);  // forgotten either way
      ok = false;
    }
    in->channel = nullptr;
  }
  return ok;
}

void RpcIn_AddCallback(RpcIn *in, const char *name, RpcInCallback callback, void *clientData) {
  Debug_Printf("Registering callback '%s'\n", name);
  try {
    in->callbacks.push_back(RpcInCallbackEntry{name, callback, clientData});
  } catch (const std::bad_alloc &) {
    Panic_Exit("NOT_IMPLEMENTED %s:%d\n", "F(6009)", __LINE__);
  }
}

// The search runs from the back, so the newest registration of a name wins. The pointer leads into
// the vector and holds only until the next RpcIn_AddCallback.
const RpcInCallbackEntry *RpcIn_FindCallback(RpcIn *in, const char *name) {
  for (auto it = in->callbacks.rbegin(); it != in->callbacks.rend(); ++it) {
    if (it->name == name) {
      return &*it;
    }
  }
  return nullptr;
}

bool RpcIn_SetRetVals(const char **result, size_t *resultLength, const char *text, bool status) {
  *result = text;
  *resultLength = strlen(text);
  return status;
}
