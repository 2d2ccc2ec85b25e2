// Runs a test program as a user does: its input from a file, its outputs
// into files of a temporary directory, its status as the shell tells it.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/tempdir.h"

struct Ran {
  int status = -1;
  std::string out, err;
};

// Starts argv with stdin holding input and its output and errors going to
// the files "stdout" and "stderr" of dir; its pid.
inline pid_t StartProgram(const TempDir &dir, const std::vector<std::string> &argv,
                          const std::string &input = "") {
  std::string in = dir.Write("stdin", input);
  std::string out = dir.Path("stdout"), err = dir.Path("stderr");
  pid_t pid = fork();
  if (pid == 0) {
    int i = open(in.c_str(), O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char *> cargs;
    for (const std::string &a : argv) cargs.push_back(const_cast<char *>(a.c_str()));
    cargs.push_back(nullptr);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  return pid;
}

// Runs argv with stdin holding input; a signal's end is 128 + its number.
inline Ran RunProgram(const TempDir &dir, const std::vector<std::string> &argv,
                      const std::string &input = "") {
  pid_t pid = StartProgram(dir, argv, input);
  int ws = 0;
  waitpid(pid, &ws, 0);
  Ran r;
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = ReadFileBytes(dir.Path("stdout"));
  r.err = ReadFileBytes(dir.Path("stderr"));
  return r;
}

inline bool Has(const std::string &text, const std::string &needle) {
  return text.find(needle) != std::string::npos;
}
