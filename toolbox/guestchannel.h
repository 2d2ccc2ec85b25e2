// GuestChannel: the message channel over command 30 of the call port. It
// carries whole messages between guest and host for a protocol number
// (RPCI requests, TCLO commands), piecewise or in one block transfer, and
// follows the host's restart requests. The Tcl commands Message_Open, _Send,
// _Receive and _Close give scripts the same operations through handles.
// Callers: RpcOut/RpcIn and the scripts.
// Never: interleave two transfers on one channel, trust a host size beyond
// kGuestChannelMaxMessage, or log.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kGuestChannelRpci = 0x49435052;
constexpr uint32_t kGuestChannelTclo = 0x4f4c4354;
// The largest message a receive accepts; a larger announced size fails the
// receive (with the failure report to the host) instead of being allocated.
constexpr uint64_t kGuestChannelMaxMessage = 1u << 20;

struct Message_Channel {
  uint16_t id = 0;
  char *buffer = nullptr;
  uint32_t bufferSize = 0;
  uint32_t cookieHigh = 0;
  uint32_t cookieLow = 0;
};

// A new channel, or none when the host refused both opens.
Message_Channel *GuestChannel_Open(uint32_t protocol);
// True when the host took the whole message.
bool GuestChannel_Send(Message_Channel *channel, const char *bytes, size_t count);
// On success gives the message (the channel's buffer, NUL-terminated, valid
// until the next receive or the close) and its size, 0 when none waited.
bool GuestChannel_Receive(Message_Channel *channel, const char **message, size_t *size);
// On success frees the channel; on failure it stays open and owned.
bool GuestChannel_Close(Message_Channel *channel);
// Frees the guest's record of a channel whose close the host refused, for an
// owner that drops its reference anyway (no call to the host).
void GuestChannelRelease(Message_Channel *channel);

// Handle type of the Tcl commands.
constexpr const char *kMessageChannelType = "Message_Channel";
