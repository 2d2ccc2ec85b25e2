/*
 * Fills a VmdbVmCfgOps table whose functions pass configuration reads and writes on to the
 * runtime. The table's context carries the Dictionary of changes, or null, and each setter tests
 * it on every call to choose its destination. Getters ignore the context, so they work the same
 * with either kind of table.
 */
#include "tessel/cfgops.h"

#include <cstring>

#include "runtime/config.h"
#include "runtime/dictionary.h"

namespace {

Dictionary *Changes(void *context) { return static_cast<Dictionary *>(context); }

char *CfgOpsGetString(void *, const char *defaultValue, const char *key) {
  // The key travels as an argument of a fixed "%s" format, here and in the other accessors, so a
  // percent sign in a key is taken literally.
  return Config_GetString(defaultValue, "%s", key);
}

int32_t CfgOpsGetLong(void *, int32_t defaultValue, const char *key) {
  return Config_GetLong(defaultValue, "%s", key);
}

uint8_t CfgOpsGetBool(void *, uint8_t defaultValue, const char *key) {
  return Config_GetBool(defaultValue != 0, "%s", key) ? 1 : 0;
}

void CfgOpsSetString(void *context, const char *value, const char *key) {
  if (Changes(context) != nullptr) {
    Dictionary_SetStringF(Changes(context), value, "%s", key);
  } else {
    Config_SetString(value, "%s", key);
  }
}

void CfgOpsSetLong(void *context, int32_t value, const char *key) {
  if (Changes(context) != nullptr) {
    Dictionary_SetIntF(Changes(context), value, "%s", key);
  } else {
    Config_SetLong(value, "%s", key);
  }
}

void CfgOpsSetBool(void *context, uint8_t value, const char *key) {
  if (Changes(context) != nullptr) {
    Dictionary_SetBoolF(Changes(context), value != 0, "%s", key);
  } else {
    Config_SetBool(value != 0, "%s", key);
  }
}

}  // namespace

void TesselCfgOpsInit(VmdbVmCfgOps *ops, Dictionary *changes) {
  memset(ops, 0, sizeof *ops);
  ops->context = changes;
  ops->getString = CfgOpsGetString;
  ops->setString = CfgOpsSetString;
  ops->getLong = CfgOpsGetLong;
  ops->setLong = CfgOpsSetLong;
  ops->getBool = CfgOpsGetBool;
  ops->setBool = CfgOpsSetBool;
}
