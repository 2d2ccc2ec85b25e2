// Heaps and allocators of the database: the process-heap and shared-heap
// allocators every database record is made through, offset pointers into a
// heap, container handles, and the small heap records (strings, statements,
// pending updates, callback registrations, stored schema descriptors) of the
// database core, which it owns, with the shared heap's block layout. Heap
// records are plain structs; nothing here takes the database lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmdb/vmdb.h"

struct VmdbLock;

struct VmdbAllocator;
typedef void *(*VmdbAllocFn)(const VmdbAllocator *allocator, size_t size);
typedef void *(*VmdbCallocFn)(const VmdbAllocator *allocator, size_t count, size_t size);
typedef void *(*VmdbReallocFn)(const VmdbAllocator *allocator, void *mem, size_t size);
typedef void (*VmdbFreeFn)(const VmdbAllocator *allocator, void *mem);

// Copied by value into every handle that allocates.
struct VmdbAllocator {
  VmdbAllocFn alloc;
  VmdbCallocFn calloc;
  VmdbReallocFn realloc;
  VmdbFreeFn free;
  uintptr_t base;  // 0 for the process heap
  VmdbLock *lock;  // null for the process heap
};

// Offset <-> address in this process's view of the heap (0 <-> null).
template <typename T = void>
inline T *VmdbHeapPtr(const VmdbAllocator *allocator, VmdbOffset offset) {
  return offset == 0 ? nullptr : reinterpret_cast<T *>(allocator->base + offset);
}
inline VmdbOffset VmdbHeapOffset(const VmdbAllocator *allocator, const void *address) {
  return address == nullptr ? 0 : reinterpret_cast<uintptr_t>(address) - allocator->base;
}

// The per-process view of a container in a heap. At most one of the two
// value-free callbacks is set.
struct VmdbContainerHandle;
typedef void (*VmdbValueFreeFn)(uintptr_t value);
typedef void (*VmdbValueFreeWithHandleFn)(VmdbContainerHandle *handle, uintptr_t value);

struct VmdbContainerHandle {
  VmdbAllocator allocator;
  VmdbValueFreeFn valueFree;
  VmdbValueFreeWithHandleFn valueFreeWithHandle;
  int ownsHandle;
  void *header;  // the container's header in the heap
};

// Calls whichever value-free callback is set (none when neither is).
void VmdbContainerFreeValue(VmdbContainerHandle *handle, uintptr_t value);

// Allocators.
int VmdbAllocator_InitProcessHeap(VmdbAllocator *allocator);
// Lays out an empty heap of size bytes in the block when size is non-zero;
// size 0 adopts a heap laid out earlier. Returns 1, or 0 when the layout was
// refused (a heap of 32 bytes or less).
int VmdbAllocator_InitShared(VmdbAllocator *allocator, void *block, uint32_t size, VmdbLock *lock);
// -1 when size is 32 or less (the block is left as it was), else 0.
int VmdbSharedHeap_Init(void *block, uint32_t size);
[[noreturn]] void VmdbOutOfMemory(size_t size);

// The raw shared-heap operations, without the lock and without the fatal
// out-of-memory check (null when nothing fits).
void *VmdbSharedHeapAlloc(void *block, size_t size);
void VmdbSharedHeapFree(void *block, void *mem);
void *VmdbSharedHeapRealloc(void *block, void *mem, size_t size);
// Payload capacity of an allocated block.
uint32_t VmdbSharedHeapCapacity(const void *block, const void *mem);

// Shared heap layout (32-bit little-endian words, offsets from the block).
// Payloads are rounded to 8 bytes and start 8-aligned (given an 8-aligned
// block), so the 64-bit words of the records inside are aligned; a database
// in a shared heap needs a directory (VmdbDb_Alloc refuses one without).
struct VmdbSharedHeapHeader {
  uint32_t totalSize;
  uint32_t firstFree;  // 0xffffffff when none
  uint32_t unused[2];
};
struct VmdbSharedHeapBlock {
  uint32_t size;      // whole block, header included
  uint32_t prevSize;  // block physically before, 0 for the first
  uint32_t next;      // free: next free block or 0xffffffff; in use: 0
  uint32_t prev;      // free: previous free block or 0xffffffff; in use: 0
};
constexpr uint32_t VMDB_SHARED_HEAP_NONE = 0xffffffffu;
constexpr uint32_t VMDB_SHARED_HEAP_FIRST_BLOCK = 16;

// A schema node's descriptor as stored in the heap: strings and the
// enumeration array are heap offsets, the array holding offsets too.
struct VmdbSchemaNode {
  int protection;
  int type;
  VmdbOffset defaultValue;
  VmdbOffset linkTarget;
  VmdbOffset enumValues;
  int enumCount;
  VmdbOffset copySourceRoot;
  VmdbOffset copyRoot;
  // What lies on the way from the root, fixed at declaration (a parent is
  // declared first and never changes type), so that resolving a declared
  // path needs no walk up its ancestors.
  uint32_t lineage;
};

// Lineage bits of a schema node.
constexpr uint32_t VMDB_LINEAGE_LINK = 1;   // the node or one above it is a link
constexpr uint32_t VMDB_LINEAGE_ONEOF = 2;  // a node above it is a one-of selector

struct VmdbPendingUpdate {
  int op;
  // The owner was never handed the path: it was made after the last
  // delivery (kept only by registrations with VMDB_CB_NET_CHANGES).
  uint8_t fresh;
  VmdbOffset value;
  uint64_t version;
};

// What applying one statement did to the store, noted by the commit for
// the registrations that keep only net changes: a set that made its path's
// tuple; the unset of an array element, with the number of tuples it took.
struct VmdbStatementEffects {
  uint8_t bits;      // VMDB_STMT_* bits
  uint64_t removed;  // with VMDB_STMT_COUNTED
};
constexpr uint8_t VMDB_STMT_CREATED = 1;  // the set made its path's tuple
constexpr uint8_t VMDB_STMT_COUNTED = 2;  // removed holds the tuples the unset took

// Callback flag of the library's own registrations: pending updates hold
// only the net change against what the owner was handed. A path made and
// removed again (with its array element) before a delivery leaves nothing,
// so what waits is bounded by the live tree and what the owner holds, not
// by the history (a peer's mirror needs no more). Other registrations hear
// every path changed, removals included.
constexpr int VMDB_CB_NET_CHANGES = 0x100;


struct VmdbCallback {
  uintptr_t cookie;
  int flags;
  int pending;
  VmdbOffset pendingTree;  // header of a tree of VmdbPendingUpdate by path
  int removed;
};

char *VmdbHeapStrdup(const VmdbAllocator *allocator, const char *str);
void VmdbHeapFree(const VmdbAllocator *allocator, void *mem);
void VmdbHeapFreeOffset(const VmdbAllocator *allocator, VmdbOffset offset);
int VmdbStrEqual(const char *a, const char *b);

int VmdbSchemaInfoCopyOut(const VmdbAllocator *allocator, const VmdbSchemaNode *stored,
                          VmdbSchemaNodeInfo *info);
void VmdbSchemaInfoFree(const VmdbAllocator *allocator, VmdbSchemaNodeInfo *info);

// How every reader takes a statement's fields. The heap offsets are
// authoritative: a statement whose path offset is set is read from its
// offsets alone (a value offset of 0 is no value, whatever the plain
// pointer holds); one whose path offset is 0 (a list built outside any
// heap) is read from its plain pointers. The next statement is the next
// offset when set, else the next pointer.
const char *VmdbStatementPath(const VmdbAllocator *allocator, const VmdbStatement *statement);
const char *VmdbStatementValue(const VmdbAllocator *allocator, const VmdbStatement *statement);
VmdbStatement *VmdbStatementNext(const VmdbAllocator *allocator, const VmdbStatement *statement);

VmdbStatement *VmdbStatementNew(const VmdbAllocator *allocator, int op, const char *path,
                                const char *value, uint64_t version);
void VmdbStatementFree(const VmdbAllocator *allocator, VmdbStatement *statement);

VmdbPendingUpdate *VmdbPendingUpdateNew(const VmdbAllocator *allocator, int op, const char *value,
                                        uint64_t version);
void VmdbPendingUpdateFree(const VmdbAllocator *allocator, VmdbPendingUpdate *update);
void VmdbPendingUpdateFreeOffset(VmdbContainerHandle *tree, uintptr_t offset);

VmdbCallback *VmdbCallbackNew(const VmdbAllocator *allocator, uintptr_t cookie, int flags);
void VmdbCallbackFree(const VmdbAllocator *allocator, VmdbCallback *callback);
// effects, when known, is what applying the statement did.
int VmdbCallbackRecordUpdate(const VmdbAllocator *allocator, VmdbCallback *callback,
                             const VmdbStatement *statement,
                             const VmdbStatementEffects *effects = nullptr);
// Number of pending updates of a callback (0 without a pending tree).
int VmdbCallbackPendingCount(const VmdbAllocator *allocator, const VmdbCallback *callback);
