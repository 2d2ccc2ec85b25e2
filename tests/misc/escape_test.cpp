// Escaping helpers: the configuration-file escapes, their inverse, CRLF
// folding and shell quoting.
#include "misc/escape.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

namespace {

// Checks that the helper's reported length lands on the terminator, copies by length so that an
// embedded NUL would not cut the text, then frees the buffer. A null result is recorded as a
// failure but gives "", because building a string from it would crash the test.
std::string Take(char *text, size_t length) {
  EXPECT_NE(text, nullptr);
  if (text == nullptr) return "";
  EXPECT_EQ(text[length], '\0');
  std::string s(text, length);
  free(text);
  return s;
}

std::string Undo(const std::string &in) {
  size_t n = 0;
  char *out = Escape_Undo('|', in.data(), in.size(), &n);
  return Take(out, n);
}

// The configuration file's set: controls but tab, '"', '#', '|' and DEL.
struct ConfigSet {
  int bytes[256] = {};
  ConfigSet() {
    // Index 0 keeps its initial 0, and the comparison gives tab a 0 as well, so neither is marked.
    for (int c = 1; c < 0x20; c++) bytes[c] = c != '\t';
    for (int c : {int{'"'}, int{'#'}, int{'|'}, 0x7F}) bytes[c] = 1;
  }
};

std::string Do(const std::string &in) {
  // The table is built on the first call and shared by later ones.
  static const ConfigSet set;
  size_t n = 0;
  char *out = Escape_Do('|', set.bytes, in.data(), in.size(), &n);
  return Take(out, n);
}

TEST(EscapeUndo, Table) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"x|23y", "x#y"},
      {"x|2", "x|2"},        // cut escape at the end stays
      {"|4|41", "|4|41"},    // the examined characters never start an escape
      {"|7c|7C", "||"},      // either case
      {"|zz", "|zz"},
      {"|", "|"},
      {"a||22", "a||22"},    // second '|' was examined after the first
      {"|41|42", "AB"},
      {"", ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Undo(c.in), c.out) << "input " << c.in;
  }
}

TEST(EscapeDo, ConfigurationBytes) {
  std::string value = "x\"y#z|w\t\n";
  EXPECT_EQ(Do(value), "x|22y|23z|7Cw\t|0A");
  EXPECT_EQ(Do(std::string("\x01\x7f\x80\xff", 4)), "|01|7F\x80\xff");
  EXPECT_EQ(Do(""), "");
}

TEST(EscapeDo, RoundTripOfEveryByteAndRandomTexts) {
  std::string all;
  for (int c = 1; c < 256; c++) all.push_back(static_cast<char>(c));
  // The round trip holds because '|' is itself in the set. A literal "|23" becomes "|7C23" and
  // comes back as "|23", not as '#'.
  EXPECT_EQ(Undo(Do(all)), all);

  std::mt19937 rng(42);
  for (int i = 0; i < 200; i++) {
    std::string s(rng() % 64, '\0');
    for (char &c : s) c = static_cast<char>(1 + rng() % 255);
    EXPECT_EQ(Undo(Do(s)), s);
  }
}

TEST(EscapeCRLFToLF, OnlyPairsFold) {
  size_t n = 0;
  std::string in = "a\r\nb\rc\r\r\n\r";
  char *out = Escape_CRLFToLF(in.data(), in.size(), &n);
  EXPECT_EQ(Take(out, n), "a\nb\rc\r\n\r");
}

TEST(EscapeShellQuote, QuotesEachSingleQuote) {
  size_t n = 0;
  std::string in = "it's";
  char *out = Escape_ShellQuote(in.data(), in.size(), &n);
  // Nothing can be escaped inside single quotes, so the run is closed, the quote is put in double
  // quotes and a new run is opened.
  EXPECT_EQ(Take(out, n), "'it'\"'\"'s'");
  out = Escape_ShellQuote("", 0, &n);
  EXPECT_EQ(Take(out, n), "''");
}

}  // namespace
