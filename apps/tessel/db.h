// The bridge's database: parses the -@ database arguments, creates the
// database with the host and virtual-machine schemas, the two long-lived
// contexts and their poll operations, writes the first values, publishes
// the database on the inherited pipe and ends the process when the
// console's connection goes away. Every other module opens its contexts
// here. Called by the entry (set-up, teardown) and by every module that
// reads or writes the database; it never talks to the legacy peer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmdb/vmdb.h"

// A database watch: the cookie of every callback the bridge registers on
// its two long-lived contexts (see TesselUpdateCallback).
typedef void (*TesselWatchFn)(VmdbStatement *changes);

// Results of TesselFindArg besides a VmdbResult.
constexpr int TESSEL_ARG_FOUND = 0;
constexpr int TESSEL_ARG_ABSENT = 1;
constexpr int TESSEL_ARG_DUPLICATE = -6;
constexpr int TESSEL_ARG_TOO_LONG = -23;
// Every database-argument value is shorter than this.
constexpr size_t TESSEL_ARG_SIZE = 256;

bool TesselInitVmdb(const char *vmdbArgs, const char *cfgPath);
bool TesselParseVmdbArgs(const char *vmdbArgs);
// The value of the ';'-separated pair that begins exactly with key (which
// ends in '='). TESSEL_ARG_FOUND with the value copied; TESSEL_ARG_ABSENT;
// TESSEL_ARG_DUPLICATE when two pairs carry the key; TESSEL_ARG_TOO_LONG
// with the needed size stored in *size.
int TesselFindArg(const char *text, const char *key, char *buf, size_t *size);
// Whether text is a virtual-machine id as the id computation forms it.
bool TesselIsVmId(const char *text);

VmdbResult TesselPublishOnPipe(VmdbDb *db, int fd, VmdbPollOps *pollOps, char *cnxPath);
VmdbResult TesselAllocCtx(VmdbUpdateCallback update, void *clientData, const char *user,
                          VmdbPollOps *pollOps, VmdbWaitFunction wait, VmdbCtx **out);
// Wait function of the contexts TesselNewCtx opens: one nested IPC dispatch
// pass in which only the peer's synchronous calls run; a limited budget
// (milliseconds; UINT32_MAX means none) shrinks by the time the pass took.
void TesselWaitPump(uint32_t *remainingMs);
// Update callback of the main and pipe contexts: runs the watch registered
// as the cookie (a TesselWatchFn) with the delivered changes.
void TesselUpdateCallback(void *clientData, void *cookie, VmdbStatement *changes);

// A short-lived context: the main poll operations, the IPC-pumping wait
// function and, in VM mode, the VM path as current path. Free it with
// VmdbCtx_Free.
VmdbResult TesselNewCtx(VmdbUpdateCallback update, void *clientData, VmdbCtx **out);
bool TesselHasVm();
void TesselCbDbConnection(VmdbStatement *changes);
void TesselFreeVmdb();

// What the set-up recorded: "/vm/#<id>/" (empty in host mode),
// "/host2/#<HostId>/", the host UUID and the host name.
const char *TesselVmPath();
const char *TesselHostPath();
const char *TesselHostUuid();
const char *TesselHostName();
// The main context (watches and commands; updates only from the main loop)
// and the pipe context (message-event answers and the connection watch;
// updates also in nested passes).
VmdbCtx *TesselCtxMain();
VmdbCtx *TesselCtxPipe();
