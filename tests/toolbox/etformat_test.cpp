// The formatting engine: its own conversions as one table of cases, a
// differential run against the C library where both define the result, and
// the wrappers around Tcl's allocator, dynamic strings and interpreters.
#include "toolbox/etformat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Collects what the engine emits. The engine may deliver one result in several pieces, so each
// call appends, and the length decides how much is taken, not a terminator.
void StringSink(void *data, const char *bytes, int length) {
  static_cast<std::string *>(data)->append(bytes, static_cast<size_t>(length));
}

// The engine's return value is kept apart from the text, because the two can disagree: a format
// ending in a lone percent returns -1 although text was emitted.
struct Produced {
  int count;
  std::string text;
};

Produced Core(const char *format, ...) {
  Produced p{0, {}};
  va_list args;
  va_start(args, format);
  p.count = Et_FormatCore(StringSink, &p.text, format, args);
  va_end(args);
  return p;
}

// Goes through the allocating wrapper, whose buffer belongs to the caller and must go back through
// Tcl_Free. The text is copied first, and "<null>" keeps a null result distinct from an empty one.
std::string Fmt(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = Et_FormatAllocV(format, args);
  va_end(args);
  std::string s = text != nullptr ? text : "<null>";
  Tcl_Free(text);
  return s;
}

// The C library's answer to the same format, for the differential tests. Output past 4095
// characters would be cut, so new widths and values there must stay below that.
std::string C(const char *format, ...) {
  char buf[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// Makes arguments for %z. The table never frees them after the call, so ownership goes with the
// argument, and the memory has to come from Tcl's allocator rather than from a literal or malloc.
char *TclCopy(const char *text) {
  char *copy = Tcl_Alloc(static_cast<unsigned int>(strlen(text) + 1));
  strcpy(copy, text);
  return copy;
}

struct Case {
  std::string got;
  std::string want;
  // The line of the table row. The comparison sits in one shared loop, so gtest's own line number
  // could not tell the rows apart.
  int line;
};
// The expected text comes first, and the rest is the call to Fmt. The formatting runs while the
// array is being built, so all rows are formatted before the first one is compared.
#define CASE(want, ...) Case{Fmt(__VA_ARGS__), want, __LINE__}

// Pins results that partly differ from C. A negative starred precision counts by its magnitude:
// width 5 and precision -3 turn 42 into "  042". Infinities print as NaN without a sign. An
// unknown letter is copied with its percent and takes no argument, so in "%w %d" the 7 still
// reaches %d. A width of 1000 ends at 990 characters and a precision of 2000 at 960 digits.
TEST(EtFormat, ConversionTable) {
  // Centring puts the odd blank on the right: "ab" in 7 leaves 5 blanks, 2 before and 3 after, and
  // = wins over -. For %q the precision counts escaped characters, so 4 of "$[x" is two escapes.
  // For %c the precision is a repeat count. Ordinals follow the last digit except for endings 11
  // to 13, hence 111th but 102nd.
  const Case cases[] = {
      // Reals.
      CASE(" 3.14", "%5.2f", 3.14159),
      CASE("1.234568e+04", "%e", 12345.678),
      CASE("1.234568E+04", "%E", 12345.678),
      CASE("0.0001", "%g", 0.0001),
      CASE("1e-05", "%g", 0.00001),
      CASE("1E-05", "%G", 0.00001),
      CASE("100", "%g", 100.0),
      CASE("1e+02", "%.1g", 100.0),
      CASE("100.000", "%#g", 100.0),
      CASE("1.e+02", "%#.0e", 100.0),
      CASE("0", "%g", 0.0),
      CASE("0.000000", "%f", 0.0),
      CASE("-0003.50", "%08.2f", -3.5),
      CASE("+1.000000e+100", "%+e", 1e100),
      CASE("1.000000e-100", "%e", 1e-100),
      CASE("10.000", "%.3f", 9.9999),
      CASE("1.00e+01", "%.2e", 9.999),
      CASE("NaN", "%f", HUGE_VAL),
      CASE("NaN", "%e", -HUGE_VAL),
      CASE("NaN", "%g", std::nan("")),
      // The 16-digit cut: digits past the 16th are zeros.
      CASE("12345678901234560000", "%.0f", 12345678901234567890.0),
      // Integers.
      CASE("010", "%#o", 8),
      CASE("0", "%#o", 0),
      CASE("0xff", "%#x", 255),
      CASE("0XFF", "%#X", 255),
      CASE("0b101", "%#b", 5),
      CASE("101", "%b", 5),
      CASE("-2147483648", "%d", INT32_MIN),
      CASE("4294967295", "%u", 0xffffffffu),
      CASE("-0042", "%05d", -42),
      CASE("00042", "%05d", 42),
      CASE("+0042", "%+05d", 42),
      CASE("00005", "%-05d", 5),  // zero fill widens the precision even when left-justified
      CASE("   42", "%5ld", 42),
      CASE("42   ", "%*d", -5, 42),
      CASE("  042", "%*.*d", 5, -3, 42),
      CASE("12345", "%p", reinterpret_cast<void *>(12345)),
      // Ordinals.
      CASE("1st 2nd 3rd 4th 11th 12th 13th 21st 111th", "%r %r %r %r %r %r %r %r %r", 1, 2, 3, 4,
           11, 12, 13, 21, 111),
      CASE("0th 102nd 1013th", "%r %r %r", 0, 102, 1013),
      // Strings.
      CASE("  ab   ", "%=7s", "ab"),
      CASE("  ab   ", "%-=7s", "ab"),
      CASE("(null)", "%s", static_cast<char *>(nullptr)),
      CASE("(NULL)", "%q", static_cast<char *>(nullptr)),
      CASE("abc", "%.3s", "abcdef"),
      CASE("     abc", "%8.3s", "abcdef"),
      CASE("owned", "%z", TclCopy("owned")),
      CASE("ow", "%.2z", TclCopy("owned")),
      // Escaping for a double-quoted Tcl word.
      CASE("a\\\"b\\$c\\[d\\]e\\\\f", "%q", "a\"b$c[d]e\\f"),
      CASE("\\173x\\175", "%q", "{x}"),
      CASE("\\b\\t\\n\\f\\r\\013\\001\\177\\351", "%q", "\b\t\n\f\r\v\001\177\351"),
      CASE("\\$\\[", "%.4q", "$[x"),
      // Characters.
      CASE("x", "%c", 'x'),
      CASE("xxx", "%.3c", 'x'),
      CASE("", "%.0c", 'x'),
      CASE("  y", "%3c", 'y'),
      CASE("abc", "a%'bc"),
      CASE("----", "%.4'-"),
      // Percent and unknown letters.
      CASE("100%", "100%%"),
      CASE("%k%y", "%k%y"),
      CASE("%w 7", "%w %d", 7),
      // Widths and precisions are capped.
      CASE(std::string(989, ' ') + "x", "%1000s", "x"),
      CASE(std::string(960, '0') , "%.2000d", 0),
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.got, c.want) << "table line " << c.line;
  }
}

TEST(EtFormat, CountsAndLonePercent) {
  // Two literal characters and a field of 5 make 7.
  Produced p = Core("ab%5d", 1);
  EXPECT_EQ(p.count, 7);
  EXPECT_EQ(p.text, "ab    1");

  // A percent with no conversion letter after it is still emitted, but the count becomes -1. In
  // the second format the flag and width read before the end are dropped, leaving "x%".
  p = Core("50%");
  EXPECT_EQ(p.count, -1);
  EXPECT_EQ(p.text, "50%");
  p = Core("x%-5");
  EXPECT_EQ(p.count, -1);
  EXPECT_EQ(p.text, "x%");

  int at = -1, end = -1;
  // %n stores the count so far: 3 after "abc", then 3 + 10 = 13 after the padded field. It adds
  // nothing to the output itself.
  p = Core("abc%n%10s%n", &at, "x", &end);
  EXPECT_EQ(at, 3);
  EXPECT_EQ(end, 13);
  EXPECT_EQ(p.count, 13);
  // Blanks come in pieces but add up.
  p = Core("%500s", "");
  EXPECT_EQ(p.count, 500);
  EXPECT_EQ(p.text, std::string(500, ' '));
}

TEST(EtFormat, EscapesLongTextsOutsideTheFixedBuffer) {
  std::string raw;
  std::string want;
  // 300 plain letters and 300 braces of four characters each give 1500 characters from 600.
  for (int i = 0; i < 600; i++) {
    raw += (i % 2 != 0) ? '{' : 'a';
    want += (i % 2 != 0) ? "\\173" : "a";
  }
  EXPECT_EQ(Fmt("%q", raw.c_str()), want);
  // The cut applies after escaping: a, \173, a, \173 is 1 + 4 + 1 + 4 = 10 characters.
  EXPECT_EQ(Fmt("%.10q", raw.c_str()), want.substr(0, 10));
}

// The C library and the engine agree on these; the combinations where the
// engine deliberately differs (zero fill widening the precision, the prefix
// of a zero-filled hexadecimal, zero with an explicit precision of 0) stay out.
TEST(EtFormat, IntegersAndStringsMatchTheCLibrary) {
  const char *conversions = "diuoxXsc";
  const std::vector<std::string> flagSets = {"", "-", "+", " ", "#", "0", "+0", " -", "-#", "+ "};
  const std::vector<std::string> widths = {"", "1", "5", "12"};
  const std::vector<std::string> precisions = {"", ".0", ".1", ".3", ".10"};
  const int intValues[] = {0, 1, -1, 7, 8, 255, -255, 123456, INT32_MAX, INT32_MIN};
  const char *strings[] = {"", "a", "hello", "a longer text than twelve"};
  int compared = 0;
  for (const char *conv = conversions; *conv != 0; conv++) {
    bool isString = *conv == 's' || *conv == 'c';
    bool isSigned = *conv == 'd' || *conv == 'i';
    for (const std::string &flags : flagSets) {
      bool zero = flags.find('0') != std::string::npos;
      bool minus = flags.find('-') != std::string::npos;
      bool alt = flags.find('#') != std::string::npos;
      bool sign = flags.find('+') != std::string::npos || flags.find(' ') != std::string::npos;
      if (zero && minus) continue;
      // C defines neither # nor 0 for s and c, so there is no reference result to compare with.
      if (isString && (zero || alt || sign)) continue;
      if (alt && (isSigned || *conv == 'u')) continue;
      if (alt && zero) continue;
      for (const std::string &width : widths) {
        for (const std::string &precision : precisions) {
          if (zero && !precision.empty()) continue;
          // The engine repeats the character by the precision, as "%.3c" giving "xxx" shows, while
          // C gives a precision on c no meaning.
          if (*conv == 'c' && !precision.empty()) continue;
          // The brackets mark where the field begins and ends, as in "[%-12.3d]", so misplaced
          // padding shows up in a failure message.
          std::string format = "[%" + flags + width + precision + *conv + "]";
          if (*conv == 's') {
            for (const char *s : strings) {
              EXPECT_EQ(Fmt(format.c_str(), s), C(format.c_str(), s)) << format << " " << s;
              compared++;
            }
            continue;
          }
          for (int v : intValues) {
            // A zero character would end both C strings early, and values outside ASCII are left
            // out. Of the list, 1, 7 and 8 remain.
            if (*conv == 'c' && (v <= 0 || v > 127)) continue;
            if (v == 0 && precision == ".0") continue;
            // C writes no 0x before a zero value, so this pairing is left out of the comparison.
            if (v == 0 && alt && (*conv == 'x' || *conv == 'X')) continue;
            EXPECT_EQ(Fmt(format.c_str(), v), C(format.c_str(), v)) << format << " " << v;
            compared++;
          }
        }
      }
    }
  }
  // Guards against skip rules that grow until little is compared. The present lists give 8832
  // comparisons.
  EXPECT_GT(compared, 2000);
}

// Reals agree with the C library while the value needs at most 15
// significant digits and is not a tie (the engine rounds ties away from zero
// on the decimal value; the C library rounds the exact binary value).
TEST(EtFormat, RealsMatchTheCLibraryWithinSixteenDigits) {
  const double values[] = {0.0,      1.0,        -1.0,      0.3,         1.0 / 3,  -2.0 / 3,
                           3.14159,  12345.678,  0.000123456, 9.99999,  99999.9,  123456789.0,
                           1e-5,     6.02214076e23, 1e100,  1e-100,      0.1,      42.0};
  const char *conversions = "feEgG";
  const std::vector<std::string> flagSets = {"", "-", "+", " ", "#", "0", "+0"};
  const std::vector<std::string> widths = {"", "3", "15"};
  const std::vector<std::string> precisions = {"", ".0", ".1", ".3", ".6"};
  int compared = 0;
  for (const char *conv = conversions; *conv != 0; conv++) {
    for (const std::string &flags : flagSets) {
      for (const std::string &width : widths) {
        for (const std::string &precision : precisions) {
          std::string format = "[%" + flags + width + precision + *conv + "]";
          for (double v : values) {
            // Without a precision C uses 6. Otherwise the number after the dot is read, so ".3"
            // gives 3.
            int digits = precision.empty() ? 6 : std::atoi(precision.c_str() + 1);
            double magnitude = std::fabs(v);
            // The decimal exponent, for example 4 for 12345.678. Zero is handled apart because its
            // logarithm is minus infinity, which cannot be converted to int.
            int exponent = magnitude == 0 ? 0 : static_cast<int>(std::floor(std::log10(magnitude)));
            // With %f, exponent + 1 digits stand before the point. 123456789 with 6 decimals needs
            // 9 + 6 = 15 and stays in; 1e100 is skipped. The other conversions show at most 7
            // digits at these precisions and need no such limit.
            if (*conv == 'f' && exponent + 1 + digits > 15) continue;
            // Skips values that lie wholly below the last printed decimal, where only rounding
            // decides the output. 0.000123456 with one decimal gives -4 + 1 + 1 = -2 and is
            // skipped.
            if (*conv == 'f' && magnitude != 0 && exponent + 1 + digits < 1) continue;
            EXPECT_EQ(Fmt(format.c_str(), v), C(format.c_str(), v)) << format << " " << v;
            compared++;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 1000);
}

// Each call takes the next digit from the value and advances the counter, both through the
// pointers, so the two must be carried unchanged from call to call. After 16 digits the counter
// stands still and zeros follow.
TEST(EtFormat, FloatDigitCutsAfterSixteenDigits) {
  double value = 1.2345678901234567;
  int counter = 0;
  std::string digits;
  for (int i = 0; i < 20; i++) digits += Et_FloatDigit(&value, &counter);
  // The sixteenth digit, at index 15, is deliberately not compared: floating-point error from the
  // repeated steps may reach it.
  EXPECT_EQ(digits.substr(0, 15), "123456789012345");
  EXPECT_EQ(digits.substr(16), "0000");
  EXPECT_EQ(counter, 16);
}

TEST(EtFormat, AllocGrowsPastItsInitialBuffer) {
  std::string piece(150, 'p');
  std::string want;
  // 40 pieces of 150 characters plus 70 characters of numbers make 6070 in total. The arguments
  // below must supply exactly one string and one int per round of this loop.
  for (int i = 0; i < 40; i++) want += piece + std::to_string(i);
  std::string format;
  for (int i = 0; i < 40; i++) format += "%s%d";
  // 40 pieces: the growth path runs many times with a mix of long and short
  // sink calls.
  char *text = Et_FormatAlloc(format.c_str(), piece.c_str(), 0, piece.c_str(), 1, piece.c_str(), 2,
                              piece.c_str(), 3, piece.c_str(), 4, piece.c_str(), 5, piece.c_str(), 6,
                              piece.c_str(), 7, piece.c_str(), 8, piece.c_str(), 9, piece.c_str(), 10,
                              piece.c_str(), 11, piece.c_str(), 12, piece.c_str(), 13, piece.c_str(),
                              14, piece.c_str(), 15, piece.c_str(), 16, piece.c_str(), 17,
                              piece.c_str(), 18, piece.c_str(), 19, piece.c_str(), 20, piece.c_str(),
                              21, piece.c_str(), 22, piece.c_str(), 23, piece.c_str(), 24,
                              piece.c_str(), 25, piece.c_str(), 26, piece.c_str(), 27, piece.c_str(),
                              28, piece.c_str(), 29, piece.c_str(), 30, piece.c_str(), 31,
                              piece.c_str(), 32, piece.c_str(), 33, piece.c_str(), 34, piece.c_str(),
                              35, piece.c_str(), 36, piece.c_str(), 37, piece.c_str(), 38,
                              piece.c_str(), 39);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), want);
  Tcl_Free(text);

  // An empty result is still an allocated string, not null, and has to be freed like the others.
  text = Et_FormatAlloc("");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  Tcl_Free(text);
}

// Gives each test its own interpreter, so variables and commands defined by one do not reach the
// next.
class EtFormatInterp : public ::testing::Test {
 protected:
  void SetUp() override { interp_ = Tcl_CreateInterp(); }
  void TearDown() override {
    // The trace switch is global, not part of the interpreter. Resetting it here also covers a
    // test that leaves early through a failed ASSERT.
    Et_EvalTrace = 0;
    Tcl_DeleteInterp(interp_);
  }
  Tcl_Interp *interp_ = nullptr;
};

// A round trip: the escaped text, placed between double quotes, must come out of Tcl's parser
// unchanged. Unescaped, the quote would end the word, and $ and [ would start substitutions.
TEST_F(EtFormatInterp, QuotedWordsEvaluateBackToTheirText) {
  std::string raw;
  // Zero is left out because it would end the argument. From 128 on, Tcl returns a character as
  // two UTF-8 bytes, so the byte comparison would no longer hold.
  for (int c = 1; c < 128; c++) raw += static_cast<char>(c);
  ASSERT_EQ(Et_EvalFormat(interp_, "set v \"%q\"", raw.c_str()), TCL_OK);
  // The set command returns the value it stored, so the result is the text after Tcl's parsing.
  EXPECT_EQ(std::string(Tcl_GetStringResult(interp_)), raw);
}

TEST_F(EtFormatInterp, EvaluatesAtTheCurrentOrTheGlobalLevel) {
  // The proc holds a local variable with the same name as a global one, then picks one of the two
  // commands below by its argument. Which value comes back shows the level the script ran at.
  ASSERT_EQ(Tcl_Eval(interp_,
                     "proc probe {how} { set where local; "
                     "  etglobal$how {set where} }"),
            TCL_OK);
  // A command written in C opens no variable frame of its own, so the current level inside it is
  // still that of the calling proc.
  Tcl_CreateObjCommand(
      interp_, "etglobalCurrent",
      [](ClientData, Tcl_Interp *interp, int, Tcl_Obj *const objv[]) {
        // The script travels as an argument to "%s", because a percent sign in it would otherwise
        // be taken as a conversion.
        return Et_EvalFormat(interp, "%s", Tcl_GetString(objv[1]));
      },
      nullptr, nullptr);
  Tcl_CreateObjCommand(
      interp_, "etglobalGlobal",
      [](ClientData, Tcl_Interp *interp, int, Tcl_Obj *const objv[]) {
        return Et_GlobalEvalFormat(interp, "%s", Tcl_GetString(objv[1]));
      },
      nullptr, nullptr);
  ASSERT_EQ(Tcl_Eval(interp_, "set where global"), TCL_OK);
  ASSERT_EQ(Tcl_Eval(interp_, "probe Current"), TCL_OK);
  EXPECT_STREQ(Tcl_GetStringResult(interp_), "local");
  ASSERT_EQ(Tcl_Eval(interp_, "probe Global"), TCL_OK);
  EXPECT_STREQ(Tcl_GetStringResult(interp_), "global");
  // A script error comes back as Tcl's own return code, with the message left in the interpreter's
  // result.
  EXPECT_EQ(Et_EvalFormat(interp_, "error %d", 5), TCL_ERROR);
  EXPECT_STREQ(Tcl_GetStringResult(interp_), "5");
}

TEST_F(EtFormatInterp, TraceEchoesScriptCodeAndResult) {
  Et_EvalTrace = 1;
  testing::internal::CaptureStdout();
  int code = Et_EvalFormat(interp_, "set x %d", 42);
  // TCL_OK is 0 and TCL_ERROR is 1, so the sum is TCL_ERROR when just one call fails. The echoed
  // codes below show which one it was.
  code += Et_GlobalEvalFormat(interp_, "error %s", "boom");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, TCL_ERROR);
  // Two lines per evaluation: the formatted script, then the return code and the result. Both the
  // current-level and the global-level function must write them.
  EXPECT_EQ(out, "set x 42\n0 42\nerror boom\n1 boom\n");
}

TEST_F(EtFormatInterp, ResultStringAndValueWrappers) {
  Et_SetResultFormat(interp_, "%s=%03d", "n", 7);
  EXPECT_STREQ(Tcl_GetStringResult(interp_), "n=007");

  Tcl_DString string;
  Tcl_DStringInit(&string);
  Tcl_DStringAppend(&string, "a", 1);
  // Appends to what the string already holds and returns the whole text, not only the new part.
  EXPECT_STREQ(Et_DStringFormat(&string, "%c%r", 'b', 2), "ab2nd");
  Tcl_DStringFree(&string);

  Tcl_Obj *value = Tcl_NewStringObj("x", 1);
  // A new Tcl object starts with a count of zero. Holding one reference keeps it alive and
  // unshared, which Tcl requires of a value changed in place; the matching decrement frees it.
  Tcl_IncrRefCount(value);
  Et_AppendResultFormat(value, "%#x", 16);
  EXPECT_STREQ(Tcl_GetString(value), "x0x10");
  Tcl_DecrRefCount(value);
}

}  // namespace
