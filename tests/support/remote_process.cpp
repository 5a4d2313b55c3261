/*
 * Starts quarvel-remote as a child process and talks to it over HTTP and a WebSocket, on behalf of
 * tests. A remote_process owns one long-lived child: start() spawns it and probes until a
 * connection succeeds, and the token and session are then read from files in its state folder.
 * run_remote() instead runs the program once and collects its output. The usual path of a test is
 * start(), pair_cookie() with the token, then page_socket::open() with that cookie. Output goes to
 * memory files, so a child that writes much never blocks on a full pipe.
 */
#include "support/remote_process.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/server_process.h"
#include "support/ws_client.h"

std::string remote_path()
{
    // An empty QUARVEL_REMOTE counts as unset, so the built path is used.
    const char *v = getenv("QUARVEL_REMOTE");
    return v && *v ? v : QUARVEL_REMOTE_PATH;
}

static pid_t spawn(const std::vector<std::string> &args, int out_fd, int err_fd)
{
    std::vector<std::string> argv_s = {remote_path()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    pid_t pid = -1;
    // A STATE_DIRECTORY set for the test runner must not reach the child, whose state folder is
    // given by its arguments. The -1 gives it /dev/null as standard input.
    int rc = spawn_program(&pid, argv_s, environment_without({"STATE_DIRECTORY="}), {-1, out_fd, err_fd});
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << argv_s[0] << ": " << strerror(rc);
        return -1;
    }
    return pid;
}

remote_process::remote_process(std::vector<std::string> a) : args(std::move(a))
{
    // Stops one short of the end because the folder is the argument after the flag. Written as k +
    // 1 < size, since size() - 1 would wrap round for an empty list. If the flag is repeated, the
    // last folder is taken.
    for (size_t k = 0; k + 1 < args.size(); k++)
        if (args[k] == "--state-dir")
            state_dir = args[k + 1];
    if (state_dir.empty()) {
        char folder[] = "/tmp/quarvel-remote-state.XXXXXX";
        if (mkdtemp(folder)) {
            state_dir = folder;
            // Marks the folder for removal in the destructor. A folder named by the caller is left
            // in place, so a second remote can be started on the same state.
            own_state_dir_ = true;
            args.push_back("--state-dir");
            args.push_back(state_dir);
        }
    }
}

remote_process::~remote_process()
{
    // A child already reaped must not be signalled again, as its pid may belong to another process
    // by now. Stopping comes before the folder is removed, so that the child is not still writing
    // there.
    if (pid > 0 && !exited_)
        stop();
    if (own_state_dir_) {
        std::error_code ignored;
        std::filesystem::remove_all(state_dir, ignored);
    }
}

bool remote_process::start()
{
    out_fd_ = memfd_create("remote-stdout", 0);
    err_fd_ = memfd_create("remote-stderr", 0);
    pid = spawn(args, out_fd_, err_fd_);
    if (pid < 0)
        return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Tries a connection every 10 ms for up to 20 s. The probe is closed at once without sending a
    // byte, so the remote sees one empty connection before the test's own.
    while (std::chrono::steady_clock::now() < until) {
        int fd = connect_to_remote();
        if (fd >= 0) {
            close(fd);
            return true;
        }
        // An early exit is reported at once with the child's output, instead of using up the whole
        // 20 s.
        if (!running()) {
            ADD_FAILURE() << "quarvel-remote ended at start: " << read_whole(out_fd_) << read_whole(err_fd_);
            return false;
        }
        usleep(10000);
    }
    ADD_FAILURE() << "quarvel-remote does not listen on 8889";
    return false;
}

bool remote_process::running()
{
    if (exited_ || pid <= 0)
        return false;
    int status;
    // WNOHANG makes this a look and not a wait. When it does find the exit, it reaps the child, so
    // exited_ has to be set here to keep stop() from signalling or waiting for that pid again.
    if (waitpid(pid, &status, WNOHANG) == pid) {
        exited_ = true;
        out = read_whole(out_fd_);
        err = read_whole(err_fd_);
        return false;
    }
    return true;
}

int remote_process::stop()
{
    if (pid <= 0)
        return -1;
    int status = 0;
    if (!exited_) {
        kill(pid, SIGTERM);
        // Waits without a limit, so the remote has to end on SIGTERM. One killed by that signal,
        // with no handler, gives 128 + 15 = 143.
        waitpid(pid, &status, 0);
        exited_ = true;
    }
    out = read_whole(out_fd_);
    err = read_whole(err_fd_);
    return exit_code(status);
}

static std::string first_line(const std::string &path)
{
    std::ifstream f(path);
    std::string t;
    std::getline(f, t);
    return t;
}

std::string remote_process::token()
{
    return first_line(state_dir + "/token");
}

std::string remote_process::session()
{
    return first_line(state_dir + "/session");
}

program_run run_remote(const std::vector<std::string> &args, int limit_ms)
{
    program_run run;
    int out_fd = memfd_create("remote-stdout", 0);
    int err_fd = memfd_create("remote-stderr", 0);
    pid_t pid = spawn(args, out_fd, err_fd);
    int status = 0;
    bool ended = true;
    if (pid > 0 && limit_ms >= 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        // The assignment to ended comes first, so the child is looked at at least once, even with
        // a limit of 0. Looks are 5 ms apart.
        while ((ended = waitpid(pid, &status, WNOHANG) == pid) == false &&
               std::chrono::steady_clock::now() < until)
            usleep(5000);
        if (!ended) {
            kill(pid, SIGKILL);
            // Reaps the killed child; ended stays false, so the caller gets -1 and not the 137 of
            // a SIGKILL.
            waitpid(pid, &status, 0);
        }
    } else if (pid > 0) {
        waitpid(pid, &status, 0);
    }
    run.status = ended ? exit_code(status) : -1;
    run.out = read_whole(out_fd);
    run.err = read_whole(err_fd);
    close(out_fd);
    close(err_fd);
    return run;
}

exchange http_exchange(const std::string &bytes, int limit_ms)
{
    int fd = connect_to_remote();
    if (fd < 0)
        return {};
    return http_exchange_on(fd, bytes, limit_ms);
}

exchange http_exchange_on(int fd, const std::string &bytes, int limit_ms)
{
    exchange x;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // Breaks instead of returning, so that an early refusal is still read below.
        if (n <= 0)
            break;  // the remote may refuse before it has read it all
        done += size_t(n);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    char buf[4096];
    for (;;) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           until - std::chrono::steady_clock::now())
                           .count());
        // poll() takes a negative timeout as no limit at all, so a deadline already past has to
        // end the loop here.
        if (left <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n == 0) {
            x.closed = true;
            break;
        }
        if (n < 0) {
            // Assigned from right to left: a reset sets both flags, while another error leaves
            // both false.
            x.closed = x.reset = errno == ECONNRESET;
            break;
        }
        x.response.append(buf, size_t(n));
    }
    close(fd);
    // In "HTTP/1.1 303 See Other" the code starts at offset 9 and is three characters long, hence
    // the least size of 12. Anything else leaves the status at 0.
    if (x.response.rfind("HTTP/1.", 0) == 0 && x.response.size() >= 12)
        x.status = std::stoi(x.response.substr(9, 3));
    return x;
}

std::string request(const std::string &method, const std::string &target,
                    const std::vector<std::string> &headers, const std::string &host)
{
    std::string r = method + " " + target + " HTTP/1.1\r\n";
    // An empty host leaves the header out, for requests that must lack it.
    if (!host.empty())
        r += "Host: " + host + "\r\n";
    bool connection = false;
    for (auto &h : headers) {
        r += h + "\r\n";
        // A caller's own Connection header replaces the default one below. The match is
        // case-sensitive and wants the name at the start of the string.
        connection |= h.rfind("Connection:", 0) == 0;
    }
    return r + (connection ? "" : "Connection: close\r\n") + "\r\n";
}

std::string pair_cookie(const std::string &token)
{
    exchange x = http_exchange(request("GET", "/?token=" + token));
    const std::string field = "\r\nSet-Cookie: ";
    size_t p = x.response.find(field);
    if (x.status != 303 || p == std::string::npos) {
        ADD_FAILURE() << "pairing with the token set no cookie: " << x.response;
        return "";
    }
    p += field.size();
    // Takes the text up to the first ';' or line end: "a=b; Path=/" gives "a=b". With neither
    // present the count is huge, and substr() stops at the end of the response.
    return x.response.substr(p, x.response.find_first_of(";\r", p) - p);
}

// Must be complete before the destructor below, because the unique_ptr deletes it there.
struct page_socket::impl {
    ws_client ws;
};

page_socket::page_socket() : impl_(new impl) {}
page_socket::~page_socket()
{
    close();
}

std::string page_socket::open(const std::string &cookie, const std::string &origin,
                              const std::string &host)
{
    return ws_open(&impl_->ws, host, cookie, origin);
}

bool page_socket::send(const std::string &text)
{
    return ws_send(&impl_->ws, ws_op_text, text);
}

bool page_socket::send_binary(const std::string &bytes)
{
    return ws_send(&impl_->ws, ws_op_binary, bytes);
}

std::string page_socket::next(int limit_ms)
{
    std::string m;
    // A limit already past is a look at what came, never a wait for ever.
    if (!ws_next(&impl_->ws, &m, limit_ms < 0 ? 0 : limit_ms))
        return "";
    // Status messages are recorded and still returned, so the caller sees them too. The prefix is
    // 7 characters long: "status abc" is kept as "abc".
    if (m.rfind("status ", 0) == 0)
        statuses.push_back(m.substr(7));
    return m;
}

// Reads messages until one is wanted, the socket closes or the limit passes. The time left is
// worked out anew for each read, so a stream of unwanted messages cannot stretch the limit.
std::optional<std::string> page_socket::next_wanted(
    const std::function<bool(const std::string &)> &wanted, bool skip_statuses, int limit_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < until) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           until - std::chrono::steady_clock::now())
                           .count());
        std::string m = next(left);
        if (wanted(m))
            return m;
        // An empty result means either that nothing came in time or that the socket closed. On a
        // closed socket next() would have nothing more to give, so this ends the wait early.
        if (m.empty() && !impl_->ws.open)
            return std::nullopt;
        // next() has already put a status message in statuses. With skip_statuses it is kept there
        // alone, otherwise in both lists.
        if (!m.empty() && !(skip_statuses && m.rfind("status ", 0) == 0))
            skipped.push_back(m);
    }
    return std::nullopt;
}

bool page_socket::wait_for(const std::string &text, int limit_ms)
{
    return next_wanted([&](const std::string &m) { return m == text; }, false, limit_ms).has_value();
}

std::string page_socket::key(unsigned id, const std::string &name, int limit_ms)
{
    if (!send(std::to_string(id) + " " + name))
        return "";
    // The space ends the number, so that id 7 does not take "71 typed" for its answer. "7 typed"
    // gives "typed", and answers to other ids go to skipped.
    std::string prefix = std::to_string(id) + " ";
    auto answer = next_wanted([&](const std::string &m) { return m.rfind(prefix, 0) == 0; }, true,
                              limit_ms);
    return answer ? answer->substr(prefix.size()) : "";
}

void page_socket::close()
{
    if (impl_)
        ws_close(&impl_->ws);
}
