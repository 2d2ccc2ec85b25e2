/*
 * Sets up a database with a declared schema, a poll loop and two contexts for a test: one has its
 * current path at the root, the other reads, writes and records changes below it. Setup stops at
 * the first checked step that fails and leaves its code in setupResult, so tests should look there
 * first.
 */
#include "support/vmcfg_fixture.h"

#include <cstdlib>

#include "runtime/poll.h"
#include "vmdb/vmdbpollops.h"

VmCfgDb::VmCfgDb(DeclareFn declare, const std::string &rootPath) : root(rootPath) {
  Poll_Setup(0);
  setupResult = VmdbDb_AllocOnHeap(&db);
  if (setupResult < 0) return;
  setupResult = declare(db);
  if (setupResult < 0) return;
  VmdbCtx_AllocNoUser(db, &ctx);
  VmdbCtx_AllocNoUser(db, &watcher);
  VmdbRecorder_Attach(watcher, &rec);
  VmdbPollOps *ops = VmdbPollOps_New(POLL_CS_MAIN);
  setupResult = Vmdb_SetPollOps(watcher, ops);
  // Released before the result is checked, so the early return does not skip it.
  ops->release(ops);
  if (setupResult < 0) return;
  setupResult = Vmdb_SetCurrentPath(ctx, root.c_str());
  if (setupResult < 0) return;
  setupResult = Vmdb_RegisterCallback(watcher, root.c_str(), 3, nullptr);
}

VmCfgDb::~VmCfgDb() {
  // Contexts go before the database they were allocated from, and the poll loop goes last.
  if (watcher != nullptr) VmdbCtx_Free(watcher);
  if (ctx != nullptr) VmdbCtx_Free(ctx);
  if (db != nullptr) VmdbDb_Release(db);
  Poll_Exit();
}

std::vector<VmdbChange> VmCfgDb::Changes() {
  for (int i = 0; i < 3; ++i) Poll_Run(false, nullptr, 0, 0);
  std::vector<VmdbChange> all = rec.AllChanges();
  // Emptying the recorder makes the next call return only later changes.
  rec.Clear();
  return all;
}

std::string VmCfgDb_Read(VmdbCtx *ctx, const std::string &path) {
  char *value = nullptr;
  VmdbResult ret = Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &value);
  if (ret < 0) return "<err " + std::to_string(ret) + ">";
  // An unset value and a failed read give different marker strings, so a test can tell them apart.
  std::string s = value != nullptr ? value : "<unset>";
  free(value);
  return s;
}

// rel is appended as it is, so it must bring its own separator.
std::string VmCfgDb::Get(const std::string &rel) { return VmCfgDb_Read(watcher, root + rel); }

VmdbResult VmCfgDb::Set(const std::string &rel, const char *value) {
  return Vmdb_Set(watcher, (root + rel).c_str(), value);
}

std::string VmCfgDb::CurrentPath() {
  char buf[VMDB_PATH_BUF_SIZE];
  if (Vmdb_GetCurrentPath(ctx, buf) < 0) return "<err>";
  return buf;
}
