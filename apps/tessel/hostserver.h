// The host-server client of host mode: reaches the legacy host server over
// the -H descriptor during the database set-up, writes its list of virtual
// machines with their display names into the database, says farewell and
// closes the link. Called by the start-up sequence when no virtual machine
// is named, before the database is published; the list is never refreshed.
// Failing to reach the server only leaves the list empty.
#pragma once

#include <string>
#include <vector>

#include "vmdb/vmdb.h"

// The host-mode step of the database set-up: false (after telling the user
// why) when the server could not be reached or listed nothing usable; the
// set-up goes on either way.
bool TesselConnectServer();

// Writes one element /vm/#<id>/ per machine, the id made from its
// configuration path and the host UUID: host, cfgPath and the display name
// (names[k] belongs to paths[k]). The first failing write stops the list
// (logged) and is the result; else the last write's result.
VmdbResult Tessel_PopulateVMList(const std::vector<std::string> &paths,
                                 const std::vector<std::string> &names);
