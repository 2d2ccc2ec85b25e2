// RawPeer: a scriptable legacy IPC peer on one end of a descriptor, with its
// own thread and poll loop, built on the ipcwire codec. It answers calls by
// rule, records every frame it receives, sends frames with any header fields
// or raw bytes (optionally a byte at a time), and keeps a transcript. With a
// certificate and key it takes the accepting side of TLS first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipcwire.h"

namespace ipcwire {

class RawPeer {
 public:
  // Answers a received call: the reply payload, or nullopt to stay silent.
  using Answer = std::function<std::optional<std::string>(const Frame &)>;

  struct TLS {
    std::string cert;
    std::string key;
  };

  explicit RawPeer(int fd, const TLS *tls = nullptr);
  ~RawPeer();
  RawPeer(const RawPeer &) = delete;
  RawPeer &operator=(const RawPeer &) = delete;

  void SetAnswer(int number, Answer answer);
  void Send(const std::string &bytes, bool byteAtATime = false);
  // Sends a request; returns its seq.
  uint32_t SendMessage(int number, const std::string &payload, int16_t pri = 4);
  void SendReply(const Frame &request, const std::string &payload);
  // Waits up to timeoutMs for a received frame matching pred (taken off the
  // inbox); false on time-out.
  bool Expect(const std::function<bool(const Frame &)> &pred, int timeoutMs, Frame *out);
  bool ExpectNumber(int number, int timeoutMs, Frame *out);
  // Waits until the other end closed (or the link failed).
  bool WaitClosed(int timeoutMs);
  bool Closed() const { return closed_; }
  bool TlsFailed() const { return tlsFailed_; }
  // Stops reading so the other end's writes back up.
  void PauseReading(bool pause);
  void Close();
  std::vector<std::string> Transcript() const;
  size_t InboxSize() const;

 private:
  void Run();
  bool DoRead();
  void Queue(std::string bytes, bool byteAtATime);
  // Writes what the descriptor takes now; false when the link failed.
  bool FlushSome();
  void Note(const std::string &line);

  int fd_;
  int wake_[2];
  void *ssl_ = nullptr;
  void *ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> tlsFailed_{false};
  std::atomic<uint32_t> nextSeq_{1000};
  mutable std::mutex mu_;
  std::deque<std::pair<std::string, bool>> outq_;
  size_t outDone_ = 0;
  std::condition_variable cv_;
  std::vector<Frame> inbox_;
  std::map<int, Answer> answers_;
  std::vector<std::string> transcript_;
  FrameReader reader_{1u << 24};
  std::thread thread_;
  bool tls_ = false;
  TLS tlsFiles_;
};

}  // namespace ipcwire
