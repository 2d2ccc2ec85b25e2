// HostCmds: the Tcl commands for the host's pointer, clipboard, GUI options
// and removable devices, the guest's X pointer, the effective user id, host
// file copy, the build string and the notices, the claim that keeps one
// toolbox per display; and the clipboard operations under them.
// Callers: the scripts (main window, pointer and clipboard loop).
// Never: trust a host length or name beyond the buffers that hold them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kClipboardBufferSize = 65440;
// The largest clipboard length taken: rounded up to 4 plus the NUL fits.
constexpr int32_t kClipboardMaxLength = 65436;
constexpr size_t kDeviceListSize = 1024;
// cphost gives up past this many bytes.
constexpr size_t kCphostMaxBytes = 16u << 20;

bool Clipboard_HostHasText();
bool Clipboard_GetFromHost();
// The text read by the last successful Clipboard_GetFromHost.
const char *Clipboard_Text();
void Clipboard_SendToHost(const char *text);
// Test seam: forgets the stored length (as at start).
void ClipboardReset();
