// Poll is the process's event loop: it owns every descriptor, timer and
// main-loop callback registration and runs them from passes of one loop
// class at a time; every module that waits calls it, and it never blocks
// anywhere but in its one poll(2) call.
#pragma once

#include <cstdint>
#include <poll.h>

// PollCallbackType
enum PollCallbackType : int32_t {
  POLL_CLOCKTIMER = -1,  // clock-checked real-time timer, stored as type 1
  POLL_VIRTUALTIME = 0,
  POLL_REALTIME = 1,
  POLL_DEVICE = 2,
  POLL_MAIN_LOOP = 3,
};

// PollFlags
constexpr uint32_t POLL_FLAG_PERIODIC = 0x1;
constexpr uint32_t POLL_FLAG_REMOVE_AT_POWEROFF = 0x2;
constexpr uint32_t POLL_FLAG_READ = 0x4;
constexpr uint32_t POLL_FLAG_WRITE = 0x8;
constexpr uint32_t POLL_FLAG_NO_PROCESS_LOCK = 0x20;

// PollClassSet: bit n is class n; bit 31 is always set.
typedef uint32_t PollClassSet;
constexpr PollClassSet POLL_CS_BIT = 0x80000000u;
constexpr PollClassSet POLL_CS_MAIN = 0x80000001u;
constexpr PollClassSet POLL_CS_MAIN_AND_NESTED = 0x80000003u;
constexpr PollClassSet POLL_CS_MAIN_AND_SHARED = 0x80000005u;
constexpr PollClassSet PollClassSetOf(int cls) { return POLL_CS_BIT | (1u << cls); }

constexpr int POLL_MAX_CLASSES = 31;
constexpr int POLL_START_CLASSES = 5;
constexpr int POLL_MAX_FDS = 62;
constexpr int32_t POLL_MAIN_LOOP_WAIT_US = 1000000;
// A periodic real-time timer due within this many microseconds runs now.
constexpr int64_t POLL_TIMER_SLACK_US = 2000;

typedef void (*PollerFunction)(void *clientData);

// A lock of the MX library; Poll only ever stores it (locking mode is not
// available in this system).
struct MXRecLock;

// Hooks a virtual-machine process may install; nothing in tessel does.
typedef int64_t (*PollVirtualClockFn)();
typedef void (*PollVirtualTimerNoticeFn)(int64_t extra, int64_t realNow, int64_t virtualNow);
typedef int64_t (*PollRemainingTimeFn)(int64_t extra, int64_t realNow);
typedef void (*PollTimerChangeFn)(int64_t earliestDue);
// (1, wait, &acquired) returns a descriptor or < 0; (0, 0, nullptr) releases it.
typedef int (*PollClockDescriptorFn)(int acquire, int32_t waitUs, bool *acquired);

struct PollVirtualClock {
  PollVirtualClockFn clock;
  PollVirtualTimerNoticeFn notice;
  PollRemainingTimeFn remaining;
};

void Poll_Setup(uint32_t mode);
// Registers a callback; returns 0. Every refusal is fatal. For timers
// timeOrFd is the delay in microseconds from now, for devices the descriptor.
int Poll_AddCallback(PollClassSet classSet, uint32_t flags, PollerFunction f, void *clientData,
                     PollCallbackType type, int32_t timeOrFd, MXRecLock *lock,
                     int64_t extra = 0);
// Removes the first matching registration; true when one was found.
bool Poll_RemoveCallback(PollClassSet classSet, uint32_t flags, PollerFunction f,
                         void *clientData, PollCallbackType type);
void Poll_Run(bool loop, volatile bool *exitFlag, int cls, int32_t maxWaitUs);

// Work that gathers what a pass produced and does it once: f(clientData)
// runs once, just before the device wait of the pass of a class in
// classSet that is running now (after its main-loop callbacks and timers),
// or, when that pass ends its Poll_Run without waiting, as it returns; a
// registration made during the device callbacks waits for the next pass.
// Of several, the lower rank runs first, then the older. A registration of
// the same function and data that has not run yet stays as it is. False,
// with nothing registered, when the innermost pass running is of no class
// of the set (or none runs): the caller then does the work at once.
bool Poll_CallBeforeWait(PollClassSet classSet, int rank, PollerFunction f, void *clientData);
// Withdraws a registration that has not run yet; true when there was one.
bool Poll_CancelBeforeWait(PollerFunction f, void *clientData);
void Poll_MainLoop(bool loop, volatile bool *exitFlag, int cls);
// What the registrations hold now: entries (one per registration) and list
// nodes (one per class of its set), counted until they are recycled, which
// for a removed or fired one may be some passes later.
struct PollUsage {
  int64_t entries;
  int64_t nodes;
};
PollUsage Poll_GetUsage();
void Poll_Clear();
void Poll_Exit();

int Poll_AddClass(int owner);
void Poll_SetLocking(bool on);
bool Poll_SetVirtualClock(const PollVirtualClock *hooks);
void Poll_SetTimerChangeHook(PollTimerChangeFn hook);
void Poll_SetClockDescriptorHook(PollClockDescriptorFn hook);
void Poll_ServiceDevices(int32_t waitUs);

// The Poll row of the PowerOn module table.
bool Poll_PowerOnInit();
void Poll_PowerOnExit();

void Poll_AddDevice(PollerFunction f, void *clientData, int fd, bool periodic);
bool Poll_RemoveDevice(PollerFunction f, void *clientData, bool periodic);
void Poll_AddDeviceShared(PollerFunction f, void *clientData, int fd, bool periodic);
bool Poll_RemoveDeviceShared(PollerFunction f, void *clientData, bool periodic);
void Poll_AddRealTimer(PollerFunction f, void *clientData, int32_t delayUs, bool periodic,
                       MXRecLock *lock);
bool Poll_RemoveRealTimer(PollerFunction f, void *clientData, bool periodic);
void Poll_AddVirtualTimer(PollerFunction f, void *clientData, int32_t delayUs, bool periodic,
                          MXRecLock *lock);
bool Poll_RemoveVirtualTimer(PollerFunction f, void *clientData, bool periodic);
void Poll_AddClockTimer(PollerFunction f, void *clientData, int32_t delayUs, bool periodic,
                        MXRecLock *lock, int64_t extra);
bool Poll_RemoveClockTimer(PollerFunction f, void *clientData, bool periodic);

// Internal seam around the platform: the monotonic clock and poll(2). Tests
// install their own to see the computed wait or to step time; nullptr
// members (or a nullptr record) restore the real ones.
struct PollPlatform {
  int64_t (*monotonicUs)();
  int (*poll)(struct pollfd *fds, nfds_t count, int timeoutMs);
};
void PollSetPlatform(const PollPlatform *platform);
