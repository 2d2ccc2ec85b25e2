// The file-name filter of the host's directory listing: '?' matches one
// character, '*' a run of characters, anything else itself (case matters);
// a '*' that ends the pattern needs at least one character, so "ab*" takes
// "abc" but not "ab". Called by the listing's answer handler for every name
// the peer sends; runs in time linear in the name for a given pattern, never
// backtracking more than to the last star.
#pragma once

// True when name passes pattern; a null or empty pattern passes every name.
bool TesselMatchFilter(const char *name, const char *pattern);
