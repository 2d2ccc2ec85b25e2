// Schema nodes: declaring, looking up, comparing and copying the nodes of a
// database's schema tree, checking values against their node's type and
// answering protection checks. Called by schema declarations, the value and
// commit code and the connection layer; a declared node is never removed.
#pragma once

#include "vmdb/vmdbint.h"
