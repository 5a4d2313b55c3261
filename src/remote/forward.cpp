// The keys of every page, to the key server: one connection per batch.
//
// A key counts as typed only once the key server ended, in order, the
// connection that carried it: the batch is written, our side ended
// (SHUT_WR), and after the server's FIN every byte and our end of stream
// must be acknowledged with no reset (check_acknowledged), since a run
// that closes before our bytes arrive sends its FIN first and its RST only
// when they reach it. Nothing is held between batches: while no tap is on
// the way, the key server serves its other clients as if we were not
// there. Taps that come while a batch is written, and for a moment after
// its last tap, join it: a burst of taps goes in one connection, typed as
// it comes, rather than in one per run of the key server. Taps that come
// once our side has ended wait for the next one, in order. A key is typed within 3 s of its tap or reported not typed:
// a batch not ended by its oldest key's 3 s is reset, which makes a key
// server that has not accepted it yet drop it, and a key still waiting for
// a batch fails unwritten. A key that failed is never sent again. A page
// that goes away takes its unwritten keys with it.
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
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

// How long after its tap a key may take to be typed.
constexpr int key_wait_ms = 3000;
constexpr int queue_size = 64;
// How long a batch waits after its last tap for another, before our side
// ends; and how old its oldest key may be for a tap to join it, which
// leaves the rest of the 3 s for the key server to type the batch.
constexpr int gather_ms = 100;
constexpr int gather_limit_ms = 1000;

// What became of a key, in the words the page is told.
enum class verdict { typed, refused, timeout, reset, untyped, failed };

const char *answer_word(verdict v)
{
    switch (v) {
    case verdict::typed: return "typed";
    case verdict::refused: return "refused";
    case verdict::timeout: return "timeout";
    case verdict::reset: return "reset";
    case verdict::untyped: return "untyped";
    case verdict::failed: break;
    }
    return "failed";
}

verdict verdict_of(const attempt_result &r)
{
    switch (r.what) {
    case outcome::typed: return verdict::typed;
    case outcome::refused: return verdict::refused;
    case outcome::reset: return verdict::reset;
    case outcome::no_connection:
    case outcome::no_end: return verdict::timeout;
    case outcome::failed: break;
    }
    return verdict::failed;
}

struct queued_key {
    int slot;
    uint32_t generation;
    uint32_t id;
    unsigned char byte;
    int64_t since_ms;
};

queued_key queue[queue_size];
int queue_head, queue_len;
// The first `batch` keys from queue_head went with the connection; the
// rest wait for the next one.
int batch;

// connecting: no batch yet, every queued key joins it once connected.
// sending: the batch is being written; gathering: written, our side still
// open for a tap that joins it; ending: our side ended, until the server's
// FIN; judging: after it, until its acknowledgements say.
// waiting: the pause after a failure, before the next attempt.
enum class link_state { idle, waiting, connecting, sending, gathering, ending, judging };
link_state state = link_state::idle;
uint32_t link_generation;  // handlers of an earlier connection see another one
int attempts;              // failures in a row
verdict last_failure = verdict::typed;  // typed: the last batch was
int64_t deadline_due = -1;  // when the key deadline timer fires; -1 not set
int64_t batch_due;          // the batch's oldest key's 3 s

struct addrinfo *addresses;
tcp::socket *link_socket;
asio::steady_timer *link_timer;      // connect limit, backoff, acknowledgement poll
asio::steady_timer *batch_timer;     // the batch's 3 s
asio::steady_timer *deadline_timer;  // the oldest waiting key's 3 s
unsigned char messages[2 * queue_size];
size_t message_bytes, bytes_sent;
char last_status[16] = "ready";  // what a page is told as it opens

void connect_now();
void give_up_batch();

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

void tell(const answer_to *to, int n, verdict v)
{
    for (int k = 0; k < n; k++)
        page_reply(to[k].slot, to[k].generation, to[k].id, answer_word(v));
}

queued_key &waiting_key(int k)
{
    return queue[(queue_head + batch + k) % queue_size];
}

// Takes the batch off the queue, noting whom to tell.
int take_batch(answer_to *to)
{
    int n = batch;
    for (int k = 0; k < n; k++) {
        queued_key &key = queue[(queue_head + k) % queue_size];
        to[k] = {key.slot, key.generation, key.id};
    }
    queue_head = (queue_head + n) % queue_size;
    queue_len -= n;
    batch = 0;
    return n;
}

// Takes the waiting keys for which leaves(key) holds off the queue,
// keeping the others in order; notes whom to tell in *to, if given.
template <typename picked>
int take_waiting(picked leaves, answer_to *to)
{
    int waiting = queue_len - batch, kept = 0, taken = 0;
    for (int k = 0; k < waiting; k++) {
        queued_key key = waiting_key(k);
        if (leaves(key)) {
            if (to)
                to[taken] = {key.slot, key.generation, key.id};
            taken++;
        } else {
            waiting_key(kept++) = key;
        }
    }
    queue_len -= taken;
    return taken;
}

// Waiting keys 3 s old fail now, whatever the link is doing: none of them
// is ever written. Told why the last attempt failed, if it did.
void fail_stale_keys()
{
    int64_t now = now_ms();
    answer_to to[queue_size];
    int n = take_waiting([now](const queued_key &k) { return now - k.since_ms >= key_wait_ms; }, to);
    tell(to, n, last_failure == verdict::typed ? verdict::timeout : last_failure);
}

// One timer, for the oldest waiting key: the waiting keys came in order,
// so it is the next to be 3 s old.
void arm_key_deadline()
{
    if (queue_len == batch) {
        if (deadline_due >= 0)
            deadline_timer->cancel();
        deadline_due = -1;
        return;
    }
    int64_t due = waiting_key(0).since_ms + key_wait_ms;
    if (due == deadline_due)
        return;
    deadline_due = due;
    int64_t wait = due - now_ms();
    deadline_timer->expires_after(std::chrono::milliseconds(wait > 0 ? wait : 0));
    deadline_timer->async_wait([](boost::system::error_code ec) {
        if (ec)
            return;
        deadline_due = -1;
        // A batch due as well is told first: its keys were tapped first.
        if (batch > 0 && batch_due <= now_ms()) {
            give_up_batch();
            return;
        }
        fail_stale_keys();
        arm_key_deadline();
        broadcast_status();
    });
}

// Closes the connection; with a reset when `abandon`, so that a key server
// that has not accepted it yet drops it unread.
void close_link(bool abandon)
{
    boost::system::error_code ignored;
    link_timer->cancel();
    batch_timer->cancel();
    if (abandon && link_socket->is_open())
        link_socket->set_option(asio::socket_base::linger(true, 0), ignored);
    link_socket->close(ignored);
    link_generation++;
    state = link_state::idle;
}

const char *failure_text(verdict v, const attempt_result &why)
{
    switch (v) {
    case verdict::timeout:
        return why.what == outcome::no_connection ? "no connection within 3 s of a tap"
                                                  : "no orderly end within 3 s of a tap";
    case verdict::untyped: return "ended the connection without taking the keys";
    default: return outcome_text(why);
    }
}

// The connection's end, whatever it was: the batch is told, and the keys
// that wait go next, at once after a typed batch, after a pause otherwise.
void finish(verdict v, const attempt_result &why)
{
    close_link(v == verdict::timeout);
    answer_to to[queue_size];
    int n = take_batch(to);
    if (v == verdict::typed) {
        if (last_failure != verdict::typed) {
            printf("quarvel-remote: key server %s:%s: typing again\n", options.server_host, options.server_port);
            fflush(stdout);
        }
        attempts = 0;
    } else {
        // One line for a failure, none for each retry after it.
        if (last_failure == verdict::typed) {
            printf("quarvel-remote: key server %s:%s: %s\n", options.server_host, options.server_port,
                   failure_text(v, why));
            fflush(stdout);
        }
        attempts++;
    }
    last_failure = v;
    // The batch's keys were tapped before any that waits: told first.
    tell(to, n, v);
    fail_stale_keys();
    if (queue_len > 0) {
        if (v == verdict::typed) {
            connect_now();
        } else {
            state = link_state::waiting;
            link_timer->expires_after(std::chrono::milliseconds(backoff_ms(attempts)));
            uint32_t g = link_generation;
            link_timer->async_wait([g](boost::system::error_code ec) {
                if (ec || g != link_generation || state != link_state::waiting)
                    return;
                state = link_state::idle;
                if (queue_len > 0)
                    connect_now();
            });
        }
    }
    arm_key_deadline();
    broadcast_status();
}

// A batch not ended in order by its oldest key's 3 s is reset.
void give_up_batch()
{
    finish(verdict::timeout, {outcome::no_end, ETIMEDOUT});
}

int ack_checks;

// The acknowledgement has no event of its own: look again soon, then less
// often (20 µs doubling up to 5 ms), so that a loopback batch is confirmed
// within microseconds and a slow link costs little. The batch's timer
// bounds it.
void judge_end()
{
    attempt_result r;
    int taken = check_acknowledged(link_socket->native_handle(), &r);
    if (taken != 0) {
        // An end with bytes unread is the server's, not a reset of the way.
        finish(taken > 0 ? verdict::typed : verdict::untyped, r);
        return;
    }
    uint32_t g = link_generation;
    int shift = ack_checks < 8 ? ack_checks : 8;
    ack_checks++;
    link_timer->expires_after(std::chrono::microseconds(20 << shift));
    link_timer->async_wait([g](boost::system::error_code ec) {
        if (!ec && g == link_generation && state == link_state::judging)
            judge_end();
    });
}

// The key server never sends: readable means it ended the connection.
void await_end()
{
    uint32_t g = link_generation;
    link_socket->async_wait(tcp::socket::wait_read, [g](boost::system::error_code ec) {
        if (ec || g != link_generation || state != link_state::ending)
            return;
        char discard[64];
        ssize_t n = recv(link_socket->native_handle(), discard, sizeof(discard), MSG_DONTWAIT);
        if (n == 0) {
            state = link_state::judging;
            ack_checks = 0;
            judge_end();
            return;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            attempt_result r = {is_reset(errno) ? outcome::reset : outcome::failed, errno};
            finish(verdict_of(r), r);
            return;
        }
        await_end();
    });
}

// Ends our side: the key server ends the connection once it typed it all.
void end_our_side()
{
    // A connection the server already reset says so here or in the read.
    if (shutdown(link_socket->native_handle(), SHUT_WR) != 0 && is_reset(errno)) {
        finish(verdict::reset, {outcome::reset, errno});
        return;
    }
    state = link_state::ending;
    await_end();
}

// Whether a tap now may still join the batch on the way.
bool batch_open()
{
    return (state == link_state::sending || state == link_state::gathering) && queue_len == batch &&
           now_ms() - queue[queue_head].since_ms < gather_limit_ms;
}

// Writes what is left of the batch straight to the kernel, then ends our
// side once no tap has come for a moment.
void send_batch()
{
    int fd = link_socket->native_handle();
    while (bytes_sent < message_bytes) {
        ssize_t n = send(fd, messages + bytes_sent, message_bytes - bytes_sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            bytes_sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            attempt_result r = {is_reset(errno) ? outcome::reset : outcome::failed, errno};
            finish(verdict_of(r), r);
            return;
        }
        uint32_t g = link_generation;
        link_socket->async_wait(tcp::socket::wait_write, [g](boost::system::error_code ec) {
            if (!ec && g == link_generation && state == link_state::sending)
                send_batch();
        });
        return;
    }
    if (!batch_open()) {
        end_our_side();
        return;
    }
    state = link_state::gathering;
    const int64_t left = queue[queue_head].since_ms + gather_limit_ms - now_ms();
    link_timer->expires_after(std::chrono::milliseconds(left < gather_ms ? (left > 0 ? left : 0) : gather_ms));
    uint32_t g = link_generation;
    link_timer->async_wait([g](boost::system::error_code ec) {
        if (!ec && g == link_generation && state == link_state::gathering)
            end_our_side();
    });
}

// A tap that joins the batch on the way: written at once.
void join_batch()
{
    const queued_key &key = queue[(queue_head + batch) % queue_size];
    messages[2 * batch] = key.byte;
    messages[2 * batch + 1] = message_filler;
    batch++;
    message_bytes += 2;
    if (state == link_state::gathering) {
        link_timer->cancel();
        state = link_state::sending;
        send_batch();
    }
}

// Connected: every key that waits, and is not too old, makes the batch.
void link_up()
{
    fail_stale_keys();
    batch = queue_len;
    if (batch == 0) {
        close_link(true);  // nothing left to send: dropped unread
        arm_key_deadline();
        broadcast_status();
        return;
    }
    boost::system::error_code ignored;
    link_socket->set_option(tcp::no_delay(true), ignored);
    for (int k = 0; k < batch; k++) {
        messages[2 * k] = queue[(queue_head + k) % queue_size].byte;
        messages[2 * k + 1] = message_filler;
    }
    message_bytes = 2 * size_t(batch);
    bytes_sent = 0;
    state = link_state::sending;
    batch_due = queue[queue_head].since_ms + key_wait_ms;
    int64_t wait = batch_due - now_ms();
    batch_timer->expires_after(std::chrono::milliseconds(wait > 0 ? wait : 0));
    uint32_t g = link_generation;
    batch_timer->async_wait([g](boost::system::error_code ec) {
        if (!ec && g == link_generation && batch > 0)
            give_up_batch();
    });
    arm_key_deadline();
    send_batch();
}

void connect_now()
{
    int error = 0;
    int fd = start_connect(addresses, &error);
    if (fd < 0) {
        attempt_result r = connect_failure(error);
        finish(verdict_of(r), r);
        return;
    }
    boost::system::error_code ec;
    link_socket->assign(tcp::v4(), fd, ec);
    if (ec) {
        close(fd);
        finish(verdict::failed, {outcome::failed, ec.value()});
        return;
    }
    link_generation++;
    state = link_state::connecting;
    if (error == 0) {
        link_up();
        return;
    }
    uint32_t g = link_generation;
    link_timer->expires_after(std::chrono::milliseconds(connect_limit_ms));
    link_timer->async_wait([g](boost::system::error_code ec) {
        if (!ec && g == link_generation && state == link_state::connecting)
            finish(verdict::timeout, {outcome::no_connection, ETIMEDOUT});
    });
    link_socket->async_wait(tcp::socket::wait_write, [g](boost::system::error_code ec) {
        if (g != link_generation || state != link_state::connecting)
            return;
        int error = ec ? ec.value() : connect_error(link_socket->native_handle());
        link_timer->cancel();
        if (error) {
            attempt_result r = connect_failure(error);
            finish(verdict_of(r), r);
        } else {
            link_up();
        }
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
    static asio::steady_timer link_timer_(io), batch_timer_(io), deadline_timer_(io);
    link_socket = &socket_;
    link_timer = &link_timer_;
    batch_timer = &batch_timer_;
    deadline_timer = &deadline_timer_;
    seed_backoff(now_ms());
    return true;
}

const char *link_status()
{
    switch (last_failure) {
    case verdict::typed: return queue_len > 0 ? "typing" : "ready";
    case verdict::reset:
    case verdict::untyped: return "not-typing";
    default: return "unreachable";
    }
}

void page_closed(int slot, uint32_t generation)
{
    take_waiting([slot, generation](const queued_key &k) { return k.slot == slot && k.generation == generation; },
                 nullptr);
    arm_key_deadline();
    broadcast_status();
}

void forward_key(int slot, uint32_t generation, uint32_t id, unsigned char byte)
{
    if (queue_len == queue_size) {
        page_reply(slot, generation, id, "busy");
        return;
    }
    const bool joins = batch_open();
    queue[(queue_head + queue_len) % queue_size] = {slot, generation, id, byte, now_ms()};
    queue_len++;
    if (joins)
        join_batch();
    else if (state == link_state::idle)
        connect_now();
    arm_key_deadline();
    broadcast_status();
}
