// The channel's register usage: ecx = 30 | sub-command << 16; the channel id
// in edx's high half and the two cookies in esi/edi; the host's status in
// ecx's high half (ebx's after a block transfer).
#include "toolbox/guestchannel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "toolbox/handle.h"
#include "toolbox/hostport.h"
#include "toolbox/tbcommands.h"
#include "toolbox/tcltext.h"

namespace {

// A send is one SendSize followed by a SendPayload for each four bytes; a receive is ReceiveSize,
// the ReceivePayload calls and a closing ReceiveStatus. A block transfer takes the place of the
// payload calls in both directions.
enum : uint16_t {
  kSubOpen = 0,
  kSubSendSize = 1,
  kSubSendPayload = 2,
  kSubReceiveSize = 3,
  kSubReceivePayload = 4,
  kSubReceiveStatus = 5,
  kSubClose = 6,
};

// These are bits, tested one by one: a size reply can carry success together with data or block.
// Restart is looked at only when success is missing.
enum : uint32_t {
  kStatusSuccess = 0x0001,
  kStatusData = 0x0002,
  kStatusRestart = 0x0010,
  kStatusBlock = 0x0080,
};

// Builds the registers shared by the channel calls. Sub-command 3, for example, gives ecx =
// 0x0003001E. An open has no channel yet, so it passes null and leaves the id and cookies zero.
HostPort_Regs ChannelRegs(const Message_Channel *ch, uint16_t sub) {
  HostPort_Regs regs;
  memset(&regs, 0, sizeof regs);
  regs.ecx = kHostPortMessage | (static_cast<uint32_t>(sub) << 16);
  if (ch) {
    regs.edx = static_cast<uint32_t>(ch->id) << 16;
    regs.esi = ch->cookieHigh;
    regs.edi = ch->cookieLow;
  }
  return regs;
}

uint32_t Status(const HostPort_Regs &regs) { return regs.ecx >> 16; }

// One channel call; gives the host's status.
uint32_t ChannelCall(const Message_Channel *ch, uint16_t sub, uint32_t ebx,
                     HostPort_Regs *out = nullptr) {
  HostPort_Regs regs = ChannelRegs(ch, sub);
  regs.ebx = ebx;
  HostPort_Call(&regs);
  if (out) {
    *out = regs;
  }
  return Status(regs);
}

}  // namespace

Message_Channel *GuestChannel_Open(uint32_t protocol) {
  Message_Channel *ch = new Message_Channel;
  HostPort_Regs regs;
  // The first open sets the top bit of the protocol number, so 0x49435052 goes out as 0xC9435052.
  // A host that refuses it is asked again with the plain number.
  uint32_t status = ChannelCall(nullptr, kSubOpen, protocol | 0x80000000u, &regs);
  if (!(status & kStatusSuccess)) {
    status = ChannelCall(nullptr, kSubOpen, protocol, &regs);
  }
  if (!(status & kStatusSuccess)) {
    delete ch;
    return nullptr;
  }
  // The id and both cookies must be kept as the host gave them, because the later calls on this
  // channel send them back.
  ch->id = static_cast<uint16_t>(regs.edx >> 16);
  ch->cookieHigh = static_cast<uint32_t>(regs.esi);
  ch->cookieLow = static_cast<uint32_t>(regs.edi);
  return ch;
}

bool GuestChannel_Send(Message_Channel *ch, const char *bytes, size_t count) {
  // The size travels in a 32-bit register, so a longer message is refused before the host hears of
  // it.
  if (count > 0xFFFFFFFFu) {
    return false;
  }
  uint32_t n = static_cast<uint32_t>(count);
// A restart sends the whole message again from its size; nothing of the earlier attempt is kept.
restart:
  uint32_t status = ChannelCall(ch, kSubSendSize, n);
  if (!(status & kStatusSuccess)) {
    return false;
  }
  if (status & kStatusBlock) {
    // An empty message is complete once its size is accepted, so no block call is made for it.
    if (n == 0) {
      return true;
    }
    HostPort_Regs regs;
    memset(&regs, 0, sizeof regs);
    regs.ebx = 0x00010000u;
    regs.ecx = n;
    regs.edx = static_cast<uint32_t>(ch->id) << 16;
    // The block call needs esi for the source address, so the high cookie moves to ebp. On a
    // receive edi holds the destination, and there it is the low cookie that moves.
    regs.esi = reinterpret_cast<uintptr_t>(bytes);
    regs.edi = ch->cookieLow;
    regs.ebp = ch->cookieHigh;
    HostPort_SendBlock(&regs);
    uint32_t blockStatus = regs.ebx >> 16;
    if (blockStatus & kStatusSuccess) {
      return true;
    }
    if (blockStatus & kStatusRestart) {
      goto restart;
    }
    return false;
  }
  // The last piece is padded with zeros: 6 bytes go out as one piece of 4 and one of 2 bytes plus
  // two zeros. The host knows the true length from the size call.
  for (uint32_t off = 0; off < n; off += 4) {
    uint32_t piece = 0;
    memcpy(&piece, bytes + off, n - off < 4 ? n - off : 4);
    uint32_t st = ChannelCall(ch, kSubSendPayload, piece);
    if (!(st & kStatusSuccess)) {
      if (st & kStatusRestart) {
        goto restart;
      }
      return false;
    }
  }
  return true;
}

// Asks for the size, fetches the bytes into the channel's buffer and confirms them with
// ReceiveStatus. The caller's outputs are set only on success. A restart at a later stage goes
// back to the size call, as the size may then differ.
bool GuestChannel_Receive(Message_Channel *ch, const char **message, size_t *size) {
  uint64_t remaining = 0;
restart:
  HostPort_Regs regs;
  uint32_t status = ChannelCall(ch, kSubReceiveSize, 0, &regs);
  if (!(status & kStatusSuccess)) {
    return false;
  }
  if (!(status & kStatusData)) {
    *message = ch->buffer ? ch->buffer : "";
    if (ch->buffer) {
      ch->buffer[0] = '\0';
    }
    *size = 0;
    return true;
  }
  // A size reply must carry 1 in edx's high half, a payload reply 2.
  if ((regs.edx >> 16) != 1) {
    return false;
  }
  // Held in 64 bits so that s + 1 cannot wrap, even for an announced size of 0xFFFFFFFF.
  uint64_t s = regs.ebx;
  // Set before the limit check, so that the report for an oversized message finds it nonzero.
  remaining = s;
  if (s > kGuestChannelMaxMessage) {
    goto report;
  }
  // The buffer only grows, and has one byte more than the message for the NUL: 5 bytes need 6.
  // When realloc fails the old buffer is untouched and still belongs to the channel.
  if (s + 1 > ch->bufferSize) {
    char *grown = static_cast<char *>(realloc(ch->buffer, s + 1));
    if (!grown) {
      goto report;
    }
    ch->buffer = grown;
    ch->bufferSize = static_cast<uint32_t>(s + 1);
  }
  // A size of 0 takes the other branch, where the loop does not run, and still goes on to the
  // ReceiveStatus call.
  if ((status & kStatusBlock) && s > 0) {
    HostPort_Regs block;
    memset(&block, 0, sizeof block);
    block.ebx = 0x00010000u;
    block.ecx = static_cast<uint32_t>(s);
    block.edx = static_cast<uint32_t>(ch->id) << 16;
    block.esi = ch->cookieHigh;
    block.edi = reinterpret_cast<uintptr_t>(ch->buffer);
    block.ebp = ch->cookieLow;
    HostPort_ReceiveBlock(&block);
    uint32_t blockStatus = block.ebx >> 16;
    if (!(blockStatus & kStatusSuccess)) {
      if (blockStatus & kStatusRestart) {
        goto restart;
      }
      goto report;
    }
  } else {
    uint64_t off = 0;
    while (remaining > 0) {
      HostPort_Regs piece;
      uint32_t st = ChannelCall(ch, kSubReceivePayload, 1, &piece);
      if (!(st & kStatusSuccess)) {
        if (st & kStatusRestart) {
          goto restart;
        }
        goto report;
      }
      if ((piece.edx >> 16) != 2) {
        goto report;
      }
      // The last piece may be short: of 6 bytes the second call yields 2, and the rest of ebx is
      // ignored so that the copy stays inside the buffer.
      size_t take = remaining < 4 ? static_cast<size_t>(remaining) : 4;
      memcpy(ch->buffer + off, &piece.ebx, take);
      off += take;
      remaining -= take;
    }
  }
  ch->buffer[s] = '\0';
  {
    // The message counts as received only when the host accepts this call.
    uint32_t st = ChannelCall(ch, kSubReceiveStatus, 1);
    if (st & kStatusSuccess) {
      *message = ch->buffer;
      *size = static_cast<size_t>(s);
      return true;
    }
    if (st & kStatusRestart) {
      goto restart;
    }
  }
report:
  // The failure report passes 0 where the normal calls pass 1. An oversized message is reported as
  // ReceivePayload, because its bytes are still owed; a piecewise transfer that took all its bytes
  // is reported as ReceiveStatus.
  ChannelCall(ch, remaining != 0 ? kSubReceivePayload : kSubReceiveStatus, 0);
  return false;
}

bool GuestChannel_Close(Message_Channel *ch) {
  // The record is freed only after the host agrees, so a refused close can be tried again with the
  // same id and cookies.
  if (!(ChannelCall(ch, kSubClose, 0) & kStatusSuccess)) {
    return false;
  }
  GuestChannelRelease(ch);
  return true;
}

void GuestChannelRelease(Message_Channel *ch) {
  free(ch->buffer);
  delete ch;
}

// The Tcl commands.

static int SetError(Tcl_Interp *interp, const char *text) {
  // TCL_STATIC stores the pointer without a copy, so the text must outlive the result; the callers
  // pass literals.
  Tcl_SetResult(interp, const_cast<char *>(text), TCL_STATIC);
  return TCL_ERROR;
}

static Message_Channel *ChannelArg(const char *text) {
  return static_cast<Message_Channel *>(Handle_Lookup(kMessageChannelType, text));
}

int Message_OpenCmd(ClientData, Tcl_Interp *interp, int argc, const char **argv) {
  if (argc != 2) {
    return SetError(interp, "Invalid number of arguments");
  }
  // "%i": decimal, 0x-hexadecimal or 0-octal, read from the front.
  const char *text = argv[1];
  char *end = nullptr;
  errno = 0;
  long long value = strtoll(text, &end, 0);
  // Only a text with no number at its front is refused; what follows the number is ignored.
  if (end == text) {
    return SetError(interp, "Invalid 1st argument");
  }
  Message_Channel *ch = GuestChannel_Open(static_cast<uint32_t>(value));
  // A refused open is no Tcl error: the script gets the handle with id 0, which Handle_Lookup
  // later turns down.
  if (ch) {
    Handle_Register(kMessageChannelType, ch);
  }
  std::string handle = Handle_Format(kMessageChannelType, ch);
  Tcl_SetResult(interp, const_cast<char *>(handle.c_str()), TCL_VOLATILE);
  return TCL_OK;
}

int Message_SendCmd(ClientData, Tcl_Interp *interp, int argc, const char **argv) {
  if (argc != 3) {
    return SetError(interp, "Invalid number of arguments");
  }
  Message_Channel *ch = ChannelArg(argv[1]);
  if (!ch) {
    return SetError(interp, "Invalid 1st argument");
  }
  // The argument is the name of the variable that holds the message, not the message itself.
  const char *value = Tcl_GetVar2(interp, argv[2], nullptr, TCL_LEAVE_ERR_MSG);
  if (!value) {
    return TCL_ERROR;
  }
  std::string bytes = TclText_ToHost(value);
  bool ok = GuestChannel_Send(ch, bytes.c_str(), strlen(bytes.c_str()));
  // The host's refusal is the result "0" with TCL_OK; a Tcl error is kept for bad arguments and an
  // unreadable variable.
  Tcl_SetResult(interp, const_cast<char *>(ok ? "1" : "0"), TCL_STATIC);
  return TCL_OK;
}

int Message_ReceiveCmd(ClientData, Tcl_Interp *interp, int argc, const char **argv) {
  if (argc != 3) {
    return SetError(interp, "Invalid number of arguments");
  }
  Message_Channel *ch = ChannelArg(argv[1]);
  if (!ch) {
    return SetError(interp, "Invalid 1st argument");
  }
  const char *message = nullptr;
  size_t size = 0;
  if (!GuestChannel_Receive(ch, &message, &size)) {
    Tcl_SetResult(interp, const_cast<char *>("0"), TCL_STATIC);
    return TCL_OK;
  }
  // Copied out of the channel's buffer, which the next receive overwrites.
  std::string text = TclText_FromHost(message, size);
  if (!Tcl_SetVar2(interp, argv[2], nullptr, text.c_str(), TCL_LEAVE_ERR_MSG)) {
    return TCL_ERROR;
  }
  Tcl_SetResult(interp, const_cast<char *>("1"), TCL_STATIC);
  return TCL_OK;
}

int Message_CloseCmd(ClientData, Tcl_Interp *interp, int argc, const char **argv) {
  if (argc != 2) {
    return SetError(interp, "Invalid number of arguments");
  }
  Message_Channel *ch = ChannelArg(argv[1]);
  if (!ch) {
    return SetError(interp, "Invalid 1st argument");
  }
  // A refused close leaves the handle registered, so the script can still use it.
  if (!GuestChannel_Close(ch)) {
    Tcl_SetResult(interp, const_cast<char *>("0"), TCL_STATIC);
    return TCL_OK;
  }
  // The record is gone; its address only names the registry entry.
  Handle_Unregister(kMessageChannelType, ch);
  Tcl_SetResult(interp, const_cast<char *>("1"), TCL_STATIC);
  return TCL_OK;
}
