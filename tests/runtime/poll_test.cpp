// The Poll loop driven by a stepped clock and a poll(2) that never sleeps:
// timers, removal during a pass, descriptors over real socketpairs, nested
// class passes, the computed wait and the fatal checks.
#include "runtime/poll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "support/log_capture.h"
#include "support/panic_observe.h"

namespace {

// Microseconds, like the delays handed to Poll. It moves only when a test adds to it, so a whole
// pass sees one fixed time and a timer's due moment can be hit to the microsecond.
int64_t fakeNow;
// One entry for each poll(2) call made through the platform, in milliseconds. Tests read the size
// as the number of waits and the last entry as the latest computed wait.
std::vector<int> pollTimeouts;
bool pollFailEbadf;

int64_t FakeClock() { return fakeNow; }

// Records the time-out Poll computed and then only looks, never waits.
int RecordingPoll(struct pollfd *fds, nfds_t count, int timeoutMs) {
  // Stored before the failure branch, so a call that is made to fail is counted as well.
  pollTimeouts.push_back(timeoutMs);
  if (pollFailEbadf) {
    errno = EBADF;
    return -1;
  }
  // The real poll(2) with a zero time-out still reports the true state of the sockets, while time
  // passes only through fakeNow.
  return ::poll(fds, count, 0);
}

// Names in the order their callbacks ran. Record and Act both append here, so the order between
// plain callbacks and acting ones can be compared in one list.
std::vector<std::string> trace;

// Client data for Record. Its address is what a removal has to match, and Record dereferences it,
// so it must live as long as a pass can still run the registration.
struct Named {
  const char *name;
};

void Record(void *data) { trace.push_back(static_cast<Named *>(data)->name); }

class PollTest : public ::testing::Test {
 protected:
  // The fake clock and poll are installed before Poll_Setup, and TearDown undoes the two steps in
  // reverse order, so Poll never runs on the real clock between setup and exit.
  void SetUp() override {
    fakeNow = 1000000;
    pollTimeouts.clear();
    pollFailEbadf = false;
    trace.clear();
    PollPlatform platform = {FakeClock, RecordingPoll};
    PollSetPlatform(&platform);
    Poll_Setup(0);
  }
  void TearDown() override {
    Poll_Exit();
    PollSetPlatform(nullptr);
  }

  // One pass of a class that does not wait.
  static void Pass(int cls = 0) { Poll_Run(false, nullptr, cls, 0); }

  // One-shot unless asked otherwise. The flags chosen here, 0 or POLL_FLAG_PERIODIC, have to be
  // repeated in Poll_RemoveCallback, because a removal with other flags finds nothing.
  static void AddTimer(Named *n, int32_t delay, bool periodic = false,
                       PollClassSet cs = POLL_CS_MAIN) {
    Poll_AddCallback(cs, periodic ? POLL_FLAG_PERIODIC : 0, Record, n, POLL_REALTIME, delay,
                     nullptr);
  }
  // Periodic by default, the opposite of AddTimer, so a plain AddMainLoop(&n) runs in each pass of
  // its classes until it is removed.
  static void AddMainLoop(Named *n, PollClassSet cs = POLL_CS_MAIN, bool periodic = true) {
    Poll_AddCallback(cs, periodic ? POLL_FLAG_PERIODIC : 0, Record, n, POLL_MAIN_LOOP, 0,
                     nullptr);
  }
};

// Tests watch fd[0] and act on fd[1]. A test that closes an end itself must store -1 in its place,
// or the destructor closes that number a second time, when it may already belong to something
// else.
struct SocketPair {
  int fd[2];
  SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
  ~SocketPair() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  // Record never reads this byte, so fd[0] stays readable in all later passes and a periodic
  // reader keeps firing.
  void MakeReadable() { ASSERT_EQ(1, write(fd[1], "x", 1)); }
};

TEST_F(PollTest, OneShotTimerWithDelayZeroRunsOnceInTheNextPass) {
  Named t{"t"};
  AddTimer(&t, 0);
  // Registering a callback does not run it, even when it is due at once.
  EXPECT_TRUE(trace.empty());
  Pass();
  Pass();
  EXPECT_EQ(std::vector<std::string>({"t"}), trace);
}

TEST_F(PollTest, TimersRunInDueOrderAndEqualDueTimesOldestFirst) {
  Named late{"late"}, first{"first"}, second{"second"}, early{"early"};
  AddTimer(&late, 500);
  AddTimer(&first, 100);
  AddTimer(&second, 100);
  AddTimer(&early, 50);
  // One microsecond short of the earliest due time, which is 50 after registration.
  fakeNow += 49;
  Pass();
  EXPECT_TRUE(trace.empty()) << "nothing is due before its time";
  // Now 1049 past registration, so all four are due in the same pass. They must run by due time,
  // 50, 100, 100, 500, and not in the order they were added.
  fakeNow += 1000;
  Pass();
  EXPECT_EQ(std::vector<std::string>({"early", "first", "second", "late"}), trace);
}

TEST_F(PollTest, PeriodicTimerCountsEachPeriodFromThePassThatRanIt) {
  Named p{"p"};
  AddTimer(&p, 10000000, true);
  Pass();
  // The clock is at registration + 9,997,999, which leaves 2001 microseconds to go, one more than
  // the slack.
  fakeNow += 9999999 - 2000;
  Pass();
  EXPECT_TRUE(trace.empty());
  // Within the 2000 microseconds of slack a periodic timer is already due.
  fakeNow += 1;
  Pass();
  EXPECT_EQ(1u, trace.size());
  // Next due: this pass's now + 10 s, not the old due time + 10 s.
  fakeNow += 10000000 - 2001;
  // Again 2001 microseconds before the next due time, now counted from the pass that ran the
  // timer.
  Pass();
  EXPECT_EQ(1u, trace.size());
  // 2000 microseconds are left, so the timer runs. Had the period been counted from the old due
  // time, which lay 2000 after that pass, 4000 would still be left and the count would stay at 1.
  fakeNow += 1;
  Pass();
  EXPECT_EQ(2u, trace.size());
  EXPECT_TRUE(Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Record, &p, POLL_REALTIME));
  fakeNow += 20000000;
  Pass();
  EXPECT_EQ(2u, trace.size());
}

// The delay of 1500 lies within the 2000 microseconds of slack on purpose: a periodic timer would
// already run in the first pass, a one-shot timer has to wait for its full delay.
TEST_F(PollTest, OneShotTimerIsNotRunEarlyByTheSlack) {
  Named t{"t"};
  AddTimer(&t, 1500);
  Pass();
  EXPECT_TRUE(trace.empty());
  fakeNow += 1500;
  Pass();
  EXPECT_EQ(1u, trace.size());
}

// A callback that does something to the loop from inside a pass.
struct Actor {
  const char *name;
  // Called by Act while the pass is under way, so it may add, remove or run a nested pass. What it
  // captures by reference must outlive the registration.
  std::function<void()> act;
};

void Act(void *data) {
  auto *a = static_cast<Actor *>(data);
  // Recorded before the action, so that whatever a nested pass runs appears after this name in the
  // trace.
  trace.push_back(a->name);
  a->act();
}

// The adder is one-shot, so the second pass adds just one name: the callback that it registered
// during the first.
TEST_F(PollTest, RegistrationFromACallbackRunsFromTheNextPass) {
  Named added{"added"};
  Actor adder{"adder", [&] { AddMainLoop(&added); }};
  Poll_AddCallback(POLL_CS_MAIN, 0, Act, &adder, POLL_MAIN_LOOP, 0, nullptr);
  Pass();
  EXPECT_EQ(std::vector<std::string>({"adder"}), trace);
  Pass();
  EXPECT_EQ(std::vector<std::string>({"adder", "added"}), trace);
}

TEST_F(PollTest, SelfRemovalStopsACallbackAndASecondRemovalFindsNothing) {
  std::vector<bool> removed;
  Actor self{"self", nullptr};
  // Set after construction because the lambda needs the address of the object that holds it.
  self.act = [&] {
    // The first removal succeeds although the callback is still running; the second must already
    // see it as gone. The second pass then shows that a periodic callback does not come back after
    // removing itself.
    removed.push_back(
        Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Act, &self, POLL_MAIN_LOOP));
    removed.push_back(
        Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Act, &self, POLL_MAIN_LOOP));
  };
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Act, &self, POLL_MAIN_LOOP, 0, nullptr);
  Pass();
  Pass();
  EXPECT_EQ(std::vector<std::string>({"self"}), trace);
  EXPECT_EQ(std::vector<bool>({true, false}), removed);
}

// Both victims are due in the very pass that removes them: the loop callback comes after the
// killer in the same list, and the timers run after the main-loop callbacks.
TEST_F(PollTest, RemovalDuringAPassKeepsTheVictimFromRunningInThatPass) {
  Named victimTimer{"victimTimer"};
  Named victimLoop{"victimLoop"};
  Actor killer{"killer", [&] {
                 EXPECT_TRUE(Poll_RemoveCallback(POLL_CS_MAIN, 0, Record, &victimTimer,
                                                 POLL_REALTIME));
                 EXPECT_TRUE(Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Record,
                                                 &victimLoop, POLL_MAIN_LOOP));
               }};
  // Main-loop callbacks run oldest first, so the killer runs before its victim.
  Poll_AddCallback(POLL_CS_MAIN, 0, Act, &killer, POLL_MAIN_LOOP, 0, nullptr);
  AddMainLoop(&victimLoop);
  AddTimer(&victimTimer, 0);
  Pass();
  Pass();
  EXPECT_EQ(std::vector<std::string>({"killer"}), trace);
}

// No pass has run yet, so the removal has to find a registration that is still waiting to be
// entered into its class.
TEST_F(PollTest, RemovingAPendingRegistrationBeforeItsFirstPass) {
  Named n{"n"};
  AddTimer(&n, 0);
  EXPECT_TRUE(Poll_RemoveCallback(POLL_CS_MAIN, 0, Record, &n, POLL_REALTIME));
  EXPECT_FALSE(Poll_RemoveCallback(POLL_CS_MAIN, 0, Record, &n, POLL_REALTIME));
  Pass();
  EXPECT_TRUE(trace.empty());
}

// Each of the three attempts differs from the registration in one point: flags, client data,
// function. The timer survives them all and still runs.
TEST_F(PollTest, RemovalMatchesFlagsFunctionAndClientDataExactly) {
  Named n{"n"}, other{"other"};
  AddTimer(&n, 0);
  EXPECT_FALSE(Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Record, &n, POLL_REALTIME));
  EXPECT_FALSE(Poll_RemoveCallback(POLL_CS_MAIN, 0, Record, &other, POLL_REALTIME));
  EXPECT_FALSE(Poll_RemoveCallback(POLL_CS_MAIN, 0, Act, &n, POLL_REALTIME));
  Pass();
  EXPECT_EQ(1u, trace.size());
}

TEST_F(PollTest, PeriodicDeviceRunsWhileReadableAndOneShotDeviceOnce) {
  SocketPair a, b;
  Named periodic{"periodic"}, once{"once"};
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Record, &periodic,
                   POLL_DEVICE, a.fd[0], nullptr);
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_READ, Record, &once, POLL_DEVICE, b.fd[0], nullptr);
  Pass();
  EXPECT_TRUE(trace.empty()) << "nothing readable yet";
  a.MakeReadable();
  b.MakeReadable();
  Pass();
  Pass();
  Pass();
  // The byte is never read, so the periodic reader fires in all three passes, while the one-shot
  // reader is gone after the first.
  EXPECT_EQ(3, std::count(trace.begin(), trace.end(), "periodic"));
  EXPECT_EQ(1, std::count(trace.begin(), trace.end(), "once"));
}

TEST_F(PollTest, WriterRunsOnWritableAndReaderOnHangUp) {
  SocketPair s;
  Named reader{"reader"}, writer{"writer"};
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_WRITE, Record, &writer, POLL_DEVICE, s.fd[0],
                   nullptr);
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Record, &reader,
                   POLL_DEVICE, s.fd[0], nullptr);
  // A fresh socket has room to write but nothing to read, so only the writer runs, and being
  // one-shot it is then gone.
  Pass();
  EXPECT_EQ(std::vector<std::string>({"writer"}), trace);
  // Closing the peer makes fd[0] report a hang-up. No data was ever sent, so this alone has to
  // wake the reader.
  close(s.fd[1]);
  s.fd[1] = -1;
  Pass();
  EXPECT_EQ(std::vector<std::string>({"writer", "reader"}), trace);
}

TEST_F(PollTest, DeviceRemovedDuringAPassIsLoggedAndNoDeviceRunsUntilTheNextPass) {
  SocketPair a, b;
  Named victim{"victim"}, survivor{"survivor"};
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Record, &victim,
                   POLL_DEVICE, a.fd[0], nullptr);
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Record, &survivor,
                   POLL_DEVICE, b.fd[0], nullptr);
  // Enters both devices into class 0 before they are readable, so the removal below meets a
  // descriptor row that already exists.
  Pass();
  a.MakeReadable();
  b.MakeReadable();
  Actor killer{"killer", [&] {
                 EXPECT_TRUE(Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ,
                                                 Record, &victim, POLL_DEVICE));
               }};
  // A timer runs before the pass looks at its descriptors, so the victim disappears between the
  // start of the pass and its wait.
  Poll_AddCallback(POLL_CS_MAIN, 0, Act, &killer, POLL_REALTIME, 0, nullptr);
  LogCapture log;
  // Drops the count from the earlier pass, so that the size checked below belongs to this run
  // alone.
  pollTimeouts.clear();
  Poll_Run(false, nullptr, 0, 1000000);
  // The survivor was readable too, but is put off: after a device removal the rows no longer match
  // the registrations until the next pass has rebuilt them.
  EXPECT_EQ(std::vector<std::string>({"killer"}), trace);
  EXPECT_EQ(1u, log.Count("POLL device deleted\n"));
  EXPECT_EQ(1u, pollTimeouts.size()) << "the pass still waits";
  Pass();
  EXPECT_EQ(std::vector<std::string>({"killer", "survivor"}), trace);
}

TEST_F(PollTest, DeviceWithoutReadOrWriteBitIsAReaderAndRemovableWithTheSameFlags) {
  SocketPair s;
  Named n{"n"};
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Record, &n, POLL_DEVICE, s.fd[0], nullptr);
  s.MakeReadable();
  Pass();
  EXPECT_EQ(1u, trace.size());
  // The flags are given as they were at registration, without the read bit, and must still match.
  EXPECT_TRUE(Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Record, &n, POLL_DEVICE));
  Pass();
  EXPECT_EQ(1u, trace.size());
}

TEST_F(PollTest, DeviceWrappersAddAndRemove) {
  SocketPair s;
  Named n{"n"};
  Poll_AddDevice(Record, &n, s.fd[0], true);
  s.MakeReadable();
  Pass();
  EXPECT_EQ(1u, trace.size());
  // The last argument is part of the match: the device was added as periodic, so asking for a
  // one-shot device finds nothing.
  EXPECT_FALSE(Poll_RemoveDevice(Record, &n, false));
  EXPECT_TRUE(Poll_RemoveDevice(Record, &n, true));
  Pass();
  EXPECT_EQ(1u, trace.size());

  Named t{"t"};
  Poll_AddRealTimer(Record, &t, 5000, true, nullptr);
  EXPECT_TRUE(Poll_RemoveRealTimer(Record, &t, true));
}

// A device in classes 0 and 2, removed through class 0 alone: class 2 must
// forget it too, or its descriptor row outlives the entry and, once the entry
// is recycled for another registration, runs that one's callback.
TEST_F(PollTest, RemovalThroughFewerClassesForgetsTheDeviceInEveryClass) {
  SocketPair a, b;
  Named x{"x"}, y{"y"}, t{"t"};
  const uint32_t flags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;
  Poll_AddCallback(POLL_CS_MAIN_AND_SHARED, flags, Record, &x, POLL_DEVICE, a.fd[0], nullptr);
  // One pass of each class enters the device into both, so that both hold a descriptor row for it.
  Pass();
  Pass(2);
  EXPECT_TRUE(Poll_RemoveCallback(POLL_CS_MAIN, flags, Record, &x, POLL_DEVICE));
  EXPECT_FALSE(Poll_RemoveCallback(PollClassSetOf(2), flags, Record, &x, POLL_DEVICE))
      << "removed from every class it was registered in";
  // Another removal in class 2 has it clean up; the entry is then free.
  AddTimer(&t, 1000000, false, PollClassSetOf(2));
  Pass(2);
  EXPECT_TRUE(Poll_RemoveCallback(PollClassSetOf(2), 0, Record, &t, POLL_REALTIME));
  Pass();
  Pass(2);
  // A new registration takes the recycled entry.
  Poll_AddCallback(POLL_CS_MAIN, flags, Record, &y, POLL_DEVICE, b.fd[0], nullptr);
  Pass();
  // x's socket becomes readable now that y owns the recycled entry. A row left behind in class 2
  // would find it ready and run y's callback, which would show up as "y" in the trace.
  a.MakeReadable();
  Pass(2);
  Pass(2);
  // The message is evaluated only when the check fails, and then the trace has a first element.
  EXPECT_TRUE(trace.empty()) << trace.front();
  // The counterpart: y's own socket must still reach y through class 0.
  b.MakeReadable();
  Pass();
  EXPECT_EQ(std::vector<std::string>({"y"}), trace);
}

// Registration and removal through different class sets: a removal finds the
// registration through any class it shares with it, and nothing otherwise.
TEST_F(PollTest, RemovalThroughAnotherClassSet) {
  SocketPair a;
  Named x{"x"};
  const uint32_t flags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;
  struct Case {
    PollClassSet added, removedThrough;
    bool found;
  };
  // In order: {0} and {2} share nothing; {0} and {0, 2} share class 0; {0, 2} and {2} share class
  // 2; {0, 2} and {0, 1} share class 0.
  const Case cases[] = {
      {POLL_CS_MAIN, PollClassSetOf(2), false},
      {POLL_CS_MAIN, POLL_CS_MAIN_AND_SHARED, true},
      {POLL_CS_MAIN_AND_SHARED, PollClassSetOf(2), true},
      {POLL_CS_MAIN_AND_SHARED, POLL_CS_MAIN_AND_NESTED, true},
  };
  for (const Case &c : cases) {
    Poll_AddCallback(c.added, flags, Record, &x, POLL_DEVICE, a.fd[0], nullptr);
    // Runs all three classes so that the registration is entered wherever it belongs before the
    // removal is tried.
    for (int cls = 0; cls < 3; cls++) Pass(cls);
    EXPECT_EQ(c.found, Poll_RemoveCallback(c.removedThrough, flags, Record, &x, POLL_DEVICE))
        << std::hex << c.added << " " << c.removedThrough;
    // Nothing was removed, so the registration must still be alive and removable through its own
    // set. This also leaves the next case an empty start.
    if (!c.found) {
      EXPECT_TRUE(Poll_RemoveCallback(c.added, flags, Record, &x, POLL_DEVICE));
    }
    EXPECT_FALSE(Poll_RemoveCallback(c.added, flags, Record, &x, POLL_DEVICE));
  }
  // The socket was never readable during the cases. Making it so now exposes a descriptor row that
  // outlived its removal in one of the classes.
  a.MakeReadable();
  for (int cls = 0; cls < 3; cls++) Pass(cls);
  EXPECT_TRUE(trace.empty());
}

TEST_F(PollTest, OneShotDeviceInTwoClassesFiresOnceAndReRegistersAfterRecycling) {
  SocketPair a;
  Named once{"once"};
  Poll_AddCallback(POLL_CS_MAIN_AND_SHARED, POLL_FLAG_READ, Record, &once, POLL_DEVICE, a.fd[0],
                   nullptr);
  Pass();
  Pass(2);
  a.MakeReadable();
  // Class 2 sees the socket first and fires the callback. The passes of class 0 and class 2 after
  // it must find the registration ended, though the byte is still unread.
  Pass(2);
  Pass();
  Pass(2);
  EXPECT_EQ(std::vector<std::string>({"once"}), trace);
  EXPECT_FALSE(Poll_RemoveCallback(POLL_CS_MAIN_AND_SHARED, POLL_FLAG_READ, Record, &once,
                                   POLL_DEVICE));
  // Registered again (on the recycled entry), in class 0 only this time.
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_READ, Record, &once, POLL_DEVICE, a.fd[0], nullptr);
  // If class 2 kept anything from the first registration, the reused entry would fire here instead
  // of in class 0.
  Pass(2);
  EXPECT_EQ(1u, trace.size()) << "class 2 no longer holds it";
  Pass();
  EXPECT_EQ(std::vector<std::string>({"once", "once"}), trace);
}

// Registrations that end (one-shot timers that fire, callbacks removed)
// in a set with a class that never runs, or seldom does: what Poll holds
// after 10,000 of them is where it was after 100 (bounded by the live
// registrations, not by how many came and went), and the live ones still
// run when that class finally does.
struct ChurnCase {
  // The set that all registrations of a case go into: class 0, which runs every round, and
  // otherClass.
  PollClassSet set;
  int otherClass;
  int otherEvery;  // a pass of the other class every this many rounds; 0 never
};

TEST_F(PollTest, EndedRegistrationsInClassesThatDoNotRunAreRecycled) {
  // In the first case class 3 does not run until the loop is over. In the second, class 1 runs at
  // rounds 3000, 6000 and 9000.
  const ChurnCase cases[] = {
      {PollClassSetOf(0) | PollClassSetOf(3), 3, 0},
      {POLL_CS_MAIN_AND_NESTED, 1, 3000},
  };
  for (const ChurnCase &c : cases) {
    SCOPED_TRACE(c.otherClass);
    // Drops what the previous case left, such as its live callback, so that the counts start low
    // again.
    Poll_Clear();
    Named live{"live"}, once{"once"}, gone{"gone"};
    AddMainLoop(&live, c.set);
    // The highest counts seen in rounds 1 to 100; from round 101 on they are the yardstick and no
    // longer change.
    PollUsage most = {0, 0};
    int ran = 0;
    for (int round = 1; round <= 10000; round++) {
      // The two ways a registration can end: this one-shot timer fires in the round's own pass,
      // and the periodic loop callback below is removed after it.
      AddTimer(&once, 0, false, c.set);
      AddMainLoop(&gone, c.set);
      trace.clear();
      Pass();
      ASSERT_TRUE(Poll_RemoveCallback(c.set, POLL_FLAG_PERIODIC, Record, &gone, POLL_MAIN_LOOP));
      // The trace is cleared every round, so this adds 1 for each timer that fired and comes to
      // 10,000 if none was lost or run twice.
      ran += static_cast<int>(std::count(trace.begin(), trace.end(), "once"));
      if (c.otherEvery != 0 && round % c.otherEvery == 0) Pass(c.otherClass);
      PollUsage now = Poll_GetUsage();
      if (round <= 100) {
        most.entries = std::max(most.entries, now.entries);
        most.nodes = std::max(most.nodes, now.nodes);
      } else if (now.entries > 2 * most.entries || now.nodes > 2 * most.nodes) {
        // Recycling comes in batches: twice the first rounds' most is room
        // enough, and what grows with the rounds passes it long before the end.
        ADD_FAILURE() << "round " << round << ": " << now.entries << " entries and " << now.nodes
                      << " nodes held, at most " << most.entries << " and " << most.nodes
                      << " in the first 100 rounds";
        break;
      }
    }
    EXPECT_EQ(10000, ran);
    // The live callback survived the recycling around it; the ended ones
    // do not run in the other class.
    trace.clear();
    // For class 3 this is the first pass at all: 20,000 ended registrations once named it, and
    // only the live one may run.
    Pass(c.otherClass);
    EXPECT_EQ(std::vector<std::string>({"live"}), trace);
  }
}

TEST_F(PollTest, NestedClassOnePassRunsNoClassZeroCallbacks) {
  SocketPair zero, one;
  Named loop0{"loop0"}, timer0{"timer0"}, dev0{"dev0"};
  Named loop01{"loop01"}, dev01{"dev01"};
  // Runs a class 1 pass in the middle of a class 0 pass, as code that waits inside a callback
  // would.
  Actor nester{"nester", [] { Poll_Run(false, nullptr, 1, 0); }};
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Act, &nester, POLL_MAIN_LOOP, 0, nullptr);
  AddMainLoop(&loop0);
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Record, &dev0,
                   POLL_DEVICE, zero.fd[0], nullptr);
  AddMainLoop(&loop01, POLL_CS_MAIN_AND_NESTED);
  Poll_AddCallback(POLL_CS_MAIN_AND_NESTED, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Record, &dev01,
                   POLL_DEVICE, one.fd[0], nullptr);
  // Called directly at first, without the nester. It also enters loop01 and dev01 into class 1.
  Pass(1);
  EXPECT_EQ(std::vector<std::string>({"loop01"}), trace) << "nothing readable yet";
  zero.MakeReadable();
  one.MakeReadable();
  trace.clear();
  Pass(1);
  // dev0 is readable as well but belongs to class 0 alone, so a class 1 pass must leave it
  // untouched.
  EXPECT_EQ(std::vector<std::string>({"loop01", "dev01"}), trace);
  // A class-0 timer that is due while the nested pass runs waits for class 0.
  AddTimer(&timer0, 0);
  trace.clear();
  Pass();
  // The nester's class 1 pass yields loop01 and dev01. Class 0 then goes on with loop0, loop01
  // again since it is in both sets, the timer and at last the devices. dev01 comes before dev0
  // although dev0 was registered first, so a change in row order shows up here.
  std::vector<std::string> expected = {"nester", "loop01", "dev01",  "loop0",
                                       "loop01", "timer0", "dev01", "dev0"};
  EXPECT_EQ(expected, trace);
}

TEST_F(PollTest, WaitIsTheMaximumWithoutTimersAndRoundedUpToTheNextTimer) {
  Poll_MainLoop(false, nullptr, 0);
  ASSERT_EQ(1u, pollTimeouts.size());
  // Milliseconds: with no timer to wait for, Poll_MainLoop waits one second at most.
  EXPECT_EQ(1000, pollTimeouts[0]);

  Named t{"t"};
  AddTimer(&t, 300);
  Poll_MainLoop(false, nullptr, 0);
  ASSERT_EQ(2u, pollTimeouts.size());
  // Rounding down would give a time-out of 0, and the loop would spin until the timer is due.
  EXPECT_EQ(1, pollTimeouts[1]) << "300 microseconds wait 1 millisecond";

  Named far{"far"};
  // With the near timer still registered, the wait would stay at 1 and the cap could not be seen.
  Poll_RemoveCallback(POLL_CS_MAIN, 0, Record, &t, POLL_REALTIME);
  AddTimer(&far, 5000000);
  Poll_MainLoop(false, nullptr, 0);
  EXPECT_EQ(1000, pollTimeouts.back()) << "never beyond the maximum";

  // The far timer is due 5,000,000 after its registration, so 1500 microseconds are left, which
  // round up to 2 milliseconds.
  fakeNow += 4998500;
  Poll_Run(false, nullptr, 0, 1000000);
  EXPECT_EQ(2, pollTimeouts.back());
}

TEST_F(PollTest, NoWaitAndNoDescriptorsSkipsPoll) {
  Pass();
  // With nothing to watch and no time to wait, a poll(2) call would have no purpose, so none may
  // be made.
  EXPECT_TRUE(pollTimeouts.empty());
  SocketPair s;
  Named n{"n"};
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Record, &n, POLL_DEVICE, s.fd[0], nullptr);
  Pass();
  // One descriptor is enough to need the call, but the time-out stays 0 because Pass does not
  // wait.
  EXPECT_EQ(std::vector<int>({0}), pollTimeouts);
}

TEST_F(PollTest, WaitOfAClassCountsOnlyItsOwnTimers) {
  Named t{"t"};
  AddTimer(&t, 300);
  Poll_MainLoop(false, nullptr, 1);
  // The timer due in 300 microseconds is in class 0 only. Class 1 cannot run it, so it must not
  // shorten that class's wait.
  EXPECT_EQ(1000, pollTimeouts.back());
}

TEST_F(PollTest, ExitFlagAlreadySetRunsNothing) {
  Named n{"n"};
  AddMainLoop(&n);
  LogCapture log;
  volatile bool exitFlag = true;
  // The flag is looked at before the first pass, so neither callbacks nor a wait take place.
  Poll_Run(true, &exitFlag, 0, 1000000);
  EXPECT_TRUE(trace.empty());
  EXPECT_TRUE(pollTimeouts.empty());
  EXPECT_TRUE(log.Contains("Poll: Asked to return before even starting!\n"));
}

TEST_F(PollTest, ExitFlagSetByACallbackEndsTheLoop) {
  volatile bool exitFlag = false;
  int passes = 0;
  Actor stopper{"stopper", [&] {
                  if (++passes == 3) exitFlag = true;
                }};
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Act, &stopper, POLL_MAIN_LOOP, 0, nullptr);
  // Passes 1 and 2 each end in a wait. The third sets the flag in its main-loop callback, and the
  // loop tests the flag again before waiting, hence two time-outs for three passes.
  Poll_Run(true, &exitFlag, 0, 1000000);
  EXPECT_EQ(3, passes);
  EXPECT_EQ(2u, pollTimeouts.size()) << "the third pass stops before its wait";
}

TEST_F(PollTest, ClearDropsEveryRegistration) {
  Named n{"n"}, t{"t"};
  AddMainLoop(&n);
  Pass();
  // Left waiting to be entered, while n has already been through a pass: Poll_Clear has to drop
  // both kinds.
  AddTimer(&t, 0);
  Poll_Clear();
  Pass();
  EXPECT_EQ(std::vector<std::string>({"n"}), trace);
  // The same function and data can be registered afresh after the clear.
  AddMainLoop(&n);
  Pass();
  EXPECT_EQ(std::vector<std::string>({"n", "n"}), trace);
}

// A second clock, independent of fakeNow, so that a test can advance one of them and hold the
// other.
int64_t virtualNow;
int64_t VirtualClock() { return virtualNow; }
// Due times reported by the timer-change hook, where 0 means that no virtual timer is registered.
std::vector<int64_t> timerChanges;
void TimerChange(int64_t due) { timerChanges.push_back(due); }

TEST_F(PollTest, VirtualTimersRunOnTheVirtualClockInClassZero) {
  virtualNow = 100;
  PollVirtualClock hooks = {VirtualClock, nullptr, nullptr};
  ASSERT_TRUE(Poll_SetVirtualClock(&hooks));
  timerChanges.clear();
  Poll_SetTimerChangeHook(TimerChange);
  Named v{"v"};
  Poll_AddVirtualTimer(Record, &v, 50, false, nullptr);
  // Two reports since the list was cleared: 0 for no timer, then 100 + 50 = 150 once the timer is
  // in.
  EXPECT_EQ(std::vector<int64_t>({0, 150}), timerChanges);
  Pass();
  EXPECT_TRUE(trace.empty());
  // fakeNow stays where it was, so it is the virtual clock alone that makes the timer due.
  virtualNow = 150;
  Pass();
  EXPECT_EQ(1u, trace.size());
  EXPECT_EQ(0, timerChanges.back()) << "no virtual timer is left";
}

TEST_F(PollTest, VirtualClockHooksMustComeComplete) {
  PollVirtualClock noClock = {nullptr, nullptr, nullptr};
  EXPECT_FALSE(Poll_SetVirtualClock(&noClock));
  // The third hook without the second is refused, while the clock alone and all three together are
  // accepted in the neighbouring tests.
  PollVirtualClock half = {VirtualClock, nullptr, [](int64_t, int64_t) -> int64_t { return 0; }};
  EXPECT_FALSE(Poll_SetVirtualClock(&half));
}

int64_t askedExtra;
// Poll asks this when a clock timer's real time is up. It answers that 40 virtual microseconds
// remain and keeps the extra value to show that it was passed through.
int64_t RemainingVirtual(int64_t extra, int64_t) {
  askedExtra = extra;
  return 40;
}
// Two entries for each notice: the timer's extra value, then the virtual time.
std::vector<int64_t> notices;
void Notice(int64_t extra, int64_t, int64_t vnow) {
  notices.push_back(extra);
  notices.push_back(vnow);
}

TEST_F(PollTest, ClockTimerWithVirtualTimeLeftMovesToTheVirtualList) {
  virtualNow = 1000;
  PollVirtualClock hooks = {VirtualClock, Notice, RemainingVirtual};
  ASSERT_TRUE(Poll_SetVirtualClock(&hooks));
  notices.clear();
  Named c{"c"};
  Poll_AddClockTimer(Record, &c, 100, false, nullptr, 77);
  // The real delay of 100 is over, so Poll asks for the remaining virtual time, gets 40 and sets
  // the timer to 1000 + 40 = 1040 on the virtual clock.
  fakeNow += 100;
  Pass();
  EXPECT_EQ(77, askedExtra);
  EXPECT_TRUE(trace.empty()) << "40 virtual microseconds are still to go";
  virtualNow = 1039;
  Pass();
  EXPECT_TRUE(trace.empty());
  virtualNow = 1040;
  Pass();
  EXPECT_EQ(1u, trace.size());
  // One notice for the timer, carrying its extra value 77 and the virtual time at which it ran.
  EXPECT_EQ(std::vector<int64_t>({77, 1040}), notices);
  EXPECT_FALSE(Poll_RemoveClockTimer(Record, &c, false)) << "a fired timer is gone";
}

// The PowerOn exit drops the clock hooks but keeps a clock timer registered
// without the power-off flag: it then runs as a plain real-time timer.
TEST_F(PollTest, ClockTimerOutlivingItsHooksRunsAsARealTimeTimer) {
  virtualNow = 1000;
  PollVirtualClock hooks = {VirtualClock, Notice, RemainingVirtual};
  ASSERT_TRUE(Poll_SetVirtualClock(&hooks));
  Named c{"c"};
  Poll_AddCallback(POLL_CS_MAIN, 0, Record, &c, POLL_CLOCKTIMER, 100, nullptr, 77);
  // Enters the timer into class 0 while the hooks are still set.
  Pass();
  Poll_PowerOnExit();
  fakeNow += 100;
  Pass();
  // virtualNow never moved, so a timer sent to the virtual list would still be waiting. Running
  // now shows that the remaining time was not asked for.
  EXPECT_EQ(std::vector<std::string>({"c"}), trace);
}

// The clock-descriptor hook says whether it acquired something; exactly
// what it acquired is released again, whatever descriptor it returned.
struct ClockHookCase {
  // What the hook returns on acquiring, and independently of it whether it reports something to
  // release; a case with fd -1 can still have acquired.
  int fd;
  bool acquired;
};
ClockHookCase clockCase;
// The acquire argument of each call: 1 to acquire, 0 to release. A balanced wait therefore reads
// {1, 0}.
std::vector<int> clockCalls;
int ClockDescriptorHook(int acquire, int32_t, bool *acquired) {
  clockCalls.push_back(acquire);
  // A release call leaves the acquired pointer alone.
  if (acquire == 0) {
    return 0;
  }
  *acquired = clockCase.acquired;
  return clockCase.fd;
}

TEST_F(PollTest, ClockDescriptorIsReleasedExactlyWhenAcquired) {
  SocketPair s;
  const ClockHookCase cases[] = {{s.fd[0], true}, {s.fd[0], false}, {-1, true}, {-1, false}};
  Poll_SetClockDescriptorHook(ClockDescriptorHook);
  for (const ClockHookCase &cc : cases) {
    clockCase = cc;
    clockCalls.clear();
    // A maximum wait above zero, so that the pass has a wait for which to ask the hook.
    Poll_Run(false, nullptr, 0, 5000);
    std::vector<int> expected = cc.acquired ? std::vector<int>{1, 0} : std::vector<int>{1};
    EXPECT_EQ(expected, clockCalls) << "fd " << cc.fd << " acquired " << cc.acquired;
  }
  // The hook is global to Poll, and clockCase may name a descriptor that is closed once the socket
  // pair goes out of scope.
  Poll_SetClockDescriptorHook(nullptr);
}

TEST_F(PollTest, ServiceDevicesServesClassTwo) {
  SocketPair s;
  Named shared{"shared"}, loop{"loop"};
  AddMainLoop(&loop);
  Poll_AddDeviceShared(Record, &shared, s.fd[0], true);
  s.MakeReadable();
  Pass(2);  // enters the registration into class 2
  trace.clear();
  Poll_ServiceDevices(0);
  // Class 0's loop callback is registered but not yet entered, and servicing does not enter it.
  EXPECT_EQ(std::vector<std::string>({"shared"}), trace)
      << "class 0's main loop is not entered before a class-0 pass";
  Pass();
  trace.clear();
  Poll_ServiceDevices(0);
  // After a class 0 pass the service call runs that class's main-loop callbacks too, and then the
  // shared devices.
  EXPECT_EQ(std::vector<std::string>({"loop", "shared"}), trace);
  EXPECT_TRUE(Poll_RemoveDeviceShared(Record, &shared, true));
}

// Class 2 runs only through Poll_ServiceDevices, so that call alone must
// take new shared devices in and let go of removed ones.
TEST_F(PollTest, ServiceDevicesTakesNewDevicesAndDropsRemovedOnes) {
  SocketPair a, b;
  Named first{"first"}, second{"second"};
  Poll_AddDeviceShared(Record, &first, a.fd[0], true);
  a.MakeReadable();
  Poll_ServiceDevices(0);
  EXPECT_EQ(std::vector<std::string>({"first"}), trace) << "a new device is served at once";

  LogCapture log;
  EXPECT_TRUE(Poll_RemoveDeviceShared(Record, &first, true));
  // Added before the next service call, which therefore has one device to drop and one to take in.
  Poll_AddDeviceShared(Record, &second, b.fd[0], true);
  b.MakeReadable();
  trace.clear();
  Poll_ServiceDevices(0);
  Poll_ServiceDevices(0);
  EXPECT_EQ(std::vector<std::string>({"second", "second"}), trace);
  // The removal happened outside a pass, so the service call must clear the old row before it
  // looks at the descriptors. Otherwise it would meet a deleted device and log it.
  EXPECT_FALSE(log.Contains("POLL device deleted")) << log.Text();
  EXPECT_TRUE(Poll_RemoveDeviceShared(Record, &second, true));
}

// Fatal checks. The dump and the check's text reach standard error through
// the panic observer.
using PollDeathTest = PollTest;

// The panic observer also turns the core dump off.
#define EXPECT_FATAL(statement, regex) \
  EXPECT_EXIT(                         \
      {                                \
        PanicObserve_Start();          \
        statement;                     \
      },                               \
      ::testing::ExitedWithCode(1), regex)

// The check may trip at a registration or in the pass that enters them: either ends the child with
// status 1 and the ASSERT text.
TEST_F(PollDeathTest, SixtyThirdDescriptorIsFatal) {
  EXPECT_EXIT(
      {
        PanicObserve_Start();
        std::vector<int> fds;
        Named n{"n"};
        for (int i = 0; i < 63; i++) {
          int fd = open("/dev/null", O_RDONLY);
          Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Record, &n, POLL_DEVICE, fd,
                           nullptr);
        }
        Pass();
      },
      ::testing::ExitedWithCode(1), "ASSERT");
}

// The descriptor is closed while its registration stays. The output must name the bad row first,
// then dump the class with its callbacks and rows, and end in the failed check. Status 3 keeps a
// failed pipe call apart from the expected exit.
TEST_F(PollDeathTest, ClosedRegisteredDescriptorIsFatalAfterTheClassDump) {
  EXPECT_EXIT(
      {
        PanicObserve_Start();
        int fds[2];
        if (pipe(fds) != 0) _exit(3);
        Named n{"n"};
        Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Record, &n, POLL_DEVICE, fds[0],
                         nullptr);
        close(fds[0]);
        Pass();
      },
      ::testing::ExitedWithCode(1),
      "POLL invalid fds\\[0\\].*POLL class 0.*POLL func .* flags 0x5 fd [0-9]+ deleted 0 bad"
      ".*POLL c->fds\\[0\\] [0-9]+ 0x1 r-.*ASSERT");
}

// The socket itself is open and valid, so the EBADF handed back by RecordingPoll is the sole cause
// of the dump and the exit.
TEST_F(PollDeathTest, PollFailingWithEbadfIsFatalAfterTheDump) {
  EXPECT_EXIT(
      {
        PanicObserve_Start();
        SocketPair s;
        Named n{"n"};
        Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Record, &n, POLL_DEVICE, s.fd[0],
                         nullptr);
        pollFailEbadf = true;
        Pass();
      },
      ::testing::ExitedWithCode(1), "POLL class 0.*POLL fd\\[0\\] [0-9]+\n.*ASSERT");
}

TEST_F(PollDeathTest, ClosedDescriptorWhoseCallbackWasRemovedThisPassIsNotFatal) {
  SocketPair s;
  // A duplicate, so that closing it inside the callback leaves the socket pair's own end for its
  // destructor.
  int fd = dup(s.fd[0]);
  Named n{"n"};
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Record, &n, POLL_DEVICE, fd, nullptr);
  Pass();
  // Removal and close happen after the pass began and before its wait. The row still holds the
  // closed number, and Poll has to skip it as deleted rather than treat it as an invalid
  // descriptor.
  Actor closer{"closer", [&] {
                 Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Record, &n, POLL_DEVICE);
                 close(fd);
               }};
  Poll_AddCallback(POLL_CS_MAIN, 0, Act, &closer, POLL_MAIN_LOOP, 0, nullptr);
  LogCapture log;
  Pass();
  Pass();
  EXPECT_EQ(std::vector<std::string>({"closer"}), trace);
  EXPECT_TRUE(log.Contains("POLL device deleted\n"));
}

TEST_F(PollDeathTest, RefusedRegistrationsAreFatal) {
  Named n{"n"};
  // A period within the slack would make the timer due again at once.
  EXPECT_FATAL(AddTimer(&n, 2000, true), "ASSERT");
  EXPECT_FATAL(AddTimer(&n, -1), "ASSERT");
  EXPECT_FATAL(AddMainLoop(&n, POLL_CS_BIT), "ASSERT");
  EXPECT_FATAL(Poll_AddCallback(POLL_CS_MAIN, 0, Record, &n, static_cast<PollCallbackType>(4),
                                0, nullptr),
               "ASSERT");
  // No virtual clock has been set in this test, so a virtual timer would have nothing to run on.
  EXPECT_FATAL(Poll_AddVirtualTimer(Record, &n, 10, false, nullptr), "ASSERT");
  // The returned value is the class number; the argument does not choose it.
  int owned = Poll_AddClass(7);
  EXPECT_FATAL(AddMainLoop(&n, POLL_CS_MAIN | PollClassSetOf(owned), false), "ASSERT");
  // The added class on its own is accepted. This runs in the test process itself, while the
  // refused calls each end in a child and leave nothing behind here.
  AddMainLoop(&n, PollClassSetOf(owned), false);
}

TEST_F(PollDeathTest, PeriodicTimerJustAboveTheSlackIsAccepted) {
  Named n{"n"};
  // The smallest period allowed. With 2001 to go the first pass does not run it; one microsecond
  // later 2000 are left and it is due.
  AddTimer(&n, 2001, true);
  Pass();
  fakeNow += 1;
  Pass();
  EXPECT_EQ(1u, trace.size());
}

TEST_F(PollDeathTest, LockingModeIsNotAvailable) {
  // Turning locking off is accepted and returns; only turning it on ends the program.
  Poll_SetLocking(false);
  EXPECT_FATAL(Poll_SetLocking(true), "NOT_IMPLEMENTED");
}

TEST_F(PollDeathTest, ThirtySecondClassIsFatal) {
  // Fills the remaining class numbers, which are handed out in ascending order, so that the next
  // request has none left.
  for (int i = POLL_START_CLASSES; i < POLL_MAX_CLASSES; i++) {
    EXPECT_EQ(i, Poll_AddClass(i));
  }
  EXPECT_FATAL(Poll_AddClass(99), "ASSERT");
  // The PowerOn exit takes the added classes down again.
  Poll_PowerOnExit();
  // Numbering starts again at the first free class, whatever argument is given.
  EXPECT_EQ(POLL_START_CLASSES, Poll_AddClass(5));
}

// Work gathered for the end of a pass: it runs after the pass's main-loop
// callbacks and timers and before its wait, lower rank first, once however
// often it was registered; a registration from the device callbacks waits
// for the next wait, or for the loop's return.
struct EndWork {
  const char *name;
  // How many poll(2) calls had been made when the work ran, which tells on which side of a wait it
  // fell.
  size_t pollsBefore = 0;
};
// Holds pointers, so work that runs twice appears twice but shows the pollsBefore of its latest
// run. The fixture does not clear this list; each test does.
std::vector<EndWork *> endRan;

void RecordEnd(void *data) {
  auto *w = static_cast<EndWork *>(data);
  w->pollsBefore = pollTimeouts.size();
  endRan.push_back(w);
}

TEST_F(PollTest, BeforeWaitRunsByRankBetweenThePassAndItsWait) {
  endRan.clear();
  // Static because the lambdas below are passed as plain function pointers and so cannot capture.
  static EndWork late{"late"}, early{"early"}, second{"second"};
  // Outside a pass there is no wait to run before, so the request is refused.
  EXPECT_FALSE(Poll_CallBeforeWait(POLL_CS_MAIN, 0, RecordEnd, &early));
  Named timer{"timer"}, device{"device"};
  SocketPair sp;
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Record, &device,
                   POLL_DEVICE, sp.fd[0], nullptr);
  Poll_AddCallback(POLL_CS_MAIN, 0, [](void *) {
    trace.push_back("register");
    EXPECT_TRUE(Poll_CallBeforeWait(POLL_CS_MAIN, 1, RecordEnd, &late));
    EXPECT_TRUE(Poll_CallBeforeWait(POLL_CS_MAIN, 0, RecordEnd, &early));
    EXPECT_TRUE(Poll_CallBeforeWait(POLL_CS_MAIN, 0, RecordEnd, &second));
    // The same work a second time: it must neither run twice nor be refused.
    EXPECT_TRUE(Poll_CallBeforeWait(POLL_CS_MAIN, 1, RecordEnd, &late));
  }, nullptr, POLL_MAIN_LOOP, 0, nullptr);
  AddTimer(&timer, 0);
  Pass();
  // Four requests, three runs. Rank 0 comes first, in the order registered, then rank 1, although
  // "late" was asked for before the others.
  ASSERT_EQ(3u, endRan.size());
  EXPECT_STREQ("early", endRan[0]->name);
  EXPECT_STREQ("second", endRan[1]->name);
  EXPECT_STREQ("late", endRan[2]->name);
  EXPECT_EQ(std::vector<std::string>({"register", "timer"}), trace);
  // All of them before the pass's one poll(2).
  EXPECT_EQ(0u, late.pollsBefore);
  EXPECT_EQ(1u, pollTimeouts.size());
  Pass();
  Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Record, &device,
                      POLL_DEVICE);
  // The second pass did not repeat the work: a request lasts for one run.
  EXPECT_EQ(3u, endRan.size());
}

TEST_F(PollTest, BeforeWaitFromADeviceCallbackRunsBeforeTheNextWaitOrAtTheReturn) {
  endRan.clear();
  static EndWork work{"work"};
  SocketPair sp;
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, [](void *fd) {
    char c;
    // Reading the byte keeps the device from firing again until the test writes another.
    EXPECT_EQ(1, read(*static_cast<int *>(fd), &c, 1));
    EXPECT_TRUE(Poll_CallBeforeWait(POLL_CS_MAIN, 0, RecordEnd, &work));
  }, &sp.fd[0], POLL_DEVICE, sp.fd[0], nullptr);
  Pass();
  sp.MakeReadable();
  // One pass: the work is done as the pass's Poll_Run returns.
  Pass();
  ASSERT_EQ(1u, endRan.size());
  // The first pass made one poll(2) call and this pass the second, whose result ran the device
  // callback. The work followed it without a further wait.
  EXPECT_EQ(2u, work.pollsBefore);
  // A looping run: done before the next pass waits.
  sp.MakeReadable();
  static volatile bool stop = false;
  // The variable is static and would still be true if the test ran again in the same process.
  stop = false;
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, [](void *) {
    // Ends the loop in the first pass that begins after the second piece of work has run.
    if (!endRan.empty() && endRan.size() == 2) stop = true;
  }, nullptr, POLL_MAIN_LOOP, 0, nullptr);
  size_t before = pollTimeouts.size();
  Poll_Run(true, &stop, 0, 0);
  ASSERT_EQ(2u, endRan.size());
  // The loop's first wait delivers the byte and the callback asks for the work. It then runs in
  // the next pass before that pass's wait, so exactly one call lies in between.
  EXPECT_EQ(before + 1, endRan[1]->pollsBefore);
}

TEST_F(PollTest, BeforeWaitRunsInTheNextPassOfItsClassesAndCanBeWithdrawn) {
  endRan.clear();
  static EndWork nested{"nested"}, withdrawn{"withdrawn"};
  Poll_AddCallback(POLL_CS_MAIN, 0, [](void *) {
    EXPECT_TRUE(Poll_CallBeforeWait(POLL_CS_MAIN_AND_NESTED, 0, RecordEnd, &nested));
    EXPECT_TRUE(Poll_CallBeforeWait(POLL_CS_MAIN_AND_NESTED, 0, RecordEnd, &withdrawn));
    // Cancelling works while the request is waiting, and the second attempt finds nothing left.
    EXPECT_TRUE(Poll_CancelBeforeWait(RecordEnd, &withdrawn));
    EXPECT_FALSE(Poll_CancelBeforeWait(RecordEnd, &withdrawn));
    // A nested pass of a class of the set takes it before its own wait.
    Poll_Run(false, nullptr, 1, 0);
    EXPECT_EQ(1u, endRan.size());
    // A nested pass of a class outside every set refuses new work.
    Poll_Run(false, nullptr, 2, 0);
  }, nullptr, POLL_MAIN_LOOP, 0, nullptr);
  Poll_AddCallback(PollClassSetOf(2), 0, [](void *) {
    // This runs in a class 2 pass nested in a class 0 pass. The innermost class decides, and class
    // 2 is not in the set, so the request is refused.
    EXPECT_FALSE(Poll_CallBeforeWait(POLL_CS_MAIN_AND_NESTED, 0, RecordEnd, &withdrawn));
  }, nullptr, POLL_MAIN_LOOP, 0, nullptr);
  Pass();
  // The outer class 0 pass must not run the work again after the nested class 1 pass has taken it.
  ASSERT_EQ(1u, endRan.size());
  EXPECT_STREQ("nested", endRan[0]->name);
}

}  // namespace
