// Transactions and commit: staging entries of a context, turning them into
// statement lists, validating a list against the store (versions, schema,
// protection, types, access policy, mounts) and applying it all or nothing.
// Called by the value operations, the connection layer and database users;
// it records changes for callbacks but never delivers them.
#pragma once

#include "vmdb/vmdbint.h"
