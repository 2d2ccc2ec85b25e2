// EventManager: the timer list on which the native TCLO loop reschedules
// itself. Events stand in ascending due time (clock ticks); an event added
// with the due time of others goes after them. Its owner drives it with
// EventManager_RunNext.
// Callers: RpcIn; whoever embeds the native loop.
// Never: run an event before it is due, or reorder events of one due time.
#pragma once

#include <cstdint>

using EventCallback = bool (*)(void *clientData);

struct Event {
  Event *prev;
  Event *next;
  uint64_t due;
  EventCallback callback;
  void *clientData;
};

// The list's sentinel: its prev/next are the last and first events.
struct EventManager {
  Event *prev;
  Event *next;
};

// An empty list, or none when memory is short.
EventManager *EventManager_Create();
// The new event, or none when memory is short or the clock cannot be read.
Event *EventManager_Add(EventManager *list, uint64_t delayTicks, EventCallback callback,
                        void *clientData);
void EventManager_Remove(Event *event);
// 0: the list is empty. 1: the first event is not due (*waitUs until it is),
// or it ran and returned true (*waitUs = 0). -1: it ran and returned false,
// or the clock cannot be read.
int EventManager_RunNext(EventManager *list, uint64_t *waitUs);
void EventManager_Destroy(EventManager *list);
