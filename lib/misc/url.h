// Information URLs: turns a help-topic id into the address of its page on
// the product's web site, optionally carrying the log file's and a core
// file's paths as query parameters. The log keeps the log-file parameter
// current. It never fetches anything.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
  INFOURL_PARAM_LOGFILE = 1,       // "logFile"
  INFOURL_PARAM_CORELOCATION = 2,  // "coreLocation"
};

// Replaces the slot's value with a copy of value, or with none for null.
void InfoUrl_SetParam(int slot, const char *value);
void InfoUrl_ClearParams();
// A new text with the page's address (caller frees), or null for id 0, an
// unknown id, or no memory.
char *InfoUrl_Build(uint32_t id, bool withParams);
// Writes text with every byte but ASCII letters and digits as "%xx", cut to
// at most size - 4 characters and NUL-ended.
void InfoUrl_Escape(const char *text, char *out, size_t size);
