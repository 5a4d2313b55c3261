#include "client/options.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "client/keys.h"

send_options options;
unsigned char batch[2 * max_messages];
size_t batch_len;

namespace {

constexpr const char *usage_line = "usage: quarvel-send [options] HOST[:PORT] KEY...";
constexpr double default_timeout_s = 5;
constexpr size_t max_name = 32;

int usage_error(const char *format, const char *what)
{
    fputs("quarvel-send: ", stderr);
    fprintf(stderr, format, what);
    fputc('\n', stderr);
    return exit_usage;
}

void print_help()
{
    printf("%s\n"
           "Sends keys to a quarvel-keys server and exits 0 only when it typed them all.\n"
           "\n"
           "  KEY          a key name: %s\n"
           "  -            read key names from standard input, separated by white space\n"
           "  --raw BYTES  send BYTES as they are (whole two-byte messages)\n"
           "  --timeout S  give up after S seconds, retries included (default %g)\n"
           "  -v, --verbose  one line on standard error for each attempt\n"
           "  -h, --help   this text\n"
           "  --version    the version\n"
           "\n"
           "PORT defaults to 8888. With no KEY and a terminal on standard input, the\n"
           "terminal becomes the remote control; Ctrl-C or Ctrl-D ends.\n"
           "Exit status: 0 typed, 1 other failure, 2 usage, 3 refused, 4 reset,\n"
           "5 timed out, 6 host name not resolved.\n",
           usage_line, key_names_list(), default_timeout_s);
}

int add_message(unsigned char first, unsigned char second)
{
    if (batch_len + 2 > sizeof(batch)) {
        fprintf(stderr, "quarvel-send: too many keys (at most %zu messages)\n", max_messages);
        return exit_usage;
    }
    batch[batch_len++] = first;
    batch[batch_len++] = second;
    return -1;
}

int add_key(const char *name)
{
    int byte = key_byte(name);
    if (byte < 0)
        return usage_error("unknown key name \"%s\" (key names: see quarvel-send --help)", name);
    return add_message((unsigned char)byte, message_filler);
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Names separated by white space; nothing is sent unless all are known.
int add_keys_from_stdin()
{
    char name[max_name + 1];
    size_t len = 0;
    bool too_long = false;
    auto end_of_name = [&]() {
        if (len == 0)
            return -1;
        name[len] = '\0';
        len = 0;
        if (too_long)
            return usage_error("unknown key name \"%s...\"", name);
        return add_key(name);
    };
    char buf[512];
    for (;;) {
        ssize_t n = read(0, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fprintf(stderr, "quarvel-send: cannot read standard input: %s\n", strerror(errno));
            return exit_usage;
        }
        if (n == 0)
            return end_of_name();
        for (ssize_t i = 0; i < n; i++) {
            if (!is_blank(buf[i])) {
                if (len < max_name)
                    name[len++] = buf[i];
                else
                    too_long = true;
                continue;
            }
            int rc = end_of_name();
            too_long = false;
            if (rc >= 0)
                return rc;
        }
    }
}

int set_target(const char *arg)
{
    const char *colon = strchr(arg, ':');
    size_t host_len = colon ? size_t(colon - arg) : strlen(arg);
    if (host_len == 0)
        return usage_error("no host name in \"%s\"", arg);
    if (host_len >= sizeof(options.host))
        return usage_error("host name too long in \"%.40s...\"", arg);
    memcpy(options.host, arg, host_len);
    options.host[host_len] = '\0';
    if (!colon)
        return -1;
    const char *port = colon + 1;
    size_t port_len = strlen(port);
    long value = 0;
    bool ok = port_len > 0 && port_len <= 5;
    for (size_t i = 0; ok && i < port_len; i++) {
        ok = port[i] >= '0' && port[i] <= '9';
        value = value * 10 + (port[i] - '0');
    }
    if (!ok || value < 1 || value > 65535)
        return usage_error("bad port \"%s\" (a number from 1 to 65535)", port);
    snprintf(options.port, sizeof(options.port), "%ld", value);
    return -1;
}

int set_timeout(const char *arg)
{
    char *end;
    errno = 0;
    double value = strtod(arg, &end);
    if (errno || end == arg || *end || !(value > 0) || value > 86400)
        return usage_error("bad --timeout \"%s\" (seconds, more than 0)", arg);
    options.timeout_s = value;
    return -1;
}

int add_raw(const char *arg)
{
    size_t len = strlen(arg);
    if (len == 0 || len % 2)
        return usage_error("--raw \"%s\" is not whole two-byte messages", arg);
    for (size_t i = 0; i < len; i += 2) {
        int rc = add_message((unsigned char)arg[i], (unsigned char)arg[i + 1]);
        if (rc >= 0)
            return rc;
    }
    return -1;
}

}  // namespace

int parse_command_line(int argc, char **argv)
{
    options = send_options{};
    strcpy(options.port, "8888");
    options.timeout_s = default_timeout_s;
    batch_len = 0;

    bool have_target = false, have_keys = false, read_stdin = false, options_done = false;
    int rc;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (!options_done && arg[0] == '-' && arg[1] != '\0') {
            const char *value = nullptr;
            if (strcmp(arg, "--") == 0) {
                options_done = true;
                continue;
            } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
                print_help();
                return exit_typed;
            } else if (strcmp(arg, "--version") == 0) {
                printf("quarvel-send %s\n", QUARVEL_VERSION);
                return exit_typed;
            } else if (strcmp(arg, "-v") == 0 || strcmp(arg, "--verbose") == 0) {
                options.verbose = true;
                continue;
            } else if (strncmp(arg, "--timeout=", 10) == 0) {
                value = arg + 10;
            } else if (strncmp(arg, "--raw=", 6) == 0) {
                value = arg + 6;
            } else if (strcmp(arg, "--timeout") == 0 || strcmp(arg, "--raw") == 0) {
                if (i + 1 == argc)
                    return usage_error("%s needs a value", arg);
                value = argv[++i];
            } else {
                return usage_error("unknown option \"%s\" (see quarvel-send --help)", arg);
            }
            if (arg[2] == 't')
                rc = set_timeout(value);
            else {
                rc = add_raw(value);
                have_keys = true;
            }
        } else if (!have_target) {
            have_target = true;
            rc = set_target(arg);
        } else if (strcmp(arg, "-") == 0) {
            if (read_stdin)
                return usage_error("%s", "\"-\" given twice");
            read_stdin = true;
            have_keys = true;
            rc = add_keys_from_stdin();
        } else {
            have_keys = true;
            rc = add_key(arg);
        }
        if (rc >= 0)
            return rc;
    }
    if (!have_target)
        return usage_error("no host given; %s", usage_line);
    if (!have_keys && isatty(0)) {
        options.interactive = true;
        return -1;
    }
    if (batch_len == 0)
        return usage_error("%s", "no keys given");
    return -1;
}
