// tessel started by the test itself, without tessel-run: ork-sim plays the
// legacy peer on the far end of -H (with its scenario and transcript), and
// the far end of the database pipe stays with the test, which plays the
// console on it (the raw wire, or a console made with the library). Two
// processes a session, for tests that run many sessions or need the
// console's end in their own hands.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "support/tempdir.h"

struct TesselProcessOptions {
  std::vector<std::string> peerArgs = {"--model", "vm"};
  std::string peerScenario = "expect-close 60000\n";
  bool keepLog = false;
  // How long tessel's exit waits for a console that is behind; 0 keeps the
  // program's own (the test build runs when it is set).
  int exitDeliveryMs = 0;
  // tessel's file-size limit in bytes (as "ulimit -f" sets it); 0: inherited.
  unsigned long fileSizeLimit = 0;
};

class TesselProcess {
 public:
  TesselProcess(const TempDir &dir, const TesselProcessOptions &options = {});
  ~TesselProcess();  // what still runs is killed
  TesselProcess(const TesselProcess &) = delete;
  TesselProcess &operator=(const TesselProcess &) = delete;

  bool started() const { return tessel_ > 0 && peer_ > 0; }
  // The console's end of the database pipe (closed with the object, or by
  // CloseConsole).
  int consoleFd() const { return console_; }
  void CloseConsole();
  // Sends sig to tessel while it runs.
  void Signal(int sig);
  // Waits until the peer has exited: its status, or -1 after ms.
  int WaitPeer(int ms);
  // Waits until tessel has exited: its status (128 + signal when killed by
  // one), or -1 after ms.
  int WaitTessel(int ms);

  // The host element's path and the virtual machine's, as tessel publishes
  // them.
  static std::string HostPath();
  static std::string VmPath();

  std::string TesselOutput() const;  // standard output and error
  std::string PeerOutput() const;
  std::string Transcript() const;  // ork-sim's JSON lines
  std::string Log() const;
  bool LogExists() const;
  // Everything, for failure messages.
  std::string Explain() const;

 private:
  int Wait(pid_t pid, int *status, int ms);
  const TempDir &dir_;
  pid_t tessel_ = -1, peer_ = -1;
  int tesselStatus_ = -1, peerStatus_ = -1;
  int console_ = -1;
};
