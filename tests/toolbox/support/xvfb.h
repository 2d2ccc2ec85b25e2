// A private X server for one test program: Xvfb on a display number it
// picks itself (-displayfd), DISPLAY pointed at it, stopped at the end.
#pragma once

#include <string>
#include <sys/types.h>

class PrivateXServer {
 public:
  PrivateXServer();
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer &) = delete;
  PrivateXServer &operator=(const PrivateXServer &) = delete;
  bool ok() const { return pid_ > 0 && !display_.empty(); }
  const std::string &display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};
