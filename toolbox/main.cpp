// pellor-toolbox: the guest toolbox program.
#include "toolbox/toolboxmain.h"

int main(int argc, char **argv) { return Toolbox_Main(argc, argv); }
