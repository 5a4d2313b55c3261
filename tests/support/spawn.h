// Starting a program under test or measurement: its arguments, its
// environment and its standard files, with no signal blocked or ignored.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// This process's environment less every entry starting with one of the
// prefixes ("FAKE_", "LD_PRELOAD=").
std::vector<std::string> environment_without(const std::vector<std::string> &prefixes);

// The files the program starts with: each a descriptor of this process,
// or -1 for /dev/null (fd 3: -1 for none); spawn_closed leaves it closed.
constexpr int spawn_closed = -2;
struct spawn_files {
    int in = -1, out = -1, err = -1, fd3 = -1;
};
// Further descriptors: each first one of this process given as the second.
using spawn_more_files = std::vector<std::pair<int, int>>;

// Starts args[0] with args and env. Returns 0 and the pid in *pid, or
// posix_spawn's error number.
int spawn_program(pid_t *pid, const std::vector<std::string> &args,
                  const std::vector<std::string> &env, const spawn_files &files,
                  const spawn_more_files &more = {});
