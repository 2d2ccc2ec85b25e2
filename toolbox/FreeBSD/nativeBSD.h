// nativeBSD: the FreeBSD build's own partition enumeration and wiper steps,
// over the records, space query and Tcl commands shared with the Linux form
// (toolbox/partition, toolbox/wiper). The names live in namespace nativeBSD
// so that both forms build, and are tested, side by side.
// Callers: the partition Tcl commands when the FreeBSD forms are selected.
// Never: continue a step on a state it does not understand (fatal
// assertion), or leave wiper files open after an error.
#pragma once

#include "toolbox/partition.h"
#include "toolbox/wiper.h"

namespace nativeBSD {

// Every mounted file system, classified, in mount order; nullptr after a
// message on standard error.
Partition_List *Partition_Open();

// As the Linux step, with a 22 MiB reserve and files of 2 GiB.
const char *Wiper_Step(Wiper_State *state, unsigned *progress);
void Wiper_FreeState(Wiper_State *state);
const char *Wiper_Abort(Wiper_State *state);

// A file at this size takes no more blocks.
bool FileFull(uint64_t written);

}  // namespace nativeBSD
