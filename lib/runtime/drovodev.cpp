#include "runtime/drovodev.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace {

int RealOpen(const char *path) { return open(path, O_RDWR); }
int RealRequest(int fd, unsigned request, uintptr_t arg) { return ioctl(fd, request, arg); }
void *RealMap(void *addr, size_t length, int fd) {
  return mmap(addr, length, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_SHARED, fd, 0);
}
int RealClose(int fd) { return close(fd); }

const DrovoDevOps realOps = {RealOpen, RealRequest, RealMap, RealClose};

DrovoStandIn *standIn = nullptr;

int StandInOpen(const char *) {
  // Failed opens count too, so failOpen = 2 fails the second open alone, and 0 matches none.
  if (++standIn->openCalls == standIn->failOpen) {
    errno = ENOENT;
    return -1;
  }
  standIn->opens++;
  // A real descriptor, so that flags and closing behave as with the device.
  return memfd_create("drovo-standin", 0);
}

// Record shapes of the requests that return answers through their record.
int StandInRequest(int, unsigned request, uintptr_t arg) {
  DrovoStandIn *d = standIn;
  // Recorded before any error is decided, so failing requests appear in calls as well.
  d->calls.emplace_back(request, arg);
  auto err = d->errors.find(request);
  if (err != d->errors.end()) {
    errno = err->second;
    return -1;
  }
  auto rec = d->recordAnswers.find(request);
  if (rec != d->recordAnswers.end() && arg != 0) {
    switch (request) {
      case 2012:
      case 2055: {  // {value in, answer}
        uint32_t answer = static_cast<uint32_t>(rec->second);
        // Only bytes 4 to 7 are written, which leaves the caller's input word intact.
        memcpy(reinterpret_cast<uint8_t *>(arg) + 4, &answer, 4);
        break;
      }
      case 2013:
        memcpy(reinterpret_cast<void *>(arg), &rec->second, 8);
        break;
      default: {
        uint32_t answer = static_cast<uint32_t>(rec->second);
        memcpy(reinterpret_cast<void *>(arg), &answer, 4);
        break;
      }
    }
  }
  switch (request) {
    case 2001:
      return static_cast<int>(d->version);
    case 2002:
      if (d->numVMs >= d->maxVMs) {
        errno = ENOMEM;
        return -1;
      }
      return ++d->numVMs;
    case 2005:
      return d->numVMs;
    default: {
      auto a = d->answers.find(request);
      return a != d->answers.end() ? a->second : 0;
    }
  }
}

void *StandInMap(void *addr, size_t length, int) {
  return mmap(addr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
}

const DrovoDevOps standInOps = {StandInOpen, StandInRequest, StandInMap, RealClose};

}  // namespace

void DrovoDev_SetStandIn(DrovoStandIn *device) { standIn = device; }

const DrovoDevOps *DrovoDev_Ops() { return standIn != nullptr ? &standInOps : &realOps; }
