/*
 * Implements Tcl commands for what a guest shares with its host: pointer position, clipboard text,
 * GUI options, devices and file contents, along with X pointer and display commands. Most handlers
 * check the argument count, turn text into numbers or host bytes, make the host or X call and put
 * the answer in the interpreter's result. The clipboard functions share a cached length and one
 * text buffer, so asking whether the host has text also prepares the fetch that follows.
 */
#include "toolbox/hostcmds.h"

#include <X11/Xlib.h>
#include <tcl.h>
#include <tk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "toolbox/hostport.h"
#include "toolbox/tbcommands.h"
#include "toolbox/tcltext.h"
#include "toolbox/toolboxmain.h"

namespace {

// -1 means that no length has been fetched, and -2 is the host's answer when it has no text. Other
// values are the length last reported.
int32_t gClipLength = -1;
char gClipText[kClipboardBufferSize];

// The GUI option words: the order getGUIState reports them in, and the bits
// setGUIState looks for.
struct GuiWord {
  const char *word;
  uint32_t bit;
};
// The two tables differ: noautoraise, fullscreen and discuropt are only reported, while
// tofullscreen and towindow can only be set.
const GuiWord kGuiReported[] = {
    {"autograb", kGuiAutoGrab},   {"autorelease", kGuiAutoRelease}, {"autoscroll", kGuiAutoScroll},
    {"copypaste", kGuiCopyPaste}, {"synctime", kGuiSyncTime},       {"autoraise", kGuiAutoRaise},
    {"noautoraise", kGuiNoAutoRaise}, {"autohide", kGuiAutoHide},   {"fullscreen", kGuiFullScreen},
    {"discuropt", kGuiDiscurOpt},
};
const GuiWord kGuiSettable[] = {
    {"autograb", kGuiAutoGrab},       {"autorelease", kGuiAutoRelease}, {"autoscroll", kGuiAutoScroll},
    {"autoraise", kGuiAutoRaise},     {"copypaste", kGuiCopyPaste},     {"autohide", kGuiAutoHide},
    {"tofullscreen", kGuiToFullScreen}, {"towindow", kGuiToWindow},     {"synctime", kGuiSyncTime},
};

const char kAbout[] = "3.2.0 build-5190";
const char kCopyright[] = "Copyright 1998-2026 Pellor, Inc.  All rights reserved.";
const char kPatent[] = "Protected by one or more patents of Pellor, Inc.";
const char kTrademark[] =
    "Pellor and the Pellor logo are trademarks of Pellor, Inc.  Other marks and names "
    "mentioned herein may be trademarks of their respective companies.";

int Result(Tcl_Interp *interp, const char *text, int code) {
  // TCL_VOLATILE makes Tcl copy the text, so callers may pass local buffers.
  Tcl_SetResult(interp, const_cast<char *>(text), TCL_VOLATILE);
  return code;
}

// Base 0 accepts decimal, 0x-hexadecimal and 0-octal; text without a number gives 0.
long Number(const char *text) { return strtol(text, nullptr, 0); }

}  // namespace

bool Clipboard_HostHasText() {
  gClipLength = HostPort_GetSelectionLength();
  return gClipLength != -2;
}

bool Clipboard_GetFromHost() {
  // A length already fetched by Clipboard_HostHasText is used without asking again.
  if (gClipLength == -1 || gClipLength == -2) {
    gClipLength = HostPort_GetSelectionLength();
  }
  // The length comes from the host and is checked before it is used as an index.
  // kClipboardMaxLength must stay below kClipboardBufferSize to leave room for the NUL.
  if (gClipLength < 0 || gClipLength > kClipboardMaxLength) {
    return false;
  }
  if (gClipLength == 0) {
    gClipText[0] = '\0';
    return true;
  }
  HostPort_GetSelection(static_cast<uint32_t>(gClipLength), gClipText);
  gClipText[gClipLength] = '\0';
  // Turns CR LF into LF in place: "a\r\nb" becomes "a\nb", while a lone CR stays. The write
  // position never passes the read position. The text can end up shorter than gClipLength, so its
  // size must be taken with strlen.
  char *out = gClipText;
  for (const char *in = gClipText; *in; ++in) {
    if (in[0] == '\r' && in[1] == '\n') {
      continue;
    }
    *out++ = *in;
  }
  *out = '\0';
  return true;
}

const char *Clipboard_Text() { return gClipText; }

void ClipboardReset() {
  gClipLength = -1;
  gClipText[0] = '\0';
}

// Announces the length and then sends four bytes at a time, the last piece padded with zeros: 5
// bytes take two pieces. Null or empty text announces 0 and sends no piece.
void Clipboard_SendToHost(const char *text) {
  size_t length = text ? strlen(text) : 0;
  HostPort_SetSelectionLength(static_cast<uint32_t>(length));
  for (size_t off = 0; off < length; off += 4) {
    uint32_t piece = 0;
    memcpy(&piece, text + off, length - off < 4 ? length - off : 4);
    HostPort_SetSelectionPiece(piece);
  }
}

int GetCursorPosCmd(ClientData, Tcl_Interp *interp, int, const char **) {
  int16_t x, y;
  HostPort_GetPointerPos(&x, &y);
  char buf[32];
  snprintf(buf, sizeof buf, "%d %d", x, y);
  return Result(interp, buf, TCL_OK);
}

int SetCursorPosCmd(ClientData, Tcl_Interp *interp, int argc, const char **argv) {
  if (argc != 3) {
    return TCL_ERROR;
  }
  // The low 16 bits are read as a signed number, so negative positions survive: -5 is masked to
  // 0xFFFB and becomes -5 again.
  HostPort_SetPointerPos(static_cast<int16_t>(Number(argv[1]) & 0xFFFF),
                         static_cast<int16_t>(Number(argv[2]) & 0xFFFF));
  (void)interp;
  return TCL_OK;
}

int OrkHasSelectionCmd(ClientData, Tcl_Interp *, int, const char **) {
  return Clipboard_HostHasText() ? TCL_ERROR : TCL_OK;
}

int GetSelectionCmd(ClientData, Tcl_Interp *interp, int, const char **) {
  if (!Clipboard_GetFromHost()) {
    return TCL_ERROR;
  }
  TclText_SetResult(interp, gClipText, strlen(gClipText));
  return TCL_OK;
}

int SetSelectionCmd(ClientData, Tcl_Interp *, int argc, const char **argv) {
  if (argc > 2) {
    return TCL_ERROR;
  }
  if (argc == 2) {
    std::string bytes = TclText_ToHost(argv[1]);
    Clipboard_SendToHost(bytes.c_str());
  } else {
    // Called without an argument, the command announces an empty selection.
    Clipboard_SendToHost(nullptr);
  }
  return TCL_OK;
}

int GetGUIStateCmd(ClientData, Tcl_Interp *interp, int, const char **) {
  uint32_t bits = HostPort_GetGuiOptions();
  std::string out;
  for (const GuiWord &w : kGuiReported) {
    if (bits & w.bit) {
      out += w.word;
      // Each word is followed by a blank, the last one too; with no known bit set the result is
      // empty.
      out += ' ';
    }
  }
  return Result(interp, out.c_str(), TCL_OK);
}

int SetGUIStateCmd(ClientData, Tcl_Interp *, int argc, const char **argv) {
  if (argc != 2) {
    return TCL_ERROR;
  }
  // The host gets a complete new set: a settable option that the text does not mention is sent as
  // off. Order and separators do not matter, as each word is searched for in the whole text.
  uint32_t bits = 0;
  for (const GuiWord &w : kGuiSettable) {
    if (strstr(argv[1], w.word)) {
      bits |= w.bit;
    }
  }
  HostPort_SetGuiOptions(bits);
  return TCL_OK;
}

int GetDeviceListCmd(ClientData, Tcl_Interp *interp, int, const char **) {
  std::string list;
  for (uint16_t index = 0;; ++index) {
    uint8_t record[kHostPortDeviceRecordSize];
    // The host's refusal of an index ends the list.
    if (!HostPort_GetDeviceInfo(index, record)) {
      break;
    }
    // The host's name, bounded by its field, as one list element.
    const char *raw = reinterpret_cast<const char *>(record);
    // strnlen, because a name that fills its field has no NUL.
    std::string name = TclText_FromHost(raw, strnlen(raw, kHostPortDeviceNameSize));
    int flags = 0;
    // Tcl_ScanElement gives an upper bound for the quoted length, and one byte more holds the NUL.
    // The resize then cuts the string to what was written, so that a name such as "a b" becomes
    // "{a b}".
    std::string quoted(static_cast<size_t>(Tcl_ScanElement(name.c_str(), &flags)) + 1, '\0');
    quoted.resize(static_cast<size_t>(Tcl_ConvertElement(name.c_str(), &quoted[0], flags)));
    // The 30 covers the text around the name: 4 characters in front and at most 19 behind, with an
    // id of up to 11 characters. When the list is full, the devices gathered so far are returned
    // with an error.
    if (list.size() + quoted.size() + 30 >= kDeviceListSize) {
      printf("Too many devices\n");
      fflush(stdout);
      return Result(interp, list.c_str(), TCL_ERROR);
    }
    int32_t id;
    // Copied bytewise because the field may not be aligned for an int32_t. A device named floppy0
    // with id 3 and a nonzero flag byte adds "{ { floppy0 } 3 1 } ".
    memcpy(&id, record + kHostPortDeviceNameSize, 4);
    char tail[48];
    snprintf(tail, sizeof tail, " } %d %s } ", id, record[36] ? "1" : "0");
    list += "{ { " + quoted + tail;
  }
  return Result(interp, list.c_str(), TCL_OK);
}

int SetDeviceStateCmd(ClientData, Tcl_Interp *interp, int argc, const char **argv) {
  if (argc != 3) {
    return TCL_ERROR;
  }
  bool connect;
  if (strcasecmp(argv[2], "1") == 0) {
    connect = true;
  } else if (strcasecmp(argv[2], "0") == 0) {
    connect = false;
  } else {
    printf("Unexpected device state %s\n", argv[2]);
    fflush(stdout);
    return TCL_ERROR;
  }
  bool ok = HostPort_SetDeviceState(static_cast<uint16_t>(Number(argv[1]) & 0xFFFF), connect);
  // The host's verdict goes to a global Tcl variable; the return code tells only whether the
  // arguments were usable.
  Tcl_SetVar(interp, "setDeviceStateResult", ok ? "1" : "0", TCL_GLOBAL_ONLY);
  return TCL_OK;
}

int AboutCmd(ClientData, Tcl_Interp *interp, int argc, const char **) {
  if (argc != 1) {
    return TCL_ERROR;
  }
  return Result(interp, kAbout, TCL_OK);
}

static int CphostError(Tcl_Interp *interp, int32_t answer) {
  Tcl_ResetResult(interp);
  // Failures arrive as negative errno values. An answer above 255 becomes negative here, has no
  // description and gives the fallback text.
  const char *text = strerrordesc_np(-answer);
  return Result(interp, text ? text : "NO ERROR MSG", TCL_ERROR);
}

int CphostCmd(ClientData, Tcl_Interp *interp, int argc, const char **argv) {
  if (argc != 2) {
    return Result(interp, "usage: cphost filename", TCL_ERROR);
  }
  std::string name = TclText_ToHost(argv[1]);
  // This byte goes ahead of the name, and a negative answer to it ends the command before the name
  // is sent.
  int32_t answer = HostPort_CopyHostFileByte(0xFF);
  if (answer < 0) {
    return CphostError(interp, answer);
  }
  // Runs up to and including size(), so the terminating NUL is sent as well: "ab" takes three
  // calls.
  for (size_t i = 0; i <= name.size(); ++i) {
    answer = HostPort_CopyHostFileByte(static_cast<uint8_t>(name.c_str()[i]));
    if (answer < 0) {
      return CphostError(interp, answer);
    }
  }
  Tcl_ResetResult(interp);
  std::string content;
  size_t received = 0;
  for (;;) {
    answer = HostPort_CopyHostFileByte(0);
    // -29 is the normal end of the content and must be tested before the check for negative
    // answers, which would report it as an error.
    if (answer == -29) {
      break;
    }
    if (answer < 0 || answer > 255) {
      return CphostError(interp, answer);
    }
    // Counts zero bytes too, although they are dropped below, so an endless run of zeros also
    // reaches the limit.
    if (++received > kCphostMaxBytes) {
      return CphostError(interp, -EFBIG);
    }
    if (answer != 0) {
      content.push_back(static_cast<char>(answer));
    }
  }
  TclText_SetResult(interp, content);
  return TCL_OK;
}

int GetEuidCmd(ClientData, Tcl_Interp *interp, int argc, const char **) {
  if (argc != 1) {
    return Result(interp, "Invalid number of arguments", TCL_ERROR);
  }
  char buf[32];
  snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(geteuid()));
  return Result(interp, buf, TCL_OK);
}

int GetXPointerPosCmd(ClientData, Tcl_Interp *interp, int, const char **) {
  Display *display = Toolbox_XDisplay();
  if (!display) {
    return Result(interp, "no X display", TCL_ERROR);
  }
  Window rootReturn, child;
  int rootX = 0, rootY = 0, winX, winY;
  unsigned mask;
  // Only the root coordinates are used, but Xlib needs a place to store the other values too.
  XQueryPointer(display, Toolbox_XRoot(), &rootReturn, &child, &rootX, &rootY, &winX, &winY,
                &mask);
  char buf[32];
  snprintf(buf, sizeof buf, "%d %d", rootX, rootY);
  return Result(interp, buf, TCL_OK);
}

int SetXPointerPosCmd(ClientData, Tcl_Interp *interp, int argc, const char **argv) {
  if (argc != 3) {
    return TCL_ERROR;
  }
  Display *display = Toolbox_XDisplay();
  if (!display) {
    return Result(interp, "no X display", TCL_ERROR);
  }
  // With no source window and the root as destination, the numbers are absolute root coordinates,
  // not an offset from the current position.
  XWarpPointer(display, None, Toolbox_XRoot(), 0, 0, 0, 0, static_cast<int>(Number(argv[1])),
               static_cast<int>(Number(argv[2])));
  // Xlib buffers requests; without the flush the pointer might not move until some later call.
  XFlush(display);
  return TCL_OK;
}

// The selection whose owner is the toolbox running on the display.
const char kClaimSelection[] = "PELLOR_TOOLBOX";

int ClaimDisplayCmd(ClientData, Tcl_Interp *interp, int argc, const char **) {
  if (argc != 1) {
    return Result(interp, "Invalid number of arguments", TCL_ERROR);
  }
  Tk_Window main = Tk_MainWindow(interp);
  if (!main) {
    return Result(interp, "no X display", TCL_ERROR);
  }
  // The claim is held by the main window: the X server drops it when that
  // window goes, with the program or without it.
  Tk_MakeWindowExist(main);
  Display *display = Tk_Display(main);
  Window self = Tk_WindowId(main);
  Atom claim = XInternAtom(display, kClaimSelection, False);
  // Under the grab no other copy starting at the same moment can take the
  // claim between the look and the take.
  XGrabServer(display);
  Window owner = XGetSelectionOwner(display, claim);
  if (owner == None) {
    XSetSelectionOwner(display, claim, self, CurrentTime);
  }
  XUngrabServer(display);
  // The release of the grab is buffered as well, and until it is sent the server stays closed to
  // other clients.
  XFlush(display);
  // The answer is "1" also when this window already held the claim, so asking twice does no harm.
  return Result(interp, owner == None || owner == self ? "1" : "0", TCL_OK);
}

int GetCopyrightStringCmd(ClientData, Tcl_Interp *interp, int, const char **) {
  return Result(interp, kCopyright, TCL_OK);
}

int GetPatentStringCmd(ClientData, Tcl_Interp *interp, int, const char **) {
  return Result(interp, kPatent, TCL_OK);
}

int GetTrademarkStringCmd(ClientData, Tcl_Interp *interp, int, const char **) {
  return Result(interp, kTrademark, TCL_OK);
}
