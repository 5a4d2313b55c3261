/*
 * Starts a program with a chosen environment, chosen descriptors and default signal handling.
 * Callers filter the runner's variables with environment_without(), add their own and pass the
 * result to spawn_program(), which returns without waiting for the child.
 */
#include "support/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <string.h>

extern char **environ;

std::vector<std::string> environment_without(const std::vector<std::string> &prefixes)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        bool dropped = false;
        // "LISTEN_" drops a whole family of variables, while a prefix that ends in '=' drops just
        // that one.
        for (auto &p : prefixes)
            dropped = dropped || strncmp(*e, p.c_str(), p.size()) == 0;
        if (!dropped)
            env.push_back(*e);
    }
    return env;
}

// No signal blocked or ignored, whatever the test runner left set.
static void spawn_with_default_signals(posix_spawnattr_t *attr)
{
    posix_spawnattr_init(attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(attr, &none);
    posix_spawnattr_setsigdefault(attr, &all);
    // Without these flags the mask and the defaults set above would be ignored.
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

static void give(posix_spawn_file_actions_t *actions, int fd, int target, int null_flags)
{
    if (fd >= 0)
        posix_spawn_file_actions_adddup2(actions, fd, target);
    else if (fd == spawn_closed)
        posix_spawn_file_actions_addclose(actions, target);
    else
        posix_spawn_file_actions_addopen(actions, target, "/dev/null", null_flags, 0);
}

int spawn_program(pid_t *pid, const std::vector<std::string> &args,
                  const std::vector<std::string> &env, const spawn_files &files,
                  const spawn_more_files &more)
{
    // posix_spawn() wants non-const pointers, so they point into these copies, which must outlive
    // the call.
    std::vector<std::string> args_s = args, env_s = env;
    std::vector<char *> argv, envp;
    for (auto &a : args_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    give(&actions, files.in, 0, O_RDONLY);
    give(&actions, files.out, 1, O_WRONLY);
    give(&actions, files.err, 2, O_WRONLY);
    if (files.fd3 >= 0)
        posix_spawn_file_actions_adddup2(&actions, files.fd3, 3);
    // Actions run in the order added, so a source must not be a number that an earlier action has
    // replaced.
    for (auto &[fd, target] : more)
        posix_spawn_file_actions_adddup2(&actions, fd, target);
    posix_spawnattr_t attr;
    spawn_with_default_signals(&attr);
    // Takes argv[0] as a path, with no search of PATH, and returns the error number itself.
    int rc = posix_spawn(pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}
