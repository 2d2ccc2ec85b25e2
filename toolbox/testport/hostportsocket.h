// The socket backend of the call port, for the test build of the program
// only: every transfer becomes one frame to tools/hostsim (see its
// hostsim.cpp for the frame layout).
#pragma once

#include "toolbox/hostportseam.h"

// Connects to hostsim's port socket; false when it cannot.
bool HostPortSocket_Connect(const char *path);
// Uses an inherited descriptor already connected to a hostsim.
void HostPortSocket_UseFd(int fd);
extern const HostPortBackend kHostPortSocketBackend;
