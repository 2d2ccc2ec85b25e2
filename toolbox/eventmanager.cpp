/*
 * Keeps pending callbacks in a ring of events sorted by due tick, with the manager itself as
 * sentinel, so linking needs no empty-list case. Each run either reports the wait for the first
 * event or runs that one event; an empty list returns 0 and leaves the wait unset.
 */
#include "toolbox/eventmanager.h"

#include <cstddef>
#include <new>

#include "toolbox/clock.h"
#include "toolbox/debug.h"

namespace {
Event *Sentinel(EventManager *list) { return reinterpret_cast<Event *>(list); }

void Unlink(Event *e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
}
}  // namespace

// The manager's two links sit where an event's do, so the sentinel can be
// walked like an event.
static_assert(offsetof(EventManager, prev) == offsetof(Event, prev));
static_assert(offsetof(EventManager, next) == offsetof(Event, next));

EventManager *EventManager_Create() {
  EventManager *list = new (std::nothrow) EventManager;
  if (!list) {
    return nullptr;
  }
  list->prev = list->next = Sentinel(list);
  return list;
}

Event *EventManager_Add(EventManager *list, uint64_t delayTicks, EventCallback callback,
                        void *clientData) {
  uint64_t now = Clock_GetTicks();
  if (now == ~0ull) {
    return nullptr;
  }
  Event *e = new (std::nothrow) Event;
  if (!e) {
    return nullptr;
  }
  e->due = now + delayTicks;
  e->callback = callback;
  e->clientData = clientData;
  Event *at = list->next;
  // Passing equal ticks keeps events due together in the order they were added.
  while (at != Sentinel(list) && at->due <= e->due) {
    at = at->next;
  }
  e->next = at;
  e->prev = at->prev;
  at->prev->next = e;
  at->prev = e;
  return e;
}

void EventManager_Remove(Event *event) {
  Unlink(event);
  delete event;
}

int EventManager_RunNext(EventManager *list, uint64_t *waitUs) {
  if (list->next == Sentinel(list)) {
    return 0;
  }
  uint64_t now = Clock_GetTicks();
  if (now == ~0ull) {
    return -1;
  }
  Event *first = list->next;
  // A tick is 10000 microseconds, so an event 3 ticks ahead reports 30000.
  if (first->due > now) {
    *waitUs = (first->due - now) * 10000;
    return 1;
  }
  // Unlinked and freed before the call, so the callback may add events but must not remove its
  // own.
  Unlink(first);
  EventCallback cb = first->callback;
  void *data = first->clientData;
  delete first;
  if (!cb(data)) {
    return -1;
  }
  *waitUs = 0;
  return 1;
}

void EventManager_Destroy(EventManager *list) {
  unsigned count = 0;
  while (list->next != Sentinel(list)) {
    EventManager_Remove(list->next);
    ++count;
  }
  if (count > 0) {
    Debug_Printf("EventManager_Destroy: destroyed %u events\n", count);
  }
  delete list;
}
