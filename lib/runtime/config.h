// Config owns the configuration getters that the base libraries call; every
// value belongs to the legacy virtual-machine peer and is asked of it on each
// read (a synchronous call). Without the peer, or when the peer gives no
// answer, the getters answer the caller's default (the path getter cannot do
// without the peer). It never reads a local file.
#pragma once

#include <cstdint>

// A new heap copy of the answer (the caller frees it); null for a null default.
char *Config_GetString(const char *defaultValue, const char *nameFmt, ...)
    __attribute__((format(printf, 2, 3)));
bool Config_GetBool(bool defaultValue, const char *nameFmt, ...)
    __attribute__((format(printf, 2, 3)));
int32_t Config_GetLong(int32_t defaultValue, const char *nameFmt, ...)
    __attribute__((format(printf, 2, 3)));
// A new heap path (the caller frees it); fatal without the peer.
char *Config_GetPathName(const char *defaultValue, const char *nameFmt, ...)
    __attribute__((format(printf, 2, 3)));
