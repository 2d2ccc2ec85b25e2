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

// A text that is no valid number or boolean answers the caller's default,
// as the mapping's own accessor does.
int32_t GetLong(void *context, int32_t defaultValue, const char *key) {
  VmCfgIpcOpsDouble *d = Self(context);
  d->gets++;
  int32_t value = 0;
  if (!Holds(d, key) || !Dictionary_ParseInt(Dictionary_GetText(d->running, key), &value)) {
    return defaultValue;
  }
  return value;
}

uint8_t GetBool(void *context, uint8_t defaultValue, const char *key) {
  VmCfgIpcOpsDouble *d = Self(context);
  d->gets++;
  bool value = false;
  if (!Holds(d, key) || !Dictionary_ParseBool(Dictionary_GetText(d->running, key), &value)) {
    return defaultValue;
  }
  return value ? 1 : 0;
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
    // As texts: an entry is never converted (and a text it held that is no
    // valid value never complained about).
    if (c.kind == 'l') Dictionary_SetAnyF(running, c.text.c_str(), "%s", key);
    if (c.kind == 'b') Dictionary_SetAnyF(running, c.number != 0 ? "true" : "false", "%s", key);
  }
  changes.clear();
}
