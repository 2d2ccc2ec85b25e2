// Random bytes from the operating system's generator, for names that must
// not be guessed (the private temporary directory) and the database's index
// seed. Never falls back to a weaker source: a failure is reported to the
// caller.
#pragma once

#include <cstddef>

// Fills buffer with count bytes from "/dev/urandom"; false on any failure,
// with errno saying why (ENODATA when the source ended before count bytes).
bool Random_Crypto(size_t count, void *buffer);

// Test seam: the source read instead of "/dev/urandom" (null: that again).
void RandomSetSourceForTest(const char *path);
