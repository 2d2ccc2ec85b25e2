// Reading and writing values through a context: path resolution (links and
// one-of branches), typed gets and sets, subtree unsets, existence and
// equality tests and waiting for a value, plus the masking of secrets in the
// engine's log lines. Called by every database user; writes outside a
// transaction commit at once, inside one they are only staged.
#pragma once

#include "vmdb/vmdbint.h"
