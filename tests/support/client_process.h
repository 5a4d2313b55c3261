// Runs the client binary in this process's network namespace and keeps
// what it printed, its exit status and how long it took.
#pragma once

#include <string>
#include <vector>

struct client_run {
    std::string out, err;
    int status = -1;  // as the shell sees it
    double seconds = 0;
};

// `input` becomes standard input; with no input, standard input is /dev/null.
client_run run_client(const std::vector<std::string> &args, const std::string *input = nullptr);
// The client's path (QUARVEL_CLIENT overrides the built one).
std::string client_path();
// How many connections of this namespace's TCP table are not listeners.
int tcp_connections();
// How many connections of this namespace to that port are open (not
// listening, not closed: TIME_WAIT is a closed one).
int open_connections_to(int port);
