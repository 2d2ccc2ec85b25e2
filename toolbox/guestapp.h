// GuestApp: small guest helpers. One-shot RPCI requests (each on a channel
// of its own), the tools version, the output of a shell command and the
// guest's primary IP address.
// Callers: native code that talks to the host without the scripts (the
// scripts send the same requests themselves).
// Never: run a command that is not the fixed one of its helper.
#pragma once

#include <cstdint>

constexpr uint32_t kToolsVersion = 5190;

bool GuestApp_SetOption(const char *option, const char *oldValue, const char *newValue);
bool GuestApp_Log(const char *text);
bool GuestApp_CheckUnifiedLoop(const char *appName);
bool GuestApp_CheckPtrGrabNotification(const char *text);
bool GuestApp_SetToolsVersion();
bool GuestApp_SendF();
uint32_t GuestApp_GetToolsVersion();

// The command's output with the line ends taken out, or none when it cannot
// be run or its output cannot be read. free() the result.
char *GuestApp_GetCommandOutput(const char *command);
// The third word (split at blanks and colons) of the address line of eth0,
// or none. free() the result.
char *GuestApp_GetIpAddress();
// The same split, on a given text (the command's output).
char *GuestAppIpFromOutput(const char *output);
