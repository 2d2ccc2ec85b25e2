// Set-up shared by the database benchmarks: a schema node declared with
// every right, and a connection of the database on one end of a socket
// whose other end the benchmark plays (console or publisher).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>

#include "runtime/poll.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbcnx.h"

inline void BenchDeclare(VmdbDb *db, const char *path, int type) {
  VmdbSchemaNodeInfo info{};
  info.protection = VMDB_PROT_ALL;
  info.type = type;
  VmdbDb_DeclareNew(db, path, &info);
}

// Connects db in role (publisher or subscriber) on fd, served by the main
// loop's passes and nested ones; node gets the connection's element. 0 or
// the failure.
inline VmdbResult BenchConnect(VmdbDb *db, int role, int fd, char *node) {
  VmdbPipeStreams *s = VmdbPipeStreams_New(static_cast<uintptr_t>(fd), 0);
  if (s == nullptr) return VMDB_E_MEMORY;
  s->ops.retain(s);
  VmdbPollOps *ops = VmdbPollOps_New(POLL_CS_MAIN_AND_NESTED);
  VmdbResult rc = VmdbCnx_Connect(db, role, s, ops, node);
  s->ops.release(s);
  ops->release(ops);
  return rc;
}

// Writes bytes to the benchmark's end of a connection on a descriptor that
// does not block, running the loop's passes meanwhile so that the database
// reads what is written.
inline void BenchSendServed(int fd, const std::string &bytes) {
  for (size_t off = 0; off < bytes.size();) {
    Poll_Run(false, nullptr, 0, 0);
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n > 0) off += static_cast<size_t>(n);
  }
}
