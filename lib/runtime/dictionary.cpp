// The Dictionary store and the configuration-file format (see dictionary.h).
#include "runtime/dictionary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "misc/escape.h"
#include "misc/fatal.h"
#include "misc/hash.h"
#include "misc/str.h"
#include "misc/textline.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "runtime/panic.h"
#include "runtime/product.h"

// Keeps named, typed settings in memory beside the raw text lines they were read from, so a file
// can be written back with its comments, blank lines and order kept. Loading stores each value as
// untyped text; the first typed read converts the entry in place, and later reads use that form.
// Entries hang on an insertion-ordered list and are found by name through a hash index, while
// lines hang on a second list linked to their entries. An entry's level and flags, set by the
// setters, decide whether the writer makes new text for it, repeats the old line or leaves it out.
// Writing goes to a sibling file that is renamed into place.
struct DictionaryLine {
  char *text;
  // Borrowed. Null for comments, blank lines, added header lines and a line whose name was already
  // defined; the writer repeats such lines word for word.
  DictionaryEntry *entry;
  DictionaryLine *next;
};

// The entry's type tells which member is live. Dictionary_Get hands out the address of this union,
// and callers read it as the member's own type.
union DictionaryValue {
  char *text;
  bool b;
  int32_t i;
  double d;
  int tri;
};

// Owned by the dictionary's entry list, together with its name and, for the two text types, its
// value text.
struct DictionaryEntry {
  DictionaryEntry *next;
  char *name;
  int type;
  DictionaryValue value;
  // Set by the setters, not by a change made through the address from Dictionary_Get. A write
  // leaves it set: the line still holds the old text, so the next write needs the flag to produce
  // the new value again.
  bool modified;
  // Where the value came from, cut to four bits when stored. A value registered by a read has the
  // default level; the writer makes new text only for the program level, newFile entries aside.
  uint8_t level;
  // Marks a value meant for a fresh file: it is written when the file has nothing after its
  // leading '#' lines, and is otherwise not appended.
  bool newFile;
  // The line that defined this entry, owned by the line list. Null for an entry that came from the
  // program, which the writer therefore appends after the file's lines.
  DictionaryLine *line;
};

struct Dictionary {
  // Insertion order, which is also the order of enumeration, packing and appended output.
  DictionaryEntry *firstEntry;
  DictionaryEntry *lastEntry;
  DictionaryLine *firstLine;
  DictionaryLine *lastLine;
  const char *fileName;  // during a load only
  int lineNo;            // during a load only
  // Set when the user agrees to drop a bad "#!" line. It makes Dictionary_IsModified true although
  // no entry changed.
  bool patched;
  // What followed the interpreter path on the "#!" line, with its leading blank, kept so that
  // Dictionary_AddExecLine can put it behind the new path.
  char execArgs[100];
  // Maps a name to its entry. The entries belong to the list above, so the index must be emptied
  // before they are freed.
  Hash *index;
};

namespace {

constexpr uint32_t kIndexBuckets = 512;
// Counts the terminating NUL, hence the limit of 1023 characters.
constexpr size_t kNameBufSize = 1024;
// Dictionary_Get and Dictionary_Set refuse a type above this one, so a type constant added with a
// higher value needs this bound raised.
constexpr int kTypeMax = DICT_TRISTATE;

// Bytes that a written value escapes as '|' and two hex digits.
struct EscapeSet {
  int bytes[256];
  // A quote would end the value early in ParseLine and a bar would start an escape, so both must
  // be escaped. A tab stays as it is, and bytes from 0x80 up are not marked, so UTF-8 text is
  // written unchanged.
  EscapeSet() : bytes() {
    for (int c = 0x01; c <= 0x1F; c++) bytes[c] = c != '\t';
    bytes[static_cast<unsigned char>('"')] = 1;
    bytes[static_cast<unsigned char>('#')] = 1;
    bytes[static_cast<unsigned char>('|')] = 1;
    bytes[0x7F] = 1;
  }
};
const EscapeSet kEscapeSet;

// The int and double text forms share this buffer until the next call.
char gTextForm[1000];

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char *Dup(const char *s) { return UTIL_SAFE_STRDUP(s); }

// Takes ownership of text, which Dictionary_Clear frees. The zeroed memory leaves the line without
// an entry or a successor.
DictionaryLine *NewLine(char *text) {
  DictionaryLine *line = static_cast<DictionaryLine *>(calloc(1, sizeof *line));
  if (line == nullptr) Panic_Exit("Dict: Out of memory\n");
  line->text = text;
  return line;
}

void AppendLine(Dictionary *dict, DictionaryLine *line) {
  if (dict->lastLine == nullptr) {
    dict->firstLine = line;
  } else {
    dict->lastLine->next = line;
  }
  dict->lastLine = line;
}

void PrependLine(Dictionary *dict, DictionaryLine *line) {
  line->next = dict->firstLine;
  dict->firstLine = line;
  // On an empty list the new line is also the last one. Without this, the next AppendLine would
  // take the list for empty and overwrite firstLine.
  if (dict->lastLine == nullptr) dict->lastLine = line;
}

// Returns null for an unknown name and adds nothing, unlike Dictionary_Get, which registers the
// name.
DictionaryEntry *Lookup(Dictionary *dict, const char *name) {
  ASSERT(dict != nullptr);
  void *value = nullptr;
  if (!Hash_Lookup(dict->index, name, &value, nullptr)) return nullptr;
  return static_cast<DictionaryEntry *>(value);
}

// The types whose value is a heap text owned by the entry; the others live wholly inside the
// union.
bool IsTextType(int type) { return type == DICT_ANY || type == DICT_STRING; }

// Decides by the entry's current type, so it has to run before the type is changed.
void FreeValue(DictionaryEntry *entry) {
  if (IsTextType(entry->type)) {
    free(entry->value.text);
    entry->value.text = nullptr;
  }
}

// Stores a copy of the value read by address in the given type's form.
void StoreValue(DictionaryValue *slot, int type, const void *value) {
  if (value == nullptr) {
    // No value given (a merge fills it in itself): absent text, or zero.
    memset(slot, 0, sizeof *slot);
    return;
  }
  switch (type) {
    case DICT_ANY:
    case DICT_STRING: {
      // A null text differs from a null value: setters pass the address of their text pointer, so
      // a null text arrives here and is stored as absent.
      const char *text = *static_cast<const char *const *>(value);
      slot->text = text != nullptr ? Dup(text) : nullptr;
      break;
    }
    case DICT_BOOL:
      slot->b = *static_cast<const bool *>(value);
      break;
    case DICT_INT:
      slot->i = *static_cast<const int32_t *>(value);
      break;
    case DICT_DOUBLE:
      slot->d = *static_cast<const double *>(value);
      break;
    case DICT_TRISTATE:
      slot->tri = *static_cast<const int *>(value);
      break;
    default:
      NOT_REACHED();
  }
}

// Adds an entry unless the name is taken (then null): one index probe.
DictionaryEntry *TryAddEntry(Dictionary *dict, const char *name, int type, const void *value,
                             int level) {
  DictionaryEntry *entry = static_cast<DictionaryEntry *>(calloc(1, sizeof *entry));
  if (entry == nullptr) Panic_Exit("DictionaryAddEntry: can't allocate memory\n");
  // The index is given the entry's own copy of the name, because the caller's may be a stack
  // buffer, as in the formatted accessors.
  entry->name = strdup(name);
  if (entry->name == nullptr) Panic_Exit("DictionaryAddEntry: can't allocate memory\n");
  // Insertion doubles as the duplicate test. Nothing is linked into the list yet, so on a taken
  // name freeing these two blocks undoes everything.
  if (!Hash_Insert(dict->index, entry->name, entry, 0)) {
    free(entry->name);
    free(entry);
    return nullptr;
  }
  entry->type = type;
  // Keeps the low four bits: a level of 17 would be stored as 1.
  entry->level = static_cast<uint8_t>(level & 0xF);
  StoreValue(&entry->value, type, value);
  if (dict->lastEntry == nullptr) {
    dict->firstEntry = entry;
  } else {
    dict->lastEntry->next = entry;
  }
  dict->lastEntry = entry;
  return entry;
}

// For callers that have just looked the name up in vain; a duplicate here is a programming error.
// Loading uses TryAddEntry instead, since a file may well repeat a name.
DictionaryEntry *AddEntry(Dictionary *dict, const char *name, int type, const void *value,
                          int level) {
  DictionaryEntry *entry = TryAddEntry(dict, name, type, value, level);
  ASSERT(entry != nullptr);
  return entry;
}

// Adds an untyped entry that takes ownership of text.
DictionaryEntry *AddTextEntry(Dictionary *dict, const char *name, char *text, int level) {
  DictionaryEntry *entry = AddEntry(dict, name, DICT_ANY, nullptr, level);
  // The null value above left the text absent, so nothing is overwritten that would need freeing.
  entry->value.text = text;
  return entry;
}

// Compares whole words without regard to case; the list ends with a null pointer.
bool WordIn(const char *text, const char *const *words) {
  for (; *words != nullptr; words++) {
    if (strcasecmp(text, *words) == 0) return true;
  }
  return false;
}

// The empty text is not listed, but Dictionary_ParseBool takes it as true as well.
const char *const kTrueWords[] = {"true", "t", "yes", "y", "on", "1", nullptr};
const char *const kFalseWords[] = {"false", "f", "no", "n", "off", "0", nullptr};
const char *const kDefaultWords[] = {"default", "dontcare", "auto", nullptr};

// kTrailing means that other characters follow the number; the part before them is still
// delivered, unlike with kTooBig, which delivers 0.
enum class IntText { kOk, kTooBig, kTrailing };

// An integer text as a typed read takes it: base 0, and what fits a signed or
// an unsigned 32-bit number (the unsigned ones as their bit pattern); the
// empty text is 0. *value holds what was parsed so far.
IntText IntOfText(const char *text, int32_t *value) {
  char *end = nullptr;
  // strtoll sets errno on a range error but does not clear it on success, so an old ERANGE would
  // make a good number look too big.
  errno = 0;
  long long v = strtoll(text, &end, 0);
  // Accepts -2147483648 to 4294967295. "4294967295" is stored as -1 and "0x80000000" as
  // -2147483648, while "4294967296" is too big.
  if (errno == ERANGE || v > static_cast<long long>(UINT32_MAX) || v < INT32_MIN) {
    *value = 0;
    return IntText::kTooBig;
  }
  *value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
  // "12abc" gives 12 with kTrailing, "abc" gives 0 with kTrailing, and "" stops at its own end and
  // is a valid 0. With base 0, "010" is octal and gives 8.
  return *end == '\0' ? IntText::kOk : IntText::kTrailing;
}

// A text that is no valid value of its type: the conversion error is posted.
void PostBadValue(const char *fmt, const char *text, const char *name) {
  Msg_PostF(MSG_ERROR, fmt, text, name);
}

// Parses text as the given type into slot; conversion errors are posted.
void ParseText(const char *text, int type, const char *name, DictionaryValue *slot) {
  // An absent text is parsed as the empty one: true for a boolean, 1 for a tristate, 0 for the
  // numbers. The slot is filled even when an error is posted, so callers go on with a defined
  // value.
  const char *t = text != nullptr ? text : "";
  switch (type) {
    case DICT_ANY:
    case DICT_STRING:
      slot->text = text != nullptr ? Dup(text) : nullptr;
      break;
    case DICT_BOOL:
      // An unknown word leaves false in the slot.
      if (!Dictionary_ParseBool(t, &slot->b)) {
        PostBadValue("@&!*@*@(msg.dictionary.notBoolean)Value `%s' for variable `%s' is not a "
                     "valid boolean value.\n",
                     t, name);
      }
      break;
    case DICT_TRISTATE: {
      bool b = false;
      // The boolean words are tried first, so "1", "on" and the empty text give 1, and "0" and
      // "off" give 0. What remains is tested for the third state.
      if (Dictionary_ParseBool(t, &b)) {
        slot->tri = b ? 1 : 0;
      } else if (WordIn(t, kDefaultWords)) {
        slot->tri = -1;
      } else {
        slot->tri = 0;
        PostBadValue("@&!*@*@(msg.dictionary.notTristate)Value `%s' for variable `%s' is not a "
                     "valid tristate value.\n",
                     t, name);
      }
      break;
    }
    case DICT_INT:
      switch (IntOfText(t, &slot->i)) {
        case IntText::kOk:
          break;
        case IntText::kTooBig:
          PostBadValue("@&!*@*@(msg.dictionary.integerTooBig)Value `%s' for variable `%s' is too "
                       "large.\n",
                       t, name);
          break;
        case IntText::kTrailing:
          PostBadValue("@&!*@*@(msg.dictionary.notInteger)Value `%s' for variable `%s' is not a "
                       "valid integer value.\n",
                       t, name);
          break;
      }
      break;
    case DICT_DOUBLE: {
      char *end = nullptr;
      slot->d = strtod(t, &end);
      // The part that parsed is kept: "1.5x" posts the error and leaves 1.5.
      if (*end != '\0') {
        PostBadValue("@&!*@*@(msg.dictionary.notFloat)Value `%s' for variable `%s' is not a "
                     "valid floating-point value.\n",
                     t, name);
      }
      break;
    }
    default:
      NOT_REACHED();
  }
}

// The written form of a value, into buf when it is not a stored text.
const char *WrittenValue(const DictionaryEntry *entry, char *buf, size_t size) {
  // The file form: upper-case words and an empty text for an absent one, so after a reload the two
  // can no longer be told apart. DictionaryEntryText gives the lower-case form that programs see.
  switch (entry->type) {
    case DICT_ANY:
    case DICT_STRING:
      return entry->value.text != nullptr ? entry->value.text : "";
    case DICT_BOOL:
      return entry->value.b ? "TRUE" : "FALSE";
    case DICT_INT:
      // Callers pass 64 bytes, ample for a 32-bit number and for %g, which gives at most six
      // significant digits.
      snprintf(buf, size, "%i", entry->value.i);
      return buf;
    case DICT_DOUBLE:
      snprintf(buf, size, "%g", entry->value.d);
      return buf;
    case DICT_TRISTATE:
      return entry->value.tri == 1 ? "TRUE" : entry->value.tri == -1 ? "DEFAULT" : "FALSE";
    default:
      Panic_Exit("Dictionary internal error - unknown parameter type\n");
  }
}

// Gives an entry the requested type. An untyped entry's text is parsed; an
// entry of another type (a caller's mistake) is converted through its
// written form so that its storage is never read as the wrong type.
void Retype(DictionaryEntry *entry, int type) {
  // A request for the untyped form leaves a typed entry as it is. Dictionary_Get can therefore
  // return storage of the entry's own type for DICT_ANY, which is why Dictionary_GetAnyF goes
  // through the text form.
  if (entry->type == type || type == DICT_ANY) return;
  if (entry->type == DICT_ANY) {
    // ParseText writes into the same union that holds this pointer, so it is saved first and freed
    // once the parsing is done.
    char *text = entry->value.text;
    ParseText(text, type, entry->name, &entry->value);
    entry->type = type;
    free(text);
    return;
  }
  Log_Warn("Dictionary: variable `%s' of type %d used as type %d\n", entry->name, entry->type,
           type);
  char buf[64];
  // Copied because WrittenValue may return the entry's stored text, which the next line frees. An
  // int 1 used as a boolean goes through "1" and becomes true; a boolean true used as an int goes
  // through "TRUE", posts an error and becomes 0.
  std::string text = WrittenValue(entry, buf, sizeof buf);
  FreeValue(entry);
  ParseText(text.c_str(), type, entry->name, &entry->value);
  entry->type = type;
}

bool SameValue(int type, const DictionaryValue &a, const DictionaryValue &b) {
  switch (type) {
    case DICT_ANY:
    case DICT_STRING:
      // An absent text equals only another absent one; going from absent to empty counts as a
      // change.
      if (a.text == nullptr || b.text == nullptr) return a.text == b.text;
      return strcmp(a.text, b.text) == 0;
    case DICT_BOOL:
      return a.b == b.b;
    case DICT_INT:
      return a.i == b.i;
    case DICT_DOUBLE:
      return a.d == b.d;
    case DICT_TRISTATE:
      return a.tri == b.tri;
    default:
      NOT_REACHED();
  }
}

// Replaces the entry's value (already of the entry's type) by a copy of
// slot's when they differ; takes ownership of slot's text. True on change.
bool ReplaceValue(DictionaryEntry *entry, DictionaryValue slot) {
  // On equal values the old text stays in place, so a pointer handed out earlier remains valid; on
  // a change that text is freed.
  if (SameValue(entry->type, entry->value, slot)) {
    if (IsTextType(entry->type)) free(slot.text);
    return false;
  }
  FreeValue(entry);
  entry->value = slot;
  return true;
}

// Sets an existing entry from a value of the given type (by address);
// true when the value changed.
bool SetExisting(DictionaryEntry *entry, int type, const void *value) {
  DictionaryValue slot;
  // An untyped text given to a typed entry is parsed to the entry's type instead of making the
  // entry untyped. An int entry holding 16 that is given "0x10" stays an int and counts as
  // unchanged.
  if (type == DICT_ANY && entry->type != DICT_ANY) {
    const char *text = value != nullptr ? *static_cast<const char *const *>(value) : nullptr;
    ParseText(text, entry->type, entry->name, &slot);
  } else {
    // Converting first makes the old value comparable with the new one, as ReplaceValue expects
    // both in the entry's type. The conversion by itself is not reported as a change.
    Retype(entry, type);
    StoreValue(&slot, type, value);
  }
  return ReplaceValue(entry, slot);
}

// Copies another entry's value into a slot of the same type.
DictionaryValue CopyValue(const DictionaryEntry *entry) {
  // The plain copy shares the text pointer, so a text type needs its own duplicate; otherwise both
  // entries would free the same block.
  DictionaryValue slot = entry->value;
  if (IsTextType(entry->type)) {
    slot.text = entry->value.text != nullptr ? Dup(entry->value.text) : nullptr;
  }
  return slot;
}

void FormatName(char *buf, const char *fmt, va_list args) {
  // A longer name is cut to 1023 characters.
  vsnprintf(buf, kNameBufSize, fmt, args);
}

// Splits one line into name and unescaped value. 1: an entry line;
// 0: not an entry line; -1: out of memory.
int ParseLine(const char *text, size_t length, char **name, char **value) {
  *name = nullptr;
  *value = nullptr;
  // A NUL inside the line cannot be part of a name or a value.
  if (strlen(text) != length) return 0;
  // The accepted form is a name, '=', and a bare or quoted value, with blanks around each and an
  // optional '#' comment at the end. A line such as: a.b = "x|22y" # note gives the name a.b and
  // the value x"y.
  const char *p = text;
  while (IsBlank(*p)) p++;
  const char *nameStart = p;
  while (*p != '\0' && !IsBlank(*p) && *p != '#' && *p != '=') p++;
  const char *nameEnd = p;
  while (IsBlank(*p)) p++;
  // Also reached by comments and blank lines; Load tells those from a syntax error with
  // IsBlankOrComment.
  if (*p != '=') return 0;
  p++;
  while (IsBlank(*p)) p++;
  const char *valueStart;
  const char *valueEnd;
  if (*p == '"') {
    // The value runs to the next quote, so blanks and '#' may stand inside it, while a quote must
    // be written as |22.
    valueStart = ++p;
    while (*p != '\0' && *p != '"') p++;
    if (*p != '"') return 0;
    valueEnd = p++;
  } else {
    // A bare value ends at the first blank or '#'. It may be empty: "a =" defines a with the empty
    // text.
    valueStart = p;
    while (*p != '\0' && !IsBlank(*p) && *p != '#') p++;
    valueEnd = p;
  }
  while (IsBlank(*p)) p++;
  // Only a comment may follow the value, so "a = b c" is not an entry line.
  if (*p != '\0' && *p != '#') return 0;
  // Memory is taken only after the whole line has passed, and the outputs stay null until both
  // copies exist, so a failure leaves nothing for the caller to free.
  char *n = strndup(nameStart, nameEnd - nameStart);
  if (n == nullptr) return -1;
  char *v = Escape_Undo('|', valueStart, valueEnd - valueStart, nullptr);
  if (v == nullptr) {
    free(n);
    return -1;
  }
  *name = n;
  *value = v;
  return 1;
}

bool IsBlankOrComment(const char *text) {
  while (IsBlank(*text)) text++;
  return *text == '\0' || *text == '#';
}

// Shared by Dictionary_ReadFile and Dictionary_AppendFile. A null path succeeds without reading
// anything. Once reading has begun, a failure keeps the lines and entries taken so far.
bool Load(Dictionary *dict, const char *path, int level, bool clearFirst) {
  if (path == nullptr) {
    if (clearFirst) Dictionary_Clear(dict);
    return true;
  }
  FILE *stream;
  const char *fileName;
  if (strcmp(path, "-") == 0) {
    stream = stdin;
    fileName = "<stdin>";
  } else {
    struct stat st;
    if (stat(path, &st) != 0) {
      Msg_Append("@&!*@*@(msg.dictionary.load.statFailed)Unable to get information about file "
                 "\"%s\": %s.\n",
                 path, Err_LastText());
      return false;
    }
    // On Linux fopen can open a directory for reading and only the reads fail, so it is refused
    // here with a message of its own.
    if (S_ISDIR(st.st_mode)) {
      Msg_Append("@&!*@*@(msg.dictionary.load.isDirectory)\"%s\" is a directory.\n", path);
      return false;
    }
    // The "e" flag closes the descriptor on exec, so a started program does not inherit the open
    // file.
    stream = fopen(path, "re");
    if (stream == nullptr) {
      Msg_Append("@&!*@*@(msg.dictionary.load.openFailed)Cannot open file \"%s\": %s.\n", path,
                 Err_LastText());
      return false;
    }
    fileName = path;
  }
  // Done only once the file is open: a missing or unreadable file leaves the present contents
  // alone.
  if (clearFirst) Dictionary_Clear(dict);
  dict->fileName = fileName;
  dict->lineNo = 0;
  bool ok = true;
  for (;;) {
    char *text = nullptr;
    char *name = nullptr;
    char *value = nullptr;
    int rc = DictLine_Read(stream, &text, &name, &value);
    if (rc == DICTLINE_EOF) break;
    if (rc == DICTLINE_ERROR) {
      Msg_Append("@&!*@*@(msg.dictionary.read.readError)File \"%s\" line %d: %s.\n",
                 dict->fileName, dict->lineNo, Err_LastText());
      ok = false;
      break;
    }
    dict->lineNo++;
    if (name == nullptr && !IsBlankOrComment(text)) {
      Msg_Append("@&!*@*@(msg.dictionary.read.syntaxError)File \"%s\" line %d: Syntax error.\n",
                 dict->fileName, dict->lineNo);
      // Name and value are null for such a line, so the text is all there is to free.
      free(text);
      ok = false;
      break;
    }
    // Lines without an entry are kept too; this is how comments and blank lines survive a rewrite.
    // From here on the dictionary owns the text.
    DictionaryLine *line = NewLine(text);
    AppendLine(dict, line);
    if (name == nullptr) continue;
    // Added without a value so that, if the name is taken, the value text still belongs to this
    // loop.
    DictionaryEntry *entry = TryAddEntry(dict, name, DICT_ANY, nullptr, level);
    // The first definition wins, and when appending that includes names from earlier files.
    // Reading goes on, so further duplicates are reported as well, but the load returns false. The
    // duplicate's line stays in the list without an entry.
    if (entry == nullptr) {
      Msg_Append("@&!*@*@(msg.dictionary.alreadyDefined)File \"%s\" line %d: Variable `%s' is "
                 "already defined.\n",
                 dict->fileName, dict->lineNo, name);
      ok = false;
      free(value);
    } else {
      entry->value.text = value;
      entry->line = line;
      line->entry = entry;
    }
    // The entry holds its own copy of the name, so this one is freed in both cases.
    free(name);
  }
  if (stream != stdin) fclose(stream);
  dict->fileName = nullptr;
  dict->lineNo = 0;
  return ok;
}

bool WriteEntry(FILE *stream, const DictionaryEntry *entry) {
  char buf[64];
  return DictLine_Write(stream, entry->name, WrittenValue(entry, buf, sizeof buf));
}

// Writes the whole file form of the dictionary to stream; false when any
// write fails.
bool WriteAll(Dictionary *dict, FILE *stream) {
  // The leading '#' lines are written first, so that a file made of nothing else can be recognised
  // as fresh.
  const DictionaryLine *line = dict->firstLine;
  for (; line != nullptr && line->text[0] == '#'; line = line->next) {
    if (!DictLine_Write(stream, nullptr, line->text)) return false;
  }
  const DictionaryLine *last = nullptr;
  // Nothing follows the header, so the values reserved for a fresh file are written now, whatever
  // their level.
  if (line == nullptr) {
    for (const DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
      if (e->newFile && !WriteEntry(stream, e)) return false;
    }
  } else {
    for (; line != nullptr; line = line->next) {
      const DictionaryEntry *e = line->entry;
      // New text replaces a line only when its entry was changed by the program; a comment behind
      // the old value goes with the old text. Every other line is repeated exactly.
      bool ok = e != nullptr && e->modified && e->level == DICT_LEVEL_PROGRAM
                    ? WriteEntry(stream, e)
                    : DictLine_Write(stream, nullptr, line->text);
      if (!ok) return false;
      last = line;
    }
  }
  bool first = true;
  for (const DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
    // What remains are program values without a line. Entries with a line were handled above, and
    // newFile entries belong to a fresh file only.
    if (e->level != DICT_LEVEL_PROGRAM || e->line != nullptr || e->newFile) continue;
    // One empty line sets the added entries apart from the file's own lines, unless the last line
    // is already empty. After a bare header last is null and no separator is written.
    if (first && last != nullptr) {
      // The last line is written from its entry when that entry changed.
      bool lastEmpty = last->entry != nullptr && last->entry->modified &&
                               last->entry->level == DICT_LEVEL_PROGRAM
                           ? false
                           : last->text[0] == '\0';
      if (!lastEmpty && fputc('\n', stream) == EOF) return false;
    }
    first = false;
    if (!WriteEntry(stream, e)) return false;
  }
  return true;
}

// Each record is the name and a NUL, then either a NUL, the text and a NUL, or a single byte 1 for
// an absent text. An entry a with the text x packs to the bytes 61 00 00 78 00, and with no text
// to 61 00 01. Types are not packed. The caller frees the buffer.
void Pack(Dictionary *dict, bool changedOnly, char **outBuffer, size_t *outSize) {
  std::string packed;
  for (const DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
    // Leaves out values that exist merely because a read registered its default.
    if (changedOnly && e->level == DICT_LEVEL_DEFAULT && !e->modified) continue;
    packed.append(e->name);
    packed.push_back('\0');
    const char *text = DictionaryEntryText(e);
    if (text != nullptr) {
      packed.push_back('\0');
      packed.append(text);
      packed.push_back('\0');
    } else {
      packed.push_back('\1');
    }
  }
  *outSize = packed.size();
  *outBuffer = nullptr;
  // With no records the caller gets a null buffer and size 0.
  if (packed.empty()) return;
  char *buf = static_cast<char *>(malloc(packed.size()));
  VERIFY_MEM_ALLOC(buf);
  memcpy(buf, packed.data(), packed.size());
  *outBuffer = buf;
}

// The path a write through path reaches: every symbolic link followed, the
// last one possibly dangling (the write then creates its target). False with
// errno on a loop or an unreadable link.
bool ResolveLinks(const char *path, std::string *out) {
  std::string cur = path;
  // Bounds a cycle of links. The last of the 40 passes must find something that is not a link, so
  // at most 39 links are followed to a result.
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    // A name that cannot be examined, such as one that does not exist yet, is returned as it
    // stands, and the later open reports any real problem.
    if (lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *out = cur;
      return true;
    }
    char buf[PATH_MAX];
    ssize_t n = readlink(cur.c_str(), buf, sizeof buf);
    if (n < 0) return false;
    // readlink cuts a long target silently, so a completely filled buffer may hold only part of it
    // and is treated as too long.
    if (static_cast<size_t>(n) >= sizeof buf) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::string link(buf, static_cast<size_t>(n));
    if (link.empty()) {
      errno = ENOENT;
      return false;
    }
    // A relative target counts from the link's own directory: /etc/a/cfg pointing to ../b/cfg
    // becomes /etc/a/../b/cfg, which the kernel resolves.
    if (link[0] != '/') {
      size_t slash = cur.rfind('/');
      link = (slash == std::string::npos ? std::string() : cur.substr(0, slash + 1)) + link;
    }
    cur = link;
  }
  errno = ELOOP;
  return false;
}

}  // namespace

Dictionary *Dictionary_Create() {
  Dictionary *dict = static_cast<Dictionary *>(calloc(1, sizeof *dict));
  if (dict == nullptr) Panic_Exit("Dictionary_Create: unable to allocate memory");
  dict->index = Hash_AllocStringKeys(kIndexBuckets);
  return dict;
}

// Accepts null. Addresses from Dictionary_Get and texts from Dictionary_GetAnyF die with the
// dictionary.
void Dictionary_Destroy(Dictionary *dict) {
  if (dict == nullptr) return;
  Dictionary_Clear(dict);
  Hash_Free(dict->index);
  free(dict);
}

void Dictionary_Clear(Dictionary *dict) {
  // The index refers to the entries freed below, so it is emptied first.
  Hash_Clear(dict->index);
  for (DictionaryEntry *e = dict->firstEntry; e != nullptr;) {
    DictionaryEntry *next = e->next;
    FreeValue(e);
    free(e->name);
    free(e);
    e = next;
  }
  for (DictionaryLine *l = dict->firstLine; l != nullptr;) {
    DictionaryLine *next = l->next;
    free(l->text);
    free(l);
    l = next;
  }
  dict->firstEntry = dict->lastEntry = nullptr;
  dict->firstLine = dict->lastLine = nullptr;
  // Both belong to the file that was loaded; left over, they would mark the next contents as
  // changed and lend it foreign arguments.
  dict->patched = false;
  dict->execArgs[0] = '\0';
}

// Null and the empty text are true, so a setting given with no value is switched on. An unknown
// word stores false and returns false, so callers need the result to tell it from a real "no".
bool Dictionary_ParseBool(const char *text, bool *value) {
  const char *t = text != nullptr ? text : "";
  if (*t == '\0' || WordIn(t, kTrueWords)) {
    *value = true;
    return true;
  }
  *value = false;
  return WordIn(t, kFalseWords);
}

// False for a number that is too big or has trailing characters; value is still set, to 0 or to
// the leading number.
bool Dictionary_ParseInt(const char *text, int32_t *value) {
  return IntOfText(text != nullptr ? text : "", value) == IntText::kOk;
}

// Replaces the contents, but only once the file could be opened.
bool Dictionary_ReadFile(Dictionary *dict, const char *path, int level) {
  return Load(dict, path, level, true);
}

// Adds to the contents; a name that is already present keeps its old value and makes the result
// false.
bool Dictionary_AppendFile(Dictionary *dict, const char *path, int level) {
  return Load(dict, path, level, false);
}

bool Dictionary_WriteFile(Dictionary *dict, const char *path) {
  // The file is never truncated in place: a new sibling file is written,
  // flushed to disk and renamed over the old one, so that a failure at any
  // point leaves the old file whole.
  std::string target;
  // Renaming onto a symbolic link would replace the link itself, so the new file is built beside
  // the link's final target.
  if (!ResolveLinks(path, &target)) {
    Msg_Append("@&!*@*@(msg.dictionary.write)Cannot open configuration file \"%s\": %s.\n", path,
               Err_LastText());
    return false;
  }
  struct stat st;
  bool exists = lstat(target.c_str(), &st) == 0;
  // Only a regular file is replaced: a FIFO or a device would be swapped for
  // a plain file where writing in place would have gone to the thing itself.
  if (exists && !S_ISREG(st.st_mode)) {
    Msg_Append("@&!*@*@(msg.dictionary.notRegular)Cannot write configuration file \"%s\": it "
               "is not a regular file.\n",
               path);
    return false;
  }
  // Renaming over a file needs no write permission on it; a file this
  // process could not open for writing must not be replaced either.
  if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    Msg_Append("@&!*@*@(msg.dictionary.write)Cannot open configuration file \"%s\": %s.\n", path,
               Err_LastText());
    return false;
  }
  std::string tmp;
  int fd = -1;
  int err = 0;
  // The sibling lies in the target's directory because rename cannot cross file systems. A name
  // already in use moves on to the next number, .tmp0, then .tmp1.
  for (unsigned counter = 0; counter < 1000; counter++) {
    tmp = target + ".tmp" + std::to_string(counter);
    // A file that may hold secrets is never readable by others, not even
    // for a moment: the new file starts private and takes the old file's
    // bits before it is renamed.
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666);
    // Only a taken name is worth another try; any other error would meet the next name too.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    err = errno;
    Msg_Append("@&!*@*@(msg.dictionary.write)Cannot open configuration file \"%s\": %s.\n", path,
               Err_Text(err));
    return false;
  }
  bool ok = true;
  if (exists) {
    if (st.st_uid != geteuid() || st.st_gid != getegid()) {
      // Keep the owner when allowed to (root rewriting a user's file), else
      // at least the group, so that a file shared with a group stays
      // writable by it.
      if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        // For root, failing to keep the owner ends the write, because the user's file would
        // otherwise become root's. Other users usually may not give files away, so for them it is
        // no error.
        if (geteuid() == 0) ok = false;
        else if (st.st_gid != getegid()) (void)fchown(fd, static_cast<uid_t>(-1), st.st_gid);
      }
    }
    // After the owner: a change of owner clears the set-id bits.
    if (ok && fchmod(fd, st.st_mode & 07777) != 0) ok = false;
    // Saved at once, since the close and unlink that follow may change errno.
    if (!ok) err = errno;
  }
  // On success the stream owns the descriptor and fclose closes it; when there is no stream it is
  // closed by hand below.
  FILE *stream = ok ? fdopen(fd, "w") : nullptr;
  if (stream == nullptr) {
    if (ok) err = errno;
    close(fd);
    ok = false;
  } else {
    // The order matters: fflush hands the buffered bytes to the kernel and fsync brings them to
    // disk before the rename. Otherwise a crash could leave the final name on an incomplete file.
    if (!WriteAll(dict, stream) || fflush(stream) != 0 || fsync(fileno(stream)) != 0) {
      err = errno;
      ok = false;
    }
    // The stream is closed in any case, but an earlier error is kept because it names the real
    // cause.
    if (fclose(stream) != 0 && ok) {
      err = errno;
      ok = false;
    }
  }
  // The rename swaps the file in one step, so a reader opens either the old file or the complete
  // new one.
  if (ok && rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    ok = false;
  }
  if (!ok) {
    unlink(tmp.c_str());
    Msg_Append("@&!*@*@(msg.dictionary.writeFailed)Cannot write configuration file \"%s\": %s.\n",
               path, Err_Text(err));
  }
  return ok;
}

// Returns the address of the value inside the entry, which the caller must not free. An unknown
// name is registered with the default, so a later read with another default still gets the first
// one. The default is passed by address: for a text, the address of the char pointer. Null for a
// type out of range.
void *Dictionary_Get(Dictionary *dict, const void *defaultValue, int type, const char *name) {
  if (type < 0 || type > kTypeMax) return nullptr;
  DictionaryEntry *entry = Lookup(dict, name);
  if (entry == nullptr) {
    entry = AddEntry(dict, name, type, defaultValue, DICT_LEVEL_DEFAULT);
  } else {
    Retype(entry, type);
  }
  return &entry->value;
}

void Dictionary_Set(Dictionary *dict, const void *value, int type, const char *name) {
  bool newFile = (type & DICT_NEWFILE) != 0;
  // The flag travels in the type argument and must be masked off before the range check and any
  // comparison of types.
  type &= ~DICT_NEWFILE;
  ASSERT(type >= 0 && type <= kTypeMax);
  DictionaryEntry *entry = Lookup(dict, name);
  if (entry == nullptr) {
    entry = AddEntry(dict, name, type, value, DICT_LEVEL_PROGRAM);
  } else {
    SetExisting(entry, type, value);
    // Raised even when the value is the same, so a value that was only defaulted becomes an
    // explicit one.
    entry->level = DICT_LEVEL_PROGRAM;
  }
  // A value reserved for a fresh file does not set modified, so by itself it does not make
  // Dictionary_IsModified true.
  if (newFile) {
    entry->newFile = true;
  } else {
    entry->modified = true;
  }
}

// Makes the entry untyped, unlike Dictionary_Set with DICT_ANY, which parses the text to the type
// the entry already has. The next typed read then parses the new text.
void Dictionary_SetText(Dictionary *dict, const char *text, const char *name) {
  DictionaryEntry *entry = Lookup(dict, name);
  if (entry == nullptr) {
    entry = AddEntry(dict, name, DICT_ANY, &text, DICT_LEVEL_PROGRAM);
  } else if (entry->type != DICT_ANY) {
    // Must come before the type change: freeing goes by the old type, and a number must not be
    // freed as a text pointer.
    FreeValue(entry);
    entry->type = DICT_ANY;
    entry->value.text = text != nullptr ? Dup(text) : nullptr;
  } else {
    SetExisting(entry, DICT_ANY, &text);
  }
  entry->level = DICT_LEVEL_PROGRAM;
  entry->modified = true;
}

// Also true for a name that a read has merely registered; Dictionary_IsDefaulted tells that case
// apart.
bool Dictionary_IsDefined(Dictionary *dict, const char *name) {
  return Lookup(dict, name) != nullptr;
}

bool Dictionary_IsDefaulted(Dictionary *dict, const char *name) {
  DictionaryEntry *entry = Lookup(dict, name);
  // An unknown name counts as defaulted.
  return entry == nullptr || entry->level == DICT_LEVEL_DEFAULT;
}

// Neither registers the name nor converts the entry. The result is borrowed; null means an unknown
// name or an absent text.
const char *Dictionary_GetText(Dictionary *dict, const char *name) {
  DictionaryEntry *entry = Lookup(dict, name);
  return entry != nullptr ? DictionaryEntryText(entry) : nullptr;
}

const char *DictionaryEntryText(const DictionaryEntry *entry) {
  switch (entry->type) {
    case DICT_ANY:
    case DICT_STRING:
      return entry->value.text;
    case DICT_BOOL:
      return entry->value.b ? "true" : "false";
    case DICT_INT:
      snprintf(gTextForm, sizeof gTextForm, "%d", entry->value.i);
      return gTextForm;
    case DICT_DOUBLE:
      snprintf(gTextForm, sizeof gTextForm, "%g", entry->value.d);
      return gTextForm;
    case DICT_TRISTATE:
      switch (entry->value.tri) {
        case 1:
          return "true";
        case 0:
          return "false";
        case -1:
          return "default";
        default:
          // A tristate is stored unchecked, so another number is possible; it has no text form and
          // is packed like an absent text.
          return nullptr;
      }
    default:
      return nullptr;
  }
}

DictionaryEntry *Dictionary_SetFromString(Dictionary *dict, const char *text, int level,
                                          bool errorIfDefined, bool markModified) {
  // Splits at the first '=', so "a=b=c" sets a to "b=c". Blanks are not trimmed. Without '=' the
  // value is the empty text, which a boolean read takes as true.
  const char *eq = strchr(text, '=');
  std::string name = eq != nullptr ? std::string(text, eq - text) : std::string(text);
  const char *value = eq != nullptr ? eq + 1 : "";
  DictionaryEntry *entry = Lookup(dict, name.c_str());
  if (entry != nullptr) {
    if (errorIfDefined) {
      Msg_PostF(MSG_ERROR,
                "@&!*@*@(msg.dictionary.alreadyDefined.string)Variable `%s' is already defined.\n",
                name.c_str());
      return nullptr;
    }
    // Passed as untyped text, so an entry that already has a type keeps it and the text is parsed.
    bool changed = SetExisting(entry, DICT_ANY, &value);
    // The new level applies even when the value is the same, while modified is set only by a real
    // change or on the caller's request.
    entry->level = static_cast<uint8_t>(level & 0xF);
    if (changed) entry->modified = true;
  } else {
    char *copy = strdup(value);
    if (copy == nullptr) Panic_Exit("Dictionary_SetFromString: couldn't allocate memory\n");
    entry = AddTextEntry(dict, name.c_str(), copy, level);
  }
  if (markModified) entry->modified = true;
  return entry;
}

// Gives the value the program level and the modified flag, the pair WriteAll looks for, so it
// reaches the file even when it equals the old one.
DictionaryEntry *Dictionary_SetFromStringOverride(Dictionary *dict, const char *text) {
  return Dictionary_SetFromString(dict, text, DICT_LEVEL_PROGRAM, false, true);
}

// Refuses a name that exists, with a message and null, and leaves a new entry unmarked.
DictionaryEntry *Dictionary_DefineFromString(Dictionary *dict, const char *text) {
  return Dictionary_SetFromString(dict, text, DICT_LEVEL_PREFFILE, true, false);
}

// Changes existing entries and adds none; the empty prefix matches every entry. The value is
// passed by address, as in Dictionary_Set.
void Dictionary_SetByPrefix(Dictionary *dict, const char *prefix, int type, const void *value) {
  size_t n = strlen(prefix);
  for (DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
    if (strncmp(e->name, prefix, n) != 0) continue;
    if (e->type == DICT_ANY) Retype(e, type);
    // An entry already read as another type is left alone, not converted.
    if (e->type != type) continue;
    DictionaryValue slot;
    // Each entry gets its own copy, because ReplaceValue takes ownership of the text.
    StoreValue(&slot, type, value);
    ReplaceValue(e, slot);
    e->modified = true;
    e->level = DICT_LEVEL_PROGRAM;
  }
}

// The source's values win. The source may change as well: its untyped entries take the
// destination's type where the names meet.
void Dictionary_Merge(Dictionary *dest, Dictionary *src) {
  for (DictionaryEntry *s = src->firstEntry; s != nullptr; s = s->next) {
    DictionaryEntry *d = Lookup(dest, s->name);
    if (d == nullptr) {
      DictionaryEntry *added = AddEntry(dest, s->name, s->type, nullptr, DICT_LEVEL_PROGRAM);
      // The entry was added without a value, so nothing is lost by assigning the copy. It is not
      // marked modified; having the program level and no line is enough for it to be written.
      added->value = CopyValue(s);
      continue;
    }
    // An untyped side adopts the type of the other, so only two different real types count as a
    // mismatch.
    if (d->type == DICT_ANY) {
      Retype(d, s->type);
    } else if (s->type == DICT_ANY) {
      Retype(s, d->type);
    }
    if (d->type != s->type) {
      Log_Warn("type mismatch updating %s -- not changing\n", d->name);
      continue;
    }
    ReplaceValue(d, CopyValue(s));
    d->level = DICT_LEVEL_PROGRAM;
    d->modified = true;
  }
}

// The callback gets a running index from 0 over the entries it is shown, and the result is their
// number. The text is borrowed and may be null. The next entry is read after the callback returns,
// so the callback must not clear the dictionary.
int Dictionary_ForEach(Dictionary *dict, DictionaryForEachFn fn, void *data,
                       bool includeDefaults) {
  int count = 0;
  for (DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
    if (e->level == DICT_LEVEL_DEFAULT && !includeDefaults) continue;
    fn(e->name, DictionaryEntryText(e), count, data);
    count++;
  }
  return count;
}

bool Dictionary_IsModified(Dictionary *dict) {
  if (dict->patched) return true;
  for (DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
    if (e->modified) return true;
  }
  return false;
}

// Needed after a value is changed through the address from Dictionary_Get, which sets no flag.
// Returns null for an unknown name and adds nothing.
DictionaryEntry *Dictionary_MarkModified(Dictionary *dict, const char *name) {
  DictionaryEntry *entry = Lookup(dict, name);
  if (entry != nullptr) {
    entry->modified = true;
    entry->level = DICT_LEVEL_PROGRAM;
  }
  return entry;
}

// Logs the entries that are above the default level, values unescaped and tristates as numbers.
void Dictionary_Dump(Dictionary *dict) {
  for (DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
    if (e->level == DICT_LEVEL_DEFAULT) continue;
    switch (e->type) {
      case DICT_ANY:
      case DICT_STRING:
        Log_Printf("DICT %25s = %s\n", e->name, e->value.text != nullptr ? e->value.text : "");
        break;
      case DICT_BOOL:
        Log_Printf("DICT %25s = %s\n", e->name, e->value.b ? "TRUE" : "FALSE");
        break;
      case DICT_INT:
        Log_Printf("DICT %25s = %i\n", e->name, e->value.i);
        break;
      case DICT_TRISTATE:
        Log_Printf("DICT %25s = %i\n", e->name, e->value.tri);
        break;
      case DICT_DOUBLE:
        Log_Printf("DICT %25s = %g\n", e->name, e->value.d);
        break;
      default:
        Log_Printf("DICT %25s = <unknown parameter type>\n", e->name);
        break;
    }
  }
}

void Dictionary_PackAll(Dictionary *dict, char **outBuffer, size_t *outSize) {
  Pack(dict, false, outBuffer, outSize);
}

void Dictionary_PackChanged(Dictionary *dict, char **outBuffer, size_t *outSize) {
  Pack(dict, true, outBuffer, outSize);
}

// Does nothing when the file already begins with exactly these lines; otherwise the whole block is
// put on top. The array ends with a null pointer.
void Dictionary_AddHeaderLines(const char *const *lines, Dictionary *dict) {
  ASSERT(dict != nullptr);
  const DictionaryLine *line = dict->firstLine;
  size_t count = 0;
  bool present = true;
  for (; lines[count] != nullptr; count++) {
    // The loop runs on after a mismatch because the full count is needed below.
    if (present && (line == nullptr || strcmp(line->text, lines[count]) != 0)) present = false;
    if (line != nullptr) line = line->next;
  }
  if (present) return;
  // Prepending from the last line to the first leaves them in order: for A and B, B goes in first
  // and A ends up above it.
  for (size_t i = count; i-- > 0;) PrependLine(dict, NewLine(Dup(lines[i])));
}

// True means the line needed correcting: either the user was told to do it by hand, or agreed and
// the line was blanked. False covers no "#!" line, a path that is not absolute, a usable
// interpreter and a refusal.
bool Dictionary_CheckExecLine(Dictionary *dict, const char *fileName) {
  DictionaryLine *first = dict->firstLine;
  if (first == nullptr || strncmp(first->text, "#!", 2) != 0) return false;
  const char *p = first->text + 2;
  while (IsBlank(*p)) p++;
  if (*p != '/') return false;
  const char *pathStart = p;
  while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n') p++;
  std::string interpreter(pathStart, p - pathStart);
  // The rest of the line must fit with its NUL, so at most 99 characters can be kept; a longer
  // rest is not cut, the user is asked to edit the file.
  if (strlen(p) >= sizeof dict->execArgs) {
    dict->execArgs[0] = '\0';
    Msg_PostF(MSG_INFO,
              "@&!*@*@(msg.dictionary.usermustpatch)File \"%s\" contains an invalid path to the "
              "%s executable. You must manually edit the file and correct the path.\n",
              fileName, PRODUCT_NAME);
    return true;
  }
  // For "#!/usr/bin/x -a" this keeps " -a", leading blank included.
  Str_BoundedCopy(dict->execArgs, p, sizeof dict->execArgs);
  struct stat st;
  // Any execute bit on a regular file is enough; whether this user may run it is not tested.
  if (stat(interpreter.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
    return false;
  }
  static const char *const kButtons[] = {"@&!*@*@(button.yes)Yes", "@&!*@*@(button.no)No",
                                         nullptr};
  int answer = Msg_QuestionF(kButtons, 1,
                             "@&!*@*@(msg.dictionary.patchexecline)File \"%s\" contains an invalid "
                             "path to the %s executable. Do you want to correct the path?\n",
                             fileName, PRODUCT_NAME);
  // Button 0 is Yes.
  if (answer != 0) return false;
  // The line is emptied, not removed, so that Dictionary_AddExecLine no longer finds a "#!" and
  // can put a new one on top.
  first->text[0] = '\0';
  dict->patched = true;
  return true;
}

// Call it after Dictionary_AddHeaderLines: the kernel honours "#!" only at the very start of a
// file, and header lines added later would push it down. False when such a line is already there.
bool Dictionary_AddExecLine(Dictionary *dict, const char *interpreterPath) {
  if (dict->firstLine != nullptr && strncmp(dict->firstLine->text, "#!", 2) == 0) return false;
  // The saved arguments bring their own leading blank, so path and arguments are simply joined.
  char *text = Str_AllocFormat(nullptr, "#!%s%s", interpreterPath, dict->execArgs);
  VERIFY_MEM_ALLOC(text);
  PrependLine(dict, NewLine(text));
  return true;
}

bool Dictionary_MakeExecutable(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    Log_Printf("Cannot stat configuration file %s: %s\n", path, Err_LastText());
    return false;
  }
  // Gives execute permission to each class that can read: 0640 becomes 0750.
  mode_t mode = (st.st_mode & 07777) | ((st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2);
  if (chmod(path, mode) != 0) {
    Log_Printf("Cannot change mode of file %s: %s\n", path, Err_LastText());
    return false;
  }
  return true;
}

// The result is borrowed and must not be freed, unlike that of Dictionary_GetStringF.
char *Dictionary_GetAnyF(Dictionary *dict, const char *defaultValue, const char *fmt, ...) {
  char name[kNameBufSize];
  va_list args;
  va_start(args, fmt);
  FormatName(name, fmt, args);
  va_end(args);
  // Called to register the default. Its result is not used because the storage may be that of a
  // typed entry, where reading a text pointer would be wrong.
  Dictionary_Get(dict, &defaultValue, DICT_ANY, name);
  DictionaryEntry *entry = Lookup(dict, name);
  // A typed entry has no stored text; its text form stands in.
  return const_cast<char *>(DictionaryEntryText(entry));
}

// An entry that already has a type keeps it, and the text is parsed to fit.
void Dictionary_SetAnyF(Dictionary *dict, const char *value, const char *fmt, ...) {
  char name[kNameBufSize];
  va_list args;
  va_start(args, fmt);
  FormatName(name, fmt, args);
  va_end(args);
  Dictionary_Set(dict, &value, DICT_ANY, name);
}

// Returns a fresh copy that the caller frees, or null for an absent text, so the result outlives
// later changes to the entry.
char *Dictionary_GetStringF(Dictionary *dict, const char *defaultValue, const char *fmt, ...) {
  char name[kNameBufSize];
  va_list args;
  va_start(args, fmt);
  FormatName(name, fmt, args);
  va_end(args);
  char **text = static_cast<char **>(Dictionary_Get(dict, &defaultValue, DICT_STRING, name));
  return *text != nullptr ? Dup(*text) : nullptr;
}

void Dictionary_SetStringF(Dictionary *dict, const char *value, const char *fmt, ...) {
  char name[kNameBufSize];
  va_list args;
  va_start(args, fmt);
  FormatName(name, fmt, args);
  va_end(args);
  Dictionary_Set(dict, &value, DICT_STRING, name);
}

bool Dictionary_GetBoolF(Dictionary *dict, bool defaultValue, const char *fmt, ...) {
  char name[kNameBufSize];
  va_list args;
  va_start(args, fmt);
  FormatName(name, fmt, args);
  va_end(args);
  return *static_cast<bool *>(Dictionary_Get(dict, &defaultValue, DICT_BOOL, name));
}

void Dictionary_SetBoolF(Dictionary *dict, bool value, const char *fmt, ...) {
  char name[kNameBufSize];
  va_list args;
  va_start(args, fmt);
  FormatName(name, fmt, args);
  va_end(args);
  Dictionary_Set(dict, &value, DICT_BOOL, name);
}

// A stored text above 2147483647 that fits 32 bits comes back negative: "4294967295" reads as -1.
int32_t Dictionary_GetIntF(Dictionary *dict, int32_t defaultValue, const char *fmt, ...) {
  char name[kNameBufSize];
  va_list args;
  va_start(args, fmt);
  FormatName(name, fmt, args);
  va_end(args);
  return *static_cast<int32_t *>(Dictionary_Get(dict, &defaultValue, DICT_INT, name));
}

void Dictionary_SetIntF(Dictionary *dict, int32_t value, const char *fmt, ...) {
  char name[kNameBufSize];
  va_list args;
  va_start(args, fmt);
  FormatName(name, fmt, args);
  va_end(args);
  Dictionary_Set(dict, &value, DICT_INT, name);
}

double Dictionary_GetDoubleF(Dictionary *dict, double defaultValue, const char *fmt, ...) {
  char name[kNameBufSize];
  va_list args;
  va_start(args, fmt);
  FormatName(name, fmt, args);
  va_end(args);
  return *static_cast<double *>(Dictionary_Get(dict, &defaultValue, DICT_DOUBLE, name));
}

void Dictionary_SetDoubleF(Dictionary *dict, double value, const char *fmt, ...) {
  char name[kNameBufSize];
  va_list args;
  va_start(args, fmt);
  FormatName(name, fmt, args);
  va_end(args);
  Dictionary_Set(dict, &value, DICT_DOUBLE, name);
}

// On DICTLINE_LINE the caller owns line, and name and value are either both set or both null. A
// malformed line also returns DICTLINE_LINE, with null names; judging it is left to the caller.
int DictLine_Read(FILE *stream, char **line, char **name, char **value) {
  *line = nullptr;
  *name = nullptr;
  *value = nullptr;
  char *text = nullptr;
  size_t length = 0;
  int rc = File_ReadTextLine(stream, &text, &length);
  if (rc == FILE_READLINE_EOF) return DICTLINE_EOF;
  if (rc != FILE_READLINE_LINE) return DICTLINE_ERROR;
  if (ParseLine(text, length, name, value) < 0) {
    free(text);
    // Set after the free because callers turn errno into their message.
    errno = ENOMEM;
    return DICTLINE_ERROR;
  }
  *line = text;
  return DICTLINE_LINE;
}

// Without a name, value is written as a raw line, which is how comments and unchanged lines go
// back unescaped. With one, the value is quoted and escaped: a"b under the name x is written as: x
// = "a|22b", which ParseLine turns back into a"b.
bool DictLine_Write(FILE *stream, const char *name, const char *value) {
  const char *v = value != nullptr ? value : "";
  if (name == nullptr) {
    return fputs(v, stream) != EOF && fputc('\n', stream) != EOF;
  }
  size_t escapedLength = 0;
  char *escaped = Escape_Do('|', kEscapeSet.bytes, v, strlen(v), &escapedLength);
  if (escaped == nullptr) return false;
  bool ok = fputs(name, stream) != EOF && fputs(" = \"", stream) != EOF &&
            fwrite(escaped, 1, escapedLength, stream) == escapedLength &&
            fputs("\"\n", stream) != EOF;
  free(escaped);
  return ok;
}
