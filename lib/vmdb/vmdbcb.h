// Callback registrations of contexts and the delivery of the changes a
// commit recorded for them: registering and unregistering, notification
// under the database lock, and delivery from the event loop through each
// context's wait-queue registration. The committing code calls only the
// notification; update callbacks run from delivery, never from a commit.
#pragma once

// The public operations are declared in vmdb.h and the internal ones
// (VmdbCtxAddRegistration, VmdbCtxRemoveRegistration, VmdbDbNotify,
// VmdbDbWakeCtx, VmdbCtxWakeCb) in vmdbint.h.
#include "vmdb/vmdb.h"
#include "vmdb/vmdbint.h"
