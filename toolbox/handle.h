// Handle: the per-type registry of live records behind the handles that the
// Tcl commands give to scripts ("<type>_p_0x" and eight upper-case hex
// digits). A handle names an id in the registry, never an address, so a
// script can only ever reach a record that is still registered under the
// type it names.
// Callers: the Tcl command modules (message channels, partitions, wipers).
// Never: turn text into a pointer, or find a record of another type.
#pragma once

#include <cstdint>
#include <string>

// Registers a live record under a type (e.g. "Message_Channel") and returns
// its id (never 0). Registering a record twice gives its first id.
uint32_t Handle_Register(const char *type, void *record);

// Forgets a record; later lookups of its id find nothing. Ids are not reused.
void Handle_Unregister(const char *type, void *record);

// The handle text of a record: "<type>_p_0x%08X" with its id, or with 0 when
// the record is none or not registered.
std::string Handle_Format(const char *type, const void *record);

// The record a handle text names, or none when the text is not
// "<type>_p_0x" followed by one to eight hex digits, or names no live record
// of that type.
void *Handle_Lookup(const char *type, const char *text);
