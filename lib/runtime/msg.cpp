// User messages. One state per process, kept in the process globals and used
// by the process's one thread; the built-in callbacks talk to the terminal.
#include "runtime/msg.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>
#include <unistd.h>

#include "misc/codeset.h"
#include "misc/str.h"
#include "runtime/config.h"
#include "runtime/dictionary.h"
#include "runtime/log.h"
#include "runtime/preference.h"
#include "runtime/procglobals.h"
#include "runtime/product.h"


namespace {

const char MSG_SEPARATOR[] = "----------------------------------------\n";
// Msg_Question passes on at most this many labels and keeps one more place for the null that ends
// the list.
constexpr int MSG_MAX_BUTTONS = 9;

// Indexed by severity. A title carries its message id in parentheses before the default text, so
// it must be localised before it is shown; MsgTitle replaces the null rows by the error title.
const char *const kSeverityTitles[MSG_NUM_SEVERITIES] = {
    "@&!*@*@(msg.msg.info)Information",
    "@&!*@*@(msg.msg.info)Information",
    "@&!*@*@(msg.msg.warning)Warning",
    "@&!*@*@(msg.msg.error)Error",
    "@&!*@*@(msg.msg.configEditor)Configuration editor",
    nullptr,
    nullptr,
    nullptr,
    "@&!*@*@(msg.msg.homePageInfo)Home page info",
};

void BuiltinPost(int severity, const char *text, const char *msgId);
char *BuiltinChooseFile(const char *title, const char *suggestion);
int BuiltinQuestion(const char *const *buttons, const char *text, const char *msgId);
int BuiltinProgress(const char *text, int percent, bool cancelable);
int BuiltinHint(const char *text, int kind, bool *showAgain);

// Filled by position, so the order must follow the fields of MsgCallbacks. The second set starts
// with the same post, question and hint functions as the first.
const MsgCallbacks kBuiltinCallbacks = {
    BuiltinPost, BuiltinChooseFile, BuiltinQuestion, BuiltinProgress,
    BuiltinHint,   BuiltinPost,     BuiltinQuestion, BuiltinHint,
};

// Made on first use by MsgGetState and freed by Msg_Teardown. It owns the language string and the
// dictionary.
struct MsgState {
  // Starting with the built-in set lets messages be shown before Msg_SetCallbacks is called.
  MsgCallbacks callbacks = kBuiltinCallbacks;
  std::string pending;     // localised texts since the last reset
  std::string pendingLog;  // "[id] default text" for each of them
  // Stays true after the first append; until then Msg_Reset does nothing and logs nothing.
  bool everAppended = false;
  char *language = nullptr;
  Dictionary *dict = nullptr;
  bool nonInteractive = false;
  // Null until the first Msg_Post copies kSeverityTitles in; MsgTitle falls back on that table
  // until then.
  const char *titles[MSG_NUM_SEVERITIES] = {};
  // Ids whose translation did not match the default's conversions (logged once).
  std::set<std::string> badTranslations;
  // Ids whose Retry was already answered in advance once.
  std::set<std::string> retriedInAdvance;
};

// The last result of Msg_TakePendingText, kept here so the next call can free it.
char *gTakenText = nullptr;
// Null means the standard stream; MsgSetStreamsForTest sets these three.
FILE *gIn = nullptr;
FILE *gOut = nullptr;
FILE *gErr = nullptr;

FILE *MsgIn() { return gIn != nullptr ? gIn : stdin; }
FILE *MsgOut() { return gOut != nullptr ? gOut : stdout; }
FILE *MsgErr() { return gErr != nullptr ? gErr : stderr; }

// A call after Msg_Teardown makes a new state, with the built-in callbacks, no dictionary and
// nothing pending.
MsgState *MsgGetState() {
  auto *state = static_cast<MsgState *>(ProcessGlobals_GetSlot(PROCESS_GLOBALS_MSG));
  if (state == nullptr) {
    state = new (std::nothrow) MsgState();
    VERIFY_MEM_ALLOC(state);
    ProcessGlobals_SetSlot(PROCESS_GLOBALS_MSG, state);
  }
  return state;
}

[[noreturn]] void MsgOutOfMemory() { Fatal_MemAlloc(SOURCE_FILE_ID, __LINE__, -1); }

// Null becomes an empty string, so the result can be printed without a check; the caller frees it.
char *MsgStrdup(const char *text) {
  char *copy = strdup(text != nullptr ? text : "");
  ASSERT_MEM_ALLOC(copy);
  return copy;
}

// Splits a message text into its id and default text. A text without the
// marker is its own default text with an empty id.
const char *MsgSplit(const char *text, char *idBuf) {
  // Emptied first, so the early returns below leave an empty id. The buffer needs MSG_ID_MAX + 1
  // bytes.
  if (idBuf != nullptr) idBuf[0] = '\0';
  if (text == nullptr) return "";
  if (strncmp(text, MSG_MAGIC, MSG_MAGIC_LEN) != 0) return text;
  const char *id = text + MSG_MAGIC_LEN;
  const char *close = strchr(id, ')');
  if (close == nullptr) return text;
  size_t idLen = static_cast<size_t>(close - id);
  // Must come before the copy: callers size their buffers by MSG_ID_MAX.
  ASSERT(idLen <= MSG_ID_MAX);
  if (idBuf != nullptr) {
    memcpy(idBuf, id, idLen);
    idBuf[idLen] = '\0';
  }
  // A pointer into text, not a copy: "@&!*@*@(button.ok)OK" gives the id "button.ok" and points at
  // "OK". MsgLocalizeFormat relies on this when it compares pointers.
  return close + 1;
}

// Widths and precisions above this are refused: no message needs them, and
// the C library fails (or allocates without bound) on larger ones.
constexpr int MSG_MAX_FIELD_WIDTH = 4096;

// The argument types a printf format consumes, one letter per argument
// position; false for a format this module will not pass to printf: one the
// C library would read differently from this count (a position of 0 is
// printed literally and takes no argument; a position on %m), %n, a width or
// precision above MSG_MAX_FIELD_WIDTH, and anything unknown.
bool MsgFormatArgs(const char *fmt, std::string *types) {
  types->clear();
  // Entry n - 1 holds the type letter of argument n, and 0 marks a number not yet used.
  std::vector<char> positional;
  bool usedPositional = false, usedSequential = false;
  // Position 0 means the format gave no number, so the argument is the next in order. Otherwise
  // the letter goes to its numbered place.
  auto setArg = [&](int pos, char type) -> bool {
    if (pos == 0) {
      usedSequential = true;
      types->push_back(type);
      return true;
    }
    usedPositional = true;
    // The bound also limits how far the vector can grow for one large number.
    if (pos < 0 || pos > 100) return false;
    if (positional.size() < static_cast<size_t>(pos)) positional.resize(pos, 0);
    char &slot = positional[pos - 1];
    // A position may be used twice, but only with one type, because printf fetches the argument
    // once.
    if (slot != 0 && slot != type) return false;
    slot = type;
    return true;
  };
  // A run of digits, capped just above what any check here accepts.
  auto readNumber = [](const char **p) {
    int n = 0;
    while (isdigit(static_cast<unsigned char>(**p))) {
      // Further digits are consumed but no longer counted, so n stays at or below 40969 and cannot
      // overflow.
      if (n <= MSG_MAX_FIELD_WIDTH) n = n * 10 + (**p - '0');
      ++*p;
    }
    return n;
  };
  // "n$" after a number: the number was a position (0 when there is none,
  // -1 for one the C library does not take as a position).
  auto readPosition = [&](const char **p) -> int {
    // Reads ahead on a copy: in "%10d" no '$' follows the 10, so p stays put and the digits are
    // read again as a width.
    const char *q = *p;
    if (!isdigit(static_cast<unsigned char>(*q))) return 0;
    int n = readNumber(&q);
    if (*q != '$') return 0;
    *p = q + 1;
    return n > 0 ? n : -1;
  };

  for (const char *p = fmt; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    int pos = readPosition(&p);
    if (pos < 0) return false;
    while (*p != '\0' && strchr("-+ #0'I", *p) != nullptr) ++p;
    if (*p == '*') {
      ++p;
      int wpos = readPosition(&p);
      // The star takes an int argument, entered before the value's own: "%*d" gives "ii". Star and
      // value must both be numbered or both not, as in "%2$*1$d".
      if (wpos < 0 || (pos > 0) != (wpos > 0) || !setArg(wpos, 'i')) return false;
    } else if (readNumber(&p) > MSG_MAX_FIELD_WIDTH) {
      return false;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        ++p;
        int ppos = readPosition(&p);
        if (ppos < 0 || (pos > 0) != (ppos > 0) || !setArg(ppos, 'i')) return false;
      } else if (readNumber(&p) > MSG_MAX_FIELD_WIDTH) {
        return false;
      }
    }
    // Modifiers are collected unchecked here; the exact comparisons below refuse odd runs such as
    // "hhh".
    std::string len;
    while (*p != '\0' && strchr("hlLqjzt", *p) != nullptr) len += *p++;
    char type;
    // Conversions that take the same C argument share a letter, so a translation may use %x where
    // the default has %d. A char arrives as an int, hence 'i' for %c.
    switch (*p) {
      case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        if (len.empty() || len == "h" || len == "hh") type = 'i';
        else if (len == "l") type = 'l';
        else if (len == "ll" || len == "q") type = 'L';
        else if (len == "j") type = 'j';
        else if (len == "z") type = 'z';
        else if (len == "t") type = 't';
        else return false;
        break;
      case 'c':
        if (len.empty()) type = 'i';
        else if (len == "l") type = 'w';
        else return false;
        break;
      // A float is passed as a double, and l changes nothing here, so %f and %lf count as equal.
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        if (len.empty() || len == "l") type = 'd';
        else if (len == "L") type = 'D';
        else return false;
        break;
      case 's':
        if (len.empty()) type = 's';
        else if (len == "l") type = 'S';
        else return false;
        break;
      case 'p':
        if (!len.empty()) return false;
        type = 'p';
        break;
      case 'm':
        // Takes no argument; a position on it would not be counted.
        if (pos != 0 || !len.empty()) return false;
        continue;
      // A format that ends inside a conversion lands here too, at its terminating null, so the
      // loop's ++p cannot step past the end.
      default:
        return false;  // %n and anything unknown
    }
    if (!setArg(pos, type)) return false;
  }
  // Mixed forms such as "%1$d %s" have no defined argument order.
  if (usedPositional && usedSequential) return false;
  if (usedPositional) {
    for (char c : positional) {
      if (c == 0) return false;  // a gap: later positions cannot be reached safely
    }
    // The letters now stand in argument order: "%2$s %1$d" gives "is", just as "%d %s" does, so a
    // translation can reorder its words.
    types->assign(positional.begin(), positional.end());
  }
  return true;
}

const char *MsgTitle(int severity) {
  // A peer may send any number; unknown ones are shown as errors.
  if (severity < 0 || severity >= MSG_NUM_SEVERITIES || kSeverityTitles[severity] == nullptr) {
    severity = MSG_ERROR;
  }
  MsgState *state = MsgGetState();
  // The result still carries its id marker; callers localise it or split it off.
  if (state->titles[severity] == nullptr) return kSeverityTitles[severity];
  return state->titles[severity];
}

// A new text in the locale's code set.
char *MsgToLocale(const char *text) {
  char *out = nullptr;
  size_t outLen = 0;
  // A failed conversion is handled as a lack of memory, so callers get a valid string to free.
  if (!TextConv_Utf8ToLocale(text, strlen(text), &out, &outLen) || out == nullptr) {
    MsgOutOfMemory();
  }
  return out;
}

// Formats a text (a new text). Only a lack of memory is fatal: a format the C
// library cannot fill (a wide text with no multibyte form, a field too wide)
// is logged and its text kept unformatted.
char *MsgVFormat(const char *fmt, va_list args) {
  // Cleared so that an ENOMEM seen after a failure comes from this call and not from an earlier
  // one.
  errno = 0;
  char *out = Str_AllocFormatV(nullptr, fmt, args);
  if (out != nullptr) return out;
  if (errno == ENOMEM) MsgOutOfMemory();
  Log_Warn("MSG: cannot format \"%s\": %s\n", fmt, Err_Text(errno != 0 ? errno : EINVAL));
  return MsgStrdup(fmt);
}

// No translation and no check of the format: for formats built in the code.
char *MsgFormat(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char *out = MsgVFormat(fmt, args);
  va_end(args);
  return out;
}

// The format to use for a message text, already in the locale's code set (a
// new text): the translation when it consumes exactly the arguments the
// default text does, else the default.
char *MsgLocalizeFormat(const char *text, char *idBuf) {
  char id[MSG_ID_MAX + 1];
  const char *def = MsgSplit(text, id);
  if (idBuf != nullptr) strcpy(idBuf, id);
  const char *loc = MsgLocalize(text, false, nullptr);

  std::string defTypes;
  // A default text that MsgFormatArgs refuses gives nothing to compare with, so no translation is
  // used for it.
  bool defOk = MsgFormatArgs(def, &defTypes);
  // Pointers suffice: without a translation MsgLocalize returns the same place in text that
  // MsgSplit found.
  if (loc != def) {
    std::string locTypes;
    char *conv = MsgToLocale(loc);
    // Checked before and after conversion, as the converted bytes are what printf reads. For a
    // default "%s: %d" the types are "si"; "%2$d: %1$s" passes, while "%d: %s" gives "is" and
    // would make printf read an int as a pointer.
    if (defOk && MsgFormatArgs(loc, &locTypes) && locTypes == defTypes &&
        MsgFormatArgs(conv, &locTypes) && locTypes == defTypes) {
      return conv;
    }
    free(conv);
    MsgState *state = MsgGetState();
    // The insert succeeds once per id, which keeps a message shown often from filling the log.
    if (state->badTranslations.insert(id).second) {
      Log_Warn("MSG: the translation of '%s' does not take the arguments of its default "
               "text; the default text is used.\n",
               id);
    }
  }
  return MsgToLocale(def);
}

void MsgAppendV(const char *fmt, va_list args, char *idBuf) {
  MsgState *state = MsgGetState();
  va_list args2;
  // The arguments are formatted twice, for the user and for the log, and a va_list cannot be read
  // again once used.
  va_copy(args2, args);
  char *loc = MsgLocalizeFormat(fmt, idBuf);
  char *text = MsgVFormat(loc, args);
  char id[MSG_ID_MAX + 1];
  const char *def = MsgSplit(fmt, id);
  char *logText = MsgVFormat(def, args2);
  va_end(args2);
  // The strings may throw when they grow; this gives the same fatal exit as other failed
  // allocations here.
  try {
    // Appended with no separator, so successive texts run together unless they bring their own
    // line ends.
    state->pending += text;
    state->pendingLog += "[";
    state->pendingLog += id;
    state->pendingLog += "] ";
    state->pendingLog += logText;
  } catch (const std::bad_alloc &) {
    MsgOutOfMemory();
  }
  state->everAppended = true;
  free(loc);
  free(text);
  free(logText);
}

void MsgClearPending(MsgState *state) {
  state->pending.clear();
  state->pendingLog.clear();
}

// The pending texts for the log: the log text, and the localised text after
// "[localized] " when a dictionary is loaded.
void MsgLogPending(const char *head) {
  // Leaves the texts in place; callers clear them afterwards.
  MsgState *state = MsgGetState();
  bool dict = state->dict != nullptr;
  Log_Printf("%s%s%s%s%s", head, state->pendingLog.c_str(), dict ? "[localized] " : "",
             dict ? state->pending.c_str() : "", MSG_SEPARATOR);
}

bool MsgIsRetry(const char *button) {
  char id[MSG_ID_MAX + 1];
  const char *def = MsgSplit(button, id);
  // The default text is compared as well, since a button may come without an id; translations play
  // no part.
  return strcasecmp(id, "button.retry") == 0 || strcasecmp(def, "Retry") == 0;
}

bool MsgIsQuestionAnswered(int flag, int defaultIndex, const char *id,
                           const char *const *buttons, int *answer) {
  MsgState *state = MsgGetState();
  int count = 0;
  while (buttons != nullptr && buttons[count] != nullptr) ++count;

  char *setting;
  if (flag != 0) {
    std::string key = std::string("answer.") + id;
    setting = Preference_GetString(nullptr, key.c_str());
  } else {
    setting = Config_GetString(nullptr, "answer.%s", id);
  }
  // -1 means no answer given in advance, and the person is asked.
  int chosen = -1;
  bool fromSetting = false;
  if (setting != nullptr) {
    for (int i = 0; i < count; ++i) {
      // Compared with the button's default text, so a setting such as "Yes" works whatever
      // language is loaded. Case is ignored.
      if (strcasecmp(MsgSplit(buttons[i], nullptr), setting) == 0) {
        chosen = i;
        fromSetting = true;
        break;
      }
    }
  }
  // Reached also when the setting names none of the buttons.
  if (chosen < 0) {
    bool autoAnswer = flag != 0 ? Preference_GetBool(false, "msg.autoAnswer")
                                : Config_GetBool(false, "msg.autoAnswer");
    // A default outside the button list is ignored, which lets a caller force the question by
    // passing -1.
    if (autoAnswer && defaultIndex >= 0 && defaultIndex < count) chosen = defaultIndex;
  }

  // Retry given in advance is taken once per question, so that an answer no
  // person gave cannot keep an operation retrying for ever.
  if (chosen >= 0 && MsgIsRetry(buttons[chosen]) &&
      !state->retriedInAdvance.insert(id).second) {
    Log_Printf("MsgIsQuestionAnswered: Retry already given in advance for '%s'; asking\n", id);
    chosen = -1;
  }

  if (chosen >= 0) {
    if (fromSetting) {
      Log_Printf("MsgIsQuestionAnswered: Using config default '%s' as the answer for '%s'\n",
                 setting, id);
    } else {
      Log_Printf("MsgIsQuestionAnswered: Using builtin default '%s' as the answer for '%s'\n",
                 MsgLocalize(buttons[chosen], false, nullptr), id);
    }
    *answer = chosen;
  }
  free(setting);
  return chosen >= 0;
}

// Reads a line into buf; false at the end of input. A longer line is read
// whole, only its start is kept.
bool MsgReadLine(char *buf, size_t size) {
  if (fgets(buf, static_cast<int>(size), MsgIn()) == nullptr) return false;
  size_t len = strlen(buf);
  // No newline means the line was longer than buf or the input ended without one. Dropping the
  // rest keeps it from answering the next prompt.
  if (len > 0 && buf[len - 1] != '\n') {
    int c;
    while ((c = fgetc(MsgIn())) != EOF && c != '\n') {
    }
  }
  return true;
}

// A line of optional blanks, digits, optional blanks and the end of line.
bool MsgParseNumber(const char *line, int *number) {
  const char *p = line;
  while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  long n = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    // Stops growing at a million or more, so long input cannot overflow and, for menus of this
    // size, still counts as out of range.
    if (n < 1000000) n = n * 10 + (*p - '0');
    ++p;
  }
  while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
  // Text after the number makes the line invalid: "2 " is taken, "2x" is not.
  if (*p != '\n' && *p != '\0') return false;
  *number = static_cast<int>(n);
  return true;
}

// Prompts with the localised choose-number text until a number below count
// is read; the end of input gives eofAnswer.
int MsgChooseNumber(int count, int eofAnswer) {
  // Expects count of at least 1: with 0 no number could be accepted and the loop would run until
  // the input ends.
  char *prompt = Msg_AllocFormat("@&!*@*@(msg.msg.chooseNumber)Please choose a number [0-%d]: ",
                                 count - 1);
  int answer = eofAnswer;
  char line[1024];
  for (;;) {
    fputs(prompt, MsgOut());
    fflush(MsgOut());
    if (!MsgReadLine(line, sizeof line)) break;
    int n;
    // Anything unreadable or too large repeats the prompt; the parser takes no sign, so n is not
    // negative.
    if (MsgParseNumber(line, &n) && n < count) {
      answer = n;
      break;
    }
  }
  free(prompt);
  return answer;
}

void BuiltinPost(int severity, const char *text, const char *) {
  MsgState *state = MsgGetState();
  // Only someone at a terminal can press Enter: input from a pipe or a file
  // would hold the process (the panic path included) until it ends.
  bool wait = !state->nonInteractive && isatty(fileno(MsgIn())) == 1;
  char *title = Msg_LocalizeToLocale(MsgTitle(severity));
  // Empty instead of null when not waiting, so the print and the free below need no special case.
  char *enter = !wait ? MsgStrdup("")
                      : Msg_LocalizeToLocale(
                            "@&!*@*@(msg.msg.pressEnter)Press \"Enter\" to continue...");
  fprintf(MsgErr(), "\n\n%s %s:\n%s\n%s", PRODUCT_NAME, title, text, enter);
  // The prompt has to be visible before the read below blocks.
  fflush(MsgErr());
  if (wait) {
    int c;
    // Takes the whole line, so characters typed before Enter do not reach a later prompt.
    while ((c = fgetc(MsgIn())) != EOF && c != '\n') {
    }
  }
  fputs("\n", MsgErr());
  fflush(MsgErr());
  free(title);
  free(enter);
}

int BuiltinQuestion(const char *const *buttons, const char *text, const char *) {
  int count = 0;
  while (buttons != nullptr && buttons[count] != nullptr) ++count;
  char *question = Msg_LocalizeToLocale("@&!*@*@(msg.msg.question)Question");
  fprintf(MsgOut(), "\n\n%s %s:\n%s\n", PRODUCT_NAME, question, text);
  free(question);
  // The labels are printed as they are, already localised by Msg_Question; the number shown is the
  // index returned.
  for (int i = 0; i < count; ++i) fprintf(MsgOut(), "%d) %s\n", i, buttons[i]);
  fputs("\n", MsgOut());
  // Without buttons there is no valid number to ask for.
  if (count == 0) return 0;
  // At the end of input the last button, by convention the one that declines.
  return MsgChooseNumber(count, count - 1);
}

int BuiltinHint(const char *text, int kind, bool *showAgain) {
  char *hint = Msg_LocalizeToLocale("@&!*@*@(msg.msg.hint)Hint");
  fprintf(MsgOut(), "\n\n%s %s:\n%s\n", PRODUCT_NAME, hint, text);
  free(hint);
  *showAgain = true;

  const char *labels[2] = {"@&!*@*@(button.ok)OK", "@&!*@*@(button.cancel)Cancel"};
  int count = kind == MSG_HINT_OK ? 1 : kind == MSG_HINT_OK_CANCEL ? 2 : 0;
  for (int i = 0; i < count; ++i) {
    char *label = Msg_LocalizeToLocale(labels[i]);
    fprintf(MsgOut(), "%d) %s\n", i, label);
    free(label);
  }
  fputs("\n", MsgOut());
  // A kind without buttons has nothing to choose: its value is 0.
  int answer = 0;
  if (count > 0) {
    char *prompt = Msg_AllocFormat(
        "@&!*@*@(msg.msg.chooseNumber)Please choose a number [0-%d]: ", count - 1);
    char line[1024];
    for (;;) {
      fputs(prompt, MsgOut());
      fflush(MsgOut());
      if (!MsgReadLine(line, sizeof line)) break;
      char *end;
      // Takes the leading number and ignores what follows it, so "1x" counts as 1 here, unlike in
      // MsgParseNumber. At the end of input the answer stays 0.
      long n = strtol(line, &end, 10);
      if (end != line && n >= 0 && n < count) {
        answer = static_cast<int>(n);
        break;
      }
    }
    free(prompt);
  }
  fputs("\n", MsgOut());
  char *refuse = Msg_LocalizeToLocale(
      "@&!*@*@(msg.msg.refuseHint)Never show this hint again [y/n]: ");
  char line[1024];
  // Asks until a line starts with y or n. At the end of input the hint stays enabled, since
  // showAgain was set to true above.
  for (;;) {
    fputs(refuse, MsgOut());
    fflush(MsgOut());
    if (!MsgReadLine(line, sizeof line)) break;
    if (line[0] == 'y' || line[0] == 'Y') {
      *showAgain = false;
      break;
    }
    if (line[0] == 'n' || line[0] == 'N') break;
  }
  free(refuse);
  return answer;
}

// Keeps the text between calls, because later steps may come with a percentage and no text, as
// those of Msg_ProgressStep do.
char gProgressText[80];

int BuiltinProgress(const char *text, int percent, bool) {
  // A negative percentage starts a new operation and is the one case where the text is replaced.
  if (percent < 0) {
    snprintf(gProgressText, sizeof gProgressText, "%s", text != nullptr ? text : "");
  }
  char line[80];
  // The text is cut to 64 characters so that the percentage still fits: " (", up to 11 characters
  // of number and "%)" bring it to 79.
  int n = snprintf(line, sizeof line, "%.*s (%d%%)", 64, gProgressText, percent);
  if (n < 0) n = 0;
  if (n > 79) n = 79;
  // Padded to full width, because the line is redrawn over itself after "\r" and a shorter one
  // would leave old characters behind.
  memset(line + n, ' ', static_cast<size_t>(79 - n));
  line[79] = '\0';
  fprintf(MsgOut(), "\r%s", line);
  fflush(MsgOut());
  // A value above 100, such as 101, marks the end and moves off the redrawn line.
  if (percent > 100) fputs("\n", MsgOut());
  return 0;
}

char *BuiltinChooseFile(const char *title, const char *suggestion) {
  if (title != nullptr && title[0] != '\0') fprintf(MsgOut(), "-- %s --\n", title);
  char line[1050];
  for (;;) {
    if (suggestion != nullptr) {
      fprintf(MsgOut(), "Enter a file name (suggestion: %s) > ", suggestion);
    } else {
      fputs("Enter a file name > ", MsgOut());
    }
    fflush(MsgOut());
    if (!MsgReadLine(line, sizeof line)) return nullptr;
    const char *p = line;
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) ++p;
    // The name is the first word of the line, so it ends at the first blank.
    const char *end = p;
    while (*end != '\0' && !isspace(static_cast<unsigned char>(*end))) ++end;
    // An empty line asks again; the suggestion is shown but not filled in.
    if (end > p) {
      // The caller frees the word; the end of input gives null instead.
      char *word = strndup(p, static_cast<size_t>(end - p));
      ASSERT_MEM_ALLOC(word);
      return word;
    }
  }
}

bool MsgLoadInto(const char *language, const char *path, bool fresh) {
  MsgState *state = MsgGetState();
  bool ok;
  if (!fresh && state->dict != nullptr) {
    ok = Dictionary_AppendFile(state->dict, path, DICT_LEVEL_PROGRAM);
  } else {
    // Read into a new dictionary first, so a file that fails to load leaves the present
    // translations in use.
    Dictionary *dict = Dictionary_Create();
    ok = Dictionary_ReadFile(dict, path, DICT_LEVEL_PROGRAM);
    if (ok) {
      if (state->dict != nullptr) Dictionary_Destroy(state->dict);
      state->dict = dict;
    } else {
      Dictionary_Destroy(dict);
    }
  }
  if (ok) {
    // A null language adds the file's texts and keeps the language name as it was.
    if (language != nullptr) {
      free(state->language);
      state->language = MsgStrdup(language);
    }
    return true;
  }
  // Logs and drops whatever text is pending, so that it does not turn up at the head of the next
  // message.
  Msg_Reset(true);
  Log_Warn("Cannot load message dictionary \"%s\".\n", path);
  return false;
}

// A language or dictionary name is one path component.
bool MsgIsPlainName(const char *name) {
  return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
         strcmp(name, "..") != 0;
}

}  // namespace

const char *MsgLocalize(const char *text, bool untranslated, char *idBuf) {
  char id[MSG_ID_MAX + 1];
  const char *def = MsgSplit(text, id);
  if (idBuf != nullptr) strcpy(idBuf, id);
  MsgState *state = MsgGetState();
  // A text without an id has nothing to look up.
  if (untranslated || state->dict == nullptr || id[0] == '\0') return def;
  const char *absent = nullptr;
  auto *value = static_cast<char **>(Dictionary_Get(state->dict, &absent, DICT_STRING, id));
  // The result belongs to the dictionary, or to text when the default is used: it must not be
  // freed, and it ends when the dictionary is replaced.
  if (value != nullptr && *value != nullptr) return *value;
  return def;
}

void Msg_AppendV(const char *fmt, va_list args) { MsgAppendV(fmt, args, nullptr); }

void Msg_Append(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  MsgAppendV(fmt, args, nullptr);
  va_end(args);
}

void Msg_Post(int secondSet, int severity, const char *fmt, va_list args) {
  MsgState *state = MsgGetState();
  char id[MSG_ID_MAX + 1];
  // Comes after texts from earlier Msg_Append calls, so the post shows them together, but its id
  // is the one of this last text.
  MsgAppendV(fmt, args, id);

  if (state->titles[0] == nullptr) {
    for (int i = 0; i < MSG_NUM_SEVERITIES; ++i) state->titles[i] = kSeverityTitles[i];
  }
  char logHead[256];
  // Uses the default title, so log lines read the same in whatever language is loaded.
  Str_TryFormat(logHead, sizeof logHead, "Msg_Post: %s\n", MsgSplit(MsgTitle(severity), nullptr));
  MsgLogPending(logHead);

  // Copied and cleared before the callback runs, so a callback that posts a message itself does
  // not repeat this one.
  std::string text = state->pending;
  MsgClearPending(state);

  bool autoAnswer = Preference_GetBool(false, "msg.autoAnswer");
  // msg.autoAnswer keeps errors off the screen too, while msg.noOK still shows them. The text goes
  // to the log as a warning unless msg.noOKnoWarning is set.
  if (autoAnswer || (severity != MSG_ERROR && Preference_GetBool(false, "msg.noOK"))) {
    if (!Preference_GetBool(false, "msg.noOKnoWarning")) Log_Warn("MSG: %s\n", text.c_str());
    return;
  }
  MsgPostFn post = secondSet != 0 ? state->callbacks.post2 : state->callbacks.post;
  ASSERT(post != nullptr);
  // The text and id are local to this call, so a callback that needs them later must copy them.
  post(severity, text.c_str(), id);
}

void Msg_PostF(int severity, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Msg_Post(0, severity, fmt, args);
  va_end(args);
}

void Msg_PostSecondF(int severity, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Msg_Post(1, severity, fmt, args);
  va_end(args);
}

int Msg_Question(int flag, int defaultIndex, const char *const *buttons, const char *fmt,
                 va_list args) {
  MsgState *state = MsgGetState();
  char id[MSG_ID_MAX + 1];
  MsgAppendV(fmt, args, id);
  MsgLogPending("Msg_Question:\n");

  int answer;
  // The question is logged before this check, so the log has its text even when nobody is asked.
  if (MsgIsQuestionAnswered(flag, defaultIndex, id, buttons, &answer)) {
    MsgClearPending(state);
  } else {
    // Zeroed, so the list ends in null after the last label copied.
    char *labels[MSG_MAX_BUTTONS + 1] = {};
    int count = 0;
    while (buttons != nullptr && buttons[count] != nullptr && count < MSG_MAX_BUTTONS) {
      labels[count] = Msg_LocalizeToLocale(buttons[count]);
      ++count;
    }
    std::string text = state->pending;
    MsgClearPending(state);
    // The flag that picked preferences or configuration as the source of answers also picks the
    // callback set.
    MsgQuestionFn question = flag != 0 ? state->callbacks.question2 : state->callbacks.question;
    ASSERT(question != nullptr);
    answer = question(labels, text.c_str(), id);
    for (int i = 0; i < count; ++i) free(labels[i]);
  }
  Log_Printf("Msg_Question: %s reply=%d\n", id, answer);
  return answer;
}

int Msg_QuestionF(const char *const *buttons, int defaultIndex, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int answer = Msg_Question(0, defaultIndex, buttons, fmt, args);
  va_end(args);
  return answer;
}

int Msg_QuestionSecondF(const char *const *buttons, int defaultIndex, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int answer = Msg_Question(1, defaultIndex, buttons, fmt, args);
  va_end(args);
  return answer;
}

int Msg_Hint(int secondSet, bool showByDefault, int kind, const char *fmt, va_list args) {
  MsgState *state = MsgGetState();
  // The default is true: hints stay hidden until hints.hideAll is set to false.
  bool suppressed = Preference_GetBool(true, "hints.hideAll");
  if (!suppressed) suppressed = Preference_GetBool(false, "msg.autoAnswer");

  char id[MSG_ID_MAX + 1];
  MsgSplit(fmt, id);
  // Hint ids start with "msg.", which the key leaves out; a shorter id is used whole.
  size_t idLen = strlen(id);
  char key[129];
  // For example "msg.disk.full" becomes "hint.disk.full", the preference that remembers whether to
  // show this hint.
  Str_TryFormat(key, sizeof key, "hint.%s", idLen >= 4 ? id + 4 : id);
  bool show = Preference_GetBool(showByDefault, key);
  bool shown = show && !suppressed;
  Log_Printf("Msg_Hint: %s (%sshown)\n", id, shown ? "" : "not ");
  // Returns before the text is formatted. A hint does not pass through the pending text either, so
  // texts waiting there are left alone.
  if (!shown) return MSG_HINT_NOT_SHOWN;

  char *loc = MsgLocalizeFormat(fmt, nullptr);
  char *text = MsgVFormat(loc, args);
  free(loc);
  MsgHintFn hint = secondSet != 0 ? state->callbacks.hint2 : state->callbacks.hint;
  ASSERT(hint != nullptr);
  // A callback must set this to true to keep the hint; one that leaves it untouched switches the
  // hint off below.
  bool showAgain = false;
  int result = hint(text, kind, &showAgain);
  free(text);
  if (!showAgain) Preference_SetBool(false, key);
  return result;
}

int Msg_HintF(bool showByDefault, int kind, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int result = Msg_Hint(0, showByDefault, kind, fmt, args);
  va_end(args);
  return result;
}

int Msg_Progress(int percent, bool cancelable, const char *fmt, ...) {
  MsgState *state = MsgGetState();
  char *text = nullptr;
  if (fmt != nullptr) {
    va_list args;
    va_start(args, fmt);
    text = Msg_AllocFormatVa(fmt, args);
    va_end(args);
  }
  // A null format arrives as an empty text, and the built-in display then keeps the text it stored
  // earlier.
  int result = state->callbacks.progress(text != nullptr ? text : "", percent, cancelable);
  free(text);
  return result;
}

int Msg_ProgressStep(int percent, int step, int steps, bool cancelable) {
  // Without steps there is nothing to scale, and the division below would be by zero.
  if (steps == 0) return Msg_Progress(percent, cancelable, nullptr);
  // The start and end marks of a single step are swallowed, as they would restart or finish the
  // display of the whole operation.
  if (percent == -1 || percent == 101) return 0;
  // Steps count from 0. Step 1 of 4 covers 25 to 50, so 50 percent of it gives 25 + 25 * 50 / 100
  // = 37. One step's high is the next one's low, so rounding leaves no gap.
  int low = step * 100 / steps;
  int high = (step * 100 + 100) / steps;
  return Msg_Progress(low + (high - low) * percent / 100, cancelable, nullptr);
}

void Msg_Reset(bool log) {
  MsgState *state = MsgGetState();
  if (!state->everAppended) return;
  if (log) MsgLogPending("Msg_Reset:\n");
  MsgClearPending(state);
}

// Points into the pending text, so it is good until the next append or clear.
const char *Msg_PendingText() { return MsgGetState()->pending.c_str(); }

// The result stays owned by this module and lasts until the next call, which frees it.
const char *Msg_TakePendingText() {
  MsgState *state = MsgGetState();
  free(gTakenText);
  gTakenText = MsgStrdup(state->pending.c_str());
  MsgClearPending(state);
  return gTakenText;
}

bool Msg_HasPendingText() { return !MsgGetState()->pending.empty(); }

// Leaves the pending text untouched; the caller frees the result.
char *Msg_AllocFormatVa(const char *fmt, va_list args) {
  char *loc = MsgLocalizeFormat(fmt, nullptr);
  char *text = MsgVFormat(loc, args);
  free(loc);
  return text;
}

char *Msg_AllocFormat(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char *text = Msg_AllocFormatVa(fmt, args);
  va_end(args);
  return text;
}

char *Msg_AllocFormatV(const char *fmt, va_list args, size_t *outLength) {
  // Converts the code set and nothing more: no id is split off and no translation is looked up,
  // unlike in Msg_AllocFormatVa.
  char *conv = MsgToLocale(fmt);
  char *text = MsgVFormat(conv, args);
  free(conv);
  if (outLength != nullptr) *outLength = strlen(text);
  return text;
}

char *Msg_LocalizeToLocale(const char *text) { return MsgToLocale(MsgLocalize(text, false, nullptr)); }

char *Msg_FormatFloatGrouped(double value, unsigned decimals) {
  char fmt[32];
  // With 2 decimals this builds "%'.2f"; the quote asks printf for the locale's thousands
  // separators.
  Str_TryFormat(fmt, sizeof fmt, "%%'.%uf", decimals);
  return MsgFormat(fmt, value);
}

bool Msg_LoadDictionary(const char *language, const char *name) {
  MsgState *state = MsgGetState();
  // A null language unloads the translations and goes back to the default texts, which counts as
  // success.
  if (language == nullptr) {
    if (state->dict != nullptr) Dictionary_Destroy(state->dict);
    state->dict = nullptr;
    free(state->language);
    state->language = nullptr;
    return true;
  }
  char *libdir = Preference_GetStringExpanded("/usr/lib/pellor", "libdir");
  // Language "de" and name "app" give <libdir>/messages/de/app.pmsg. The path is built before the
  // names are checked because the warning prints it.
  std::string path = std::string(libdir != nullptr ? libdir : "/usr/lib/pellor") +
                     "/messages/" + language + "/" + (name != nullptr ? name : "") + ".pmsg";
  free(libdir);
  if (name == nullptr || !MsgIsPlainName(language) || !MsgIsPlainName(name)) {
    // Only a plain name may choose the file under <libdir>/messages.
    Log_Warn("Cannot load message dictionary \"%s\".\n", path.c_str());
    return false;
  }
  return MsgLoadInto(language, path.c_str(), true);
}

bool Msg_LoadDictionaryFile(const char *language, const char *path) {
  // Adds to the loaded dictionary where there is one, while Msg_LoadDictionary replaces it.
  return MsgLoadInto(language, path, false);
}

const char *Msg_GetLanguage() { return MsgGetState()->language; }

// Replaces the whole set by a copy; to change one callback, read the set with Msg_GetCallbacks
// first.
void Msg_SetCallbacks(const MsgCallbacks *callbacks) { MsgGetState()->callbacks = *callbacks; }

void Msg_GetCallbacks(MsgCallbacks *callbacks) { *callbacks = MsgGetState()->callbacks; }

void Msg_SetInteractive(bool interactive) { MsgGetState()->nonInteractive = !interactive; }

void Msg_Teardown() {
  // Reads the slot directly, since MsgGetState would create a state just to destroy it.
  auto *state = static_cast<MsgState *>(ProcessGlobals_GetSlot(PROCESS_GLOBALS_MSG));
  if (state == nullptr) return;
  if (state->dict != nullptr) Dictionary_Destroy(state->dict);
  free(state->language);
  delete state;
  ProcessGlobals_SetSlot(PROCESS_GLOBALS_MSG, nullptr);
}

void Msg_PostRemote(int32_t severity, const char *text) {
  // The text goes straight to the callback, with no log entry, pending text or automatic answer.
  // The id is null, so callbacks must accept that.
  MsgGetState()->callbacks.post(severity, text != nullptr ? text : "", nullptr);
}

void Msg_ChooseFile(const char *title, const char *suggestion, char **reply) {
  *reply = MsgGetState()->callbacks.chooseFile(title, suggestion);
}

void Msg_QuestionRemote(const char *const *buttons, int32_t, const char *text, int32_t *reply) {
  *reply = MsgGetState()->callbacks.question(buttons, text != nullptr ? text : "", nullptr);
}

void Msg_ProgressRemote(const char *text, int32_t percent, int32_t cancelable, int32_t *reply) {
  *reply = MsgGetState()->callbacks.progress(text != nullptr ? text : "", percent,
                                             cancelable != 0);
}

void Msg_HintRemote(const char *text, int32_t kind, bool *showAgain, int32_t *reply) {
  *reply = MsgGetState()->callbacks.hint(text != nullptr ? text : "", kind, showAgain);
}

// Null restores the standard stream. The module does not close the streams it is given.
void MsgSetStreamsForTest(FILE *in, FILE *out, FILE *err) {
  gIn = in;
  gOut = out;
  gErr = err;
}
