// Runs the real server binary with the stand-in node preloaded, in this
// process's own network namespace, and talks to it as a client.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/private_network.h"
#include "support/spawn.h"
#include "support/uinput_log.h"


struct server_options {
    std::string mode = "ok";      // the stand-in's mode
    std::string signal;           // FAKE_UINPUT_SIGNAL: "SIG:N", "SIG:sleep:N", "SIG:recv:N:B"
    bool refuse_socket = false;   // socket() fails with EMFILE
    // Standard input: a descriptor of the test's (a listening socket, as the
    // service manager hands over), -1 for /dev/null, spawn_closed for none.
    int stdin_fd = -1;
    // The machine the stand-in shows: FAKE_UINPUT_UDEV in a fresh folder of
    // this run's own; empty for none at all (every path missing).
    std::string udev;
    // FAKE_UINPUT_OPENS: when consumers open the event node, "T1,T2,..." ms
    // after the creation on the stand-in's clock (only with udev set).
    std::string opens;
    // FAKE_UINPUT_PRESSURE: the percent of the time in which some task
    // waited for a CPU; -1 for a machine that does not count it.
    int pressure = -1;
    // Descriptors of the test's handed over from fd 3 on, as the service
    // manager passes them (LISTEN_FDS, LISTEN_FDNAMES); the stand-in's
    // record stream then goes to fd 9.
    std::vector<int> handed;
    std::string fdnames;
    // LISTEN_PID: empty for the run's own pid, else as given.
    std::string listen_pid;
    // NOTIFY_SOCKET, where set.
    std::string notify_socket;
    // FAKE_UINPUT_KEPT: the handed descriptor that is a keyboard made before.
    int kept_fd = -1;
    // Streaming consumer; when set, records are handed to it and not kept.
    std::function<void(log_record &&)> on_record;
};

class server_process {
public:
    explicit server_process(server_options options = {});
    ~server_process();

    // Starts the server; false (with a test failure) if it could not.
    bool start();
    // The records received so far (none when streaming).
    std::vector<log_record> records();
    // Waits until the log holds a record for which `pred` is true.
    bool wait_for(const std::function<bool(const std::vector<log_record> &)> &pred,
                  int timeout_ms = 20000);
    void send_signal(int sig);
    // Waits for the exit; returns the wait status. Fills out and err.
    // A server that has not ended within limit_s (default: QUARVEL_TEST_TIMEOUT
    // or 200) is a failure, and is killed.
    int wait(int limit_s = 0);

    pid_t pid = -1;
    std::string out, err;

private:
    server_options options_;
    std::string root_;
    int out_fd_ = -1, err_fd_ = -1, log_read_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<log_record> records_;
    bool exited_ = false;
    int status_ = 0;
};

// Everything written to the file behind fd (a memfd of a program's output),
// from its start.
std::string read_whole(int fd);

// One connection attempt to 127.0.0.1:8888: its descriptor, or -1 where
// nothing listens.
int connect_once();
// A client connection to 127.0.0.1:8888, retried until the server listens.
int connect_client(int timeout_ms = 20000);
void send_bytes(int fd, const std::string &bytes);
// A client sends `sent` and stays connected and silent until the run ends;
// a run that a signal stops must end within 20 s, not wait for the client.
// Returns the wait status.
int wait_with_silent_client(server_process &s, const std::string &sent);
// Closes with a reset instead of an orderly end of stream.
void reset_connection(int fd);

// Exit status as the shell sees it, or 128 + signal.
int exit_code(int wait_status);
