// Runs quarvel-remote in this process's network namespace, and talks to
// it the way the page does: plain HTTP requests and the page's WebSocket.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ws_client.h"  // connect_to_remote

// The remote's path (QUARVEL_REMOTE overrides the built one).
std::string remote_path();

struct remote_process {
    // A fresh state folder of its own unless args name one.
    explicit remote_process(std::vector<std::string> args = {});
    ~remote_process();
    // Starts it and waits until it answers on 127.0.0.1:8889.
    bool start();
    // SIGTERM, then the exit status as the shell sees it; fills out, err.
    int stop();
    bool running();  // has not exited
    std::string token();  // the token file's content, without its line end
    std::string session();  // likewise the cookie's secret

    std::vector<std::string> args;
    std::string state_dir;
    pid_t pid = -1;
    std::string out, err;

private:
    int out_fd_ = -1, err_fd_ = -1;
    bool exited_ = false;
    bool own_state_dir_ = false;
};

// Runs the program to its end with these arguments (for --url, --help, ...).
// With limit_ms, one still running then is killed and its status is -1.
struct program_run {
    std::string out, err;
    int status = -1;
};
program_run run_remote(const std::vector<std::string> &args, int limit_ms = -1);

// Sends bytes on a new connection to 127.0.0.1:8889 and returns what came
// back until the remote closed (or limit_ms passed, then "" + timed_out).
struct exchange {
    std::string response;
    bool closed = false;   // the remote ended the connection
    bool reset = false;    // with a reset
    int status = 0;        // the response's status code, 0 for none
};
exchange http_exchange(const std::string &request, int limit_ms = 15000);
// Likewise on a connection already made, which it closes.
exchange http_exchange_on(int fd, const std::string &request, int limit_ms = 15000);


// A request line and headers for the remote, with Connection: close.
std::string request(const std::string &method, const std::string &target,
                    const std::vector<std::string> &headers = {},
                    const std::string &host = "127.0.0.1:8889");
// The cookie a first visit with the token sets ("name=value"), from a
// first visit to the running remote.
std::string pair_cookie(const std::string &token);

// One page's WebSocket: sends keys as the page does and reads the answers.
class page_socket {
public:
    page_socket();
    ~page_socket();
    // Opens /keys with these headers; "" on success, else what went wrong
    // (the HTTP status of a refused upgrade among it).
    std::string open(const std::string &cookie, const std::string &origin = "http://127.0.0.1:8889",
                     const std::string &host = "127.0.0.1:8889");
    bool send(const std::string &text);
    bool send_binary(const std::string &bytes);
    // The next message; "" when none came within limit_ms or it closed.
    std::string next(int limit_ms = 10000);
    // Waits for a message equal to `text`, skipping others (kept in skipped).
    bool wait_for(const std::string &text, int limit_ms = 10000);
    // Sends "ID NAME" and waits for "ID ..." (status messages are kept);
    // returns the answer's word: typed, or why not (refused, timeout, reset,
    // untyped, busy, failed), unknown, or "" for none.
    std::string key(unsigned id, const std::string &name, int limit_ms = 10000);
    void close();

    std::vector<std::string> statuses;  // every "status ..." seen
    std::vector<std::string> skipped;

private:
    // The next message for which `wanted` holds; those before it are kept in
    // skipped (but for status messages, where skip_statuses).
    std::optional<std::string> next_wanted(const std::function<bool(const std::string &)> &wanted,
                                           bool skip_statuses, int limit_ms);

    struct impl;
    std::unique_ptr<impl> impl_;
};
