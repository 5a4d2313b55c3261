// The keyboard kept between runs by the service manager: the first run
// hands its new keyboard to the store, a later run takes it from there and
// types at once. The unchanged server binary, with the stand-in, started
// as systemd starts a run (LISTEN_FDS, LISTEN_FDNAMES, NOTIFY_SOCKET).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "server/service_manager.h"
#include "support/expect.h"
#include "support/network_fixture.h"
#include "support/server_process.h"

namespace {

const std::string accepted =
    "Socket created\nbind done\nWaiting for incoming connections...\nConnection accepted\n";

// ---- what the service manager's variables hand over ----

struct handed_case {
    const char *name;
    const char *pid, *fds, *names;
    int count, keyboard;
};

void PrintTo(const handed_case &c, std::ostream *os)
{
    *os << c.name;
}

class handed_variables : public testing::TestWithParam<handed_case> {};

TEST_P(handed_variables, name_the_descriptors_for_this_process_only)
{
    const handed_case &c = GetParam();
    const handed_fds h = parse_handed_fds(c.pid, c.fds, c.names, 4242);
    EXPECT_EQ(h.count, c.count);
    EXPECT_EQ(h.keyboard, c.keyboard);
}

INSTANTIATE_TEST_SUITE_P(
    cases, handed_variables,
    testing::Values(
        handed_case{"socket_then_keyboard", "4242", "2", "quarvel-keys.socket:keyboard", 2, 4},
        handed_case{"keyboard_first", "4242", "2", "keyboard:quarvel-keys.socket", 2, 3},
        handed_case{"socket_alone", "4242", "1", "quarvel-keys.socket", 1, -1},
        handed_case{"no_names", "4242", "2", nullptr, 2, -1},
        handed_case{"fewer_names_than_descriptors", "4242", "3", "a:keyboard", 3, 4},
        handed_case{"a_name_past_the_count_is_not_ours", "4242", "1", "a:keyboard", 1, -1},
        handed_case{"a_longer_name_is_another", "4242", "2", "a:keyboards", 2, -1},
        handed_case{"an_empty_name_then_the_keyboard", "4242", "2", ":keyboard", 2, 4},
        handed_case{"another_process_s", "4241", "2", "a:keyboard", 0, -1},
        handed_case{"no_pid", nullptr, "2", "a:keyboard", 0, -1},
        handed_case{"pid_with_a_sign", "+4242", "2", "a:keyboard", 0, -1},
        handed_case{"pid_with_trailing_text", "4242x", "2", "a:keyboard", 0, -1},
        handed_case{"no_count", "4242", nullptr, "a:keyboard", 0, -1},
        handed_case{"count_zero", "4242", "0", "", 0, -1},
        handed_case{"count_not_a_number", "4242", "two", "a:keyboard", 0, -1},
        handed_case{"count_negative", "4242", "-2", "a:keyboard", 0, -1},
        handed_case{"count_beyond_any_unit", "4242", "65", "a:keyboard", 0, -1},
        handed_case{"count_overflowing", "4242", "99999999999999999999", "keyboard", 0, -1}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- runs started as the service manager starts them ----

class kept : public in_private_network {
protected:
    void SetUp() override
    {
        in_private_network::SetUp();
        if (IsSkipped())
            return;
        char folder[] = "/tmp/quarvel-notify.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        notify_path = folder_ + "/notify";
        notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", notify_path.c_str());
        ASSERT_EQ(bind(notify, (struct sockaddr *)&a, sizeof(a)), 0) << strerror(errno);
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in l = {};
        l.sin_family = AF_INET;
        l.sin_port = htons(8888);
        ASSERT_EQ(bind(listener, (struct sockaddr *)&l, sizeof(l)), 0) << strerror(errno);
        ASSERT_EQ(listen(listener, 16), 0);
    }
    void TearDown() override
    {
        close(notify);
        close(listener);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        in_private_network::TearDown();
    }

    // The messages the notify socket holds, each with the descriptors it carried.
    struct notice {
        std::string text;
        std::vector<int> fds;
    };
    std::vector<notice> notices()
    {
        std::vector<notice> all;
        for (;;) {
            char text[512];
            alignas(struct cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))];
            struct iovec v = {text, sizeof(text)};
            struct msghdr m = {};
            m.msg_iov = &v;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof(control);
            const ssize_t n = recvmsg(notify, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n < 0)
                return all;
            notice got{std::string(text, n), {}};
            for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                    for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); i++) {
                        int fd;
                        memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                        got.fds.push_back(fd);
                    }
            all.push_back(got);
        }
    }

    int notify = -1, listener = -1;
    std::string notify_path;

private:
    std::string folder_;
};

// The stand-in's node is /dev/null, opened write-only.
bool is_stand_in_node(int fd)
{
    struct stat got, null_node;
    return fstat(fd, &got) == 0 && stat("/dev/null", &null_node) == 0 && S_ISCHR(got.st_mode) &&
           got.st_rdev == null_node.st_rdev && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY;
}

void send_and_end(const std::string &bytes)
{
    int fd = connect_client();
    send_bytes(fd, bytes);
    close(fd);
}

// A client as quarvel-send is one: it sends, ends its side and waits until
// the run ends the connection, which sends it nothing.
void send_and_see_the_end(const std::string &bytes)
{
    int fd = connect_client();
    send_bytes(fd, bytes);
    shutdown(fd, SHUT_WR);
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0) << "the run ends the connection, sending nothing";
    close(fd);
}

// Until the run waits in accept for its next client.
bool waits_in_accept(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/wchan";
    for (int i = 0; i < 2000; i++) {
        char got[64] = {};
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            const ssize_t n = read(fd, got, sizeof(got) - 1);
            close(fd);
            if (n > 0 && std::string(got, n) == "inet_csk_accept")
                return true;
        }
        usleep(10000);
    }
    ADD_FAILURE() << "the run is not waiting in accept";
    return false;
}

const std::string waiting_again = "Waiting for incoming connections...\n";

bool destroys(const std::vector<log_record> &r)
{
    for (auto &x : r)
        if (x.kind == FAKE_IOCTL && uint64_t(x.values[1]) == UI_DEV_DESTROY)
            return true;
    return false;
}

// The first run on a machine with a consumer: the first client waits for
// it and holds the keyboard for it at its end. The next client is typed at
// once on the same keyboard, and its same key twice is spaced by a burst's
// hold alone, as on a kept keyboard, not by the consumer's settle.
TEST_F(kept, first_run_makes_the_keyboard_hands_it_to_the_store_and_serves_the_next_client_on_it)
{
    server_options o;
    o.handed = {listener};
    o.fdnames = "quarvel-keys.socket";
    o.notify_socket = notify_path;
    o.udev = "after:5";
    o.opens = "130";
    server_process s(o);
    ASSERT_TRUE(s.start());
    send_and_see_the_end("k.");
    send_and_see_the_end("a.a.");
    // Waiting for a third, a stop ends the run at once.
    ASSERT_TRUE(waits_in_accept(s.pid));
    s.send_signal(SIGTERM);
    EXPECT_EQ(exit_code(s.wait(30)), 128 + SIGTERM);
    EXPECT_EQ(s.out, accepted + "Received key: k.\nClient disconnected\n" + waiting_again + "Connection accepted\n" +
                         "Received key: a.\nReceived key: a.\nClient disconnected\n" + waiting_again);
    EXPECT_EQ(s.err, "");

    auto r = s.records();
    size_t pos = 0;
    ASSERT_TRUE(expect_setup(r, pos));
    ASSERT_TRUE(expect_consumer_wait(r, pos, o.udev));
    ASSERT_TRUE(expect_recv(r, pos, 2, "k."));
    ASSERT_TRUE(expect_burst(r, pos, 'k'));
    ASSERT_TRUE(expect_recv(r, pos, 0));
    ASSERT_TRUE(expect_pause(r, pos, consumer_settle_ms)) << "the hold for the consumer";
    // The second client: no creation, no wait.
    ASSERT_TRUE(expect_recv(r, pos, 2, "a."));
    ASSERT_TRUE(expect_burst(r, pos, 'a'));
    ASSERT_TRUE(expect_recv(r, pos, 2, "a."));
    ASSERT_LT(pos, r.size());
    ASSERT_EQ(r[pos].kind, FAKE_SLEEP) << describe(r[pos]);
    EXPECT_GT(r[pos].values[0], (burst_hold_ms - 20) * 1000LL);
    EXPECT_LE(r[pos].values[0], burst_hold_ms * 1000LL) << "spaced by the consumer's settle";
    pos++;
    ASSERT_TRUE(expect_burst(r, pos, 'a'));
    ASSERT_TRUE(expect_recv(r, pos, 0));
    // No hold at its end, no removal, no close.
    EXPECT_EQ(pos, r.size()) << describe(r[pos < r.size() ? pos : 0]);
    EXPECT_EQ(count_kind(r, FAKE_OPEN), 1u);
    EXPECT_FALSE(destroys(r)) << "the keyboard destroyed";

    auto n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].text, "FDSTORE=1\nFDNAME=keyboard\nFDPOLL=0");
    ASSERT_EQ(n[0].fds.size(), 1u);
    EXPECT_TRUE(is_stand_in_node(n[0].fds[0])) << "the descriptor of the node it made the keyboard on";
    close(n[0].fds[0]);
}

// A later run, as systemd starts it with the keyboard from the store:
// every key released first, then each client typed at once, one after the
// other, and the keyboard left in place.
struct later_case {
    const char *name;
    const char *fdnames;
    bool keyboard_first;
    std::vector<std::string> clients;  // what each sends, one after the other
    std::vector<std::string> messages;
};

void PrintTo(const later_case &c, std::ostream *os)
{
    *os << c.name;
}

class kept_later : public kept, public testing::WithParamInterface<later_case> {};

// The release of every key that a run taking the keyboard writes first:
// one write of 256 releases and a report, all with one stamp.
testing::AssertionResult expect_every_key_released(const std::vector<log_record> &r, size_t &pos)
{
    if (pos + 1 >= r.size() || r[pos].kind != FAKE_CLOCK)
        return testing::AssertionFailure() << "no clock read first";
    const int64_t sec = r[pos].values[0], usec = r[pos].values[1];
    pos++;
    if (r[pos].kind != FAKE_WRITE)
        return testing::AssertionFailure() << "then " << describe(r[pos]);
    const std::string &bytes = r[pos].bytes;
    const size_t size = target_event_size();
    if (bytes.size() != 257 * size)
        return testing::AssertionFailure() << "a write of " << bytes.size() << " bytes";
    for (int code = 0; code <= 256; code++) {
        auto e = decode_event(bytes.substr(code * size, size));
        if (!e || e->sec != sec || e->usec != usec)
            return testing::AssertionFailure() << "event " << code << " without the clock's stamp";
        const bool ok = code < 256 ? e->type == EV_KEY && e->code == code && e->value == 0
                                   : e->type == EV_SYN && e->code == SYN_REPORT && e->value == 0;
        if (!ok)
            return testing::AssertionFailure() << "event " << code << " is not " << (code < 256 ? "its release" : "the report");
    }
    pos++;
    return testing::AssertionSuccess();
}

TEST_P(kept_later, releases_every_key_then_types_each_client_at_once_and_leaves_the_keyboard)
{
    const later_case &c = GetParam();
    const int keyboard = open("/dev/null", O_WRONLY | O_CLOEXEC);
    server_options o;
    o.handed = c.keyboard_first ? std::vector<int>{keyboard, listener} : std::vector<int>{listener, keyboard};
    o.fdnames = c.fdnames;
    o.kept_fd = c.keyboard_first ? 3 : 4;
    o.notify_socket = notify_path;
    server_process s(o);
    ASSERT_TRUE(s.start());
    for (auto &sent : c.clients)
        send_and_see_the_end(sent);
    ASSERT_TRUE(waits_in_accept(s.pid));
    s.send_signal(SIGTERM);
    EXPECT_EQ(exit_code(s.wait(30)), 128 + SIGTERM);
    close(keyboard);
    std::string lines;
    size_t m = 0;
    for (size_t i = 0; i < c.clients.size(); i++) {
        if (i > 0)
            lines += waiting_again + "Connection accepted\n";
        for (size_t k = 0; k < c.clients[i].size() / 2; k++)
            lines += "Received key: " + c.messages[m++] + "\n";
        lines += "Client disconnected\n";
    }
    EXPECT_EQ(s.out, accepted + lines + waiting_again);
    EXPECT_EQ(s.err, "");

    auto r = s.records();
    size_t pos = 0;
    // No open, declaration, creation, watch or wait: the releases, then
    // each client's keys, the same key again up for as long as a burst
    // holds one down, also across clients.
    ASSERT_TRUE(expect_every_key_released(r, pos));
    m = 0;
    for (size_t i = 0; i < c.clients.size(); i++) {
        for (size_t k = 0; k < c.clients[i].size() / 2; k++, m++) {
            ASSERT_TRUE(expect_recv(r, pos, 2, c.messages[m]));
            if (m > 0 && c.messages[m][0] == c.messages[m - 1][0]) {
                ASSERT_LT(pos, r.size());
                ASSERT_EQ(r[pos].kind, FAKE_SLEEP) << describe(r[pos]);
                EXPECT_GT(r[pos].values[0], (burst_hold_ms - 20) * 1000LL);
                EXPECT_LE(r[pos].values[0], burst_hold_ms * 1000LL);
                pos++;
            }
            ASSERT_TRUE(expect_burst(r, pos, c.messages[m][0]));
        }
        ASSERT_TRUE(expect_recv(r, pos, 0));
    }
    // No hold after the last key, no UI_DEV_DESTROY, no close.
    EXPECT_EQ(pos, r.size()) << describe(r[pos < r.size() ? pos : 0]);
    EXPECT_EQ(count_kind(r, FAKE_OPEN), 0u);
    EXPECT_EQ(count_kind(r, FAKE_IOCTL), 0u);
    EXPECT_EQ(count_kind(r, FAKE_WATCH), 0u);
    EXPECT_TRUE(notices().empty()) << "a kept keyboard is not stored again";
}

INSTANTIATE_TEST_SUITE_P(
    cases, kept_later,
    testing::Values(
        later_case{"one_key", "quarvel-keys.socket:keyboard", false, {"a."}, {"a."}},
        later_case{"keyboard_named_first", "keyboard:quarvel-keys.socket", true, {"k."}, {"k."}},
        later_case{"the_same_key_twice_and_another", "quarvel-keys.socket:keyboard", false, {"a.a.k."},
                   {"a.", "a.", "k."}},
        later_case{"the_long_press", "quarvel-keys.socket:keyboard", false, {"0."}, {"0."}},
        later_case{"client_after_client", "quarvel-keys.socket:keyboard", false, {"a.", "a.", "", "k.z."},
                   {"a.", "a.", "k.", "z."}}),
    [](const auto &info) { return std::string(info.param.name); });

// A stop while a client is served ends the run once its key is typed, with
// status 0; the keyboard is closed, not destroyed, and stays in the store.
TEST_F(kept, a_stop_while_serving_ends_the_run_and_leaves_the_keyboard)
{
    const int keyboard = open("/dev/null", O_WRONLY | O_CLOEXEC);
    server_options o;
    o.handed = {listener, keyboard};
    o.fdnames = "quarvel-keys.socket:keyboard";
    o.kept_fd = 4;
    server_process s(o);
    ASSERT_TRUE(s.start());
    send_and_see_the_end("a.");
    const int held = connect_client();
    send_bytes(held, "x.");
    ASSERT_TRUE(s.wait_for([](auto &r) { return received(r).size() == 2; }));
    s.send_signal(SIGTERM);
    EXPECT_EQ(exit_code(s.wait(30)), 0);
    char ch;
    EXPECT_EQ(recv(held, &ch, 1, 0), 0) << "an orderly end: its key was typed";
    close(held);
    close(keyboard);
    EXPECT_EQ(s.out, accepted + "Received key: a.\nClient disconnected\n" + waiting_again +
                         "Connection accepted\nReceived key: x.\n");
    auto r = s.records();
    size_t pos = 0;
    ASSERT_TRUE(expect_every_key_released(r, pos));
    ASSERT_TRUE(expect_recv(r, pos, 2, "a."));
    ASSERT_TRUE(expect_burst(r, pos, 'a'));
    ASSERT_TRUE(expect_recv(r, pos, 0));
    ASSERT_TRUE(expect_recv(r, pos, 2, "x."));
    ASSERT_TRUE(expect_burst(r, pos, 'x'));
    // The receive that the stop cut short, when the burst was done first:
    // interrupted, or ended by the shut reading side.
    if (pos < r.size() && r[pos].kind == FAKE_RECV) {
        EXPECT_TRUE(r[pos].values[2] == 0 || r[pos].values[2] == -EINTR) << describe(r[pos]);
        pos++;
    }
    ASSERT_LT(pos, r.size());
    EXPECT_EQ(r[pos].kind, FAKE_CLOSE) << describe(r[pos]);
    EXPECT_EQ(r[pos].values[0], 4);
    EXPECT_EQ(pos + 1, r.size());
    EXPECT_FALSE(destroys(r));
}

// Descriptors meant for another process (LISTEN_PID not this run's) are
// not taken: the run binds the port itself, which the handed socket holds.
TEST_F(kept, descriptors_for_another_process_are_left_alone)
{
    server_options o;
    o.handed = {listener};
    o.fdnames = "quarvel-keys.socket";
    o.listen_pid = "1";
    server_process s(o);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(exit_code(s.wait(30)), 1);
    EXPECT_EQ(s.out, "Socket created\n");
    EXPECT_EQ(s.err, "bind failed. Error: Address already in use\n");
    EXPECT_TRUE(s.records().empty());
}

// A keyboard handed without a listening socket (a unit of the user's own,
// with no socket): the run binds port 8888 itself and types on it.
TEST_F(kept, kept_keyboard_with_a_socket_of_the_runs_own)
{
    close(listener);
    listener = -1;
    const int keyboard = open("/dev/null", O_WRONLY | O_CLOEXEC);
    server_options o;
    o.handed = {keyboard};
    o.fdnames = "keyboard";
    o.kept_fd = 3;
    server_process s(o);
    ASSERT_TRUE(s.start());
    send_and_end("d.");
    EXPECT_EQ(exit_code(s.wait(30)), 0);
    close(keyboard);
    EXPECT_EQ(s.out, accepted + "Received key: d.\nClient disconnected\n");
    auto r = s.records();
    EXPECT_EQ(count_kind(r, FAKE_OPEN), 0u);
    EXPECT_EQ(count_kind(r, FAKE_IOCTL), 0u);
    EXPECT_EQ(received(r), std::vector<std::string>{"d."});
}

}  // namespace
