/*
 * Sends requests to the host over an RPCI channel and splits each answer into a status and a text.
 * The RpcOut functions are the single steps, in the order construct, open, request, close,
 * destruct. The Rpci functions build the request text and leave the whole sequence to
 * RpciExchange, which uses a fresh channel each time and copies the reply out before that channel
 * closes.
 */
#include "toolbox/rpcout.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "toolbox/debug.h"

RpcOut *RpcOut_Construct() {
  RpcOut *out = new (std::nothrow) RpcOut;
  if (out) {
    // Null means not open. RpcOut_Close then has nothing to do, which lets RpciExchange call it
    // after a failed open as well.
    out->channel = nullptr;
  }
  return out;
}

// Does not close the channel, so RpcOut_Close has to come first.
void RpcOut_Destruct(RpcOut *out) { delete out; }

bool RpcOut_Open(RpcOut *out) {
  out->channel = GuestChannel_Open(kGuestChannelRpci);
  if (!out->channel) {
    Debug_Printf("RpcOut: couldn't open channel with RPCI protocol\n");
    return false;
  }
  return true;
}

// Stores the pointer without copying, so the text must outlive the caller's use of it; the calls
// below pass literals.
static bool RpcOutFail(const char *text, const char **reply, size_t *replyLength) {
  *reply = text;
  *replyLength = strlen(text);
  return false;
}

bool RpcOut_Request(RpcOut *out, const char *request, size_t length, const char **reply,
                    size_t *replyLength) {
  if (!GuestChannel_Send(out->channel, request, length)) {
    return RpcOutFail("RpcOut: Unable to send the RPCI command", reply, replyLength);
  }
  const char *message;
  size_t size;
  if (!GuestChannel_Receive(out->channel, &message, &size)) {
    return RpcOutFail("RpcOut: Unable to receive the result of the RPCI command", reply,
                      replyLength);
  }
  // The size test comes first so that both header bytes exist. "1 ok" gives true and "ok", "1 "
  // gives true and an empty reply, and "1" or "10" is refused.
  if (size < 2 || (message[0] != '1' && message[0] != '0') || message[1] != ' ') {
    return RpcOutFail("RpcOut: Invalid format for the result of the RPCI command", reply,
                      replyLength);
  }
  *reply = message + 2;
  *replyLength = size - 2;
  // False stands for the host's own "0 " answer as well as for the failures above; only the reply
  // text tells them apart.
  return message[0] == '1';
}

bool RpcOut_Close(RpcOut *out) {
  if (!out->channel) {
    return true;
  }
  bool ok = GuestChannel_Close(out->channel);
  if (!ok) {
    Debug_Printf("RpcOut: couldn't close channel\n");
    // The reference is dropped either way; keep no record nobody can reach.
    GuestChannelRelease(out->channel);
  }
  out->channel = nullptr;
  return ok;
}

// The exchange shared by both entry points; the request is sent as given.
static bool RpciExchange(char **reply, size_t *replyLength, const std::string &request) {
  const char *text;
  size_t textLength;
  bool status = false;
  std::string failure;
  RpcOut *out = RpcOut_Construct();
  if (!out) {
    failure = "Unable to create the RpcOut object";
  } else if (!RpcOut_Open(out)) {
    failure = "Unable to open the communication channel";
  }
  std::string replyText;
  // An empty failure text means the channel is open; otherwise the text itself becomes the reply.
  if (failure.empty()) {
    status = RpcOut_Request(out, request.data(), request.size(), &text, &textLength);
    // Copied now because the reply is borrowed from the channel, which is closed below.
    replyText.assign(text, textLength);
  } else {
    replyText = failure;
  }
  Debug_Printf("Rpci: Sent request='%s', reply='%s', len=%d, status=%d\n", request.c_str(),
               replyText.c_str(), static_cast<int>(replyText.size()), status);
  if (out) {
    // The channel may have been lost after a successful exchange.
    if (!RpcOut_Close(out) && status) {
      // Replaces the host's reply. An exchange that had already failed keeps its first error text.
      replyText = "Unable to close the communication channel";
      Debug_Printf("Rpci: unable to close the communication channel\n");
      status = false;
    }
    RpcOut_Destruct(out);
  }
  // The extra byte holds a closing NUL that the length does not count. If malloc fails, the
  // pointer is null while length and status are still given, so a caller has to test the pointer
  // too.
  if (reply) {
    *reply = static_cast<char *>(malloc(replyText.size() + 1));
    if (*reply) {
      memcpy(*reply, replyText.data(), replyText.size());
      (*reply)[replyText.size()] = '\0';
    }
  }
  if (replyLength) {
    *replyLength = replyText.size();
  }
  return status;
}

bool Rpci_SendRequest(char **reply, size_t *replyLength, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char *formatted = nullptr;
  int n = vasprintf(&formatted, fmt, args);
  va_end(args);
  // After a failure the contents of the output pointer are undefined, so it is not freed here.
  if (n < 0) {
    const std::string failure = "Unable to format request string";
    Debug_Printf("Rpci: Sent request='%s', reply='%s', len=%d, status=%d\n", "",
                 failure.c_str(), static_cast<int>(failure.size()), 0);
    if (reply) {
      *reply = strdup(failure.c_str());
    }
    if (replyLength) {
      *replyLength = failure.size();
    }
    return false;
  }
  std::string request(formatted, static_cast<size_t>(n));
  free(formatted);
  // The request "ping" goes out as "ping ", while "set a" is left alone.
  if (request.find(' ') == std::string::npos) {
    request.push_back(' ');
  }
  Debug_Printf("Rpci: Sending request='%s'\n", request.c_str());
  return RpciExchange(reply, replyLength, request);
}

// The explicit length lets NUL bytes inside the request reach the channel, though the debug line
// stops at the first one.
bool Rpci_SendRequestLen(char **reply, size_t *replyLength, const char *request, size_t length) {
  std::string text(request, length);
  Debug_Printf("Rpci: Sending request='%s'\n", text.c_str());
  return RpciExchange(reply, replyLength, text);
}
