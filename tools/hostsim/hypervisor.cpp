/*
 * Plays the host end of the guest call port on simulated registers: Call answers one register
 * command, while SendBlock and ReceiveBlock move a message body in one step. Command 30 goes on to
 * Message, which opens a channel, takes a size and then data words, and hands a reply back the
 * same way. Whether the body comes by words or as a block, Deliver logs it and sets up the reply,
 * so both paths share one channel state. Clipboard and file copy positions also last between
 * calls, so the order of those commands matters.
 */
#include "hypervisor.h"

#include <cerrno>
#include <cstring>

namespace hostsim {

namespace {

// Bytes past the end count as zero: "abcde" read at 4 gives 0x65. The uint8_t step keeps a byte of
// 0x80 or more from sign-extending over the higher ones.
uint32_t Word(const std::string &bytes, size_t pos) {
  uint32_t w = 0;
  for (size_t i = 0; i < 4 && pos + i < bytes.size(); ++i) {
    w |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[pos + i])) << (8 * i);
  }
  return w;
}

void SetStatus(Regs &regs, uint32_t status) { regs.ecx = (regs.ecx & 0xFFFF) | (status << 16); }

void SetEdxHigh(Regs &regs, uint16_t high) {
  regs.edx = (regs.edx & 0xFFFF) | (static_cast<uint32_t>(high) << 16);
}

}  // namespace

std::string Hypervisor::ReplyTo(const std::string &request) const {
  // The first matching prefix wins, so a longer prefix must stand before a shorter one that it
  // begins with.
  for (const auto &r : rpciReplies) {
    if (request.compare(0, r.first.size(), r.first) == 0) {
      return r.second;
    }
  }
  return rpciDefaultReply;
}

void Hypervisor::Record(Op op, const Regs &in, const Regs &out, std::string payload) {
  if (record) {
    calls.push_back(CallRecord{op, in, out, std::move(payload)});
  }
}

// Fires once: the match disarms the fault, so the guest's retry goes through. Callers raise
// faultCounter_ first, which makes 1 the first counted call.
bool Hypervisor::FaultRestart() {
  if (restartAtCall > 0 && faultCounter_ == restartAtCall) {
    restartAtCall = 0;
    return true;
  }
  return false;
}

bool Hypervisor::FaultWrongEdx() {
  if (wrongEdxAtCall > 0 && faultCounter_ == wrongEdxAtCall) {
    wrongEdxAtCall = 0;
    return true;
  }
  return false;
}

void Hypervisor::Call(Regs &regs) {
  Regs in = regs;
  if (regs.eax != kMagic || (regs.edx & 0xFFFF) != 0x5658) {
    Record(Op::Call, in, regs);
    return;
  }
  switch (regs.ecx & 0xFFFF) {
    case 4: {
      int16_t x = grabbed ? pointerX : static_cast<int16_t>(-100);
      // The casts through uint16_t stop a negative y from filling the x half with ones: x 5 and y
      // -1 give 0x0005FFFF.
      regs.eax = (static_cast<uint32_t>(static_cast<uint16_t>(x)) << 16) |
                 static_cast<uint16_t>(pointerY);
      break;
    }
    case 5:
      pointerX = static_cast<int16_t>(regs.ebx >> 16);
      pointerY = static_cast<int16_t>(regs.ebx & 0xFFFF);
      break;
    case 6:
      regs.eax = static_cast<uint32_t>(
          clipboardLength.value_or(static_cast<int32_t>(hostClipboard.size())));
      // Asking for the length rewinds the reader, so the command 7 calls that follow start at the
      // first byte.
      clipPos_ = 0;
      break;
    case 7:
      regs.eax = Word(hostClipboard, clipPos_);
      clipPos_ += 4;
      break;
    case 8:
      guestClipboardLength = regs.ebx;
      guestClipboard.clear();
      break;
    case 9:
      // The announced length cuts off the padding of the last word: of 5 bytes, the second call
      // adds only one.
      for (int i = 0; i < 4 && guestClipboard.size() < guestClipboardLength; ++i) {
        guestClipboard.push_back(static_cast<char>((regs.ebx >> (8 * i)) & 0xFF));
      }
      break;
    case 10:
      if (!versionAnswers) {
        regs.eax = 0xFFFFFFFFu;
        break;
      }
      regs.eax = version;
      regs.ebx = magicEcho ? kMagic : ~kMagic;
      regs.ecx = product;
      break;
    case 11: {
      uint32_t index = regs.ebx >> 16, offset = regs.ebx & 0xFFFF;
      // ebx holds the device index above and a byte offset into a 40-byte record below: name at 0,
      // id at 32, connected flag at 36. So 0x00010020 reads the id of devices[1].
      if (index >= devices.size() || offset > 36 || offset % 4 != 0) {
        regs.eax = 0;
        break;
      }
      std::string rec(40, '\0');
      const Device &d = devices[index];
      memcpy(&rec[0], d.name.data(), std::min<size_t>(d.name.size(), 32));
      memcpy(&rec[32], &d.id, 4);
      rec[36] = d.connected ? 1 : 0;
      regs.ebx = Word(rec, offset);
      regs.eax = 1;
      break;
    }
    case 12: {
      int32_t id = static_cast<int32_t>(regs.ebx & 0xFFFF);
      regs.eax = 0;
      for (Device &d : devices) {
        if (d.id == id && !refuseDeviceState) {
          d.connected = (regs.ebx & 0x80000000u) != 0;
          regs.eax = 1;
        }
      }
      break;
    }
    case 13:
      regs.eax = guiOptions;
      break;
    case 14:
      lastSetGuiOptions = regs.ebx;
      break;
    case 21: {
      uint8_t byte = static_cast<uint8_t>(regs.ebx);
      int32_t answer = 0;
      // 0xFF starts a new name from Idle or in the middle of the data, but inside a name it is an
      // ordinary byte.
      if (copyState_ != CopyState::Name && byte == 0xFF) {
        copyState_ = CopyState::Name;
        copyName_.clear();
      } else if (copyState_ == CopyState::Name) {
        if (byte != 0) {
          copyName_.push_back(static_cast<char>(byte));
        } else if (hostFileErrors.count(copyName_)) {
          answer = -hostFileErrors[copyName_];
          copyState_ = CopyState::Idle;
        } else if (hostFiles.count(copyName_)) {
          copyData_ = hostFiles[copyName_];
          copyPos_ = 0;
          copyState_ = CopyState::Data;
        } else {
          answer = -ENOENT;
          copyState_ = CopyState::Idle;
        }
      } else if (copyState_ == CopyState::Data) {
        // Tested before the end of the data, so it can also replace the end answer. With 3 set,
        // three bytes go out and the fourth request gets -EIO.
        if (hostFileErrorAtByte && copyPos_ == static_cast<size_t>(*hostFileErrorAtByte)) {
          answer = -EIO;
          copyState_ = CopyState::Idle;
        } else if (copyPos_ < copyData_.size()) {
          answer = static_cast<uint8_t>(copyData_[copyPos_++]);
        } else {
          answer = -29;
          copyState_ = CopyState::Idle;
        }
      } else {
        answer = -EINVAL;
      }
      regs.eax = static_cast<uint32_t>(answer);
      break;
    }
    case 30:
      Message(regs);
      break;
    default:
      break;
  }
  Record(Op::Call, in, regs);
}

Hypervisor::Channel *Hypervisor::Find(const Regs &regs, uint16_t *id) {
  *id = static_cast<uint16_t>(regs.edx >> 16);
  auto it = channels_.find(*id);
  if (it == channels_.end()) {
    return nullptr;
  }
  return &it->second;
}

void Hypervisor::Deliver(Channel &ch) {
  // The size is used up here, so further data words are refused until sub-command 1 announces a
  // new message.
  ch.sizeKnown = false;
  if (ch.protocol == kRpci) {
    rpciRequests.push_back(ch.in);
    ch.reply = ReplyTo(ch.in);
    ch.hasReply = true;
  } else if (ch.protocol == kTclo) {
    // Each message, even an empty one, fetches the next queued command; with none queued, the size
    // query answers 0 without kStData.
    tcloResults.push_back(ch.in);
    if (!tcloCommands.empty()) {
      ch.reply = tcloCommands.front();
      tcloCommands.pop_front();
      ch.hasReply = true;
    } else {
      ch.hasReply = false;
    }
  } else {
    otherMessages.push_back(ch.in);
  }
  ch.replyPos = 0;
  ch.replySizeSent = false;
  ch.in.clear();
}

void Hypervisor::Message(Regs &regs) {
  uint16_t sub = static_cast<uint16_t>(regs.ecx >> 16);
  if (sub == 0) {
    bool highBit = (regs.ebx & 0x80000000u) != 0;
    if ((highBit && !acceptHighBitOpen) || channels_.size() >= channelLimit) {
      SetStatus(regs, 0);
      return;
    }
    // The lowest free id is taken, so ids are reused after a close, but the cookies move on with
    // each open. The first channel gets 0x1000 and 0x5A5A1001.
    uint16_t id = 0;
    while (channels_.count(id)) ++id;
    Channel ch;
    ch.protocol = regs.ebx & 0x7FFFFFFFu;
    ch.cookieHigh = nextCookie_++;
    ch.cookieLow = nextCookie_++ ^ 0x5A5A0000u;
    channels_[id] = ch;
    SetEdxHigh(regs, id);
    regs.esi = ch.cookieHigh;
    regs.edi = ch.cookieLow;
    SetStatus(regs, kStSuccess);
    return;
  }
  uint16_t id;
  Channel *ch = Find(regs, &id);
  if (!ch || regs.esi != ch->cookieHigh || regs.edi != ch->cookieLow) {
    SetStatus(regs, 0);
    return;
  }
  ++faultCounter_;
  // Opening is not counted; closing is counted but never answered with a restart. A partial
  // message is dropped, while reply and hasReply stay, so the guest can ask for the reply's size
  // again.
  if (sub >= 1 && sub <= 5 && FaultRestart()) {
    ch->sizeKnown = false;
    ch->in.clear();
    ch->replyPos = 0;
    ch->replySizeSent = false;
    SetStatus(regs, kStRestart);
    return;
  }
  switch (sub) {
    case 1:
      ch->in.clear();
      ch->inSize = regs.ebx;
      ch->sizeKnown = true;
      SetStatus(regs, kStSuccess | (blockSupport ? kStBlock : 0));
      if (ch->inSize == 0) {
        Deliver(*ch);
      }
      break;
    case 2:
      if (!ch->sizeKnown) {
        SetStatus(regs, 0);
        break;
      }
      for (int i = 0; i < 4 && ch->in.size() < ch->inSize; ++i) {
        ch->in.push_back(static_cast<char>((regs.ebx >> (8 * i)) & 0xFF));
      }
      if (ch->in.size() == ch->inSize) {
        Deliver(*ch);
      }
      SetStatus(regs, kStSuccess);
      break;
    case 3:
      // edx brings the channel id in and takes an answer code out (1 here, 2 for data), so the
      // guest must reload the id before its next call.
      SetEdxHigh(regs, FaultWrongEdx() ? 7 : 1);
      if (!ch->hasReply) {
        regs.ebx = 0;
        SetStatus(regs, kStSuccess);
        break;
      }
      regs.ebx = forceReplySize ? static_cast<uint32_t>(*forceReplySize)
                                : static_cast<uint32_t>(ch->reply.size());
      ch->replyPos = 0;
      ch->replySizeSent = true;
      SetStatus(regs, kStSuccess | kStData | (blockSupport ? kStBlock : 0));
      break;
    case 4:
      if (regs.ebx == 0) {
        ch->hasReply = false;  // the guest gave up on this message
        SetStatus(regs, kStSuccess);
        break;
      }
      if (!ch->replySizeSent) {
        SetStatus(regs, 0);
        break;
      }
      regs.ebx = Word(ch->reply, ch->replyPos);
      ch->replyPos += 4;
      SetEdxHigh(regs, FaultWrongEdx() ? 3 : 2);
      SetStatus(regs, kStSuccess);
      break;
    case 5:
      if (regs.ebx == 1 && failReceiveStatus) {
        SetStatus(regs, 0);
        break;
      }
      ch->hasReply = false;
      ch->replySizeSent = false;
      SetStatus(regs, kStSuccess);
      break;
    case 6:
      if (refuseClose) {
        SetStatus(regs, 0);
        break;
      }
      channels_.erase(id);
      SetStatus(regs, kStSuccess);
      break;
    default:
      SetStatus(regs, 0);
      break;
  }
}

void Hypervisor::SendBlock(Regs &regs, const uint8_t *data) {
  Regs in = regs;
  // Copied before the checks, so a refused block is still recorded with its bytes; data must hold
  // ecx bytes either way.
  std::string payload(reinterpret_cast<const char *>(data), regs.ecx);
  uint16_t id;
  Channel *ch = Find(regs, &id);
  uint32_t status = 0;
  // esi points at the buffer here, so the cookies sit in edi (low) and ebp (high); ReceiveBlock,
  // with edi taken, has them in esi (high) and ebp (low). One block must carry the whole announced
  // size.
  if (regs.eax == kMagic && (regs.edx & 0xFFFF) == 0x5659 && ch && regs.ebx == 0x00010000u &&
      regs.edi == ch->cookieLow && regs.ebp == ch->cookieHigh && ch->sizeKnown &&
      regs.ecx == ch->inSize) {
    ++faultCounter_;
    if (FaultRestart()) {
      ch->sizeKnown = false;
      status = kStRestart;
    } else {
      ch->in = payload;
      Deliver(*ch);
      status = kStSuccess;
    }
  }
  // The pointer advances and the count drops to zero even when the block is refused; only the
  // status in ebx tells the outcome.
  regs.esi += regs.ecx;
  regs.ecx = 0;
  regs.ebx = status << 16;
  Record(Op::SendBlock, in, regs, payload);
}

void Hypervisor::ReceiveBlock(Regs &regs, uint8_t *out) {
  Regs in = regs;
  uint16_t id;
  Channel *ch = Find(regs, &id);
  uint32_t status = 0;
  std::string payload;
  if (regs.eax == kMagic && (regs.edx & 0xFFFF) == 0x5659 && ch && regs.ebx == 0x00010000u &&
      regs.esi == ch->cookieHigh && regs.ebp == ch->cookieLow && ch->replySizeSent) {
    ++faultCounter_;
    if (FaultRestart()) {
      ch->replySizeSent = false;
      status = kStRestart;
    } else {
      // Starts at the reply's first byte whatever replyPos is. A smaller ecx cuts the reply short,
      // a larger one is filled up with zeros.
      payload = ch->reply.substr(0, regs.ecx);
      payload.resize(regs.ecx, '\0');
      memcpy(out, payload.data(), payload.size());
      status = kStSuccess;
    }
  }
  regs.edi += regs.ecx;
  regs.ecx = 0;
  regs.ebx = status << 16;
  Record(Op::ReceiveBlock, in, regs, payload);
}

}  // namespace hostsim
