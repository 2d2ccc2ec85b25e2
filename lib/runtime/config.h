// Config owns the configuration client that the base libraries and the
// bridge call: every value belongs to the legacy virtual-machine peer and is
// asked of it (or sent to it) on each call, a synchronous IPC call that pumps
// nested dispatch passes. Without the peer, or when the peer gives no answer
// (gone, timed out, malformed reply), a read answers the caller's default and
// a write is dropped with a log line; only the path getter cannot do without
// the peer. It never reads a local file.
//
// Every name is a printf format, formatted into at most 1023 characters (a
// longer name is cut).
#pragma once

#include <cstdint>

// New heap texts (the caller frees them); null for a null default.
char *Config_GetString(const char *defaultValue, const char *nameFmt, ...)
    __attribute__((format(printf, 2, 3)));
char *Config_GetAny(const char *defaultValue, const char *nameFmt, ...)
    __attribute__((format(printf, 2, 3)));
// The value converted to text by the peer; null when nothing was answered.
char *Config_GetAsString(const char *nameFmt, ...) __attribute__((format(printf, 1, 2)));
// Fatal without the peer; a copy of the default when the peer gives no answer.
char *Config_GetPathName(const char *defaultValue, const char *nameFmt, ...)
    __attribute__((format(printf, 2, 3)));

int32_t Config_GetLong(int32_t defaultValue, const char *nameFmt, ...)
    __attribute__((format(printf, 2, 3)));
int32_t Config_GetTriState(int32_t defaultValue, const char *nameFmt, ...)
    __attribute__((format(printf, 2, 3)));
bool Config_GetBool(bool defaultValue, const char *nameFmt, ...)
    __attribute__((format(printf, 2, 3)));
double Config_GetDouble(double defaultValue, const char *nameFmt, ...)
    __attribute__((format(printf, 2, 3)));

// The reads that send no default: none, false and 0 when nothing was answered.
char *Config_GetStringNoDefault(const char *nameFmt, ...) __attribute__((format(printf, 1, 2)));
bool Config_GetBoolNoDefault(const char *nameFmt, ...) __attribute__((format(printf, 1, 2)));
int32_t Config_GetLongNoDefault(const char *nameFmt, ...) __attribute__((format(printf, 1, 2)));

// True when the name has no value; also true when nothing was answered.
bool Config_NotSet(const char *nameFmt, ...) __attribute__((format(printf, 1, 2)));

// Writes to the peer's configuration. SetAny stores the text untyped.
void Config_SetString(const char *value, const char *nameFmt, ...)
    __attribute__((format(printf, 2, 3)));
void Config_SetAny(const char *value, const char *nameFmt, ...)
    __attribute__((format(printf, 2, 3)));
void Config_SetLong(int32_t value, const char *nameFmt, ...)
    __attribute__((format(printf, 2, 3)));
void Config_SetTriState(int32_t value, const char *nameFmt, ...)
    __attribute__((format(printf, 2, 3)));
void Config_SetBool(bool value, const char *nameFmt, ...) __attribute__((format(printf, 2, 3)));
void Config_SetDouble(double value, const char *nameFmt, ...)
    __attribute__((format(printf, 2, 3)));
// One-way: the peer is told and nothing waits.
void Config_MarkModified(const char *nameFmt, ...) __attribute__((format(printf, 1, 2)));

// False when nothing was answered.
bool Config_FileIsPresent();
bool Config_FileIsWritable();

// Compares two dotted versions of up to five numbers (missing numbers are 0,
// a text with no number at all counts as 1): -1, 0 or 1 as a is lower,
// equal or higher. Null reads as the empty text.
int Version_Compare(const char *a, const char *b);
// Version_Compare of the configuration's "config.version" (default "1")
// with version.
int Config_CompareVersion(const char *version);
// A 32-bit bit set read from key: "default" gives defaultBits, "all" every
// bit, else a comma-separated list of bit numbers (strtoul, base 0); a
// number above 31 or any other separator gives defaultBits.
int32_t Config_GetBitList(int32_t defaultBits, const char *key);
