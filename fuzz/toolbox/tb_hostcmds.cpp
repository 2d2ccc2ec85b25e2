// The toolbox's Tcl commands over what the host answers: the input sets up
// a simulated host (pointer, GUI options, removable devices with any names
// and ids, a clipboard text and the length the host claims for it, a host
// file and the error it may fail with) and the texts a script passes back
// (GUI option words, a clipboard text). Each command's result is checked
// against that host: the device list is a Tcl list giving back every name,
// id and state (or, past the list's room, an error with the devices that
// fitted); the clipboard text is the host's bytes up to the claimed length
// and the first NUL, CR LF made LF, or an error when the length is not
// usable; the host file comes back byte for byte or as its error's text;
// the option words are those of the bits; texts sent to the host arrive as
// the same bytes.
#include <tcl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "fuzz/toolbox/tb_input.h"
#include "hypervisor.h"
#include "support/simport.h"
#include "toolbox/hostcmds.h"
#include "toolbox/tbcommands.h"
#include "toolbox/tcltext.h"

namespace {

using fuzzutil::Check;

// The GUI option words in the order getGUIState reports them, and the
// words setGUIState looks for.
struct Bit {
  const char *word;
  uint32_t bit;
};
const Bit kReported[] = {{"autograb", 0x1},     {"autorelease", 0x2}, {"autoscroll", 0x4},
                         {"copypaste", 0x10},   {"synctime", 0x400},  {"autoraise", 0x8},
                         {"noautoraise", 0x200}, {"autohide", 0x20},  {"fullscreen", 0x40},
                         {"discuropt", 0x800}};
const Bit kSettable[] = {{"autograb", 0x1},   {"autorelease", 0x2},  {"autoscroll", 0x4},
                         {"autoraise", 0x8},  {"copypaste", 0x10},   {"autohide", 0x20},
                         {"tofullscreen", 0x80}, {"towindow", 0x100}, {"synctime", 0x400}};

Tcl_Interp *Interp() {
  static Tcl_Interp *interp = [] {
    // "Too many devices" goes to standard output.
    FILE *quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    Tcl_Interp *i = Tcl_CreateInterp();
    ToolboxCommands_Register(i);
    return i;
  }();
  return interp;
}

// Runs a command with one argument given as host bytes; the code, and the
// result as host bytes.
int Run(const char *command, const std::string *arg, std::string *result) {
  Tcl_Interp *interp = Interp();
  std::string script = command;
  if (arg != nullptr) {
    std::string text = TclText_FromHost(arg->data(), arg->size());
    Tcl_SetVar2Ex(interp, "arg", nullptr,
                  Tcl_NewStringObj(text.data(), static_cast<int>(text.size())), TCL_GLOBAL_ONLY);
    script += " $arg";
  }
  int code = Tcl_Eval(interp, script.c_str());
  *result = TclText_ToHost(Tcl_GetStringResult(interp));
  return code;
}

std::vector<std::string> Split(const char *list) {
  int count = 0;
  const char **items = nullptr;
  Check(Tcl_SplitList(nullptr, list, &count, &items) == TCL_OK, "the result is a Tcl list");
  std::vector<std::string> out(items, items + count);
  Tcl_Free(reinterpret_cast<char *>(items));
  return out;
}

void CheckDevices(const hostsim::Hypervisor &hv) {
  Tcl_Interp *interp = Interp();
  int code = Tcl_Eval(interp, "getDeviceList");
  std::vector<std::string> items = Split(Tcl_GetStringResult(interp));
  if (code == TCL_OK) {
    Check(items.size() == hv.devices.size(), "one element a device");
  } else {
    Check(items.size() < hv.devices.size(), "past the room: the devices that fitted");
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const hostsim::Device &d = hv.devices[i];
    std::vector<std::string> fields = Split(items[i].c_str());
    Check(fields.size() == 3, "name, id and state");
    std::vector<std::string> name = Split(fields[0].c_str());
    std::string sent = d.name.substr(0, 32);
    sent = sent.substr(0, sent.find('\0'));
    Check(name.size() == 1 && TclText_ToHost(name[0].c_str()) == sent, "the device's name");
    Check(fields[1] == std::to_string(d.id), "the device's id");
    Check(fields[2] == (d.connected ? "1" : "0"), "the device's state");
  }
}

void CheckClipboard(const hostsim::Hypervisor &hv) {
  std::string result;
  Run("orkHasSelection", nullptr, &result);
  int code = Run("getSelection", nullptr, &result);
  int64_t length = hv.clipboardLength ? *hv.clipboardLength
                                      : static_cast<int64_t>(hv.hostClipboard.size());
  if (length < 0 || length > kClipboardMaxLength) {
    Check(code == TCL_ERROR && result.empty(), "an unusable length gives no text");
    return;
  }
  Check(code == TCL_OK, "a usable length gives the text");
  std::string bytes = hv.hostClipboard.substr(0, static_cast<size_t>(length));
  bytes = bytes.substr(0, bytes.find('\0'));
  std::string expected;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) {
      expected.push_back(bytes[i]);
    }
  }
  Check(result == expected, "the host's text, CR LF made LF");
}

std::string ErrorText(int error) {
  const char *text = strerrordesc_np(error);
  return text != nullptr ? text : "NO ERROR MSG";
}

void CheckHostFile(const hostsim::Hypervisor &hv, const std::string &name) {
  std::string result;
  int code = Run("cphost", &name, &result);
  std::string sentName = name.substr(0, name.find('\0'));
  auto error = hv.hostFileErrors.find(sentName);
  auto file = hv.hostFiles.find(sentName);
  if (error != hv.hostFileErrors.end()) {
    Check(code == TCL_ERROR && result == ErrorText(error->second), "the host's error text");
  } else if (file == hv.hostFiles.end()) {
    Check(code == TCL_ERROR && result == ErrorText(ENOENT), "a missing file's error text");
  } else if (hv.hostFileErrorAtByte &&
             *hv.hostFileErrorAtByte <= static_cast<int>(file->second.size())) {
    Check(code == TCL_ERROR && result == ErrorText(EIO), "a failing read's error text");
  } else {
    std::string content;
    for (char c : file->second) {
      if (c != '\0') content.push_back(c);
    }
    Check(code == TCL_OK && result == content, "the file's bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  SimPort port;
  hostsim::Hypervisor &hv = port.hv;
  hv.record = false;
  uint32_t flags = in.Take(1);
  hv.grabbed = flags & 1;
  hv.pointerX = static_cast<int16_t>(in.Take(2));
  hv.pointerY = static_cast<int16_t>(in.Take(2));
  hv.guiOptions = in.Take(2) & 0xFFF;
  for (uint32_t n = in.Take(1) % 48; n > 0; --n) {
    hostsim::Device d;
    d.name = in.Bytes(40);
    d.id = static_cast<int32_t>(in.Take(4));
    d.connected = in.Take(1) & 1;
    hv.devices.push_back(d);
  }
  hv.hostClipboard = in.Bytes(512);
  if (flags & 2) hv.clipboardLength = static_cast<int32_t>(in.Take(4));
  std::string fileName = in.Bytes(16);
  std::string sentName = fileName.substr(0, fileName.find('\0'));
  if (flags & 4) {
    hv.hostFileErrors[sentName] = static_cast<int>(in.Take(1) % 150) + 1;
  } else if (flags & 8) {
    hv.hostFiles[sentName] = in.Bytes(256);
    if (flags & 16) hv.hostFileErrorAtByte = static_cast<int>(in.Take(1));
  }
  std::string guiWords = in.Bytes(64);
  std::string guestText = in.Bytes(256);

  std::string result;
  Check(Run("getCursorPos", nullptr, &result) == TCL_OK &&
            result == std::to_string(hv.grabbed ? hv.pointerX : -100) + " " +
                          std::to_string(hv.pointerY),
        "the host's pointer");
  Check(Run("getGUIState", nullptr, &result) == TCL_OK, "the options read");
  std::string words;
  for (const Bit &b : kReported) {
    if (hv.guiOptions & b.bit) words += std::string(b.word) + " ";
  }
  Check(result == words, "one word a reported bit, in order");
  CheckDevices(hv);
  ClipboardReset();
  CheckClipboard(hv);
  CheckHostFile(hv, fileName);

  Check(Run("setGUIState", &guiWords, &result) == TCL_OK, "options set");
  std::string sentWords = guiWords.substr(0, guiWords.find('\0'));
  uint32_t bits = 0;
  for (const Bit &b : kSettable) {
    if (sentWords.find(b.word) != std::string::npos) bits |= b.bit;
  }
  Check(hv.lastSetGuiOptions == bits, "the bits of the words in the text");
  Check(Run("setSelection", &guestText, &result) == TCL_OK, "a text sent");
  Check(hv.guestClipboard == guestText.substr(0, guestText.find('\0')), "the bytes arrive");
  return 0;
}
