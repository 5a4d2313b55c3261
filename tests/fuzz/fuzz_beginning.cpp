// The key server's looks at how a connection begins, on one end of a
// socket pair: the input's first byte says whether the first message had 1
// or 2 bytes (check_beginning, in the receive loop), or whether every byte
// waits unreceived (look_before_keyboard, before a keyboard is made); then
// come those bytes, then what waits behind them, and the stream ends. Besides the sanitizers' checks: the verdict is
// the one the whole stream's beginning gives, and nothing is consumed.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "server/browser_check.h"

volatile sig_atomic_t connected = 1;

namespace {

// How a browser's requests begin: a method and a space, HTTP/2's preface,
// a TLS record.
const struct {
    const char *bytes;
    beginning kind;
} known[] = {
    {"GET ", http_request},     {"HEAD ", http_request},   {"POST ", http_request},
    {"PUT ", http_request},     {"DELETE ", http_request}, {"OPTIONS ", http_request},
    {"PATCH ", http_request},   {"CONNECT ", http_request}, {"TRACE ", http_request},
    {"PRI ", http_request},     {"\x16\x03", tls_handshake},
};

beginning expected(const std::string &stream)
{
    for (auto &k : known)
        if (stream.rfind(k.bytes, 0) == 0)
            return k.kind;
    return key_client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t received = 1 + (data[0] & 1);
    if (size < 1 + received)
        return 0;
    const bool before_keyboard = data[0] & 2;
    if (before_keyboard)
        received = 0;
    const unsigned char *message = data + 1;
    std::string rest(reinterpret_cast<const char *>(data + 1 + received), size - 1 - received);
    if (rest.size() > 4096)
        rest.resize(4096);  // within the socket's buffer
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        abort();
    if (write(pair[1], rest.data(), rest.size()) != ssize_t(rest.size()))
        abort();
    shutdown(pair[1], SHUT_WR);
    beginning b = before_keyboard ? look_before_keyboard(pair[0]) : check_beginning(pair[0], message, ssize_t(received));
    std::string left;
    char buf[4096];
    ssize_t n;
    while ((n = recv(pair[0], buf, sizeof(buf), MSG_DONTWAIT)) > 0)
        left.append(buf, size_t(n));
    close(pair[0]);
    close(pair[1]);
    if (left != rest)
        abort();  // it consumed bytes the loop must receive
    if (b != expected(std::string(reinterpret_cast<const char *>(message), received) + rest))
        abort();
    return 0;
}
