#include "control.h"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace hostsim {

std::string ToHex(const std::string &bytes) {
  if (bytes.empty()) return "-";
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

bool FromHex(const std::string &hex, std::string *bytes) {
  bytes->clear();
  if (hex == "-") return true;
  if (hex.size() % 2) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char *end;
    std::string two = hex.substr(i, 2);
    long v = strtol(two.c_str(), &end, 16);
    if (*end) return false;
    bytes->push_back(static_cast<char>(v));
  }
  return true;
}

namespace {

bool Num(const std::string &s, long long *v) {
  if (s.empty()) return false;
  char *end;
  *v = strtoll(s.c_str(), &end, 0);
  return *end == '\0';
}

std::string Join(const std::vector<std::string> &items) {
  std::string out = "OK";
  for (const auto &i : items) out += " " + ToHex(i);
  return out;
}

}  // namespace

std::string Control_Apply(Hypervisor &hv, const std::string &line, bool *quit) {
  std::istringstream in(line);
  std::vector<std::string> w;
  std::string word;
  while (in >> word) w.push_back(word);
  if (w.empty()) return "ERR empty";
  const std::string &c = w[0];
  long long a = 0, b = 0, d = 0;
  std::string bytes, bytes2;
  auto argc = w.size() - 1;
  if (c == "quit") {
    *quit = true;
    return "OK";
  }
  if (c == "version" && argc == 1 && Num(w[1], &a)) {
    hv.version = static_cast<uint32_t>(a);
    hv.versionAnswers = true;
    hv.magicEcho = true;
    return "OK";
  }
  if (c == "noversion" && argc == 0) {
    hv.versionAnswers = false;
    return "OK";
  }
  if (c == "badmagic" && argc == 0) {
    hv.magicEcho = false;
    return "OK";
  }
  if (c == "product" && argc == 1 && Num(w[1], &a)) {
    hv.product = static_cast<uint32_t>(a);
    return "OK";
  }
  if (c == "pointer" && argc == 3 && Num(w[1], &a) && Num(w[2], &b) && Num(w[3], &d)) {
    hv.pointerX = static_cast<int16_t>(a);
    hv.pointerY = static_cast<int16_t>(b);
    hv.grabbed = d != 0;
    return "OK";
  }
  if (c == "clipboard" && argc == 1 && FromHex(w[1], &bytes)) {
    hv.hostClipboard = bytes;
    hv.clipboardLength.reset();
    return "OK";
  }
  if (c == "cliplen" && argc == 1 && Num(w[1], &a)) {
    hv.clipboardLength = static_cast<int32_t>(a);
    return "OK";
  }
  if (c == "guestclip" && argc == 0) return "OK " + ToHex(hv.guestClipboard);
  if (c == "device" && argc == 3 && Num(w[2], &a) && Num(w[3], &b)) {
    hv.devices.push_back(Device{w[1], static_cast<int32_t>(a), b != 0});
    return "OK";
  }
  if (c == "cleardevices" && argc == 0) {
    hv.devices.clear();
    return "OK";
  }
  if (c == "devices" && argc == 0) {
    std::string out = "OK";
    for (const auto &dv : hv.devices) {
      out += " " + dv.name + ":" + std::to_string(dv.id) + ":" + (dv.connected ? "1" : "0");
    }
    return out;
  }
  if (c == "gui" && argc == 1 && Num(w[1], &a)) {
    hv.guiOptions = static_cast<uint32_t>(a);
    return "OK";
  }
  if (c == "lastgui" && argc == 0) {
    return hv.lastSetGuiOptions ? "OK " + std::to_string(*hv.lastSetGuiOptions) : "OK none";
  }
  if (c == "hostfile" && argc == 2 && FromHex(w[2], &bytes)) {
    hv.hostFiles[w[1]] = bytes;
    return "OK";
  }
  if (c == "hostfileerr" && argc == 2 && Num(w[2], &a)) {
    hv.hostFileErrors[w[1]] = static_cast<int>(a);
    return "OK";
  }
  if (c == "block" && argc == 1 && Num(w[1], &a)) {
    hv.blockSupport = a != 0;
    return "OK";
  }
  if (c == "restart" && argc == 1 && Num(w[1], &a)) {
    hv.ArmRestart(static_cast<int>(a));
    return "OK";
  }
  if (c == "wrongedx" && argc == 1 && Num(w[1], &a)) {
    hv.ArmWrongEdx(static_cast<int>(a));
    return "OK";
  }
  if (c == "refuseclose" && argc == 1 && Num(w[1], &a)) {
    hv.refuseClose = a != 0;
    return "OK";
  }
  if (c == "limit" && argc == 1 && Num(w[1], &a)) {
    hv.channelLimit = static_cast<size_t>(a);
    return "OK";
  }
  if (c == "rpcireply" && argc == 2 && FromHex(w[1], &bytes) && FromHex(w[2], &bytes2)) {
    hv.rpciReplies.emplace_back(bytes, bytes2);
    return "OK";
  }
  if (c == "tclo" && argc == 1 && FromHex(w[1], &bytes)) {
    hv.tcloCommands.push_back(bytes);
    return "OK";
  }
  if (c == "rpci" && argc == 0) return Join(hv.rpciRequests);
  if (c == "tcloresults" && argc == 0) return Join(hv.tcloResults);
  if (c == "calls" && argc == 0) return "OK " + std::to_string(hv.calls.size());
  if (c == "channels" && argc == 0) return "OK " + std::to_string(hv.OpenChannels());
  return "ERR unknown or malformed command";
}

}  // namespace hostsim
