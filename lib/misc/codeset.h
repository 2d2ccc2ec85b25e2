// Text conversions between UTF-8, UTF-16LE and the code set of the current
// locale (nl_langinfo(CODESET)), used by the user messages to show localised
// texts. The new strings belong to the caller; nothing here ends the process.
#pragma once

#include <cstddef>

#include "misc/growbuf.h"

// Into the locale's code set, ended by four zero bytes (not counted in
// *outLength). Hands over whatever converted before a bad sequence; false
// only when memory runs out.
bool TextConv_Utf8ToLocale(const char *text, size_t length, char **out, size_t *outLength);
// From the locale's code set into UTF-8, ended by one zero byte; as above.
bool TextConv_LocaleToUtf8(const char *text, size_t length, char **out, size_t *outLength);
// UTF-16LE (length in bytes) into UTF-8 with one zero byte; false when the
// input does not convert.
bool TextConv_Utf16leToUtf8(const char *text, size_t length, char **out, size_t *outLength);
// UTF-8 into UTF-16LE ended by four zero bytes; false when the input does
// not convert.
bool TextConv_Utf8ToUtf16le(const char *text, size_t length, char **out, size_t *outLength);
// Appends the UTF-8 form of UTF-16LE text to buf, without terminator; false
// when the input does not convert (what converted stays appended).
bool TextConv_AppendUtf16leAsUtf8(const char *text, size_t length, GrowBuf *buf);
