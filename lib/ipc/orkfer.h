// Orkfer owns the transfer layer of legacy IPC: sending (named and implicit
// destinations, synchronous calls that pump nested Poll passes until their
// reply), the receive path that sorts frames into replies, safe calls run at
// once and messages queued for later, the incoming queue with its holds, and
// the execution of one message with its sender checks and reply. Framing
// hands it frames; the application and the runtime's seam send through it.
// A peer's protocol fault disconnects that peer; fatal checks are kept for
// this process's own programming errors.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "runtime/ipcseam.h"

struct IPCThread;
struct IPCMessageBuffer;

// Message numbers the library itself uses.
constexpr int IPC_MSG_INITIAL = 1;
constexpr int IPC_MSG_QUERY_INTERFACE = 2;
constexpr int IPC_MSG_FAREWELL = 3;
constexpr int IPC_MSG_CALLER_ID = 201;
constexpr int IPC_MSG_GET_CURRENT_THREAD_ID = 202;
constexpr int IPC_MSG_GET_THREAD_ID_USERNAME = 203;
// Numbers below this are the same in every interface version.
constexpr int IPC_FIRST_TRANSLATED = 128;

// What one peer may have waiting in the incoming queue. At either cap its
// descriptor is not read until the queue makes room: the peer is slowed
// down, not dropped, and memory stays bounded.
constexpr int IPC_DEFAULT_INCOMING_FRAMES = 4096;
constexpr int64_t IPC_DEFAULT_INCOMING_BYTES = 64ll << 20;

// The transfer layer's module row: registers the queue processor with Poll.
bool ORKfer();
void ORKfer_Exit();
void ORKfer_Reinit();

IPCSendStatus ORKferSendV(int n, IPCThread *dest, va_list *args);

void ORKfer_Dispatch(bool groundState);
void ORKfer_DispatchPass(bool groundState, bool wait);
void ORKfer_DispatchAllowing(bool groundState, int count, IPCThread **threads);
void ORKfer_HoldMessages(bool hold);
void ORKfer_ForbidDispatch(bool forbid);

// Takes in a frame the read loop read; the second form with the state the
// loop already holds.
void ORKferReceiveMessage(IPCMessageBuffer *frame);
struct IPCState;
void ORKferReceiveFrame(IPCState *st, IPCMessageBuffer *frame);
// Runs a whole frame where it was read (bytes: its header and payload,
// which must stay as they are until this returns) when it would run at
// once anyway; false, with nothing done, when it must be queued, refused or
// claimed as a reply: the caller then hands it to ORKferReceiveFrame in a
// buffer of its own.
bool ORKferRunInPlace(IPCState *st, IPCThread *t, const uint8_t *bytes);
bool ORKferProcessQueue();
void ORKfer_ExecuteMessage(IPCMessageBuffer *frame);
// True while a message's handler runs (in any nesting).
bool ORKferHandlerRunning();
// The same for a frame whose header, number in this process's numbering and
// declared row the caller already has.
struct IPCMessageHeader;
struct IPCMessageEntry;
void ORKferExecuteDecoded(IPCMessageBuffer *frame, const IPCMessageHeader &h, int n,
                          IPCMessageEntry *row);
void ORKferEnqueue(IPCMessageBuffer *frame);
bool ORKferThreadAllowed(IPCThread *thread);
void ORKfer_FreeQueue();

// Caps on one peer's queued incoming frames and bytes (0 keeps a cap as is).
void IPC_SetIncomingLimits(int frames, int64_t bytes);
// A gate on running the peers' messages, for an application that must not
// take in more than it can pass on: asked, with the frame's size (header
// included), before a message that is not a safe call runs, on arrival,
// from the queue or to make room for a call's reply. True lets it run (the
// gate may count it); false keeps it queued, and every such message after
// it, as a hold does: reading from its peer pauses at the held-frame cap,
// and the next dispatch pass asks again. Null (the default): always open.
typedef bool (*IPCRunGate)(uint32_t frameBytes);
void IPC_SetRunGate(IPCRunGate gate);
// What thread has waiting in the incoming queue now, and the most it ever
// had there.
void IPC_GetIncomingQueueSize(IPCThread *thread, int *frames, int64_t *bytes);
void IPC_GetIncomingQueuePeak(IPCThread *thread, int *frames, int64_t *bytes);
// True while thread's descriptor is not read because its share of the
// incoming queue is full.
bool IPC_IsReadingPaused(IPCThread *thread);

// Installs the library's operations behind the runtime's IPC seam.
void ORKferInstallSeam();
// Frees the queue and forgets pending calls (library shutdown).
void ORKferShutdownQueue();
