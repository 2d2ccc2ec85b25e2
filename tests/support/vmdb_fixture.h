// The shared test database of the engine's suites: one schema under /t/
// that exercises every type (string with default, int, bool, enum, binary,
// an array, a command array with its one-of op, a one-of with branches, a
// variable and a fixed link, a state pattern with a copied subtree), two
// contexts registered with the real Poll loop, and recorders of what their
// update and done callbacks receive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vmdb/vmdb.h"

// The fixture schema's source name in declaration error lines.
extern const char *const kVmdbFixtureSchemaSource;

// Declares the /t/ tree with the schema declaration helpers; 0 or the
// run's first negative code.
VmdbResult VmdbFixture_DeclareSchema(VmdbDb *db);

// Declares one node at path with the given type and get/set/unset
// protection; a failure fails the calling test.
void VmdbFixture_DeclareNode(VmdbDb *db, const char *path, int type);

// Connects db in role (publisher or subscriber) on descriptor fd, served
// by the main loop's passes and nested ones; node gets the connection's
// element. 0 or the failure.
VmdbResult VmdbFixture_ConnectOn(VmdbDb *db, int role, int fd, char *node);

// One statement of a delivered change list, copied out.
struct VmdbChange {
  int op;
  std::string path;
  bool hasValue;
  std::string value;
  uint64_t version;
};

// One call of an update callback.
struct VmdbDelivery {
  void *cookie;
  bool hasList;
  std::vector<VmdbChange> changes;
};

// What one context's callbacks received, in order.
struct VmdbRecorder {
  std::vector<VmdbDelivery> deliveries;
  int doneCalls = 0;
  // Runs inside the update callback after the call is recorded (may be empty).
  void (*onUpdate)(VmdbRecorder *recorder, void *cookie) = nullptr;
  void *user = nullptr;

  void Clear() {
    deliveries.clear();
    doneCalls = 0;
  }
  // Every change delivered, in delivery order.
  std::vector<VmdbChange> AllChanges() const;
};

// Installs the recorder as the context's update and done callbacks.
void VmdbRecorder_Attach(VmdbCtx *ctx, VmdbRecorder *recorder);

// A database with the fixture schema, contexts a and b (each with a poll
// registration in the main loop class and a recorder) and a plain context
// c for checks that must not disturb a and b. Poll is set up for the
// fixture's lifetime.
class VmdbFixture {
 public:
  VmdbFixture();
  ~VmdbFixture();
  VmdbFixture(const VmdbFixture &) = delete;
  VmdbFixture &operator=(const VmdbFixture &) = delete;

  // Runs main-loop Poll passes so that woken contexts get their updates.
  void Pump(int passes = 3);
  // The value at a path as read by c ("<unset>" when unset without
  // default, "<err N>" on error).
  std::string Get(const std::string &path);

  VmdbDb *db = nullptr;
  VmdbCtx *a = nullptr;
  VmdbCtx *b = nullptr;
  VmdbCtx *c = nullptr;
  VmdbRecorder recA;
  VmdbRecorder recB;
  VmdbResult setupResult = 0;
};
