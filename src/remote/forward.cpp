// The one connection to the key server that every page's keys share.
//
// A key counts as sent once the key server's TCP has acknowledged its two
// bytes on the held connection: the key server sends nothing back, so
// that is all a sender can know. Keys are written as they come, without
// waiting for the ones before; the count of bytes still unacknowledged
// says which have arrived. A key whose bytes went out but were not
// acknowledged before the connection ended is reported failed and never
// sent again; keys not yet written wait for a new connection for a while.
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>


#include "common/connection.h"
#include "common/key_table.h"
#include "remote/beast.h"
#include "remote/remote.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// How long a key may wait for a connection before it is reported failed.
constexpr int key_wait_ms = 3000;
constexpr int queue_size = 64;

struct queued_key {
    int slot;
    uint32_t generation;
    uint32_t id;
    unsigned char byte;
    int64_t since_ms;
    uint64_t end;  // the connection's byte count once it is written
};

queued_key queue[queue_size];
int queue_head, queue_len;
// The first `written` keys from queue_head are written and await their
// acknowledgement; `writing` are being written now.
int written, writing;
uint64_t bytes_written;  // on this connection
bool ack_watch;          // the acknowledgement poll is running

enum class link_state { closed, connecting, up, waiting };
link_state state = link_state::closed;
uint32_t link_generation;  // handlers of an earlier connection see another one
int attempts;
bool ever_failed;          // since the last connection that came up
int pages;
int64_t last_key_ms;

struct addrinfo *addresses;
tcp::socket *link_socket;
asio::steady_timer *link_timer;  // connect limit, backoff, acknowledgement poll
asio::steady_timer *idle_timer;
asio::steady_timer *sweep_timer;
unsigned char messages[2 * queue_size];
char last_status[16] = "";

void connect_now();
void pump();

void broadcast_status()
{
    const char *s = link_status();
    if (strcmp(s, last_status) == 0)
        return;
    snprintf(last_status, sizeof(last_status), "%s", s);
    page_status_all(s);
}

void reply_front(const char *what)
{
    queued_key &k = queue[queue_head];
    page_reply(k.slot, k.generation, k.id, what);
    queue_head = (queue_head + 1) % queue_size;
    queue_len--;
}

// Keys that waited too long for a connection. Only while no connection
// is up, so none is in flight; they came in order, so the oldest go first.
void fail_stale_keys()
{
    int64_t now = now_ms();
    while (written == 0 && writing == 0 && queue_len > 0 && now - queue[queue_head].since_ms >= key_wait_ms)
        reply_front("failed");
}

void schedule_sweep()
{
    if (queue_len == 0 || state == link_state::up)
        return;
    sweep_timer->expires_after(std::chrono::milliseconds(250));
    sweep_timer->async_wait([](boost::system::error_code ec) {
        if (ec)
            return;
        fail_stale_keys();
        broadcast_status();
        schedule_sweep();
    });
}

void close_link()
{
    boost::system::error_code ignored;
    link_timer->cancel();
    idle_timer->cancel();
    link_socket->close(ignored);
    link_generation++;
    state = link_state::closed;
}

void link_failed(const attempt_result &why, const char *when)
{
    // One line for a failure, none for each retry after it.
    if (!ever_failed) {
        printf("quarvel-remote: key server %s:%s: %s%s%s\n", options.server_host, options.server_port,
               outcome_text(why), when, pages > 0 ? "; trying again" : "");
        fflush(stdout);
    }
    close_link();
    // Every key on the way is lost with the connection; none is sent again.
    int lost = written + writing;
    written = writing = 0;
    ack_watch = false;
    for (int k = 0; k < lost; k++)
        reply_front("failed");
    ever_failed = true;
    if (pages > 0 || queue_len > 0) {
        state = link_state::waiting;
        attempts++;
        link_timer->expires_after(std::chrono::milliseconds(backoff_ms(attempts)));
        uint32_t g = link_generation;
        link_timer->async_wait([g](boost::system::error_code ec) {
            if (!ec && g == link_generation && state == link_state::waiting)
                connect_now();
        });
        schedule_sweep();
    }
    broadcast_status();
}

// The key server never sends: readable means it ended the connection.
void watch_end()
{
    uint32_t g = link_generation;
    link_socket->async_wait(tcp::socket::wait_read, [g](boost::system::error_code ec) {
        if (ec || g != link_generation)
            return;
        char discard[64];
        ssize_t n = recv(link_socket->native_handle(), discard, sizeof(discard), MSG_DONTWAIT);
        if (n == 0) {
            link_failed({outcome::reset, 0}, ", ended the connection");
            return;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            link_failed({is_reset(errno) ? outcome::reset : outcome::failed, errno}, "");
            return;
        }
        watch_end();
    });
}

void arm_idle()
{
    idle_timer->expires_after(std::chrono::seconds(options.idle_s));
    uint32_t g = link_generation;
    idle_timer->async_wait([g](boost::system::error_code ec) {
        if (ec || g != link_generation || state != link_state::up)
            return;
        if (queue_len > 0 || now_ms() - last_key_ms < int64_t(options.idle_s) * 1000) {
            arm_idle();
            return;
        }
        printf("quarvel-remote: key server %s:%s: no key for %d s, connection closed\n",
               options.server_host, options.server_port, options.idle_s);
        fflush(stdout);
        close_link();
        broadcast_status();
    });
}

void link_up()
{
    boost::system::error_code ignored;
    link_socket->set_option(tcp::no_delay(true), ignored);
    state = link_state::up;
    bytes_written = 0;
    attempts = 0;
    ever_failed = false;
    last_key_ms = now_ms();
    printf("quarvel-remote: key server %s:%s: connected\n", options.server_host, options.server_port);
    fflush(stdout);
    watch_end();
    arm_idle();
    broadcast_status();
    pump();
}

void connect_now()
{
    int error = 0;
    int fd = start_connect(addresses, &error);
    if (fd < 0) {
        link_failed(connect_failure(error), "");
        return;
    }
    boost::system::error_code ec;
    link_socket->assign(tcp::v4(), fd, ec);
    if (ec) {
        close(fd);
        link_failed({outcome::failed, ec.value()}, "");
        return;
    }
    link_generation++;
    if (error == 0) {
        link_up();
        return;
    }
    state = link_state::connecting;
    broadcast_status();
    uint32_t g = link_generation;
    link_timer->expires_after(std::chrono::milliseconds(connect_limit_ms));
    link_timer->async_wait([g](boost::system::error_code ec) {
        if (!ec && g == link_generation && state == link_state::connecting)
            link_failed({outcome::no_connection, ETIMEDOUT}, "");
    });
    link_socket->async_wait(tcp::socket::wait_write, [g](boost::system::error_code ec) {
        if (g != link_generation || state != link_state::connecting)
            return;
        int error = ec ? ec.value() : connect_error(link_socket->native_handle());
        link_timer->cancel();
        if (error)
            link_failed(connect_failure(error), "");
        else
            link_up();
    });
}

int ack_checks;  // since the last key was acknowledged

// The acknowledgement has no event of its own: look again soon, then
// less often (20 µs doubling up to 5 ms), so that a loopback key is
// confirmed within microseconds and a slow link costs little.
void await_acknowledgement()
{
    attempt_result r;
    long outstanding = unacknowledged_bytes(link_socket->native_handle(), &r);
    if (outstanding < 0) {
        link_failed(r, "");
        return;
    }
    uint64_t acknowledged = bytes_written - uint64_t(outstanding);
    bool progress = false;
    while (written > 0 && queue[queue_head].end <= acknowledged) {
        written--;
        reply_front("sent");
        progress = true;
    }
    if (progress) {
        ack_checks = 0;
        pump();
    }
    if (written == 0) {
        ack_watch = false;
        broadcast_status();
        return;
    }
    uint32_t g = link_generation;
    int shift = ack_checks < 8 ? ack_checks : 8;
    ack_checks++;
    link_timer->expires_after(std::chrono::microseconds(20 << shift));
    link_timer->async_wait([g](boost::system::error_code ec) {
        if (!ec && g == link_generation && state == link_state::up)
            await_acknowledgement();
    });
}

void watch_acknowledgements()
{
    if (ack_watch)
        return;
    ack_watch = true;
    ack_checks = 0;
    await_acknowledgement();
}

// Writes every key not yet written, in one write, when none is being written.
void pump()
{
    int unwritten = queue_len - written - writing;
    if (state != link_state::up || writing > 0 || unwritten == 0) {
        broadcast_status();
        return;
    }
    last_key_ms = now_ms();
    for (int k = 0; k < unwritten; k++) {
        queued_key &key = queue[(queue_head + written + k) % queue_size];
        messages[2 * k] = key.byte;
        messages[2 * k + 1] = message_filler;
        key.end = bytes_written + 2 * uint64_t(k + 1);
    }
    writing = unwritten;
    broadcast_status();
    uint32_t g = link_generation;
    asio::async_write(*link_socket, asio::buffer(messages, 2 * size_t(unwritten)),
                      [g](boost::system::error_code ec, size_t n) {
                          if (g != link_generation)
                              return;
                          if (ec) {
                              link_failed({is_reset(ec.value()) ? outcome::reset : outcome::failed,
                                           ec.value()},
                                          "");
                              return;
                          }
                          bytes_written += n;
                          written += writing;
                          writing = 0;
                          watch_acknowledgements();
                          pump();
                      });
}

}  // namespace

bool forward_start()
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;  // the key server listens on IPv4 only
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    int rc = getaddrinfo(options.server_host, options.server_port, &hints, &addresses);
    if (rc != 0) {
        fprintf(stderr, "quarvel-remote: cannot resolve the key server \"%s\": %s\n",
                options.server_host, rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
        return false;
    }
    static tcp::socket socket_(io);
    static asio::steady_timer link_timer_(io), idle_timer_(io), sweep_timer_(io);
    link_socket = &socket_;
    link_timer = &link_timer_;
    idle_timer = &idle_timer_;
    sweep_timer = &sweep_timer_;
    seed_backoff(now_ms());
    return true;
}

const char *link_status()
{
    switch (state) {
    case link_state::waiting: return "unreachable";
    case link_state::connecting: return ever_failed ? "unreachable" : "connecting";
    case link_state::up:
    case link_state::closed: break;
    }
    return queue_len > 0 ? "typing" : "ready";
}

void page_opened()
{
    pages++;
    if (state == link_state::closed)
        connect_now();
}

void page_closed()
{
    pages--;
}

void forward_key(int slot, uint32_t generation, uint32_t id, unsigned char byte)
{
    if (queue_len == queue_size) {
        page_reply(slot, generation, id, "failed");
        return;
    }
    queue[(queue_head + queue_len) % queue_size] = {slot, generation, id, byte, now_ms(), 0};
    queue_len++;
    if (state == link_state::closed)
        connect_now();
    else if (state != link_state::up)
        schedule_sweep();
    pump();
}
