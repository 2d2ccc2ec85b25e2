// The registry is a map per type from id to record and back.
#include "toolbox/handle.h"

#include <cstdio>
#include <cstring>
#include <map>

namespace {

// The two maps must change together, each entry of one having its reverse in the other. Ids begin
// at 1 because 0 stands for no record.
struct TypeTable {
  uint32_t nextId = 1;
  std::map<uint32_t, void *> byId;
  std::map<const void *, uint32_t> byRecord;
};

// Created on first use, so it is ready even for a call made during static initialization.
std::map<std::string, TypeTable> &Tables() {
  static std::map<std::string, TypeTable> tables;
  return tables;
}

}  // namespace

uint32_t Handle_Register(const char *type, void *record) {
  TypeTable &t = Tables()[type];
  auto it = t.byRecord.find(record);
  if (it != t.byRecord.end()) {
    return it->second;
  }
  uint32_t id = t.nextId++;
  if (t.nextId == 0) {
    t.nextId = 1;
  }
  t.byId[id] = record;
  t.byRecord[record] = id;
  return id;
}

// Uses the address only as a key and never reads through it, so the record may already be freed.
// An unknown type or record is ignored.
void Handle_Unregister(const char *type, void *record) {
  auto tt = Tables().find(type);
  if (tt == Tables().end()) {
    return;
  }
  auto it = tt->second.byRecord.find(record);
  if (it != tt->second.byRecord.end()) {
    // The id is read from the entry before that entry itself is erased.
    tt->second.byId.erase(it->second);
    tt->second.byRecord.erase(it);
  }
}

std::string Handle_Format(const char *type, const void *record) {
  uint32_t id = 0;
  auto tt = Tables().find(type);
  if (record && tt != Tables().end()) {
    auto it = tt->second.byRecord.find(record);
    if (it != tt->second.byRecord.end()) {
      id = it->second;
    }
  }
  char digits[16];
  // Id 26 becomes "0000001A" after the prefix.
  snprintf(digits, sizeof digits, "%08X", id);
  return std::string(type) + "_p_0x" + digits;
}

void *Handle_Lookup(const char *type, const char *text) {
  if (!text) {
    return nullptr;
  }
  size_t typeLen = strlen(type);
  // The second comparison runs only when the type has matched, so it never starts beyond the end
  // of the text.
  if (strncmp(text, type, typeLen) != 0 || strncmp(text + typeLen, "_p_0x", 5) != 0) {
    return nullptr;
  }
  const char *p = text + typeLen + 5;
  uint32_t id = 0;
  int digits = 0;
  for (; *p; ++p, ++digits) {
    int v;
    if (*p >= '0' && *p <= '9') {
      v = *p - '0';
    } else if (*p >= 'A' && *p <= 'F') {
      v = *p - 'A' + 10;
    } else if (*p >= 'a' && *p <= 'f') {
      v = *p - 'a' + 10;
    } else {
      return nullptr;
    }
    // A ninth digit is refused before it could shift bits out of the 32-bit id. For "1A" the id
    // goes from 1 to 16 + 10 = 26.
    if (digits == 8) {
      return nullptr;
    }
    id = (id << 4) | static_cast<uint32_t>(v);
  }
  // Id 0 is what Handle_Format writes for no record, so it must not find one.
  if (digits == 0 || id == 0) {
    return nullptr;
  }
  auto tt = Tables().find(type);
  if (tt == Tables().end()) {
    return nullptr;
  }
  auto it = tt->second.byId.find(id);
  return it == tt->second.byId.end() ? nullptr : it->second;
}
