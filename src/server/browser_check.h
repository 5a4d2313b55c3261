// Telling a browser's request from a key client by how its stream begins.
#pragma once

#include <sys/types.h>

enum beginning {
    key_client,     // typed as ever
    http_request,   // a request line: a method name and a space, or HTTP/2's "PRI "
    tls_handshake,  // a TLS handshake record: 0x16, then 0x03
};

// How long a look waits for the bytes that settle it: counted from the
// accept before a keyboard is made, and from the return of the connection's
// first key message in the receive loop.
constexpr int beginning_wait_ms = 200;

// What the connection's first bytes show, looked at before a keyboard is
// made: a browser sends its request as soon as it connects, so it is
// refused without a keyboard and without the wait for its consumers. Waits
// at most beginning_wait_ms, or until the stream ends; consumes nothing. A
// client that stays silent that long is taken as a key client, and the
// receive loop's check looks again at its first message.
beginning look_before_keyboard(int fd);

// What the connection's first key message (`received` bytes of `message`)
// and the bytes waiting behind it show. Looks only at what has arrived,
// and consumes nothing: the bytes it looked at are received again by the
// loop. Waits only when the bytes so far are a proper beginning of a
// request, and then at most beginning_wait_ms, until the stream ends or
// until a stop clears `connected`.
beginning check_beginning(int fd, const unsigned char *message, ssize_t received);

// The words of the end message for a refused beginning.
const char *beginning_name(beginning b);
