// AppState owns the four application-state variables that mirror state of the
// legacy virtual-machine peer and the callbacks told of every new value; the
// bridge and its IPC handlers call it. It never keeps a value the peer did not
// report or a local caller did not set.
#pragma once

#include <cstdint>

constexpr int APPSTATE_NUM_VARIABLES = 4;

typedef void (*AppStateCallback)(int index, int32_t oldValue, int32_t newValue,
                                 void *clientData);

// Pushes the callback at the front of the variable's list, asks the peer for a
// still unknown (0) value, then calls the new callback once with
// (index, oldValue, current value, clientData). A bad index is fatal.
void AppState_RegisterCallback(int index, int32_t oldValue, AppStateCallback callback,
                               void *clientData);
// Stores the value and calls every callback of the variable, newest first,
// changed or not. A bad index is fatal.
void AppState_SetValue(int index, int32_t value);
// The same for a value reported by the peer: a bad index is logged and ignored.
void AppState_SetValueFromPeer(int index, int32_t value);
// Frees every callback and returns all variables to unknown (0).
void AppState_FreeCallbacks();
