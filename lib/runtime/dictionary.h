// The Dictionary store: the ordered, case-insensitive key/value store that
// configuration, preference and message-dictionary files are read into and
// written back from with comments, blank lines and line order kept; also
// the line reader and writer of that file format, which the guest toolbox
// shares. Called by Msg, the preference layers and the configuration
// mapping; it never keeps a pointer to anything its caller owns.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct Dictionary;
struct DictionaryEntry;

// Value types of entries. The storage Dictionary_Get points at is, by type:
// untyped and string char * (may be null), bool bool, int int32_t,
// double double, tristate int (1 true, 0 false, -1 default).
enum DictionaryType {
  DICT_ANY = 0,
  DICT_STRING = 1,
  DICT_BOOL = 2,
  DICT_INT = 3,
  DICT_DOUBLE = 4,
  DICT_TRISTATE = 5,
};

// Or'ed into the type of Dictionary_Set: the entry is written only into a
// file that has no entry lines yet, and is not marked modified.
constexpr int DICT_NEWFILE = 0x1000;

// Levels: where an entry's current value came from.
enum {
  DICT_LEVEL_PROGRAM = 0,
  DICT_LEVEL_DEFAULT = 1,
  DICT_LEVEL_PREFFILE = 2,
};

// DictLine_Read results.
enum {
  DICTLINE_ERROR = 0,
  DICTLINE_EOF = 1,
  DICTLINE_LINE = 2,
};

Dictionary *Dictionary_Create();
void Dictionary_Destroy(Dictionary *dict);
void Dictionary_Clear(Dictionary *dict);

// Path "-" reads standard input. Failures leave their reasons in the pending
// user-message text; entries read before an error stay.
bool Dictionary_ReadFile(Dictionary *dict, const char *path, int level);
bool Dictionary_AppendFile(Dictionary *dict, const char *path, int level);
// Writes a new sibling file and renames it over path; on any failure the old
// file stays whole and the result is false.
bool Dictionary_WriteFile(Dictionary *dict, const char *path);

// Address of the entry's value storage; an absent name is added with the
// default at level 1. Null for a type above 5.
void *Dictionary_Get(Dictionary *dict, const void *defaultValue, int type, const char *name);
void Dictionary_Set(Dictionary *dict, const void *value, int type, const char *name);
// Sets the entry to the text, untyped whatever type it had, and marks it
// modified: unlike an untyped Dictionary_Set, the text is never converted
// to the entry's type (nor complained about when it is no such value).
void Dictionary_SetText(Dictionary *dict, const char *text, const char *name);
bool Dictionary_IsDefined(Dictionary *dict, const char *name);
bool Dictionary_IsDefaulted(Dictionary *dict, const char *name);
// The entry's text form, or null when absent (see DictionaryEntryText).
const char *Dictionary_GetText(Dictionary *dict, const char *name);
// The text form of a value; int and double forms live in one process-wide
// buffer until the next such call.
const char *DictionaryEntryText(const DictionaryEntry *entry);

DictionaryEntry *Dictionary_SetFromString(Dictionary *dict, const char *text, int level,
                                          bool errorIfDefined, bool markModified);
DictionaryEntry *Dictionary_SetFromStringOverride(Dictionary *dict, const char *text);
DictionaryEntry *Dictionary_DefineFromString(Dictionary *dict, const char *text);
void Dictionary_SetByPrefix(Dictionary *dict, const char *prefix, int type, const void *value);
void Dictionary_Merge(Dictionary *dest, Dictionary *src);

typedef void (*DictionaryForEachFn)(const char *name, const char *text, int index, void *data);
int Dictionary_ForEach(Dictionary *dict, DictionaryForEachFn fn, void *data, bool includeDefaults);

bool Dictionary_IsModified(Dictionary *dict);
DictionaryEntry *Dictionary_MarkModified(Dictionary *dict, const char *name);
void Dictionary_Dump(Dictionary *dict);

// One new buffer (free()) of name NUL 0x00 text NUL, or name NUL 0x01, per
// entry; an empty result is a null buffer and size 0.
void Dictionary_PackAll(Dictionary *dict, char **outBuffer, size_t *outSize);
void Dictionary_PackChanged(Dictionary *dict, char **outBuffer, size_t *outSize);

// lines: null-terminated list.
void Dictionary_AddHeaderLines(const char *const *lines, Dictionary *dict);
bool Dictionary_CheckExecLine(Dictionary *dict, const char *fileName);
bool Dictionary_AddExecLine(Dictionary *dict, const char *interpreterPath);
bool Dictionary_MakeExecutable(const char *path);

// A text as a typed read converts it, without posting anything: false when
// it is no valid value (*value is then what the read would store).
bool Dictionary_ParseBool(const char *text, bool *value);
bool Dictionary_ParseInt(const char *text, int32_t *value);

// Formatted-name families: the name is formatted into 1024 bytes (cut to
// 1023 characters). GetAnyF returns the stored text itself, GetStringF a new
// copy (or null).
char *Dictionary_GetAnyF(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void Dictionary_SetAnyF(Dictionary *dict, const char *value, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
char *Dictionary_GetStringF(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void Dictionary_SetStringF(Dictionary *dict, const char *value, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
bool Dictionary_GetBoolF(Dictionary *dict, bool defaultValue, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void Dictionary_SetBoolF(Dictionary *dict, bool value, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int32_t Dictionary_GetIntF(Dictionary *dict, int32_t defaultValue, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void Dictionary_SetIntF(Dictionary *dict, int32_t value, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
double Dictionary_GetDoubleF(Dictionary *dict, double defaultValue, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void Dictionary_SetDoubleF(Dictionary *dict, double value, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Reads one line of any length and splits it. *line, *name and *value are
// new texts (free()); name and value are null for a line that is not an
// entry. Returns DICTLINE_ERROR, DICTLINE_EOF or DICTLINE_LINE.
int DictLine_Read(FILE *stream, char **line, char **name, char **value);
// With a name: name = "escaped value" and a newline; without: the value and
// a newline. False when a write fails.
bool DictLine_Write(FILE *stream, const char *name, const char *value);
