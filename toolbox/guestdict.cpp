/*
 * Keeps named options with optional defaults in memory and exchanges them with a text file.
 * Loading the configuration sets the built-in defaults first and then lays the file's lines over
 * them; writing replaces the file as a whole. The modification time noted after a load or write
 * lets a later check see that the file has changed since. The Tcl commands share one dictionary,
 * gDict, which must be opened before it is read, changed or written.
 */
#include "toolbox/guestdict.h"

#include <sys/stat.h>
#include <tcl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "misc/str.h"
#include "misc/util.h"
#include "runtime/dictionary.h"
#include "runtime/file.h"
#include "runtime/log.h"
#include "runtime/panic.h"
#include "toolbox/debug.h"
#include "toolbox/tbcommands.h"
#include "toolbox/tcltext.h"

namespace {

const char kDefaultConfDir[] = "/etc/pellor-tools";
// Empty stands for the default directory.
std::string gConfDir;
// Owned here: opening again or closing frees it, which ends pointers obtained from
// GuestAppCurrentDict.
GuestApp_Dict *gDict = nullptr;

// Compares names exactly, case included, from the newest entry on, so of two entries with one name
// the newer is found.
GuestApp_DictEntry *Find(GuestApp_Dict *dict, const char *name) {
  for (GuestApp_DictEntry &e : dict->entries) {
    if (e.name == name) {
      return &e;
    }
  }
  return nullptr;
}

std::string ConfPath(const char *file) {
  char *path = nullptr;
  if (asprintf(&path, "%s%c%s", GuestApp_GetConfDir(), '/', file) < 0) {
    Panic_Exit("NOT_IMPLEMENTED %s:%d\n", "F(6010)", __LINE__);
  }
  std::string out = path;
  free(path);
  return out;
}

}  // namespace

// The pointer may refer to gConfDir's own text, so it should not be kept across
// GuestAppSetConfDir.
const char *GuestApp_GetConfDir() { return gConfDir.empty() ? kDefaultConfDir : gConfDir.c_str(); }

void GuestAppSetConfDir(const char *dir) { gConfDir = dir ? dir : ""; }

GuestApp_Dict *GuestApp_DictCreate(const std::string &path) {
  GuestApp_Dict *dict = new GuestApp_Dict;
  dict->path = path;
  return dict;
}

// Does not look for an existing entry of that name; the two setters do so before they call it. A
// null default stays absent, which differs from an empty one.
void GuestApp_DictAddEntry(GuestApp_Dict *dict, const char *name, const char *value,
                           const char *defaultValue) {
  GuestApp_DictEntry e;
  e.name = name ? name : "";
  e.value = value ? value : "";
  if (defaultValue) {
    e.defaultValue = defaultValue;
  }
  dict->entries.push_front(std::move(e));
}

// Changes the value and leaves the default alone. The value must not be null, as it is compared
// and stored as a string.
void GuestApp_DictSet(GuestApp_Dict *dict, const char *name, const char *value) {
  GuestApp_DictEntry *e = Find(dict, name);
  if (!e) {
    Debug_Printf("Adding dict entry: %s = %s\n", name, value);
    GuestApp_DictAddEntry(dict, name, value, nullptr);
  } else if (e->value != value) {
    Debug_Printf("Changing dict entry: %s = %s -> %s\n", name, e->value.c_str(), value);
    e->value = value;
  }
}

// Overwrites the current value as well as the default, so it has to run before the file is loaded.
// With the default 512 and a file line of 1024, DictGet then gives 1024 and DictGetDefault 512.
void GuestApp_DictSetDefault(GuestApp_Dict *dict, const char *name, const char *defaultValue) {
  GuestApp_DictEntry *e = Find(dict, name);
  if (!e) {
    Debug_Printf("Adding dict entry default: %s = %s\n", name, defaultValue);
    GuestApp_DictAddEntry(dict, name, defaultValue, defaultValue);
    return;
  }
  Debug_Printf("Changing dict entry default: %s = %s -> %s\n", name,
               e->defaultValue ? e->defaultValue->c_str() : "(null)", defaultValue);
  e->defaultValue = defaultValue;
  e->value = defaultValue;
}

// The text belongs to the entry and holds until its value changes or the dictionary is freed.
const char *GuestApp_DictGet(GuestApp_Dict *dict, const char *name) {
  GuestApp_DictEntry *e = Find(dict, name);
  return e ? e->value.c_str() : nullptr;
}

const char *GuestApp_DictGetDefault(GuestApp_Dict *dict, const char *name) {
  GuestApp_DictEntry *e = Find(dict, name);
  return e && e->defaultValue ? e->defaultValue->c_str() : nullptr;
}

// A missing or malformed value gives 0, just as a stored 0 does; only the log tells them apart.
int GuestApp_DictGetInt(GuestApp_Dict *dict, const char *name) {
  const char *value = GuestApp_DictGet(dict, name);
  if (!value) {
    Log_Warn("GuestApp: no value for option '%s'\n", name);
    return 0;
  }
  bool ok = false;
  int v = Util_StrToInt(&ok, value);
  if (!ok) {
    Log_Warn("GuestApp: invalid int value for option '%s'; value='%s'\n", name, value);
    return 0;
  }
  return v;
}

bool GuestApp_DictGetBool(GuestApp_Dict *dict, const char *name) {
  const char *value = GuestApp_DictGet(dict, name);
  // Only "true", in either case, counts as true; "1" and "yes" are false.
  return value && strcasecmp(value, "TRUE") == 0;
}

// Merges the file into the dictionary: options that the file does not name keep their values.
// After a read error the lines already taken stay in place, though the result is false.
bool GuestApp_DictLoad(GuestApp_Dict *dict) {
  FILE *f = fopen(dict->path.c_str(), "r");
  if (!f) {
    Debug_Printf("Unable to open \"%s\"\n", dict->path.c_str());
    return false;
  }
  bool ok = true;
  for (;;) {
    char *line = nullptr, *name = nullptr, *value = nullptr;
    int r = DictLine_Read(f, &line, &name, &value);
    if (r == DICTLINE_LINE) {
      // A line that yields no name is passed over; a name without a value is stored with the empty
      // text.
      if (name) {
        GuestApp_DictSet(dict, name, value ? value : "");
      }
      free(line);
      free(name);
      free(value);
    } else if (r == DICTLINE_EOF) {
      break;
    } else if (r == DICTLINE_ERROR) {
      Log_Warn("Unable to read a line from \"%s\": %s\n", dict->path.c_str(), Err_LastText());
      ok = false;
      break;
    } else {
      Panic_Exit("NOT_IMPLEMENTED %s:%d\n", "F(6004)", __LINE__);
    }
  }
  // The file is closed before a read error is returned, so the handle is not lost.
  if (fclose(f) != 0) {
    Log_Warn("Unable to close \"%s\": %s\n", dict->path.c_str(), Err_LastText());
    return false;
  }
  if (!ok) {
    return false;
  }
  // Noted only after a complete load. A new dictionary whose load failed keeps 0, so a file with
  // any later time counts as newer.
  dict->modTime = File_GetModTime(dict->path.c_str());
  Debug_Printf("Loaded dict from '%s' with mod time=%" PRId64 "\n", dict->path.c_str(),
               dict->modTime);
  return true;
}

// The entries go to a new file beside tools.conf, which replaces it only
// when every line was written, flushed to disk and closed.
bool GuestApp_DictWrite(GuestApp_Dict *dict) {
  // The temporary file shares the directory of the real one, because a rename cannot cross file
  // systems. mkstemp writes the chosen name over the six X's in place.
  std::string tmp = dict->path + ".XXXXXX";
  int fd = mkstemp(&tmp[0]);
  FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!f) {
    Log_Warn("Unable to open \"%s\"\n", dict->path.c_str());
    // If fdopen failed, the descriptor is still ours and the empty file already exists, so both
    // are cleaned up.
    if (fd >= 0) {
      close(fd);
      unlink(tmp.c_str());
    }
    return false;
  }
  // mkstemp creates the file for its owner alone; 0644 lets other users read it after the rename.
  fchmod(fd, 0644);
  bool ok = true;
  for (const GuestApp_DictEntry &e : dict->entries) {
    if (!DictLine_Write(f, e.name.c_str(), e.value.c_str())) {
      Log_Warn("Unable to write line to \"%s\": %s\n", dict->path.c_str(), Err_LastText());
      ok = false;
      break;
    }
  }
  // fflush hands the stdio buffer to the kernel, then fsync forces it to disk. Both come before
  // the rename, so that a crash cannot leave the real name on unwritten content.
  if (ok && (fflush(f) != 0 || fsync(fileno(f)) != 0)) {
    Log_Warn("Unable to write line to \"%s\": %s\n", dict->path.c_str(), Err_LastText());
    ok = false;
  }
  // Closed even after an earlier failure, but then without a second warning.
  if (fclose(f) != 0 && ok) {
    Log_Warn("Unable to close \"%s\": %s\n", dict->path.c_str(), Err_LastText());
    ok = false;
  }
  if (!ok || !File_ReplaceByRename(dict->path.c_str(), tmp.c_str())) {
    unlink(tmp.c_str());
    return false;
  }
  // Taking the new time keeps our own write from looking like a change made by someone else.
  dict->modTime = File_GetModTime(dict->path.c_str());
  Debug_Printf("Wrote dict to '%s' with mod time=%" PRId64 "\n", dict->path.c_str(),
               dict->modTime);
  return true;
}

bool GuestApp_DictIsOutOfDate(GuestApp_Dict *dict) {
  // An equal time counts as up to date.
  return File_GetModTime(dict->path.c_str()) > dict->modTime;
}

void GuestApp_DictFree(GuestApp_Dict *dict) { delete dict; }

GuestApp_Dict *GuestApp_LoadConf() {
  GuestApp_Dict *dict = GuestApp_DictCreate(ConfPath("tools.conf"));
  GuestApp_DictSetDefault(dict, "halt-command", "/sbin/shutdown -h now");
  GuestApp_DictSetDefault(dict, "reboot-command", "/sbin/shutdown -r now");
  GuestApp_DictSetDefault(dict, "poweron-script", ConfPath("poweron-vm-default").c_str());
  GuestApp_DictSetDefault(dict, "poweroff-script", ConfPath("poweroff-vm-default").c_str());
  GuestApp_DictSetDefault(dict, "resume-script", ConfPath("resume-vm-default").c_str());
  GuestApp_DictSetDefault(dict, "suspend-script", ConfPath("suspend-vm-default").c_str());
  GuestApp_DictSetDefault(dict, "max.wiperfile.size", "512");
  // A missing or unreadable file is no failure here: the defaults remain, together with any lines
  // read before an error.
  GuestApp_DictLoad(dict);
  return dict;
}

// Returns true when the dictionary was replaced. Changes not yet written are lost, and pointers
// taken from the old dictionary are no longer valid.
bool GuestApp_ReloadConf(GuestApp_Dict **dict) {
  if (!GuestApp_DictIsOutOfDate(*dict)) {
    return false;
  }
  Debug_Printf("Conf file out of date; reloading...\n");
  GuestApp_DictFree(*dict);
  *dict = GuestApp_LoadConf();
  return true;
}

GuestApp_Dict *GuestAppCurrentDict() { return gDict; }

// The Tcl commands. Used before initDictEntry they answer an error.

static int NoDict(Tcl_Interp *interp) {
  Tcl_SetResult(interp, const_cast<char *>("The options dictionary is not open"), TCL_STATIC);
  return TCL_ERROR;
}

// Opening again rereads the file and drops changes that were not written.
int InitDictEntryCmd(ClientData, Tcl_Interp *, int, const char **) {
  if (gDict) {
    GuestApp_DictFree(gDict);
  }
  gDict = GuestApp_LoadConf();
  return gDict ? TCL_OK : TCL_ERROR;
}

int CloseDictEntryCmd(ClientData, Tcl_Interp *, int, const char **) {
  if (gDict) {
    GuestApp_DictFree(gDict);
    // Cleared so that later commands answer with an error and do not touch the freed dictionary.
    gDict = nullptr;
  }
  return TCL_OK;
}

int WriteDictEntryCmd(ClientData, Tcl_Interp *interp, int, const char **) {
  if (!gDict) {
    return NoDict(interp);
  }
  return GuestApp_DictWrite(gDict) ? TCL_OK : TCL_ERROR;
}

int SetDictEntryCmd(ClientData, Tcl_Interp *interp, int argc, const char **argv) {
  if (argc != 3) {
    return TCL_ERROR;
  }
  if (!gDict) {
    return NoDict(interp);
  }
  // The converted strings live until the call ends, which is enough because the dictionary keeps
  // its own copies.
  GuestApp_DictSet(gDict, TclText_ToHost(argv[1]).c_str(), TclText_ToHost(argv[2]).c_str());
  return TCL_OK;
}

static int GetEntry(Tcl_Interp *interp, int argc, const char **argv, bool wantDefault) {
  if (argc != 2) {
    return TCL_ERROR;
  }
  if (!gDict) {
    return NoDict(interp);
  }
  std::string name = TclText_ToHost(argv[1]);
  // The found text points into the dictionary, not into the local name.
  const char *v = wantDefault ? GuestApp_DictGetDefault(gDict, name.c_str())
                              : GuestApp_DictGet(gDict, name.c_str());
  // A name without an entry (or without a default) answers the empty text.
  TclText_SetResult(interp, v ? v : "", v ? strlen(v) : 0);
  return TCL_OK;
}

int GetDictEntryCmd(ClientData, Tcl_Interp *interp, int argc, const char **argv) {
  return GetEntry(interp, argc, argv, false);
}

int GetDictEntryDefaultCmd(ClientData, Tcl_Interp *interp, int argc, const char **argv) {
  return GetEntry(interp, argc, argv, true);
}
