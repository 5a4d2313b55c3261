// A network namespace of the process's own, so that runs on the fixed
// port 8888 cannot collide with each other or with the host.
#pragma once

#include <string>

// Moves this process into a fresh network namespace with loopback up.
// Returns an empty string, or why it could not.
std::string enter_private_network();
