#include "support/ws_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "common/connection.h"

static uint32_t rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

static void sha1_block(uint32_t h[5], const unsigned char *p)
{
    uint32_t w[80];
    for (int t = 0; t < 16; t++)
        w[t] = uint32_t(p[4 * t]) << 24 | uint32_t(p[4 * t + 1]) << 16 | uint32_t(p[4 * t + 2]) << 8 |
               uint32_t(p[4 * t + 3]);
    for (int t = 16; t < 80; t++)
        w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; t++) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        uint32_t temp = rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = temp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

std::string sha1(const std::string &data)
{
    uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    size_t whole = data.size() / 64 * 64;
    for (size_t k = 0; k < whole; k += 64)
        sha1_block(h, (const unsigned char *)data.data() + k);
    // The tail, a one bit, zeros and the length in bits: one block or two.
    unsigned char tail[128] = {};
    size_t rest = data.size() - whole;
    memcpy(tail, data.data() + whole, rest);
    tail[rest] = 0x80;
    size_t blocks = rest < 56 ? 1 : 2;
    uint64_t bits = uint64_t(data.size()) * 8;
    for (int i = 0; i < 8; i++)
        tail[blocks * 64 - 1 - i] = (unsigned char)(bits >> (8 * i));
    for (size_t k = 0; k < blocks; k++)
        sha1_block(h, tail + 64 * k);
    std::string out(20, '\0');
    for (int i = 0; i < 20; i++)
        out[i] = char(h[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

std::string base64(const std::string &bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t k = 0; k < bytes.size(); k += 3) {
        size_t n = bytes.size() - k < 3 ? bytes.size() - k : 3;
        uint32_t v = uint32_t((unsigned char)bytes[k]) << 16;
        if (n > 1)
            v |= uint32_t((unsigned char)bytes[k + 1]) << 8;
        if (n > 2)
            v |= (unsigned char)bytes[k + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += n > 1 ? alphabet[(v >> 6) & 63] : '=';
        out += n > 2 ? alphabet[v & 63] : '=';
    }
    return out;
}

std::string ws_accept_for(const std::string &key)
{
    return base64(sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
}

std::string ws_frame(unsigned opcode, const std::string &payload, const unsigned char mask[4])
{
    std::string f;
    f += char(0x80 | (opcode & 0x0f));
    uint64_t n = payload.size();
    if (n < 126) {
        f += char(0x80 | n);
    } else if (n <= 0xffff) {
        f += char(0x80 | 126);
        f += char(n >> 8);
        f += char(n);
    } else {
        f += char(0x80 | 127);
        for (int i = 7; i >= 0; i--)
            f += char(n >> (8 * i));
    }
    f.append((const char *)mask, 4);
    size_t start = f.size();
    f += payload;
    for (size_t k = 0; k < payload.size(); k++)
        f[start + k] = char(f[start + k] ^ mask[k % 4]);
    return f;
}

long ws_take_frame(const std::string &in, ws_frame_view *f)
{
    // Far beyond any message of the page's; a wrong length reads as no frame.
    static constexpr uint64_t longest = uint64_t(1) << 26;
    if (in.size() < 2)
        return 0;
    const unsigned char *p = (const unsigned char *)in.data();
    unsigned opcode = p[0] & 0x0f;
    bool fin = p[0] & 0x80;
    // No extension is agreed on, so the reserved bits stay clear.
    if (p[0] & 0x70)
        return -1;
    if (opcode != ws_op_continuation && opcode != ws_op_text && opcode != ws_op_binary &&
        opcode != ws_op_close && opcode != ws_op_ping && opcode != ws_op_pong)
        return -1;
    if (p[1] & 0x80)
        return -1;  // a server never masks
    uint64_t n = p[1] & 0x7f;
    size_t at = 2;
    if (n == 126) {
        if (in.size() < 4)
            return 0;
        n = uint64_t(p[2]) << 8 | p[3];
        if (n < 126)
            return -1;
        at = 4;
    } else if (n == 127) {
        if (in.size() < 10)
            return 0;
        n = 0;
        for (int i = 0; i < 8; i++)
            n = n << 8 | p[2 + i];
        if (n <= 0xffff || n > longest)
            return -1;
        at = 10;
    }
    if ((opcode & 0x8) && (!fin || n > 125))
        return -1;
    if (in.size() - at < n)
        return 0;
    f->fin = fin;
    f->opcode = opcode;
    f->payload.assign(in, at, size_t(n));
    return long(at + n);
}

static char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

static bool same_word(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t k = 0; k < a.size(); k++)
        if (lower(a[k]) != lower(b[k]))
            return false;
    return true;
}

static std::string trimmed(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// The value of a header, repeated ones joined with commas; "" for none.
static std::string header_value(const std::string &head, const std::string &name)
{
    std::string value;
    size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        at += 2;
        size_t end = head.find("\r\n", at);
        if (end == std::string::npos || end == at)
            break;
        std::string line = head.substr(at, end - at);
        size_t colon = line.find(':');
        if (colon != std::string::npos && same_word(trimmed(line.substr(0, colon)), name))
            value += (value.empty() ? "" : ", ") + trimmed(line.substr(colon + 1));
        at = end;
    }
    return value;
}

static bool has_token(const std::string &list, const std::string &token)
{
    size_t at = 0;
    for (;;) {
        size_t comma = list.find(',', at);
        if (same_word(trimmed(list.substr(at, comma == std::string::npos ? comma : comma - at)), token))
            return true;
        if (comma == std::string::npos)
            return false;
        at = comma + 1;
    }
}

static int status_of(const std::string &head)
{
    if (head.compare(0, 5, "HTTP/") != 0)
        return 0;
    size_t space = head.find(' ');
    if (space == std::string::npos || head.size() < space + 4)
        return 0;
    int status = 0;
    for (size_t k = space + 1; k < space + 4; k++) {
        if (head[k] < '0' || head[k] > '9')
            return 0;
        status = status * 10 + (head[k] - '0');
    }
    if (head.size() > space + 4 && head[space + 4] != ' ' && head[space + 4] != '\r')
        return 0;
    return status;
}

std::string ws_check_response(const std::string &head, const std::string &key)
{
    int status = status_of(head);
    if (status != 101)
        return "refused with " + std::to_string(status);
    if (head.find("\r\n\r\n") == std::string::npos)
        return "the upgrade's response ended before its blank line";
    std::string upgrade = header_value(head, "Upgrade");
    if (!same_word(upgrade, "websocket"))
        return "upgraded with Upgrade: \"" + upgrade + "\", not websocket";
    std::string connection = header_value(head, "Connection");
    if (!has_token(connection, "upgrade"))
        return "upgraded with Connection: \"" + connection + "\", without upgrade";
    std::string accept = header_value(head, "Sec-WebSocket-Accept");
    std::string wanted = ws_accept_for(key);
    if (accept != wanted)
        return "upgraded with Sec-WebSocket-Accept: \"" + accept + "\", not \"" + wanted + "\"";
    return "";
}

static bool random_bytes(void *to, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t got = getrandom((char *)to + done, n - done, 0);
        if (got < 0 && errno != EINTR)
            return false;
        if (got > 0)
            done += size_t(got);
    }
    return true;
}

// Masks need not be secret here, only fresh: a generator seeded once keeps
// a system call out of every send the benchmark times.
static void next_mask(ws_client *c, unsigned char mask[4])
{
    c->mask_state += 0x9e3779b97f4a7c15;
    uint64_t z = c->mask_state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    memcpy(mask, &z, 4);
}

static void drop(ws_client *c)
{
    if (c->fd >= 0) {
        shutdown(c->fd, SHUT_RDWR);
        ::close(c->fd);
    }
    c->fd = -1;
    c->open = false;
}

static bool send_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

int connect_to_remote()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(8889);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

std::string ws_connect(ws_client *c)
{
    drop(c);
    c->in.clear();
    c->message.clear();
    c->in_message = false;
    c->fd = connect_to_remote();
    return c->fd < 0 ? std::string("cannot connect: ") + strerror(errno) : "";
}

std::string ws_handshake(ws_client *c, const std::string &host, const std::string &cookie,
                         const std::string &origin, int limit_ms)
{
    if (c->fd < 0)
        return "refused with 0";
    unsigned char nonce[16];
    if (!random_bytes(nonce, sizeof(nonce)) || !random_bytes(&c->mask_state, sizeof(c->mask_state))) {
        drop(c);
        return std::string("no random bytes: ") + strerror(errno);
    }
    std::string key = base64(std::string((const char *)nonce, sizeof(nonce)));
    std::string r = "GET /keys HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
    if (!cookie.empty())
        r += "Cookie: " + cookie + "\r\n";
    if (!origin.empty())
        r += "Origin: " + origin + "\r\n";
    r += "\r\n";
    if (!send_all(c->fd, r)) {
        drop(c);
        return "refused with 0";
    }
    // Bytes past the head are the first frames already: they stay in c->in.
    std::string got;
    size_t end = std::string::npos;
    int64_t until = now_ms() + limit_ms;
    while ((end = got.find("\r\n\r\n")) == std::string::npos && got.size() < 65536) {
        int64_t left = until - now_ms();
        if (left <= 0)
            break;
        struct pollfd p = {c->fd, POLLIN, 0};
        int ready = poll(&p, 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buf[4096];
        ssize_t n = recv(c->fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    std::string head = end == std::string::npos ? got : got.substr(0, end + 4);
    std::string why = ws_check_response(head, key);
    if (!why.empty()) {
        drop(c);
        return why;
    }
    c->in = got.substr(end + 4);
    c->open = true;
    return "";
}

std::string ws_open(ws_client *c, const std::string &host, const std::string &cookie,
                    const std::string &origin, int limit_ms)
{
    std::string why = ws_connect(c);
    return why.empty() ? ws_handshake(c, host, cookie, origin, limit_ms) : why;
}

bool ws_send(ws_client *c, unsigned opcode, const std::string &payload)
{
    if (c->fd < 0)
        return false;
    unsigned char mask[4];
    next_mask(c, mask);
    return send_all(c->fd, ws_frame(opcode, payload, mask));
}

// Ends the connection with a close frame carrying this payload.
static void close_with(ws_client *c, const std::string &payload)
{
    ws_send(c, ws_op_close, payload);
    drop(c);
}

bool ws_next(ws_client *c, std::string *message, int limit_ms)
{
    const std::string protocol_error = "\x03\xea";  // close code 1002
    int64_t until = now_ms() + limit_ms;
    while (c->open) {
        ws_frame_view f;
        long used = ws_take_frame(c->in, &f);
        if (used < 0) {
            close_with(c, protocol_error);
            return false;
        }
        if (used > 0) {
            c->in.erase(0, size_t(used));
            if (f.opcode == ws_op_ping) {
                if (!ws_send(c, ws_op_pong, f.payload))
                    drop(c);
                continue;
            }
            if (f.opcode == ws_op_pong)
                continue;
            if (f.opcode == ws_op_close) {
                // Answered with the server's own code; a lone byte is no code.
                close_with(c, f.payload.size() == 1 ? protocol_error : f.payload.substr(0, 2));
                return false;
            }
            // A new message inside a fragmented one, or a continuation of none.
            if ((f.opcode == ws_op_continuation) != c->in_message) {
                close_with(c, protocol_error);
                return false;
            }
            c->message += f.payload;
            c->in_message = !f.fin;
            if (f.fin) {
                *message = std::move(c->message);
                c->message.clear();
                return true;
            }
            continue;
        }
        int left = -1;
        if (limit_ms >= 0) {
            int64_t ms = until - now_ms();
            if (ms <= 0)
                return false;
            left = int(ms);
        }
        struct pollfd p = {c->fd, POLLIN, 0};
        int ready = poll(&p, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return false;
        if (ready < 0) {
            drop(c);
            return false;
        }
        char buf[65536];
        ssize_t n = recv(c->fd, buf, sizeof(buf), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            drop(c);
            return false;
        }
        c->in.append(buf, size_t(n));
    }
    return false;
}

void ws_close(ws_client *c)
{
    drop(c);
}
