// Whole-program sessions of tessel for the bridge's tests: tessel started by
// tools/tessel-run between ork-sim (the legacy virtual machine) and
// vmdb-console-sim (the console), each with its script, and what the three
// left behind: exit statuses, outputs, the peer's transcript and the log.
#pragma once

#include <string>
#include <vector>

#include "support/tempdir.h"

// The virtual machine and host the sessions publish.
extern const char *const kSessionVm;
extern const char *const kSessionHostUuid;

struct TesselSession {
  std::string peerScenario;  // ork-sim scenario; empty: no peer
  std::vector<std::string> peerArgs = {"--model", "vm"};
  std::string consoleScript;  // vmdb-console-sim script; empty: no console
  // tessel's own arguments ({ipc}, {pipe} placeholders); empty: tessel-run's
  // default (-H {ipc} -I -@ vm=...;hostUUID=...;hostName=...;vmdbPipeHandle={pipe}).
  std::vector<std::string> tesselArgs;
  std::vector<std::string> runArgs;  // more tessel-run options
  bool plain = true;
  bool keepLog = true;
  std::string program;  // tessel by default
};

struct TesselResult {
  int tessel = -1, peer = -1, console = -1;
  std::string run;  // tessel-run's own output
  std::string tesselOut, peerOut, consoleOut;
  std::string transcript;  // ork-sim's JSON lines
  std::string log;
  bool logExists = false;
  std::string Explain() const;  // everything, for failure messages
};

TesselResult RunTesselSession(const TempDir &dir, const TesselSession &session);

// The console script's usual beginning: handshake, the two element ids and
// the subscription.
std::string ConsoleHead();
// A peer's status line and the console's wait for it. A peer that sends it
// after the access checks it expects lets a console close only once tessel
// went through them.
std::string PeerSaysUp();
std::string ConsoleAwaitsUp();
// The peer transcript's lines that record a received message name.
std::vector<std::string> Received(const TesselResult &r, const std::string &name);
bool Has(const std::string &text, const std::string &needle);
