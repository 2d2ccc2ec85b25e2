// The string-keyed red-black tree that holds nearly every ordered collection
// of the database heap (values, schema, statements, pending updates,
// connections); called by the database core and the applications' own
// tables, under the caller's lock. It never takes a lock and never keeps a
// pointer inside the heap: links, keys and the sentinel are heap offsets, so
// the tree works unchanged in a heap mapped at another address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vmdb/vmdballoc.h"

// A tree is used through a container handle whose header is an RbTreeHeader.
typedef VmdbContainerHandle RbTree;

// In the heap, in this order.
struct RbTreeHeader {
  VmdbOffset root;      // the sentinel when empty
  VmdbOffset sentinel;
  int32_t count;
};

struct RbTreeNode {
  VmdbOffset parent;
  VmdbOffset left;
  VmdbOffset right;
  int32_t colour;  // RBTREE_RED or RBTREE_BLACK
  VmdbOffset key;  // the key's copy, just after the node in its block
  uintptr_t value;
};

constexpr int32_t RBTREE_BLACK = 0;
constexpr int32_t RBTREE_RED = 1;

RbTree *RbTree_Create();
RbTree *RbTree_CreateWithAllocator(const VmdbAllocator *allocator);
// Makes an empty header (and its sentinel) in a handle whose allocator is
// set; false when out of memory, nothing left allocated.
bool RbTree_InitHeader(RbTree *tree);
void RbTree_Destroy(RbTree *tree);
int RbTree_Count(const RbTree *tree);
VmdbValueFreeFn RbTree_SetValueFree(RbTree *tree, VmdbValueFreeFn fn);
VmdbValueFreeWithHandleFn RbTree_SetValueFreeWithHandle(RbTree *tree, VmdbValueFreeWithHandleFn fn);
// Equal keys go after the ones present. Null for a null key or out of memory.
RbTreeNode *RbTree_Insert(RbTree *tree, const char *key, uintptr_t value);
void RbTree_Remove(RbTree *tree, RbTreeNode *node);
// Removes first up to, not including, end (null: to the last node).
void RbTree_RemoveRange(RbTree *tree, RbTreeNode *first, RbTreeNode *end);
void RbTree_Clear(RbTree *tree);
RbTreeNode *RbTree_Find(const RbTree *tree, const char *key);
RbTreeNode *RbTree_LowerBound(const RbTree *tree, const char *key);
RbTreeNode *RbTree_UpperBound(const RbTree *tree, const char *key);
RbTreeNode *RbTree_First(const RbTree *tree);
RbTreeNode *RbTree_Next(const RbTree *tree, RbTreeNode *node);
// Null gives the last node.
RbTreeNode *RbTree_Prev(const RbTree *tree, RbTreeNode *node);

// A node's key in this process's view of the heap.
inline const char *RbTree_Key(const VmdbContainerHandle *tree, const RbTreeNode *node) {
  return VmdbHeapPtr<const char>(&tree->allocator, node->key);
}

// The tree's algorithms, shared with the cross-reference tree, which differs
// only in its key order. Cmp(a, b) < 0 when a sorts before b.
namespace rbtree_internal {

template <int (*Cmp)(const char *, const char *)>
class RbTreeImpl {
 public:
  explicit RbTreeImpl(const VmdbContainerHandle *handle)
      : a_(&handle->allocator), h_(static_cast<RbTreeHeader *>(handle->header)),
        base_(handle->allocator.base), nil_(h_->sentinel) {}

  static bool InitHeader(VmdbContainerHandle *handle) {
    const VmdbAllocator *a = &handle->allocator;
    auto *h = static_cast<RbTreeHeader *>(a->calloc(a, 1, sizeof(RbTreeHeader)));
    if (h == nullptr) return false;
    auto *s = static_cast<RbTreeNode *>(a->calloc(a, 1, sizeof(RbTreeNode)));
    if (s == nullptr) {
      a->free(a, h);
      return false;
    }
    VmdbOffset so = VmdbHeapOffset(a, s);
    s->parent = s->left = s->right = so;
    s->colour = RBTREE_BLACK;
    h->sentinel = so;
    h->root = so;
    h->count = 0;
    handle->header = h;
    return true;
  }

  RbTreeNode *N(VmdbOffset o) const { return reinterpret_cast<RbTreeNode *>(base_ + o); }
  VmdbOffset O(const RbTreeNode *n) const { return reinterpret_cast<uintptr_t>(n) - base_; }
  const char *K(VmdbOffset o) const { return reinterpret_cast<const char *>(base_ + N(o)->key); }
  RbTreeNode *Out(VmdbOffset o) const { return o == nil_ ? nullptr : N(o); }

  RbTreeNode *Insert(const char *key, uintptr_t value) {
    if (key == nullptr) return nullptr;
    // The key's copy lives in the node's own block, just after it: one
    // allocation (and one free) a node.
    size_t len = strlen(key) + 1;
    auto *z = static_cast<RbTreeNode *>(a_->alloc(a_, sizeof(RbTreeNode) + len));
    if (z == nullptr) return nullptr;
    char *copy = reinterpret_cast<char *>(z + 1);
    memcpy(copy, key, len);
    *z = RbTreeNode{};
    z->colour = RBTREE_RED;
    z->parent = z->left = z->right = nil_;
    z->key = VmdbHeapOffset(a_, copy);
    z->value = value;
    VmdbOffset zo = O(z);

    VmdbOffset y = nil_;
    VmdbOffset x = h_->root;
    bool left = false;
    while (x != nil_) {
      y = x;
      left = Cmp(key, K(x)) < 0;
      x = left ? N(x)->left : N(x)->right;
    }
    z->parent = y;
    if (y == nil_) {
      h_->root = zo;
    } else if (left) {
      N(y)->left = zo;
    } else {
      N(y)->right = zo;
    }
    InsertFixup(zo);
    h_->count++;
    return z;
  }

  // Removes first up to, not including, end (null: to the last node).
  void RemoveRange(RbTreeNode *first, RbTreeNode *end, VmdbContainerHandle *handle) {
    while (first != nullptr && first != end) {
      RbTreeNode *next = Next(first);
      Remove(first, handle);
      first = next;
    }
  }

  void Remove(RbTreeNode *zp, VmdbContainerHandle *handle) {
    VmdbContainerFreeValue(handle, zp->value);
    VmdbOffset z = O(zp);
    VmdbOffset y = z;
    int32_t yColour = N(y)->colour;
    VmdbOffset x;
    if (N(z)->left == nil_) {
      x = N(z)->right;
      Transplant(z, x);
    } else if (N(z)->right == nil_) {
      x = N(z)->left;
      Transplant(z, x);
    } else {
      y = Minimum(N(z)->right);
      yColour = N(y)->colour;
      x = N(y)->right;
      if (N(y)->parent == z) {
        N(x)->parent = y;  // also when x is the sentinel: the fix-up climbs from it
      } else {
        Transplant(y, x);
        N(y)->right = N(z)->right;
        N(N(y)->right)->parent = y;
      }
      Transplant(z, y);
      N(y)->left = N(z)->left;
      N(N(y)->left)->parent = y;
      N(y)->colour = N(z)->colour;
    }
    if (yColour == RBTREE_BLACK) DeleteFixup(x);
    // The sentinel's links are scratch during the fix-up; restore them.
    N(nil_)->parent = N(nil_)->left = N(nil_)->right = nil_;
    a_->free(a_, zp);
    h_->count--;
  }

  // Frees every node; the value-free callback sees the values in order.
  void Clear(VmdbContainerHandle *handle) {
    for (RbTreeNode *n = First(); n != nullptr; n = Next(n)) {
      VmdbContainerFreeValue(handle, n->value);
    }
    FreeSubtree(h_->root);
    h_->root = nil_;
    h_->count = 0;
  }

  RbTreeNode *Find(const char *key) const {
    if (key == nullptr) return nullptr;
    VmdbOffset x = h_->root;
    while (x != nil_) {
      int c = Cmp(key, K(x));
      if (c == 0) return N(x);
      x = c < 0 ? N(x)->left : N(x)->right;
    }
    return nullptr;
  }

  RbTreeNode *LowerBound(const char *key) const {
    if (key == nullptr) return First();
    VmdbOffset x = h_->root;
    VmdbOffset best = nil_;
    while (x != nil_) {
      if (Cmp(K(x), key) < 0) {
        x = N(x)->right;
      } else {
        best = x;
        x = N(x)->left;
      }
    }
    return Out(best);
  }

  RbTreeNode *UpperBound(const char *key) const {
    if (key == nullptr) return nullptr;
    VmdbOffset x = h_->root;
    VmdbOffset best = nil_;
    while (x != nil_) {
      if (Cmp(key, K(x)) < 0) {
        best = x;
        x = N(x)->left;
      } else {
        x = N(x)->right;
      }
    }
    return Out(best);
  }

  RbTreeNode *First() const {
    if (h_->root == nil_) return nullptr;
    return N(Minimum(h_->root));
  }

  RbTreeNode *Next(RbTreeNode *n) const {
    if (n == nullptr) return nullptr;
    VmdbOffset x = O(n);
    if (N(x)->right != nil_) return N(Minimum(N(x)->right));
    VmdbOffset y = N(x)->parent;
    while (y != nil_ && x == N(y)->right) {
      x = y;
      y = N(y)->parent;
    }
    return Out(y);
  }

  RbTreeNode *Prev(RbTreeNode *n) const {
    if (n == nullptr) {
      if (h_->root == nil_) return nullptr;
      return N(Maximum(h_->root));
    }
    VmdbOffset x = O(n);
    if (N(x)->left != nil_) return N(Maximum(N(x)->left));
    VmdbOffset y = N(x)->parent;
    while (y != nil_ && x == N(y)->left) {
      x = y;
      y = N(y)->parent;
    }
    return Out(y);
  }

 private:
  VmdbOffset Minimum(VmdbOffset x) const {
    while (N(x)->left != nil_) x = N(x)->left;
    return x;
  }
  VmdbOffset Maximum(VmdbOffset x) const {
    while (N(x)->right != nil_) x = N(x)->right;
    return x;
  }

  void RotateLeft(VmdbOffset x) {
    VmdbOffset y = N(x)->right;
    N(x)->right = N(y)->left;
    if (N(y)->left != nil_) N(N(y)->left)->parent = x;
    N(y)->parent = N(x)->parent;
    if (N(x)->parent == nil_) {
      h_->root = y;
    } else if (x == N(N(x)->parent)->left) {
      N(N(x)->parent)->left = y;
    } else {
      N(N(x)->parent)->right = y;
    }
    N(y)->left = x;
    N(x)->parent = y;
  }

  void RotateRight(VmdbOffset x) {
    VmdbOffset y = N(x)->left;
    N(x)->left = N(y)->right;
    if (N(y)->right != nil_) N(N(y)->right)->parent = x;
    N(y)->parent = N(x)->parent;
    if (N(x)->parent == nil_) {
      h_->root = y;
    } else if (x == N(N(x)->parent)->right) {
      N(N(x)->parent)->right = y;
    } else {
      N(N(x)->parent)->left = y;
    }
    N(y)->right = x;
    N(x)->parent = y;
  }

  void InsertFixup(VmdbOffset z) {
    while (N(N(z)->parent)->colour == RBTREE_RED) {
      VmdbOffset p = N(z)->parent;
      VmdbOffset g = N(p)->parent;
      if (p == N(g)->left) {
        VmdbOffset u = N(g)->right;
        if (N(u)->colour == RBTREE_RED) {
          N(p)->colour = RBTREE_BLACK;
          N(u)->colour = RBTREE_BLACK;
          N(g)->colour = RBTREE_RED;
          z = g;
        } else {
          if (z == N(p)->right) {
            z = p;
            RotateLeft(z);
            p = N(z)->parent;
          }
          N(p)->colour = RBTREE_BLACK;
          N(g)->colour = RBTREE_RED;
          RotateRight(g);
        }
      } else {
        VmdbOffset u = N(g)->left;
        if (N(u)->colour == RBTREE_RED) {
          N(p)->colour = RBTREE_BLACK;
          N(u)->colour = RBTREE_BLACK;
          N(g)->colour = RBTREE_RED;
          z = g;
        } else {
          if (z == N(p)->left) {
            z = p;
            RotateRight(z);
            p = N(z)->parent;
          }
          N(p)->colour = RBTREE_BLACK;
          N(g)->colour = RBTREE_RED;
          RotateLeft(g);
        }
      }
    }
    N(h_->root)->colour = RBTREE_BLACK;
  }

  void Transplant(VmdbOffset u, VmdbOffset v) {
    VmdbOffset up = N(u)->parent;
    if (up == nil_) {
      h_->root = v;
    } else if (u == N(up)->left) {
      N(up)->left = v;
    } else {
      N(up)->right = v;
    }
    N(v)->parent = up;
  }

  void DeleteFixup(VmdbOffset x) {
    while (x != h_->root && N(x)->colour == RBTREE_BLACK) {
      VmdbOffset p = N(x)->parent;
      if (x == N(p)->left) {
        VmdbOffset w = N(p)->right;
        if (N(w)->colour == RBTREE_RED) {
          N(w)->colour = RBTREE_BLACK;
          N(p)->colour = RBTREE_RED;
          RotateLeft(p);
          w = N(p)->right;
        }
        if (N(N(w)->left)->colour == RBTREE_BLACK && N(N(w)->right)->colour == RBTREE_BLACK) {
          N(w)->colour = RBTREE_RED;
          x = p;
        } else {
          if (N(N(w)->right)->colour == RBTREE_BLACK) {
            N(N(w)->left)->colour = RBTREE_BLACK;
            N(w)->colour = RBTREE_RED;
            RotateRight(w);
            w = N(p)->right;
          }
          N(w)->colour = N(p)->colour;
          N(p)->colour = RBTREE_BLACK;
          N(N(w)->right)->colour = RBTREE_BLACK;
          RotateLeft(p);
          x = h_->root;
        }
      } else {
        VmdbOffset w = N(p)->left;
        if (N(w)->colour == RBTREE_RED) {
          N(w)->colour = RBTREE_BLACK;
          N(p)->colour = RBTREE_RED;
          RotateRight(p);
          w = N(p)->left;
        }
        if (N(N(w)->right)->colour == RBTREE_BLACK && N(N(w)->left)->colour == RBTREE_BLACK) {
          N(w)->colour = RBTREE_RED;
          x = p;
        } else {
          if (N(N(w)->left)->colour == RBTREE_BLACK) {
            N(N(w)->right)->colour = RBTREE_BLACK;
            N(w)->colour = RBTREE_RED;
            RotateLeft(w);
            w = N(p)->left;
          }
          N(w)->colour = N(p)->colour;
          N(p)->colour = RBTREE_BLACK;
          N(N(w)->left)->colour = RBTREE_BLACK;
          RotateRight(p);
          x = h_->root;
        }
      }
    }
    N(x)->colour = RBTREE_BLACK;
  }

  // Post-order without recursion: a degenerate tree cannot exhaust the stack.
  void FreeSubtree(VmdbOffset x) {
    while (x != nil_) {
      if (N(x)->left != nil_) {
        x = N(x)->left;
      } else if (N(x)->right != nil_) {
        x = N(x)->right;
      } else {
        VmdbOffset p = N(x)->parent;
        if (p != nil_) {
          if (N(p)->left == x) {
            N(p)->left = nil_;
          } else {
            N(p)->right = nil_;
          }
        }
        a_->free(a_, N(x));
        x = p;
      }
    }
  }

  const VmdbAllocator *a_;
  RbTreeHeader *h_;
  uintptr_t base_;
  VmdbOffset nil_;
};

// Handle lifecycle shared by both trees.
VmdbContainerHandle *RbTreeNewHandle(const VmdbAllocator *allocator);
void RbTreeDestroyWith(VmdbContainerHandle *handle,
                       void (*clear)(VmdbContainerHandle *handle));

}  // namespace rbtree_internal
