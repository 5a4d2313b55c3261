// The page's HTTP and WebSocket side: a fixed number of connection slots,
// each parsed by Beast within fixed limits, and checked before anything is
// served: the Host (against DNS rebinding), the token, the Origin of a key.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string_view>


#include "common/connection.h"
#include "common/key_table.h"
#include "remote/beast.h"
#include "remote/http.h"
#include "remote/remote.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr size_t target_limit = 1024;
// A request must arrive whole within this; a page's socket has its own limits.
constexpr int request_limit_s = 5;
// A connection that is not a page lives for at most this many requests, and
// answers none with keep-alive after this long: a request now and then
// cannot hold it for ever.
constexpr int keep_alive_requests = 100;
constexpr int keep_alive_ms = 10000;
// After a refusal: what the client still sends is read and dropped until
// this fixed deadline (what it sends does not extend it), or until this
// many bytes, so that a reset does not swallow the answer.
constexpr int linger_ms = 1000;
constexpr size_t linger_bytes = 8192;
// Connections from one address (an IPv6 /64) that have not shown the token
// or cookie.
constexpr int per_address_limit = 8;
// Beyond the table: room to answer 503 and linger, when every slot is a page.
constexpr int busy_slots = 4;
constexpr int outbox_size = 64;  // one answer for each key the remote holds
constexpr size_t outbox_message = 48;
constexpr const char *cookie_name = "quarvel_session";

enum class conn_state {
    free,
    unpaired,         // reading or answering requests; has shown neither token nor cookie
    paired,           // likewise, after a request that showed one
    lingering,        // refused: draining until the deadline
    upgrading,        // the key WebSocket's handshake
    page,             // the key WebSocket
    closing,          // waiting for its operations to end
};

struct slot {
    conn_state state;
    bool writing;  // an answer is being written to the page
    bool reading;  // a message is being read from the page
    uint32_t generation;
    int ops;  // operations started and not yet completed
    uint64_t admitted;  // order of arrival: the lowest is the oldest
    int64_t admitted_ms;
    int requests;
    size_t lingered;  // bytes dropped since the refusal
    asio::ip::address group;  // peer_group() of the client's address
    asio::ip::address local;  // the address the client connected to
    std::optional<tcp::socket> stream;
    std::optional<asio::steady_timer> deadline;  // the request must come whole before it
    std::optional<websocket::stream<tcp::socket>> ws;
    std::optional<http::request_parser<http::empty_body>> parser;
    std::optional<http::response<http::span_body<const char>>> response;
    beast::flat_static_buffer<header_limit + 1024> in;
    beast::flat_static_buffer<128> ws_in;
    char outbox[outbox_size][outbox_message];
    size_t outbox_len[outbox_size];
    int outbox_head, outbox_count;
    // Messages read whose answer is not yet in the outbox: with the outbox,
    // never more than it holds, so that no answer finds it full.
    int unanswered;
    // Only the newest status matters: it waits here, not in the outbox.
    char status[outbox_message];
    size_t status_len;
    bool status_pending;
    char writing_status[outbox_message];
    char location_cookie[200];
};

slot slots[max_slots + busy_slots];
tcp::acceptor *acceptor;
asio::steady_timer *accept_pause;
uint64_t admissions;
// A connection accepted when the table was full, waiting for the slot that
// was made free for it; no other is accepted meanwhile.
std::optional<tcp::socket> waiting;

void close_slot(int i);
void expire_after(int i, int ms);
void admit_waiting();

bool stale(int i, uint32_t generation)
{
    slot &s = slots[i];
    if (s.generation != generation)
        return true;
    if (s.state == conn_state::closing) {
        if (s.ops == 0) {
            s.ws.reset();
            s.stream.reset();
            s.deadline.reset();
            s.parser.reset();
            s.response.reset();
            s.state = conn_state::free;
            if (waiting)
                asio::post(io, admit_waiting);
        }
        return true;
    }
    return false;
}

// Every asynchronous operation on a slot is counted from its start until its
// handler runs, so that a closed slot is reset only once none is left; the
// generation tells a handler whether its slot still holds the same connection.
uint32_t begin_operation(int i)
{
    slots[i].ops++;
    return slots[i].generation;
}

// At the start of a handler: true while the slot holds the same connection
// and is not closing.
bool operation_current(int i, uint32_t generation)
{
    slots[i].ops--;
    return !stale(i, generation);
}

// Likewise, and a failed operation closes the connection.
bool operation_succeeded(int i, uint32_t generation, error_code ec)
{
    if (!operation_current(i, generation))
        return false;
    if (ec) {
        close_slot(i);
        return false;
    }
    return true;
}

tcp::socket &lowest_socket(slot &s)
{
    return s.ws ? s.ws->next_layer() : *s.stream;
}

void close_slot(int i)
{
    slot &s = slots[i];
    if (s.state == conn_state::closing || s.state == conn_state::free)
        return;
    if (s.state == conn_state::page)
        page_closed(i, s.generation);
    s.state = conn_state::closing;
    error_code ignored;
    lowest_socket(s).close(ignored);
    if (s.deadline)
        s.deadline->cancel();
    stale(i, s.generation);
}

void drain(int i)
{
    slot &s = slots[i];
    s.in.clear();
    uint32_t g = begin_operation(i);
    s.stream->async_read_some(s.in.prepare(s.in.max_size()), [i, g](error_code ec, size_t n) {
        if (!operation_succeeded(i, g, ec))
            return;
        slot &s = slots[i];
        s.lingered += n;
        if (s.lingered > linger_bytes)
            close_slot(i);
        else
            drain(i);
    });
}

// Ends our side and reads what the client still sends for a moment, so
// that the answer to a refused request is not lost to a reset.
void linger_close(int i)
{
    slot &s = slots[i];
    s.state = conn_state::lingering;
    s.lingered = 0;
    error_code ignored;
    s.stream->shutdown(tcp::socket::shutdown_send, ignored);
    expire_after(i, linger_ms);
    drain(i);
}

void read_request(int i);

// Closes the connection unless what it waits for comes first.
void expire_after(int i, int ms)
{
    slot &s = slots[i];
    s.deadline->expires_after(std::chrono::milliseconds(ms));
    uint32_t g = begin_operation(i);
    s.deadline->async_wait([i, g](error_code ec) {
        // A cancelled wait: what it waited for came first.
        if (operation_current(i, g) && !ec)
            close_slot(i);
    });
}

const char *content_security_policy =
    "default-src 'self'; connect-src 'self'; img-src 'self'; style-src 'self'; "
    "script-src 'self'; manifest-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'";

// Sends a response from constant text; the connection stays open for the
// next request only after a success.
void respond(int i, http::status status, const char *type, const char *body, size_t size,
             bool head_only = false, const char *location = nullptr, const char *cookie = nullptr)
{
    slot &s = slots[i];
    const auto &req = s.parser->get();
    bool keep = int(status) < 400 && req.keep_alive() && s.requests < keep_alive_requests &&
                now_ms() - s.admitted_ms < keep_alive_ms;
    s.response.emplace(status, req.version());
    auto &res = *s.response;
    res.set(http::field::server, "quarvel-remote");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    res.set("Content-Security-Policy", content_security_policy);
    if (type)
        res.set(http::field::content_type, type);
    if (location)
        res.set(http::field::location, location);
    if (cookie)
        res.set(http::field::set_cookie, cookie);
    if (status == http::status::method_not_allowed)
        res.set(http::field::allow, "GET, HEAD");
    res.body() = boost::span<const char>(body, size);
    res.prepare_payload();
    if (head_only)
        res.body() = boost::span<const char>();
    res.keep_alive(keep);
    uint32_t g = begin_operation(i);
    http::async_write(*s.stream, res, [i, g, keep](error_code ec, size_t) {
        if (!operation_succeeded(i, g, ec))
            return;
        if (keep)
            read_request(i);
        else
            linger_close(i);
    });
}

void respond_text(int i, http::status status, const char *text)
{
    respond(i, status, "text/plain; charset=utf-8", text, strlen(text));
}

const char not_authorised_page[] =
    "<!DOCTYPE html><html lang=\"en\"><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>quarvel remote: not authorised</title>"
    "<h1>Not authorised</h1><p>Open the address with its token that "
    "<code>quarvel-remote --url</code> prints on the board.</p></html>\n";

void respond_not_authorised(int i)
{
    respond(i, http::status::unauthorized, "text/html; charset=utf-8", not_authorised_page,
            sizeof(not_authorised_page) - 1);
}

bool same_text(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t k = 0; k < a.size(); k++) {
        char x = a[k], y = b[k];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Compares all of it whatever the first difference, so that the time
// taken says nothing about how much of a guess was right.
bool secret_matches(std::string_view given, const char *secret)
{
    size_t n = strlen(secret);
    if (n == 0 || given.size() != n)
        return false;
    unsigned char diff = 0;
    for (size_t k = 0; k < n; k++)
        diff |= (unsigned char)(given[k] ^ secret[k]);
    return diff == 0;
}

// The Host header's name, without its port.
std::string_view host_name(std::string_view host)
{
    if (!host.empty() && host[0] == '[') {
        size_t end = host.find(']');
        return end == std::string_view::npos ? std::string_view() : host.substr(1, end - 1);
    }
    size_t colon = host.find(':');
    if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos)
        return host.substr(0, colon);
    return host;
}

// A name that can only mean this machine: a browser tricked by DNS into
// sending another site's requests here still names that site. An address
// must be the one this connection came in on, as the browser connected to it.
bool host_allowed(std::string_view host, const asio::ip::address &local)
{
    std::string_view name = host_name(host);
    if (name.empty() || name.size() > 255)
        return false;
    if (same_text(name, "localhost"))
        return true;
    char own[256 + 8];
    if (gethostname(own, 256) == 0) {
        own[255] = '\0';
        if (same_text(name, own))
            return true;
        strcat(own, ".local");
        if (same_text(name, own))
            return true;
    }
    for (int k = 0; k < options.allow_host_count; k++)
        if (same_text(name, options.allow_hosts[k]))
            return true;
    char text[256];
    memcpy(text, name.data(), name.size());
    text[name.size()] = '\0';
    unsigned char bytes[16];
    if (inet_pton(AF_INET, text, bytes) == 1)
        return local.is_v4() && memcmp(local.to_v4().to_bytes().data(), bytes, 4) == 0;
    if (inet_pton(AF_INET6, text, bytes) != 1)
        return false;
    asio::ip::address_v6::bytes_type v6;
    memcpy(v6.data(), bytes, 16);
    asio::ip::address named = unmapped(asio::ip::address_v6(v6));
    if (named.is_v4())
        return local.is_v4() && named.to_v4() == local.to_v4();
    // The scope of a link-local address is not in a Host.
    return local.is_v6() && named.to_v6().to_bytes() == local.to_v6().to_bytes();
}

// The value of one name=value pair of a query or a Cookie header.
std::string_view pair_value(std::string_view list, std::string_view name, char separator)
{
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find(separator, pos);
        if (end == std::string_view::npos)
            end = list.size();
        std::string_view item = list.substr(pos, end - pos);
        while (!item.empty() && item[0] == ' ')
            item.remove_prefix(1);
        if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
            return item.substr(name.size() + 1);
        pos = end + 1;
    }
    return {};
}

void send_page_message(int i, const char *text);
void send_page_status(int i, const char *status);
void read_message(int i);

void open_page(int i)
{
    slot &s = slots[i];
    s.state = conn_state::upgrading;
    s.ws.emplace(std::move(*s.stream));
    s.stream.reset();
    s.deadline->cancel();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::seconds(request_limit_s);
    limits.idle_timeout = std::chrono::seconds(30);
    limits.keep_alive_pings = true;
    s.ws->set_option(limits);
    s.ws->set_option(websocket::stream_base::decorator(
        [](websocket::response_type &res) { res.set(http::field::server, "quarvel-remote"); }));
    s.ws->read_message_max(64);
    s.ws->text(true);
    s.outbox_head = s.outbox_count = 0;
    s.unanswered = 0;
    s.writing = false;
    s.reading = false;
    s.status_pending = false;
    uint32_t g = begin_operation(i);
    s.ws->async_accept(s.parser->get(), [i, g](error_code ec) {
        if (!operation_succeeded(i, g, ec))
            return;
        slots[i].state = conn_state::page;
        send_page_status(i, link_status());
        read_message(i);
    });
}

void write_next(int i)
{
    slot &s = slots[i];
    s.writing = true;
    uint32_t g = begin_operation(i);
    bool status = s.status_pending;
    asio::const_buffer what(s.outbox[s.outbox_head], s.outbox_len[s.outbox_head]);
    if (status) {
        memcpy(s.writing_status, s.status, s.status_len);
        what = asio::const_buffer(s.writing_status, s.status_len);
        s.status_pending = false;
    }
    s.ws->async_write(what, [i, g, status](error_code ec, size_t) {
                          slot &s = slots[i];
                          s.writing = false;
                          if (!operation_succeeded(i, g, ec))
                              return;
                          if (!status) {
                              s.outbox_head = (s.outbox_head + 1) % outbox_size;
                              s.outbox_count--;
                          }
                          if (s.outbox_count > 0 || s.status_pending)
                              write_next(i);
                          read_message(i);
                      });
}

// An answer to one of the page's messages.
void send_page_message(int i, const char *text)
{
    slot &s = slots[i];
    if (s.state != conn_state::page)
        return;
    if (s.unanswered > 0)
        s.unanswered--;
    if (s.outbox_count == outbox_size) {
        close_slot(i);  // cannot happen while messages are read only with room for their answers
        return;
    }
    int k = (s.outbox_head + s.outbox_count) % outbox_size;
    s.outbox_len[k] = size_t(snprintf(s.outbox[k], outbox_message, "%s", text));
    s.outbox_count++;
    if (!s.writing)
        write_next(i);
}

void send_page_status(int i, const char *status)
{
    slot &s = slots[i];
    if (s.state != conn_state::page)
        return;
    s.status_len = size_t(snprintf(s.status, sizeof(s.status), "status %s", status));
    s.status_pending = true;
    if (!s.writing)
        write_next(i);
}

void take_message(int i, std::string_view text)
{
    page_message m = parse_page_message(text);
    if (m.kind == page_message::malformed) {
        close_slot(i);
        return;
    }
    slots[i].unanswered++;
    if (m.kind == page_message::unknown) {
        char reply[32];
        snprintf(reply, sizeof(reply), "%u unknown", m.id);
        send_page_message(i, reply);
        return;
    }
    forward_key(i, slots[i].generation, m.id, m.byte);
}

// The next message, once there is room for its answer beside the answers
// owed and those not yet written: a page that taps faster than its answers
// go out waits in its own socket rather than being closed.
void read_message(int i)
{
    slot &s = slots[i];
    if (s.state != conn_state::page || s.reading || s.outbox_count + s.unanswered >= outbox_size)
        return;
    s.reading = true;
    s.ws_in.clear();
    uint32_t g = begin_operation(i);
    s.ws->async_read(s.ws_in, [i, g](error_code ec, size_t) {
        slots[i].reading = false;
        if (!operation_succeeded(i, g, ec))
            return;
        slot &s = slots[i];
        if (!s.ws->got_text()) {
            close_slot(i);
            return;
        }
        auto data = s.ws_in.data();
        take_message(i, std::string_view(static_cast<const char *>(data.data()), data.size()));
        read_message(i);
    });
}

const page_file *find_file(std::string_view path)
{
    for (size_t k = 0; k < page_file_count; k++)
        if (path == page_files[k].path)
            return &page_files[k];
    return nullptr;
}

request_decision refusal(http::status status, const char *text)
{
    return {answer_kind::text, status, text, nullptr, false, false};
}

}  // namespace

asio::ip::address unmapped(const asio::ip::address &a)
{
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

request_decision decide_request(const http::request<http::empty_body> &req, const asio::ip::address &local)
{
    auto host = req[http::field::host];
    std::string_view host_text(host.data(), host.size());
    if (host_text.empty())
        return refusal(http::status::bad_request, "no Host header\n");
    if (!host_allowed(host_text, local))
        return refusal(http::status::misdirected_request,
                       "this host name does not name this machine (see quarvel-remote --allow-host)\n");
    auto target_sv = req.target();
    std::string_view target(target_sv.data(), target_sv.size());
    if (target.size() > target_limit)
        return refusal(http::status::uri_too_long, "address too long\n");
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    if (req.method() != http::verb::get && req.method() != http::verb::head)
        return refusal(http::status::method_not_allowed, "only GET (keys: over the WebSocket)\n");
    request_decision d = {answer_kind::not_authorised, http::status::unauthorized, nullptr, nullptr,
                          req.method() == http::verb::head, false};
    auto cookies = req[http::field::cookie];
    bool authorised = token[0] == '\0' ||
                      secret_matches(pair_value(std::string_view(cookies.data(), cookies.size()),
                                                cookie_name, ';'),
                                     session);
    d.paired = authorised && token[0] != '\0';
    std::string_view given = pair_value(query, "token", '&');
    if (path == "/" && !given.empty()) {
        if (!secret_matches(given, token))
            return d;
        // The token leaves the address bar for a cookie that is not the token.
        d.paired = true;
        d.kind = answer_kind::pair;
        d.status = http::status::see_other;
        return d;
    }
    if (path == "/keys") {
        if (!authorised)
            return d;
        if (!websocket::is_upgrade(req))
            return refusal(http::status::bad_request, "keys come over a WebSocket only\n");
        // Any page can open a WebSocket here: only our own page may type.
        auto origin = req[http::field::origin];
        std::string_view o(origin.data(), origin.size());
        if (o.size() != host_text.size() + 7 || !same_text(o.substr(0, 7), "http://") ||
            !same_text(o.substr(7), host_text))
            return refusal(http::status::forbidden, "keys only from this remote's own page\n");
        d.kind = answer_kind::page;
        d.status = http::status::switching_protocols;
        return d;
    }
    if (path == "/auth") {
        if (authorised) {
            d.kind = answer_kind::no_content;
            d.status = http::status::no_content;
        }
        return d;
    }
    const page_file *f = find_file(path);
    if (!f)
        return refusal(http::status::not_found, "not found\n");
    if (!f->public_file && !authorised)
        return d;
    d.kind = answer_kind::file;
    d.status = http::status::ok;
    d.file = f;
    return d;
}

bool parse_refusal(error_code ec, http::status *status, const char **text)
{
    if (ec == http::error::header_limit) {
        *status = http::status::request_header_fields_too_large;
        *text = "request header too large\n";
        return true;
    }
    if (ec == http::error::body_limit || ec == http::error::unexpected_body) {
        *status = http::status::payload_too_large;
        *text = "no request here has a body\n";
        return true;
    }
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
        *status = http::status::bad_request;
        *text = "malformed request\n";
        return true;
    }
    return false;  // the client left, or was too slow
}

page_message parse_page_message(std::string_view text)
{
    page_message m = {page_message::malformed, 0, 0};
    size_t space = text.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 9)
        return m;
    for (size_t k = 0; k < space; k++) {
        if (text[k] < '0' || text[k] > '9')
            return m;
        m.id = m.id * 10 + uint32_t(text[k] - '0');
    }
    char name[24];
    std::string_view n = text.substr(space + 1);
    const key_entry *key = nullptr;
    // A NUL would end the name early: "1 a\0junk" is no key.
    if (n.size() < sizeof(name) && n.find('\0') == std::string_view::npos) {
        memcpy(name, n.data(), n.size());
        name[n.size()] = '\0';
        key = find_key_name(name);
    }
    m.kind = key ? page_message::key : page_message::unknown;
    m.byte = key ? key->byte : 0;
    return m;
}

namespace {

void route(int i)
{
    slot &s = slots[i];
    request_decision d = decide_request(s.parser->get(), s.local);
    if (d.paired && s.state == conn_state::unpaired)
        s.state = conn_state::paired;
    switch (d.kind) {
    case answer_kind::text:
        respond_text(i, d.status, d.text);
        return;
    case answer_kind::not_authorised:
        respond_not_authorised(i);
        return;
    case answer_kind::pair:
        snprintf(s.location_cookie, sizeof(s.location_cookie),
                 "%s=%s; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000", cookie_name, session);
        respond(i, http::status::see_other, nullptr, "", 0, d.head_only, "/", s.location_cookie);
        return;
    case answer_kind::page:
        open_page(i);
        return;
    case answer_kind::no_content:
        respond(i, http::status::no_content, nullptr, "", 0, d.head_only);
        return;
    case answer_kind::file:
        respond(i, http::status::ok, d.file->type, d.file->body, d.file->size, d.head_only);
        return;
    }
}

void on_request(int i, error_code ec)
{
    slots[i].requests++;
    if (!ec) {
        route(i);
        return;
    }
    http::status status = http::status::bad_request;
    const char *text = "";
    if (parse_refusal(ec, &status, &text))
        respond_text(i, status, text);
    else
        close_slot(i);
}

void read_request(int i)
{
    slot &s = slots[i];
    s.parser.emplace();
    s.parser->header_limit(header_limit);
    s.parser->body_limit(0);
    expire_after(i, request_limit_s * 1000);
    uint32_t g = begin_operation(i);
    http::async_read(*s.stream, s.in, *s.parser, [i, g](error_code ec, size_t) {
        if (operation_current(i, g))
            on_request(i, ec);
    });
}

const char busy_response[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 32\r\n"
    "Connection: close\r\n\r\ntoo many connections; try again\n";

// Connections that have not shown the token or the cookie, and refused ones.
bool evictable(const slot &s)
{
    return s.state == conn_state::unpaired || s.state == conn_state::lingering;
}

void admit(int i, tcp::socket socket, const asio::ip::address &group)
{
    slot &s = slots[i];
    s.state = conn_state::unpaired;
    s.ops = 0;
    s.generation++;
    s.admitted = ++admissions;
    s.admitted_ms = now_ms();
    s.requests = 0;
    s.group = group;
    error_code ignored;
    s.local = unmapped(socket.local_endpoint(ignored).address());
    s.in.clear();
    // Answers are small and come in twos (a key's, then a status):
    // Nagle's wait for the page's delayed acknowledgement would
    // hold the second for 40 ms.
    socket.set_option(tcp::no_delay(true), ignored);
    s.stream.emplace(std::move(socket));
    s.deadline.emplace(io);
}

// No slot can be made free (pages, paired connections, and addresses' only
// connections still to be read): 503, then a linger in a slot beyond the
// table; without one, the answer goes out as it can.
void turn_away(tcp::socket socket, const asio::ip::address &group)
{
    int k = max_slots;
    while (k < max_slots + busy_slots && slots[k].state != conn_state::free)
        k++;
    (void)!::send(socket.native_handle(), busy_response, sizeof(busy_response) - 1,
                  MSG_DONTWAIT | MSG_NOSIGNAL);
    if (k == max_slots + busy_slots) {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
        return;
    }
    admit(k, std::move(socket), group);
    linger_close(k);
}

int free_slot()
{
    for (int k = 0; k < max_slots; k++)
        if (slots[k].state == conn_state::free)
            return k;
    return -1;
}

void accept_next();

// What the limits count a client by: an IPv4 address, or an IPv6 /64, the
// least one network is given, within which a host may take any address.
asio::ip::address peer_group(const asio::ip::address &peer)
{
    asio::ip::address a = unmapped(peer);
    if (a.is_v4())
        return a;
    asio::ip::address_v6::bytes_type bytes = a.to_v6().to_bytes();
    for (size_t k = 8; k < bytes.size(); k++)
        bytes[k] = 0;
    return asio::ip::address_v6(bytes);
}

// The connection a full table closes for a newcomer, or -1: the oldest of
// the address that holds the most connections without the token or cookie.
// An address's only one that has not yet sent its first request is kept,
// so that a flood from many addresses cannot push out a phone's connection
// before it is read.
int crowded_oldest()
{
    int victim = -1, victim_count = 0;
    for (int k = 0; k < max_slots; k++) {
        const slot &s = slots[k];
        if (!evictable(s))
            continue;
        int count = 0;
        for (int j = 0; j < max_slots; j++)
            count += evictable(slots[j]) && slots[j].group == s.group;
        if (count == 1 && s.state == conn_state::unpaired && s.requests == 0)
            continue;
        if (count > victim_count || (count == victim_count && s.admitted < slots[victim].admitted)) {
            victim = k;
            victim_count = count;
        }
    }
    return victim;
}

// A new connection takes a free slot; beyond its address's limit it pushes
// out that address's oldest connection without the token or cookie, and in
// a full table crowded_oldest(). false: it waits in `waiting` for a slot
// being closed.
bool place(tcp::socket socket)
{
    error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec)
        return true;  // already gone
    asio::ip::address group = peer_group(peer.address());
    int same = 0, oldest_same = -1, closing = 0;
    for (int k = 0; k < max_slots; k++) {
        const slot &s = slots[k];
        if (s.state == conn_state::closing)
            closing++;
        if (evictable(s) && s.group == group) {
            same++;
            if (oldest_same < 0 || s.admitted < slots[oldest_same].admitted)
                oldest_same = k;
        }
    }
    if (same >= per_address_limit) {
        close_slot(oldest_same);
        closing++;
    }
    int k = free_slot();
    int victim = k < 0 && closing == 0 ? crowded_oldest() : -1;
    if (victim >= 0) {
        close_slot(victim);
        k = free_slot();  // free now if none of its operations was running
        closing++;
    }
    if (k >= 0) {
        admit(k, std::move(socket), group);
        read_request(k);
        return true;
    }
    if (closing > 0) {
        waiting.emplace(std::move(socket));
        return false;
    }
    turn_away(std::move(socket), group);
    return true;
}

void admit_waiting()
{
    if (!waiting || free_slot() < 0)
        return;
    tcp::socket socket = std::move(*waiting);
    waiting.reset();
    if (place(std::move(socket)))
        accept_next();
}

void accept_next()
{
    acceptor->async_accept([](error_code ec, tcp::socket socket) {
        if (ec) {
            // Out of descriptors or memory: take a breath rather than spin.
            accept_pause->expires_after(std::chrono::milliseconds(100));
            accept_pause->async_wait([](error_code) { accept_next(); });
            return;
        }
        if (place(std::move(socket)))
            accept_next();
    });
}

}  // namespace

void page_reply(int i, uint32_t generation, uint32_t id, const char *what)
{
    if (i < 0 || i >= max_slots || slots[i].generation != generation || slots[i].state != conn_state::page)
        return;
    char text[32];
    snprintf(text, sizeof(text), "%u %s", id, what);
    send_page_message(i, text);
}

void page_status_all(const char *status)
{
    for (int i = 0; i < max_slots; i++)
        if (slots[i].state == conn_state::page)
            send_page_status(i, status);
}

bool http_start()
{
    error_code ec;
    auto address = asio::ip::make_address(options.listen_address, ec);
    if (ec) {
        fprintf(stderr, "quarvel-remote: --listen: \"%s\" is not an IP address\n", options.listen_address);
        return false;
    }
    static tcp::acceptor acceptor_(io);
    static asio::steady_timer pause_(io);
    acceptor = &acceptor_;
    accept_pause = &pause_;
    tcp::endpoint endpoint(address, options.listen_port);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec)
        acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor->bind(endpoint, ec);
    if (!ec)
        acceptor->listen(64, ec);
    if (ec) {
        fprintf(stderr, "quarvel-remote: cannot listen on %s:%u: %s\n", options.listen_address,
                options.listen_port, ec.message().c_str());
        return false;
    }
    accept_next();
    return true;
}
