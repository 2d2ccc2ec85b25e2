// MsgTable owns the process's legacy IPC message table: one row per message
// number with its name, kind, sender roles, implicit destination, signature
// split into argument and reply parts, and the handler that runs it. The
// library declares the rows from the data table; the application and the
// built-in messages register handlers. It never sends or receives.
#pragma once

#include <cstdint>

#include "ipc/marshal.h"

struct IPCThread;
struct IPCMessageBuffer;

constexpr int IPC_MAX_MESSAGES = 1024;

enum IPCMessageKind : int32_t {
  IPC_MSG_UNDECLARED = 0,
  IPC_MSG_ONEWAY = 0x1291,
  IPC_MSG_UNSAFE_CALL = 0x1292,
  IPC_MSG_SAFE_CALL = 0x1293,
};

// Handlers get their values typed (IPCCall). A handler with a result stores
// it as the signature's last reply value; the kind is checked against that
// value's type when both handler and row are known. The string kind is this
// machine's form of the 32-bit pointer result.
typedef void (*IPCHandler)(IPCCall &call);
typedef int32_t (*IPCHandlerInt)(IPCCall &call);
typedef const char *(*IPCHandlerString)(IPCCall &call);
typedef double (*IPCHandlerDouble)(IPCCall &call);
typedef int64_t (*IPCHandlerInt64)(IPCCall &call);

struct IPCMessageEntry {
  const char *name;
  int32_t msgRoleSet;
  uint32_t destMask;
  const char *signature;
  IPCSignatureParts parts;
  IPCHandler handler;
  IPCHandlerInt handlerInt;
  IPCHandlerString handlerString;
  IPCHandlerDouble handlerDouble;
  IPCHandlerInt64 handlerInt64;
  IPCThread *rememberedDest;
  IPCMessageKind kind;
  bool mustNameDest;
  int rememberedGeneration;
  // A message that arrived with no handler to run it has been logged once.
  bool unservedLogged;
};

// Incoming-message queue state, kept with the table.
struct IPCQueueHeader {
  int currentSafeCall;
  int holdCount;
  int forbidDispatchCount;
  IPCMessageBuffer *head;
  IPCMessageBuffer *tail;
  IPCThread **allowed;
  uint8_t allowedCount;
};

struct IPCMessageTable {
  IPCMessageEntry rows[IPC_MAX_MESSAGES];
  IPCQueueHeader queue;
};

void ORKfer_AllocTable();
void ORKfer_FreeTable();
IPCMessageTable *ORKferTable();
// Row n, or null without a table or outside 0..1023.
IPCMessageEntry *ORKferRow(int n);
// The row of a declared message, else null.
IPCMessageEntry *ORKferDeclaredRow(int n);
void ORKfer_DeclareMessage(int n, const char *name, IPCMessageKind kind, int32_t msgRoleSet,
                           const char *signature, uint32_t destMask, bool mustNameDest);
// Declares every row of the data table.
void ORKferDeclareAllMessages();

void ORKfer_SetHandler(int n, uint32_t destMask, IPCHandler h);
void ORKfer_SetHandlerInt(int n, uint32_t destMask, IPCHandlerInt h);
void ORKfer_SetHandlerString(int n, uint32_t destMask, IPCHandlerString h);
void ORKfer_SetHandlerDouble(int n, uint32_t destMask, IPCHandlerDouble h);
void ORKfer_SetHandlerInt64(int n, uint32_t destMask, IPCHandlerInt64 h);
