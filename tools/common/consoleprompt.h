// The prompt of the console simulator's by-hand session: vmdb-console-sim
// writes it when it waits for a typed line, and tessel-run, which stands
// between the terminal and the console, tells by it that the console waits.
// Data only, shared by the two programs.
#pragma once

constexpr char kConsolePrompt[] = "console> ";
