// PartitionCmds: the seven Tcl commands of the Shrink panel (Partition_Open,
// Partition_Split, Partition_Prop, Partition_Close, Wiper_Start, Wiper_Next,
// Wiper_Cancel) over the partition and wiper modules, with their records
// behind per-type handles; and the one point where the Linux or the FreeBSD
// forms of enumeration and steps are chosen.
// Callers: the command table (ToolboxCommands_Register), tests.
// Never: hand a script an address, or reach a record whose handle is gone.
#pragma once

#include "toolbox/partition.h"
#include "toolbox/wiper.h"

// The pieces that differ between the two systems.
struct PartitionForms {
  Partition_List *(*open)();
  const char *(*step)(Wiper_State *state, unsigned *progress);
  const char *(*abort)(Wiper_State *state);
};

// The forms of this system (FreeBSD's on FreeBSD, Linux's elsewhere).
const PartitionForms &PartitionCmds_Forms();

// Internal seam: run the commands over the FreeBSD forms (true) or this
// system's own (false).
void PartitionCmdsUseBsdForms(bool bsd);
