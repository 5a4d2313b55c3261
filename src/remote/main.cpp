// quarvel-remote: a web page for phones that types through the key server.
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include <boost/throw_exception.hpp>


#include "remote/beast.h"
#include "remote/remote.h"

#ifndef QUARVEL_VERSION
#define QUARVEL_VERSION "unknown"
#endif

remote_options options;
boost::asio::io_context io{1};
char token[65];
char session[65];

// Built without exceptions: what the libraries would throw ends the run,
// and systemd starts the next.
namespace boost {
void throw_exception(const std::exception &e)
{
    fprintf(stderr, "quarvel-remote: fatal: %s\n", e.what());
    abort();
}
void throw_exception(const std::exception &e, const boost::source_location &where)
{
    fprintf(stderr, "quarvel-remote: fatal: %s (%s:%u)\n", e.what(), where.file_name(),
            unsigned(where.line()));
    abort();
}
}  // namespace boost

namespace {

constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
// The token file is there but unusable: starting again cannot mend it, so
// the unit does not (RestartPreventExitStatus=).
constexpr int exit_bad_token = 3;
constexpr int token_bytes = 16;  // 128 bits
constexpr int session_bytes = 32;

const char usage_line[] = "usage: quarvel-remote [options]";

void print_help()
{
    printf("%s\n"
           "Serves a remote-control page to phones and browsers on the network and types\n"
           "their keys through the key server, a connection per batch of taps: a tap is\n"
           "shown typed once the key server ended that connection in order.\n"
           "\n"
           "  --listen ADDR:PORT  where the page is served (default 0.0.0.0:8889)\n"
           "  --server HOST:PORT  the key server (default 127.0.0.1:8888)\n"
           "  --idle SECONDS      accepted for older units, no effect: no connection is\n"
           "                      held between taps\n"
           "  --allow-host NAME   also accept requests for this host name (repeatable);\n"
           "                      the address connected to, the host name, NAME.local\n"
           "                      and localhost are always accepted\n"
           "  --no-token          serve without the pairing token (a trusted network only)\n"
           "  --state-dir DIR     where the token and the cookie's secret are kept (default\n"
           "                      $STATE_DIRECTORY, else /var/lib/quarvel-remote)\n"
           "  --url               print the page's address with its token, one line for\n"
           "                      each of the machine's IPv4 addresses, and exit; for a\n"
           "                      phone: quarvel-remote --url | head -n 1 | qrencode -t ANSIUTF8\n"
           "  --new-token         replace the pairing token and the cookie's secret and\n"
           "                      exit: every phone must pair again once the remote is\n"
           "                      restarted\n"
           "  --version           the version\n"
           "  -h, --help          this text\n",
           usage_line);
}

int usage_error(const char *format, const char *what)
{
    fputs("quarvel-remote: ", stderr);
    fprintf(stderr, format, what);
    fputs(" (see quarvel-remote --help)\n", stderr);
    return exit_usage;
}

// "HOST:PORT" into its parts; false if it is not that.
bool split_address(const char *text, char *host, size_t host_size, char *port, size_t port_size)
{
    const char *colon = strrchr(text, ':');
    if (!colon || colon == text)
        return false;
    const char *h = text;
    size_t hlen = size_t(colon - text);
    if (h[0] == '[' && hlen >= 2 && h[hlen - 1] == ']') {
        h++;
        hlen -= 2;
    }
    size_t plen = strlen(colon + 1);
    if (hlen == 0 || hlen >= host_size || plen == 0 || plen >= port_size)
        return false;
    long value = 0;
    for (const char *p = colon + 1; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (*p - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    memcpy(host, h, hlen);
    host[hlen] = '\0';
    memcpy(port, colon + 1, plen + 1);
    return true;
}

int parse_command_line(int argc, char **argv)
{
    snprintf(options.listen_address, sizeof(options.listen_address), "0.0.0.0");
    options.listen_port = 8889;
    snprintf(options.server_host, sizeof(options.server_host), "127.0.0.1");
    snprintf(options.server_port, sizeof(options.server_port), "8888");
    const char *state = getenv("STATE_DIRECTORY");
    // systemd gives a colon-separated list when a unit names several.
    size_t state_len = state ? strcspn(state, ":") : 0;
    if (state_len > 0 && state_len < sizeof(options.state_dir))
        snprintf(options.state_dir, sizeof(options.state_dir), "%.*s", int(state_len), state);
    else
        snprintf(options.state_dir, sizeof(options.state_dir), "/var/lib/quarvel-remote");

    for (int k = 1; k < argc; k++) {
        const char *arg = argv[k];
        auto value = [&]() -> const char * { return k + 1 < argc ? argv[++k] : nullptr; };
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            print_help();
            return 0;
        }
        if (strcmp(arg, "--version") == 0) {
            printf("quarvel-remote %s\n", QUARVEL_VERSION);
            return 0;
        }
        if (strcmp(arg, "--no-token") == 0) {
            options.no_token = true;
        } else if (strcmp(arg, "--url") == 0) {
            options.url = true;
        } else if (strcmp(arg, "--new-token") == 0) {
            options.new_token = true;
        } else if (strcmp(arg, "--listen") == 0) {
            const char *v = value();
            char port[6];
            if (!v)
                return usage_error("%s needs ADDR:PORT", arg);
            if (!split_address(v, options.listen_address, sizeof(options.listen_address), port,
                               sizeof(port)))
                return usage_error("--listen \"%s\": not ADDR:PORT", v);
            options.listen_port = uint16_t(atoi(port));
        } else if (strcmp(arg, "--server") == 0) {
            const char *v = value();
            if (!v)
                return usage_error("%s needs HOST:PORT", arg);
            if (!split_address(v, options.server_host, sizeof(options.server_host),
                               options.server_port, sizeof(options.server_port)))
                return usage_error("--server \"%s\": not HOST:PORT", v);
        } else if (strcmp(arg, "--idle") == 0) {
            const char *v = value();
            if (!v)
                return usage_error("%s needs a number of seconds", arg);
            char *end;
            long s = strtol(v, &end, 10);
            // Nothing is held between taps any more; still accepted, so
            // that units and scripts that give it keep working.
            if (*end || end == v || s < 1 || s > 86400)
                return usage_error("--idle \"%s\": not a number of seconds from 1 to 86400", v);
        } else if (strcmp(arg, "--allow-host") == 0) {
            const char *v = value();
            if (!v)
                return usage_error("%s needs a host name", arg);
            if (options.allow_host_count == 8)
                return usage_error("%s: at most 8 names", arg);
            if (strlen(v) == 0 || strlen(v) >= sizeof(options.allow_hosts[0]))
                return usage_error("--allow-host \"%s\": not a host name", v);
            snprintf(options.allow_hosts[options.allow_host_count++], sizeof(options.allow_hosts[0]),
                     "%s", v);
        } else if (strcmp(arg, "--state-dir") == 0) {
            const char *v = value();
            if (!v || !*v || strlen(v) >= sizeof(options.state_dir))
                return usage_error("%s needs a folder", arg);
            snprintf(options.state_dir, sizeof(options.state_dir), "%s", v);
        } else {
            return usage_error("unknown option \"%s\"", arg);
        }
    }
    if (options.new_token && (options.url || options.no_token))
        return usage_error("%s cannot be given with --url or --no-token", "--new-token");
    return -1;
}

bool is_token(const char *text)
{
    size_t n = strlen(text);
    if (n < 2 * token_bytes || n > 64)
        return false;
    for (size_t k = 0; k < n; k++)
        if (!((text[k] >= '0' && text[k] <= '9') || (text[k] >= 'a' && text[k] <= 'f')))
            return false;
    return true;
}

enum class token_read { read, missing, failed, unusable };

const char new_token_advice[] =
    "make a new one with quarvel-remote --new-token (every phone then pairs again)";

// The token and the cookie's secret: either pairs whoever holds it.
struct secret_file {
    const char *name;  // the file's, in the state folder
    const char *what;  // what it holds, in messages
    int bytes;         // a new one's, from the random source
    char *value;       // in hex
};
const secret_file token_file = {"token", "a token", token_bytes, token};
const secret_file session_file = {"session", "a session secret", session_bytes, session};

// Reads a secret, with the file's own checks: one that others could read
// pairs them too, and a file that is empty or holds no secret never comes
// to hold one by waiting. `serving`: the file must also be this user's own.
token_read read_secret(const secret_file &f, const char *path, bool serving)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT)
        return token_read::missing;
    if (fd < 0 && errno == ELOOP) {
        fprintf(stderr, "quarvel-remote: the %s file %s is a symbolic link: remove it and %s\n", f.name,
                path, new_token_advice);
        return token_read::unusable;
    }
    if (fd < 0) {
        fprintf(stderr, "quarvel-remote: cannot read %s: %s\n", path, strerror(errno));
        return token_read::failed;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        fprintf(stderr, "quarvel-remote: cannot read %s: %s\n", path, strerror(errno));
        close(fd);
        return token_read::failed;
    }
    const char *problem = nullptr;
    char detail[96] = "";
    if (!S_ISREG(st.st_mode)) {
        problem = "is not a regular file: remove it and";
    } else if (serving && st.st_uid != geteuid()) {
        snprintf(detail, sizeof(detail), "belongs to uid %u, not to uid %u that runs the remote:",
                 unsigned(st.st_uid), unsigned(geteuid()));
        problem = detail;
    } else if (st.st_mode & 077) {
        snprintf(detail, sizeof(detail), "may be read by others (mode %04o): anyone who read it can pair;",
                 unsigned(st.st_mode & 07777));
        problem = detail;
    }
    char buf[80];
    size_t n = 0;
    while (!problem && n < sizeof(buf) - 1) {
        ssize_t got = read(fd, buf + n, sizeof(buf) - 1 - n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            fprintf(stderr, "quarvel-remote: cannot read %s: %s\n", path, strerror(errno));
            close(fd);
            return token_read::failed;
        }
        if (got == 0)
            break;
        n += size_t(got);
    }
    close(fd);
    buf[n] = '\0';
    if (n > 0 && buf[n - 1] == '\n')
        buf[--n] = '\0';
    if (!problem && n == 0)
        problem = "is empty (its writing was cut short):";
    else if (!problem && (strlen(buf) != n || !is_token(buf))) {
        snprintf(detail, sizeof(detail), "does not hold %s (32 to 64 hex digits):", f.what);
        problem = detail;
    }
    if (problem) {
        fprintf(stderr, "quarvel-remote: the %s file %s %s %s\n", f.name, path, problem, new_token_advice);
        return token_read::unusable;
    }
    memcpy(f.value, buf, n + 1);  // is_token held it to 64 characters
    return token_read::read;
}

// A new secret, whole or not at all: written beside the file, flushed, and
// renamed over it, so that a power cut leaves the old file or the new one.
// As root (--new-token) the file goes to the folder's owner, who serves it.
bool make_secret(const secret_file &f, bool for_folder_owner)
{
    unsigned char raw[session_bytes];
    size_t size = size_t(f.bytes);
    size_t got = 0;
    while (got < size) {
        ssize_t n = getrandom(raw + got, size - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fprintf(stderr, "quarvel-remote: cannot read the system's random source: %s\n",
                    strerror(errno));
            return false;
        }
        got += size_t(n);
    }
    for (size_t k = 0; k < size; k++)
        snprintf(f.value + 2 * k, 3, "%02x", raw[k]);
    if (mkdir(options.state_dir, 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "quarvel-remote: cannot make the folder %s: %s\n", options.state_dir,
                strerror(errno));
        return false;
    }
    char path[sizeof(options.state_dir) + 16], temporary[sizeof(options.state_dir) + 16];
    snprintf(path, sizeof(path), "%s/%s", options.state_dir, f.name);
    snprintf(temporary, sizeof(temporary), "%s/%s.new", options.state_dir, f.name);
    // What a start cut short left behind.
    unlink(temporary);
    int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "quarvel-remote: cannot make the %s file %s: %s\n", f.name, temporary,
                strerror(errno));
        return false;
    }
    struct stat folder;
    bool ok = fchmod(fd, 0600) == 0;
    if (ok && for_folder_owner && geteuid() == 0 && stat(options.state_dir, &folder) == 0)
        ok = fchown(fd, folder.st_uid, folder.st_gid) == 0;
    char line[2 * session_bytes + 2];
    int len = snprintf(line, sizeof(line), "%s\n", f.value);
    ok = ok && write(fd, line, size_t(len)) == len && fsync(fd) == 0;
    int saved = errno;
    close(fd);
    if (ok && rename(temporary, path) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        fprintf(stderr, "quarvel-remote: cannot write the %s file %s: %s\n", f.name, path, strerror(saved));
        unlink(temporary);
        return false;
    }
    // The rename itself is kept only once the folder is.
    int dir = open(options.state_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dir >= 0 && fsync(dir) == 0;
    saved = errno;
    if (dir >= 0)
        close(dir);
    if (!ok) {
        fprintf(stderr, "quarvel-remote: cannot write the folder %s: %s\n", options.state_dir,
                strerror(saved));
        return false;
    }
    return true;
}

int print_urls()
{
    char path[sizeof(options.state_dir) + 8];
    snprintf(path, sizeof(path), "%s/token", options.state_dir);
    if (!options.no_token) {
        token_read got = read_secret(token_file, path, false);
        if (got == token_read::missing)
            fprintf(stderr,
                    "quarvel-remote: no token in %s yet: start the remote once "
                    "(systemctl start quarvel-remote) and ask again\n",
                    options.state_dir);
        if (got == token_read::unusable)
            return exit_bad_token;
        if (got != token_read::read)
            return exit_failed;
    }
    char query[80] = "";
    if (token[0])
        snprintf(query, sizeof(query), "?token=%s", token);
    int printed = 0;
    bool any_address = strcmp(options.listen_address, "0.0.0.0") == 0;
    if (!any_address) {
        printf("http://%s:%u/%s\n", options.listen_address, options.listen_port, query);
        return 0;
    }
    struct ifaddrs *list;
    if (getifaddrs(&list) == 0) {
        for (struct ifaddrs *a = list; a; a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
                continue;
            struct in_addr in = ((struct sockaddr_in *)a->ifa_addr)->sin_addr;
            if ((ntohl(in.s_addr) >> 24) == 127)
                continue;
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &in, text, sizeof(text));
            printf("http://%s:%u/%s\n", text, options.listen_port, query);
            printed++;
        }
        freeifaddrs(list);
    }
    if (printed == 0) {
        fprintf(stderr, "quarvel-remote: this machine has no network address but loopback\n");
        printf("http://127.0.0.1:%u/%s\n", options.listen_port, query);
    }
    return 0;
}

// The cookie's secret and the token together, the secret first: a cut
// between them leaves the old token, which pairs again, and no old cookie.
bool make_secrets(bool for_folder_owner)
{
    return make_secret(session_file, for_folder_owner) && make_secret(token_file, for_folder_owner);
}

int new_token()
{
    char path[sizeof(options.state_dir) + 8];
    snprintf(path, sizeof(path), "%s/token", options.state_dir);
    if (!make_secrets(true))
        return exit_failed;
    printf("quarvel-remote: made a new pairing token in %s: every phone must pair again; "
           "restart the remote (systemctl restart quarvel-remote) and open the address "
           "quarvel-remote --url prints\n",
           path);
    return 0;
}

// 0 when the token and the cookie's secret are in place (or none is
// used), else the exit status.
int load_token()
{
    if (options.no_token) {
        printf("quarvel-remote: warning: --no-token: anyone who can reach this machine can type on it\n");
        return 0;
    }
    char path[sizeof(options.state_dir) + 16];
    snprintf(path, sizeof(path), "%s/token", options.state_dir);
    token_read got = read_secret(token_file, path, true);
    if (got == token_read::missing) {
        if (!make_secrets(false))
            return exit_failed;
        printf("quarvel-remote: made a new pairing token in %s\n", path);
        return 0;
    }
    if (got == token_read::read) {
        snprintf(path, sizeof(path), "%s/session", options.state_dir);
        got = read_secret(session_file, path, true);
    }
    if (got == token_read::unusable)
        return exit_bad_token;
    if (got == token_read::failed)
        return exit_failed;
    if (got == token_read::missing) {
        // Kept from before the cookie had a secret of its own.
        if (!make_secret(session_file, false))
            return exit_failed;
        printf("quarvel-remote: made a new session secret in %s: phones paired before pair again\n",
               path);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    int status = parse_command_line(argc, argv);
    if (status >= 0)
        return status;
    if (options.url)
        return print_urls();
    if (options.new_token)
        return new_token();
    signal(SIGPIPE, SIG_IGN);
    page_build();
    status = load_token();
    if (status != 0)
        return status;
    if (!forward_start() || !http_start())
        return exit_failed;
    printf("quarvel-remote: serving on %s:%u, keys to %s:%s\n", options.listen_address,
           options.listen_port, options.server_host, options.server_port);
    fflush(stdout);
    boost::asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([](boost::system::error_code, int) { io.stop(); });
    io.run();
    return 0;
}
