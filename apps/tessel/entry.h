// The entry of tessel: the whole start-up sequence, the command-line
// options, the access checks made once the legacy peer has reported its
// paths, and the main loop. Called by the program's main function (and by
// the test program that runs the same entry with its fixed paths moved).
#pragma once

struct TesselOptions;

// The body of main: returns the exit status, or ends the process.
int Tessel_Main(int argc, char **argv);

// Why an option list was refused.
enum class TesselOptionError { None, Usage, BlankLetter };

// Parses the options ("E:L:@:H:Ic:") into opt; on success argv[1..] hold
// the other arguments and *argc counts them and the program name. Reads no
// state and ends nothing: an option error is the result.
TesselOptionError TesselParseOptionList(int *argc, char **argv, TesselOptions *opt);
// TesselParseOptionList into the process's option values; on an error it
// posts the usage message (after the blank-letter hint) and exits with
// status 1.
void TesselParseOptions(int *argc, char **argv);
// Posts the usage message and exits with status 1.
[[noreturn]] void TesselUsage();
