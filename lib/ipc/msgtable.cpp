/*
 * Builds the message table that dispatch consults, and reaches it through one process-global slot.
 * A row is filled from two sides, its declaration and its handler registration, which may come in
 * either order: each side writes its own fields, and whichever comes second triggers the check
 * that the two agree. The table must be allocated before either, since both assert that the row
 * exists.
 */
#include "ipc/msgtable.h"

#include <new>

#include "ipc/ipcmsgrows.h"
#include "misc/fatal.h"
#include "runtime/procglobals.h"

namespace {

IPCMessageKind KindOf(char letter) {
  switch (letter) {
    case 'O':
      return IPC_MSG_ONEWAY;
    case 'U':
      return IPC_MSG_UNSAFE_CALL;
    case 'S':
      return IPC_MSG_SAFE_CALL;
    default:
      NOT_REACHED();
  }
}

// A handler's result kind must match the type of the row's last reply value.
void CheckHandlerKind(const IPCMessageEntry &row) {
  // A handler registered before its message is declared has nothing to be checked against yet; the
  // declaration repeats this check.
  if (row.signature == nullptr) return;
  const std::string &reply = row.parts.reply;
  char last = 0;
  // Items are pairs of direction and type letter. For "<d<v" the loop reads d, then skips v, so
  // last is d. An empty reply leaves 0, which no handler with a result passes.
  for (size_t i = 0; i + 1 < reply.size(); i += 2) {
    if (reply[i + 1] != 'v') last = reply[i + 1];
  }
  if (row.handlerInt != nullptr) ASSERT(last == 'd' || last == 'a');
  if (row.handlerString != nullptr) ASSERT(last == 's');
  if (row.handlerDouble != nullptr) ASSERT(last == 'f');
  if (row.handlerInt64 != nullptr) ASSERT(last == 'l');
}

// Clearing all five pointers first leaves a row with at most one handler. The mask given here
// replaces the declared one.
IPCMessageEntry *HandlerRow(int n, uint32_t destMask) {
  IPCMessageEntry *row = ORKferRow(n);
  ASSERT(row != nullptr);
  row->handler = nullptr;
  row->handlerInt = nullptr;
  row->handlerString = nullptr;
  row->handlerDouble = nullptr;
  row->handlerInt64 = nullptr;
  row->destMask = destMask;
  return row;
}

}  // namespace

void ORKfer_AllocTable() {
  if (ORKferTable() != nullptr) return;
  // The parentheses zero the whole table, so rows start undeclared and without handlers, and the
  // queue starts empty.
  IPCMessageTable *table = new (std::nothrow) IPCMessageTable();
  VERIFY_MEM_ALLOC(table);
  ProcessGlobals_SetSlot(PROCESS_GLOBALS_IPC_MSG_TABLE, table);
}

// Row pointers die with the table. Free queued frames first: ORKfer_FreeQueue finds them through
// it.
void ORKfer_FreeTable() {
  delete ORKferTable();
  ProcessGlobals_SetSlot(PROCESS_GLOBALS_IPC_MSG_TABLE, nullptr);
}

IPCMessageTable *ORKferTable() {
  return static_cast<IPCMessageTable *>(ProcessGlobals_GetSlot(PROCESS_GLOBALS_IPC_MSG_TABLE));
}

IPCMessageEntry *ORKferRow(int n) {
  IPCMessageTable *table = ORKferTable();
  if (table == nullptr || n < 0 || n >= IPC_MAX_MESSAGES) return nullptr;
  return &table->rows[n];
}

IPCMessageEntry *ORKferDeclaredRow(int n) {
  IPCMessageEntry *row = ORKferRow(n);
  return row != nullptr && row->kind != IPC_MSG_UNDECLARED ? row : nullptr;
}

void ORKfer_DeclareMessage(int n, const char *name, IPCMessageKind kind, int32_t msgRoleSet,
                           const char *signature, uint32_t destMask, bool mustNameDest) {
  IPCMessageEntry *row = ORKferRow(n);
  ASSERT(row != nullptr && signature != nullptr);
  // Name and signature are kept as pointers, so both strings must outlive the row.
  row->name = name;
  row->signature = signature;
  row->kind = kind;
  row->destMask = destMask;
  row->msgRoleSet = msgRoleSet;
  row->mustNameDest = mustNameDest;
  ASSERT(ORKferSplitSignature(signature, &row->parts));
  ASSERT(row->parts.argWords <= IPC_MAX_ARG_WORDS &&
         row->parts.argWords + row->parts.replyWords <= IPC_MAX_WORDS);
  CheckHandlerKind(*row);
}

void ORKferDeclareAllMessages() {
  for (const IPCMessageRowData &r : kIPCMessageRows) {
    ORKfer_DeclareMessage(r.number, r.name, KindOf(r.kind), r.roleSet, r.signature, r.destMask,
                          r.mustNameDest);
  }
}

void ORKfer_SetHandler(int n, uint32_t destMask, IPCHandler h) {
  // A plain handler returns nothing, so there is no result kind to check.
  HandlerRow(n, destMask)->handler = h;
}

void ORKfer_SetHandlerInt(int n, uint32_t destMask, IPCHandlerInt h) {
  IPCMessageEntry *row = HandlerRow(n, destMask);
  row->handlerInt = h;
  CheckHandlerKind(*row);
}

void ORKfer_SetHandlerString(int n, uint32_t destMask, IPCHandlerString h) {
  IPCMessageEntry *row = HandlerRow(n, destMask);
  row->handlerString = h;
  CheckHandlerKind(*row);
}

void ORKfer_SetHandlerDouble(int n, uint32_t destMask, IPCHandlerDouble h) {
  IPCMessageEntry *row = HandlerRow(n, destMask);
  row->handlerDouble = h;
  CheckHandlerKind(*row);
}

void ORKfer_SetHandlerInt64(int n, uint32_t destMask, IPCHandlerInt64 h) {
  IPCMessageEntry *row = HandlerRow(n, destMask);
  row->handlerInt64 = h;
  CheckHandlerKind(*row);
}
