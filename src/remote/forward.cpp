// The one connection to the key server that every page's keys share.
//
// A key counts as sent once the key server's TCP has acknowledged its two
// bytes on the held connection: the key server sends nothing back, so
// that is all a sender can know. Keys are written as they come, without
// waiting for the ones before; the count of bytes still unacknowledged
// says which have arrived. A key whose bytes went out but were not
// acknowledged before the connection ended is reported failed and never
// sent again. A key not written within 3 s of its tap is reported failed
// and never written: a tap must not come out seconds later, when the user
// has moved on. A page that goes away takes its unwritten keys with it.
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// How long a key may wait to be written before it is reported failed.
constexpr int key_wait_ms = 3000;
constexpr int queue_size = 64;
// A held link whose bytes stay unacknowledged this long is given up by
// the kernel (TCP_USER_TIMEOUT); an idle one is probed after
// keepalive_idle_s, so that a key server that went away is noticed
// before the next tap rather than with it.
constexpr int ack_limit_ms = 3000;
constexpr int keepalive_idle_s = 3;
constexpr int keepalive_interval_s = 1;
constexpr int keepalive_count = 3;
// How often an idle close that found keys still on the way looks again.
constexpr int idle_recheck_ms = 100;

struct queued_key {
    int slot;
    uint32_t generation;
    uint32_t id;
    unsigned char byte;
    int64_t since_ms;
    uint64_t end;  // the connection's byte count once its message is written
};

queued_key queue[queue_size];
int queue_head, queue_len;
// The first `written` keys from queue_head have bytes with the kernel and
// await their acknowledgement; the rest are not written yet.
int written;
// Bytes the kernel took on this connection, counted when it takes them:
// SIOCOUTQ counts no byte that is not in here.
uint64_t bytes_written;
bool filler_pending;  // the last written key's second byte is still to go
bool write_wait;      // the kernel took less than offered: until writable
bool ack_watch;       // the acknowledgement poll is running

enum class link_state { closed, connecting, up, waiting };
link_state state = link_state::closed;
uint32_t link_generation;  // handlers of an earlier connection see another one
int attempts;
bool ever_failed;          // since the last connection that came up
int pages;
int64_t last_key_ms;       // the last tap, or the connection's start if later
int64_t deadline_due = -1; // when the key deadline timer fires; -1 not set

struct addrinfo *addresses;
tcp::socket *link_socket;
asio::steady_timer *link_timer;  // connect limit, backoff, acknowledgement poll
asio::steady_timer *idle_timer;
asio::steady_timer *deadline_timer;  // the oldest unwritten key's 3 s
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

// Whom to tell what became of a key. Answers go out only once the queue
// is whole again: a page's answer can close that page, which takes keys
// out of the queue.
struct answer_to {
    int slot;
    uint32_t generation;
    uint32_t id;
};

void tell(const answer_to *to, int n, const char *what)
{
    for (int k = 0; k < n; k++)
        page_reply(to[k].slot, to[k].generation, to[k].id, what);
}

queued_key &unwritten_key(int k)
{
    return queue[(queue_head + written + k) % queue_size];
}

// Takes the first n keys of the queue off it, noting whom to tell.
int take_front(int n, answer_to *to)
{
    for (int k = 0; k < n; k++) {
        queued_key &key = queue[(queue_head + k) % queue_size];
        to[k] = {key.slot, key.generation, key.id};
    }
    queue_head = (queue_head + n) % queue_size;
    queue_len -= n;
    return n;
}

// Takes the unwritten keys for which leaves(key) holds off the queue,
// keeping the others in order; notes whom to tell in *to, if given.
template <typename picked>
int take_unwritten(picked leaves, answer_to *to)
{
    int unwritten = queue_len - written, kept = 0, taken = 0;
    for (int k = 0; k < unwritten; k++) {
        queued_key key = unwritten_key(k);
        if (leaves(key)) {
            if (to)
                to[taken] = {key.slot, key.generation, key.id};
            taken++;
        } else {
            unwritten_key(kept++) = key;
        }
    }
    queue_len -= taken;
    return taken;
}

void arm_key_deadline();

// Unwritten keys 3 s old fail now, whatever the link is doing: none of
// them is ever written. The caller arms the deadline again.
void fail_stale_keys()
{
    int64_t now = now_ms();
    answer_to to[queue_size];
    int n = take_unwritten([now](const queued_key &k) { return now - k.since_ms >= key_wait_ms; }, to);
    tell(to, n, "failed");
}

// One timer, for the oldest unwritten key: the unwritten keys came in
// order, so it is the next to be 3 s old.
void arm_key_deadline()
{
    if (queue_len == written) {
        if (deadline_due >= 0)
            deadline_timer->cancel();
        deadline_due = -1;
        return;
    }
    int64_t due = unwritten_key(0).since_ms + key_wait_ms;
    if (due == deadline_due)
        return;
    deadline_due = due;
    int64_t wait = due - now_ms();
    deadline_timer->expires_after(std::chrono::milliseconds(wait > 0 ? wait : 0));
    deadline_timer->async_wait([](boost::system::error_code ec) {
        if (ec)
            return;
        deadline_due = -1;
        fail_stale_keys();
        arm_key_deadline();
        broadcast_status();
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
        // The kernel gave up a link whose key server acknowledged nothing.
        bool silent = state == link_state::up && why.error == ETIMEDOUT;
        char limit[48];
        snprintf(limit, sizeof(limit), "no acknowledgement for %d s", ack_limit_ms / 1000);
        printf("quarvel-remote: key server %s:%s: %s%s%s\n", options.server_host, options.server_port,
               silent ? limit : outcome_text(why), when, pages > 0 ? "; trying again" : "");
        fflush(stdout);
    }
    close_link();
    // Every key on the way is lost with the connection; none is sent again.
    answer_to to[queue_size];
    int lost = take_front(written, to);
    written = 0;
    filler_pending = write_wait = ack_watch = false;
    ever_failed = true;
    if (pages > 0 || queue_len > 0) {
        state = link_state::waiting;
        attempts++;
        link_timer->expires_after(std::chrono::milliseconds(backoff_ms(attempts)));
        uint32_t g = link_generation;
        link_timer->async_wait([g](boost::system::error_code ec) {
            if (ec || g != link_generation || state != link_state::waiting)
                return;
            if (pages > 0 || queue_len > 0)
                connect_now();
            else
                state = link_state::closed;  // the last page went meanwhile
        });
    }
    arm_key_deadline();
    tell(to, lost, "failed");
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

// Closes the link --idle seconds after the last key, timed from that key.
void arm_idle(int64_t wait_ms)
{
    idle_timer->expires_after(std::chrono::milliseconds(wait_ms));
    uint32_t g = link_generation;
    idle_timer->async_wait([g](boost::system::error_code ec) {
        if (ec || g != link_generation || state != link_state::up)
            return;
        if (queue_len > 0) {
            arm_idle(idle_recheck_ms);
            return;
        }
        int64_t left = last_key_ms + int64_t(options.idle_s) * 1000 - now_ms();
        if (left > 0) {
            arm_idle(left);
            return;
        }
        printf("quarvel-remote: key server %s:%s: no key for %d s, connection closed\n",
               options.server_host, options.server_port, options.idle_s);
        fflush(stdout);
        close_link();
        broadcast_status();
    });
}

void set_int_option(int level, int name, int value)
{
    setsockopt(link_socket->native_handle(), level, name, &value, sizeof(value));
}

void link_up()
{
    boost::system::error_code ignored;
    link_socket->set_option(tcp::no_delay(true), ignored);
    set_int_option(IPPROTO_TCP, TCP_USER_TIMEOUT, ack_limit_ms);
    set_int_option(SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_option(IPPROTO_TCP, TCP_KEEPIDLE, keepalive_idle_s);
    set_int_option(IPPROTO_TCP, TCP_KEEPINTVL, keepalive_interval_s);
    set_int_option(IPPROTO_TCP, TCP_KEEPCNT, keepalive_count);
    state = link_state::up;
    bytes_written = 0;
    filler_pending = write_wait = false;
    attempts = 0;
    ever_failed = false;
    last_key_ms = now_ms();
    printf("quarvel-remote: key server %s:%s: connected\n", options.server_host, options.server_port);
    fflush(stdout);
    watch_end();
    arm_idle(int64_t(options.idle_s) * 1000);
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
    // Every byte the kernel holds was counted when it took it; a count
    // beyond that would make every key look acknowledged: none is.
    uint64_t acknowledged =
        uint64_t(outstanding) <= bytes_written ? bytes_written - uint64_t(outstanding) : 0;
    int done = 0;
    while (done < written && queue[(queue_head + done) % queue_size].end <= acknowledged)
        done++;
    if (done > 0) {
        answer_to to[queue_size];
        take_front(done, to);
        written -= done;
        ack_checks = 0;
        tell(to, done, "sent");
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
    if (ack_watch || written == 0)
        return;
    ack_watch = true;
    ack_checks = 0;
    await_acknowledgement();
}

void await_writable()
{
    write_wait = true;
    uint32_t g = link_generation;
    link_socket->async_wait(tcp::socket::wait_write, [g](boost::system::error_code ec) {
        if (ec || g != link_generation || state != link_state::up)
            return;
        write_wait = false;
        pump();
    });
}

// Hands bytes to the kernel now; how many it took, or -1 after the link failed.
long send_now(const unsigned char *bytes, size_t n)
{
    ssize_t taken = send(link_socket->native_handle(), bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (taken >= 0) {
        bytes_written += uint64_t(taken);
        return taken;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    link_failed({is_reset(errno) ? outcome::reset : outcome::failed, errno}, "");
    return -1;
}

// Writes every key not yet written and not too old, in one write, straight
// to the kernel, so that the byte count and SIOCOUTQ always agree.
void pump()
{
    if (state != link_state::up) {
        arm_key_deadline();
        broadcast_status();
        return;
    }
    fail_stale_keys();
    if (write_wait) {
        arm_key_deadline();
        broadcast_status();
        return;
    }
    if (filler_pending) {
        const unsigned char filler = message_filler;
        long n = send_now(&filler, 1);
        if (n < 0)
            return;
        if (n == 0) {
            await_writable();
            arm_key_deadline();
            broadcast_status();
            return;
        }
        filler_pending = false;
    }
    int unwritten = queue_len - written;
    if (unwritten > 0) {
        for (int k = 0; k < unwritten; k++) {
            queued_key &key = unwritten_key(k);
            messages[2 * k] = key.byte;
            messages[2 * k + 1] = message_filler;
            key.end = bytes_written + 2 * uint64_t(k + 1);
        }
        long n = send_now(messages, 2 * size_t(unwritten));
        if (n < 0)
            return;
        // A key with its first byte taken is written: its second follows.
        written += int((n + 1) / 2);
        filler_pending = n % 2 == 1;
        if (n < 2 * long(unwritten))
            await_writable();
    }
    // Armed after the write, so that a key written at once costs no timer.
    arm_key_deadline();
    watch_acknowledgements();
    broadcast_status();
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
    static asio::steady_timer link_timer_(io), idle_timer_(io), deadline_timer_(io);
    link_socket = &socket_;
    link_timer = &link_timer_;
    idle_timer = &idle_timer_;
    deadline_timer = &deadline_timer_;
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

void page_closed(int slot, uint32_t generation)
{
    pages--;
    take_unwritten([slot, generation](const queued_key &k) { return k.slot == slot && k.generation == generation; },
                   nullptr);
    arm_key_deadline();
    broadcast_status();
}

void forward_key(int slot, uint32_t generation, uint32_t id, unsigned char byte)
{
    if (queue_len == queue_size) {
        page_reply(slot, generation, id, "failed");
        return;
    }
    int64_t now = now_ms();
    queue[(queue_head + queue_len) % queue_size] = {slot, generation, id, byte, now, 0};
    queue_len++;
    if (now > last_key_ms)
        last_key_ms = now;
    if (state == link_state::closed)
        connect_now();
    pump();
}
