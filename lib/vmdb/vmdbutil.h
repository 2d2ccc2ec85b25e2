// Utilities built on the context operations: comparing and copying the
// typed values of a subtree between two contexts, the answer text of a
// question node, a readable dump of a tree or its schema on standard
// output, and two path tests. Used by the bridge (the subtree copy) and by
// people debugging a database; nothing here takes a lock of its own beyond
// what the context operations take.
#pragma once

// The operations are declared in vmdb.h.
#include "vmdb/vmdb.h"
