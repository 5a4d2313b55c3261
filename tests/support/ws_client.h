// The page's WebSocket as a client of our own over a plain socket: the
// tests and the benchmark check the remote's server against code that
// shares nothing with it. Connects to 127.0.0.1:8889, path /keys.
#pragma once

#include <stdint.h>

#include <string>

// The 20 bytes of the SHA-1 digest of data.
std::string sha1(const std::string &data);
// Base64 with padding, the alphabet of HTTP headers.
std::string base64(const std::string &bytes);
// What the server must answer in Sec-WebSocket-Accept for this key.
std::string ws_accept_for(const std::string &key);

enum ws_opcode : unsigned {
    ws_op_continuation = 0x0,
    ws_op_text = 0x1,
    ws_op_binary = 0x2,
    ws_op_close = 0x8,
    ws_op_ping = 0x9,
    ws_op_pong = 0xa,
};

// One final frame as a client sends it: masked with mask.
std::string ws_frame(unsigned opcode, const std::string &payload, const unsigned char mask[4]);

struct ws_frame_view {
    bool fin = false;
    unsigned opcode = 0;
    std::string payload;
};
// Takes one whole server frame from the front of in: the bytes it used, 0
// while it is incomplete, -1 for one no server may send (masked, reserved
// bits or opcode, a length not in its shortest form, a long or fragmented
// control frame).
long ws_take_frame(const std::string &in, ws_frame_view *f);

// The response head (through its blank line) to a handshake with key: ""
// for an upgrade, "refused with N" when the status is not 101 (N 0 when it
// has none), else what is wrong with the upgrade.
std::string ws_check_response(const std::string &head, const std::string &key);

struct ws_client {
    int fd = -1;
    bool open = false;    // upgraded and not closed since
    std::string in;       // received bytes not yet taken as frames
    std::string message;  // a fragmented message so far
    bool in_message = false;
    uint64_t mask_state = 0;
};

// A connection to 127.0.0.1:8889 that sends nothing, or -1 with errno set.
int connect_to_remote();
// connect_to_remote for this client: "" or "cannot connect: " + the error.
std::string ws_connect(ws_client *c);
// The upgrade on a connected client, the head read within limit_ms: "" or
// what went wrong (as ws_check_response says); the connection is closed
// on a failure. cookie and origin are sent when not empty.
std::string ws_handshake(ws_client *c, const std::string &host, const std::string &cookie,
                         const std::string &origin, int limit_ms = 10000);
// ws_connect, then ws_handshake.
std::string ws_open(ws_client *c, const std::string &host, const std::string &cookie,
                    const std::string &origin, int limit_ms = 10000);
// One final text or binary frame; false when it cannot be written.
bool ws_send(ws_client *c, unsigned opcode, const std::string &payload);
// The next whole message into *message: true, or false when none was whole
// within limit_ms (the bytes of a part kept for the next call; a negative
// limit waits for ever) or the connection ended (then !c->open). Answers
// pings on the way.
bool ws_next(ws_client *c, std::string *message, int limit_ms);
// Shuts the connection down and closes it.
void ws_close(ws_client *c);
