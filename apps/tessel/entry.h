// The entry of tessel: the whole start-up sequence in one place (the
// command-line options, the IPC library and the bridge's handlers, the
// libraries, the database set-up with the host server or the command and
// dialog registrations, the module table with its two rows, the access
// checks made once the legacy peer has reported its paths) and the main
// loop. Called by the program's main function (and by the test program
// that runs the same entry with its fixed paths moved); it is the one
// module that calls every other.
#pragma once

#include <string>

// The option values and the locale's message language.
struct TesselOptions {
  int ipcFd = -1;
  bool ssl = true;  // connecting side of TLS; -I gives the plain transport
  std::string language;  // empty: none (the untranslated texts)
  std::string lValue;  // -L: kept, read by nothing
  bool hasVmdbArgs = false;
  std::string vmdbArgs;
  bool hasCfgPath = false;  // without -c, cfgPath stays unset
  std::string cfgPath;
  std::string programName;
};

// The body of main: returns the exit status, or ends the process.
int Tessel_Main(int argc, char **argv);

// Why an option list was refused.
enum class TesselOptionError { None, Usage, BlankLetter };

// Parses the options ("E:L:@:H:Ic:") into opt; on success argv[1..] hold
// the other arguments and *argc counts them and the program name. Reads no
// state and ends nothing: an option error is the result, with why it was
// refused in one line in *why (when given).
TesselOptionError TesselParseOptionList(int *argc, char **argv, TesselOptions *opt,
                                        std::string *why = nullptr);
// TesselParseOptionList into the process's option values; on an error it
// writes why on standard error, posts the usage message (after the
// blank-letter hint) and exits with status 1.
void TesselParseOptions(int *argc, char **argv);
// Posts the usage message and exits with status 1.
[[noreturn]] void TesselUsage();
// The process's option values; back to the start values (tests).
const TesselOptions &TesselGetOptions();
void TesselOptions_Reset();

// Starts the IPC library with this process as the IPC thread "UI" (type
// mask 6, role set 0x40000, not trusted), which declares the message table,
// and registers the bridge's handler table.
void TesselInitIpc();

// The database set-up: the database arguments, the command map, the
// database and its contexts, then in host mode the host server's list of
// virtual machines, in VM mode the configuration path and the watch and
// dialog registrations; the publication on the pipe, the watch on the
// console's connection (the process ends at once when it is already gone)
// and the VM's "present". False (logged, everything freed) on failure.
bool TesselInitVmdb(const char *vmdbArgs, const char *cfgPath);

// The bridge's two rows of the module table. TesselMsg routes the
// process's user messages to the console (both modes); Tessel connects to
// the legacy peer, registers the application-state callbacks and the
// peer's notification classes and writes the host data (VM mode; nothing
// in host mode). False when the peer cannot be connected.
bool TesselMsg();
bool Tessel();
