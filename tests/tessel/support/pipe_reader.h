// The console's end of the bridge's database pipe for tests that move tens
// of megabytes through it: messages are split as they arrive (each
// message's end searched for once), and the values of TUPLES sections kept
// with the number of the message that brought them. Written from the wire
// format with the independent codec; reads only when told to, so that a
// test decides when the console is behind.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

class PipeReader {
 public:
  // Makes fd non-blocking.
  explicit PipeReader(int fd);

  struct Value {
    size_t message;  // the number (from 1) of the message that last set it
    std::string value;
  };

  // Writes bytes whole, running one bridge pass whenever the pipe is full.
  void Send(const std::string &bytes);
  // Reads what the pipe holds now and takes every whole message; false once
  // the bridge's end is closed or a message is malformed.
  bool ReadSome();
  // The version handshake, and a subscription of path: each true when the
  // bridge agreed within ms, its passes running meanwhile.
  bool Handshake(int ms = 20000);
  bool Subscribe(const std::string &path, int ms = 20000);

  bool closed() const { return closed_; }
  bool malformed() const { return malformed_; }
  size_t messages() const { return messages_; }
  // Values set by TUPLES records, by path relative to the section's path.
  const std::map<std::string, Value> &values() const { return values_; }

 private:
  // The next section other than TUPLES: its header record.
  bool AwaitSection(int ms, std::vector<std::string> *header);
  void Take(size_t zero);

  int fd_;
  std::string buf_;
  size_t scanned_ = 0;
  bool closed_ = false;
  bool malformed_ = false;
  size_t messages_ = 0;
  std::vector<std::vector<std::string>> others_;  // headers of sections not TUPLES
  std::map<std::string, Value> values_;
};
