#include "vmdb/vmdballoc.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "misc/fatal.h"
#include "runtime/panic.h"
#include "vmdb/rbtree.h"
#include "vmdb/vmdbmutex.h"

void VmdbOutOfMemory(size_t size) {
  Panic_Exit("Out of memory trying to allocate %d bytes.",
             size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size));
}

void VmdbContainerFreeValue(VmdbContainerHandle *handle, uintptr_t value) {
  if (handle->valueFree != nullptr) {
    handle->valueFree(value);
  } else if (handle->valueFreeWithHandle != nullptr) {
    handle->valueFreeWithHandle(handle, value);
  }
}

/*
 * Process heap: the standard allocation functions; running out is fatal.
 */

namespace {

void *ProcessAlloc(const VmdbAllocator *, size_t size) {
  void *p = malloc(size);
  if (p == nullptr) VmdbOutOfMemory(size);
  return p;
}

void *ProcessCalloc(const VmdbAllocator *, size_t count, size_t size) {
  // The C library's calloc passes by its per-thread cache of small blocks,
  // which the engine's many small records would otherwise be served from.
  // (The empty asm keeps the compiler from folding the two back into calloc.)
  size_t bytes;
  if (!__builtin_mul_overflow(count, size, &bytes) && bytes <= 256) {
    void *small = malloc(bytes);
    if (small == nullptr) VmdbOutOfMemory(bytes);
    asm("" : "+r"(small));
    return memset(small, 0, bytes);
  }
  void *p = calloc(count, size);
  if (p == nullptr) {
    size_t total;
    VmdbOutOfMemory(__builtin_mul_overflow(count, size, &total) ? SIZE_MAX : total);
  }
  return p;
}

void *ProcessRealloc(const VmdbAllocator *, void *mem, size_t size) {
  void *p = realloc(mem, size);
  if (p == nullptr && size != 0) VmdbOutOfMemory(size);
  return p;
}

void ProcessFree(const VmdbAllocator *, void *mem) { free(mem); }

}  // namespace

int VmdbAllocator_InitProcessHeap(VmdbAllocator *allocator) {
  *allocator = VmdbAllocator{ProcessAlloc, ProcessCalloc, ProcessRealloc, ProcessFree, 0, nullptr};
  return 1;
}

/*
 * Shared heap: first fit over one block, 16-byte block headers, a doubly
 * linked free list by offset, and merging with both physical neighbours on
 * free.
 */

namespace {


constexpr uint32_t kBlockHeader = sizeof(VmdbSharedHeapBlock);

inline VmdbSharedHeapHeader *Hdr(void *heap) { return static_cast<VmdbSharedHeapHeader *>(heap); }
inline VmdbSharedHeapBlock *Blk(void *heap, uint32_t offset) {
  return reinterpret_cast<VmdbSharedHeapBlock *>(static_cast<char *>(heap) + offset);
}
inline bool IsFree(const VmdbSharedHeapBlock *b) { return b->next != 0 || b->prev != 0; }

void Unlink(void *heap, uint32_t offset) {
  VmdbSharedHeapBlock *b = Blk(heap, offset);
  if (b->prev != VMDB_SHARED_HEAP_NONE) {
    Blk(heap, b->prev)->next = b->next;
  } else {
    Hdr(heap)->firstFree = b->next;
  }
  if (b->next != VMDB_SHARED_HEAP_NONE) {
    Blk(heap, b->next)->prev = b->prev;
  }
}

// Merges the free block at second into the free block at first (its
// physical predecessor); second must already be off the free list.
void Absorb(void *heap, uint32_t first, uint32_t second) {
  VmdbSharedHeapBlock *a = Blk(heap, first);
  a->size += Blk(heap, second)->size;
  uint32_t after = first + a->size;
  if (after < Hdr(heap)->totalSize) Blk(heap, after)->prevSize = a->size;
}

// The block holding an address handed out, checked to lie in the heap.
uint32_t BlockOf(const void *heap, const void *mem) {
  uintptr_t off = reinterpret_cast<uintptr_t>(mem) - reinterpret_cast<uintptr_t>(heap);
  ASSERT(off >= VMDB_SHARED_HEAP_FIRST_BLOCK + kBlockHeader &&
         off < static_cast<const VmdbSharedHeapHeader *>(heap)->totalSize);
  return static_cast<uint32_t>(off) - kBlockHeader;
}

}  // namespace

int VmdbSharedHeap_Init(void *block, uint32_t size) {
  if (size <= 32) return -1;
  VmdbSharedHeapHeader *h = Hdr(block);
  h->totalSize = size;
  h->firstFree = VMDB_SHARED_HEAP_FIRST_BLOCK;
  h->unused[0] = h->unused[1] = 0;
  VmdbSharedHeapBlock *b = Blk(block, VMDB_SHARED_HEAP_FIRST_BLOCK);
  b->size = size - VMDB_SHARED_HEAP_FIRST_BLOCK;
  b->prevSize = 0;
  b->next = VMDB_SHARED_HEAP_NONE;
  b->prev = VMDB_SHARED_HEAP_NONE;
  return 0;
}

void *VmdbSharedHeapAlloc(void *heap, size_t n) {
  // Rounded to 8, so that every payload (blocks start 8-aligned, headers
  // are 16 bytes) is 8-aligned for the 64-bit words records keep; the block
  // words keep their 32-bit layout. An empty request still gets a payload
  // so that every address handed out is distinct.
  if (n > UINT32_MAX - 2 * kBlockHeader - 7) return nullptr;
  uint32_t r = n == 0 ? 8 : (static_cast<uint32_t>(n) + 7u) & ~7u;
  VmdbSharedHeapHeader *h = Hdr(heap);

  // First fit, except that of the first two fitting blocks the lower one
  // wins, which keeps allocations towards the start of the heap.
  uint32_t candidate = VMDB_SHARED_HEAP_NONE;
  for (uint32_t cur = h->firstFree; cur != VMDB_SHARED_HEAP_NONE; cur = Blk(heap, cur)->next) {
    if (Blk(heap, cur)->size - kBlockHeader >= r) {
      if (candidate == VMDB_SHARED_HEAP_NONE) {
        candidate = cur;
      } else {
        if (cur < candidate) candidate = cur;
        break;
      }
    }
  }
  if (candidate == VMDB_SHARED_HEAP_NONE) return nullptr;

  VmdbSharedHeapBlock *c = Blk(heap, candidate);
  uint32_t used = r + kBlockHeader;
  if (c->size - used > kBlockHeader) {
    // The rest becomes a free block that takes the candidate's list place.
    uint32_t restOff = candidate + used;
    VmdbSharedHeapBlock *rest = Blk(heap, restOff);
    rest->size = c->size - used;
    rest->prevSize = used;
    rest->prev = c->prev;
    rest->next = c->next;
    if (c->prev != VMDB_SHARED_HEAP_NONE) {
      Blk(heap, c->prev)->next = restOff;
    } else {
      h->firstFree = restOff;
    }
    if (c->next != VMDB_SHARED_HEAP_NONE) Blk(heap, c->next)->prev = restOff;
    uint32_t after = restOff + rest->size;
    if (after < h->totalSize) Blk(heap, after)->prevSize = rest->size;
    c->size = used;
  } else {
    Unlink(heap, candidate);
  }
  c->next = 0;
  c->prev = 0;
  return reinterpret_cast<char *>(c) + kBlockHeader;
}

void VmdbSharedHeapFree(void *heap, void *mem) {
  if (mem == nullptr) return;
  uint32_t off = BlockOf(heap, mem);
  VmdbSharedHeapBlock *b = Blk(heap, off);
  // A second free of one block would put it on the list twice.
  ASSERT(!IsFree(b));
  VmdbSharedHeapHeader *h = Hdr(heap);

  b->prev = VMDB_SHARED_HEAP_NONE;
  b->next = h->firstFree;
  if (h->firstFree != VMDB_SHARED_HEAP_NONE) Blk(heap, h->firstFree)->prev = off;
  h->firstFree = off;

  uint32_t after = off + b->size;
  if (after < h->totalSize && IsFree(Blk(heap, after))) {
    Unlink(heap, after);
    Absorb(heap, off, after);
  }
  if (b->prevSize != 0) {
    uint32_t before = off - b->prevSize;
    if (IsFree(Blk(heap, before))) {
      Unlink(heap, off);
      Absorb(heap, before, off);
    }
  }
}

uint32_t VmdbSharedHeapCapacity(const void *heap, const void *mem) {
  uint32_t off = BlockOf(heap, mem);
  return Blk(const_cast<void *>(heap), off)->size - kBlockHeader;
}

void *VmdbSharedHeapRealloc(void *heap, void *mem, size_t n) {
  if (mem == nullptr) return VmdbSharedHeapAlloc(heap, n);
  if (n == 0) {
    VmdbSharedHeapFree(heap, mem);
    return nullptr;
  }
  uint32_t capacity = VmdbSharedHeapCapacity(heap, mem);
  if (n == capacity) return mem;
  void *p = VmdbSharedHeapAlloc(heap, n);
  if (p == nullptr) return nullptr;
  memcpy(p, mem, n < capacity ? n : capacity);
  VmdbSharedHeapFree(heap, mem);
  return p;
}

namespace {

class HeapLockGuard {
 public:
  explicit HeapLockGuard(const VmdbAllocator *a) : lock_(a->lock) {
    if (lock_ == nullptr) return;
    // Going on without the lock would edit the free list beside its holder,
    // and the release would free a lock someone else holds.
    bool acquired = VmdbLock_Acquire(lock_);
    ASSERT(acquired);
  }
  ~HeapLockGuard() {
    if (lock_ != nullptr) VmdbLock_Release(lock_);
  }

 private:
  VmdbLock *lock_;
};

void *HeapBase(const VmdbAllocator *a) { return reinterpret_cast<void *>(a->base); }

void *SharedAlloc(const VmdbAllocator *a, size_t size) {
  void *p;
  {
    HeapLockGuard g(a);
    p = VmdbSharedHeapAlloc(HeapBase(a), size);
  }
  if (p == nullptr) VmdbOutOfMemory(size);
  return p;
}

void *SharedCalloc(const VmdbAllocator *a, size_t count, size_t size) {
  size_t total;
  // A product that wraps would hand out a block smaller than asked for.
  if (__builtin_mul_overflow(count, size, &total)) return nullptr;
  void *p = SharedAlloc(a, total);
  memset(p, 0, total);
  return p;
}

void *SharedRealloc(const VmdbAllocator *a, void *mem, size_t size) {
  void *p;
  {
    HeapLockGuard g(a);
    p = VmdbSharedHeapRealloc(HeapBase(a), mem, size);
  }
  if (p == nullptr && size != 0) VmdbOutOfMemory(size);
  return p;
}

void SharedFree(const VmdbAllocator *a, void *mem) {
  if (mem == nullptr) return;
  HeapLockGuard g(a);
  VmdbSharedHeapFree(HeapBase(a), mem);
}

}  // namespace

int VmdbAllocator_InitShared(VmdbAllocator *allocator, void *block, uint32_t size, VmdbLock *lock) {
  *allocator = VmdbAllocator{SharedAlloc, SharedCalloc, SharedRealloc, SharedFree,
                             reinterpret_cast<uintptr_t>(block), lock};
  if (size != 0 && VmdbSharedHeap_Init(block, size) != 0) return 0;
  return 1;
}

/*
 * Small heap records.
 */

char *VmdbHeapStrdup(const VmdbAllocator *allocator, const char *str) {
  if (str == nullptr) return nullptr;
  size_t len = strlen(str) + 1;
  char *copy = static_cast<char *>(allocator->alloc(allocator, len));
  if (copy != nullptr) memcpy(copy, str, len);
  return copy;
}

void VmdbHeapFree(const VmdbAllocator *allocator, void *mem) {
  if (mem != nullptr) allocator->free(allocator, mem);
}

void VmdbHeapFreeOffset(const VmdbAllocator *allocator, VmdbOffset offset) {
  VmdbHeapFree(allocator, VmdbHeapPtr(allocator, offset));
}

int VmdbStrEqual(const char *a, const char *b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  return strcmp(a, b) == 0 ? 1 : 0;
}

namespace {

// Copies a heap string at an offset; false only when a present string could
// not be copied.
bool CopyOut(const VmdbAllocator *a, VmdbOffset offset, char **out) {
  const char *s = VmdbHeapPtr<const char>(a, offset);
  *out = VmdbHeapStrdup(a, s);
  return s == nullptr || *out != nullptr;
}

}  // namespace

int VmdbSchemaInfoCopyOut(const VmdbAllocator *allocator, const VmdbSchemaNode *stored,
                          VmdbSchemaNodeInfo *info) {
  memset(info, 0, sizeof *info);
  info->protection = stored->protection;
  info->type = stored->type;
  info->enumCount = stored->enumCount;
  if (!CopyOut(allocator, stored->defaultValue, &info->defaultValue) ||
      !CopyOut(allocator, stored->linkTarget, &info->linkTarget) ||
      !CopyOut(allocator, stored->copySourceRoot, &info->copySourceRoot) ||
      !CopyOut(allocator, stored->copyRoot, &info->copyRoot)) {
    return -7;
  }
  const VmdbOffset *values = VmdbHeapPtr<const VmdbOffset>(allocator, stored->enumValues);
  if (values != nullptr && stored->enumCount > 0) {
    info->enumValues = static_cast<char **>(
        allocator->calloc(allocator, static_cast<size_t>(stored->enumCount), sizeof(char *)));
    if (info->enumValues == nullptr) return -7;
    for (int i = 0; i < stored->enumCount; ++i) {
      if (!CopyOut(allocator, values[i], &info->enumValues[i])) return -7;
    }
  }
  return 0;
}

void VmdbSchemaInfoFree(const VmdbAllocator *allocator, VmdbSchemaNodeInfo *info) {
  VmdbHeapFree(allocator, info->defaultValue);
  VmdbHeapFree(allocator, info->copySourceRoot);
  VmdbHeapFree(allocator, info->copyRoot);
  VmdbHeapFree(allocator, info->linkTarget);
  if (info->enumValues != nullptr) {
    for (int i = 0; i < info->enumCount; ++i) VmdbHeapFree(allocator, info->enumValues[i]);
    VmdbHeapFree(allocator, info->enumValues);
  }
  memset(info, 0, sizeof *info);
}

VmdbStatement *VmdbStatementNew(const VmdbAllocator *allocator, int op, const char *path,
                                const char *value, uint64_t version) {
  auto *s = static_cast<VmdbStatement *>(allocator->calloc(allocator, 1, sizeof(VmdbStatement)));
  if (s == nullptr) return nullptr;
  s->op = op;
  s->version = version;
  s->path = VmdbHeapStrdup(allocator, path);
  if (path != nullptr && s->path == nullptr) {
    VmdbHeapFree(allocator, s);
    return nullptr;
  }
  s->value = VmdbHeapStrdup(allocator, value);
  if (value != nullptr && s->value == nullptr) {
    VmdbHeapFree(allocator, s->path);
    VmdbHeapFree(allocator, s);
    return nullptr;
  }
  s->pathOffset = VmdbHeapOffset(allocator, s->path);
  s->valueOffset = VmdbHeapOffset(allocator, s->value);
  return s;
}

const char *VmdbStatementPath(const VmdbAllocator *allocator, const VmdbStatement *statement) {
  return statement->pathOffset != 0 ? VmdbHeapPtr<const char>(allocator, statement->pathOffset)
                                    : statement->path;
}

const char *VmdbStatementValue(const VmdbAllocator *allocator, const VmdbStatement *statement) {
  return statement->pathOffset != 0 ? VmdbHeapPtr<const char>(allocator, statement->valueOffset)
                                    : statement->value;
}

VmdbStatement *VmdbStatementNext(const VmdbAllocator *allocator, const VmdbStatement *statement) {
  return statement->nextOffset != 0
             ? VmdbHeapPtr<VmdbStatement>(allocator, statement->nextOffset)
             : statement->next;
}

void VmdbStatementFree(const VmdbAllocator *allocator, VmdbStatement *statement) {
  if (statement == nullptr) return;
  // Offsets, not the pointers: another process may have built the statement.
  VmdbHeapFreeOffset(allocator, statement->pathOffset);
  VmdbHeapFreeOffset(allocator, statement->valueOffset);
  VmdbHeapFree(allocator, statement);
}

VmdbPendingUpdate *VmdbPendingUpdateNew(const VmdbAllocator *allocator, int op, const char *value,
                                        uint64_t version) {
  auto *u = static_cast<VmdbPendingUpdate *>(
      allocator->calloc(allocator, 1, sizeof(VmdbPendingUpdate)));
  if (u == nullptr) return nullptr;
  char *copy = VmdbHeapStrdup(allocator, value);
  if (value != nullptr && copy == nullptr) {
    VmdbHeapFree(allocator, u);
    return nullptr;
  }
  u->op = op;
  u->value = VmdbHeapOffset(allocator, copy);
  u->version = version;
  return u;
}

void VmdbPendingUpdateFree(const VmdbAllocator *allocator, VmdbPendingUpdate *update) {
  if (update == nullptr) return;
  VmdbHeapFreeOffset(allocator, update->value);
  VmdbHeapFree(allocator, update);
}

void VmdbPendingUpdateFreeOffset(VmdbContainerHandle *tree, uintptr_t offset) {
  VmdbPendingUpdateFree(&tree->allocator,
                        VmdbHeapPtr<VmdbPendingUpdate>(&tree->allocator, offset));
}

namespace {

// A stack handle around a registration's pending tree.
VmdbContainerHandle PendingTree(const VmdbAllocator *allocator, const VmdbCallback *callback) {
  VmdbContainerHandle h{};
  h.allocator = *allocator;
  h.valueFreeWithHandle = VmdbPendingUpdateFreeOffset;
  h.ownsHandle = 0;
  h.header = VmdbHeapPtr(allocator, callback->pendingTree);
  return h;
}

}  // namespace

VmdbCallback *VmdbCallbackNew(const VmdbAllocator *allocator, uintptr_t cookie, int flags) {
  auto *cb = static_cast<VmdbCallback *>(allocator->calloc(allocator, 1, sizeof(VmdbCallback)));
  if (cb == nullptr) return nullptr;
  cb->cookie = cookie;
  cb->flags = flags;
  if (flags & VMDB_CB_KEEP_CHANGES) {
    VmdbContainerHandle h{};
    h.allocator = *allocator;
    if (!RbTree_InitHeader(&h)) {
      VmdbHeapFree(allocator, cb);
      return nullptr;
    }
    cb->pendingTree = VmdbHeapOffset(allocator, h.header);
  }
  return cb;
}

void VmdbCallbackFree(const VmdbAllocator *allocator, VmdbCallback *callback) {
  if (callback == nullptr) return;
  if (callback->pendingTree != 0) {
    VmdbContainerHandle h = PendingTree(allocator, callback);
    RbTree_Destroy(&h);
  }
  VmdbHeapFree(allocator, callback);
}

namespace {

bool LeafIsArrayElement(const char *path) {
  size_t end = strlen(path);
  if (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  return start < end && path[start] == '#';
}

// The unset of an array element E, for a registration that keeps net
// changes: what waits below E for paths the owner was never handed goes
// (E's removal leaves nothing of them to tell); what it was handed stays, so
// that it hears of each such path as it always did. When the owner had
// nothing at all below E, E's removal goes too. Returns whether E's removal
// must still be delivered.
bool RecordElementRemoval(VmdbContainerHandle *h, const VmdbStatementEffects *effects,
                          const char *path) {
  size_t len = strlen(path);
  bool hadEntry = false, handedBelow = false;
  uint64_t freshBelow = 0;
  for (RbTreeNode *n = RbTree_LowerBound(h, path);
       n != nullptr && strncmp(RbTree_Key(h, n), path, len) == 0;) {
    RbTreeNode *next = RbTree_Next(h, n);
    auto *u = VmdbHeapPtr<VmdbPendingUpdate>(&h->allocator, n->value);
    if (RbTree_Key(h, n)[len] == '\0') {
      hadEntry = true;
    } else if (u->fresh) {
      freshBelow++;
      RbTree_Remove(h, n);
    } else {
      handedBelow = true;
    }
    n = next;
  }
  // Every tuple the removal took was one the owner never had: it knows
  // nothing of E. (A removal the commit did not count is delivered.)
  bool unknown = !hadEntry && !handedBelow && effects != nullptr &&
                 (effects->bits & VMDB_STMT_COUNTED) && effects->removed == freshBelow;
  return !unknown;
}

}  // namespace

int VmdbCallbackRecordUpdate(const VmdbAllocator *allocator, VmdbCallback *callback,
                             const VmdbStatement *statement,
                             const VmdbStatementEffects *effects) {
  callback->pending = 1;
  if (!(callback->flags & VMDB_CB_KEEP_CHANGES) || callback->pendingTree == 0) return 0;

  const char *path = VmdbStatementPath(allocator, statement);
  const char *value = VmdbStatementValue(allocator, statement);
  VmdbContainerHandle h = PendingTree(allocator, callback);
  if ((callback->flags & VMDB_CB_NET_CHANGES) && statement->op == VMDB_OP_UNSET &&
      statement->version != 0 && LeafIsArrayElement(path) &&
      !RecordElementRemoval(&h, effects, path)) {
    return 0;
  }
  RbTreeNode *node = RbTree_Find(&h, path);
  if (node != nullptr) {
    // Only the last change of a path is delivered.
    auto *u = VmdbHeapPtr<VmdbPendingUpdate>(allocator, node->value);
    char *copy = VmdbHeapStrdup(allocator, value);
    if (value != nullptr && copy == nullptr) return -7;
    VmdbHeapFreeOffset(allocator, u->value);
    u->value = VmdbHeapOffset(allocator, copy);
    u->op = statement->op;
    u->version = statement->version;
    return 0;
  }
  VmdbPendingUpdate *u = VmdbPendingUpdateNew(allocator, statement->op, value, statement->version);
  if (u == nullptr) return -7;
  u->fresh = statement->op == VMDB_OP_SET && effects != nullptr &&
                     (effects->bits & VMDB_STMT_CREATED)
                 ? 1
                 : 0;
  if (RbTree_Insert(&h, path, VmdbHeapOffset(allocator, u)) == nullptr) {
    VmdbPendingUpdateFree(allocator, u);
    return -7;
  }
  return 0;
}

int VmdbCallbackPendingCount(const VmdbAllocator *allocator, const VmdbCallback *callback) {
  if (callback->pendingTree == 0) return 0;
  VmdbContainerHandle h = PendingTree(allocator, callback);
  return RbTree_Count(&h);
}
