#include "client/terminal.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "client/delivery.h"
#include "client/keys.h"
#include "client/options.h"

namespace {

struct termios saved_terminal;
bool terminal_changed;
volatile sig_atomic_t stop_signal;

void on_stop_signal(int sig)
{
    stop_signal = sig;
}

void restore_terminal()
{
    if (terminal_changed)
        tcsetattr(0, TCSAFLUSH, &saved_terminal);
    terminal_changed = false;
}

// No SA_RESTART: the signal must cut the wait for input short.
void install_stop_handlers()
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

// Keys arrive at once, unechoed; Ctrl-C and Ctrl-D arrive as bytes.
bool make_raw()
{
    if (tcgetattr(0, &saved_terminal) != 0) {
        fprintf(stderr, "quarvel-send: cannot read the terminal's settings: %s\n", strerror(errno));
        return false;
    }
    struct termios raw = saved_terminal;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~tcflag_t(ICRNL | INLCR | IGNCR | IXON | BRKINT | ISTRIP);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    terminal_changed = true;
    if (tcsetattr(0, TCSAFLUSH, &raw) != 0) {
        terminal_changed = false;
        fprintf(stderr, "quarvel-send: cannot set the terminal's settings: %s\n", strerror(errno));
        return false;
    }
    return true;
}

constexpr unsigned char ctrl_c = 0x03, ctrl_d = 0x04, escape = 0x1b;

// Cuts the terminal's bytes into keys: letters, Enter, Space, '0' and the
// arrows' escape sequences (ESC [ A or ESC O A, with or without modifiers).
struct key_reader {
    int state = 0;  // 0 plain, 1 after ESC, 2 inside a sequence
};

// The message's first byte for one input byte, 0 for none, -1 to end.
int read_key(key_reader &r, unsigned char c)
{
    if (r.state == 1) {
        r.state = (c == '[' || c == 'O') ? 2 : 0;
        return 0;
    }
    if (r.state == 2) {
        if (c >= 0x40 && c <= 0x7e) {
            r.state = 0;
            switch (c) {
            case 'A': return 'c';
            case 'B': return 'v';
            case 'C': return 'x';
            case 'D': return 'z';
            default: return 0;
            }
        }
        return 0;
    }
    if (c == ctrl_c || c == ctrl_d)
        return -1;
    if (c == escape) {
        r.state = 1;
        return 0;
    }
    if (c == '\r' || c == '\n')
        return 'k';
    if (c == ' ')
        return 'l';
    if (c == '0' || ((c >= 'a' && c <= 'z') && key_name(c)))
        return c;
    return 0;
}

void say(const char *text)
{
    // Raw mode keeps output processing: a line end still returns the carriage.
    fputs(text, stderr);
    fflush(stderr);
}

int end_with_signal(int fd)
{
    int sig = stop_signal;
    restore_terminal();
    shutdown(fd, SHUT_WR);
    close(fd);
    signal(sig, SIG_DFL);
    raise(sig);
    return 128 + sig;
}

}  // namespace

int run_interactive()
{
    install_stop_handlers();
    int64_t deadline = now_ms() + int64_t(options.timeout_s * 1000);
    int status = exit_failed;
    int fd = open_connection(deadline, &status);
    if (fd < 0)
        return status;
    if (stop_signal)
        return end_with_signal(fd);
    if (!make_raw()) {
        close(fd);
        return exit_failed;
    }
    fprintf(stderr,
            "quarvel-send: connected to %s: arrows, Enter, Space, letters; Ctrl-C or Ctrl-D "
            "ends\n",
            target_text());

    key_reader reader;
    size_t messages = 0;
    bool ending = false;
    while (!ending) {
        if (stop_signal)
            return end_with_signal(fd);
        struct pollfd p[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            continue;
        if (p[1].revents) {
            // The server sends nothing: readable means it ended or reset.
            restore_terminal();
            char c;
            ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
            fprintf(stderr, "quarvel-send: %s: %s after %zu keys; the last keys may not have been typed\n",
                    target_text(), n == 0 ? "the server ended the connection" : "connection reset",
                    messages);
            close(fd);
            return n == 0 ? exit_failed : exit_reset;
        }
        if (!p[0].revents)
            continue;
        unsigned char input[64];
        ssize_t n = read(0, input, sizeof(input));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // the terminal went away
        for (ssize_t i = 0; i < n && !ending; i++) {
            int key = read_key(reader, input[i]);
            if (key < 0) {
                ending = true;
                break;
            }
            if (key == 0)
                continue;
            unsigned char message[2] = {(unsigned char)key, message_filler};
            if (send(fd, message, 2, MSG_NOSIGNAL) != 2) {
                restore_terminal();
                fprintf(stderr, "quarvel-send: %s: %s after %zu keys; the last keys may not have "
                        "been typed\n", target_text(), strerror(errno), messages);
                close(fd);
                return exit_reset;
            }
            messages++;
            say(key_name((unsigned char)key));
            say("\n");
        }
    }
    restore_terminal();
    // From here on a signal ends the wait as it would any program's.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    // The server may still be typing what was sent: give it the time limit.
    return finish_connection(fd, now_ms() + int64_t(options.timeout_s * 1000), messages);
}
