// The remote's handling of a request from raw bytes: Beast's parser with
// the remote's limits, then what the remote decides for a whole request, or
// the refusal of one the parser stopped at. Besides the sanitizers' checks:
// nothing but the token, or the session cookie's secret, opens what the token guards.
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "remote/http.h"
#include "remote/remote.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    http::request_parser<http::empty_body> parser;
    parser.header_limit(header_limit);
    parser.body_limit(0);
    boost::system::error_code ec;
    // As a read gives it: all that came, then the end of the stream.
    size_t used = 0;
    while (!parser.is_done() && used < size) {
        size_t n = parser.put(asio::const_buffer(data + used, size - used), ec);
        used += n;
        if (ec == http::error::need_more) {
            ec = {};
            break;
        }
        if (ec || n == 0)
            break;
    }
    if (!parser.is_done() && !ec)
        parser.put_eof(ec);
    std::string_view input(reinterpret_cast<const char *>(data), size);
    bool has_token = input.find(token) != std::string_view::npos;
    // The session cookie opens what the token opens, but does not pair.
    bool has_secret = has_token || input.find(session) != std::string_view::npos;
    if (!parser.is_done() || ec) {
        http::status status;
        const char *text = nullptr;
        if (parse_refusal(ec, &status, &text)) {
            int code = int(status);
            if ((code != 400 && code != 413 && code != 431) || !text)
                abort();
        }
        return 0;
    }
    const auto &req = parser.get();
    request_decision d = decide_request(req, asio::ip::make_address_v4("127.0.0.1"));
    switch (d.kind) {
    case answer_kind::text:
        if (int(d.status) < 400 || !d.text)
            abort();
        break;
    case answer_kind::not_authorised:
        if (d.status != http::status::unauthorized)
            abort();
        break;
    case answer_kind::pair:
        if (!has_token || !d.paired)
            abort();
        break;
    case answer_kind::page:
    case answer_kind::no_content:
        if (!has_secret || !d.paired)
            abort();
        break;
    case answer_kind::file:
        if (!d.file || d.status != http::status::ok || (!d.file->public_file && !has_secret))
            abort();
        break;
    }
    if (d.paired && !has_secret)
        abort();
    if (d.kind == answer_kind::page && !boost::beast::websocket::is_upgrade(req))
        abort();
    if (d.head_only != (req.method() == http::verb::head) && d.kind != answer_kind::text)
        abort();
    return 0;
}
