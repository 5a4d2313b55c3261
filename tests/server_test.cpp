// The unchanged server binary, end to end: a real TCP client on port 8888,
// the stand-in in place of /dev/uinput, exact console bytes and statuses.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>

#include "support/expect.h"
#include "support/network_fixture.h"
#include "support/server_process.h"

namespace {

const std::string startup = "Socket created\nbind done\nWaiting for incoming connections...\n";
const std::string accepted = startup + "Connection accepted\n";

class server : public in_private_network {};

// How many TCP listeners on port 8888 this namespace has.
int listeners_on_8888()
{
    std::ifstream tcp("/proc/self/net/tcp");
    std::string line;
    std::getline(tcp, line);
    int n = 0;
    while (std::getline(tcp, line))
        n += line.find(":22B8 00000000:0000 0A") != std::string::npos;
    return n;
}

void wait_listening(int listeners = 1)
{
    for (int i = 0; i < 10000 && listeners_on_8888() < listeners; i++)
        usleep(2000);
    ASSERT_GE(listeners_on_8888(), listeners);
}

bool has_create(const std::vector<log_record> &r)
{
    for (auto &x : r)
        if (x.kind == FAKE_IOCTL && uint64_t(x.values[1]) == 0x5501)
            return true;
    return false;
}

// The receives that took bytes or an end: peeks consume nothing.
size_t count_recv(const std::vector<log_record> &r)
{
    size_t n = 0;
    for (auto &x : r)
        n += x.kind == FAKE_RECV && !(x.values[1] & MSG_PEEK);
    return n;
}

// ---- console output and exit status of whole runs ----

struct run_case {
    const char *name;
    server_options options;
    // What the client does; gets the running server.
    void (*client)(server_process &);
    std::string out, err;
    int status;
    bool released;  // the log ends with UI_DEV_DESTROY and the close
};

void PrintTo(const run_case &c, std::ostream *os)
{
    *os << c.name;
}

class server_run : public server, public testing::WithParamInterface<run_case> {};

TEST_P(server_run, console_and_status)
{
    const run_case &c = GetParam();
    server_process s(c.options);
    ASSERT_TRUE(s.start());
    c.client(s);
    int status = s.wait();
    EXPECT_EQ(s.out, c.out);
    EXPECT_EQ(s.err, c.err);
    EXPECT_EQ(exit_code(status), c.status);
    auto r = s.records();
    size_t pos = r.size() >= 2 ? r.size() - 2 : 0;
    EXPECT_EQ(bool(expect_release(r, pos)), c.released);
}

void one_message(server_process &)
{
    int fd = connect_client();
    send_bytes(fd, "ab");
    close(fd);
}

void connect_and_close(server_process &)
{
    close(connect_client());
}

void lines_typed(server_process &)
{
    int fd = connect_client();
    send_bytes(fd, std::string("k\nl\0", 4));
    close(fd);
}

void reset_after_one_message(server_process &s)
{
    int fd = connect_client();
    send_bytes(fd, "ab");
    ASSERT_TRUE(s.wait_for([](auto &r) { return count_recv(r) == 1; }));
    reset_connection(fd);
}

void connect_and_wait(server_process &)
{
    int fd = connect_client();
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0) << "the client is sent nothing and closed";
    close(fd);
}

void term_while_serving(server_process &s)
{
    int fd = connect_client();
    ASSERT_TRUE(s.wait_for(has_create));
    usleep(100000);  // let the server block in its receive
    s.send_signal(SIGTERM);
    s.wait();
    close(fd);
}

// The stand-in raises SIGTERM in the middle of the first burst.
void term_during_burst(server_process &s)
{
    int fd = connect_client();
    send_bytes(fd, "abcd");
    s.wait();
    close(fd);
}

void int_while_waiting(server_process &s)
{
    wait_listening();
    s.send_signal(SIGINT);
}

void no_client(server_process &) {}

int hold_port_without_reuseport()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(8888);
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(fd, 1) != 0)
        ADD_FAILURE() << "cannot hold port 8888";
    return fd;
}

server_options mode(const char *m)
{
    server_options o;
    o.mode = m;
    return o;
}

server_options with_signal(const char *sig)
{
    server_options o;
    o.signal = sig;
    return o;
}

server_options no_socket()
{
    server_options o;
    o.refuse_socket = true;
    return o;
}

const std::string device_failed = "Unable to find uinput device\n";

INSTANTIATE_TEST_SUITE_P(
    cases, server_run,
    testing::Values(
        run_case{"one_message", {}, one_message,
                 accepted + "Received key: ab\nClient disconnected\n", "", 0, true},
        run_case{"connect_and_close", {}, connect_and_close,
                 accepted + "Client disconnected\n", "", 0, true},
        run_case{"letters_sent_with_line_ends", {}, lines_typed,
                 accepted + "Received key: k\n\nReceived key: l\nClient disconnected\n", "", 0,
                 true},
        run_case{"connection_reset", {}, reset_after_one_message,
                 accepted + "Received key: ab\n", "recv failed: Connection reset by peer\n", 0,
                 true},
        run_case{"no_device_node", mode("missing"), connect_and_wait,
                 accepted + "Unable to open /dev/uinput\n" + device_failed, "", 255, false},
        run_case{"permission_denied", mode("denied"), connect_and_wait,
                 accepted + "Unable to open /dev/uinput\n" + device_failed, "", 255, false},
        run_case{"creation_refused", mode("create_fail"), connect_and_wait,
                 accepted + "Unable to create UINPUT device." + device_failed, "", 255, false},
        run_case{"sigterm_while_serving", {}, term_while_serving, accepted, "", 0, true},
        run_case{"sigterm_during_a_burst", with_signal("15:1000"), term_during_burst,
                 accepted + "Received key: ab\n", "", 0, true},
        run_case{"sigint_before_serving", {}, int_while_waiting, "", "", 128 + SIGINT, false},
        run_case{"socket_refused", no_socket(), no_client, "Could not create socket", "", 1,
                 false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(server, port_held_without_reuseport)
{
    int holder = hold_port_without_reuseport();
    server_process s;
    ASSERT_TRUE(s.start());
    EXPECT_EQ(exit_code(s.wait()), 1);
    EXPECT_EQ(s.out, "Socket created\n");
    EXPECT_EQ(s.err, "bind failed. Error: Address already in use\n");
    EXPECT_TRUE(s.records().empty()) << "no device before a client";
    close(holder);
}

TEST_F(server, burst_in_progress_is_finished_before_a_signal_stops_the_loop)
{
    server_process s(with_signal("15:1000"));
    ASSERT_TRUE(s.start());
    term_during_burst(s);
    auto r = s.records();
    size_t pos = 0;
    ASSERT_TRUE(expect_setup(r, pos));
    ASSERT_TRUE(expect_consumer_wait(r, pos));
    ASSERT_TRUE(expect_recv(r, pos, 2, "ab"));
    ASSERT_TRUE(expect_burst(r, pos, 'a'));
    ASSERT_TRUE(expect_release(r, pos)) << "no receive after the signal";
    EXPECT_EQ(pos, r.size());
}

// ---- a stop that falls between the loop's test and the receive ----

// The stand-in raises the signal at the very start of the first receive,
// before it reaches the kernel, with the given bytes already waiting; the
// client stays connected and silent. The server must end at once.
struct stop_case {
    const char *name;
    const char *signal;    // FAKE_UINPUT_SIGNAL
    std::string sent;      // before the signal
    int64_t received;      // what the cut receive returns
    bool typed;            // a whole message came back: its key is typed
    bool reset;            // half a message dropped: the client sees a reset
};

void PrintTo(const stop_case &c, std::ostream *os)
{
    *os << c.name;
}

class server_stop : public server, public testing::WithParamInterface<stop_case> {};

TEST_P(server_stop, ends_at_once_without_an_end_message)
{
    const stop_case &c = GetParam();
    server_options o;
    o.signal = c.signal;
    server_process s(o);
    ASSERT_TRUE(s.start());
    // Without a prompt stop the receive waits for the client forever.
    int fd = connect_client();
    send_bytes(fd, c.sent);
    EXPECT_EQ(exit_code(s.wait(20)), 0);
    // What the client learns: an orderly end where nothing it sent was
    // dropped, a reset where half a message was.
    char byte;
    errno = 0;
    const ssize_t end = recv(fd, &byte, 1, MSG_DONTWAIT);
    if (c.reset) {
        EXPECT_EQ(end, -1);
        EXPECT_EQ(errno, ECONNRESET);
    } else {
        EXPECT_EQ(end, 0) << strerror(errno);
    }
    close(fd);
    EXPECT_EQ(s.out, accepted + (c.typed ? "Received key: " + c.sent + "\n" : ""));
    EXPECT_EQ(s.err, "");
    auto r = s.records();
    size_t pos = 0;
    ASSERT_TRUE(expect_setup(r, pos));
    ASSERT_TRUE(expect_consumer_wait(r, pos));
    ASSERT_TRUE(expect_recv(r, pos, c.received, c.sent.substr(0, c.received)));
    if (c.typed) {
        ASSERT_TRUE(expect_burst(r, pos, c.sent[0]));
    }
    ASSERT_TRUE(expect_release(r, pos)) << "no second receive after the stop";
    EXPECT_EQ(pos, r.size());
}

INSTANTIATE_TEST_SUITE_P(
    cases, server_stop,
    testing::Values(
        stop_case{"sigterm_silent_client", "15:recv:1:0", "", 0, false, false},
        stop_case{"sigint_silent_client", "2:recv:1:0", "", 0, false, false},
        stop_case{"sigterm_half_a_message_waiting", "15:recv:1:1", "a", 1, false, true},
        stop_case{"sigterm_whole_message_waiting", "15:recv:1:2", "ab", 2, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the wait for consumers between the creation and the first burst ----

// Every machine the stand-in can show, with consumers opening the event node
// at given times: the first burst goes out once no open has come for the
// settle after the last one, or at the bound when none comes; the later
// messages of the connection follow with no pause.
struct consumer_case {
    const char *name;
    const char *udev;
    const char *opens;  // ms after the creation, on the stand-in's clock
    int ended_ms;       // when the first burst goes out; -1: no wait at all
    int polls_opened;   // opens that ended a poll of the watch
    int hold_ms;        // how long the keyboard stays after the last key
    int pressure;       // percent of the time some task waited for a CPU; -1: not counted
};

void PrintTo(const consumer_case &c, std::ostream *os)
{
    *os << c.name;
}

class server_consumer_wait : public server, public testing::WithParamInterface<consumer_case> {};

TEST_P(server_consumer_wait, first_burst_after_the_last_open_later_ones_at_once_kept_for_its_readers)
{
    const consumer_case &c = GetParam();
    server_options o;
    o.udev = c.udev;
    o.opens = c.opens;
    o.pressure = c.pressure;
    server_process s(o);
    ASSERT_TRUE(s.start());
    int fd = connect_client();
    send_bytes(fd, "abk.");
    close(fd);
    EXPECT_EQ(exit_code(s.wait(60)), 0);
    EXPECT_EQ(s.out, accepted + "Received key: ab\nReceived key: k.\nClient disconnected\n");
    auto r = s.records();
    size_t pos = 0;
    ASSERT_TRUE(expect_setup(r, pos));
    consumer_wait w;
    ASSERT_TRUE(expect_consumer_wait(r, pos, o.udev, &w));
    EXPECT_EQ(w.ended_us, c.ended_ms < 0 ? -1 : c.ended_ms * 1000LL) << "when the first burst went out";
    EXPECT_EQ(w.polls_opened, c.polls_opened);
    EXPECT_LE(w.ended_us, (udev_wait_limit_ms + consumer_open_limit_ms) * 1000LL) << "the bound";
    ASSERT_TRUE(expect_recv(r, pos, 2, "ab"));
    ASSERT_TRUE(expect_burst(r, pos, 'a'));
    ASSERT_TRUE(expect_recv(r, pos, 2, "k."));
    ASSERT_TRUE(expect_burst(r, pos, 'k'));
    ASSERT_TRUE(expect_recv(r, pos, 0));
    if (c.hold_ms > 0) {
        ASSERT_TRUE(expect_pause(r, pos, c.hold_ms)) << "the keyboard kept for its readers";
    }
    ASSERT_TRUE(expect_release(r, pos));
    EXPECT_EQ(pos, r.size());
}

// The settle where some task waited for a CPU `percent` of the time.
static constexpr int contended(int percent)
{
    return consumer_settle_ms + consumer_settle_ms * (cpu_wait_stretch - 1) * percent / 100;
}

// Opens every 200 ms, closer than the settle, from 100 ms to past the bound.
static const char opening_all_along[] =
    "100,300,500,700,900,1100,1300,1500,1700,1900,2100,2300,2500,2700,2900,3100,3300";

// udev's record appears after 5 polls (50 ms), 3 (30 ms), 30 (300 ms), 400
// (4 s) or never (the udev limit); the settle is 250 ms, or udev's time
// times udev_settle_factor, and the opens below are spaced to fall within it.
INSTANTIATE_TEST_SUITE_P(
    machines, server_consumer_wait,
    testing::Values(
        consumer_case{"no_udev_no_consumer_at_the_bound", "none", "", consumer_open_limit_ms, 0, 0, -1},
        consumer_case{"no_udev_one_consumer", "none", "40", 40 + consumer_settle_ms, 1, consumer_settle_ms, -1},
        consumer_case{"no_udev_consumer_opens_during_the_creation", "none", "0", consumer_settle_ms, 0, consumer_settle_ms, -1},
        consumer_case{"no_udev_opens_all_along_at_the_bound", "none", opening_all_along, consumer_open_limit_ms, 15, consumer_settle_ms, -1},
        consumer_case{"udev_at_once_no_consumer", "after:0", "", consumer_open_limit_ms, 0, 0, -1},
        consumer_case{"udev_no_consumer_bound_after_the_record", "after:5", "", 50 + consumer_open_limit_ms, 0, 0, -1},
        consumer_case{"udev_one_consumer", "after:5", "130", 130 + consumer_settle_ms, 1, consumer_settle_ms, -1},
        consumer_case{"udev_consumers_late_after_the_last", "after:5", "130,330,530,770", 770 + consumer_settle_ms, 4, consumer_settle_ms, -1},
        consumer_case{"udev_open_before_the_record_not_a_consumer", "after:5", "25", 50 + consumer_open_limit_ms, 0, 0, -1},
        consumer_case{"udev_open_before_and_after_the_record", "after:5", "25,60", 60 + consumer_settle_ms, 1, consumer_settle_ms, -1},
        consumer_case{"udev_open_in_the_last_pause_before_the_record", "after:5", "45,400", 400 + consumer_settle_ms, 1, consumer_settle_ms, -1},
        consumer_case{"udev_after_a_gap_longer_than_the_settle", "after:5", "130,1000", 130 + consumer_settle_ms, 1, consumer_settle_ms, -1},
        consumer_case{"stale_record_then_consumer", "stale:3", "45", 45 + consumer_settle_ms, 1, consumer_settle_ms, -1},
        consumer_case{"udev_slow_the_settle_follows_it", "after:30", "320,900", 900 + 300 * udev_settle_factor, 2, 300 * udev_settle_factor, -1},
        consumer_case{"udev_slow_its_own_late_open_not_a_consumer", "after:400", "2200,4100", 4000 + consumer_open_limit_ms, 1, consumer_open_limit_ms, -1},
        consumer_case{"udev_never_writes_the_record", "never", "2100,10100", udev_wait_limit_ms + consumer_open_limit_ms, 1, consumer_open_limit_ms, -1},
        consumer_case{"no_event_node_no_wait", "no_node", "", -1, 0, 0, -1},
        // Contended CPUs stretch the settle after the last open, up to
        // cpu_wait_stretch times, where that is longer than udev's; never the bound.
        consumer_case{"every_cpu_contended_the_settle_stretched", "after:5", "130", 130 + contended(100), 1, contended(100), 100},
        consumer_case{"half_contended", "after:5", "130,330", 330 + contended(50), 2, contended(50), 50},
        consumer_case{"hardly_contended_udev_slow_the_longer_of_the_two", "after:30", "320", 320 + 300 * udev_settle_factor, 1,
                      300 * udev_settle_factor, 10},
        consumer_case{"udev_slow_and_contended_the_longer_of_the_two", "after:30", "320", 320 + contended(100), 1, contended(100), 100},
        consumer_case{"contended_no_udev", "none", "40", 40 + contended(100), 1, contended(100), 100},
        consumer_case{"contended_no_consumer_the_same_bound", "after:5", "", 50 + consumer_open_limit_ms, 0, 0, 100},
        consumer_case{"not_contended_the_plain_settle", "after:5", "130", 130 + consumer_settle_ms, 1, consumer_settle_ms, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// With consumers there, a connection that types nothing ends with no hold:
// one that ends at once, and a request whose bytes came too late to be
// refused before the keyboard.
TEST_F(server, consumers_seen_nothing_typed_no_hold_before_the_release)
{
    const struct {
        const char *first, *stream;
        std::string line;
    } cases[] = {
        {"", "", "Client disconnected\n"},
        {"G", "ET / HTTP/1.1\r\nHost: x\r\n\r\n", "Not a key client (HTTP request); connection closed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        server_options o;
        o.udev = "after:5";
        o.opens = "130";
        server_process s(o);
        ASSERT_TRUE(s.start());
        int fd = connect_client();
        if (*c.first) {
            send_bytes(fd, c.first);
            ASSERT_TRUE(s.wait_for([](auto &r) { return count_kind(r, FAKE_OPEN) > 0; }));
        }
        send_bytes(fd, c.stream);
        shutdown(fd, SHUT_WR);
        EXPECT_EQ(exit_code(s.wait(60)), 0);
        close(fd);
        EXPECT_EQ(s.out, accepted + c.line);
        auto r = s.records();
        size_t pos = 0;
        ASSERT_TRUE(expect_setup(r, pos));
        consumer_wait w;
        ASSERT_TRUE(expect_consumer_wait(r, pos, o.udev, &w));
        ASSERT_EQ(w.polls_opened, 1);
        // The receives (a refused stream's looks among them), then at once the release.
        while (pos < r.size() && r[pos].kind == FAKE_RECV)
            pos++;
        ASSERT_TRUE(expect_release(r, pos)) << "released with no pause";
        EXPECT_EQ(pos, r.size());
    }
}

// A reader that fell behind during a burst takes the device's state again,
// and the same key pressed again at once would read as one press: the second
// burst of a key waits for the settle from the first one's release. Another
// key, the same key later than the settle, or a machine with no consumer
// goes at once.
struct same_key_case {
    const char *name;
    const char *udev;
    const char *opens;
    const char *first, *second;  // the second message some time after the first
    int later_ms;
    int space_min_ms, space_max_ms;  // 0, 0: no pause between the bursts
    int hold_ms;
};

void PrintTo(const same_key_case &c, std::ostream *os)
{
    *os << c.name;
}

class server_same_key : public server, public testing::WithParamInterface<same_key_case> {};

TEST_P(server_same_key, the_same_key_again_waits_for_the_settle_after_its_release)
{
    const same_key_case &c = GetParam();
    server_options o;
    o.udev = c.udev;
    o.opens = c.opens;
    server_process s(o);
    ASSERT_TRUE(s.start());
    int fd = connect_client();
    send_bytes(fd, c.first);
    if (c.later_ms > 0)
        usleep(c.later_ms * 1000);
    send_bytes(fd, c.second);
    close(fd);
    EXPECT_EQ(exit_code(s.wait(60)), 0);
    EXPECT_EQ(s.out, accepted + "Received key: " + c.first + "\nReceived key: " + c.second + "\nClient disconnected\n");
    auto r = s.records();
    size_t pos = 0;
    ASSERT_TRUE(expect_setup(r, pos));
    ASSERT_TRUE(expect_consumer_wait(r, pos, o.udev));
    ASSERT_TRUE(expect_recv(r, pos, 2, c.first));
    ASSERT_TRUE(expect_burst(r, pos, (unsigned char)c.first[0]));
    ASSERT_TRUE(expect_recv(r, pos, 2, c.second));
    if (c.space_max_ms > 0) {
        ASSERT_LT(pos, r.size());
        ASSERT_EQ(r[pos].kind, FAKE_SLEEP) << "a pause before the second burst";
        EXPECT_GT(r[pos].values[0], c.space_min_ms * 1000LL);
        EXPECT_LE(r[pos].values[0], c.space_max_ms * 1000LL);
        EXPECT_EQ(r[pos].values[1], 0);
        pos++;
    }
    ASSERT_TRUE(expect_burst(r, pos, (unsigned char)c.second[0]));
    ASSERT_TRUE(expect_recv(r, pos, 0));
    if (c.hold_ms > 0) {
        ASSERT_TRUE(expect_pause(r, pos, c.hold_ms));
    }
    ASSERT_TRUE(expect_release(r, pos));
    EXPECT_EQ(pos, r.size());
}

// One consumer after udev's record: the settle is consumer_settle_ms; udev
// slow (300 ms): twice that, but the space is at most the plain settle.
// What is left of it after the first burst has been written is the pause.
INSTANTIATE_TEST_SUITE_P(
    streams, server_same_key,
    testing::Values(
        same_key_case{"same_key_at_once", "after:5", "130", "a.", "a.", 0, 0, consumer_settle_ms, consumer_settle_ms},
        same_key_case{"enter_then_its_long_press", "after:5", "130", "k.", "0.", 0, 0, consumer_settle_ms, consumer_settle_ms},
        same_key_case{"code_0_twice", "after:5", "130", "b.", "m.", 0, 0, consumer_settle_ms, consumer_settle_ms},
        same_key_case{"slow_udev_the_space_is_at_most_the_plain_settle", "after:30", "320,900", "a.", "a.", 0,
                      consumer_settle_ms - 100, consumer_settle_ms, 300 * udev_settle_factor},
        same_key_case{"another_key_at_once", "after:5", "130", "a.", "k.", 0, 0, 0, consumer_settle_ms},
        same_key_case{"same_key_later_than_the_settle", "after:5", "130", "a.", "a.", 3 * consumer_settle_ms, 0, 0,
                      consumer_settle_ms},
        same_key_case{"no_consumer_no_pause", "after:0", "", "a.", "a.", 0, 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A stop during the wait: the device is released unused, no end message.
struct wait_stop_case {
    const char *name;
    const char *udev;
    const char *opens;
    const char *signal;
    int pauses_before;  // uninterrupted pauses before the cut one
    int cut_ms;         // length of the pause that the signal cuts
};

void PrintTo(const wait_stop_case &c, std::ostream *os)
{
    *os << c.name;
}

class server_wait_stop : public server, public testing::WithParamInterface<wait_stop_case> {};

TEST_P(server_wait_stop, releases_the_device_and_types_nothing)
{
    const wait_stop_case &c = GetParam();
    server_options o;
    o.udev = c.udev;
    o.opens = c.opens;
    o.signal = c.signal;
    server_process s(o);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(exit_code(wait_with_silent_client(s, "ab")), 0);
    EXPECT_EQ(s.out, accepted);
    EXPECT_EQ(s.err, "");
    auto r = s.records();
    size_t pos = 0;
    ASSERT_TRUE(expect_setup(r, pos));
    // The watch, looks and whole pauses, up to the one that the signal cuts.
    for (int pauses = 0; pos < r.size(); pos++) {
        const bool pause = r[pos].kind == FAKE_SLEEP || r[pos].kind == FAKE_POLL;
        if (pause && pauses++ == c.pauses_before)
            break;
        ASSERT_TRUE(r[pos].kind == FAKE_WATCH || r[pos].kind == FAKE_STAT || r[pos].kind == FAKE_IOCTL ||
                    (pause && r[pos].values[1] >= 0))
            << describe(r[pos]);
    }
    ASSERT_LT(pos, r.size());
    EXPECT_EQ(r[pos].values[0], c.cut_ms * 1000);
    EXPECT_EQ(r[pos].values[1], -EINTR);
    pos++;
    ASSERT_TRUE(expect_release(r, pos)) << "nothing after the cut pause";
    EXPECT_EQ(pos, r.size());
    EXPECT_EQ(count_recv(r), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    cases, server_wait_stop,
    testing::Values(wait_stop_case{"sigterm_waiting_for_an_open", "none", "", "15:sleep:1", 0, consumer_open_limit_ms},
                    wait_stop_case{"sigterm_in_the_settle_after_an_open", "none", "40", "15:sleep:2", 1, consumer_settle_ms},
                    wait_stop_case{"sigterm_waiting_for_udev", "never", "", "15:sleep:3", 2, udev_poll_ms},
                    wait_stop_case{"sigint_waiting_for_udev", "after:9", "", "2:sleep:1", 0, udev_poll_ms}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- framing: how the byte stream becomes key messages ----

struct framing_case {
    const char *name;
    std::vector<std::string> chunks;  // sent with a pause between them
    std::vector<std::string> messages;
};

void PrintTo(const framing_case &c, std::ostream *os)
{
    *os << c.name;
}

class server_framing : public server, public testing::WithParamInterface<framing_case> {};

TEST_P(server_framing, messages_log_lines_and_bursts)
{
    const framing_case &c = GetParam();
    server_process s;
    ASSERT_TRUE(s.start());
    int fd = connect_client();
    for (size_t i = 0; i < c.chunks.size(); i++) {
        if (i)
            usleep(50000);
        send_bytes(fd, c.chunks[i]);
    }
    close(fd);
    EXPECT_EQ(exit_code(s.wait()), 0);

    std::string out = accepted;
    for (auto &m : c.messages)
        out += "Received key: " + m.substr(0, m.find('\0')) + "\n";
    EXPECT_EQ(s.out, out + "Client disconnected\n");
    EXPECT_EQ(s.err, "");

    auto r = s.records();
    size_t pos = 0;
    ASSERT_TRUE(expect_setup(r, pos));
    ASSERT_TRUE(expect_consumer_wait(r, pos));
    for (auto &m : c.messages) {
        ASSERT_TRUE(expect_recv(r, pos, m.size(), m));
        ASSERT_TRUE(expect_burst(r, pos, m[0]));
    }
    ASSERT_TRUE(expect_recv(r, pos, 0));
    ASSERT_TRUE(expect_release(r, pos));
    EXPECT_EQ(pos, r.size());
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    cases, server_framing,
    testing::Values(
        framing_case{"four_bytes_in_one_write", {"abcd"}, {"ab", "cd"}},
        framing_case{"message_split_over_two_writes", {"a", "b"}, {"ab"}},
        framing_case{"odd_length_stream_ends_with_one_byte", {"abc"}, {"ab", "c"}},
        framing_case{"one_byte_does_not_show_the_previous_second_byte", {"zy", "x"}, {"zy", "x"}},
        framing_case{"second_byte_zero", {"a\0"s}, {"a\0"s}},
        framing_case{"first_byte_zero", {"\0a"s}, {"\0a"s}},
        framing_case{"raw_high_bytes", {"\xff\xfe\x80\n"}, {"\xff\xfe", "\x80\n"}},
        framing_case{"long_press_between_keys", {"k.0.l."}, {"k.", "0.", "l."}},
        framing_case{"second_byte_plays_no_part", {"axay"}, {"ax", "ay"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(server, nothing_is_injected_before_the_second_byte_arrives)
{
    server_process s;
    ASSERT_TRUE(s.start());
    int fd = connect_client();
    send_bytes(fd, "a");
    ASSERT_TRUE(s.wait_for(has_create));
    usleep(300000);
    auto r = s.records();
    EXPECT_EQ(count_recv(r), 0u) << "a receive returned with one byte";
    EXPECT_EQ(count_kind(r, FAKE_WRITE), 1u) << "events written before the second byte";
    send_bytes(fd, "b");
    close(fd);
    EXPECT_EQ(exit_code(s.wait()), 0);
    r = s.records();
    size_t pos = 0;
    ASSERT_TRUE(expect_setup(r, pos));
    ASSERT_TRUE(expect_consumer_wait(r, pos));
    ASSERT_TRUE(expect_recv(r, pos, 2, "ab"));
    ASSERT_TRUE(expect_burst(r, pos, 'a'));
}

// ---- load: one connection, 10,000 messages at once ----

TEST_F(server, ten_thousand_messages_at_once_arrive_whole_and_in_order)
{
    const int count = 10000;
    std::string stream, out = accepted;
    for (int i = 0; i < count; i++) {
        char m[2] = {char(i % 256), char('A' + i % 26)};
        stream.append(m, 2);
        out += "Received key: " + std::string(m, m[0] ? 2 : 0) + "\n";
    }

    // Checks each receive and its burst as the log streams in.
    std::mutex m;
    std::vector<log_record> segment;
    size_t messages = 0, setups = 0;
    std::string first_failure;
    auto check_segment = [&] {
        if (segment.empty() || !first_failure.empty())
            return;
        size_t pos = 0;
        testing::AssertionResult ok = testing::AssertionSuccess();
        const bool peek = segment[0].kind == FAKE_RECV && (segment[0].values[1] & MSG_PEEK);
        if (peek || segment[0].kind == FAKE_WATCH || segment[0].kind == FAKE_OPEN) {
            ok = expect_setup(segment, pos);
            if (ok)
                ok = expect_consumer_wait(segment, pos);
            setups++;
        } else if (segment[0].kind == FAKE_RECV && segment[0].values[2] > 0) {
            const std::string expected = stream.substr(2 * messages, 2);
            ok = expect_recv(segment, pos, 2, expected);
            if (ok)
                ok = expect_burst(segment, pos, expected[0]);
            messages++;
        } else {
            ok = expect_recv(segment, pos, 0);
            if (ok)
                ok = expect_release(segment, pos);
        }
        if (ok && pos != segment.size())
            ok = testing::AssertionFailure() << "unexpected " << describe(segment[pos]);
        if (!ok)
            first_failure = "message " + std::to_string(messages) + ": " + ok.message();
        segment.clear();
    };
    server_options o;
    o.on_record = [&](log_record &&r) {
        std::lock_guard<std::mutex> lock(m);
        // A segment for each receive; the peeks of the look before the
        // keyboard belong to the set-up's.
        if (r.kind == FAKE_RECV && !(r.values[1] & MSG_PEEK))
            check_segment();
        segment.push_back(std::move(r));
    };

    server_process s(o);
    ASSERT_TRUE(s.start());
    int fd = connect_client();
    send_bytes(fd, stream);
    close(fd);
    EXPECT_EQ(exit_code(s.wait()), 0);
    check_segment();
    EXPECT_EQ(first_failure, "");
    EXPECT_EQ(setups, 1u);
    EXPECT_EQ(messages, size_t(count));
    EXPECT_TRUE(s.out == out + "Client disconnected\n") << "log lines lost or out of order";
}

// ---- one client per run ----

// The run stops listening once it has its client: a second client is
// refused, and knows that its key was not typed, rather than queued and
// dropped with the run's end.
TEST_F(server, a_client_that_comes_while_the_run_serves_is_refused)
{
    server_process s;
    ASSERT_TRUE(s.start());
    int first = connect_client();
    ASSERT_TRUE(s.wait_for(has_create));
    errno = 0;
    const int second = connect_once();
    EXPECT_EQ(second, -1) << "a second connection was accepted into a queue";
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(listeners_on_8888(), 0);
    send_bytes(first, "ab");
    close(first);
    EXPECT_EQ(exit_code(s.wait()), 0);
    EXPECT_EQ(s.out, accepted + "Received key: ab\nClient disconnected\n");
    EXPECT_TRUE(expect_served(s.records(), {"ab"}));
    if (second >= 0)
        close(second);
}

TEST_F(server, second_instance_binds_the_port_while_the_first_listens)
{
    server_process first, second;
    ASSERT_TRUE(first.start());
    wait_listening();
    ASSERT_TRUE(second.start());
    // Both listen before the first client: once the first run has served
    // one and ended, only the second is left to take the next.
    wait_listening(2);
    // Connections are spread over both listeners: clients, one at a time,
    // until neither run listens any more, as each ends after its one client.
    // Each client waits for its connection's end: the run closes it once
    // typed, or, for a client queued behind a run that has served its own,
    // the run's exit resets it, before or after its keys are sent. The runs'
    // ends are the event waited for, not their device records, which reach
    // this process later through a pipe.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int clients = 0;
    while (listeners_on_8888() > 0 && std::chrono::steady_clock::now() < deadline) {
        int fd = connect_once();
        if (fd < 0) {
            usleep(2000);  // the last listener was closing
            continue;
        }
        clients++;
        if (send(fd, "ab", 2, MSG_NOSIGNAL) == 2)
            shutdown(fd, SHUT_WR);
        char byte;
        while (recv(fd, &byte, 1, 0) > 0) {
        }
        close(fd);
    }
    EXPECT_EQ(listeners_on_8888(), 0) << "the runs still listened after 120 s and " << clients << " clients";
    for (server_process *s : {&first, &second}) {
        EXPECT_EQ(exit_code(s->wait()), 0);
        EXPECT_EQ(s->out, accepted + "Received key: ab\nClient disconnected\n");
        EXPECT_EQ(s->err, "");
        EXPECT_TRUE(has_create(s->records()));
    }
}

}  // namespace
