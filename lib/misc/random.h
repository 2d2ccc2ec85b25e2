// Random bytes from the operating system's generator, for names that must
// not be guessed (the private temporary directory). Never falls back to a
// weaker source: a failure is reported to the caller.
#pragma once

#include <cstddef>

// Fills buffer with count bytes from "/dev/urandom"; false on any failure.
bool Random_Crypto(size_t count, void *buffer);
