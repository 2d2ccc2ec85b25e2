// The bridge's database: parses the -@ database arguments, creates the
// database with the host and virtual-machine schemas, the two long-lived
// contexts and their poll operations, writes the first values and publishes
// the database on the inherited pipe. Every other module opens its contexts
// here, with the wait function and the update callback they share. Called
// by the entry's start-up sequence, by the orderly exit and by every module
// that reads or writes the database; of the bridge's modules it asks only
// the peer's whether its link has ended, and it never talks to the legacy
// peer: it only paces when the IPC library runs the peer's messages, by
// what the console has taken of what it is owed.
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
// Once a connected peer's link has ended the budget is spent at once, so
// the wait ends (as timed out).
void TesselWaitPump(uint32_t *remainingMs);
// Update callback of the main and pipe contexts: runs the watch registered
// as the cookie (a TesselWatchFn) with the delivered changes.
void TesselUpdateCallback(void *clientData, void *cookie, VmdbStatement *changes);

// A short-lived context: the main poll operations, the IPC-pumping wait
// function and, in VM mode, the VM path as current path. The bridge's calls
// hold it in a TesselOwnedCtx (owned.h), which opens it with this.
VmdbResult TesselNewCtx(VmdbUpdateCallback update, void *clientData, VmdbCtx **out);
bool TesselHasVm();

// The set-up's steps, run by the start-up sequence in this order. Creating:
// the poll operations, the database with its schemas (a declaration error
// is logged and passed over), the main and pipe contexts and the
// info-command server. Publishing: the host's uuid, then the database on
// the pipe, the pipe context then sitting on the connection's element.
// Ending (also after a failure): drops the set-up's own reference to the
// pipe's poll operations.
VmdbResult TesselCreateVmdb();
VmdbResult TesselPublishVmdb();
void TesselEndVmdbSetup();
// The teardown of what the set-up created (the database itself stays).
void TesselFreeVmdb();
// Before the process ends: writes out what the publication still holds for
// the console, waiting for it to read for timeoutMs at most. True when all
// of it went (or there is no console); otherwise what was dropped is
// logged and the result is false.
bool TesselDeliverToConsole(int timeoutMs);

// The console's pace: while the console is owed more than half of what its
// pipe takes in one message, the peer's messages wait (the IPC run gate,
// set with the publication); they go on once it has taken all but a
// quarter. A console that takes none of what it is owed for the stall limit
// (60 s; the seam is for tests) while the peer waits for it is dropped.
// Why tessel dropped its console, in a phrase: that, or its stream's own
// refusal of what it was to carry; empty while it has not.
const char *TesselConsoleDropped();
void TesselSetConsoleStallLimit(int ms);

// Why the set-up failed, in one line for the user (empty when it did not
// fail or the reason is only in the log), and whether it was the database
// arguments that were refused (a bad or missing key, a pipe descriptor that
// is not open).
const char *TesselVmdbFailure();
bool TesselVmdbArgsRefused();

// What the set-up recorded: "/vm/#<id>/" (empty in host mode),
// "/host2/#<HostId>/", the host UUID, the host name, the pipe descriptor
// and the path of the published connection's element.
const char *TesselVmPath();
const char *TesselHostPath();
const char *TesselHostUuid();
const char *TesselHostName();
int TesselPipeFd();
const char *TesselCnxPath();
// The main context (watches and commands; updates only from the main loop)
// and the pipe context (message-event answers and the connection watch;
// updates also in nested passes).
VmdbCtx *TesselCtxMain();
VmdbCtx *TesselCtxPipe();

// Back to the start values (tests: before the set-up, or to parse
// arguments again); frees nothing.
void TesselDb_Reset();
