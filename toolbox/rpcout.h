// RpcOut and Rpci: the RPCI request protocol in native code. The guest sends
// one request text on an RPCI channel and the host answers "1 <reply>"
// (success) or "0 <reply>" (failure).
// Callers: the one-shot request helpers of GuestApp.
// Never: accept a reply that does not begin with "1 " or "0 ".
#pragma once

#include <cstddef>

#include "toolbox/guestchannel.h"

struct RpcOut {
  Message_Channel *channel;
};

RpcOut *RpcOut_Construct();
void RpcOut_Destruct(RpcOut *out);
bool RpcOut_Open(RpcOut *out);
// The reply (after "1 " or "0 ") is borrowed from the channel until its next
// use; on a transfer or format failure it is a fixed error text.
bool RpcOut_Request(RpcOut *out, const char *request, size_t length, const char **reply,
                    size_t *replyLength);
bool RpcOut_Close(RpcOut *out);

// One whole request on a channel of its own. The formatted request gets one
// blank appended when it holds none. Where asked, gives a new copy of the
// reply (free()d by the caller) and its length.
bool Rpci_SendRequest(char **reply, size_t *replyLength, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The same for request bytes, sent as they are.
bool Rpci_SendRequestLen(char **reply, size_t *replyLength, const char *request, size_t length);
