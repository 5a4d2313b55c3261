// The server against what a browser sends first: an HTTP request line or a
// TLS handshake types nothing and ends the run; every other beginning is
// typed exactly as before. Real server binary, stand-in device node.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/expect.h"
#include "support/network_fixture.h"
#include "support/server_process.h"

namespace {

using namespace std::string_literals;

const std::string accepted =
    "Socket created\nbind done\nWaiting for incoming connections...\nConnection accepted\n";
const std::string http_refused = "Not a key client (HTTP request); connection closed\n";
const std::string tls_refused = "Not a key client (TLS handshake); connection closed\n";

// How browsers begin, written out as users of HTTP and TLS know them.
struct known {
    const char *name;
    std::string beginning, rest;
    const std::string *line;
};
const std::string request_rest = "/kkk HTTP/1.1\r\nHost: 127.0.0.1:8888\r\nAccept: */*\r\n\r\n";
const std::vector<known> beginnings = {
    {"GET", "GET ", request_rest, &http_refused},
    {"HEAD", "HEAD ", request_rest, &http_refused},
    {"POST", "POST ", request_rest + "k.k.k.", &http_refused},
    {"PUT", "PUT ", request_rest, &http_refused},
    {"DELETE", "DELETE ", request_rest, &http_refused},
    {"OPTIONS", "OPTIONS ", request_rest, &http_refused},
    {"PATCH", "PATCH ", request_rest, &http_refused},
    {"CONNECT", "CONNECT ", "127.0.0.1:8888 HTTP/1.1\r\n\r\n", &http_refused},
    {"TRACE", "TRACE ", request_rest, &http_refused},
    {"http2_preface", "PRI ", "* HTTP/2.0\r\n\r\nSM\r\n\r\n", &http_refused},
    // A ClientHello's record header: handshake, TLS 1.0 record version, length.
    {"tls", "\x16\x03"s, "\x01\x00\x2f\x01\x00\x00\x2b\x03\x03kkkkkkkk"s, &tls_refused},
};

// True when `first` (the first message) could still grow into a beginning:
// only then may the server look at the bytes behind it.
bool may_look_further(const std::string &first)
{
    for (auto &k : beginnings)
        if (first.size() < k.beginning.size() && k.beginning.compare(0, first.size(), first) == 0)
            return true;
    return false;
}

class refusal : public in_private_network {};

// Sends each chunk as its own segment, a short pause between them, then
// ends the stream. A refused run may have closed the connection by the
// time the later chunks go, as a browser would find it.
void send_chunks(const std::vector<std::string> &chunks)
{
    int fd = connect_client();
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    for (size_t i = 0; i < chunks.size(); i++) {
        if (i)
            usleep(3000);
        if (send(fd, chunks[i].data(), chunks[i].size(), MSG_NOSIGNAL) != ssize_t(chunks[i].size()))
            break;
    }
    close(fd);
}

// The stream the chunks make, as the server takes it.
std::string joined(const std::vector<std::string> &chunks)
{
    std::string stream;
    for (auto &c : chunks)
        stream += c;
    return stream;
}

std::vector<std::string> bytewise(const std::string &s)
{
    std::vector<std::string> out;
    for (char c : s)
        out.push_back(std::string(1, c));
    return out;
}

// Looks at the stream that the server took without consuming: each peek
// returns the bytes after the first message, as far as they had arrived.
testing::AssertionResult skip_peeks(const std::vector<log_record> &r, size_t &pos,
                                    const std::string &behind)
{
    for (; pos < r.size() && r[pos].kind == FAKE_RECV && (r[pos].values[1] & MSG_PEEK); pos++) {
        const log_record &p = r[pos];
        if (p.values[1] != (MSG_PEEK | MSG_DONTWAIT) || p.values[0] < 1 || p.values[0] > 6 ||
            p.values[2] < 1 || p.values[2] > p.values[0] || behind.compare(0, p.bytes.size(), p.bytes) != 0)
            return testing::AssertionFailure() << "record " << pos << ": a peek of the bytes behind "
                                               << "the first message, not " << describe(p);
    }
    return testing::AssertionSuccess();
}

// The peeks behind the first message (the look before the keyboard, if
// any, comes before it).
size_t peeks(const std::vector<log_record> &r)
{
    size_t n = 0;
    bool received = false;
    for (auto &x : r) {
        if (x.kind != FAKE_RECV)
            continue;
        if (!(x.values[1] & MSG_PEEK))
            received = true;
        else if (received)
            n++;
    }
    return n;
}

// A refused connection before its keyboard: the peeks of the look, then
// nothing at all, no keyboard made and no wait.
testing::AssertionResult refused_before_keyboard(const std::vector<log_record> &r)
{
    size_t pos = 0;
    testing::AssertionResult ok = expect_look_before_keyboard(r, pos);
    if (ok && pos != r.size())
        return testing::AssertionFailure() << "record " << pos << " after the look: " << describe(r[pos]);
    return ok;
}

// The whole run of a refused connection: no log line, no key event. A
// request whose bytes came within the look before the keyboard is refused
// there; one slower than that has its keyboard made and removed unused.
void expect_refused(server_process &s, const std::string &stream, const std::string &line)
{
    EXPECT_EQ(exit_code(s.wait()), 0);
    EXPECT_EQ(s.out, accepted + line);
    EXPECT_EQ(s.err, "");
    auto r = s.records();
    if (count_kind(r, FAKE_OPEN) == 0) {
        EXPECT_TRUE(refused_before_keyboard(r));
        return;
    }
    size_t pos = 0;
    ASSERT_TRUE(expect_setup(r, pos));
    ASSERT_TRUE(expect_consumer_wait(r, pos));
    ASSERT_TRUE(expect_recv(r, pos, 2, stream.substr(0, 2)));
    ASSERT_TRUE(skip_peeks(r, pos, stream.substr(2)));
    ASSERT_TRUE(expect_release(r, pos)) << "nothing typed, no second receive";
    EXPECT_EQ(pos, r.size());
}

// The whole run of a key client, exactly as before the check existed.
void expect_typed(server_process &s, const std::string &stream)
{
    std::vector<std::string> messages;
    for (size_t i = 0; i < stream.size(); i += 2)
        messages.push_back(stream.substr(i, 2));
    std::string out = accepted;
    for (auto &m : messages)
        out += "Received key: " + m.substr(0, m.find('\0')) + "\n";
    EXPECT_EQ(exit_code(s.wait()), 0);
    EXPECT_EQ(s.out, out + "Client disconnected\n");
    EXPECT_EQ(s.err, "");
    auto r = s.records();
    size_t pos = 0;
    ASSERT_TRUE(expect_setup(r, pos));
    ASSERT_TRUE(expect_consumer_wait(r, pos));
    for (size_t i = 0; i < messages.size(); i++) {
        ASSERT_TRUE(expect_recv(r, pos, messages[i].size(), messages[i]));
        if (i == 0) {
            ASSERT_TRUE(skip_peeks(r, pos, stream.substr(messages[0].size())));
        }
        ASSERT_TRUE(expect_burst(r, pos, messages[i][0]));
    }
    ASSERT_TRUE(expect_recv(r, pos, 0));
    ASSERT_TRUE(expect_release(r, pos));
    EXPECT_EQ(pos, r.size());
    if (!messages.empty() && !may_look_further(messages[0])) {
        EXPECT_EQ(peeks(r), 0u) << "typed at once: nothing looked at behind the first message";
    }
}

// ---- every way a browser's beginning can arrive ----

struct refused_case {
    std::string name;
    std::vector<std::string> chunks;
    const std::string *line;
};

void PrintTo(const refused_case &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<refused_case> refused_cases()
{
    std::vector<refused_case> out;
    for (auto &k : beginnings) {
        const std::string whole = k.beginning + k.rest;
        out.push_back({std::string(k.name) + "_whole", {whole}, k.line});
        std::vector<std::string> split = bytewise(k.beginning);
        split.push_back(k.rest);
        out.push_back({std::string(k.name) + "_byte_by_byte", split, k.line});
        out.push_back({std::string(k.name) + "_cut_short_after_the_beginning", {k.beginning}, k.line});
        out.push_back({std::string(k.name) + "_first_message_then_the_rest",
                       {whole.substr(0, 2), whole.substr(2)}, k.line});
    }
    return out;
}

class refused : public refusal, public testing::WithParamInterface<refused_case> {};

TEST_P(refused, types_nothing_and_says_why)
{
    const refused_case &c = GetParam();
    server_process s;
    ASSERT_TRUE(s.start());
    send_chunks(c.chunks);
    expect_refused(s, joined(c.chunks), *c.line);
}

INSTANTIATE_TEST_SUITE_P(beginnings, refused, testing::ValuesIn(refused_cases()),
                         [](const auto &info) { return info.param.name; });

// ---- near misses: typed exactly as today ----

struct typed_case {
    std::string name;
    std::vector<std::string> chunks;
};

void PrintTo(const typed_case &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<typed_case> typed_cases()
{
    std::vector<typed_case> out = {
        {"GETa", {"GETa"}},
        {"GE_then_end_of_stream", {"GE"}},
        {"lower_case_get", {"get /kkk HTTP/1.1\r\n"}},
        {"P_alone_then_end_of_stream", {"P"}},
        {"tls_with_another_second_byte", {"\x16\x02\x01\x00"s}},
        {"tls_first_byte_alone", {"\x16"s}},
        {"GET_with_a_tab", {"GET\t/ HTTP/1.1\r\n"}},
        {"POST_in_two_messages_and_a_letter", {"POSTa"}},
        {"starts_with_a_letter", {"abGET /kkk"}},
        {"starts_with_long_enter", {"0.GET "}},
        {"enter_then_GET", {"k.", "GET "}},
        {"upper_case_keys", {"G.H.T."}},
        {"GE_then_x", {"GE", "x."}},
    };
    // Each beginning less its last byte, then the end of the stream.
    for (auto &k : beginnings)
        out.push_back({std::string(k.name) + "_one_byte_short",
                       {k.beginning.substr(0, k.beginning.size() - 1)}});
    return out;
}

class typed : public refusal, public testing::WithParamInterface<typed_case> {};

TEST_P(typed, as_every_key_client)
{
    const typed_case &c = GetParam();
    server_process s;
    ASSERT_TRUE(s.start());
    send_chunks(c.chunks);
    expect_typed(s, joined(c.chunks));
}

INSTANTIATE_TEST_SUITE_P(near_misses, typed, testing::ValuesIn(typed_cases()),
                         [](const auto &info) { return info.param.name; });

// ---- a client that pauses inside a beginning ----

bool has_write_after_first_recv(const std::vector<log_record> &r)
{
    bool received = false;
    for (auto &x : r) {
        if (x.kind == FAKE_RECV && x.values[2] > 0 && !(x.values[1] & MSG_PEEK))
            received = true;
        else if (received && x.kind == FAKE_WRITE)
            return true;
    }
    return false;
}

// The bound counts from the first whole message: "GE" and then silence is
// typed once the bound has passed, and what follows is typed as today.
TEST_F(refusal, first_message_then_a_pause_past_the_bound_is_typed)
{
    server_process s;
    ASSERT_TRUE(s.start());
    int fd = connect_client();
    send_bytes(fd, "GE");
    ASSERT_TRUE(s.wait_for(has_write_after_first_recv)) << "GE never typed";
    send_bytes(fd, "T / HTTP/1.1\r\n\r\n");
    close(fd);
    expect_typed(s, "GET / HTTP/1.1\r\n\r\n");
}

// A lone first byte waits for its message like any other; the check starts
// only once the message is whole, and then sees the rest of the line.
TEST_F(refusal, one_byte_then_a_pause_then_the_rest_is_refused)
{
    server_process s;
    ASSERT_TRUE(s.start());
    int fd = connect_client();
    send_bytes(fd, "G");
    usleep(400000);
    send_bytes(fd, "ET /kkk HTTP/1.1\r\n\r\n");
    close(fd);
    expect_refused(s, "GET /kkk HTTP/1.1\r\n\r\n", http_refused);
}

// A connection that stays open after a whole beginning is refused at once,
// without waiting for the client to end it.
TEST_F(refusal, refused_while_the_client_stays_connected)
{
    server_process s;
    ASSERT_TRUE(s.start());
    int fd = connect_client();
    send_bytes(fd, "GET /kkk HTTP/1.1\r\n\r\n");
    expect_refused(s, "GET /kkk HTTP/1.1\r\n\r\n", http_refused);
    char c;
    EXPECT_LE(recv(fd, &c, 1, 0), 0) << "the browser is sent nothing and its connection closed";
    close(fd);
}

// ---- a stop while the check looks ----

// The stand-in raises the signal at the start of the check's first peek,
// with the bytes behind the first message waiting; the client then stays
// silent.
// The check decides on what has arrived and the run ends at once.
struct stop_case {
    const char *name;
    const char *signal;
    std::string sent;
    bool refused;
};

void PrintTo(const stop_case &c, std::ostream *os)
{
    *os << c.name;
}

class stop_during_check : public refusal, public testing::WithParamInterface<stop_case> {};

TEST_P(stop_during_check, ends_at_once)
{
    const stop_case &c = GetParam();
    server_options o;
    o.signal = c.signal;
    server_process s(o);
    ASSERT_TRUE(s.start());
    // The bytes behind the first message come once the keyboard is made,
    // past the look before it, as from a slow browser.
    int fd = connect_client();
    send_bytes(fd, c.sent.substr(0, 2));
    ASSERT_TRUE(s.wait_for([](auto &r) { return count_kind(r, FAKE_OPEN) > 0; }));
    send_bytes(fd, c.sent.substr(2));
    EXPECT_EQ(exit_code(s.wait(20)), 0);
    close(fd);
    EXPECT_EQ(s.out, accepted + (c.refused ? http_refused : "Received key: " + c.sent.substr(0, 2) + "\n"));
    EXPECT_EQ(s.err, "");
    auto r = s.records();
    size_t pos = 0;
    ASSERT_TRUE(expect_setup(r, pos));
    ASSERT_TRUE(expect_consumer_wait(r, pos));
    ASSERT_TRUE(expect_recv(r, pos, 2, c.sent.substr(0, 2)));
    ASSERT_TRUE(skip_peeks(r, pos, c.sent.substr(2)));
    if (!c.refused) {
        ASSERT_TRUE(expect_burst(r, pos, c.sent[0])) << "a whole message is still typed";
    }
    ASSERT_TRUE(expect_release(r, pos)) << "no receive after the stop";
    EXPECT_EQ(pos, r.size());
}

INSTANTIATE_TEST_SUITE_P(
    cases, stop_during_check,
    testing::Values(stop_case{"sigterm_undecided", "15:recv:2:1", "GET", false},
                    stop_case{"sigint_undecided", "2:recv:2:3", "OPTIO", false},
                    stop_case{"sigterm_whole_beginning_waiting", "15:recv:2:2", "GET ", true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
