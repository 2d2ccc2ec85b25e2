// The preference layers: five configuration-format files read into Dictionary
// layers and looked up by precedence for every module's typed reads; only the
// user's own preferences file is ever written (from a Poll timer), and the
// virtual machine's configuration is never read here.
#pragma once

#include <cstdint>
#include <string>

// Layer indexes, in order of precedence.
enum PreferenceLayer : int {
  PREF_LAYER_SETTINGS = 0,
  PREF_LAYER_USER = 1,
  PREF_LAYER_USER_CONFIG = 2,
  PREF_LAYER_HOST = 3,
  PREF_LAYER_SITE = 4,
  PREF_LAYER_COUNT = 5,
};

struct PreferenceState;

void Preference_AllocState();
void Preference_AllocStateNoTimer();
bool Preference_LoadAll();
void Preference_SaveAndFree();

// Typed reads. type is a DictionaryType code (1 string, 2 bool, 3 int,
// 5 tristate, ...); defaultValue points to a value of that type. Returns the
// address of the value: the default's own address while the layers are not
// loaded.
void *PreferenceGet(const void *defaultValue, int type, const char *key);
void *PreferenceGetHost(const void *defaultValue, int type, const char *key);
// Writes into the user layer; ignored (with a log line) before loading.
void PreferenceSet(const void *value, int type, const char *key);

bool Preference_GetBool(bool defaultValue, const char *key);
// 1 true, 0 false, -1 default.
int Preference_GetTriState(int defaultValue, const char *key);
int32_t Preference_GetLong(int32_t defaultValue, const char *key);
// A new copy (free()d by the caller); absent stays absent (null).
char *Preference_GetString(const char *defaultValue, const char *key);
// The value passed through Util_ExpandVars: a new text, or null when absent.
char *Preference_GetStringExpanded(const char *defaultValue, const char *key);
char *Preference_GetHostStringExpanded(const char *defaultValue, const char *key);

void Preference_SetBool(bool value, const char *key);
void Preference_SetTriState(int value, const char *key);
void Preference_SetLong(int32_t value, const char *key);
void Preference_SetString(const char *value, const char *key);

void Preference_ResetHints();
bool Preference_Save();
void Preference_Restart();
uint32_t Preference_ModCount();
void Preference_Dump();

// Internal seam: where the fixed files live. The defaults are the system's
// own paths; tests point them into a temporary directory before loading.
// Names beginning with "~" are expanded with Util_ExpandVars.
struct PreferencePaths {
  std::string hostConfig = "/etc/pellor/config";
  std::string consoleHostConfig = "/etc/pellor-console/config";
  std::string userConfig = "~/.pellor/config";
  std::string userPreferences = "~/.pellor/preferences";
  std::string defaultLibdir = "/usr/lib/pellor";
};
void PreferenceSetPaths(const PreferencePaths &paths);
// The periodic check itself (the Poll timer's function), for tests.
void PreferenceCheck(void *clientData);
