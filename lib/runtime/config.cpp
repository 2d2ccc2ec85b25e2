/*
 * Reads and writes configuration settings by asking a peer thread over IPC; no value is cached
 * here. Each variadic operation formats the setting's name and passes it to ConfigCall with a
 * message number. A read adds the address of a local that already holds its fallback, so a missing
 * peer or reply yields that fallback, while a write is simply lost. Config_GetPathName is stricter
 * and does not go on without a peer. The version check and the bit lists are built on
 * Config_GetString and free the text it returns.
 */
#include "runtime/config.h"

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "misc/fatal.h"
#include "misc/str.h"
#include "runtime/ipcseam.h"
#include "runtime/log.h"
#include "runtime/panic.h"

namespace {

// These numbers are shared with the peer, so neither side can renumber them alone.
constexpr int kMsgConfigGetString = 430;
constexpr int kMsgConfigGetAny = 431;
constexpr int kMsgConfigGetAsString = 432;
constexpr int kMsgConfigGetPathName = 433;
constexpr int kMsgConfigGetLong = 434;
constexpr int kMsgConfigGetTriState = 435;
constexpr int kMsgConfigGetBool = 436;
constexpr int kMsgConfigGetDouble = 437;
constexpr int kMsgConfigNotSet = 438;
constexpr int kMsgConfigSetString = 439;
constexpr int kMsgConfigSetAny = 440;
constexpr int kMsgConfigSetLong = 441;
constexpr int kMsgConfigSetTriState = 442;
constexpr int kMsgConfigSetBool = 443;
constexpr int kMsgConfigSetDouble = 444;
constexpr int kMsgConfigMarkModified = 445;
constexpr int kMsgConfigFileIsPresent = 447;
constexpr int kMsgConfigFileIsWritable = 448;

// The selector word the peer reads before the name: 11 for every operation
// in use, 15 for the reads that send no default of their own.
constexpr int32_t kSelector = 11;
constexpr int32_t kSelectorNoDefault = 15;
// The legacy virtual-machine peer's thread-type mask.
constexpr uint32_t kOrkTypeMask = 1;

// Includes the terminating NUL, so at most 1023 characters of a name reach the peer.
constexpr size_t kNameSize = 1024;

// Sends msg with args to the peer and waits for the answer; true only when
// the peer answered, so that the reply variables the caller initialised to
// its defaults are left alone otherwise. Without the peer nothing is sent:
// the log line names what was asked.
template <typename... Args>
bool ConfigCall(int msg, const char *name, Args... args) {
  if (IPC_FindThreadByType(kOrkTypeMask) == nullptr) {
    Log_Warn("Config_Get/Set '%s' without a ORK\n", name);
    return false;
  }
  // The arguments go out in the order and with the types the caller gives, so each call site fixes
  // the layout of its message. That is why a bool default is widened to int32_t and a null text is
  // cast.
  return ORKfer_Send(msg, nullptr, args...) == IPC_SEND_REPLIED;
}

// A text answer: what the peer said when it answered, else a copy of the
// default.
char *TextAnswer(bool answered, char *answer, const char *defaultValue) {
  // The default is copied so that the caller can free the result in either case. A null that came
  // as the peer's answer is returned as null, not replaced by the default.
  return answered ? answer : UTIL_SAFE_STRDUP(defaultValue);
}

// Reads one number the way "%d" does (blanks, a sign, decimal digits), held
// to the int range instead of overflowing; false when there is none.
bool ScanNumber(const char **p, int *out) {
  char *end = nullptr;
  // strtoll stops at the long long limits by itself and the next step narrows to int, so
  // "99999999999" becomes 2147483647. When no digits are found, neither the position nor the
  // output changes.
  long long v = strtoll(*p, &end, 10);
  if (end == *p) return false;
  *out = static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
  *p = end;
  return true;
}

// Up to five '.'-separated numbers; those not there are 0, and a text with
// no number at all has 1 as its first.
void ScanVersion(const char *text, int (&nums)[5]) {
  // Zeroing all five makes "8.1" and "8.1.0" equal.
  memset(nums, 0, sizeof nums);
  const char *p = text != nullptr ? text : "";
  int count = 0;
  while (count < 5 && ScanNumber(&p, &nums[count])) {
    count++;
    // Anything but a dot ends the version: "8.1-3" gives 8, 1, 0, 0, 0. After a trailing dot, as
    // in "7.", the next scan fails and the 7 stands alone.
    if (*p != '.') break;
    p++;
  }
  if (count == 0) nums[0] = 1;
}

// Turns a comma-separated list of bit numbers into a mask: "0,3,0x4" gives 1 + 8 + 16 = 25.
// Repeated numbers do no harm because the bits are ORed. One bad item discards the whole list in
// favour of the default, never just that item.
int32_t ParseBitList(const char *value, int32_t defaultBits) {
  if (value == nullptr || strcmp(value, "default") == 0) return defaultBits;
  // -1 has all 32 bits set.
  if (strcmp(value, "all") == 0) return -1;
  uint32_t bits = 0;
  for (const char *p = value;;) {
    char *end = nullptr;
    unsigned long bit = strtoul(p, &end, 0);
    // Tested before the shift, which is undefined for 32 and above. Text such as "-1" or a number
    // too large for strtoul comes back as a huge value and ends here too.
    if (bit > 31) return defaultBits;
    bits |= 1u << bit;
    if (*end == '\0') return static_cast<int32_t>(bits);
    if (*end != ',') return defaultBits;
    p = end + 1;
  }
}

}  // namespace

// The name argument of every variadic operation, formatted and cut to fit.
#define CONFIG_FORMAT_NAME(name, fmt)                  \
  char name[kNameSize];                                \
  do {                                                 \
    va_list nameArgs_;                                 \
    va_start(nameArgs_, fmt);                          \
    Str_TryFormatV(name, sizeof name, fmt, nameArgs_); \
    va_end(nameArgs_);                                 \
  } while (0)

char *Config_GetString(const char *defaultValue, const char *nameFmt, ...) {
  // A macro and not a helper function, because va_start works only inside the variadic function
  // itself. It also declares name in this scope.
  CONFIG_FORMAT_NAME(name, nameFmt);
  char *answer = nullptr;
  // The default travels with the request and is used again locally when no reply comes.
  bool answered = ConfigCall(kMsgConfigGetString, name, kSelector, name, defaultValue, &answer);
  return TextAnswer(answered, answer, defaultValue);
}

char *Config_GetAny(const char *defaultValue, const char *nameFmt, ...) {
  CONFIG_FORMAT_NAME(name, nameFmt);
  char *answer = nullptr;
  bool answered = ConfigCall(kMsgConfigGetAny, name, kSelector, name, defaultValue, &answer);
  return TextAnswer(answered, answer, defaultValue);
}

// With no default to copy, an unanswered request gives null, which the caller must expect.
char *Config_GetAsString(const char *nameFmt, ...) {
  CONFIG_FORMAT_NAME(name, nameFmt);
  char *answer = nullptr;
  ConfigCall(kMsgConfigGetAsString, name, kSelector, name, &answer);
  return answer;
}

char *Config_GetPathName(const char *defaultValue, const char *nameFmt, ...) {
  CONFIG_FORMAT_NAME(name, nameFmt);
  // Tested here because ConfigCall would merely log the missing peer and let the default through.
  // A peer that is present but does not reply still leads to a copy of the default.
  if (IPC_FindThreadByType(kOrkTypeMask) == nullptr) {
    Panic_Exit("Config_GetPathName '%s' without a ORK\n", name);
  }
  char *answer = nullptr;
  // This message has its own layout: no selector word, and the default ahead of the name.
  bool answered = ConfigCall(kMsgConfigGetPathName, name, defaultValue, name, &answer);
  return TextAnswer(answered, answer, defaultValue);
}

int32_t Config_GetLong(int32_t defaultValue, const char *nameFmt, ...) {
  CONFIG_FORMAT_NAME(name, nameFmt);
  int32_t answer = defaultValue;
  ConfigCall(kMsgConfigGetLong, name, kSelector, name, defaultValue, &answer);
  return answer;
}

int32_t Config_GetTriState(int32_t defaultValue, const char *nameFmt, ...) {
  CONFIG_FORMAT_NAME(name, nameFmt);
  int32_t answer = defaultValue;
  ConfigCall(kMsgConfigGetTriState, name, kSelector, name, defaultValue, &answer);
  return answer;
}

bool Config_GetBool(bool defaultValue, const char *nameFmt, ...) {
  CONFIG_FORMAT_NAME(name, nameFmt);
  // The reply arrives in a char, and any non-zero value counts as true.
  char answer = defaultValue;
  ConfigCall(kMsgConfigGetBool, name, kSelector, name, static_cast<int32_t>(defaultValue),
             &answer);
  return answer != 0;
}

double Config_GetDouble(double defaultValue, const char *nameFmt, ...) {
  CONFIG_FORMAT_NAME(name, nameFmt);
  double answer = defaultValue;
  ConfigCall(kMsgConfigGetDouble, name, kSelector, name, defaultValue, &answer);
  return answer;
}

char *Config_GetStringNoDefault(const char *nameFmt, ...) {
  CONFIG_FORMAT_NAME(name, nameFmt);
  char *answer = nullptr;
  // A bare nullptr would be deduced as std::nullptr_t; the cast sends the same argument type as
  // Config_GetString does.
  ConfigCall(kMsgConfigGetString, name, kSelectorNoDefault, name,
             static_cast<const char *>(nullptr), &answer);
  return answer;
}

bool Config_GetBoolNoDefault(const char *nameFmt, ...) {
  CONFIG_FORMAT_NAME(name, nameFmt);
  char answer = 0;
  // The 0 only fills the default's place, keeping the layout the same as in Config_GetBool.
  ConfigCall(kMsgConfigGetBool, name, kSelectorNoDefault, name, 0, &answer);
  return answer != 0;
}

// An unanswered request returns 0, which the caller cannot tell from a stored 0.
int32_t Config_GetLongNoDefault(const char *nameFmt, ...) {
  CONFIG_FORMAT_NAME(name, nameFmt);
  int32_t answer = 0;
  ConfigCall(kMsgConfigGetLong, name, kSelectorNoDefault, name, 0, &answer);
  return answer;
}

bool Config_NotSet(const char *nameFmt, ...) {
  CONFIG_FORMAT_NAME(name, nameFmt);
  // Starts at 1, so a setting counts as not set when nobody answers.
  char answer = 1;
  ConfigCall(kMsgConfigNotSet, name, kSelector, name, &answer);
  return answer != 0;
}

// Like the other setters, this drops ConfigCall's result: the caller is not told when the value
// failed to reach the peer.
void Config_SetString(const char *value, const char *nameFmt, ...) {
  CONFIG_FORMAT_NAME(name, nameFmt);
  ConfigCall(kMsgConfigSetString, name, kSelector, name, value);
}

void Config_SetAny(const char *value, const char *nameFmt, ...) {
  CONFIG_FORMAT_NAME(name, nameFmt);
  ConfigCall(kMsgConfigSetAny, name, kSelector, name, value);
}

void Config_SetLong(int32_t value, const char *nameFmt, ...) {
  CONFIG_FORMAT_NAME(name, nameFmt);
  ConfigCall(kMsgConfigSetLong, name, kSelector, name, value);
}

void Config_SetTriState(int32_t value, const char *nameFmt, ...) {
  CONFIG_FORMAT_NAME(name, nameFmt);
  ConfigCall(kMsgConfigSetTriState, name, kSelector, name, value);
}

void Config_SetBool(bool value, const char *nameFmt, ...) {
  CONFIG_FORMAT_NAME(name, nameFmt);
  ConfigCall(kMsgConfigSetBool, name, kSelector, name, static_cast<int32_t>(value));
}

void Config_SetDouble(double value, const char *nameFmt, ...) {
  CONFIG_FORMAT_NAME(name, nameFmt);
  ConfigCall(kMsgConfigSetDouble, name, kSelector, name, value);
}

void Config_MarkModified(const char *nameFmt, ...) {
  CONFIG_FORMAT_NAME(name, nameFmt);
  // Carries the name alone, without a selector word.
  ConfigCall(kMsgConfigMarkModified, name, static_cast<const char *>(name));
}

bool Config_FileIsPresent() {
  char answer = 0;
  // The text serves only the log line for a missing peer; the message itself carries no name.
  // Without an answer the result is false.
  ConfigCall(kMsgConfigFileIsPresent, "ConfigFileIsPresent", &answer);
  return answer != 0;
}

bool Config_FileIsWritable() {
  char answer = 0;
  ConfigCall(kMsgConfigFileIsWritable, "ConfigFileIsWritable", &answer);
  return answer != 0;
}

// The first differing number decides, compared as a number and not as text: "8.10" is above "8.9"
// because 10 > 9.
int Version_Compare(const char *a, const char *b) {
  int na[5];
  int nb[5];
  ScanVersion(a, na);
  ScanVersion(b, nb);
  for (int i = 0; i < 5; i++) {
    if (na[i] != nb[i]) return na[i] < nb[i] ? -1 : 1;
  }
  return 0;
}

int Config_CompareVersion(const char *version) {
  // A configuration without a version counts as version 1, so comparing it with "2" gives -1. The
  // result tells how the configuration's version stands to the argument, not the reverse.
  char *mine = Config_GetString("1", "config.version");
  int result = Version_Compare(mine, version);
  free(mine);
  return result;
}

int32_t Config_GetBitList(int32_t defaultBits, const char *key) {
  // The key passes through "%s" so that a percent sign in it is not read as a format. The text
  // "default" stands in for a missing setting, and ParseBitList turns it into defaultBits.
  char *value = Config_GetString("default", "%s", key);
  int32_t bits = ParseBitList(value, defaultBits);
  free(value);
  return bits;
}
