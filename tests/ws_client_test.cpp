// The page's WebSocket client without a remote: its digest and encoding
// against published values, its frames byte for byte, and its reading over
// a socket pair where the test plays the server.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "support/ws_client.h"

namespace {

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The published examples, and lengths about the end of a block, where the
// length field moves into a block of its own.
TEST(ws_client_parts, sha1_gives_the_published_digests)
{
    EXPECT_EQ(hex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex(sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(hex(sha1(std::string(55, 'a'))), "c1c8bbdc22796e28c0e15163d20899b65621d65a");
    EXPECT_EQ(hex(sha1(std::string(64, 'a'))), "0098ba824b5c16427bd7a1122a5a442a25ec644d");
    EXPECT_EQ(hex(sha1(std::string(1000000, 'a'))), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(ws_client_parts, base64_pads_and_takes_bytes_as_unsigned)
{
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64("f"), "Zg==");
    EXPECT_EQ(base64("fo"), "Zm8=");
    EXPECT_EQ(base64("foo"), "Zm9v");
    EXPECT_EQ(base64("foob"), "Zm9vYg==");
    EXPECT_EQ(base64("fooba"), "Zm9vYmE=");
    EXPECT_EQ(base64("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64("\xff\xfe\xfd"), "//79");
}

// The handshake's example key and the answer a server must give to it.
TEST(ws_client_parts, accept_is_the_example_handshakes)
{
    EXPECT_EQ(ws_accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

std::string unmasked(const std::string &frame, size_t header)
{
    std::string p = frame.substr(header + 4);
    for (size_t k = 0; k < p.size(); k++)
        p[k] = char(p[k] ^ frame[header + k % 4]);
    return p;
}

TEST(ws_client_parts, a_frame_takes_the_shortest_length_form_and_is_masked)
{
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    struct {
        size_t length;
        std::string header;
    } cases[] = {
        {0, std::string("\x81\x80", 2)},
        {125, std::string("\x81\xfd", 2)},
        {126, std::string("\x81\xfe\x00\x7e", 4)},
        {65535, std::string("\x81\xfe\xff\xff", 4)},
        {65536, std::string("\x81\xff\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (auto &c : cases) {
        std::string payload;
        for (size_t k = 0; k < c.length; k++)
            payload += char('a' + k % 26);
        std::string f = ws_frame(ws_op_text, payload, mask);
        ASSERT_EQ(f.size(), c.header.size() + 4 + c.length) << c.length;
        EXPECT_EQ(hex(f.substr(0, c.header.size())), hex(c.header)) << c.length;
        EXPECT_EQ(f.substr(c.header.size(), 4), std::string((const char *)mask, 4)) << c.length;
        EXPECT_EQ(unmasked(f, c.header.size()), payload) << c.length;
        if (c.length >= 4) {
            EXPECT_NE(f.substr(c.header.size() + 4), payload) << "sent unmasked: " << c.length;
        }
    }
    EXPECT_EQ(ws_frame(ws_op_binary, "x", mask)[0], '\x82');
}

// A frame as the server sends it: final, unmasked.
std::string server_frame(unsigned opcode, const std::string &payload, bool fin = true)
{
    std::string f(1, char((fin ? 0x80 : 0) | opcode));
    size_t n = payload.size();
    if (n < 126) {
        f += char(n);
    } else if (n <= 0xffff) {
        f += '\x7e';
        f += char(n >> 8);
        f += char(n);
    } else {
        f += '\x7f';
        for (int i = 7; i >= 0; i--)
            f += char(uint64_t(n) >> (8 * i));
    }
    return f + payload;
}

TEST(ws_client_parts, a_server_frame_is_taken_whole_or_not_at_all)
{
    for (size_t n : {5, 126, 70000}) {
        std::string payload(n, 'k');
        std::string f = server_frame(ws_op_text, payload);
        ws_frame_view v;
        for (size_t cut : {size_t(0), size_t(1), size_t(2), size_t(3), f.size() - 1})
            EXPECT_EQ(ws_take_frame(f.substr(0, cut), &v), 0) << n << " cut at " << cut;
        std::string two = f + server_frame(ws_op_binary, "next");
        ASSERT_EQ(ws_take_frame(two, &v), long(f.size())) << n;
        EXPECT_TRUE(v.fin);
        EXPECT_EQ(v.opcode, unsigned(ws_op_text));
        EXPECT_EQ(v.payload, payload);
    }
    ws_frame_view v;
    ASSERT_EQ(ws_take_frame(server_frame(ws_op_continuation, "ab", false), &v), 4);
    EXPECT_FALSE(v.fin);
    EXPECT_EQ(v.opcode, unsigned(ws_op_continuation));
}

TEST(ws_client_parts, frames_no_server_sends_are_errors)
{
    const unsigned char mask[4] = {1, 2, 3, 4};
    ws_frame_view v;
    EXPECT_EQ(ws_take_frame(ws_frame(ws_op_text, "masked", mask), &v), -1);
    EXPECT_EQ(ws_take_frame(std::string("\xc1\x01x", 3), &v), -1) << "a reserved bit";
    EXPECT_EQ(ws_take_frame(std::string("\x83\x01x", 3), &v), -1) << "an unknown opcode";
    EXPECT_EQ(ws_take_frame(std::string("\x81\x7e\x00\x05hello", 9), &v), -1) << "5 in 16 bits";
    EXPECT_EQ(ws_take_frame(std::string("\x81\x7f\x00\x00\x00\x00\x00\x00\x01\x00", 10), &v), -1)
        << "256 in 64 bits";
    EXPECT_EQ(ws_take_frame(std::string("\x81\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10), &v), -1)
        << "the top bit of a 64-bit length";
    EXPECT_EQ(ws_take_frame(server_frame(ws_op_ping, "p", false), &v), -1) << "a fragmented ping";
    EXPECT_EQ(ws_take_frame(server_frame(ws_op_close, std::string(126, 'c')), &v), -1)
        << "a long close";
}

const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";

TEST(ws_client_parts, an_upgrade_is_checked_header_by_header)
{
    std::string good = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    EXPECT_EQ(ws_check_response(good, key), "");
    EXPECT_EQ(ws_check_response("HTTP/1.1 101 Switching Protocols\r\nupgrade:WebSocket\r\n"
                                "CONNECTION: keep-alive, upgrade\r\n"
                                "sec-websocket-accept:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
                                key),
              "");
    EXPECT_EQ(ws_check_response("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", key),
              "refused with 403");
    EXPECT_EQ(ws_check_response("HTTP/1.1 426 Upgrade Required\r\n\r\n", key), "refused with 426");
    EXPECT_EQ(ws_check_response("", key), "refused with 0");
    EXPECT_EQ(ws_check_response("garbage\r\n\r\n", key), "refused with 0");

    auto without = [&](const std::string &line) {
        std::string h = good;
        h.erase(h.find(line), line.size());
        return ws_check_response(h, key);
    };
    for (std::string line : {"Upgrade: websocket\r\n", "Connection: Upgrade\r\n",
                             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"}) {
        std::string why = without(line);
        EXPECT_NE(why, "") << line;
        EXPECT_EQ(why.find("refused with"), std::string::npos) << why;
    }
    std::string wrong = good;
    wrong.replace(wrong.find("s3pP"), 4, "s3pQ");
    EXPECT_NE(ws_check_response(wrong, key).find("Sec-WebSocket-Accept"), std::string::npos);
    EXPECT_NE(ws_check_response(good.substr(0, good.size() - 2), key), "") << "no blank line";
}

// The test end of a socket pair plays the server.
class ws_client_reading : public testing::Test {
protected:
    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        c.fd = sv[0];
        c.open = true;
        server = sv[1];
    }
    void TearDown() override
    {
        ws_close(&c);
        close(server);
    }
    void put(const std::string &bytes)
    {
        ASSERT_EQ(write(server, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // The next frame the client sent, unmasked; opcode 0xff for none
    // within limit_ms.
    ws_frame_view sent(int limit_ms = 2000)
    {
        ws_frame_view v;
        v.opcode = 0xff;
        for (;;) {
            if (from_client.size() >= 2 && (from_client[1] & 0x80)) {
                size_t length = from_client[1] & 0x7f, header = 2;
                if (length == 126 && from_client.size() >= 4) {
                    length = size_t((unsigned char)from_client[2]) << 8 | (unsigned char)from_client[3];
                    header = 4;
                }
                if (length < 126 || header == 4) {
                    if (from_client.size() >= header + 4 + length) {
                        v.opcode = from_client[0] & 0x0f;
                        v.fin = from_client[0] & 0x80;
                        v.payload = unmasked(from_client.substr(0, header + 4 + length), header);
                        from_client.erase(0, header + 4 + length);
                        return v;
                    }
                }
            }
            struct pollfd p = {server, POLLIN, 0};
            if (poll(&p, 1, limit_ms) != 1)
                return v;
            char buf[4096];
            ssize_t n = read(server, buf, sizeof(buf));
            if (n <= 0)
                return v;
            from_client.append(buf, size_t(n));
        }
    }

    // Runs the handshake while the test end reads the request and writes
    // what reply makes of it; the handshake's result, the request in *seen.
    std::string handshake(const std::string &cookie, const std::string &origin,
                          const std::function<std::string(const std::string &)> &reply,
                          std::string *seen)
    {
        c.open = false;
        std::thread server_side([&] {
            std::string got;
            char buf[4096];
            ssize_t n;
            while (got.find("\r\n\r\n") == std::string::npos && (n = read(server, buf, sizeof(buf))) > 0)
                got.append(buf, size_t(n));
            *seen = got;
            std::string r = reply(got);
            if (!r.empty() && write(server, r.data(), r.size()) != ssize_t(r.size()))
                ADD_FAILURE() << "cannot answer the upgrade";
            if (r.empty())
                shutdown(server, SHUT_WR);
        });
        std::string why = ws_handshake(&c, "here:1", cookie, origin, 5000);
        server_side.join();
        return why;
    }

    ws_client c;
    int server = -1;
    std::string from_client;
};

// A request header's value, "" when absent.
std::string request_header(const std::string &request, const std::string &name)
{
    size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    at += 4 + name.size();
    return request.substr(at, request.find("\r\n", at) - at);
}

TEST_F(ws_client_reading, the_upgrade_asks_for_keys_and_keeps_frames_sent_with_its_answer)
{
    std::string request;
    std::string why = handshake("quarvel_token=t", "http://here:1", [](const std::string &r) {
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
               "Sec-WebSocket-Accept: " + ws_accept_for(request_header(r, "Sec-WebSocket-Key")) +
               "\r\n\r\n" + server_frame(ws_op_text, "status ready");
    }, &request);
    ASSERT_EQ(why, "");
    EXPECT_TRUE(c.open);
    EXPECT_EQ(request.rfind("GET /keys HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_EQ(request_header(request, "Host"), "here:1");
    EXPECT_EQ(request_header(request, "Upgrade"), "websocket");
    EXPECT_EQ(request_header(request, "Connection"), "Upgrade");
    EXPECT_EQ(request_header(request, "Sec-WebSocket-Version"), "13");
    EXPECT_EQ(request_header(request, "Cookie"), "quarvel_token=t");
    EXPECT_EQ(request_header(request, "Origin"), "http://here:1");
    std::string key = request_header(request, "Sec-WebSocket-Key");
    EXPECT_EQ(key.size(), 24u) << "16 bytes in base64";
    std::string m;
    ASSERT_TRUE(ws_next(&c, &m, 0)) << "the frame that came with the answer";
    EXPECT_EQ(m, "status ready");
}

TEST_F(ws_client_reading, an_upgrade_refused_or_unanswered_gives_its_status)
{
    std::string request;
    EXPECT_EQ(handshake("", "", [](const std::string &) { return "HTTP/1.1 403 Forbidden\r\n\r\n"; },
                        &request),
              "refused with 403");
    EXPECT_EQ(c.fd, -1) << "the connection is closed";
    EXPECT_FALSE(c.open);
    EXPECT_EQ(request.find("\r\nCookie:"), std::string::npos) << request;
    EXPECT_EQ(request.find("\r\nOrigin:"), std::string::npos) << request;

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    close(server);
    c.fd = sv[0];
    server = sv[1];
    EXPECT_EQ(handshake("", "", [](const std::string &) { return ""; }, &request), "refused with 0");
    EXPECT_FALSE(c.open);
}

TEST_F(ws_client_reading, a_part_of_a_frame_waits_for_the_rest_across_calls)
{
    std::string f = server_frame(ws_op_text, "1 sent");
    put(f.substr(0, 3));
    std::string m = "untouched";
    EXPECT_FALSE(ws_next(&c, &m, 50));
    EXPECT_TRUE(c.open);
    EXPECT_EQ(m, "untouched");
    put(f.substr(3));
    ASSERT_TRUE(ws_next(&c, &m, 2000));
    EXPECT_EQ(m, "1 sent");
}

TEST_F(ws_client_reading, fragments_are_joined_and_a_ping_between_them_is_answered)
{
    put(server_frame(ws_op_text, "status ", false) + server_frame(ws_op_ping, "are you there") +
        server_frame(ws_op_continuation, "rea", false) + server_frame(ws_op_pong, "ignored") +
        server_frame(ws_op_continuation, "dy") + server_frame(ws_op_text, "2 sent"));
    std::string m;
    ASSERT_TRUE(ws_next(&c, &m, 2000));
    EXPECT_EQ(m, "status ready");
    ws_frame_view pong = sent();
    EXPECT_EQ(pong.opcode, unsigned(ws_op_pong));
    EXPECT_TRUE(pong.fin);
    EXPECT_EQ(pong.payload, "are you there");
    ASSERT_TRUE(ws_next(&c, &m, 2000));
    EXPECT_EQ(m, "2 sent");
    EXPECT_EQ(sent(200).opcode, 0xffu) << "a pong is not answered";
}

TEST_F(ws_client_reading, a_close_is_answered_with_its_code_and_ends_the_socket)
{
    put(server_frame(ws_op_close, std::string("\x03\xf1too big", 9)));
    std::string m;
    EXPECT_FALSE(ws_next(&c, &m, 2000));
    EXPECT_FALSE(c.open);
    ws_frame_view answer = sent();
    EXPECT_EQ(answer.opcode, unsigned(ws_op_close));
    EXPECT_EQ(answer.payload, std::string("\x03\xf1", 2));
    EXPECT_FALSE(ws_next(&c, &m, 0));
}

TEST_F(ws_client_reading, a_masked_frame_from_the_server_ends_the_socket)
{
    const unsigned char mask[4] = {9, 8, 7, 6};
    put(ws_frame(ws_op_text, "1 sent", mask));
    std::string m;
    EXPECT_FALSE(ws_next(&c, &m, 2000));
    EXPECT_FALSE(c.open);
    ws_frame_view answer = sent();
    EXPECT_EQ(answer.opcode, unsigned(ws_op_close));
    EXPECT_EQ(answer.payload, std::string("\x03\xea", 2)) << "1002, a protocol error";
}

TEST_F(ws_client_reading, the_end_of_the_stream_ends_the_socket)
{
    put(server_frame(ws_op_text, "last"));
    shutdown(server, SHUT_WR);
    std::string m;
    ASSERT_TRUE(ws_next(&c, &m, 2000));
    EXPECT_EQ(m, "last");
    EXPECT_FALSE(ws_next(&c, &m, 2000));
    EXPECT_FALSE(c.open);
}

TEST_F(ws_client_reading, a_sent_message_is_one_final_frame_of_its_kind)
{
    ASSERT_TRUE(ws_send(&c, ws_op_text, "7 enter"));
    ASSERT_TRUE(ws_send(&c, ws_op_binary, std::string(300, 'b')));
    ws_frame_view text = sent();
    EXPECT_TRUE(text.fin);
    EXPECT_EQ(text.opcode, unsigned(ws_op_text));
    EXPECT_EQ(text.payload, "7 enter");
    ws_frame_view binary = sent();
    EXPECT_TRUE(binary.fin);
    EXPECT_EQ(binary.opcode, unsigned(ws_op_binary));
    EXPECT_EQ(binary.payload, std::string(300, 'b'));
}

}  // namespace
