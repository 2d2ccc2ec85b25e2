// The Dictionary store and the configuration-file format: the line grammar,
// the rewrite that keeps a file's lines, typed reads and writes, merge,
// pack, and a rewrite that fails part-way.
#include "runtime/dictionary.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/msg.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace {

// Messages shown to the user, in order: "severity:text" for a post and "Q:text" for a question.
// Tests count the entries to see that a bad value is reported once and a good one not at all.
std::vector<std::string> gPosts;

void RecordPost(int severity, const char *text, const char *) {
  gPosts.push_back(std::to_string(severity) + ":" + text);
}

// Index of the button that AnswerQuestion presses. It is shared by all tests, so one that changes
// it must put 1 back.
int gAnswer = 1;
int AnswerQuestion(const char *const *, const char *text, const char *) {
  gPosts.push_back(std::string("Q:") + text);
  return gAnswer;
}

// Gives each test its own temporary directory, an empty dictionary and message callbacks that
// record into gPosts. Failures of loading and writing are read from the pending message text
// instead, so Msg_Reset comes before a step whose message is checked.
class DictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    MsgCallbacks cb;
    Msg_GetCallbacks(&saved_);
    // Starting from the saved set keeps the callbacks that are not replaced below.
    cb = saved_;
    cb.post = cb.post2 = RecordPost;
    cb.question = cb.question2 = AnswerQuestion;
    Msg_SetCallbacks(&cb);
    Msg_Reset(false);
    gPosts.clear();
    dict_ = Dictionary_Create();
  }
  void TearDown() override {
    Dictionary_Destroy(dict_);
    Msg_Reset(false);
    Msg_SetCallbacks(&saved_);
  }
  std::string Path(const std::string &name) const { return tmp_.Path(name); }
  std::string Write(const std::string &name, const std::string &bytes) const {
    return tmp_.Write(name, bytes);
  }
  static std::string Read(const std::string &path) { return ReadFileBytes(path); }
  // Overwrites in.cfg and reads it, replacing the entries and lines the dictionary held; entries
  // that must survive have to be set after this call.
  bool Load(const std::string &bytes) {
    Msg_Reset(false);
    return Dictionary_ReadFile(dict_, Write("in.cfg", bytes).c_str(), 0);
  }
  // The marker makes an undefined name comparable, since a std::string cannot be built from null.
  std::string Text(const char *name) {
    const char *t = Dictionary_GetText(dict_, name);
    return t != nullptr ? t : "<null>";
  }
  // Writes over in.cfg, the file Load reads, and returns the bytes now on disk. It uses EXPECT
  // because a fatal assertion cannot be used in a function that returns a value.
  std::string Rewrite() {
    std::string p = Path("in.cfg");
    EXPECT_TRUE(Dictionary_WriteFile(dict_, p.c_str())) << Msg_PendingText();
    return Read(p);
  }

  TempDir tmp_;
  std::string dir_;
  Dictionary *dict_ = nullptr;
  MsgCallbacks saved_;
};

// Lines to (name, value), or to a syntax error.
TEST_F(DictTest, LineGrammarTable) {
  // The value is the text after quotes and escapes are resolved. Inside quotes a bar and two hex
  // digits stand for one byte, so x|23y gives x#y; a bar with too few digits stays as written, and
  // so does an unquoted bar. An unquoted # starts a comment even with no space before it.
  struct Case {
    const char *line;
    const char *name;  // null: syntax error
    const char *value;
  } cases[] = {
      {"a = 1", "a", "1"},
      {"  \ta=1 \t", "a", "1"},
      {"a = 1 # note", "a", "1"},
      {"a = \"1\"", "a", "1"},
      {"a = \"x # y\"  # c", "a", "x # y"},
      {"a = x#c", "a", "x"},
      {"= v", "", "v"},
      {"a =", "a", ""},
      {"a = \"\"", "a", ""},
      {"a = \"x|23y\"", "a", "x#y"},
      {"a = \"x|2\"", "a", "x|2"},
      {"a = |4|41", "a", "|4|41"},
      {"a = x\"y", "a", "x\"y"},
      {"a.b-c_d:e = 1", "a.b-c_d:e", "1"},
      {"a = 1 2", nullptr, nullptr},
      {"a", nullptr, nullptr},
      {"a b = 1", nullptr, nullptr},
      {"a = \"open", nullptr, nullptr},
      {"a = \"x\"y", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    Dictionary_Clear(dict_);
    bool ok = Load(std::string("# head\n\n") + c.line + "\n");
    if (c.name == nullptr) {
      EXPECT_FALSE(ok) << c.line;
      EXPECT_NE(std::string(Msg_PendingText()).find("line 3: Syntax error."), std::string::npos)
          << c.line << " -> " << Msg_PendingText();
    } else {
      EXPECT_TRUE(ok) << c.line << " -> " << Msg_PendingText();
      EXPECT_EQ(Text(c.name), c.value) << c.line;
    }
  }
}

TEST_F(DictTest, SyntaxErrorStopsLoadAndKeepsWhatWasRead) {
  // Reading stops at the bad line, so a and b are kept and c is never seen.
  EXPECT_FALSE(Load("a = 1\nb = 2\nbad line\nc = 3\n"));
  EXPECT_NE(std::string(Msg_PendingText()).find("line 3: Syntax error."), std::string::npos);
  EXPECT_EQ(Text("b"), "2");
  EXPECT_FALSE(Dictionary_IsDefined(dict_, "c"));
}

TEST_F(DictTest, RedefinitionIsReportedAndItsLineKept) {
  // Unlike a syntax error, a repeated name does not stop the load: the result is false, yet b on
  // the next line is read.
  EXPECT_FALSE(Load("A = \"x\"\na = \"y\"\nb = 1\n"));
  EXPECT_NE(std::string(Msg_PendingText()).find("line 2: Variable `a' is already defined."),
            std::string::npos);
  EXPECT_EQ(Text("a"), "x");
  EXPECT_EQ(Text("b"), "1");
  Dictionary_SetStringF(dict_, "z", "A");
  // The new value goes to the first line, which owns the entry; the repeated line is carried along
  // as plain text.
  EXPECT_EQ(Rewrite(), "A = \"z\"\na = \"y\"\nb = 1\n");
}

TEST_F(DictTest, NamesIgnoreCaseButKeepTheirFirstSpelling) {
  ASSERT_TRUE(Load("MixedCase = 1\n"));
  EXPECT_EQ(Dictionary_GetIntF(dict_, 0, "mixedcase"), 1);
  // The other spelling finds the same entry, and the line is written with the name as the file had
  // it.
  Dictionary_SetIntF(dict_, 2, "MIXEDCASE");
  EXPECT_EQ(Rewrite(), "MixedCase = \"2\"\n");
}

TEST_F(DictTest, UnchangedRewriteIsByteIdenticalButForLineEnds) {
  const std::string file =
      "#!/bin/pellor\n# comment\n\n  a = 1   # keep me\nb=\"x|22y\"\n\t\n# tail\nc = last";
  ASSERT_TRUE(Load(file));
  // The one added byte is the newline that the last line lacked; indentation, comments and the
  // line holding a tab come back as they were.
  EXPECT_EQ(Rewrite(), file + "\n");

  ASSERT_TRUE(Load("a = 1\r\n# c\r\nb = 2\r\n"));
  EXPECT_EQ(Rewrite(), "a = 1\n# c\nb = 2\n");
}

TEST_F(DictTest, ChangedLineTakesCanonicalFormAndNewEntriesFollowOneBlankLine) {
  ASSERT_TRUE(Load("# top\na = 1 # old comment\nb = 2\n"));
  Dictionary_SetIntF(dict_, 1, "a");  // same value: still rewritten
  // The value holds each kind of special character: the quote becomes |22, # becomes |23, the bar
  // |7C and the newline |0A, while the tab is written as it is.
  Dictionary_SetStringF(dict_, "x\"y#z|w\t\n", "new");
  Dictionary_SetBoolF(dict_, true, "flag");
  EXPECT_EQ(Rewrite(),
            "# top\na = \"1\"\nb = 2\n\nnew = \"x|22y|23z|7Cw\t|0A\"\nflag = \"TRUE\"\n");
  // Written again: the blank line is not doubled.
  ASSERT_TRUE(Load(Rewrite()));
  // The earlier blank line is now part of the loaded file, so only the entry added since this load
  // gets a new one before it.
  Dictionary_SetIntF(dict_, 3, "third");
  EXPECT_EQ(Rewrite(),
            "# top\na = \"1\"\nb = 2\n\nnew = \"x|22y|23z|7Cw\t|0A\"\nflag = \"TRUE\"\n\n"
            "third = \"3\"\n");
}

TEST_F(DictTest, CommentOnlyFileGetsNewFileEntriesFirst) {
  ASSERT_TRUE(Load("# one\n# two\n"));
  Dictionary_SetIntF(dict_, 1, "plain");
  const char *v = "n";
  // DICT_NEWFILE marks an entry to be written only when the loaded file had no entries. It goes
  // ahead of "plain", although that was set first, and no blank line is put in because there are
  // no old entries to separate from. For a string, the set takes the address of the pointer.
  Dictionary_Set(dict_, &v, DICT_STRING | DICT_NEWFILE, "onlyNew");
  EXPECT_EQ(Rewrite(), "# one\n# two\nonlyNew = \"n\"\nplain = \"1\"\n");
  // A file with entries never receives the new-file entry.
  ASSERT_TRUE(Load("x = 1\n"));
  Dictionary_Set(dict_, &v, DICT_STRING | DICT_NEWFILE, "onlyNew");
  EXPECT_EQ(Rewrite(), "x = 1\n");
}

TEST_F(DictTest, DefaultsAreRememberedButNeverWrittenListedOrPacked) {
  ASSERT_TRUE(Load("a = 1\n"));
  EXPECT_EQ(Dictionary_GetIntF(dict_, 5, "absent"), 5);
  // The first read stored 5 under this name, so the 7 given here is ignored: the first default
  // wins for the life of the entry.
  EXPECT_EQ(Dictionary_GetIntF(dict_, 7, "absent"), 5);
  EXPECT_TRUE(Dictionary_IsDefaulted(dict_, "absent"));
  EXPECT_EQ(Rewrite(), "a = 1\n");
  // The count returned is the number of calls made. With false the defaulted entry is passed over;
  // with true it is included, giving 2.
  int calls = Dictionary_ForEach(dict_, [](const char *, const char *, int, void *) {}, nullptr,
                                 false);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Dictionary_ForEach(dict_, [](const char *, const char *, int, void *) {}, nullptr,
                               true),
            2);
  char *buf = nullptr;
  size_t size = 0;
  Dictionary_PackChanged(dict_, &buf, &size);
  // A packed entry is the name, a zero byte, a marker byte, then the text and its zero byte. The
  // literal is split because \0 followed directly by 1 would be read as a single octal escape.
  EXPECT_EQ(std::string(buf, size), std::string("a\0\0" "1\0", 5));
  free(buf);
  LogCapture log;
  Dictionary_Dump(dict_);
  // The name is right-aligned: 24 spaces and one letter fill a field of 25.
  EXPECT_TRUE(log.Contains("DICT " + std::string(24, ' ') + "a = 1\n"));
  EXPECT_FALSE(log.Contains("absent"));
}

TEST_F(DictTest, PackBytesAreExact) {
  ASSERT_TRUE(Load("s = \"text\"\n"));
  Dictionary_SetIntF(dict_, -3, "i");
  Dictionary_SetBoolF(dict_, false, "b");
  int tri = 5;  // no text form
  Dictionary_Set(dict_, &tri, DICT_TRISTATE, "t");
  int def = -1;
  Dictionary_Get(dict_, &def, DICT_TRISTATE, "d");
  char *buf = nullptr;
  size_t size = 0;
  Dictionary_PackAll(dict_, &buf, &size);
  // The marker byte is 0 when a text follows and 1 when there is none, so t ends right after its
  // marker and d starts at once.
  const char raw[] = "s\0\0text\0i\0\0-3\0b\0\0false\0t\0\1d\0\0default\0";
  // The explicit length keeps the embedded zero bytes; the minus one drops the terminator that the
  // compiler adds to the literal.
  const std::string all(raw, sizeof raw - 1);
  EXPECT_EQ(std::string(buf, size), all);
  free(buf);
  Dictionary_PackChanged(dict_, &buf, &size);
  // Just the defaulted d is left out: its name, two bytes, "default" and the final zero make 11
  // bytes. The entry s is packed although it was loaded and never changed.
  EXPECT_EQ(std::string(buf, size), all.substr(0, all.size() - 11));
  free(buf);

  Dictionary *empty = Dictionary_Create();
  // A non-null start value shows that packing an empty dictionary really stores null, and does not
  // merely leave the pointer alone.
  buf = reinterpret_cast<char *>(1);
  Dictionary_PackAll(empty, &buf, &size);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(size, 0u);
  Dictionary_Destroy(empty);
}

TEST_F(DictTest, TypedWords) {
  // A typed read converts the entry in place, so its text afterwards shows what was understood.
  // Words match without regard to case, and an empty text is true as a boolean and 0 as an
  // integer. Integers take hex and octal prefixes (010 is 8) and the whole unsigned 32-bit range,
  // so 4294967295 becomes -1. A bad text still gets a value: 12abc gives 12, and a number too
  // large gives 0.
  struct Case {
    const char *text;
    int type;
    const char *expect;   // text form after conversion
    bool error;
  } cases[] = {
      {"", DICT_BOOL, "true", false},        {"YES", DICT_BOOL, "true", false},
      {"on", DICT_BOOL, "true", false},      {"T", DICT_BOOL, "true", false},
      {"Off", DICT_BOOL, "false", false},    {"0", DICT_BOOL, "false", false},
      {"Default", DICT_BOOL, "false", true}, {"maybe", DICT_BOOL, "false", true},
      {"Default", DICT_TRISTATE, "default", false},
      {"dontcare", DICT_TRISTATE, "default", false},
      {"AUTO", DICT_TRISTATE, "default", false},
      {"y", DICT_TRISTATE, "true", false},   {"n", DICT_TRISTATE, "false", false},
      {"sometimes", DICT_TRISTATE, "false", true},
      {"0x10", DICT_INT, "16", false},       {"010", DICT_INT, "8", false},
      {"4294967295", DICT_INT, "-1", false}, {"-2147483648", DICT_INT, "-2147483648", false},
      {"", DICT_INT, "0", false},            {"12abc", DICT_INT, "12", true},
      {"99999999999", DICT_INT, "0", true},  {"1.5", DICT_DOUBLE, "1.5", false},
      {"1.5x", DICT_DOUBLE, "1.5", true},
  };
  for (const Case &c : cases) {
    Dictionary_Clear(dict_);
    gPosts.clear();
    std::string line = std::string("v = \"") + c.text + "\"\n";
    ASSERT_TRUE(Load(line));
    // The entry exists, so no default is needed; the call is made for the conversion it causes.
    ASSERT_NE(Dictionary_Get(dict_, nullptr, c.type, "v"), nullptr);
    EXPECT_EQ(Text("v"), c.expect) << c.text;
    EXPECT_EQ(gPosts.size(), c.error ? 1u : 0u) << c.text;
    // The size check above does not stop the test, so the first element is touched only if there
    // is one.
    if (c.error && !gPosts.empty()) {
      EXPECT_EQ(gPosts[0].substr(0, 2), "3:");
      EXPECT_NE(gPosts[0].find(std::string("`") + c.text + "' for variable `v'"),
                std::string::npos)
          << gPosts[0];
    }
  }
  // A number out of range has its own wording, apart from the one for text that is no number.
  Dictionary_Clear(dict_);
  ASSERT_TRUE(Load("v = 99999999999\n"));
  gPosts.clear();
  Dictionary_GetIntF(dict_, 0, "v");
  ASSERT_EQ(gPosts.size(), 1u);
  EXPECT_NE(gPosts[0].find("is too large"), std::string::npos);
}

TEST_F(DictTest, WrittenFormsOfTypes) {
  ASSERT_TRUE(Load("# x\n"));
  Dictionary_SetDoubleF(dict_, 0.25, "d");
  int tri = -1;
  Dictionary_Set(dict_, &tri, DICT_TRISTATE, "t1");
  tri = 7;
  Dictionary_Set(dict_, &tri, DICT_TRISTATE, "t2");
  Dictionary_SetAnyF(dict_, "raw", "any");
  // Files get the words in upper case, while GetText gives them in lower case. The value 7 is no
  // known state and is written as FALSE, although packing gives such a value no text at all.
  EXPECT_EQ(Rewrite(),
            "# x\nd = \"0.25\"\nt1 = \"DEFAULT\"\nt2 = \"FALSE\"\nany = \"raw\"\n");
}

TEST_F(DictTest, UntypedSetOnTypedEntryConverts) {
  ASSERT_TRUE(Load("n = 3\n"));
  EXPECT_EQ(Dictionary_GetIntF(dict_, 0, "n"), 3);
  // The read above made n an integer, so this text is converted on the way in: 0x20 becomes 32 and
  // is written in decimal.
  Dictionary_SetAnyF(dict_, "0x20", "n");
  EXPECT_EQ(Dictionary_GetIntF(dict_, 0, "n"), 32);
  EXPECT_EQ(Rewrite(), "n = \"32\"\n");
}

// A text set as such replaces a typed entry's value untyped: never
// converted, never complained about; the parse functions judge a text as a
// typed read would, without a word to the user.
TEST_F(DictTest, TextSetOverATypedEntryAndSilentParsing) {
  ASSERT_TRUE(Load("n = 3\nb = yes\n"));
  EXPECT_EQ(Dictionary_GetIntF(dict_, 0, "n"), 3);
  // SetAny would convert "three" to the entry's integer type; SetText drops the type and keeps the
  // words.
  Dictionary_SetText(dict_, "three", "n");
  Dictionary_SetText(dict_, "x", "new");
  EXPECT_STREQ(Dictionary_GetText(dict_, "n"), "three");
  EXPECT_EQ(Rewrite(), "n = \"three\"\nb = yes\n\nnew = \"x\"\n");
  int32_t i = 0;
  bool b = false;
  EXPECT_TRUE(Dictionary_ParseInt("0x10", &i));
  EXPECT_EQ(i, 16);
  EXPECT_TRUE(Dictionary_ParseInt("4294967295", &i));
  EXPECT_EQ(i, -1);
  EXPECT_TRUE(Dictionary_ParseInt("", &i));
  EXPECT_FALSE(Dictionary_ParseInt("12ab", &i));
  EXPECT_FALSE(Dictionary_ParseInt("99999999999", &i));
  EXPECT_TRUE(Dictionary_ParseBool("Off", &b));
  EXPECT_FALSE(b);
  EXPECT_TRUE(Dictionary_ParseBool("", &b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(Dictionary_ParseBool("maybe", &b));
  EXPECT_TRUE(gPosts.empty());
}

TEST_F(DictTest, MergeCopiesAndRefusesTypeMismatch) {
  ASSERT_TRUE(Load("a = 1\nb = \"keep\"\nc = 5\n"));
  // The typed reads decide how the merge treats each name: a becomes an integer and b a string,
  // while c stays untyped.
  Dictionary_GetIntF(dict_, 0, "a");
  free(Dictionary_GetStringF(dict_, nullptr, "b"));  // returns a copy
  Dictionary *src = Dictionary_Create();
  Dictionary_SetBoolF(src, true, "a");          // typed bool vs typed int
  Dictionary_SetAnyF(src, "2", "b");            // untyped: converted to string
  Dictionary_SetIntF(src, 9, "new");
  Dictionary_SetAnyF(src, "7", "c");            // both untyped
  LogCapture log;
  Dictionary_Merge(dict_, src);
  // Destroying the source before the checks proves that the merge made copies of its names and
  // values.
  Dictionary_Destroy(src);
  EXPECT_TRUE(log.Contains("type mismatch updating a -- not changing\n"));
  EXPECT_EQ(Text("a"), "1");
  EXPECT_EQ(Text("b"), "2");
  EXPECT_EQ(Text("c"), "7");
  EXPECT_EQ(Text("new"), "9");
  // The refused entry does not count as changed, so the line for a keeps its original, unquoted
  // form.
  EXPECT_EQ(Rewrite(), "a = 1\nb = \"2\"\nc = \"7\"\n\nnew = \"9\"\n");
}

TEST_F(DictTest, SetFromStringAndPrefix) {
  ASSERT_TRUE(Load("hint.a = \"true\"\nhint.b = true\nhints.hideAll = true\nHint.c = 1\n"));
  // The text is split at the first equals sign; later ones belong to the value.
  EXPECT_NE(Dictionary_DefineFromString(dict_, "x=1=2"), nullptr);
  EXPECT_EQ(Text("x"), "1=2");
  // Define refuses a name that exists and posts a message, while the override form below replaces
  // its value. Without an equals sign the value is empty.
  EXPECT_EQ(Dictionary_DefineFromString(dict_, "x=3"), nullptr);
  ASSERT_EQ(gPosts.size(), 1u);
  EXPECT_NE(gPosts[0].find("Variable `x' is already defined."), std::string::npos);
  EXPECT_NE(Dictionary_SetFromStringOverride(dict_, "x"), nullptr);
  EXPECT_EQ(Text("x"), "");

  bool off = false;
  // The dot is part of the prefix, which keeps hints.hideAll out.
  Dictionary_SetByPrefix(dict_, "hint.", DICT_BOOL, &off);
  EXPECT_EQ(Text("hint.a"), "false");
  EXPECT_EQ(Text("hint.b"), "false");
  EXPECT_EQ(Text("hints.hideAll"), "true");
  EXPECT_EQ(Text("Hint.c"), "1");  // the prefix is compared with case
}

TEST_F(DictTest, HeaderAndExecLines) {
  ASSERT_TRUE(Load("a = 1\n"));
  const char *header[] = {"# h1", "# h2", nullptr};
  Dictionary_AddHeaderLines(header, dict_);
  // Adding the same header lines again must not repeat them, so a caller may do this before each
  // write.
  Dictionary_AddHeaderLines(header, dict_);
  EXPECT_EQ(Rewrite(), "# h1\n# h2\na = 1\n");

  ASSERT_TRUE(Load("#!/no/such/interpreter -x arg\na = 1\n"));
  gAnswer = 0;  // Yes
  // The interpreter does not exist, so the user is asked. Yes gives true and marks the dictionary
  // modified, and AddExecLine then swaps the interpreter but keeps its arguments.
  EXPECT_TRUE(Dictionary_CheckExecLine(dict_, "in.cfg"));
  EXPECT_TRUE(Dictionary_IsModified(dict_));
  EXPECT_TRUE(Dictionary_AddExecLine(dict_, "/bin/sh"));
  EXPECT_EQ(Rewrite(), "#!/bin/sh -x arg\n\na = 1\n");
  gAnswer = 1;

  ASSERT_TRUE(Load("#!/bin/sh\n"));
  // This interpreter exists, so nothing is asked, and naming the same one again is no change: both
  // calls return false.
  EXPECT_FALSE(Dictionary_CheckExecLine(dict_, "in.cfg"));
  EXPECT_FALSE(Dictionary_AddExecLine(dict_, "/bin/sh"));

  std::string p = Write("exe.cfg", "x = 1\n");
  ASSERT_EQ(chmod(p.c_str(), 0640), 0);
  EXPECT_TRUE(Dictionary_MakeExecutable(p.c_str()));
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // Execute permission is added where read permission is present: 6 becomes 7, 4 becomes 5, and
  // others, having 0, gain nothing.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(DictTest, LoadFailuresLeaveDictionaryUnchanged) {
  ASSERT_TRUE(Load("a = 1\n"));
  Msg_Reset(false);
  EXPECT_FALSE(Dictionary_ReadFile(dict_, Path("missing").c_str(), 0));
  EXPECT_NE(std::string(Msg_PendingText()).find("Unable to get information about file"),
            std::string::npos);
  // A directory passes the check that failed for the missing path, so it has a message of its own.
  EXPECT_FALSE(Dictionary_ReadFile(dict_, dir_.c_str(), 0));
  EXPECT_NE(std::string(Msg_PendingText()).find("is a directory."), std::string::npos);
  EXPECT_EQ(Text("a"), "1");
}

TEST_F(DictTest, RewriteKeepsModeAndLeavesNoTemporaryFile) {
  std::string p = Write("in.cfg", "a = 1\n");
  ASSERT_EQ(chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(Dictionary_ReadFile(dict_, p.c_str(), 0));
  Dictionary_SetIntF(dict_, 2, "a");
  EXPECT_EQ(Rewrite(), "a = \"2\"\n");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Counting with ls -A includes hidden names, so a leftover temporary file would make the count
  // 2.
  std::string cmd = "test $(ls -A '" + dir_ + "' | wc -l) -eq 1";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_F(DictTest, RewriteThroughSymlinkKeepsTheLink) {
  std::string real = Write("real.cfg", "a = 1\n");
  std::string link = Path("link.cfg");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  ASSERT_TRUE(Dictionary_ReadFile(dict_, link.c_str(), 0));
  Dictionary_SetIntF(dict_, 2, "a");
  ASSERT_TRUE(Dictionary_WriteFile(dict_, link.c_str()));
  struct stat st;
  // lstat looks at the link itself; stat would follow it and could not tell whether the link had
  // been replaced by a file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Read(real), "a = \"2\"\n");
}

// A link is rewritten at its target, relative or absolute, and a dangling
// one creates its target, as a write through the link would.
TEST_F(DictTest, RewriteThroughRelativeAndDanglingLinks) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
  std::string real = Write("sub/real.cfg", "a = 1\n");
  std::string link = Path("sub/rel.cfg");
  // A relative target is resolved from the directory that holds the link, so this one means
  // sub/real.cfg. Through chain.cfg the write must take two steps, each from the right directory.
  ASSERT_EQ(symlink("real.cfg", link.c_str()), 0);
  std::string chain = Path("chain.cfg");
  ASSERT_EQ(symlink("sub/rel.cfg", chain.c_str()), 0);
  ASSERT_TRUE(Dictionary_ReadFile(dict_, chain.c_str(), 0));
  Dictionary_SetIntF(dict_, 2, "a");
  ASSERT_TRUE(Dictionary_WriteFile(dict_, chain.c_str())) << Msg_PendingText();
  EXPECT_EQ(Read(real), "a = \"2\"\n");

  std::string dangling = Path("dangling.cfg");
  std::string missing = Path("sub/missing.cfg");
  ASSERT_EQ(symlink(missing.c_str(), dangling.c_str()), 0);
  // The dictionary still holds what was read through the chain, so the new target gets the same
  // single line.
  ASSERT_TRUE(Dictionary_WriteFile(dict_, dangling.c_str())) << Msg_PendingText();
  for (const std::string &l : {link, chain, dangling}) {
    struct stat st;
    ASSERT_EQ(lstat(l.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << l;
  }
  EXPECT_EQ(Read(missing), "a = \"2\"\n");

  std::string loop = Path("loop.cfg");
  // The link points at itself, so following it must give up with an error and not go round
  // forever.
  ASSERT_EQ(symlink("loop.cfg", loop.c_str()), 0);
  Msg_Reset(false);
  EXPECT_FALSE(Dictionary_WriteFile(dict_, loop.c_str()));
  EXPECT_NE(std::string(Msg_PendingText()).find("Cannot open configuration file"),
            std::string::npos);
}

// Something other than a regular file is never replaced by one.
TEST_F(DictTest, RewriteOfAFifoOrDirectoryIsRefused) {
  ASSERT_TRUE(Load("a = 1\n"));
  std::string fifo = Path("fifo.cfg");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string link = Path("tofifo.cfg");
  ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
  std::string dir = Path("dir.cfg");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // The link is refused because of what it leads to, but the message names the path the caller
  // gave. The type has to be known before a plain open for writing, which would block on a FIFO
  // that has no reader.
  for (const std::string &p : {fifo, link, dir}) {
    Msg_Reset(false);
    EXPECT_FALSE(Dictionary_WriteFile(dict_, p.c_str())) << p;
    EXPECT_EQ(std::string(Msg_PendingText()),
              "Cannot write configuration file \"" + p + "\": it is not a regular file.\n");
  }
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  std::string cmd = "test $(ls -A '" + dir_ + "' | wc -l) -eq 4";  // in.cfg and the three
  EXPECT_EQ(system(cmd.c_str()), 0);
}

// A writer that may not keep the file's owner keeps its group, so that a
// file shared with a group stays writable by that group.
TEST_F(DictTest, RewriteByAnotherUserKeepsTheGroup) {
  const uid_t kNobody = 65534;
  const gid_t kShared = 4242;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up two users";
  std::string p = Write("in.cfg", "a = 1\n");
  // The child runs as another user and must be able to create a file in this directory and rename
  // it.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  ASSERT_EQ(chown(p.c_str(), 0, kShared), 0);
  ASSERT_EQ(chmod(p.c_str(), 0664), 0);
  ASSERT_TRUE(Dictionary_ReadFile(dict_, p.c_str(), 0));
  Dictionary_SetIntF(dict_, 2, "a");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    gid_t groups[] = {kShared};
    // Groups are set before the user, since giving up root also gives up the right to change them.
    // The shared group stays as a supplementary one, which is what lets the child assign it to a
    // file. Code 77 means the setup failed, and the parent then skips the test.
    if (setgroups(1, groups) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(77);
    Msg_Reset(false);
    _exit(Dictionary_WriteFile(dict_, p.c_str()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop privileges here";
  chmod(dir_.c_str(), 0700);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(p), "a = \"2\"\n");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The new file belongs to its writer, as an ordinary user cannot give a file away; a group the
  // writer belongs to can still be set.
  EXPECT_EQ(st.st_uid, kNobody) << "the owner cannot be kept";
  EXPECT_EQ(st.st_gid, kShared);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
}

// Appending loads a second file after the first: its entries join, a name
// the first file defined is reported and keeps its first value, and the
// rewrite keeps both files' lines.
TEST_F(DictTest, AppendFileAddsToWhatIsLoaded) {
  ASSERT_TRUE(Load("# first\na = 1\nb = 2\n"));
  std::string second = Write("second.cfg", "c = 3\nB = 9\nd = 4\n");
  Msg_Reset(false);
  EXPECT_FALSE(Dictionary_AppendFile(dict_, second.c_str(), 0));
  // The line number counts within the second file, and the name is spelled as it is there.
  EXPECT_EQ(std::string(Msg_PendingText()),
            "File \"" + second + "\" line 2: Variable `B' is already defined.\n");
  EXPECT_EQ(Text("a"), "1");
  EXPECT_EQ(Text("b"), "2");
  EXPECT_EQ(Text("c"), "3");
  EXPECT_EQ(Text("d"), "4");
  // The line B = 9 is kept in the file although the value in force is 2.
  EXPECT_EQ(Rewrite(), "# first\na = 1\nb = 2\nc = 3\nB = 9\nd = 4\n");

  // A failed append (missing file) and a null path change nothing.
  Msg_Reset(false);
  EXPECT_FALSE(Dictionary_AppendFile(dict_, Path("missing").c_str(), 0));
  // A null path counts as nothing to append and succeeds, unlike a path that does not exist.
  EXPECT_TRUE(Dictionary_AppendFile(dict_, nullptr, 0));
  EXPECT_EQ(Text("a"), "1");
  EXPECT_EQ(Text("d"), "4");
}

// A dictionary big enough that its rewrite cannot fit a small device.
std::string BigConfig(int entries) {
  std::string s = "# old file\n";
  // Ten entries give 11 + 10 * 15 = 161 bytes, which fits under both limits used below; it is the
  // entries added afterwards that do not.
  for (int i = 0; i < entries; i++) s += "key" + std::to_string(i) + " = \"value\"\n";
  return s;
}

TEST_F(DictTest, WriteBeyondFileSizeLimitFailsAndKeepsOldFile) {
  const std::string old = BigConfig(10);
  std::string p = Write("in.cfg", old);
  ASSERT_TRUE(Dictionary_ReadFile(dict_, p.c_str(), 0));
  // Each added line takes at least 13 bytes, so 2000 of them need 26000 or more, well above the
  // limit of 4096.
  for (int i = 0; i < 2000; i++) Dictionary_SetIntF(dict_, i, "extra%d", i);
  // The child hits its file-size limit the way a full device fails a write.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The default action of this signal would kill the child; when it is ignored, the write fails
    // with an error that the code under test can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {4096, 4096};
    // The limit is set in the child alone, as it would hold for all later files of the test
    // process.
    setrlimit(RLIMIT_FSIZE, &rl);
    bool ok = Dictionary_WriteFile(dict_, p.c_str());
    bool reported = strstr(Msg_PendingText(), "Cannot write configuration file") != nullptr;
    _exit(!ok && reported ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Read(p), old);
  std::string cmd = "test $(ls -A '" + dir_ + "' | wc -l) -eq 1";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_F(DictTest, WriteToFullDeviceFailsAndKeepsOldFile) {
  // A 64 KiB tmpfs mounted in a mount namespace of a child process: nothing
  // outside the child ever sees it.
  std::string mnt = Path("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  const std::string old = BigConfig(10);
  // At 13 bytes or more per line these need at least 260000 bytes, against the 65536 the device
  // offers.
  for (int i = 0; i < 20000; i++) Dictionary_SetIntF(dict_, i, "extra%d", i);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The order matters: a new mount namespace first, then private propagation for the whole tree,
    // and only then the mount. With shared propagation the tmpfs could appear in the parent's
    // namespace.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
      _exit(77);
    }
    std::string p = mnt + "/in.cfg";
    // The unnamed stream is destroyed at the end of this statement, so the bytes are in the file
    // before it is read below.
    std::ofstream(p, std::ios::binary) << old;
    Dictionary *d = Dictionary_Create();
    if (!Dictionary_ReadFile(d, p.c_str(), 0)) _exit(2);
    // The fresh dictionary has the lines of the file on the tmpfs; the merge adds the 20000
    // entries, which the child has from the fork.
    Dictionary_Merge(d, dict_);
    bool ok = Dictionary_WriteFile(d, p.c_str());
    // Exit codes 2 to 6 tell the parent which step failed.
    if (ok) _exit(3);
    if (strstr(Msg_PendingText(), "Cannot write configuration file") == nullptr) _exit(4);
    if (Read(p) != old) _exit(5);
    // The lost+found style of extra entry does not occur on a tmpfs, so a count of 1 means in.cfg
    // alone and no partial copy taking up space.
    std::string cmd = "test $(ls -A '" + mnt + "' | wc -l) -eq 1";
    if (system(cmd.c_str()) != 0) _exit(6);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DictTest, WriteIntoMissingDirectoryFails) {
  ASSERT_TRUE(Load("a = 1\n"));
  Msg_Reset(false);
  EXPECT_FALSE(Dictionary_WriteFile(dict_, Path("no/such/file").c_str()));
  EXPECT_NE(std::string(Msg_PendingText()).find("Cannot open configuration file"),
            std::string::npos);
}

// A file without write permission is left alone, even though the directory
// would let a new file be renamed over it. Run as an unprivileged user: root
// may write any file.
TEST_F(DictTest, ReadOnlyFileIsNotReplaced) {
  const uid_t kNobody = 65534;
  bool asRoot = geteuid() == 0;
  std::string p = Write("in.cfg", "a = 1\n");
  if (asRoot) {
    ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
    // The child's user owns the directory and may rename files in it, so the mode of the file is
    // the one thing that stands in the way.
    ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(chmod(p.c_str(), 0444), 0);
  ASSERT_TRUE(Dictionary_ReadFile(dict_, p.c_str(), 0));
  Dictionary_SetIntF(dict_, 2, "a");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is dropped first, because the call would be refused once the user is no longer
    // root.
    if (asRoot && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(77);
    Msg_Reset(false);
    bool ok = Dictionary_WriteFile(dict_, p.c_str());
    if (ok) _exit(1);
    if (strstr(Msg_PendingText(), "Cannot open configuration file") == nullptr) _exit(2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(p), "a = 1\n");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  if (asRoot) {
    chown(dir_.c_str(), 0, 0);
    chmod(dir_.c_str(), 0700);
  }
}

TEST(DictLine, ReadSplitsLinesAndWriteEscapes) {
  const char input[] = "a = \"x|7Cy\"\n# c\r\nbad\nlast = 1";
  // The length leaves out the terminating zero, so the input ends right after the last 1, with no
  // newline. The cast is harmless as the stream is opened for reading only.
  FILE *f = fmemopen(const_cast<char *>(input), sizeof input - 1, "r");
  ASSERT_NE(f, nullptr);
  struct Expect {
    const char *line, *name, *value;
  } expect[] = {{"a = \"x|7Cy\"", "a", "x|y"},
                {"# c", nullptr, nullptr},
                {"bad", nullptr, nullptr},
                {"last = 1", "last", "1"}};
  for (const Expect &e : expect) {
    char *line, *name, *value;
    // A comment and a malformed line both come back as a line with null name and value, so this
    // function alone does not tell them apart. The last line counts although it has no newline;
    // the end is reported by the next call.
    ASSERT_EQ(DictLine_Read(f, &line, &name, &value), DICTLINE_LINE);
    EXPECT_STREQ(line, e.line);
    if (e.name == nullptr) {
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(value, nullptr);
    } else {
      EXPECT_STREQ(name, e.name);
      EXPECT_STREQ(value, e.value);
    }
    // The caller owns all three strings; freeing the null ones does nothing.
    free(line);
    free(name);
    free(value);
  }
  char *line, *name, *value;
  EXPECT_EQ(DictLine_Read(f, &line, &name, &value), DICTLINE_EOF);
  fclose(f);

  char *out = nullptr;
  size_t size = 0;
  FILE *w = open_memstream(&out, &size);
  EXPECT_TRUE(DictLine_Write(w, "n", "a\"b\x7f"));
  // With a null name the text is written as a line of its own, without quotes or escapes, which is
  // how comments are kept.
  EXPECT_TRUE(DictLine_Write(w, nullptr, "# plain"));
  // The buffer and its size are up to date only after a flush or close, so the stream is closed
  // before they are read.
  fclose(w);
  EXPECT_EQ(std::string(out, size), "n = \"a|22b|7F\"\n# plain\n");
  free(out);

  FILE *full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Without a buffer the device's error reaches the write itself; with one it might not show until
  // fclose.
  setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_FALSE(DictLine_Write(full, "n", "v"));
  fclose(full);
}

TEST(DictLine, RandomBytesNeverCrash) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const char alphabet[] = "ab =\"#|\t\r\n\0x1F";
  for (int round = 0; round < 300; round++) {
    std::string bytes(rng() % 300, '\0');
    for (char &c : bytes) {
      // About half the bytes come from the characters the grammar treats specially, which makes
      // names, quotes and escapes far more frequent than in purely random data.
      c = rng() % 2 ? alphabet[rng() % (sizeof alphabet - 1)] : static_cast<char>(rng());
    }
    // An empty input is opened with size 1, as fmemopen may refuse size 0, and the spare byte is
    // then read away so that the stream starts at its end.
    FILE *f = fmemopen(bytes.data(), bytes.size() ? bytes.size() : 1, "r");
    ASSERT_NE(f, nullptr);
    if (bytes.empty()) fgetc(f);
    // An input has at most 299 bytes and so fewer than 400 lines; the bound ends the loop should
    // the reader ever stop advancing.
    for (int i = 0; i < 400; i++) {
      char *line, *name, *value;
      int rc = DictLine_Read(f, &line, &name, &value);
      if (rc != DICTLINE_LINE) break;
      if (name != nullptr) {
        ASSERT_NE(value, nullptr);
        // Whatever the input, a name comes with a value and holds no blank, tab, # or equals sign.
        EXPECT_EQ(strpbrk(name, " \t#="), nullptr);
      }
      free(line);
      free(name);
      free(value);
    }
    fclose(f);
  }
}

}  // namespace
