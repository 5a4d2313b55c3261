// The page's HTTP and WebSocket side: a fixed number of connection slots,
// each parsed by Beast within fixed limits, and checked before anything is
// served: the Host (against DNS rebinding), the token, the Origin of a key.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string_view>


#include "common/key_table.h"
#include "remote/beast.h"
#include "remote/remote.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// The request line and headers together; no request has a body.
constexpr uint32_t header_limit = 4096;
constexpr size_t target_limit = 1024;
// A request must arrive whole within this; a page's socket has its own limits.
constexpr int request_limit_s = 5;
constexpr int outbox_size = 64;  // one answer for each key the remote holds
constexpr size_t outbox_message = 48;
constexpr const char *cookie_name = "quarvel_session";

struct slot {
    bool used, closing, page, writing;
    uint32_t generation;
    int ops;  // operations started and not yet completed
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
    // Only the newest status matters: it waits here, not in the outbox.
    char status[outbox_message];
    size_t status_len;
    bool status_pending;
    char writing_status[outbox_message];
    char location_cookie[200];
};

slot slots[max_slots];
tcp::acceptor *acceptor;
asio::steady_timer *accept_pause;

void close_slot(int i);
void expire_after(int i, int seconds);

bool stale(int i, uint32_t generation)
{
    slot &s = slots[i];
    if (s.generation != generation)
        return true;
    if (s.closing) {
        if (s.ops == 0) {
            s.ws.reset();
            s.stream.reset();
            s.deadline.reset();
            s.parser.reset();
            s.response.reset();
            s.used = false;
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
    if (s.closing)
        return;
    s.closing = true;
    if (s.page) {
        s.page = false;
        page_closed(i, s.generation);
    }
    error_code ignored;
    lowest_socket(s).close(ignored);
    if (s.deadline)
        s.deadline->cancel();
    stale(i, s.generation);
}

// Ends our side and reads what the client still sends for a moment, so
// that the answer to a refused request is not lost to a reset.
void linger_close(int i)
{
    slot &s = slots[i];
    error_code ignored;
    s.stream->shutdown(tcp::socket::shutdown_send, ignored);
    expire_after(i, 1);
    s.in.clear();
    uint32_t g = begin_operation(i);
    s.stream->async_read_some(s.in.prepare(s.in.max_size()), [i, g](error_code ec, size_t) {
        if (operation_succeeded(i, g, ec))
            linger_close(i);
    });
}

void read_request(int i);

// Closes the connection unless what it waits for comes first.
void expire_after(int i, int seconds)
{
    slot &s = slots[i];
    s.deadline->expires_after(std::chrono::seconds(seconds));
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
    bool keep = int(status) < 400 && req.keep_alive();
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
// sending another site's requests here still names that site.
bool host_allowed(std::string_view host)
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
    struct ifaddrs *list;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (struct ifaddrs *a = list; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr)
            continue;
        char text[INET6_ADDRSTRLEN];
        if (a->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &((struct sockaddr_in *)a->ifa_addr)->sin_addr, text, sizeof(text));
        else if (a->ifa_addr->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &((struct sockaddr_in6 *)a->ifa_addr)->sin6_addr, text, sizeof(text));
        else
            continue;
        found = same_text(name, text);
    }
    freeifaddrs(list);
    return found;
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
    s.writing = false;
    s.status_pending = false;
    uint32_t g = begin_operation(i);
    s.ws->async_accept(s.parser->get(), [i, g](error_code ec) {
        if (!operation_succeeded(i, g, ec))
            return;
        slots[i].page = true;
        page_opened();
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
                      });
}

void send_page_message(int i, const char *text)
{
    slot &s = slots[i];
    if (!s.page || s.closing)
        return;
    if (s.outbox_count == outbox_size) {
        close_slot(i);  // a page that does not read its answers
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
    if (!s.page || s.closing)
        return;
    s.status_len = size_t(snprintf(s.status, sizeof(s.status), "status %s", status));
    s.status_pending = true;
    if (!s.writing)
        write_next(i);
}

// "ID NAME": a number the page chose and a key name.
void take_message(int i, std::string_view text)
{
    size_t space = text.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 9) {
        close_slot(i);
        return;
    }
    uint32_t id = 0;
    for (size_t k = 0; k < space; k++) {
        if (text[k] < '0' || text[k] > '9') {
            close_slot(i);
            return;
        }
        id = id * 10 + uint32_t(text[k] - '0');
    }
    char name[24];
    std::string_view n = text.substr(space + 1);
    const key_entry *key = nullptr;
    if (n.size() < sizeof(name)) {
        memcpy(name, n.data(), n.size());
        name[n.size()] = '\0';
        key = find_key_name(name);
    }
    if (!key) {
        char reply[32];
        snprintf(reply, sizeof(reply), "%u unknown", id);
        send_page_message(i, reply);
        return;
    }
    forward_key(i, slots[i].generation, id, key->byte);
}

void read_message(int i)
{
    slot &s = slots[i];
    s.ws_in.clear();
    uint32_t g = begin_operation(i);
    s.ws->async_read(s.ws_in, [i, g](error_code ec, size_t) {
        if (!operation_succeeded(i, g, ec))
            return;
        slot &s = slots[i];
        if (!s.ws->got_text()) {
            close_slot(i);
            return;
        }
        auto data = s.ws_in.data();
        take_message(i, std::string_view(static_cast<const char *>(data.data()), data.size()));
        if (!s.closing)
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

void route(int i)
{
    slot &s = slots[i];
    const auto &req = s.parser->get();
    auto host = req[http::field::host];
    std::string_view host_text(host.data(), host.size());
    if (host_text.empty()) {
        respond_text(i, http::status::bad_request, "no Host header\n");
        return;
    }
    if (!host_allowed(host_text)) {
        respond_text(i, http::status::misdirected_request,
                     "this host name does not name this machine (see quarvel-remote --allow-host)\n");
        return;
    }
    auto target_sv = req.target();
    std::string_view target(target_sv.data(), target_sv.size());
    if (target.size() > target_limit) {
        respond_text(i, http::status::uri_too_long, "address too long\n");
        return;
    }
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        respond_text(i, http::status::method_not_allowed, "only GET (keys: over the WebSocket)\n");
        return;
    }
    bool head_only = req.method() == http::verb::head;
    auto cookies = req[http::field::cookie];
    bool authorised = token[0] == '\0' ||
                      secret_matches(pair_value(std::string_view(cookies.data(), cookies.size()),
                                                cookie_name, ';'),
                                     session);
    std::string_view given = pair_value(query, "token", '&');
    if (path == "/" && !given.empty()) {
        if (!secret_matches(given, token)) {
            respond_not_authorised(i);
            return;
        }
        // The token leaves the address bar for a cookie that is not the token.
        snprintf(s.location_cookie, sizeof(s.location_cookie),
                 "%s=%s; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000", cookie_name, session);
        respond(i, http::status::see_other, nullptr, "", 0, head_only, "/", s.location_cookie);
        return;
    }
    if (path == "/keys") {
        if (!authorised) {
            respond_not_authorised(i);
            return;
        }
        if (!websocket::is_upgrade(req)) {
            respond_text(i, http::status::bad_request, "keys come over a WebSocket only\n");
            return;
        }
        // Any page can open a WebSocket here: only our own page may type.
        auto origin = req[http::field::origin];
        std::string_view o(origin.data(), origin.size());
        if (o.size() != host_text.size() + 7 || !same_text(o.substr(0, 7), "http://") ||
            !same_text(o.substr(7), host_text)) {
            respond_text(i, http::status::forbidden, "keys only from this remote's own page\n");
            return;
        }
        open_page(i);
        return;
    }
    if (path == "/auth") {
        if (authorised)
            respond(i, http::status::no_content, nullptr, "", 0, head_only);
        else
            respond_not_authorised(i);
        return;
    }
    const page_file *f = find_file(path);
    if (!f) {
        respond_text(i, http::status::not_found, "not found\n");
        return;
    }
    if (!f->public_file && !authorised) {
        respond_not_authorised(i);
        return;
    }
    respond(i, http::status::ok, f->type, f->body, f->size, head_only);
}

void on_request(int i, error_code ec)
{
    if (!ec) {
        route(i);
        return;
    }
    slot &s = slots[i];
    if (ec == http::error::header_limit) {
        respond_text(i, http::status::request_header_fields_too_large, "request header too large\n");
        return;
    }
    if (ec == http::error::body_limit || ec == http::error::unexpected_body) {
        respond_text(i, http::status::payload_too_large, "no request here has a body\n");
        return;
    }
    if (ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
        // s.parser->get() holds what parsed; the answer needs only its version.
        respond_text(i, http::status::bad_request, "malformed request\n");
        return;
    }
    (void)s;
    close_slot(i);  // the client left, or was too slow
}

void read_request(int i)
{
    slot &s = slots[i];
    s.parser.emplace();
    s.parser->header_limit(header_limit);
    s.parser->body_limit(0);
    expire_after(i, request_limit_s);
    uint32_t g = begin_operation(i);
    http::async_read(*s.stream, s.in, *s.parser, [i, g](error_code ec, size_t) {
        if (operation_current(i, g))
            on_request(i, ec);
    });
}

const char busy_response[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 32\r\n"
    "Connection: close\r\n\r\ntoo many connections; try again\n";

void accept_next()
{
    acceptor->async_accept([](error_code ec, tcp::socket socket) {
        if (ec) {
            // Out of descriptors or memory: take a breath rather than spin.
            accept_pause->expires_after(std::chrono::milliseconds(100));
            accept_pause->async_wait([](error_code) { accept_next(); });
            return;
        }
        int free_slot = -1;
        for (int k = 0; k < max_slots && free_slot < 0; k++)
            if (!slots[k].used)
                free_slot = k;
        if (free_slot < 0) {
            (void)!::send(socket.native_handle(), busy_response, sizeof(busy_response) - 1,
                          MSG_DONTWAIT | MSG_NOSIGNAL);
            error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            socket.close(ignored);
        } else {
            slot &s = slots[free_slot];
            s.used = true;
            s.closing = false;
            s.page = false;
            s.ops = 0;
            s.generation++;
            s.in.clear();
            // Answers are small and come in twos (a key's, then a status):
            // Nagle's wait for the page's delayed acknowledgement would
            // hold the second for 40 ms.
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            s.stream.emplace(std::move(socket));
            s.deadline.emplace(io);
            read_request(free_slot);
        }
        accept_next();
    });
}

}  // namespace

void page_reply(int i, uint32_t generation, uint32_t id, const char *what)
{
    if (i < 0 || i >= max_slots || slots[i].generation != generation || !slots[i].page)
        return;
    char text[32];
    snprintf(text, sizeof(text), "%u %s", id, what);
    send_page_message(i, text);
}

void page_status_all(const char *status)
{
    for (int i = 0; i < max_slots; i++)
        if (slots[i].page)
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
