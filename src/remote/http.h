// What the HTTP side decides from bytes alone, apart from its sockets, so
// that the decisions can be driven without a network (tests/fuzz/).
#pragma once

#include <stdint.h>

#include <string_view>

#include "remote/beast.h"
#include "remote/remote.h"

namespace quarvel_http = boost::beast::http;

// The request line and headers together; no request has a body.
constexpr uint32_t header_limit = 4096;

enum class answer_kind {
    text,            // status and text: a refusal
    not_authorised,  // 401 with the page that says how to pair
    pair,            // the token traded for the cookie: 303 to /
    page,            // the key WebSocket's upgrade
    no_content,      // /auth for a paired browser
    file,            // one of the page's files
};

struct request_decision {
    answer_kind kind;
    quarvel_http::status status;
    const char *text;       // for answer_kind::text
    const page_file *file;  // for answer_kind::file
    bool head_only;
    bool paired;  // the request showed the token or the cookie
};

// What a whole request gets, on a connection that came in on `local`
// (the accepted socket's own address, unmapped).
request_decision decide_request(const quarvel_http::request<quarvel_http::empty_body> &req,
                                const boost::asio::ip::address &local);

// An IPv4-mapped address (a dual-stack socket's IPv4 peer) as the IPv4
// address it carries; any other as it is.
boost::asio::ip::address unmapped(const boost::asio::ip::address &a);

// The refusal of a request the parser stopped at with ec: false when there
// is none to give (the client left, or is too slow), and the connection
// just closes.
bool parse_refusal(boost::system::error_code ec, quarvel_http::status *status, const char **text);

// A page's message, "ID NAME": a number the page chose and a key name.
struct page_message {
    enum { malformed, unknown, key } kind;
    uint32_t id;
    unsigned char byte;  // for key
};
page_message parse_page_message(std::string_view text);
