/*
 * Serves compiled-in and run-time files by name from one chained hash table. Indexing the
 * generated table and adding a single file end in the same push, and a lookup walks one bucket
 * comparing whole names. Table records are linked in place; added ones are allocated and stay for
 * good.
 */
#include "builtinfile.h"

#include <cstring>

#include <tcl.h>

namespace {

BuiltinFile *gBuckets[kEtHashBuckets];
bool gIndexed = false;

void EtPush(BuiltinFile *file) {
  int bucket = Et_HashName(file->name);
  file->next = gBuckets[bucket];
  gBuckets[bucket] = file;
}

}  // namespace

int Et_HashName(const char *name) {
  uint32_t h = 0;
  for (const char *p = name; *p != 0; p++) {
    // Each byte counts as a signed char, sign-extended to 32 bits.
    h = h ^ (h << 5) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
  }
  // The top bit counts as a sign and only the magnitude is reduced, so 0xFFFFFFFF becomes 1 and
  // lands in bucket 1.
  uint32_t magnitude = (h & 0x80000000u) != 0 ? 0u - h : h;
  return static_cast<int>(magnitude % kEtHashBuckets);
}

void Et_IndexBuiltinFiles() {
  // Indexing twice would link records onto themselves.
  if (gIndexed) return;
  gIndexed = true;
  for (BuiltinFile *file = Et_BuiltinFileTable; file->name != nullptr; file++) EtPush(file);
}

const char *Et_FindBuiltinFile(const char *name, int /*flag*/, int *size) {
  for (BuiltinFile *file = gBuckets[Et_HashName(name)]; file != nullptr; file = file->next) {
    if (strcmp(file->name, name) == 0) {
      if (size != nullptr) *size = file->size;
      return file->data;
    }
  }
  return nullptr;
}

void Et_AddBuiltinFile(const char *name, const char *data, int size) {
  size_t nameLength = strlen(name);
  // Record and name share one block, so the caller's name may go away afterwards; its data must
  // stay.
  char *block = Tcl_AttemptAlloc(static_cast<unsigned int>(sizeof(BuiltinFile) + nameLength + 1));
  if (block == nullptr) return;
  auto *file = reinterpret_cast<BuiltinFile *>(block);
  char *copy = block + sizeof(BuiltinFile);
  memcpy(copy, name, nameLength + 1);
  file->name = copy;
  file->data = data;
  file->size = size;
  file->flag = 0;
  EtPush(file);
}
