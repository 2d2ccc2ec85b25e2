/*
 * Sends one-shot requests to the host and finds the guest's IP address. The request helpers format
 * one line through Rpci_SendRequest and hand back its success flag. The address lookup runs a
 * shell pipeline, joins the lines it prints into one text and cuts the third word out of it; a
 * null from one step ends the lookup with null.
 */
#include "toolbox/guestapp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "misc/textline.h"
#include "misc/util.h"
#include "runtime/panic.h"
#include "toolbox/debug.h"
#include "toolbox/rpcout.h"

bool GuestApp_SetOption(const char *option, const char *oldValue, const char *newValue) {
  return Rpci_SendRequest(nullptr, nullptr, "ork.set_option %s %s %s", option, oldValue,
                          newValue);
}

bool GuestApp_Log(const char *text) {
  return Rpci_SendRequest(nullptr, nullptr, "log %s: %s", "toolbox", text);
}

bool GuestApp_CheckUnifiedLoop(const char *appName) {
  // Without a name the request goes out with no argument at all, since a null must not reach the
  // %s.
  bool status = appName ? Rpci_SendRequest(nullptr, nullptr, "ork.capability.unified_loop %s",
                                           appName)
                        : Rpci_SendRequest(nullptr, nullptr, "ork.capability.unified_loop");
  Debug_Printf("Unified loop capability is %d for '%s'\n", status, appName ? appName : "(null)");
  return status;
}

bool GuestApp_CheckPtrGrabNotification(const char *text) {
  return Rpci_SendRequest(nullptr, nullptr, "ork.capability.ptr_grab_notification %s", text);
}

bool GuestApp_SetToolsVersion() {
  Debug_Printf("Setting tools version to '%u'\n", kToolsVersion);
  return Rpci_SendRequest(nullptr, nullptr, "tools.set.version %u", kToolsVersion);
}

bool GuestApp_SendF() { return Rpci_SendRequest(nullptr, nullptr, "f "); }

uint32_t GuestApp_GetToolsVersion() { return kToolsVersion; }

char *GuestApp_GetCommandOutput(const char *command) {
  FILE *pipe = popen(command, "r");
  if (!pipe) {
    Debug_Printf("Unable to get output of command \"%s\"\n", command);
    return nullptr;
  }
  std::string out;
  bool failed = false;
  for (;;) {
    char *line = nullptr;
    size_t length = 0;
    int r = File_ReadTextLine(pipe, &line, &length);
    // 2 hands over a line that is freed here, 1 is the normal end and 0 a read error.
    if (r == 2) {
      out.append(line, length);
      free(line);
    } else if (r == 1) {
      break;
    } else if (r == 0) {
      failed = true;
      break;
    } else {
      Panic_Exit("NOT_IMPLEMENTED %s:%d\n", "F(6004)", __LINE__);
    }
  }
  // Closed after a read error too, so the shell is waited for; the partial text is then dropped.
  pclose(pipe);
  return failed ? nullptr : strdup(out.c_str());
}

char *GuestAppIpFromOutput(const char *output) {
  int index = 0;
  char *word = nullptr;
  // From a line that starts with "inet addr:" the words are inet, addr and then the address. Each
  // pass frees the word before it, so the caller owns just the third.
  for (int i = 0; i < 3; ++i) {
    free(word);
    word = Util_NextToken(&index, output, " :");
    if (!word) {
      return nullptr;
    }
  }
  return word;
}

char *GuestApp_GetIpAddress() {
  // LANG=C keeps ifconfig's labels untranslated, so that grep can match them.
  char *output = GuestApp_GetCommandOutput("export LANG=C; ifconfig eth0 | grep 'inet addr'");
  if (!output) {
    return nullptr;
  }
  char *ip = GuestAppIpFromOutput(output);
  free(output);
  return ip;
}
