// User messages: every module's way of telling the user something (pending
// error details, posts, questions, hints, progress), localised by message id
// and shown through a replaceable table of callbacks; Msg never decides how a
// message looks on screen, and never lets a translated text change a format.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Every text given to Msg starts with this marker, then the id, ")" and the
// default English text.
#define MSG_MAGIC "@&!*@*@("
#define MSG_MAGIC_LEN 8
#define MSG_ID_MAX 127

// The severity of a posted message (a plain int so that a peer's value can be
// carried and checked).
enum MsgSeverity : int {
  MSG_INFO = 0,
  MSG_INFO_TIMEOUT = 1,
  MSG_WARNING = 2,
  MSG_ERROR = 3,
  MSG_CONFIG_EDITOR = 4,
  MSG_HOME_PAGE_INFO = 8,
};
#define MSG_NUM_SEVERITIES 9

// Hint kinds: 0 offers "OK", 1 offers "OK" and "Cancel".
enum MsgHintKind : int {
  MSG_HINT_OK = 0,
  MSG_HINT_OK_CANCEL = 1,
};
// Msg_Hint's result when the hint was not shown.
#define MSG_HINT_NOT_SHOWN 2

typedef void (*MsgPostFn)(int severity, const char *text, const char *msgId);
// Returns a new text (freed by the caller with free()).
typedef char *(*MsgChooseFileFn)(const char *title, const char *suggestion);
// buttons is a null-terminated list of labels; returns the chosen index.
typedef int (*MsgQuestionFn)(const char *const *buttons, const char *text, const char *msgId);
typedef int (*MsgProgressFn)(const char *text, int percent, bool cancelable);
// The callback must set *showAgain; leaving it false silences the hint.
typedef int (*MsgHintFn)(const char *text, int kind, bool *showAgain);

// The eight callbacks, in this order; slots 5 to 7 serve the second set.
struct MsgCallbacks {
  MsgPostFn post;
  MsgChooseFileFn chooseFile;
  MsgQuestionFn question;
  MsgProgressFn progress;
  MsgHintFn hint;
  MsgPostFn post2;
  MsgQuestionFn question2;
  MsgHintFn hint2;
};

void Msg_Append(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Msg_AppendV(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));

void Msg_PostF(int severity, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void Msg_PostSecondF(int severity, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void Msg_Post(int secondSet, int severity, const char *fmt, va_list args)
    __attribute__((format(printf, 3, 0)));

int Msg_QuestionF(const char *const *buttons, int defaultIndex, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int Msg_QuestionSecondF(const char *const *buttons, int defaultIndex, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// flag non-zero: the second callback set, and the preferences (instead of the
// configuration) as the source of answers given in advance.
int Msg_Question(int flag, int defaultIndex, const char *const *buttons, const char *fmt,
                 va_list args) __attribute__((format(printf, 4, 0)));

int Msg_HintF(bool showByDefault, int kind, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int Msg_Hint(int secondSet, bool showByDefault, int kind, const char *fmt, va_list args)
    __attribute__((format(printf, 4, 0)));

// fmt may be null (the callback then gets "").
int Msg_Progress(int percent, bool cancelable, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int Msg_ProgressStep(int percent, int step, int steps, bool cancelable);

void Msg_Reset(bool log);
// The pending localised text ("" when none); stays owned by Msg.
const char *Msg_PendingText();
// A copy of the pending text held in one process-wide slot (valid until the
// next call); the pending text is reset.
const char *Msg_TakePendingText();
bool Msg_HasPendingText();

// New texts (caller frees with free()).
char *Msg_AllocFormat(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *Msg_AllocFormatVa(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));
// fmt is already localised; it is converted to the locale's code set and formatted.
char *Msg_AllocFormatV(const char *fmt, va_list args, size_t *outLength)
    __attribute__((format(printf, 1, 0)));
char *Msg_LocalizeToLocale(const char *text);
char *Msg_FormatFloatGrouped(double value, unsigned decimals);

// The text to use for a message text: the translation from the loaded
// dictionary, else the default text. idBuf, when given, receives the id and
// must hold MSG_ID_MAX + 1 bytes. The result lives as long as the text or the
// dictionary entry.
const char *MsgLocalize(const char *text, bool untranslated, char *idBuf);

// Loads <libdir>/messages/<language>/<name>.pmsg; a null language unloads.
bool Msg_LoadDictionary(const char *language, const char *name);
bool Msg_LoadDictionaryFile(const char *language, const char *path);
const char *Msg_GetLanguage();

void Msg_SetCallbacks(const MsgCallbacks *callbacks);
void Msg_GetCallbacks(MsgCallbacks *callbacks);
// Off: the built-in post never waits for Enter. On (the default): it waits
// when standard input is a terminal.
void Msg_SetInteractive(bool interactive);
void Msg_Teardown();

// Handlers of the peer's requests to show something: straight to the first
// callback set, without localising, logging or answers given in advance.
void Msg_PostRemote(int32_t severity, const char *text);
void Msg_ChooseFile(const char *title, const char *suggestion, char **reply);
void Msg_QuestionRemote(const char *const *buttons, int32_t defaultIndex, const char *text,
                        int32_t *reply);
void Msg_ProgressRemote(const char *text, int32_t percent, int32_t cancelable, int32_t *reply);
void Msg_HintRemote(const char *text, int32_t kind, bool *showAgain, int32_t *reply);

// Test seam: the streams of the built-in callbacks (null: the standard ones).
void MsgSetStreamsForTest(FILE *in, FILE *out, FILE *err);
