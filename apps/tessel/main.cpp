// tessel: the bridge between a legacy virtual-machine process (or host
// server) and a console on the VM database.
#include "tessel/entry.h"

int main(int argc, char **argv) { return Tessel_Main(argc, argv); }
