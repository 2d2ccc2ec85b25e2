// What the kernel counts of another process, read from /proc: the CPU time
// it has run and the fields of its status and io files. The benchmarks that
// run tessel as a program measure it through these.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// CPU time the process has run, in nanoseconds: the scheduler's own count,
// summed over its threads; 0 once it is gone.
inline int64_t ProcCpuNs(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int64_t total = 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    long long ns = 0;
    if (in >> ns) total += ns;
  }
  closedir(d);
  return total;
}

// A field of a /proc/<pid>/ file of "name: value" lines (status, io); -1
// without it.
inline long long ProcField(pid_t pid, const char *file, const char *name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  size_t n = strlen(name);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') {
      return atoll(line.c_str() + n + 1);
    }
  }
  return -1;
}
