#include "support/client_process.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "support/server_process.h"

std::string client_path()
{
    const char *v = getenv("QUARVEL_CLIENT");
    return v && *v ? v : QUARVEL_CLIENT_PATH;
}

client_run run_client(const std::vector<std::string> &args, const std::string *input)
{
    client_run run;
    int in_fd = -1;
    if (input) {
        in_fd = memfd_create("client-stdin", 0);
        if (write(in_fd, input->data(), input->size()) != ssize_t(input->size()))
            ADD_FAILURE() << "cannot write the client's input";
        lseek(in_fd, 0, SEEK_SET);
    }
    int out_fd = memfd_create("client-stdout", 0);
    int err_fd = memfd_create("client-stderr", 0);

    std::vector<std::string> argv_s = {client_path()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    int rc = spawn_program(&pid, argv_s, environment_without({}), {in_fd, out_fd, err_fd});
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << argv_s[0] << ": " << strerror(rc);
    } else {
        // A client that never ends is a failure, not a hung test run.
        auto deadline = start + std::chrono::seconds(120);
        int status = 0;
        pid_t done;
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            usleep(1000);
        if (done == 0) {
            ADD_FAILURE() << "the client did not end within 120 s; killed";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        run.status = exit_code(status);
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.out = read_whole(out_fd);
    run.err = read_whole(err_fd);
    close(out_fd);
    close(err_fd);
    if (in_fd >= 0)
        close(in_fd);
    return run;
}

// Counts the sockets of this namespace's TCP table for which counted(local,
// remote, state) holds: the addresses as the table writes them, "IP:PORT"
// in hex, the state in hex too (0A is LISTEN, 06 TIME_WAIT).
template <typename picked>
static int count_sockets(picked counted)
{
    std::ifstream tcp("/proc/self/net/tcp");
    std::string line;
    std::getline(tcp, line);
    int n = 0;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (counted(local, remote, state))
            n++;
    }
    return n;
}

int tcp_connections()
{
    return count_sockets([](const std::string &, const std::string &, const std::string &state) {
        return state != "0A";
    });
}

int open_connections_to(int port)
{
    char suffix[8];
    snprintf(suffix, sizeof(suffix), ":%04X", port);
    return count_sockets([&](const std::string &, const std::string &remote, const std::string &state) {
        return state != "0A" && state != "06" && remote.size() > 5 && remote.substr(remote.size() - 5) == suffix;
    });
}
