/*
 * Runs one end of the legacy wire protocol on its own thread, over a plain descriptor or the
 * accepting side of TLS. Callers put bytes in outq_ and write to the wake pipe; Run polls,
 * FlushSome writes the queue out, and DoRead feeds the frame reader, answers calls that a rule
 * covers and leaves other frames in inbox_, where Expect finds them. mu_ guards the queue, the
 * inbox, the rules and the transcript, while ssl_, outDone_ and reader_ belong to the thread until
 * the destructor has joined it.
 */
#include "rawpeer.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ipcwire {

RawPeer::RawPeer(int fd, const TLS *tls) : fd_(fd) {
  if (pipe(wake_) != 0) abort();
  if (tls != nullptr) {
    tls_ = true;
    tlsFiles_ = *tls;
  }
  // Started last, since Run reads the wake pipe, tls_ and tlsFiles_ without a lock.
  thread_ = std::thread([this] { Run(); });
}

RawPeer::~RawPeer() {
  // Set before the wake byte is written, so that the loop, once woken, sees it at its next check.
  stop_ = true;
  char c = 0;
  (void)!write(wake_[1], &c, 1);
  // The thread uses ssl_ and fd_ without a lock, so nothing may be freed or closed before it has
  // ended.
  thread_.join();
  if (ssl_ != nullptr) SSL_free(static_cast<SSL *>(ssl_));
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX *>(ctx_));
  close(wake_[0]);
  close(wake_[1]);
  if (fd_ >= 0) close(fd_);
}

void RawPeer::SetAnswer(int number, Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[number] = std::move(answer);
}

void RawPeer::Note(const std::string &line) {
  std::lock_guard<std::mutex> lock(mu_);
  transcript_.push_back(line);
}

void RawPeer::Queue(std::string bytes, bool byteAtATime) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    outq_.emplace_back(std::move(bytes), byteAtATime);
  }
  // A sleeping poll did not ask for POLLOUT; without this byte it would notice the new output only
  // after its 200 ms.
  char c = 0;
  (void)!write(wake_[1], &c, 1);
}

bool RawPeer::FlushSome() {
  for (;;) {
    std::string chunk;
    bool single;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (outq_.empty()) return true;
      chunk = outq_.front().first;
      single = outq_.front().second;
    }
    // outDone_ counts what has gone out of the front entry: with 60 of 100 bytes written, the next
    // write starts at offset 60 with 40 left.
    size_t n = single ? 1 : chunk.size() - outDone_;
    ssize_t r;
    if (ssl_ != nullptr) {
      r = SSL_write(static_cast<SSL *>(ssl_), chunk.data() + outDone_, static_cast<int>(n));
      if (r <= 0) {
        int e = SSL_get_error(static_cast<SSL *>(ssl_), static_cast<int>(r));
        // A link that takes nothing now has not failed: the entry stays in front and a later turn
        // goes on from outDone_.
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
      }
    } else {
      r = write(fd_, chunk.data() + outDone_, n);
      if (r < 0) return errno == EINTR || errno == EAGAIN;
    }
    outDone_ += static_cast<size_t>(r);
    if (outDone_ == chunk.size()) {
      std::lock_guard<std::mutex> lock(mu_);
      outq_.pop_front();
      outDone_ = 0;
    }
    if (single) return true;  // one byte per turn of the loop
  }
}

void RawPeer::Send(const std::string &bytes, bool byteAtATime) {
  char line[64];
  snprintf(line, sizeof line, "send %zu bytes", bytes.size());
  Note(line);
  Queue(bytes, byteAtATime);
}

uint32_t RawPeer::SendMessage(int number, const std::string &payload, int16_t pri) {
  Header h;
  h.seq = nextSeq_++;
  h.type = static_cast<uint16_t>(number);
  h.pri = pri;
  char line[64];
  snprintf(line, sizeof line, "send msg %d seq %u", number, h.seq);
  Note(line);
  Queue(EncodeFrame(h, payload), false);
  return h.seq;
}

void RawPeer::SendReply(const Frame &request, const std::string &payload) {
  Header h = request.header;
  // The copied header keeps the request's seq and pri; type 0x0005 becomes 0x8005.
  h.type |= kReplyBit;
  char line[64];
  snprintf(line, sizeof line, "send reply %d seq %u", request.Number(), h.seq);
  Note(line);
  Queue(EncodeFrame(h, payload), false);
}

// Takes the oldest match and leaves the other frames for later calls. pred runs with mu_ held, so
// it must not call methods that lock it, such as InboxSize.
bool RawPeer::Expect(const std::function<bool(const Frame &)> &pred, int timeoutMs, Frame *out) {
  std::unique_lock<std::mutex> lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    for (size_t i = 0; i < inbox_.size(); i++) {
      if (pred(inbox_[i])) {
        if (out != nullptr) *out = inbox_[i];
        inbox_.erase(inbox_.begin() + static_cast<long>(i));
        return true;
      }
    }
    // A frame can come in between the time-out and the relocking of mu_, hence one last scan
    // before giving up.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (size_t i = 0; i < inbox_.size(); i++) {
        if (pred(inbox_[i])) {
          if (out != nullptr) *out = inbox_[i];
          inbox_.erase(inbox_.begin() + static_cast<long>(i));
          return true;
        }
      }
      return false;
    }
  }
}

bool RawPeer::ExpectNumber(int number, int timeoutMs, Frame *out) {
  return Expect([number](const Frame &f) { return f.Number() == number && !f.IsReply(); },
                timeoutMs, out);
}

bool RawPeer::WaitClosed(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return closed_.load(); });
}

void RawPeer::PauseReading(bool pause) {
  paused_ = pause;
  char c = 0;
  (void)!write(wake_[1], &c, 1);
}

void RawPeer::Close() {
  // Only shuts the link down: the descriptor stays valid for the thread that polls it, and the
  // destructor closes it.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

std::vector<std::string> RawPeer::Transcript() const {
  std::lock_guard<std::mutex> lock(mu_);
  return transcript_;
}

size_t RawPeer::InboxSize() const {
  std::lock_guard<std::mutex> lock(mu_);
  return inbox_.size();
}

bool RawPeer::DoRead() {
  char buf[65536];
  ssize_t n;
  if (ssl_ != nullptr) {
    n = SSL_read(static_cast<SSL *>(ssl_), buf, sizeof buf);
    if (n <= 0) {
      int e = SSL_get_error(static_cast<SSL *>(ssl_), static_cast<int>(n));
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
      return false;
    }
  } else {
    n = read(fd_, buf, sizeof buf);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
  }
  reader_.Feed(buf, static_cast<size_t>(n));
  Frame f;
  FrameReader::Result r;
  // One read can bring several frames or just a piece of one; the reader keeps the rest for the
  // next call.
  while ((r = reader_.Next(&f)) == FrameReader::kFrame) {
    char line[96];
    snprintf(line, sizeof line, "recv %s %d seq %u len %u", f.IsReply() ? "reply" : "msg",
             f.Number(), f.header.seq, f.header.length);
    Note(line);
    Answer answer;
    {
      // The rule is copied and then run without the lock, so an answer may itself call Send or
      // SetAnswer.
      std::lock_guard<std::mutex> lock(mu_);
      auto it = answers_.find(f.Number());
      if (!f.IsReply() && it != answers_.end()) answer = it->second;
    }
    std::optional<std::string> reply;
    if (answer) reply = answer(f);
    if (reply) {
      SendReply(f, *reply);
    } else {
      std::lock_guard<std::mutex> lock(mu_);
      inbox_.push_back(f);
      cv_.notify_all();
    }
  }
  return r != FrameReader::kTooLong;
}

void RawPeer::Run() {
  if (tls_) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    ctx_ = ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    bool ok = SSL_CTX_use_certificate_file(ctx, tlsFiles_.cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx, tlsFiles_.key.c_str(), SSL_FILETYPE_PEM) == 1;
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd_);
    ssl_ = ssl;
    // The descriptor is blocking here: the handshake simply waits.
    if (!ok || SSL_accept(ssl) != 1) {
      tlsFailed_ = true;
      ERR_clear_error();
      SSL_free(ssl);
      // Cleared so that the destructor does not free it again.
      ssl_ = nullptr;
      closed_ = true;
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
      return;
    }
  }
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  if (ssl_ != nullptr) {
    // FlushSome copies the entry on each pass, so a retried SSL_write gets the same bytes at
    // another address, which OpenSSL refuses without the moving-buffer mode.
    SSL_set_mode(static_cast<SSL *>(ssl_),
                 SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  while (!stop_) {
    bool haveOut;
    {
      std::lock_guard<std::mutex> lock(mu_);
      haveOut = !outq_.empty();
    }
    // POLLOUT is asked for only with output waiting; an idle link is usually writable and would
    // keep poll from sleeping.
    short events = static_cast<short>((paused_ ? 0 : POLLIN) | (haveOut ? POLLOUT : 0));
    struct pollfd p[2] = {{fd_, events, 0}, {wake_[0], POLLIN, 0}};
    // Bytes that OpenSSL has already taken off the descriptor do not wake poll, so they are read
    // without polling.
    bool pending = ssl_ != nullptr && SSL_pending(static_cast<SSL *>(ssl_)) > 0 && !paused_;
    int n = pending ? 1 : poll(p, 2, 200);
    if (n < 0 && errno != EINTR) break;
    if (p[1].revents & POLLIN) {
      char c[16];
      (void)!read(wake_[0], c, sizeof c);
    }
    if (haveOut && (p[0].revents & POLLOUT) && !FlushSome()) {
      closed_ = true;
      // Note locks mu_, which is not recursive, so it has to come before the lock below.
      Note("closed");
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
      break;
    }
    if (!paused_ && (pending || (p[0].revents & (POLLIN | POLLHUP | POLLERR)))) {
      if (!DoRead()) {
        closed_ = true;
        Note("closed");
        std::lock_guard<std::mutex> lock(mu_);
        cv_.notify_all();
        break;
      }
    }
  }
}

}  // namespace ipcwire
