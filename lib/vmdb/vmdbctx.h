// Contexts: a client's handle on a database with its current path, options,
// poll registration and the context state it keeps in the database heap.
// Called by every database user; it never delivers updates itself, and a
// context freed during its own delivery is freed by that delivery.
#pragma once

#include "vmdb/vmdbint.h"
