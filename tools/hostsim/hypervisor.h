// hostsim::Hypervisor: a simulated hypervisor side of the guest-to-host call
// port, written from the port's register protocol. It answers the commands
// the toolbox uses (version, pointer, clipboard, devices, GUI options, host
// file copy, message channels with RPCI and TCLO), injects faults, and
// records every call so tests can assert the exact register traffic.
// Users: the toolbox's tests (in process and through trap-and-emulate) and
// the hostsim program (over a socket).
// Never: share code with the toolbox; everything here comes from the wire.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hostsim {

struct Regs {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  uint64_t esi = 0, edi = 0;
  uint32_t ebp = 0;
};

enum class Op { Call, SendBlock, ReceiveBlock };

struct CallRecord {
  Op op;
  Regs in;
  Regs out;
  std::string payload;  // bytes moved by a block transfer
};

struct Device {
  std::string name;  // at most 31 bytes are kept in the record
  int32_t id = 0;
  bool connected = false;
};

constexpr uint32_t kMagic = 0x4F524B68;
constexpr uint32_t kRpci = 0x49435052;
constexpr uint32_t kTclo = 0x4f4c4354;

class Hypervisor {
 public:
  // Version query (command 10).
  bool versionAnswers = true;
  uint32_t version = 6;
  uint32_t product = 2;
  bool magicEcho = true;  // false: ebx comes back wrong
  // Pointer (commands 4, 5).
  bool grabbed = true;
  int16_t pointerX = 0, pointerY = 0;
  // Clipboard (6..9): the host's text, or a forced length answer.
  std::string hostClipboard;
  std::optional<int32_t> clipboardLength;
  std::string guestClipboard;
  uint32_t guestClipboardLength = 0;
  // Devices (11, 12).
  std::vector<Device> devices;
  bool refuseDeviceState = false;
  // GUI options (13, 14).
  uint32_t guiOptions = 0;
  std::optional<uint32_t> lastSetGuiOptions;
  // Host files for the byte copy (21): content, or an errno answered at the
  // end of the name.
  std::map<std::string, std::string> hostFiles;
  std::map<std::string, int> hostFileErrors;
  std::optional<int> hostFileErrorAtByte;  // error -5 after this many bytes
  // Message channels (30).
  bool blockSupport = true;
  bool acceptHighBitOpen = true;
  size_t channelLimit = 8;
  std::vector<std::pair<std::string, std::string>> rpciReplies;  // prefix -> reply
  std::string rpciDefaultReply = "1 ";
  std::deque<std::string> tcloCommands;
  std::vector<std::string> rpciRequests;  // every request an RPCI channel took
  std::vector<std::string> tcloResults;   // every message a TCLO channel took
  std::vector<std::string> otherMessages;  // messages on other protocols
  std::optional<uint64_t> forceReplySize;  // announce this size instead
  // Faults on message-channel calls, counted from 1 over every sub-command
  // and block call after the fault was armed (0: off).
  int restartAtCall = 0;
  int wrongEdxAtCall = 0;
  bool refuseClose = false;
  bool failReceiveStatus = false;  // sub-command 5 answers failure
  // Recording.
  bool record = true;
  std::vector<CallRecord> calls;

  void ArmRestart(int k) { restartAtCall = k; faultCounter_ = 0; }
  void ArmWrongEdx(int k) { wrongEdxAtCall = k; faultCounter_ = 0; }
  size_t OpenChannels() const { return channels_.size(); }

  void Call(Regs &regs);
  // data holds ecx bytes (the guest's buffer at esi).
  void SendBlock(Regs &regs, const uint8_t *data);
  // out has room for ecx bytes (the guest's buffer at edi).
  void ReceiveBlock(Regs &regs, uint8_t *out);

  std::string ReplyTo(const std::string &request) const;

 private:
  struct Channel {
    uint32_t protocol = 0;
    uint32_t cookieHigh = 0, cookieLow = 0;
    // Guest to host.
    bool sizeKnown = false;
    uint32_t inSize = 0;
    std::string in;
    // Host to guest.
    bool hasReply = false;
    std::string reply;
    size_t replyPos = 0;
    bool replySizeSent = false;
  };

  void Message(Regs &regs);
  Channel *Find(const Regs &regs, uint16_t *id);
  void Deliver(Channel &ch);
  bool FaultRestart();
  bool FaultWrongEdx();
  void Record(Op op, const Regs &in, const Regs &out, std::string payload = {});

  std::map<uint16_t, Channel> channels_;
  uint32_t nextCookie_ = 0x1000;
  int faultCounter_ = 0;
  // Clipboard read position; host-file copy state.
  size_t clipPos_ = 0;
  enum class CopyState { Idle, Name, Data } copyState_ = CopyState::Idle;
  std::string copyName_, copyData_;
  size_t copyPos_ = 0;
};

// Status bits of the message channel.
constexpr uint32_t kStSuccess = 0x0001;
constexpr uint32_t kStData = 0x0002;
constexpr uint32_t kStRestart = 0x0010;
constexpr uint32_t kStBlock = 0x0080;

}  // namespace hostsim
