// GuestApp_Dict: the toolbox's options (halt and reboot commands, the four
// power scripts, the wiper file limit) with their defaults, read from and
// written to tools.conf in the configuration directory in the dictionary
// line format; and the six Tcl commands over one process-wide dictionary.
// Callers: the Scripts panel through the Tcl commands.
// Never: leave a half-written tools.conf (a write goes to a temporary file
// that replaces the old one only when complete).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

struct GuestApp_DictEntry {
  std::string name;
  std::string value;
  std::optional<std::string> defaultValue;
};

struct GuestApp_Dict {
  std::string path;
  std::deque<GuestApp_DictEntry> entries;  // newest first
  int64_t modTime = 0;
};

// "/etc/pellor-tools" (or the directory a test set).
const char *GuestApp_GetConfDir();
// Test seam: the configuration directory (none: the default).
void GuestAppSetConfDir(const char *dir);

GuestApp_Dict *GuestApp_LoadConf();
bool GuestApp_ReloadConf(GuestApp_Dict **dict);
GuestApp_Dict *GuestApp_DictCreate(const std::string &path);
void GuestApp_DictAddEntry(GuestApp_Dict *dict, const char *name, const char *value,
                           const char *defaultValue);
void GuestApp_DictSet(GuestApp_Dict *dict, const char *name, const char *value);
void GuestApp_DictSetDefault(GuestApp_Dict *dict, const char *name, const char *defaultValue);
const char *GuestApp_DictGet(GuestApp_Dict *dict, const char *name);
const char *GuestApp_DictGetDefault(GuestApp_Dict *dict, const char *name);
int GuestApp_DictGetInt(GuestApp_Dict *dict, const char *name);
bool GuestApp_DictGetBool(GuestApp_Dict *dict, const char *name);
bool GuestApp_DictLoad(GuestApp_Dict *dict);
bool GuestApp_DictWrite(GuestApp_Dict *dict);
bool GuestApp_DictIsOutOfDate(GuestApp_Dict *dict);
void GuestApp_DictFree(GuestApp_Dict *dict);

// The process-wide dictionary of the Tcl commands (none until initDictEntry).
GuestApp_Dict *GuestAppCurrentDict();
