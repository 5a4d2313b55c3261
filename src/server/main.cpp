// The key server: one TCP client on port 8888, each two-byte message
// typed on the virtual keyboard.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "keyboard/device.h"
#include "keyboard/keys.h"
#include "keyboard/pacing.h"
#include "server/browser_check.h"
#include "server/service_manager.h"

static constexpr int port = 8888;
static constexpr int backlog = 3;

// Cleared by SIGINT or SIGTERM; the receive loop stops at its next test.
volatile sig_atomic_t connected = 0;
// Set by SIGINT or SIGTERM: the run ends with its client instead of
// waiting for the next.
static volatile sig_atomic_t stopping = 0;
// The client connection; set before the stop handler is installed.
static int client_fd = -1;

void sig_handler(int)
{
    const int saved_errno = errno;
    connected = 0;
    stopping = 1;
    // A signal that falls between the loop's test and the receive would
    // otherwise wait for the client: with the reading side shut, a receive
    // that starts after this returns at once. Nothing is sent to the client.
    shutdown(client_fd, SHUT_RD);
    errno = saved_errno;
}

// No SA_RESTART: a signal must cut a blocked receive short.
static void set_stop_action(void (*handler)(int))
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}
static void install_stop_handler()
{
    set_stop_action(sig_handler);
}

// What a descriptor handed to the run holds. systemd hands over a listening
// socket (Accept=no: it holds the port between runs, so that clients that
// connect while no run is there wait in its queue) or one connection
// (Accept=yes), on standard input or among the descriptors it passes.
enum class handed_socket {
    none,       // not a socket: the run makes its own
    listening,  // a listening TCP socket, IPv4 or IPv6
    connection, // a connected TCP socket: the client itself
    unusable,   // any other socket, which cannot be served
};

static handed_socket what_socket(int fd)
{
    int type = 0, domain = 0, protocol = 0, listening = 0;
    socklen_t len = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
        return handed_socket::none;
    len = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || (domain != AF_INET && domain != AF_INET6) ||
        type != SOCK_STREAM)
        return handed_socket::unusable;
    len = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != IPPROTO_TCP)
        return handed_socket::unusable;
    len = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening == 1)
        return handed_socket::listening;
    struct sockaddr_storage peer;
    socklen_t peer_len = sizeof(peer);
    if (getpeername(fd, (struct sockaddr *)&peer, &peer_len) == 0)
        return handed_socket::connection;
    return handed_socket::unusable;
}

// Where the run's keyboard comes from, which says how the run ends with it.
enum class keyboard_origin {
    none,    // none yet: the run makes one for its client
    made,    // made for this run alone, removed at its end
    stored,  // made by this run and handed to the service manager's store
    kept,    // in the store since an earlier client: its consumers have it
};

// A connection reset while it waited in the queue: its client gave up
// (quarvel-send resets when it stops waiting), so none of the keys it
// left behind may be typed now.
static bool reset_before_accept(int fd)
{
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error == 0)
        return false;
    errno = error;
    return true;
}

// The end of a connection whose beginning is a browser's: nothing of it is
// typed, and the console says why.
static void refuse(beginning b)
{
    printf("Not a key client (%s); connection closed\n", beginning_name(b));
    fflush(stdout);
}

// Types the messages of the client `fd` on the run's keyboard, made now
// when `origin` is none (and then says where it came from); the run's exit
// status. The connection is closed when it returns; the keyboard stays.
static int serve_client(int fd, keyboard_origin &origin)
{
    client_fd = fd;
    printf("Connection accepted\n");

    if (reset_before_accept(client_fd)) {
        perror("recv failed");
        close(fd);
        return 0;
    }

    if (origin == keyboard_origin::none) {
        // A web page's request is turned away before it costs a keyboard
        // and its wait: one page can queue dozens of them.
        const beginning b = look_before_keyboard(client_fd);
        if (b != key_client) {
            refuse(b);
            close(fd);
            return 0;
        }
        watch_for_consumers();
        if (setup_uinput_device() < 0) {
            printf("Unable to find uinput device\n");
            return -1;
        }
        // Kept from now on, so that a run killed in a burst leaves the next
        // one a keyboard whose held key it can release.
        origin = store_keyboard(uinp_fd) ? keyboard_origin::stored : keyboard_origin::made;
    }

    // The buffer is not a C string: a one-byte receive leaves the previous
    // message's second byte behind it, so only the bytes received are used.
    unsigned char message[2];
    // Where the connection is: nothing received yet, or typing its keys.
    enum class stream_state { awaiting_first, typing };
    stream_state state = stream_state::awaiting_first;
    connected = 1;
    install_stop_handler();
    // A kept keyboard's consumers have had it all along.
    if (origin != keyboard_origin::kept)
        wait_for_consumers();
    // A stop that cut a message in half: the client must learn that its
    // key was not typed, which an orderly end would not tell it.
    bool cut_in_half = false;
    while (connected) {
        ssize_t received = recv(client_fd, message, sizeof(message), MSG_WAITALL);
        // A receive cut short by a stop is neither a message nor the end of
        // the stream; a whole message that came back is still typed.
        if (!connected && received != (ssize_t)sizeof(message)) {
            cut_in_half = received == 1;
            break;
        }
        // A web page can make a browser connect here; what it sends would
        // be typed. Nothing of such a connection is.
        if (received > 0 && state == stream_state::awaiting_first) {
            const beginning b = check_beginning(client_fd, message, received);
            if (b != key_client) {
                refuse(b);
                break;
            }
        }
        if (received > 0) {
            printf("Received key: %.*s\n", (int)received, (const char *)message);
            pace_before_burst(choose_key(message[0]).code);
            send_key(message);
            note_release();
            state = stream_state::typing;
        } else if (received == 0) {
            printf("Client disconnected\n");
            fflush(stdout);
            break;
        } else if (errno != EINTR) {
            perror("recv failed");
            break;
        }
    }

    if (cut_in_half) {
        struct linger reset = {1, 0};
        setsockopt(client_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    // The client learns at once how its connection ended: in order once
    // every key it sent is written, by a reset for a key cut in half. The
    // keyboard stays for its readers.
    client_fd = -1;
    close(fd);
    // A kept keyboard is not removed, so its readers read on.
    if (state == stream_state::typing && !cut_in_half && origin != keyboard_origin::kept)
        hold_for_readers();
    return 0;
}

// The run's end with its keyboard: one made for it alone is removed, one in
// the store only closed.
static void end_keyboard(keyboard_origin origin)
{
    if (origin == keyboard_origin::made)
        release_uinput_device();
    else if (origin != keyboard_origin::none)
        close_uinput_device();
}

// A kept keyboard's held keys released first: a run killed in a burst left
// its key down, which must not wait until the next client comes.
static keyboard_origin take_kept_keyboard(int kept_fd)
{
    if (kept_fd < 0)
        return keyboard_origin::none;
    adopt_uinput_device(kept_fd);
    release_every_key();
    return keyboard_origin::kept;
}

// Accepts a client on listen_fd and serves it. A socket of the run's own
// is closed once it has its client: a client that comes meanwhile is
// refused, and knows it, rather than queued and dropped with the run's end.
// On a handed socket with its keyboard in the store the run serves client
// after client: the next one is typed at once, not after the service
// manager has started another run.
static int accept_and_serve(int listen_fd, bool own, keyboard_origin origin)
{
    for (;;) {
        struct sockaddr_storage peer;
        socklen_t peer_len = sizeof(peer);
        const int fd = accept(listen_fd, (struct sockaddr *)&peer, &peer_len);
        if (fd < 0) {
            perror("accept failed");
            end_keyboard(origin);
            return 1;
        }
        if (own)
            close(listen_fd);
        const int status = serve_client(fd, origin);
        const bool in_store = origin == keyboard_origin::stored || origin == keyboard_origin::kept;
        if (status != 0 || own || !in_store || stopping) {
            end_keyboard(origin);
            return status;
        }
        if (origin == keyboard_origin::stored)
            keyboard_kept();
        origin = keyboard_origin::kept;
        // Waiting again, a stop ends the run at once, as before its first
        // client; one that came in between is seen here.
        set_stop_action(SIG_DFL);
        if (stopping) {
            end_keyboard(origin);
            return 0;
        }
        printf("Waiting for incoming connections...\n");
        fflush(stdout);
    }
}

// The lines a run writes as it starts listening, also when the socket was
// handed over: the console reads the same either way.
static void listening_lines()
{
    printf("Socket created\n");
    printf("bind done\n");
    printf("Waiting for incoming connections...\n");
}

// Serves the client that a handed socket brings: the next one in its queue,
// or the connection itself.
static int serve_handed(int fd, handed_socket what, int kept_fd)
{
    listening_lines();
    keyboard_origin origin = take_kept_keyboard(kept_fd);
    if (what == handed_socket::listening)
        return accept_and_serve(fd, false, origin);
    const int status = serve_client(fd, origin);
    end_keyboard(origin);
    return status;
}

int main(int, char **)
{
    const handed_fds handed = find_handed_fds();
    // A socket handed over is served as it is, never beside one of the
    // run's own: the descriptors systemd passes first, then standard input.
    for (int fd = first_handed_fd; fd < first_handed_fd + handed.count; fd++) {
        if (fd == handed.keyboard)
            continue;
        const handed_socket what = what_socket(fd);
        if (what == handed_socket::listening || what == handed_socket::connection)
            return serve_handed(fd, what, handed.keyboard);
    }
    switch (const handed_socket what = what_socket(0)) {
    case handed_socket::listening:
    case handed_socket::connection:
        return serve_handed(0, what, handed.keyboard);
    case handed_socket::unusable:
        printf("Standard input is a socket, but neither a TCP connection nor a listening TCP socket\n");
        return 1;
    case handed_socket::none:
        break;
    }

    int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd == -1) {
        printf("Could not create socket");
        return 1;
    }
    printf("Socket created\n");

    struct sockaddr_in server;
    memset(&server, 0, sizeof(server));
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = INADDR_ANY;

    int option = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &option, sizeof(option));
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEPORT, &option, sizeof(option));

    if (bind(listen_fd, (struct sockaddr *)&server, sizeof(server)) < 0) {
        perror("bind failed. Error");
        return 1;
    }
    printf("bind done\n");

    listen(listen_fd, backlog);
    printf("Waiting for incoming connections...\n");
    return accept_and_serve(listen_fd, true, take_kept_keyboard(handed.keyboard));
}
