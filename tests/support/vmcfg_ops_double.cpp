#include "support/vmcfg_ops_double.h"

#include <cstdlib>
#include <cstring>

namespace {

VmCfgIpcOpsDouble *Self(void *context) { return static_cast<VmCfgIpcOpsDouble *>(context); }

// Only what the running configuration really holds answers; a missing key
// gets the caller's default and adds nothing.
bool Holds(VmCfgIpcOpsDouble *d, const char *key) { return !Dictionary_IsDefaulted(d->running, key); }

char *GetString(void *context, const char *defaultValue, const char *key) {
  VmCfgIpcOpsDouble *d = Self(context);
  d->gets++;
  if (d->peerGone) return nullptr;
  if (Holds(d, key)) return Dictionary_GetStringF(d->running, nullptr, "%s", key);
  return defaultValue != nullptr ? strdup(defaultValue) : nullptr;
}

int32_t GetLong(void *context, int32_t defaultValue, const char *key) {
  VmCfgIpcOpsDouble *d = Self(context);
  d->gets++;
  if (!Holds(d, key)) return defaultValue;
  return Dictionary_GetIntF(d->running, defaultValue, "%s", key);
}

uint8_t GetBool(void *context, uint8_t defaultValue, const char *key) {
  VmCfgIpcOpsDouble *d = Self(context);
  d->gets++;
  if (!Holds(d, key)) return defaultValue;
  return Dictionary_GetBoolF(d->running, defaultValue != 0, "%s", key) ? 1 : 0;
}

void SetString(void *context, const char *value, const char *key) {
  Self(context)->changes.push_back({key, 's', value != nullptr ? value : "", 0});
}

void SetLong(void *context, int32_t value, const char *key) {
  Self(context)->changes.push_back({key, 'l', std::to_string(value), value});
}

void SetBool(void *context, uint8_t value, const char *key) {
  Self(context)->changes.push_back({key, 'b', value != 0 ? "TRUE" : "FALSE", value != 0});
}

}  // namespace

VmCfgIpcOpsDouble::VmCfgIpcOpsDouble() {
  running = Dictionary_Create();
  ops.context = this;
  ops.getString = GetString;
  ops.setString = SetString;
  ops.getLong = GetLong;
  ops.setLong = SetLong;
  ops.getBool = GetBool;
  ops.setBool = SetBool;
}

VmCfgIpcOpsDouble::~VmCfgIpcOpsDouble() { Dictionary_Destroy(running); }

void VmCfgIpcOpsDouble::Apply() {
  for (const Change &c : changes) {
    const char *key = c.key.c_str();
    if (c.kind == 's') Dictionary_SetStringF(running, c.text.c_str(), "%s", key);
    if (c.kind == 'l') Dictionary_SetIntF(running, c.number, "%s", key);
    if (c.kind == 'b') Dictionary_SetBoolF(running, c.number != 0, "%s", key);
  }
  changes.clear();
}
