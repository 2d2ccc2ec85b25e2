// The seam between the monitor device client and its character device:
// open, request, map and close. The real backend is the kernel module's
// device file; this machine has none, so it is only ever opened and found
// missing. The stand-in is a small device of our own (a table of answers
// per request, a version, a count of virtual machines) that tests install to
// exercise every request path. Chosen at one point: DrovoDev_SetStandIn.
// Only the monitor device client calls this.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <vector>

struct DrovoDevOps {
  int (*open)(const char *path);
  // A request with its argument (a word or the address of a record); the
  // result, or -1 with errno set.
  int (*request)(int fd, unsigned request, uintptr_t arg);
  void *(*map)(void *addr, size_t length, int fd);
  int (*close)(int fd);
};

// A stand-in device. Answers are the request's result; a request listed in
// errors fails with that errno. Records passed by address get their answer
// words filled as each request's argument record says.
struct DrovoStandIn {
  uint32_t version = 0x550000;
  int numVMs = 0;
  int maxVMs = 64;
  std::map<unsigned, int> answers;
  std::map<unsigned, int> errors;
  // Answers written into argument records (first 32 or 64 bits, or the
  // second word of a {value in, answer} record).
  std::map<unsigned, uint64_t> recordAnswers;
  std::vector<std::pair<unsigned, uintptr_t>> calls;  // every request, in order
  int failOpen = 0;  // which open (counting from 1) fails with ENOENT; 0 none
  int openCalls = 0;
  int opens = 0;      // opens that worked
};

// Installs a stand-in (null: back to the real device).
void DrovoDev_SetStandIn(DrovoStandIn *device);
const DrovoDevOps *DrovoDev_Ops();
