// Debug: the toolbox's debug log. Off unless an embedding program turns it
// on; then each text goes unchanged to standard error and, when a debug file
// is set, is appended there with the tick count in front.
// Callers: every toolbox module for its diagnostic lines.
// Never: write anything while off.
#pragma once

void Debug_SetEnabled(bool enabled);
// Sets the debug file (the path is borrowed) and turns the log on.
void Debug_SetFile(const char *path);
bool Debug_IsEnabled();
void Debug_Printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Debug_AppendToFile(const char *text);
