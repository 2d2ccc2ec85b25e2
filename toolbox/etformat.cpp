/*
 * Turns a printf-style format and its arguments into pieces of text handed to a sink. The core
 * loop passes plain runs straight through, parses the flags, width, precision and letter of each
 * conversion, finds the letter's table row, builds the text in a stack buffer or points at the
 * argument, and adds blanks up to the width. The wrappers differ in their sink: a growing buffer,
 * a Tcl dynamic string or a Tcl value. The evaluating ones run the formatted text as a script and
 * then free it.
 */
#include "etformat.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

int Et_EvalTrace = 0;

namespace {

enum EtKind {
  ET_INTEGER,
  ET_ORDINAL,
  ET_FIXED,
  ET_EXPONENT,
  ET_GENERAL,
  ET_STRING,
  ET_STRING_FREE,
  ET_ESCAPED,
  ET_CHAR_ARG,
  ET_CHAR_FORMAT,
  ET_COUNT,
  ET_PERCENT,
};

// The kind selects the formatting code; base and digits serve the integer and ordinal kinds only.
// isSigned decides whether an integer argument is fetched as int or unsigned int, except for 'p',
// which fetches a pointer.
struct EtConversion {
  char letter;
  int base;
  const char *digits;
  bool isSigned;
  const char *prefix;  // alternate form
  EtKind kind;
  char exponentLetter;
};

constexpr const char *kDecimal = "0123456789";

// One row per conversion letter; the engine below only interprets the rows.
const EtConversion kConversions[] = {
    {'d', 10, kDecimal, true, nullptr, ET_INTEGER, 0},
    {'i', 10, kDecimal, true, nullptr, ET_INTEGER, 0},
    {'u', 10, kDecimal, false, nullptr, ET_INTEGER, 0},
    {'p', 10, kDecimal, false, nullptr, ET_INTEGER, 0},
    {'o', 8, "01234567", false, "0", ET_INTEGER, 0},
    {'x', 16, "0123456789abcdef", false, "0x", ET_INTEGER, 0},
    {'X', 16, "0123456789ABCDEF", false, "0X", ET_INTEGER, 0},
    {'b', 2, "01", false, "0b", ET_INTEGER, 0},
    {'r', 10, kDecimal, false, nullptr, ET_ORDINAL, 0},
    {'f', 0, nullptr, true, nullptr, ET_FIXED, 0},
    {'e', 0, nullptr, true, nullptr, ET_EXPONENT, 'e'},
    {'E', 0, nullptr, true, nullptr, ET_EXPONENT, 'E'},
    {'g', 0, nullptr, true, nullptr, ET_GENERAL, 'e'},
    {'G', 0, nullptr, true, nullptr, ET_GENERAL, 'E'},
    {'s', 0, nullptr, false, nullptr, ET_STRING, 0},
    {'z', 0, nullptr, false, nullptr, ET_STRING_FREE, 0},
    {'q', 0, nullptr, false, nullptr, ET_ESCAPED, 0},
    {'c', 0, nullptr, false, nullptr, ET_CHAR_ARG, 0},
    {'\'', 0, nullptr, false, nullptr, ET_CHAR_FORMAT, 0},
    {'n', 0, nullptr, false, nullptr, ET_COUNT, 0},
    {'%', 0, nullptr, false, nullptr, ET_PERCENT, 0},
};

// The core cuts widths and precisions to these caps because integers, reals and repeated
// characters are all built in one fixed stack buffer. Raising a cap means enlarging
// kConversionBufferSize as well.
constexpr int kMaxWidth = 990;
constexpr int kMaxPrecision = 960;
constexpr int kMaxRealPrecision = 990;
constexpr int kEscapeBufferSize = 1000;
constexpr int kBlankPiece = 120;
// Widest conversion: a 990-column zero fill, or 970 fixed-point digits, plus
// sign, prefix, suffix and exponent.
constexpr int kConversionBufferSize = 1100;

const char kBlanks[kBlankPiece + 1] =
    "                                                                      "
    "                                                  ";

const EtConversion *EtLookup(char letter) {
  for (const EtConversion &row : kConversions) {
    if (row.letter == letter) return &row;
  }
  return nullptr;
}

// Bytes %q writes for each byte of text: 1 as it is, 2 behind a backslash
// (a letter for the control characters that have one), 4 as backslash and
// three octal digits.
struct EtEscapeTable {
  unsigned char width[256];
  char letter[256];
  constexpr EtEscapeTable() : width(), letter() {
    for (int c = 0; c < 256; c++) {
      // This pass sets defaults that the loops below lower to 2 for the quoted characters and the
      // named controls. Braces and bytes from 0x7f up keep width 4: '{' is 123 and comes out as
      // \173.
      width[c] = (c < 0x20 || c == '{' || c == '}' || c >= 0x7f) ? 4 : 1;
      letter[c] = static_cast<char>(c);
    }
    const char *quoted = "\"$[\\]";
    for (const char *q = quoted; *q != 0; q++) width[static_cast<unsigned char>(*q)] = 2;
    const char controls[] = {'\b', 'b', '\t', 't', '\n', 'n', '\f', 'f', '\r', 'r'};
    for (size_t i = 0; i < sizeof controls; i += 2) {
      width[static_cast<unsigned char>(controls[i])] = 2;
      letter[static_cast<unsigned char>(controls[i])] = controls[i + 1];
    }
  }
};
// One table serves both the count of bytes needed and the writing of them. The two must agree, or
// the buffer sized from the widths would not fit the text.
constexpr EtEscapeTable kEscape;

// Writes exactly the sum of the widths and no closing NUL, so the caller must take the length from
// the returned end.
char *EtEscape(const unsigned char *text, char *out) {
  for (; *text != 0; text++) {
    unsigned char c = *text;
    switch (kEscape.width[c]) {
      case 1:
        *out++ = static_cast<char>(c);
        break;
      case 2:
        *out++ = '\\';
        *out++ = kEscape.letter[c];
        break;
      default:
        *out++ = '\\';
        *out++ = static_cast<char>('0' + ((c >> 6) & 7));
        *out++ = static_cast<char>('0' + ((c >> 3) & 7));
        *out++ = static_cast<char>('0' + (c & 7));
        break;
    }
  }
  return out;
}

// Integer conversions: digits from the right, zeros up to the precision,
// then the sign or the alternate prefix in front. Returns the text start.
char *EtFormatInteger(const EtConversion &conv, va_list &args, int width, int precision,
                      bool plus, bool blank, bool alternate, bool zeroFill, char *bufEnd) {
  uint64_t magnitude;
  bool negative = false;
  if (conv.letter == 'p') {
    magnitude = reinterpret_cast<uintptr_t>(va_arg(args, void *));
  } else if (conv.isSigned) {
    int value = va_arg(args, int);
    negative = value < 0;
    // Widening before the negation gives the lowest int a magnitude: -2147483648 becomes
    // 2147483648, which an int cannot hold.
    magnitude = negative ? static_cast<uint64_t>(-static_cast<int64_t>(value))
                         : static_cast<uint64_t>(value);
  } else {
    magnitude = va_arg(args, unsigned int);
  }
  const char *prefix = alternate ? conv.prefix : nullptr;
  if (conv.base == 8 && magnitude == 0) prefix = nullptr;
  char sign = 0;
  if (conv.isSigned) {
    if (negative) {
      sign = '-';
    } else if (plus) {
      sign = '+';
    } else if (blank) {
      sign = ' ';
    }
  }
  // Zero fill is done as a larger precision, with one column kept for the sign: %05d of -42 raises
  // the precision to 4, giving 0042 and then -0042.
  if (zeroFill && precision < width - (sign != 0 ? 1 : 0)) {
    precision = width - (sign != 0 ? 1 : 0);
  }

  char *p = bufEnd;
  if (conv.kind == ET_ORDINAL) {
    const char *suffix = "th";
    uint64_t lastTwo = magnitude % 100;
    // 11, 12 and 13 take "th" whatever their last digit: 112 leaves 12 and becomes 112th, while 22
    // becomes 22nd. The suffix goes in last letter first, since the text grows leftwards.
    if (lastTwo < 11 || lastTwo > 13) {
      switch (magnitude % 10) {
        case 1: suffix = "st"; break;
        case 2: suffix = "nd"; break;
        case 3: suffix = "rd"; break;
        default: break;
      }
    }
    *--p = suffix[1];
    *--p = suffix[0];
  }
  // Marks where the digits end, so that the precision counts digits and not the ordinal suffix.
  char *digitsEnd = p;
  uint64_t base = static_cast<uint64_t>(conv.base);
  // Testing after the first digit makes a zero value print as "0" instead of nothing.
  do {
    *--p = conv.digits[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  while (digitsEnd - p < precision) *--p = '0';
  if (sign != 0) *--p = sign;
  // In octal the alternate form only promises a leading zero, so none is added when the precision
  // already supplied one: 8 gives 010 with %#o and 0010 with %#.4o.
  if (prefix != nullptr && !(conv.base == 8 && *p == '0')) {
    for (size_t n = strlen(prefix); n > 0; n--) *--p = prefix[n - 1];
  }
  return p;
}

// Real conversions into buf; returns the length.
int EtFormatReal(const EtConversion &conv, double value, int width, int precision, bool plus,
                 bool blank, bool alternate, bool zeroFill, char *buf) {
  if (precision < 0) precision = 6;
  if (precision > kMaxRealPrecision) precision = kMaxRealPrecision;
  char sign = 0;
  if (std::isnan(value)) {
    memcpy(buf, "NaN", 3);
    return 3;
  }
  if (value < 0) {
    value = -value;
    sign = '-';
  } else if (plus) {
    sign = '+';
  } else if (blank) {
    sign = ' ';
  }
  // For the general kind the precision counts significant digits, and the one before the point is
  // taken off here: the default 6 leaves 5.
  if (conv.kind == ET_GENERAL && precision > 0) precision--;
  // Half a unit of the last printed place, because digit extraction truncates: %.2f of 2.718 adds
  // 0.005 and prints 2.72. Fixed style adds it before scaling, as its places count from the
  // decimal point; the other kinds add it after scaling, as theirs count from the leading digit.
  double rounder = 0.5;
  for (int i = precision; i > 0; i--) rounder *= 0.1;
  if (conv.kind == ET_FIXED) value += rounder;

  int exponent = 0;
  // Scales the value to at least 1 and below 10 while counting the power of ten: 1234.5 becomes
  // 1.2345 with exponent 3. The steps of 1e8 keep the count low for very large or small values.
  // Infinity never shrinks, so it runs past 100 steps and prints as NaN. Zero skips the loops and
  // keeps exponent 0.
  if (value > 0.0) {
    int steps = 0;
    while (value >= 1e8 && steps <= 100) { value *= 1e-8; exponent += 8; steps++; }
    while (value >= 10.0 && steps <= 100) { value *= 0.1; exponent++; steps++; }
    while (value < 1e-8 && steps <= 100) { value *= 1e8; exponent -= 8; steps++; }
    while (value < 1.0 && steps <= 100) { value *= 10.0; exponent--; steps++; }
    if (steps > 100) {
      memcpy(buf, "NaN", 3);
      return 3;
    }
  }

  bool exponentStyle = conv.kind == ET_EXPONENT;
  bool stripZeros = false;
  if (conv.kind != ET_FIXED) {
    value += rounder;
    // Rounding can carry into a new digit: 9.9999996 under %e becomes 10.0000001, so it is scaled
    // once more and prints as 1.000000e+01.
    if (value >= 10.0) {
      value *= 0.1;
      exponent++;
    }
  }
  if (conv.kind == ET_GENERAL) {
    stripZeros = !alternate;
    // With the default precision, now 5, 100000 has exponent 5 and stays in fixed style, while
    // 1000000 has exponent 6 and prints as 1e+06. In fixed style the places shrink by the digits
    // before the point and grow for small values: 0.001 has exponent -3 and gets 8.
    if (exponent < -4 || exponent > precision) {
      exponentStyle = true;
    } else {
      precision -= exponent;
    }
  }
  if (!exponentStyle && exponent + precision >= 970) exponentStyle = true;

  char *p = buf;
  if (sign != 0) *p++ = sign;
  char *digitsStart = p;
  int produced = 0;
  bool point = false;
  if (exponentStyle) {
    *p++ = Et_FloatDigit(&value, &produced);
    if (precision > 0 || alternate) {
      *p++ = '.';
      point = true;
    }
    for (int i = 0; i < precision; i++) *p++ = Et_FloatDigit(&value, &produced);
  } else {
    if (exponent < 0) {
      *p++ = '0';
    } else {
      for (int e = exponent; e >= 0; e--) *p++ = Et_FloatDigit(&value, &produced);
    }
    if (precision > 0 || alternate) {
      *p++ = '.';
      point = true;
    }
    // Zeros between the point and the first significant digit, each using up one place: 0.00123
    // has exponent -3, so e takes -2 and -1 and writes two.
    for (int e = exponent + 1; e < 0 && precision > 0; e++, precision--) *p++ = '0';
    for (; precision > 0; precision--) *p++ = Et_FloatDigit(&value, &produced);
  }
  // Only digits behind a point may be stripped. The point also stops the loop, so a value printed
  // as 100 keeps its zeros.
  if (stripZeros && point) {
    while (p[-1] == '0') p--;
    if (p[-1] == '.') p--;
  }
  if (exponentStyle) {
    *p++ = conv.exponentLetter;
    if (exponent < 0) {
      *p++ = '-';
      exponent = -exponent;
    } else {
      *p++ = '+';
    }
    // The exponent has at least two digits, and a third only from 100 up: e+05, e+123.
    if (exponent >= 100) {
      *p++ = static_cast<char>('0' + exponent / 100);
      exponent %= 100;
    }
    *p++ = static_cast<char>('0' + exponent / 10);
    *p++ = static_cast<char>('0' + exponent % 10);
  }
  int length = static_cast<int>(p - buf);
  // The zeros go between sign and digits, so only the part behind the sign moves: %08.2f of
  // -3.14159 first gives -3.14, then shifts by 3 to -0003.14.
  if (zeroFill && width > length) {
    int fill = width - length;
    int digits = static_cast<int>(p - digitsStart);
    memmove(digitsStart + fill, digitsStart, static_cast<size_t>(digits));
    memset(digitsStart, '0', static_cast<size_t>(fill));
    length = width;
  }
  return length;
}

// Sends the blanks in pieces of at most kBlankPiece and adds them to the caller's count; a count
// of zero sends nothing.
void EtPad(Et_Sink sink, void *data, int count, int *produced) {
  while (count > 0) {
    int piece = count > kBlankPiece ? kBlankPiece : count;
    sink(data, kBlanks, piece);
    *produced += piece;
    count -= piece;
  }
}

int EtParseNumber(const char **format, int cap) {
  int value = 0;
  while (**format >= '0' && **format <= '9') {
    // Once the value exceeds the cap, further digits are consumed but ignored, so a long number
    // cannot overflow: with cap 990, "12345" stops at 1234, which the caller then cuts to 990.
    if (value <= cap) value = value * 10 + (**format - '0');
    (*format)++;
  }
  return value;
}

}  // namespace

char Et_FloatDigit(double *value, int *counter) {
  if (*counter >= 16) return '0';
  (*counter)++;
  // The value must lie from 0 to below 10, which the scaling in EtFormatReal provides; 3.5 yields
  // '3' and leaves 5.0 for the next call.
  int digit = static_cast<int>(*value);
  *value = (*value - digit) * 10.0;
  return static_cast<char>('0' + digit);
}

int Et_FormatCore(Et_Sink sink, void *sinkData, const char *format, va_list argList) {
  va_list args;
  // Fetching arguments advances the list, so the core works on a copy. EtFormatInteger takes that
  // copy by reference, so that what it fetches is also consumed for the conversions after it.
  va_copy(args, argList);
  int produced = 0;
  char buf[kConversionBufferSize];
  const char *f = format;

  while (*f != 0) {
    if (*f != '%') {
      const char *run = f;
      while (*f != 0 && *f != '%') f++;
      sink(sinkData, run, static_cast<int>(f - run));
      produced += static_cast<int>(f - run);
      continue;
    }
    f++;

    bool left = false, plus = false, blank = false, alternate = false, zeroFill = false;
    bool centre = false;
    for (bool more = true; more;) {
      switch (*f) {
        case '-': left = true; f++; break;
        case '+': plus = true; f++; break;
        case ' ': blank = true; f++; break;
        case '#': alternate = true; f++; break;
        case '0': zeroFill = true; f++; break;
        case '=': centre = true; f++; break;
        default: more = false; break;
      }
    }
    if (centre) left = false;

    int width = 0;
    if (*f == '*') {
      int value = va_arg(args, int);
      // A negative width argument means left alignment in its absolute value, unless centring was
      // asked for. INT32_MIN cannot be negated in an int and takes the cap.
      if (value < 0) {
        left = !centre;
        width = value == INT32_MIN ? kMaxWidth : -value;
      } else {
        width = value;
      }
      f++;
    } else {
      width = EtParseNumber(&f, kMaxWidth);
    }
    if (width > kMaxWidth) width = kMaxWidth;

    int precision = -1;
    if (*f == '.') {
      f++;
      if (*f == '*') {
        int value = va_arg(args, int);
        // A negative precision argument counts by its magnitude, -3 as 3, with INT32_MIN again set
        // apart.
        precision = value == INT32_MIN ? kMaxPrecision : (value < 0 ? -value : value);
        f++;
      } else {
        precision = EtParseNumber(&f, kMaxPrecision);
      }
      if (precision > kMaxPrecision) precision = kMaxPrecision;
    }
    if (*f == 'l') f++;

    if (*f == 0) {
      // The format ended inside a conversion.
      sink(sinkData, "%", 1);
      va_end(args);
      return -1;
    }
    const EtConversion *conv = EtLookup(*f);
    // The letter is echoed behind a percent sign and any flags, width and precision are dropped:
    // %5k prints %k.
    if (conv == nullptr) {
      char unknown[2] = {'%', *f};
      sink(sinkData, unknown, 2);
      produced += 2;
      f++;
      continue;
    }
    f++;

    const char *text = buf;
    int length = 0;
    char *toFree = nullptr;        // %q's own allocation
    char *argumentToFree = nullptr;  // %z's argument
    switch (conv->kind) {
      case ET_INTEGER:
      case ET_ORDINAL: {
        char *end = buf + sizeof buf;
        // Integer text is built backwards from the end of buf, so it starts somewhere inside and
        // its length is the distance to the end.
        text = EtFormatInteger(*conv, args, width, precision, plus, blank, alternate, zeroFill, end);
        length = static_cast<int>(end - text);
        break;
      }
      case ET_FIXED:
      case ET_EXPONENT:
      case ET_GENERAL:
        length = EtFormatReal(*conv, va_arg(args, double), width, precision, plus, blank,
                              alternate, zeroFill, buf);
        break;
      case ET_STRING:
      case ET_STRING_FREE: {
        char *arg = va_arg(args, char *);
        if (arg == nullptr) {
          text = "(null)";
          length = 6;
        } else {
          text = arg;
          // With a precision the scan stops after that many bytes, so the argument needs no NUL
          // within them.
          length = static_cast<int>(precision >= 0 ? strnlen(arg, static_cast<size_t>(precision))
                                                   : strlen(arg));
          if (conv->kind == ET_STRING_FREE) argumentToFree = arg;
        }
        if (precision >= 0 && length > precision) length = precision;
        break;
      }
      case ET_ESCAPED: {
        const char *arg = va_arg(args, const char *);
        if (arg == nullptr) {
          text = "(NULL)";
          length = 6;
        } else {
          // The size is summed before anything is written, so that short text stays in buf and
          // only longer text costs an allocation.
          size_t needed = 1;
          for (const unsigned char *s = reinterpret_cast<const unsigned char *>(arg); *s != 0; s++) {
            needed += kEscape.width[*s];
          }
          char *out = buf;
          if (needed > kEscapeBufferSize) {
            toFree = Tcl_Alloc(static_cast<unsigned int>(needed));
            out = toFree;
          }
          char *end = EtEscape(reinterpret_cast<const unsigned char *>(arg), out);
          text = out;
          length = static_cast<int>(end - out);
        }
        if (precision >= 0 && length > precision) length = precision;
        break;
      }
      case ET_CHAR_ARG:
      case ET_CHAR_FORMAT: {
        char c;
        if (conv->kind == ET_CHAR_ARG) {
          c = static_cast<char>(va_arg(args, int));
        } else {
          // The character to repeat comes from the format itself and the precision is the count:
          // %.5'- writes five hyphens. It must be stepped over here, or it would be printed again
          // as plain text.
          c = *f;
          if (c == 0) {
            // "%'" closes the format: nothing left to repeat.
            va_end(args);
            return produced;
          }
          f++;
        }
        length = precision < 0 ? 1 : precision;
        memset(buf, c, static_cast<size_t>(length));
        break;
      }
      case ET_COUNT:
        *va_arg(args, int *) = produced;
        // Goes on with the outer loop, so %n neither prints nor pads.
        continue;
      case ET_PERCENT:
        text = "%";
        length = 1;
        break;
    }

    int spaces = width > length ? width - length : 0;
    // When centring, an odd blank goes to the right: 3 characters in a width of 10 get 3 blanks
    // before and 4 after.
    int before = centre ? spaces / 2 : (left ? 0 : spaces);
    EtPad(sink, sinkData, before, &produced);
    if (length > 0) {
      sink(sinkData, text, length);
      produced += length;
    }
    EtPad(sink, sinkData, spaces - before, &produced);
    // Freed only now because text may point into either block until the sink has received it. The
    // %z argument must therefore come from Tcl's allocator.
    if (toFree != nullptr) Tcl_Free(toFree);
    if (argumentToFree != nullptr) Tcl_Free(argumentToFree);
  }
  va_end(args);
  return produced;
}

namespace {

// The growing buffer of Et_FormatAlloc: the first 200 bytes live in the
// caller's frame.
struct EtGrowBuffer {
  // text points at initial until the first growth and at a heap block from then on; comparing the
  // two tells which. used leaves out the closing NUL, and failed, once set, stays set.
  char *initial;
  char *text;
  int used;
  int capacity;
  bool failed;
};

void EtGrowSink(void *data, const char *bytes, int length) {
  auto *b = static_cast<EtGrowBuffer *>(data);
  if (b->failed) return;
  // The extra byte is kept for the NUL that Et_FormatAllocV adds. With 150 bytes used, a piece of
  // 60 needs 211, more than the first 200, and the new capacity is 150 + 120 + 1 = 271.
  if (b->used + length + 1 > b->capacity) {
    int capacity = b->used + 2 * length + 1;
    char *grown;
    // The first buffer is stack memory and cannot be reallocated, so its bytes are copied into a
    // new block.
    if (b->text == b->initial) {
      grown = Tcl_AttemptAlloc(static_cast<unsigned int>(capacity));
      if (grown != nullptr) memcpy(grown, b->text, static_cast<size_t>(b->used));
    } else {
      grown = Tcl_AttemptRealloc(b->text, static_cast<unsigned int>(capacity));
    }
    // The old block stays valid and keeps the text gathered so far; later pieces are dropped.
    if (grown == nullptr) {
      b->failed = true;
      return;
    }
    b->text = grown;
    b->capacity = capacity;
  }
  memcpy(b->text + b->used, bytes, static_cast<size_t>(length));
  b->used += length;
}

void EtDStringSink(void *data, const char *bytes, int length) {
  Tcl_DStringAppend(static_cast<Tcl_DString *>(data), bytes, length);
}

void EtObjSink(void *data, const char *bytes, int length) {
  Tcl_AppendToObj(static_cast<Tcl_Obj *>(data), bytes, length);
}

int EtEvalFormatV(Tcl_Interp *interp, int flags, const char *format, va_list args) {
  char *script = Et_FormatAllocV(format, args);
  if (script == nullptr) return TCL_ERROR;
  if (Et_EvalTrace) printf("%s\n", script);
  int code = Tcl_EvalEx(interp, script, -1, flags);
  if (Et_EvalTrace) printf("%d %s\n", code, Tcl_GetStringResult(interp));
  Tcl_Free(script);
  return code;
}

}  // namespace

char *Et_FormatAllocV(const char *format, va_list args) {
  char initial[200];
  EtGrowBuffer b{initial, initial, 0, static_cast<int>(sizeof initial), false};
  Et_FormatCore(EtGrowSink, &b, format, args);
  b.text[b.used] = 0;
  // Text still in this frame must be copied out before returning. Heap text is only trimmed to
  // size, and if that fails the larger block is returned as it is.
  if (b.text == b.initial) {
    char *result = Tcl_AttemptAlloc(static_cast<unsigned int>(b.used + 1));
    if (result != nullptr) memcpy(result, b.text, static_cast<size_t>(b.used + 1));
    return result;
  }
  char *shrunk = Tcl_AttemptRealloc(b.text, static_cast<unsigned int>(b.used + 1));
  return shrunk != nullptr ? shrunk : b.text;
}

char *Et_FormatAlloc(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = Et_FormatAllocV(format, args);
  va_end(args);
  return text;
}

char *Et_DStringFormat(Tcl_DString *string, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Et_FormatCore(EtDStringSink, string, format, args);
  va_end(args);
  // The pointer holds only until the dynamic string is next changed or freed.
  return Tcl_DStringValue(string);
}

int Et_EvalFormat(Tcl_Interp *interp, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int code = EtEvalFormatV(interp, 0, format, args);
  va_end(args);
  return code;
}

int Et_GlobalEvalFormat(Tcl_Interp *interp, const char *format, ...) {
  va_list args;
  va_start(args, format);
  // The global flag makes the script's variables resolve at global level even when a Tcl procedure
  // is running.
  int code = EtEvalFormatV(interp, TCL_EVAL_GLOBAL, format, args);
  va_end(args);
  return code;
}

void Et_SetResultFormat(Tcl_Interp *interp, const char *format, ...) {
  Tcl_DString text;
  Tcl_DStringInit(&text);
  va_list args;
  va_start(args, format);
  Et_FormatCore(EtDStringSink, &text, format, args);
  va_end(args);
  // Hands the text to the interpreter and leaves the dynamic string empty, so no separate free is
  // needed.
  Tcl_DStringResult(interp, &text);
}

void Et_AppendResultFormat(Tcl_Obj *value, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Et_FormatCore(EtObjSink, value, format, args);
  va_end(args);
}
