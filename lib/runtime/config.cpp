#include "runtime/config.h"

#include <cstdarg>
#include <cstring>

#include "misc/fatal.h"
#include "misc/str.h"
#include "runtime/ipcseam.h"
#include "runtime/log.h"
#include "runtime/panic.h"

namespace {

constexpr int kMsgConfigGetString = 430;
constexpr int kMsgConfigGetPathName = 433;
constexpr int kMsgConfigGetLong = 434;
constexpr int kMsgConfigGetBool = 436;
// The selector the getters pass first: a read with the caller's default.
constexpr int32_t kSelectorWithDefault = 11;
// The legacy virtual-machine peer's thread-type mask.
constexpr uint32_t kOrkTypeMask = 1;

// The name, formatted into at most 1023 characters (a longer one is cut).
void FormatName(char (&name)[1024], const char *fmt, va_list args) {
  Str_TryFormatV(name, sizeof name, fmt, args);
}

IPCThread *FindOrk() { return IPC_FindThreadByType(kOrkTypeMask); }

void WarnNoOrk(const char *name) { Log_Warn("Config_Get/Set '%s' without a ORK\n", name); }

// Asks the peer for name, sending the caller's default along; true when the
// peer answered into *answer. Without the peer it warns; a peer that goes
// away, times out or answers malformed leaves *answer alone, so the caller
// keeps its default.
template <typename Sent, typename Answer>
bool AskWithDefault(int msg, const char *name, Sent sentDefault, Answer *answer) {
  if (FindOrk() == nullptr) {
    WarnNoOrk(name);
    return false;
  }
  return ORKfer_Send(msg, nullptr, kSelectorWithDefault, name, sentDefault, answer) ==
         IPC_SEND_REPLIED;
}

}  // namespace

char *Config_GetString(const char *defaultValue, const char *nameFmt, ...) {
  char name[1024];
  va_list args;
  va_start(args, nameFmt);
  FormatName(name, nameFmt, args);
  va_end(args);

  char *answer = nullptr;
  if (AskWithDefault(kMsgConfigGetString, name, defaultValue, &answer)) return answer;
  return UTIL_SAFE_STRDUP(defaultValue);
}

bool Config_GetBool(bool defaultValue, const char *nameFmt, ...) {
  char name[1024];
  va_list args;
  va_start(args, nameFmt);
  FormatName(name, nameFmt, args);
  va_end(args);

  char answer = defaultValue;
  AskWithDefault(kMsgConfigGetBool, name, static_cast<int32_t>(defaultValue), &answer);
  return answer != 0;
}

int32_t Config_GetLong(int32_t defaultValue, const char *nameFmt, ...) {
  char name[1024];
  va_list args;
  va_start(args, nameFmt);
  FormatName(name, nameFmt, args);
  va_end(args);

  int32_t answer = defaultValue;
  AskWithDefault(kMsgConfigGetLong, name, defaultValue, &answer);
  return answer;
}

char *Config_GetPathName(const char *defaultValue, const char *nameFmt, ...) {
  char name[1024];
  va_list args;
  va_start(args, nameFmt);
  FormatName(name, nameFmt, args);
  va_end(args);

  if (FindOrk() == nullptr) {
    Panic_Exit("Config_GetPathName '%s' without a ORK\n", name);
  }
  char *answer = nullptr;
  ORKfer_Send(kMsgConfigGetPathName, nullptr, defaultValue, name, &answer);
  return answer;
}
