/*
 * Builds the shared test database from a table of schema steps and records what contexts are told
 * about it. The fixture sets up Poll, allocates the database, declares the schema, then creates
 * its contexts and gives a and b recorders and poll registrations. A later commit reaches a
 * recorder only when a Poll pass runs the context's update callback, which is why tests pump
 * before they look at deliveries. Teardown runs in the reverse order. The file also has helpers to
 * declare single nodes and to connect a database over a descriptor.
 */
#include "support/vmdb_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>

#include "runtime/poll.h"
#include "vmdb/vmdbcnx.h"
#include "vmdb/vmdbpipestreams.h"
#include "vmdb/vmdbpollops.h"
#include "vmdb/vmdbschemactx.h"

const char *const kVmdbFixtureSchemaSource = "tests/support/vmdbFixtureSchema";

namespace {

using namespace VmdbSchemaRow;

// The value lists end with a null pointer because the steps pass them without a count.
const char *const kColors[] = {"red", "green", "blue", nullptr};
const char *const kPower[] = {"on", "off", nullptr};

constexpr int NONE = VMDB_TYPE_NONE;
constexpr int STR = VMDB_TYPE_STRING;
constexpr int INT = VMDB_TYPE_INT;
constexpr int BOOL = VMDB_TYPE_BOOL;
constexpr int ONEOF = VMDB_TYPE_ONEOF;
constexpr int BIN = VMDB_TYPE_BINARY;

// Line numbers are those of the schema as it would be written out:
//   t { name, count, flag, color, blob, items/#/{label,size},
//       mode: oneof {simple {level}, fancy {style, extra}},
//       current -> /t/items/#, settings -> /t/config, config {port, password},
//       state {val {power, opts/#/v}, req/#/{val = copy, status}, new},
//       cmd/## (get/set/unset) {op: oneof {start {speed}, stop}, user} }
const VmdbSchemaStep kSteps[] = {
    Node(1, "t", NONE), Down(1),
    Node(2, "name", STR, "anon"),
    Node(3, "count", INT, "7"),
    Node(4, "flag", BOOL, "0"),
    Enum(5, "color", kColors, "green"),
    Node(6, "blob", BIN),
    Node(7, "items", NONE), Down(7),
    Node(8, "#", NONE), Down(8),
    Node(9, "label", STR),
    Node(10, "size", INT, "0"),
    Up(11), Up(12),
    Node(13, "mode", ONEOF), Down(13),
    Node(14, "simple", NONE), Down(14),
    Node(15, "level", INT, "1"),
    Up(16),
    Node(17, "fancy", NONE), Down(17),
    Node(18, "style", STR, "plain"),
    Node(19, "extra", BOOL, "1"),
    Up(20), Up(21),
    Link(22, "current", "/t/items/#"),
    Link(23, "settings", "/t/config"),
    Node(24, "config", NONE), Down(24),
    Node(25, "port", INT, "80"),
    Node(26, "password", STR),
    Up(27),
    Node(28, "state", NONE), Down(28),
    Node(29, "val", NONE), Down(29),
    Enum(30, "power", kPower, "off"),
    Node(31, "opts", NONE), Down(31),
    Node(32, "#", NONE), Down(32),
    Node(33, "v", STR),
    Up(34), Up(35), Up(36),
    Node(37, "req", NONE), Down(37),
    Node(38, "#", NONE), Down(38),
    Copy(39, "val", "../../../val"),
    SetProtect(40, "val", VMDB_PROT_ALL),
    Node(41, "status", ONEOF), Down(41),
    Node(42, "done", NONE),
    Node(43, "error", INT, "0"),
    Up(44), Up(45), Up(46),
    Link(47, "new", "../req/#"),
    Up(48),
    Node(49, "cmd", NONE), Down(49),
    Protect(50, VMDB_PROT_ALL),
    Node(51, "##", NONE), Down(51),
    Node(52, "op", ONEOF), Down(52),
    Node(53, "start", NONE), Down(53),
    Node(54, "speed", INT, "1"),
    Up(55),
    Node(56, "stop", NONE),
    Up(57),
    Node(58, "user", STR),
    Up(59), Up(60),
    Up(61),
};
// One past the number of the last step, 61, so an error reported at the end of the run has a line
// of its own.
constexpr int kEndLine = 62;

// Copies each statement into strings, so a recorded delivery stays readable whatever becomes of
// the list. A null list is still recorded as a delivery, with hasList false and no changes.
void RecordUpdate(void *clientData, void *cookie, VmdbStatement *updates) {
  auto *rec = static_cast<VmdbRecorder *>(clientData);
  VmdbDelivery d{cookie, updates != nullptr, {}};
  for (VmdbStatement *s = updates; s != nullptr; s = s->next) {
    // A null value becomes an empty string with hasValue false, which keeps an unset distinct from
    // a set to "".
    d.changes.push_back({s->op, s->path != nullptr ? s->path : "", s->value != nullptr,
                         s->value != nullptr ? s->value : "", s->version});
  }
  rec->deliveries.push_back(std::move(d));
  // Runs after the push, so the hook finds the current call as the last entry of deliveries.
  if (rec->onUpdate != nullptr) rec->onUpdate(rec, cookie);
}

void RecordDone(void *clientData) { static_cast<VmdbRecorder *>(clientData)->doneCalls++; }

}  // namespace

// All steps run in one schema context between Start and Finish, and the code returned is the one
// Finish gives for the whole run.
VmdbResult VmdbFixture_DeclareSchema(VmdbDb *db) {
  VmdbSchemaCtx ctx;
  VmdbSchemaCtx_Start(&ctx, db);
  VmdbSchema_RunSteps(&ctx, kVmdbFixtureSchemaSource, kSteps, std::size(kSteps));
  return VmdbSchemaCtx_Finish(&ctx, kVmdbFixtureSchemaSource, kEndLine);
}

std::vector<VmdbChange> VmdbRecorder::AllChanges() const {
  std::vector<VmdbChange> all;
  for (const VmdbDelivery &d : deliveries) all.insert(all.end(), d.changes.begin(), d.changes.end());
  return all;
}

// The context keeps the bare address of the recorder, so the recorder must stay in place and alive
// as long as callbacks can run.
void VmdbRecorder_Attach(VmdbCtx *ctx, VmdbRecorder *recorder) {
  Vmdb_SetCtxOption(ctx, VMDB_CTXOPT_UPDATE_CB, reinterpret_cast<uintptr_t>(&RecordUpdate));
  Vmdb_SetCtxOption(ctx, VMDB_CTXOPT_CLIENT_DATA, reinterpret_cast<uintptr_t>(recorder));
  Vmdb_SetCtxOption(ctx, VMDB_CTXOPT_DONE_CB, reinterpret_cast<uintptr_t>(&RecordDone));
}

// A failure before the contexts exist returns early with a, b and c still null, which the
// destructor allows for. Tests should check setupResult before using any of them.
VmdbFixture::VmdbFixture() {
  Poll_Setup(0);
  setupResult = VmdbDb_AllocOnHeap(&db);
  if (setupResult < 0) return;
  setupResult = VmdbFixture_DeclareSchema(db);
  if (setupResult < 0) return;
  VmdbCtx_AllocNoUser(db, &a);
  VmdbCtx_AllocNoUser(db, &b);
  VmdbCtx_AllocNoUser(db, &c);
  VmdbRecorder_Attach(a, &recA);
  VmdbRecorder_Attach(b, &recB);
  // Both contexts share one poll ops object. The reference from New is dropped once both
  // registrations have been made.
  VmdbPollOps *ops = VmdbPollOps_New(POLL_CS_MAIN);
  VmdbResult ra = Vmdb_SetPollOps(a, ops);
  VmdbResult rb = Vmdb_SetPollOps(b, ops);
  ops->release(ops);
  // The failure of a wins; otherwise the result of b stands, so a failure of either shows.
  setupResult = ra < 0 ? ra : rb;
}

// Contexts go before the database they belong to, and Poll goes last because a and b are
// registered with it.
VmdbFixture::~VmdbFixture() {
  if (c != nullptr) VmdbCtx_Free(c);
  if (b != nullptr) VmdbCtx_Free(b);
  if (a != nullptr) VmdbCtx_Free(a);
  if (db != nullptr) VmdbDb_Release(db);
  Poll_Exit();
}

// Several passes let work that one pass queues, such as an update caused by a callback, run in a
// later one.
void VmdbFixture::Pump(int passes) {
  for (int i = 0; i < passes; ++i) Poll_Run(false, nullptr, 0, 0);
}

std::string VmdbFixture::Get(const std::string &path) {
  char *value = nullptr;
  VmdbResult ret = Vmdb_GetAlloc(c, nullptr, path.c_str(), &value);
  if (ret < 0) return "<err " + std::to_string(ret) + ">";
  // Success with a null value means unset without default; free accepts the null pointer.
  std::string s = value != nullptr ? value : "<unset>";
  free(value);
  return s;
}

void VmdbFixture_DeclareNode(VmdbDb *db, const char *path, int type) {
  VmdbSchemaNodeInfo info{};
  info.protection = VMDB_PROT_ALL;
  info.type = type;
  ASSERT_EQ(VmdbDb_DeclareNew(db, path, &info), 0) << path;
}

// The extra reference on the streams is held across the connect call and dropped on success and
// failure alike. The ops reference from New is dropped the same way, so the caller has only the
// result and the node to deal with.
VmdbResult VmdbFixture_ConnectOn(VmdbDb *db, int role, int fd, char *node) {
  VmdbPipeStreams *s = VmdbPipeStreams_New(static_cast<uintptr_t>(fd), 0);
  if (s == nullptr) return VMDB_E_MEMORY;
  s->ops.retain(s);
  VmdbPollOps *ops = VmdbPollOps_New(POLL_CS_MAIN_AND_NESTED);
  VmdbResult rc = VmdbCnx_Connect(db, role, s, ops, node);
  s->ops.release(s);
  ops->release(ops);
  return rc;
}
