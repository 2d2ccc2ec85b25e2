// The entry of tessel: the whole start-up sequence, the command-line
// options, the access checks made once the legacy peer has reported its
// paths, and the main loop. Called by the program's main function (and by
// the test program that runs the same entry with its fixed paths moved).
#pragma once

// The body of main: returns the exit status, or ends the process.
int Tessel_Main(int argc, char **argv);

// Parses the options ("E:L:@:H:Ic:") into the option values; on return
// argv[1..] hold the other arguments and *argc counts them and the program
// name. Never returns on an option error.
void TesselParseOptions(int *argc, char **argv);
// Posts the usage message and exits with status 1.
[[noreturn]] void TesselUsage();
