// The database core: the VmdbDb handle and its header of trees, the lock,
// references and teardown, tuples and the debug settings. Its operations are
// declared in vmdb.h (public) and vmdbint.h (engine internals); it never
// delivers updates and reaches connections only through the connection seam.
#pragma once

#include "vmdb/vmdbint.h"
