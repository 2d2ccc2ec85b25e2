// ork-sim's virtual machine configuration, product data and devices
// (--model vm): the configuration calls answered from the --config file
// kept as a SimVmConfig (reads, writes, the packed change set, the save, the
// generation), the product's version answers, the host memory answer (at
// once, late or never), the removable devices that Device_Connect connects
// (answered with GuiHost_Connect) and the host's USB devices with the
// result each connection gets.
//
// Options: --save-config FILE (where Main_SaveConfig writes the
// configuration; without it the save is only noted), --config-session (tell
// the user interface the session state once the interface is agreed, so
// that it loads the configuration), --product TEXT, --version TEXT, --build
// TEXT|null, --platform N, --memory-info MB|late:MS:MB|never, --remdev
// KEY[:connected] (a removable device registered once agreed), --usb
// ID:NAME:PORT[:RESULT] (a host USB device: id in hexadecimal, port 0 when
// not connected, the result its connection gets, 0 by default).
// Scenario lines: config-change NAME VALUE (the configuration changes
// behind the user interface's back: a new generation is announced).
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/toolargs.h"
#include "sim.h"
#include "vmconfig.h"

namespace orksim {
namespace {

// One --usb option's device. The port changes as the device is connected and disconnected, while
// the result stays what the option gave.
struct UsbDevice {
  int64_t id;
  std::string name;
  int32_t port;
  int32_t result;
};

// The one state behind this model: the option functions fill it while the command line is read,
// and the answers read and change it during the run.
struct VmConfigModel {
  SimVmConfig cfg;
  // Set once the configuration lines have gone into cfg; use Cfg() rather than cfg so that this
  // has happened.
  bool loaded = false;
  std::string saveTo;
  bool sessionAtStart = false;
  std::string product = "Pellor RAV Server";
  std::string version = "2.5.1 build-3124";
  // No value is sent as a null string, which differs from an empty build text.
  std::optional<std::string> build = std::string("build-3124");
  int32_t platform = 1;
  enum class Memory { Now, Late, Never } memory = Memory::Now;
  int32_t memoryMb = 1024;
  int memoryDelayMs = 0;
  // Key and whether it is connected, in the order of the options, which is also the order of
  // announcement.
  std::vector<std::pair<std::string, bool>> remDevs;
  std::vector<UsbDevice> usb;
};

// Built on first use, so it is ready whichever static object or function asks first.
VmConfigModel &M() {
  static VmConfigModel m;
  return m;
}

// Loads on the first call only. A second load would not bring back old values, but it would add
// every line to the saved file again.
SimVmConfig &Cfg(Sim &sim) {
  VmConfigModel &m = M();
  if (!m.loaded) {
    m.loaded = true;
    // The file was read before the run (main).
    m.cfg.LoadLines(sim.opt().configLines);
  }
  return m.cfg;
}

// A null string counts as an empty name, so the lookups need no null check of their own.
std::string Name(const Value &v) { return v.s.value_or(""); }

// ConfigGetString/Any: selector, name, default; ConfigGetPathName: default, name.
void GetString(Sim &sim, const Frame &f, int n, const std::vector<Value> &a) {
  // The name is the second argument in both layouts; just the default moves, from the third place
  // to the first. A null default is passed on as null.
  bool path = std::string(ipcwire::FindRow(n)->name) == "ConfigGetPathName";
  auto v = Cfg(sim).Get(Name(a[1]));
  sim.Reply(f, n, {Value::Str(v ? v : (path ? a[0].s : a[2].s))});
}

// Takes no default: an unset entry is answered with null.
void GetAsString(Sim &sim, const Frame &f, int n, const std::vector<Value> &a) {
  sim.Reply(f, n, {Value::Str(Cfg(sim).Get(Name(a[1])))});
}

void GetLong(Sim &sim, const Frame &f, int n, const std::vector<Value> &a) {
  // The default stands in for an unset entry only. An entry whose text is no number is answered
  // with GetInt's 0, not with the default.
  sim.Reply(f, n, {Value::Int(Cfg(sim).GetInt(Name(a[1])).value_or(static_cast<int32_t>(a[2].i)))});
}

void GetBool(Sim &sim, const Frame &f, int n, const std::vector<Value> &a) {
  // Any word GetBool does not know reads as false, even when the default is true; the default
  // serves unset entries alone.
  sim.Reply(f, n, {Value::Bool(Cfg(sim).GetBool(Name(a[1])).value_or(a[2].i != 0))});
}

void GetDouble(Sim &sim, const Frame &f, int n, const std::vector<Value> &a) {
  auto v = Cfg(sim).Get(Name(a[1]));
  // atof gives 0 for text that does not start with a number, so here too the default is for unset
  // entries only.
  sim.Reply(f, n, {Value::Double(v ? atof(v->c_str()) : a[2].f)});
}

// True both for a name never seen and for an entry that a change set has unset.
void NotSet(Sim &sim, const Frame &f, int n, const std::vector<Value> &a) {
  sim.Reply(f, n, {Value::Bool(!Cfg(sim).Get(Name(a[1])))});
}

// ConfigSet*: selector, name, value.
void Set(Sim &sim, const Frame &f, int n, const std::vector<Value> &a) {
  // Turns each kind of value into text, as the configuration stores nothing else. The value's type
  // picks out strings and doubles (0.5 is stored as 0.500000); booleans are told from whole
  // numbers by the message name. A null string is stored as empty text, so this path never unsets
  // an entry. The generation stays as it was.
  std::string msg = ipcwire::FindRow(n)->name;
  std::string text;
  if (a[2].type == 's') text = a[2].s.value_or("");
  else if (a[2].type == 'f') text = std::to_string(a[2].f);
  else if (msg == "ConfigSetBool") text = a[2].i != 0 ? "TRUE" : "FALSE";
  else text = std::to_string(a[2].i);
  Cfg(sim).Set(Name(a[1]), text);
  sim.Reply(f, n, {});
}

// Keeps the order of the change set and writes null for an unset entry, so that it differs from
// one set to empty text.
std::string ChangesJson(const std::vector<SimVmConfig::Change> &changes) {
  std::string out = "{";
  for (size_t k = 0; k < changes.size(); k++) {
    if (k) out += ",";
    out += JsonString(changes[k].name) + ":" +
           (changes[k].value ? JsonString(*changes[k].value) : std::string("null"));
  }
  return out + "}";
}

// ORK_SetConfigChanges: the generation the user interface knows, the packed
// change set.
void SetConfigChanges(Sim &sim, const Frame &, int, const std::vector<Value> &a) {
  std::vector<SimVmConfig::Change> changes;
  // A malformed set is noted and dropped whole: Unpack yields all the changes or none, so no part
  // of it is applied and the generation stays.
  if (!SimVmConfig::Unpack(a[1].blob, &changes)) {
    sim.Note("{\"dir\":\"config\",\"error\":\"malformed change set\"}");
    return;
  }
  SimVmConfig &cfg = Cfg(sim);
  cfg.Apply(changes);
  // Written after Apply, so it shows the new generation: a first change set moves it from 1 to 2.
  // The generation the sender knew is recorded beside it but not compared.
  sim.Note("{\"dir\":\"config\",\"known\":" + std::to_string(a[0].i) + ",\"changes\":" +
           ChangesJson(changes) + ",\"generation\":" + std::to_string(cfg.generation()) + "}");
  std::string said;
  for (const SimVmConfig::Change &c : changes) {
    said += " " + c.name + "=" + (c.value ? "\"" + *c.value + "\"" : std::string("(unset)"));
  }
  sim.Tell("applied" + said + "; generation " + std::to_string(cfg.generation()));
}

// Sends no reply; the outcome goes to the transcript. It is noted as not saved both when no file
// was given and when writing failed.
void SaveConfig(Sim &sim, const Frame &, int, const std::vector<Value> &) {
  const std::string &to = M().saveTo;
  bool saved = !to.empty() && Cfg(sim).Save(to);
  sim.Note(std::string("{\"dir\":\"config\",\"saved\":") + (saved ? "true" : "false") + "}");
}

void GetGeneration(Sim &sim, const Frame &f, int n, const std::vector<Value> &) {
  sim.Reply(f, n, {Value::Int(Cfg(sim).generation())});
}

void Version(Sim &sim, const Frame &f, int n, const std::vector<Value> &) {
  sim.Reply(f, n, {Value::Str(M().product), Value::Str(M().version)});
}

void VersionExtended(Sim &sim, const Frame &f, int n, const std::vector<Value> &) {
  sim.Reply(f, n, {Value::Str(M().product), Value::Str(M().version), Value::Str(M().build),
                   Value::Int(M().platform)});
}

// The host memory: the user interface hears it as a call of its own.
void MemoryInfo(Sim &sim, const Frame &, int n, const std::vector<Value> &) {
  VmConfigModel &m = M();
  if (m.memory == VmConfigModel::Memory::Never) return;
  // The condition never holds, so this waits the full delay while still serving the link. Other
  // requests can thus be answered, and change this model, before the memory answer goes out.
  if (m.memory == VmConfigModel::Memory::Late) sim.Pump(m.memoryDelayMs, [] { return false; });
  std::vector<Value> reply;
  // Each request has its own answering call, and the two differ in their number of values. The
  // wait for the reply is at most ten seconds, and its outcome is not used.
  if (std::string(ipcwire::FindRow(n)->name) == "PUI_GetMemoryInfo") {
    sim.Call("Gui_GetMemoryInfoDone", {Value::Int(m.memoryMb), Value::Int(0), Value::Int(0)}, 10000,
             &reply);
  } else {
    sim.Call("GuiHost_SetMemoryInfo", {Value::Int(m.memoryMb), Value::Int(0)}, 10000, &reply);
  }
}

// Device_Connect: key, 1 connect or 0 disconnect.
void DeviceConnect(Sim &sim, const Frame &, int, const std::vector<Value> &a) {
  std::string key = Name(a[0]);
  bool connect = a[1].i != 0;
  // A key that matches no registered device changes nothing here, yet the answer below is still
  // sent for it.
  for (auto &d : M().remDevs) {
    if (d.first == key) d.second = connect;
  }
  sim.Send("GuiHost_Connect", {Value::Str(key), Value::Str(connect ? std::optional<std::string>(
                                                                         "connected")
                                                                   : std::nullopt)});
}

void UsbEnumerate(Sim &sim, const Frame &f, int n, const std::vector<Value> &) {
  Value ids, names, ports;
  // Types and array flags are set by hand so that the reply keeps its form with no devices at all.
  // The three arrays run in parallel: index k is the same device in each.
  ids.type = 'l';
  names.type = 's';
  ports.type = 'd';
  ids.array = names.array = ports.array = true;
  for (const UsbDevice &d : M().usb) {
    ids.ints.push_back(d.id);
    names.strs.emplace_back(d.name);
    ports.ints.push_back(d.port);
  }
  sim.Reply(f, n, {ids, names, ports});
}

// Usb_ConnectDevice: connect flag, id, port; the device's result.
void UsbConnect(Sim &sim, const Frame &f, int n, const std::vector<Value> &a) {
  // The answer when no device has the id. With --usb 1a:Stick:0, a request to connect id 26 at
  // port 3 gives 0 and stores port 3; disconnecting stores 0 again. A device whose result is not 0
  // keeps its port, so a later listing shows it unchanged.
  int32_t result = 1;
  for (UsbDevice &d : M().usb) {
    if (d.id != a[1].i) continue;
    result = d.result;
    if (result == 0) d.port = a[0].i != 0 ? static_cast<int32_t>(a[2].i) : 0;
  }
  sim.Reply(f, n, {Value::Int(result)});
}

// Messages that share a function are told apart inside it by name or value type, so a new row must
// fit the argument order its function reads.
const AnswerRow kVmConfigAnswers[] = {
    {"ConfigGetString", GetString},
    {"ConfigGetAny", GetString},
    {"ConfigGetPathName", GetString},
    {"ConfigGetAsString", GetAsString},
    {"ConfigGetLong", GetLong},
    {"ConfigGetTriState", GetLong},
    {"ConfigGetBool", GetBool},
    {"ConfigGetDouble", GetDouble},
    {"ConfigNotSet", NotSet},
    {"ConfigSetString", Set},
    {"ConfigSetAny", Set},
    {"ConfigSetLong", Set},
    {"ConfigSetTriState", Set},
    {"ConfigSetBool", Set},
    {"ConfigSetDouble", Set},
    {"ORK_SetConfigChanges", SetConfigChanges},
    {"Main_SaveConfig", SaveConfig},
    {"ORK_GetConfigGeneration", GetGeneration},
    {"ORK_Version", Version},
    {"ORK_VersionExtended", VersionExtended},
    {"PUI_GetMemoryInfo", MemoryInfo},
    {"PUI_GetMemoryInfo2", MemoryInfo},
    {"Device_Connect", DeviceConnect},
    {"Usb_EnumerateDevices", UsbEnumerate},
    {"Usb_ConnectDevice", UsbConnect},
};
// Needs the array itself, not a pointer, because the macro takes the row count from its size.
ORKSIM_ANSWERS("vm", kVmConfigAnswers);

// Each device is registered before its connection is reported, and the session state goes out
// last, after all the devices.
void Agreed(Sim &sim) {
  for (const auto &d : M().remDevs) {
    sim.Send("GuiHost_RegisterConfigurableDevice", {Value::Str(d.first)});
    if (d.second) sim.Send("GuiHost_Connect", {Value::Str(d.first), Value::Str("connected")});
  }
  if (M().sessionAtStart) sim.Send("GuiHost_UpdateSessionState", {});
}
ORKSIM_AGREED("vm", Agreed);

// Apply comes before the send so that the announced generation is the new one. The value is a
// single word, since reading stops at a blank.
std::string ConfigChange(Sim &sim, std::istringstream &args) {
  std::string name, value;
  if (!(args >> name >> value)) return "config-change needs NAME VALUE";
  SimVmConfig &cfg = Cfg(sim);
  cfg.Apply({{name, value}});
  sim.Send("GuiHost_ChangeGeneration", {Value::Int(cfg.generation()), Value::Int(0)});
  return "";
}
std::string CheckConfigChange(const std::vector<std::string> &args, size_t *word) {
  // The comma stores the index of the word to blame, then returns the message. With one word given
  // the index is 1, the place of the missing value.
  if (args.size() < 2) return *word = args.size(), "missing words";
  if (args.size() > 2) return *word = 2, "one word too many";
  // A name as the configuration file writes one (ide0:0.fileName).
  *word = 0;
  const char kNameBytes[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._:-";
  // The set leaves out blanks, '=' and '#', each of which would end the name when ParseEntry reads
  // a saved file.
  if (args[0].find_first_not_of(kNameBytes) != std::string::npos) {
    return "wanted a configuration name: letters, digits, '.', '_', ':' or '-'";
  }
  return "";
}
ORKSIM_SCENARIO("config-change", "config-change NAME VALUE",
                CheckConfigChange, ConfigChange);

bool SaveTo(Options &, const char *v) {
  M().saveTo = v;
  return true;
}
bool Session(Options &, const char *) {
  M().sessionAtStart = true;
  return true;
}
bool Product(Options &, const char *v) {
  M().product = v;
  return true;
}
bool VersionText(Options &, const char *v) {
  M().version = v;
  return true;
}
bool Build(Options &, const char *v) {
  // The word null asks for a null build text, so that word cannot itself be sent as the text.
  M().build = strcmp(v, "null") == 0 ? std::nullopt : std::optional<std::string>(v);
  return true;
}
bool Platform(Options &, const char *v) {
  int p = 0;
  // Read into a local first, so a refused value leaves the platform as it was.
  if (!ToolArgs_Int(v, 1, 2, &p)) return false;
  M().platform = p;
  return true;
}
bool MemoryInfoOption(Options &, const char *v) {
  VmConfigModel &m = M();
  if (strcmp(v, "never") == 0) {
    m.memory = VmConfigModel::Memory::Never;
    return true;
  }
  std::string s = v;
  if (s.rfind("late:", 0) == 0) {
    // The search starts after the five characters of "late:". For late:500:2048 it finds the colon
    // at 8, giving a delay of 500 and 2048 MB.
    size_t colon = s.find(':', 5);
    m.memory = VmConfigModel::Memory::Late;
    // The colon is tested first, so the pieces are cut out only when there is a second colon to
    // cut at.
    return colon != std::string::npos &&
           ToolArgs_Int(s.substr(5, colon - 5), 0, 600000, &m.memoryDelayMs) &&
           ToolArgs_Int(s.substr(colon + 1), 0, INT32_MAX, &m.memoryMb);
  }
  // Puts the mode back in case an earlier option chose late or never; the last one given decides.
  m.memory = VmConfigModel::Memory::Now;
  return ToolArgs_Int(s, 0, INT32_MAX, &m.memoryMb);
}
bool RemDev(Options &, const char *v) {
  // Keys hold colons themselves ("ide1:0"): only a last word of
  // "connected" or "disconnected" is the state.
  std::string s = v;
  size_t colon = s.rfind(':');
  // For ide1:0:connected the last word is a state and the key is ide1:0. For plain ide1:0 the last
  // word is 0, so the whole text is the key and the device starts disconnected.
  std::string state = colon != std::string::npos ? s.substr(colon + 1) : "";
  bool stated = state == "connected" || state == "disconnected";
  M().remDevs.push_back({stated ? s.substr(0, colon) : s, state == "connected"});
  return true;
}
bool Usb(Options &, const char *v) {
  UsbDevice d{0, "", 0, 0};
  std::vector<std::string> parts;
  std::stringstream items(v);
  for (std::string t; std::getline(items, t, ':');) parts.push_back(t);
  // Colons separate the parts, so a name cannot hold one. The empty id has to be caught here:
  // strtoull would read it as 0 with nothing left over, and the check below would pass it.
  if (parts.size() < 3 || parts.size() > 4 || parts[0].empty() || parts[1].empty()) return false;
  char *end = nullptr;
  // Read as unsigned so that an id with its top bit set keeps its bits: 1a gives 26, and
  // ffffffffffffffff gives -1.
  d.id = static_cast<int64_t>(strtoull(parts[0].c_str(), &end, 16));
  if (*end != '\0') return false;
  d.name = parts[1];
  if (!ToolArgs_Int(parts[2], 0, INT32_MAX, &d.port)) return false;
  if (parts.size() == 4 && !ToolArgs_Int(parts[3], INT32_MIN, INT32_MAX, &d.result)) return false;
  M().usb.push_back(d);
  return true;
}
ORKSIM_OPTION("--save-config", "FILE",
              "(vm) where Main_SaveConfig writes the configuration (default: the save "
              "is only noted)",
              SaveTo);
ORKSIM_OPTION("--config-session", "",
              "(vm) tell the session state once agreed, so that the user interface "
              "loads the configuration (needed for configuration changes)",
              Session);
// The defaults quoted in these help texts are separate from the initial values in VmConfigModel,
// so a change to one needs the same change to the other.
ORKSIM_OPTION("--product", "TEXT",
              "(vm) the product name (default \"Pellor RAV Server\")",
              Product);
ORKSIM_OPTION("--version", "TEXT",
              "(vm) the product version (default \"2.5.1 build-3124\")",
              VersionText);
ORKSIM_OPTION("--build", "TEXT|null",
              "(vm) the build text (default \"build-3124\")",
              Build);
ORKSIM_OPTION("--platform", "1|2",
              "(vm) the host platform: 1 Linux, 2 Windows (default 1)",
              Platform);
ORKSIM_OPTION("--memory-info", "MB|late:MS:MB|never",
              "(vm) the host memory answer: at once, MS late, or never (default 1024)",
              MemoryInfoOption);
ORKSIM_OPTION("--remdev", "KEY[:connected]",
              "(vm) a removable device registered once agreed, e.g. ide1:0:connected "
              "(repeatable)",
              RemDev);
ORKSIM_OPTION("--usb", "ID:NAME:PORT[:RESULT]",
              "(vm) a host USB device: id in hexadecimal, port 0 when not connected, "
              "the result its connection gets (default 0) (repeatable)",
              Usb);

}  // namespace
}  // namespace orksim
