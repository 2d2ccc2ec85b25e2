/*
 * Keeps a small table of state values, each with its own list of callbacks, and reports every
 * stored value to them. A local set and a report from the peer share one path, which stores the
 * value and then walks the list; the peer's route drops a bad index before it gets there. Zero
 * doubles as "unknown", so a registration that finds it queries the peer before the new callback
 * gets its first call.
 */
#include "runtime/appstate.h"

#include <cstdlib>

#include "misc/fatal.h"
#include "runtime/ipcseam.h"
#include "runtime/log.h"

namespace {

// IPC message asking the peer for a variable's value (">d<d").
constexpr int kMsgAppStateQueryState = 401;

struct AppStateCallbackNode {
  AppStateCallback callback;
  void *clientData;
  AppStateCallbackNode *next;
};

struct AppStateVariable {
  int32_t value;
  AppStateCallbackNode *callbacks;  // newest first
};

AppStateVariable gVariables[APPSTATE_NUM_VARIABLES];

bool IndexValid(int index) { return index >= 0 && index < APPSTATE_NUM_VARIABLES; }

}  // namespace

void AppState_RegisterCallback(int index, int32_t oldValue, AppStateCallback callback,
                               void *clientData) {
  ASSERT(IndexValid(index));
  // Plain malloc: the node's fields are all set below and it is freed with free().
  auto *node = static_cast<AppStateCallbackNode *>(malloc(sizeof(AppStateCallbackNode)));
  VERIFY_MEM_ALLOC(node);
  AppStateVariable &var = gVariables[index];
  node->callback = callback;
  node->clientData = clientData;
  node->next = var.callbacks;
  var.callbacks = node;

  // The answer starts at 0, so a query that brings nothing back leaves the variable unknown and
  // the next registration asks again.
  if (var.value == 0) {
    int32_t answer = 0;
    ORKfer_Send(kMsgAppStateQueryState, nullptr, static_cast<int32_t>(index), &answer);
    var.value = answer;
  }
  // Only the new callback hears of a value fetched this way; those already on the list are not
  // called.
  callback(index, oldValue, var.value, clientData);
}

void AppState_SetValue(int index, int32_t value) {
  ASSERT(IndexValid(index));
  AppStateVariable &var = gVariables[index];
  int32_t oldValue = var.value;
  // Stored before the walk, so a callback that registers another one on this variable hands it the
  // new value. That node goes to the front of the list, where this walk no longer reaches it.
  var.value = value;
  for (AppStateCallbackNode *node = var.callbacks; node != nullptr; node = node->next) {
    node->callback(index, oldValue, value, node->clientData);
  }
}

void AppState_SetValueFromPeer(int index, int32_t value) {
  if (!IndexValid(index)) {
    // The peer's word is outside input: never an index into our table.
    Log_Warn("AppState: ignoring state %d for unknown variable %d from the peer\n", value,
             index);
    return;
  }
  AppState_SetValue(index, value);
}

void AppState_FreeCallbacks() {
  for (AppStateVariable &var : gVariables) {
    AppStateCallbackNode *node = var.callbacks;
    while (node != nullptr) {
      // Read before the free, since the node may not be touched afterwards.
      AppStateCallbackNode *next = node->next;
      free(node);
      node = next;
    }
    var.callbacks = nullptr;
    var.value = 0;
  }
}
