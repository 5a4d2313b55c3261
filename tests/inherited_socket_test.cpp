// The server handed its listening socket on standard input, as the service
// manager does when it holds port 8888 between runs: clients wait in that
// socket's queue and each run serves the next one. Every other standard
// input gives the run that makes its own socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "support/client_process.h"
#include "support/expect.h"
#include "support/network_fixture.h"
#include "support/server_process.h"

namespace {

const std::string accepted =
    "Socket created\nbind done\nWaiting for incoming connections...\nConnection accepted\n";
const std::string reset_text = "recv failed: Connection reset by peer\n";
// A reset after the client's end of stream: the kernel's error is EPIPE.
const std::string reset_after_end_text = "recv failed: Broken pipe\n";

class inherited : public in_private_network {};

// Port 8888 held as the service manager holds it, but without SO_REUSEPORT:
// a run that tried to bind a socket of its own would fail.
int listen_on(int port, int backlog = 16)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(fd, backlog) != 0)
        ADD_FAILURE() << "cannot listen on port " << port << ": " << strerror(errno);
    return fd;
}

// A client that connects while no run is there, sends and ends its stream.
int queued_client(const std::string &bytes, bool end = true)
{
    int fd = connect_client(2000);
    send_bytes(fd, bytes);
    if (end)
        shutdown(fd, SHUT_WR);
    return fd;
}

server_options on_stdin(int fd)
{
    server_options o;
    o.stdin_fd = fd;
    return o;
}

bool made_a_device(const std::vector<log_record> &r)
{
    return count_kind(r, FAKE_OPEN) > 0 || count_kind(r, FAKE_IOCTL) > 0;
}

bool has_create(const std::vector<log_record> &r)
{
    for (auto &x : r)
        if (x.kind == FAKE_IOCTL && uint64_t(x.values[1]) == 0x5501)
            return true;
    return false;
}

struct finished_run {
    std::string out, err;
    int status;
    std::vector<log_record> records;
};

finished_run run_once(server_options o)
{
    server_process s(o);
    if (!s.start())
        return {"", "", -1, {}};
    int status = s.wait(30);
    return {s.out, s.err, exit_code(status), s.records()};
}

// ---- the run served from the listening socket ----

TEST_F(inherited, client_waiting_in_the_queue_is_served_without_a_socket_of_the_runs_own)
{
    int listener = listen_on(8888);
    int c = queued_client("abk\n");
    finished_run r = run_once(on_stdin(listener));
    EXPECT_EQ(r.out, accepted + "Received key: ab\nReceived key: k\n\nClient disconnected\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(expect_served(r.records, {"ab", "k\n"}));
    close(c);
    close(listener);
}

TEST_F(inherited, waiting_clients_are_served_one_per_run_in_arrival_order)
{
    int listener = listen_on(8888);
    const std::vector<std::string> sent = {"a.", "b.", "c.", "up"};
    std::vector<int> clients;
    for (auto &m : sent)
        clients.push_back(queued_client(m));
    for (auto &m : sent) {
        finished_run r = run_once(on_stdin(listener));
        EXPECT_EQ(r.out, accepted + "Received key: " + m + "\nClient disconnected\n") << m;
        EXPECT_EQ(r.status, 0) << m;
        EXPECT_TRUE(expect_served(r.records, {m})) << m;
    }
    for (int fd : clients)
        close(fd);
    close(listener);
}

// A web page that loads 64 images from the port queues 64 requests ahead of
// a key client. Each run refuses its request before a keyboard exists: no
// keyboard made, no wait for consumers, nothing but peeks at the bytes.
TEST_F(inherited, browsers_queued_ahead_of_a_key_client_cost_no_keyboard)
{
    int listener = listen_on(8888, 128);
    std::vector<int> browsers;
    for (int i = 0; i < 64; i++)
        browsers.push_back(queued_client("GET /" + std::to_string(i) + ".png HTTP/1.1\r\nHost: 127.0.0.1:8888\r\n\r\n",
                                         false));
    int key_client = queued_client("d.");
    for (int i = 0; i < 64; i++) {
        finished_run r = run_once(on_stdin(listener));
        EXPECT_EQ(r.out, accepted + "Not a key client (HTTP request); connection closed\n") << i;
        EXPECT_EQ(r.err, "") << i;
        EXPECT_EQ(r.status, 0) << i;
        size_t pos = 0;
        EXPECT_TRUE(expect_look_before_keyboard(r.records, pos)) << i;
        EXPECT_EQ(pos, r.records.size()) << i << ": only peeks, no keyboard and no wait";
    }
    finished_run served = run_once(on_stdin(listener));
    EXPECT_EQ(served.out, accepted + "Received key: d.\nClient disconnected\n");
    EXPECT_TRUE(expect_served(served.records, {"d."}));
    for (int fd : browsers)
        close(fd);
    close(key_client);
    close(listener);
}

// ---- a connection reset before it was accepted ----

struct reset_case {
    const char *name;
    std::string sent;  // before the reset
    bool end_first;    // the client ends its stream before the reset
    std::string err;
};

void PrintTo(const reset_case &c, std::ostream *os)
{
    *os << c.name;
}

class inherited_reset : public inherited, public testing::WithParamInterface<reset_case> {};

TEST_P(inherited_reset, nothing_is_typed_no_device_is_made_and_the_next_client_is_served)
{
    int listener = listen_on(8888);
    const reset_case &c = GetParam();
    reset_connection(queued_client(c.sent, c.end_first));
    int next = queued_client("k.");

    finished_run gave_up = run_once(on_stdin(listener));
    EXPECT_EQ(gave_up.out, accepted);
    EXPECT_EQ(gave_up.err, c.err);
    EXPECT_EQ(gave_up.status, 0);
    EXPECT_FALSE(made_a_device(gave_up.records));
    EXPECT_EQ(count_kind(gave_up.records, FAKE_RECV), 0u);

    finished_run served = run_once(on_stdin(listener));
    EXPECT_EQ(served.out, accepted + "Received key: k.\nClient disconnected\n");
    EXPECT_TRUE(expect_served(served.records, {"k."}));
    close(next);
    close(listener);
}

INSTANTIATE_TEST_SUITE_P(cases, inherited_reset,
                         testing::Values(reset_case{"keys_sent_then_reset", "a.b.c.", false, reset_text},
                                         reset_case{"reset_with_nothing_sent", "", false, reset_text},
                                         reset_case{"stream_ended_then_reset", "a.b.", true,
                                                    reset_after_end_text}),
                         [](const auto &info) { return std::string(info.param.name); });

// A quarvel-send that waited behind a held connection and gave up
// (status 5) is never typed by a later run.
TEST_F(inherited, a_quarvel_send_that_gave_up_in_the_queue_is_never_typed)
{
    int listener = listen_on(8888);
    auto first = std::make_unique<server_process>(on_stdin(listener));
    ASSERT_TRUE(first->start());
    int holder = connect_client();
    ASSERT_TRUE(first->wait_for(has_create));

    client_run sender = run_client({"127.0.0.1", "--timeout", "1", "a", "up"});
    EXPECT_EQ(sender.status, 5) << sender.err;
    EXPECT_EQ(sender.err,
              "quarvel-send: 127.0.0.1:8888: the server did not end the connection within 1 s "
              "(attempt 1); the keys may have been typed, or may still be\n");

    send_bytes(holder, "zz");
    close(holder);
    EXPECT_EQ(exit_code(first->wait()), 0);
    EXPECT_EQ(first->out, accepted + "Received key: zz\nClient disconnected\n");
    int after = queued_client("l.");

    // quarvel-send ended its stream before it stopped waiting.
    finished_run gave_up = run_once(on_stdin(listener));
    EXPECT_EQ(gave_up.out, accepted);
    EXPECT_EQ(gave_up.err, reset_after_end_text);
    EXPECT_EQ(gave_up.status, 0);
    EXPECT_FALSE(made_a_device(gave_up.records));

    finished_run served = run_once(on_stdin(listener));
    EXPECT_EQ(served.out, accepted + "Received key: l.\nClient disconnected\n");
    EXPECT_TRUE(expect_served(served.records, {"l."}));
    close(after);
    close(listener);
}

// ---- every other standard input: the run makes its own socket ----

struct other_input {
    const char *name;
    // Makes the descriptor for standard input (spawn_closed for none) and
    // anything it needs kept open until the run ends.
    std::function<int(std::vector<int> &keep)> make;
};

void PrintTo(const other_input &c, std::ostream *os)
{
    *os << c.name;
}

class own_socket : public inherited, public testing::WithParamInterface<other_input> {};

TEST_P(own_socket, the_run_binds_port_8888_itself_and_serves_one_client)
{
    std::vector<int> keep;
    int in = GetParam().make(keep);
    server_process s(on_stdin(in));
    ASSERT_TRUE(s.start());
    // Nothing listened on port 8888 before the run.
    int c = connect_client();
    send_bytes(c, "ab");
    close(c);
    EXPECT_EQ(exit_code(s.wait(30)), 0);
    EXPECT_EQ(s.out, accepted + "Received key: ab\nClient disconnected\n");
    EXPECT_EQ(s.err, "");
    EXPECT_TRUE(expect_served(s.records(), {"ab"}));
    for (int fd : keep)
        close(fd);
}

int kept(std::vector<int> &keep, int fd)
{
    keep.push_back(fd);
    return fd;
}

int make_pipe(std::vector<int> &keep)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        ADD_FAILURE() << "pipe: " << strerror(errno);
    kept(keep, p[1]);
    return kept(keep, p[0]);
}

int make_terminal(std::vector<int> &keep)
{
    int master = kept(keep, posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        ADD_FAILURE() << "no pseudo-terminal: " << strerror(errno);
    return kept(keep, open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC));
}

int make_udp(std::vector<int> &keep)
{
    int fd = kept(keep, socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(9999);
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0)
        ADD_FAILURE() << "bind: " << strerror(errno);
    return fd;
}

// Bound to port 8888 with SO_REUSEPORT, as the run's own socket is, but not listening.
int make_bound_only(std::vector<int> &keep)
{
    int fd = kept(keep, socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(8888);
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0)
        ADD_FAILURE() << "bind: " << strerror(errno);
    return fd;
}

int make_ipv6_listener(std::vector<int> &keep)
{
    int fd = kept(keep, socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(9999);
    a.sin6_addr = in6addr_loopback;
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(fd, 4) != 0)
        ADD_FAILURE() << "IPv6 listen: " << strerror(errno);
    return fd;
}

int make_unix_listener(std::vector<int> &keep)
{
    int fd = kept(keep, socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // An abstract name: nothing left in the file system.
    snprintf(a.sun_path + 1, sizeof(a.sun_path) - 1, "quarvel-test-%d", getpid());
    socklen_t len = socklen_t(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(a.sun_path + 1));
    if (bind(fd, (struct sockaddr *)&a, len) != 0 || listen(fd, 4) != 0)
        ADD_FAILURE() << "unix listen: " << strerror(errno);
    return fd;
}

INSTANTIATE_TEST_SUITE_P(
    inputs, own_socket,
    testing::Values(other_input{"dev_null", [](std::vector<int> &) { return -1; }},
                    other_input{"closed", [](std::vector<int> &) { return spawn_closed; }},
                    other_input{"pipe", make_pipe},
                    other_input{"terminal", make_terminal}),
    [](const auto &info) { return std::string(info.param.name); });

// Any other socket on standard input cannot be served: a plain message and
// status 1, and no socket of the run's own beside the one it was handed.
class unusable_socket : public inherited, public testing::WithParamInterface<other_input> {};

TEST_P(unusable_socket, is_refused_with_a_message_and_status_1)
{
    std::vector<int> keep;
    int in = GetParam().make(keep);
    server_process s(on_stdin(in));
    ASSERT_TRUE(s.start());
    EXPECT_EQ(exit_code(s.wait(30)), 1);
    EXPECT_EQ(s.out, "Standard input is a socket, but neither a TCP connection nor a listening TCP socket\n");
    EXPECT_EQ(s.err, "");
    EXPECT_TRUE(s.records().empty());
    for (int fd : keep)
        close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    inputs, unusable_socket,
    testing::Values(other_input{"udp_socket", make_udp},
                    other_input{"tcp_socket_bound_not_listening", make_bound_only},
                    other_input{"unix_listening_socket", make_unix_listener}),
    [](const auto &info) { return std::string(info.param.name); });

// The forms systemd hands over besides an IPv4 listener: an IPv6 one (the
// client by ::1), a dual-stack one (the client by IPv4), and one connection
// (Accept=yes), which is the client itself. Each is served, on the port it has.
struct served_form {
    const char *name;
    // Makes standard input; returns the client's connection, made once the
    // run is started (-1 for a failure).
    std::function<int(std::vector<int> &keep, int &in)> make;
    std::function<int(std::vector<int> &keep)> client;
};

void PrintTo(const served_form &c, std::ostream *os)
{
    *os << c.name;
}

int connect_to(int family, const char *address, int port)
{
    struct sockaddr_storage a = {};
    socklen_t len;
    if (family == AF_INET6) {
        auto *a6 = (struct sockaddr_in6 *)&a;
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        inet_pton(AF_INET6, address, &a6->sin6_addr);
        len = sizeof(*a6);
    } else {
        auto *a4 = (struct sockaddr_in *)&a;
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        inet_pton(AF_INET, address, &a4->sin_addr);
        len = sizeof(*a4);
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, (struct sockaddr *)&a, len) != 0) {
        ADD_FAILURE() << "connect to " << address << ": " << strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

int make_dual_stack_listener(std::vector<int> &keep)
{
    int fd = kept(keep, socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    struct sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(9999);
    a.sin6_addr = in6addr_any;
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(fd, 4) != 0)
        ADD_FAILURE() << "dual-stack listen: " << strerror(errno);
    return fd;
}

class served_socket : public inherited, public testing::WithParamInterface<served_form> {};

TEST_P(served_socket, is_served_and_no_socket_of_the_runs_own_is_made)
{
    std::vector<int> keep;
    int in = -1;
    const int client = GetParam().make(keep, in);
    server_process s(on_stdin(in));
    ASSERT_TRUE(s.start());
    const int c = client >= 0 ? client : GetParam().client(keep);
    ASSERT_GE(c, 0);
    send_bytes(c, "ab");
    shutdown(c, SHUT_WR);
    EXPECT_EQ(exit_code(s.wait(30)), 0);
    close(c);
    EXPECT_EQ(s.out, accepted + "Received key: ab\nClient disconnected\n");
    EXPECT_EQ(s.err, "");
    EXPECT_TRUE(expect_served(s.records(), {"ab"}));
    EXPECT_EQ(count_kind(s.records(), FAKE_CLOSE), 1u);
    for (int fd : keep)
        close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    forms, served_socket,
    testing::Values(
        served_form{"ipv6_listening_socket",
                    [](std::vector<int> &keep, int &in) { in = make_ipv6_listener(keep); return -1; },
                    [](std::vector<int> &) { return connect_to(AF_INET6, "::1", 9999); }},
        served_form{"dual_stack_listening_socket_ipv4_client",
                    [](std::vector<int> &keep, int &in) { in = make_dual_stack_listener(keep); return -1; },
                    [](std::vector<int> &) { return connect_to(AF_INET, "127.0.0.1", 9999); }},
        served_form{"connected_tcp_socket",
                    [](std::vector<int> &keep, int &in) {
                        int l = kept(keep, listen_on(9999));
                        int c = connect_to(AF_INET, "127.0.0.1", 9999);
                        in = kept(keep, accept4(l, nullptr, nullptr, SOCK_CLOEXEC));
                        return c;
                    },
                    [](std::vector<int> &) { return -1; }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
