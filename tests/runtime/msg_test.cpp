/*
 * Exercises the message layer: texts that start with a "@&!*@*@(id)" mark are formatted,
 * translated if a dictionary fits, gathered as pending text and then shown by a callback or by the
 * built-in terminal code. MsgTest installs recording callbacks that write to the global gShown,
 * which the tests then inspect. MsgDictionaryTest adds a Japanese dictionary on top, and
 * MsgBuiltinTest removes the recorders and feeds the built-in code from files. The message state
 * is global, so each fixture tears it down before and after a test, and preferences must be loaded
 * before anything that reads them.
 */
#include "runtime/msg.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/preference.h"
#include "support/log_capture.h"
#include "support/panic_observe.h"
#include "support/tempdir.h"

namespace {

// Lets a test call the va_list form with a format built at run time. The caller frees the result.
char *AllocFormatV(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char *text = Msg_AllocFormatV(fmt, args, nullptr);
  va_end(args);
  return text;
}

// The same bridge for Msg_AppendV, used where the message id is assembled at run time.
void AppendV(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Msg_AppendV(fmt, args);
  va_end(args);
}

// What the callbacks were asked to show.
struct Shown {
  struct Post {
    int severity;
    std::string text;
    std::string id;
  };
  std::vector<Post> posts;
  std::vector<std::vector<std::string>> questionLabels;
  std::vector<std::string> questionTexts;
  // Index of the button that the question recorders report as pressed. Tests pick it to differ
  // from the expected result where they must show that nobody was asked.
  int questionAnswer = 1;
  std::vector<std::string> hints;
  // Written to the hint callback's output; false plays a user who wants no more of this hint.
  bool hintShowAgain = true;
  std::vector<int> progress;
  // Tells the two callback sets apart, since both record into the same lists. Only posts and
  // questions count: one hint recorder serves both sets.
  int secondSetCalls = 0;
};
// Global because the callbacks are plain functions with no context argument. SetUp replaces it
// with a fresh value, so nothing carries over between tests.
Shown gShown;

void RecPost(int severity, const char *text, const char *id) {
  // A std::string cannot be built from a null pointer, so a missing id is stored as the text
  // "(null)", which the remote post test looks for.
  gShown.posts.push_back({severity, text, id != nullptr ? id : "(null)"});
}
void RecPost2(int severity, const char *text, const char *id) {
  ++gShown.secondSetCalls;
  RecPost(severity, text, id);
}
int RecQuestion(const char *const *buttons, const char *text, const char *) {
  std::vector<std::string> labels;
  // The button list has no length; it ends at the null pointer, so every list passed in needs that
  // last entry.
  for (int i = 0; buttons[i] != nullptr; ++i) labels.emplace_back(buttons[i]);
  gShown.questionLabels.push_back(labels);
  gShown.questionTexts.emplace_back(text);
  return gShown.questionAnswer;
}
int RecQuestion2(const char *const *buttons, const char *text, const char *id) {
  ++gShown.secondSetCalls;
  return RecQuestion(buttons, text, id);
}
int RecHint(const char *text, int, bool *showAgain) {
  gShown.hints.emplace_back(text);
  *showAgain = gShown.hintShowAgain;
  return 0;
}
int RecProgress(const char *, int percent, bool) {
  gShown.progress.push_back(percent);
  // An unusual value, so a test can tell the callback's own result from the 0 returned when the
  // callback is skipped.
  return 5;
}
// Allocated with strdup because the tests free the file name they receive.
char *RecChooseFile(const char *, const char *) { return strdup("chosen"); }

// The order is fixed by the struct: the first five entries are the first set, the last three
// (post, question, hint) the second set.
const MsgCallbacks kRecorders = {RecPost, RecChooseFile, RecQuestion, RecProgress,
                                 RecHint, RecPost2,      RecQuestion2, RecHint};

// Each label carries its own id, so it can be translated separately from the question. Answers are
// indexes into this list: 0 is Yes, 1 is No.
const char *const kYesNo[] = {"@&!*@*@(button.yes)Yes", "@&!*@*@(button.no)No", nullptr};
const char *const kRetryCancel[] = {"@&!*@*@(button.retry)Retry",
                                    "@&!*@*@(button.cancel)Cancel", nullptr};

class MsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what an earlier test left in the global message state. It has to come before
    // Msg_SetCallbacks, because teardown also drops the callbacks.
    Msg_Teardown();
    gShown = Shown();
    Msg_SetCallbacks(&kRecorders);
  }

  void TearDown() override {
    Msg_Teardown();
    // Preferences are freed only if a test loaded them and has not freed them itself;
    // `prefsLoaded_` keeps track of that.
    if (prefsLoaded_) Preference_SaveAndFree();
    MsgSetStreamsForTest(nullptr, nullptr, nullptr);
  }

  std::string Path(const std::string &name) const { return tmp_.Path(name); }

  void LoadPrefs(const std::string &userLines) {
    // A failed ASSERT leaves only this helper, not the calling test. The flag then stays false, so
    // TearDown does not free preferences that never loaded.
    ASSERT_TRUE(LoadPreferencesIn(tmp_, userLines)) << Msg_PendingText();
    prefsLoaded_ = true;
  }

  TempDir tmp_;
  bool prefsLoaded_ = false;
};

TEST_F(MsgTest, PendingTextIsShownWithTheNextPostAndLoggedWithIds) {
  LogCapture capture;
  Msg_Append("@&!*@*@(msg.a)first %d\n", 1);
  Msg_Append("@&!*@*@(msg.b)second\n");
  EXPECT_TRUE(Msg_HasPendingText());
  EXPECT_STREQ(Msg_PendingText(), "first 1\nsecond\n");
  // The post joins the two pending messages with its own text and shows them in one call. The id
  // handed to the callback is that of the last message, while the log gives each message its own
  // id.
  Msg_PostF(MSG_ERROR, "@&!*@*@(msg.c)third %s\n", "x");

  ASSERT_EQ(gShown.posts.size(), 1u);
  EXPECT_EQ(gShown.posts[0].severity, MSG_ERROR);
  EXPECT_EQ(gShown.posts[0].text, "first 1\nsecond\nthird x\n");
  EXPECT_EQ(gShown.posts[0].id, "msg.c");
  EXPECT_TRUE(capture.Contains("Msg_Post: Error\n[msg.a] first 1\n[msg.b] second\n"
                               "[msg.c] third x\n----------------------------------------\n"))
      << capture.Text();
  EXPECT_FALSE(Msg_HasPendingText());
  EXPECT_STREQ(Msg_PendingText(), "");
}

TEST_F(MsgTest, SecondSetPostGoesToItsOwnCallback) {
  Msg_PostSecondF(MSG_WARNING, "@&!*@*@(msg.w)careful\n");
  EXPECT_EQ(gShown.secondSetCalls, 1);
  ASSERT_EQ(gShown.posts.size(), 1u);
  EXPECT_EQ(gShown.posts[0].text, "careful\n");
}

TEST_F(MsgTest, ResetDiscardsAndTakeHandsOverTheText) {
  LogCapture capture;
  Msg_Reset(true);
  EXPECT_FALSE(capture.Contains("Msg_Reset"));  // nothing was ever appended

  Msg_Append("@&!*@*@(msg.gone)gone %s\n", "now");
  Msg_Reset(true);
  // Reset with true writes the discarded text to the log, ids included, so the text is lost to the
  // user but can still be found.
  EXPECT_TRUE(capture.Contains("Msg_Reset:\n[msg.gone] gone now\n---")) << capture.Text();
  EXPECT_FALSE(Msg_HasPendingText());

  Msg_Append("@&!*@*@(msg.kept)kept\n");
  EXPECT_STREQ(Msg_TakePendingText(), "kept\n");
  EXPECT_FALSE(Msg_HasPendingText());
  // Shows that taking the text emptied the buffer: had "kept" still been pending, it would have
  // come before "next" in this post.
  Msg_PostF(MSG_INFO, "@&!*@*@(msg.next)next\n");
  ASSERT_EQ(gShown.posts.size(), 1u);
  EXPECT_EQ(gShown.posts[0].text, "next\n");
}

TEST_F(MsgTest, PreferencesCanKeepPostsOffTheScreen) {
  struct Case {
    const char *prefs;
    int severity;
    bool shown;
    bool logged;
  };
  // autoAnswer hides even errors and logs them. noOK hides information and warnings but lets
  // errors through. Adding noOKnoWarning drops the warning without the "MSG:" line. `logged`
  // stands for that line only, which a post that is shown does not write.
  const Case cases[] = {
      {"msg.autoAnswer = \"TRUE\"\n", MSG_ERROR, false, true},
      {"msg.noOK = \"TRUE\"\n", MSG_INFO, false, true},
      {"msg.noOK = \"TRUE\"\n", MSG_WARNING, false, true},
      {"msg.noOK = \"TRUE\"\n", MSG_ERROR, true, false},
      {"msg.noOK = \"TRUE\"\nmsg.noOKnoWarning = \"TRUE\"\n", MSG_WARNING, false, false},
      {"", MSG_INFO, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.prefs) + " severity " + std::to_string(c.severity));
    LoadPrefs(c.prefs);
    gShown = Shown();
    LogCapture capture;
    Msg_PostF(c.severity, "@&!*@*@(msg.p)the text\n");
    EXPECT_EQ(gShown.posts.size(), c.shown ? 1u : 0u);
    EXPECT_EQ(capture.Contains("MSG: the text\n"), c.logged);
    Preference_SaveAndFree();
    // Freed here so that the next case starts from its own preferences alone; clearing the flag
    // keeps TearDown from freeing them a second time.
    prefsLoaded_ = false;
  }
}

TEST_F(MsgTest, QuestionAnsweredInAdvanceByEnglishLabelEvenWhenTranslated) {
  LoadPrefs("answer.msg.q = \"yes\"\n");
  // Both labels get translations, so a match against the displayed text would compare "yes" with
  // "Hai" and fail.
  WriteFileBytes(Path("dict.pmsg"), "button.yes = \"Hai\"\nbutton.no = \"Iie\"\n");
  ASSERT_TRUE(Msg_LoadDictionaryFile("ja", Path("dict.pmsg").c_str()));
  LogCapture capture;
  // The second set reads answers from the preferences.
  int answer = Msg_QuestionSecondF(kYesNo, 1, "@&!*@*@(msg.q)Go on?\n");
  // The default passed was 1, so 0 shows that the preference won. It is written "yes" while the
  // label is "Yes", so case does not matter.
  EXPECT_EQ(answer, 0);
  EXPECT_TRUE(gShown.questionTexts.empty());
  EXPECT_TRUE(capture.Contains(
      "MsgIsQuestionAnswered: Using config default 'yes' as the answer for 'msg.q'\n"));
  EXPECT_TRUE(capture.Contains("Msg_Question: msg.q reply=0\n"));
  EXPECT_FALSE(Msg_HasPendingText());

  // The first set reads the configuration, which without the peer has no answer.
  gShown.questionAnswer = 1;
  // Default 0 and recorded answer 1 differ, so a result of 1 means that the callback was really
  // asked. It sees the translated labels.
  EXPECT_EQ(Msg_QuestionF(kYesNo, 0, "@&!*@*@(msg.q)Go on?\n"), 1);
  ASSERT_EQ(gShown.questionLabels.size(), 1u);
  EXPECT_EQ(gShown.questionLabels[0], (std::vector<std::string>{"Hai", "Iie"}));
}

TEST_F(MsgTest, AutoAnswerTakesTheDefaultButton) {
  LoadPrefs("msg.autoAnswer = \"TRUE\"\n");
  LogCapture capture;
  // The recorder would answer 1 as well, so the result alone proves little; the empty question
  // list and the log line show that the default was used.
  EXPECT_EQ(Msg_QuestionSecondF(kYesNo, 1, "@&!*@*@(msg.auto)Sure?\n"), 1);
  EXPECT_TRUE(gShown.questionTexts.empty());
  EXPECT_TRUE(capture.Contains(
      "MsgIsQuestionAnswered: Using builtin default 'No' as the answer for 'msg.auto'\n"));
}

TEST_F(MsgTest, QuestionWithoutAnAnswerAsksWithPendingText) {
  Msg_Append("@&!*@*@(msg.why)Because %d.\n", 3);
  gShown.questionAnswer = 1;
  EXPECT_EQ(Msg_QuestionF(kYesNo, 0, "@&!*@*@(msg.ask)Go on?\n"), 1);
  ASSERT_EQ(gShown.questionTexts.size(), 1u);
  EXPECT_EQ(gShown.questionTexts[0], "Because 3.\nGo on?\n");
  EXPECT_EQ(gShown.questionLabels[0], (std::vector<std::string>{"Yes", "No"}));
  EXPECT_FALSE(Msg_HasPendingText());
}

TEST_F(MsgTest, RetryGivenInAdvanceIsTakenOnlyOnce) {
  LoadPrefs("answer.msg.retry = \"Retry\"\n");
  gShown.questionAnswer = 1;
  // Both the default and the recorder say 1 (Cancel), so 0 can only be the stored "Retry". If it
  // were taken every time, a caller that repeats a failing operation on Retry would never stop.
  EXPECT_EQ(Msg_QuestionSecondF(kRetryCancel, 1, "@&!*@*@(msg.retry)Failed.\n"), 0);
  EXPECT_TRUE(gShown.questionTexts.empty());
  // The same question again goes to a person.
  EXPECT_EQ(Msg_QuestionSecondF(kRetryCancel, 1, "@&!*@*@(msg.retry)Failed.\n"), 1);
  EXPECT_EQ(gShown.questionTexts.size(), 1u);
}

TEST_F(MsgTest, HintsFollowTheirPreferences) {
  // No "hints.hideAll": hidden.
  EXPECT_EQ(Msg_HintF(true, MSG_HINT_OK, "@&!*@*@(msg.h.one)Tip\n"), MSG_HINT_NOT_SHOWN);
  EXPECT_TRUE(gShown.hints.empty());
  // Teardown also removes the callbacks, so the recorders have to be installed again before the
  // next hint.
  Msg_Teardown();
  Msg_SetCallbacks(&kRecorders);

  // The key for a hint is "hint." plus its id without the leading "msg.", so msg.h.three becomes
  // hint.h.three. The id "ab" is too short to lose four characters and is used whole, hence
  // hint.ab.
  LoadPrefs("hints.hideAll = \"FALSE\"\nhint.ab = \"FALSE\"\n");
  LogCapture capture;
  // The first argument decides when no preference exists for the hint. It is false here, so the
  // hint stays hidden although hideAll is off.
  EXPECT_EQ(Msg_HintF(false, MSG_HINT_OK, "@&!*@*@(msg.h.two)Tip %d\n", 2), MSG_HINT_NOT_SHOWN);
  EXPECT_TRUE(capture.Contains("Msg_Hint: msg.h.two (not shown)\n"));

  gShown.hintShowAgain = false;
  EXPECT_EQ(Msg_HintF(true, MSG_HINT_OK, "@&!*@*@(msg.h.three)Tip %d\n", 2), 0);
  ASSERT_EQ(gShown.hints.size(), 1u);
  EXPECT_EQ(gShown.hints[0], "Tip 2\n");
  EXPECT_TRUE(capture.Contains("Msg_Hint: msg.h.three (shown)\n"));
  // Refused by the user: stored, never shown again.
  EXPECT_FALSE(Preference_GetBool(true, "hint.h.three"));
  // The caller passes true again, but the FALSE stored after the first showing takes precedence.
  EXPECT_EQ(Msg_HintF(true, MSG_HINT_OK, "@&!*@*@(msg.h.three)Tip %d\n", 2), MSG_HINT_NOT_SHOWN);

  // An id shorter than "msg." is its own key.
  EXPECT_EQ(Msg_HintF(true, MSG_HINT_OK, "@&!*@*@(ab)Short\n"), MSG_HINT_NOT_SHOWN);
  EXPECT_EQ(gShown.hints.size(), 1u);
}

TEST_F(MsgTest, ProgressStepMapsOntoTheWhole) {
  // Step 1 of 4 at 50 percent is (1 * 100 + 50) / 4 = 37.5, passed on as 37. Percentages outside 0
  // to 100 return 0 without a callback. With 0 steps there is nothing to divide by, so 70 goes
  // through unchanged. That is why only two values are recorded.
  EXPECT_EQ(Msg_ProgressStep(50, 1, 4, false), 5);
  EXPECT_EQ(Msg_ProgressStep(-1, 1, 4, false), 0);
  EXPECT_EQ(Msg_ProgressStep(101, 1, 4, false), 0);
  EXPECT_EQ(Msg_ProgressStep(70, 0, 0, false), 5);
  EXPECT_EQ(gShown.progress, (std::vector<int>{37, 70}));
}

// Adds a loaded Japanese dictionary whose entries range from usable to unfit for the arguments of
// their default texts, and a broken one under "xx".
class MsgDictionaryTest : public MsgTest {
 protected:
  void SetUp() override {
    MsgTest::SetUp();
    // Dictionaries are looked up as messages/<language>/<name>.pmsg under the directory named by
    // the libdir preference. In a value, "|0A" stands for a newline.
    WriteFileBytes(Path("lib/messages/ja/pellor-compat.pmsg"),
              "msg.found = \"Honyaku %s|0A\"\n"
              "msg.swapped = \"%d then %s|0A\"\n"
              "msg.evil = \"%s%n|0A\"\n"
              "msg.positional = \"%2$s %1$d|0A\"\n"
              // Each of these reads its arguments differently from the check
              // that compares them with the default text's.
              "msg.posZero = \"%s%0$d%s|0A\"\n"
              "msg.posErrno = \"%1$m %1$s|0A\"\n"
              "msg.wide = \"%2147483648d|0A\"\n"
              "msg.precise = \"%.2147483648s|0A\"\n"
              "msg.starZero = \"%1$*0$d|0A\"\n"
              "msg.count = \"%s%1$n|0A\"\n");
    WriteFileBytes(Path("lib/messages/xx/pellor-compat.pmsg"), "this line is not an entry\n");
    // The preference must be in place before the load below, which takes its directory from
    // libdir.
    LoadPrefs("libdir = \"" + Path("lib") + "\"\n");
    ASSERT_TRUE(Msg_LoadDictionary("ja", "pellor-compat")) << Msg_PendingText();
  }
};

TEST_F(MsgDictionaryTest, TranslationFoundMissingOrUnfit) {
  EXPECT_STREQ(Msg_GetLanguage(), "ja");
  char *found = Msg_AllocFormat("@&!*@*@(msg.found)Found %s\n", "x");
  EXPECT_STREQ(found, "Honyaku x\n");
  char *missing = Msg_AllocFormat("@&!*@*@(msg.missing)Missing %s\n", "x");
  EXPECT_STREQ(missing, "Missing x\n");
  // Reordering is accepted if the positions keep the argument types: "%2$s %1$d" with 7 and "y"
  // prints "y 7".
  char *positional = Msg_AllocFormat("@&!*@*@(msg.positional)%d and %s\n", 7, "y");
  EXPECT_STREQ(positional, "y 7\n");
  free(found);
  free(missing);
  free(positional);

  LogCapture capture;
  // The swapped entry would read the string pointer as an int and the int as a pointer; the other
  // would make %n write through an argument never passed. Both fall back to the default text. Two
  // rounds with one log line each show that a bad entry is reported once per id, not at every use.
  for (int i = 0; i < 2; ++i) {
    char *swapped = Msg_AllocFormat("@&!*@*@(msg.swapped)%s then %d\n", "a", 1);
    EXPECT_STREQ(swapped, "a then 1\n");
    free(swapped);
    char *evil = Msg_AllocFormat("@&!*@*@(msg.evil)%s\n", "b");
    EXPECT_STREQ(evil, "b\n");
    free(evil);
  }
  EXPECT_EQ(capture.Count("'msg.swapped'"), 1u) << capture.Text();
  EXPECT_EQ(capture.Count("'msg.evil'"), 1u);
}

// A translation the C library would read differently from the argument check
// (a position of 0 is printed literally and takes no argument, a position on
// %m, a field the formatter cannot take) is refused like a mismatched one.
TEST_F(MsgDictionaryTest, TranslationsTheCLibraryReadsDifferentlyAreRefused) {
  // `text` is the default format, whose id names one of the dictionary entries from SetUp; `want`
  // is that default filled in, which shows that the translation was not used.
  struct Case {
    const char *text;
    const char *want;
  };
  const Case cases[] = {
      {"@&!*@*@(msg.posZero)%s%d%s\n", "a1b\n"},
      {"@&!*@*@(msg.posErrno)%s\n", "a\n"},
      {"@&!*@*@(msg.wide)%d\n", "1\n"},
      {"@&!*@*@(msg.precise)%s\n", "a\n"},
      {"@&!*@*@(msg.starZero)%d\n", "1\n"},
      {"@&!*@*@(msg.count)%s\n", "a\n"},
  };
  LogCapture capture;
  for (int round = 0; round < 2; ++round) {
    // The calls are written out because each format needs its own argument types. In this one the
    // translation "%s%0$d%s" would print the middle part literally, and its second %s would then
    // take the int 1 as a string pointer.
    char *t = Msg_AllocFormat(cases[0].text, "a", 1, "b");
    EXPECT_STREQ(t, cases[0].want);
    free(t);
    t = Msg_AllocFormat(cases[1].text, "a");
    EXPECT_STREQ(t, cases[1].want);
    free(t);
    // The width 2147483648 is one more than the largest 32-bit int; the next entry uses the same
    // number as a precision.
    t = Msg_AllocFormat(cases[2].text, 1);
    EXPECT_STREQ(t, cases[2].want);
    free(t);
    t = Msg_AllocFormat(cases[3].text, "a");
    EXPECT_STREQ(t, cases[3].want);
    free(t);
    t = Msg_AllocFormat(cases[4].text, 1);
    EXPECT_STREQ(t, cases[4].want);
    free(t);
    t = Msg_AllocFormat(cases[5].text, "a");
    EXPECT_STREQ(t, cases[5].want);
    free(t);
  }
  // Two rounds, yet one mention of each id: refusals are remembered.
  for (const char *id : {"'msg.posZero'", "'msg.posErrno'", "'msg.wide'", "'msg.precise'",
                         "'msg.starZero'", "'msg.count'"}) {
    EXPECT_EQ(capture.Count(id), 1u) << id << "\n" << capture.Text();
  }
}

// A format the C library cannot fill is logged and kept as text; it is never
// taken for a lack of memory (which ends the process).
TEST_F(MsgTest, FormattingFailureIsNotOutOfMemory) {
  LogCapture capture;
  const wchar_t unconvertible[] = {0xD800, 0};  // a lone surrogate has no multibyte form
  const char *fmt = "@&!*@*@(msg.wideText)Name %ls\n";
  // The conversion of %ls fails on the surrogate, so the formatter returns an error and no length.
  // The result is the format itself, without its id mark.
  char *t = Msg_AllocFormat(fmt, unconvertible);
  EXPECT_STREQ(t, "Name %ls\n");
  free(t);
  // A field width the C library refuses, in the caller's own format.
  std::string huge = "%2147483648d";
  t = AllocFormatV(huge.c_str(), 1);
  EXPECT_STREQ(t, "%2147483648d");
  free(t);
  // 4000000000 does not fit in an int either. Only a non-null result is required here; the count
  // below covers the three failures, one from each call.
  char *grouped = Msg_FormatFloatGrouped(1.5, 4000000000u);
  ASSERT_NE(grouped, nullptr);
  free(grouped);
  EXPECT_EQ(capture.Count("MSG: cannot format"), 3u) << capture.Text();
}

TEST_F(MsgDictionaryTest, PostLogsTheLocalizedTextToo) {
  LogCapture capture;
  Msg_PostF(MSG_INFO, "@&!*@*@(msg.found)Found %s\n", "z");
  ASSERT_EQ(gShown.posts.size(), 1u);
  EXPECT_EQ(gShown.posts[0].text, "Honyaku z\n");
  // The log keeps the default text next to its id and adds the translation on a separate line, so
  // logs can be searched in one language. The callback gets the translation only.
  EXPECT_TRUE(capture.Contains("[msg.found] Found z\n[localized] Honyaku z\n---"))
      << capture.Text();
}

TEST_F(MsgDictionaryTest, BadDictionaryLeavesThePreviousOne) {
  LogCapture capture;
  // The file exists but its line is no entry, so the load fails. The language and translations
  // loaded earlier must stay usable, which the lookup below checks.
  EXPECT_FALSE(Msg_LoadDictionary("xx", "pellor-compat"));
  EXPECT_STREQ(Msg_GetLanguage(), "ja");
  EXPECT_TRUE(capture.Contains("Cannot load message dictionary \"" + Path("lib") +
                               "/messages/xx/pellor-compat.pmsg\".\n"))
      << capture.Text();
  char *found = Msg_AllocFormat("@&!*@*@(msg.found)Found %s\n", "x");
  EXPECT_STREQ(found, "Honyaku x\n");
  free(found);

  // A language is one name under messages/, never a way out of it.
  EXPECT_FALSE(Msg_LoadDictionary("../ja/..", "pellor-compat"));
  EXPECT_FALSE(Msg_LoadDictionary("ja", "../ja/pellor-compat"));
  EXPECT_STREQ(Msg_GetLanguage(), "ja");

  // Null for both arguments drops the dictionary: no language is reported and texts come out in
  // their default form again.
  EXPECT_TRUE(Msg_LoadDictionary(nullptr, nullptr));
  EXPECT_EQ(Msg_GetLanguage(), nullptr);
  found = Msg_AllocFormat("@&!*@*@(msg.found)Found %s\n", "x");
  EXPECT_STREQ(found, "Found x\n");
  free(found);
}

TEST_F(MsgTest, RemoteRequestsGoStraightToTheFirstSet) {
  // Remote text is already formatted, so its percent signs are plain characters. Treated as a
  // format, "%s" would read an argument that does not exist.
  Msg_PostRemote(MSG_WARNING, "100% raw %s");
  ASSERT_EQ(gShown.posts.size(), 1u);
  EXPECT_EQ(gShown.posts[0].text, "100% raw %s");
  EXPECT_EQ(gShown.posts[0].id, "(null)");
  // Starts at a value the recorder does not return, so the check shows that the reply was really
  // written.
  int32_t reply = -1;
  Msg_QuestionRemote(kYesNo, 0, "remote?", &reply);
  EXPECT_EQ(reply, gShown.questionAnswer);
  char *file = nullptr;
  Msg_ChooseFile("t", "s", &file);
  EXPECT_STREQ(file, "chosen");
  free(file);
  bool showAgain = true;
  gShown.hintShowAgain = false;
  Msg_HintRemote("hint", 0, &showAgain, &reply);
  EXPECT_FALSE(showAgain);
  EXPECT_EQ(gShown.secondSetCalls, 0);
}

// Runs the built-in callbacks on files in place of the standard streams, so that input can be
// scripted and output compared in full.
class MsgBuiltinTest : public MsgTest {
 protected:
  void SetUp() override {
    MsgTest::SetUp();
    // Must follow the base SetUp, which has just installed the recorders.
    Msg_Teardown();  // the built-in callbacks
    in_ = Open("in");
    out_ = Open("out");
    err_ = Open("err");
    MsgSetStreamsForTest(in_, out_, err_);
  }
  void TearDown() override {
    fclose(in_);
    fclose(out_);
    fclose(err_);
    MsgTest::TearDown();
  }
  FILE *Open(const std::string &name) {
    // The counter gives each opened file its own name, so a later Open("in") cannot truncate one
    // that is in use. Mode "w+" lets the same stream be written and then read back.
    FILE *f = fopen(Path(name + std::to_string(opened_++)).c_str(), "w+");
    EXPECT_NE(f, nullptr);
    return f;
  }
  void Input(const std::string &text) {
    fclose(in_);
    // The old stream is closed, so the message code has to be given the new pointer below before
    // it reads again. The rewind between writing and reading is required by the C library and puts
    // the reader at the start.
    in_ = Open("in");
    fputs(text.c_str(), in_);
    rewind(in_);
    MsgSetStreamsForTest(in_, out_, err_);
  }
  static std::string All(FILE *f) {
    // Buffered output is flushed first, then the whole file is read from its beginning, not just
    // what was added since the last call.
    fflush(f);
    rewind(f);
    std::string s;
    // An int and not a char, so that EOF stays distinct from every byte value.
    int c;
    while ((c = fgetc(f)) != EOF) s += static_cast<char>(c);
    return s;
  }
  int opened_ = 0;
  FILE *in_ = nullptr;
  FILE *out_ = nullptr;
  FILE *err_ = nullptr;
};

TEST_F(MsgBuiltinTest, PostWithASeverityOutsideTheTable) {
  // Turns off the request for Enter, so the expected output holds just the posts. Neither 77 nor
  // -3 has a heading of its own, and both are shown as errors.
  Msg_SetInteractive(false);
  Msg_PostRemote(77, "from the peer");
  Msg_PostRemote(-3, "again");
  EXPECT_EQ(All(err_), "\n\nPellor KEL Server Error:\nfrom the peer\n\n"
                       "\n\nPellor KEL Server Error:\nagain\n\n");
}

// Someone at a terminal is asked for Enter, and the post reads up to it.
TEST_F(MsgBuiltinTest, InteractivePostWaitsForEnterOnATerminal) {
  // A pseudo-terminal makes the stream a real terminal to the message code, which a file cannot
  // do. O_NOCTTY keeps it from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  FILE *terminal = fdopen(slave, "r");
  ASSERT_NE(terminal, nullptr);
  MsgSetStreamsForTest(terminal, out_, err_);
  const char typed[] = "\nrest\n";
  // Typed before the post, so its wait for Enter ends at once and does not block the test. The
  // terminating zero is not sent.
  ASSERT_EQ(write(master, typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));
  Msg_PostF(MSG_WARNING, "@&!*@*@(msg.x)Look\n");
  EXPECT_EQ(All(err_),
            "\n\nPellor KEL Server Warning:\nLook\n\nPress \"Enter\" to continue...\n");
  // The next character is the "r" of "rest": the post took the newline and nothing after it.
  EXPECT_EQ(fgetc(terminal), 'r');
  // The message code is pointed back at the fixture's files before the terminal stream is closed.
  // fclose then closes the slave descriptor too, as fdopen took it over.
  MsgSetStreamsForTest(in_, out_, err_);
  fclose(terminal);
  close(master);
}

// Standard input that is a pipe (a file alike) has nobody to press Enter:
// the post neither asks nor reads, so a writer that keeps the pipe open
// cannot hold the process.
TEST_F(MsgBuiltinTest, PostWithoutATerminalNeitherAsksNorReads) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "keep\n", 5), 5);
  FILE *piped = fdopen(fds[0], "r");
  ASSERT_NE(piped, nullptr);
  MsgSetStreamsForTest(piped, out_, err_);
  Msg_PostF(MSG_WARNING, "@&!*@*@(msg.x)Look\n");
  EXPECT_EQ(All(err_), "\n\nPellor KEL Server Warning:\nLook\n\n\n");
  // Closed before the read below: if the post had consumed the line, fgets would meet the end of
  // input and fail, where an open pipe would leave it waiting.
  close(fds[1]);
  char line[16] = "";
  EXPECT_NE(fgets(line, sizeof line, piped), nullptr);
  EXPECT_STREQ(line, "keep\n");
  MsgSetStreamsForTest(in_, out_, err_);
  fclose(piped);
}

TEST_F(MsgBuiltinTest, QuestionPromptsUntilANumberInRange) {
  // Four lines for four prompts: "abc" is no number, the empty line has none, 7 is out of range,
  // and "1" is accepted once the tab, space and carriage return around it are ignored.
  Input("abc\n\n 7 \n\t1 \r\n");
  EXPECT_EQ(Msg_QuestionF(kYesNo, 0, "@&!*@*@(msg.q)Go?\n"), 1);
  std::string out = All(out_);
  // rfind with position 0 can match only at the start, so this checks that the output begins with
  // the question and its numbered buttons.
  EXPECT_EQ(out.rfind("\n\nPellor KEL Server Question:\nGo?\n\n0) Yes\n1) No\n\n", 0), 0u)
      << out;
  EXPECT_EQ(CountOccurrences(out, "Please choose a number [0-1]: "), 4u);
}

TEST_F(MsgBuiltinTest, EndOfInputNeverLoops) {
  LoadPrefs("hints.hideAll = \"FALSE\"\n");
  Input("x\n");
  // The "x" is rejected and then input ends. The result is 1, here the last button, although the
  // default passed is 0.
  EXPECT_EQ(Msg_QuestionF(kYesNo, 0, "@&!*@*@(msg.q)Go?\n"), 1);
  Input("");
  // End of input answers the hint with 0 and must not count as a refusal: the preference read
  // below still gives true.
  EXPECT_EQ(Msg_HintF(true, MSG_HINT_OK_CANCEL, "@&!*@*@(msg.h)Tip\n"), 0);
  EXPECT_TRUE(Preference_GetBool(true, "hint.h"));
  char *file = nullptr;
  Msg_ChooseFile("", nullptr, &file);
  // Without input there is no name, and the caller is left with null.
  EXPECT_EQ(file, nullptr);
}

TEST_F(MsgBuiltinTest, ChooseFileTakesTheFirstWord) {
  // A line of blanks counts as no answer and brings the prompt back. In the next line the leading
  // spaces are skipped and the name ends at the following space, so "more" is dropped.
  Input("   \n  name.txt more\n");
  char *file = nullptr;
  Msg_ChooseFile("Pick", "s.txt", &file);
  ASSERT_NE(file, nullptr);
  EXPECT_STREQ(file, "name.txt");
  free(file);
  // The title is printed once, the prompt once for each of the two lines read.
  EXPECT_EQ(All(out_), "-- Pick --\nEnter a file name (suggestion: s.txt) > "
                       "Enter a file name (suggestion: s.txt) > ");
}

TEST(MsgFatal, IdLongerThan127IsFatal) {
  // Runs in a child because the assertion ends the process. The id has 128 characters, one more
  // than the longest allowed.
  ChildRun run = RunInChild([] {
    std::string text = "@&!*@*@(" + std::string(128, 'i') + ")text\n";
    AppendV(text.c_str());
  });
  EXPECT_TRUE(run.Exited(1)) << run.status;
  EXPECT_NE(run.err.find("ASSERT"), std::string::npos) << run.err;
}

}  // namespace
