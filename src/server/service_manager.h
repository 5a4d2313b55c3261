// What the service manager hands a run: the descriptors it passes at the
// start (systemd's LISTEN_FDS) and its store of descriptors that outlive a
// run (NOTIFY_SOCKET, FDSTORE=1), where the keyboard is kept between runs.
#pragma once

#include <sys/types.h>

// The first descriptor handed over; the others follow it.
constexpr int first_handed_fd = 3;
// More than any unit of ours hands over; a larger count is not believed.
constexpr int max_handed_fds = 64;
// The name the keyboard is stored under, and comes back under.
constexpr char keyboard_fd_name[] = "keyboard";

struct handed_fds {
    int count;     // descriptors handed, from first_handed_fd on; 0 for none
    int keyboard;  // the kept keyboard among them, or -1
};

// What the values of LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES (each may be
// null) hand to process `self`: nothing unless LISTEN_PID names it and
// LISTEN_FDS is a plain count. Names are matched by position.
handed_fds parse_handed_fds(const char *listen_pid, const char *listen_fds, const char *listen_fdnames,
                            pid_t self);
// The same, from this process's environment.
handed_fds find_handed_fds();

// Hands a copy of the keyboard's descriptor to the service manager's store,
// under keyboard_fd_name. False where no service manager listens
// (NOTIFY_SOCKET unset, or a socket that cannot be reached); true does not
// prove that the store took it (a unit without a store drops it).
bool store_keyboard(int fd);
