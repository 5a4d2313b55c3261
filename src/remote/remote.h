// quarvel-remote: one web page, served to phones on the local network,
// whose taps go to the key server as key messages, a connection per batch.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "remote/beast.h"

struct remote_options {
    char listen_address[64];
    uint16_t listen_port;
    char server_host[256];
    char server_port[6];
    char allow_hosts[8][256];
    int allow_host_count;
    bool no_token;
    char state_dir[512];
    bool url;
    bool new_token;
};

extern remote_options options;
extern boost::asio::io_context io;
// The pairing token in hex, or empty with --no-token.
extern char token[65];
// The pairing cookie's value in hex: a secret of its own beside the token
// (the cookie goes to every port of this machine), replaced with it.
extern char session[65];

// The page's files, built in.
struct page_file {
    const char *path;
    const char *type;
    const char *body;
    size_t size;
    bool public_file;  // served without the token: holds nothing of the user's
};
extern page_file page_files[];
extern const size_t page_file_count;
// Writes the machine's host name into the page and its manifest, once at
// the start: the page names the board that its taps drive.
void page_build();

// Pages (WebSocket sessions) call these; the forwarder answers through
// page_reply ("typed", or why not: "refused", "timeout", "reset",
// "untyped", "busy", "failed") and page_status.
constexpr int max_slots = 32;
void forward_key(int slot, uint32_t generation, uint32_t id, unsigned char byte);
// A page that closed: its keys not yet written are dropped, never typed.
void page_closed(int slot, uint32_t generation);
const char *link_status();
bool forward_start();  // resolves --server; false with the message written

void page_reply(int slot, uint32_t generation, uint32_t id, const char *what);
void page_status_all(const char *status);

bool http_start();  // listens; false with the message written
