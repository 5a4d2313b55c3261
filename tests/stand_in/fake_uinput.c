/*
 * A stand-in for the kernel's uinput node, for machines without one.
 *
 * Preloaded into the unchanged server (or linked into a unit test), it
 * answers the open of "/dev/uinput" with a descriptor of its own, records
 * every request and write on that descriptor, every receive and every clock
 * read, and hands everything else to the C library.
 *
 * It also stands in for what the rest of the machine shows of a created
 * device: its sysfs folder (/sys/class/input/input7 with event3, "13:67"),
 * its event node (/dev/input/event3) and udev (/run/udev/control and the
 * record /run/udev/data/c13:67). Those paths are redirected into the folder
 * FAKE_UINPUT_ROOT, which the stand-in fills at the creation; without it
 * they are all missing; a watch on /dev/input (inotify_add_watch) lands on
 * the folder's copy. Pauses (nanosleep, and a poll of that watch) after the
 * creation are recorded and return at once; they move the stand-in's own
 * clock, which CLOCK_MONOTONIC shows while the watch is open, and consumers
 * open the node at the times FAKE_UINPUT_OPENS gives on that clock.
 *
 * Set by the environment (read at load, or again by fake_uinput_reload):
 *   FAKE_UINPUT_LOG_FD  descriptor the record stream is written to
 *   FAKE_UINPUT_MODE    ok | missing | denied | create_fail | write_fail
 *   FAKE_UINPUT_SIGNAL  "SIG:N": raise signal SIG during the Nth event write;
 *                       "SIG:sleep:N": during the Nth pause, which then
 *                       fails with EINTR; "SIG:recv:N:B": at the start of
 *                       the Nth receive since the keyboard exists (made or
 *                       kept), once B bytes wait in the socket
 *   FAKE_UINPUT_ROOT    folder that the machine's paths are redirected into
 *   FAKE_UINPUT_UDEV    none (no udev) | after:K (the record appears after
 *                       K polls) | never | stale:K (an earlier device's
 *                       record, older than the node, until poll K+1) |
 *                       no_node (udev runs; the device has no event node)
 *   FAKE_UINPUT_OPENS   "T1,T2,...": a consumer opens (and closes) the event
 *                       node Ti ms after the creation, in ascending order
 *                       (0: during the creation request itself)
 *   FAKE_UINPUT_PRESSURE "P": /proc/pressure/cpu (redirected too, missing
 *                       without this) counts P percent of the stand-in's
 *                       time since the creation as time some task waited
 *                       for a CPU
 *   FAKE_SOCKET_FAIL    set: every IPv4 socket() fails with EMFILE
 *   FAKE_UINPUT_KEPT    "N": descriptor N, handed to the program, is a
 *                       keyboard that an earlier run created
 *
 * Record stream: for each call, u32 kind, u32 length, then length bytes.
 * Integers inside are int64 in the machine's byte order.
 */
/* The stand-in answers to both the 32-bit and the 64-bit time_t names
 * itself, so it must see the plain declarations whatever the build's own
 * choice is. */
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include "fake_uinput.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define UI_DEV_CREATE_REQUEST 0x5501UL
/* linux/uinput.h would bring sys/time.h, whose gettimeofday this file replaces. */
#define UI_GET_SYSNAME(len) _IOC(_IOC_READ, 'U', 44, len)
#define SYSNAME "input7"
#define NODE "event3"
#define NUMBER "13:67"

enum fake_mode { MODE_OK, MODE_MISSING, MODE_DENIED, MODE_CREATE_FAIL, MODE_WRITE_FAIL };

enum signal_point { AT_WRITE, AT_SLEEP, AT_RECV };
enum udev_world { UDEV_NONE, UDEV_AFTER, UDEV_NEVER, UDEV_STALE, UDEV_NO_NODE };

static int log_fd = -1;
static enum fake_mode mode = MODE_OK;
static int signal_number;
static enum signal_point signal_point;
static long signal_at;
static long signal_pending_bytes;
static int refuse_sockets;
static char root[512];
static enum udev_world udev = UDEV_NONE;
static long udev_polls;  /* failed polls before the record appears */
static long record_polls;
static long sleeps;
static long recvs;
/* The stand-in's clock after the creation, moved only by the pauses. */
static int64_t virtual_us;
static int64_t opens_at_us[64];
static int open_count;
static int opens_done;
static int watch_fd = -1;
static int pressure_percent = -1;

static int fake_fd = -1;
static int created;
static long event_writes;
static int64_t clock_calls;

static unsigned char log_buffer[1 << 16];
static size_t log_used;

static void log_flush(void)
{
    size_t done = 0;
    while (done < log_used) {
        long n = syscall(SYS_write, log_fd, log_buffer + done, log_used - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        done += (size_t)n;
    }
    log_used = 0;
}

static void log_bytes(const void *data, size_t len)
{
    const unsigned char *p = data;
    while (len > 0) {
        if (log_used == sizeof(log_buffer))
            log_flush();
        size_t room = sizeof(log_buffer) - log_used;
        size_t n = len < room ? len : room;
        memcpy(log_buffer + log_used, p, n);
        log_used += n;
        p += n;
        len -= n;
    }
}

/* One record: kind, a few int64 values, then raw bytes. */
static void log_record(uint32_t kind, const int64_t *values, size_t count,
                       const void *data, size_t len)
{
    if (log_fd < 0)
        return;
    int saved = errno;
    uint32_t header[2] = {kind, (uint32_t)(count * sizeof(int64_t) + len)};
    log_bytes(header, sizeof(header));
    log_bytes(values, count * sizeof(int64_t));
    if (len)
        log_bytes(data, len);
    errno = saved;
}

static void make_folders(const char *path);
static void make_file(const char *path, const char *text, long seconds_back);
static void advance_to(int64_t to);

void fake_uinput_reload(void)
{
    const char *fd = getenv("FAKE_UINPUT_LOG_FD");
    const char *m = getenv("FAKE_UINPUT_MODE");
    const char *sig = getenv("FAKE_UINPUT_SIGNAL");

    log_fd = fd ? atoi(fd) : -1;
    mode = MODE_OK;
    if (m && strcmp(m, "missing") == 0)
        mode = MODE_MISSING;
    else if (m && strcmp(m, "denied") == 0)
        mode = MODE_DENIED;
    else if (m && strcmp(m, "create_fail") == 0)
        mode = MODE_CREATE_FAIL;
    else if (m && strcmp(m, "write_fail") == 0)
        mode = MODE_WRITE_FAIL;
    signal_number = 0;
    signal_point = AT_WRITE;
    signal_at = 0;
    signal_pending_bytes = 0;
    if (sig) {
        char *end;
        signal_number = (int)strtol(sig, &end, 10);
        if (strncmp(end, ":sleep:", 7) == 0) {
            signal_point = AT_SLEEP;
            end += 6;
        } else if (strncmp(end, ":recv:", 6) == 0) {
            signal_point = AT_RECV;
            end += 5;
        }
        if (*end == ':')
            signal_at = strtol(end + 1, &end, 10);
        if (*end == ':')
            signal_pending_bytes = strtol(end + 1, NULL, 10);
    }
    const char *r = getenv("FAKE_UINPUT_ROOT");
    snprintf(root, sizeof(root), "%s", r ? r : "");
    const char *u = getenv("FAKE_UINPUT_UDEV");
    udev = UDEV_NONE;
    udev_polls = 0;
    if (u && strncmp(u, "after:", 6) == 0) {
        udev = UDEV_AFTER;
        udev_polls = strtol(u + 6, NULL, 10);
    } else if (u && strncmp(u, "stale:", 6) == 0) {
        udev = UDEV_STALE;
        udev_polls = strtol(u + 6, NULL, 10);
    } else if (u && strcmp(u, "never") == 0) {
        udev = UDEV_NEVER;
    } else if (u && strcmp(u, "no_node") == 0) {
        udev = UDEV_NO_NODE;
    }
    refuse_sockets = getenv("FAKE_SOCKET_FAIL") != NULL;
    /* A machine with evdev has /dev/input before any new device, one with
     * udev its folder of records, and an earlier device's record is there
     * before this one exists. */
    if (root[0] && udev != UDEV_NO_NODE) {
        char folder[1024];
        snprintf(folder, sizeof(folder), "%s/dev/input", root);
        make_folders(folder);
    }
    if (root[0] && udev != UDEV_NONE) {
        char folder[1024];
        snprintf(folder, sizeof(folder), "%s/run/udev/data", root);
        make_folders(folder);
    }
    if (root[0] && udev == UDEV_STALE)
        make_file("/run/udev/data/c" NUMBER, "I:1\n", 10);
    const char *o = getenv("FAKE_UINPUT_OPENS");
    open_count = 0;
    for (char *end; o && *o && open_count < 64; o = *end ? end + 1 : end) {
        opens_at_us[open_count++] = strtol(o, &end, 10) * 1000;
        if (end == o)
            break;
    }
    const char *pr = getenv("FAKE_UINPUT_PRESSURE");
    pressure_percent = pr ? atoi(pr) : -1;
    opens_done = 0;
    virtual_us = 0;
    watch_fd = -1;
    created = 0;
    event_writes = 0;
    clock_calls = 0;
    record_polls = 0;
    sleeps = 0;
    recvs = 0;
    log_used = 0;
    /* A keyboard that an earlier run made and the service manager kept. */
    const char *kept = getenv("FAKE_UINPUT_KEPT");
    if (kept) {
        fake_fd = atoi(kept);
        created = 1;
    }
}

void fake_uinput_flush(void)
{
    if (log_fd >= 0)
        log_flush();
}

__attribute__((constructor)) static void fake_uinput_load(void)
{
    fake_uinput_reload();
}

__attribute__((destructor)) static void fake_uinput_unload(void)
{
    fake_uinput_flush();
}

static void *next_symbol(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

/* ---- the machine's view of the device: sysfs, the node, udev ---- */

static const char *const redirected[] = {"/sys/", "/dev/input/", "/run/udev/", "/proc/pressure/"};

/* The path inside the root folder for a redirected path; NULL for any other. */
static const char *redirect(const char *path, char *out, size_t size)
{
    for (size_t i = 0; i < sizeof(redirected) / sizeof(redirected[0]); i++) {
        /* The folder itself too ("/dev/input"), not only what is in it. */
        const size_t len = strlen(redirected[i]) - 1;
        if (strncmp(path, redirected[i], len) == 0 && (path[len] == '/' || path[len] == '\0')) {
            if (!root[0])
                return "";
            snprintf(out, size, "%s%s", root, path);
            return out;
        }
    }
    return NULL;
}

static void make_folders(const char *path)
{
    char p[1024];
    snprintf(p, sizeof(p), "%s", path);
    for (char *c = p + 1; *c; c++) {
        if (*c == '/') {
            *c = '\0';
            syscall(SYS_mkdirat, AT_FDCWD, p, 0755);
            *c = '/';
        }
    }
    syscall(SYS_mkdirat, AT_FDCWD, p, 0755);
}

/* Writes a file below the root; seconds_back > 0 dates it that far back. */
static void make_file(const char *path, const char *text, long seconds_back)
{
    char full[1024], tmp[1100];
    snprintf(full, sizeof(full), "%s%s", root, path);
    char *slash = strrchr(full, '/');
    *slash = '\0';
    make_folders(full);
    *slash = '/';
    /* Written aside and renamed, as udev writes its records. */
    snprintf(tmp, sizeof(tmp), "%s.tmp", full);
    int fd = (int)syscall(SYS_openat, AT_FDCWD, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    syscall(SYS_write, fd, text, strlen(text));
    if (seconds_back > 0) {
        struct timespec now, times[2];
        clock_gettime(CLOCK_REALTIME, &now);
        times[0].tv_sec = times[1].tv_sec = now.tv_sec - seconds_back;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        futimens(fd, times);
    }
    syscall(SYS_close, fd);
    rename(tmp, full);
}

/* What the kernel and a running udev leave once the device exists. */
static void make_device_tree(void)
{
    if (!root[0])
        return;
    if (udev == UDEV_NO_NODE) {
        char folder[1024];
        snprintf(folder, sizeof(folder), "%s/sys/class/input/" SYSNAME, root);
        make_folders(folder);
    } else {
        make_file("/sys/class/input/" SYSNAME "/" NODE "/dev", NUMBER "\n", 0);
        make_file("/dev/input/" NODE, "", 0);
    }
    if (udev != UDEV_NONE)
        make_file("/run/udev/control", "", 0);
}

/* Each look at the record is a poll; the record appears on the poll after
 * the first udev_polls. */
static void poll_record(const char *path)
{
    if (strcmp(path, "/run/udev/data/c" NUMBER) != 0 || !root[0])
        return;
    record_polls++;
    if ((udev == UDEV_AFTER || udev == UDEV_STALE) && record_polls == udev_polls + 1)
        make_file(path, "I:2\n", 0);
}

/* The consumers' opens up to the stand-in's time `to`, by the kernel's own
 * open of the folder's node, which the server's watch then reports. */
static void advance_to(int64_t to)
{
    if (to > virtual_us)
        virtual_us = to;
    while (opens_done < open_count && opens_at_us[opens_done] <= virtual_us) {
        char node[1024];
        snprintf(node, sizeof(node), "%s/dev/input/" NODE, root);
        int fd = (int)syscall(SYS_openat, AT_FDCWD, node, O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            syscall(SYS_close, fd);
        opens_done++;
    }
}

int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *status)
{
    char moved[1024];
    const char *target = redirect(path, moved, sizeof(moved));
    if (!target) {
        int (*real)(int, const char *, int, unsigned int, struct statx *) =
            (int (*)(int, const char *, int, unsigned int, struct statx *))dlsym(RTLD_NEXT, "statx");
        return real(dirfd, path, flags, mask, status);
    }
    poll_record(path);
    int result;
    if (!target[0]) {
        errno = ENOENT;
        result = -1;
    } else {
        result = (int)syscall(SYS_statx, dirfd, target, flags, mask, status);
    }
    int64_t values[1] = {result < 0 ? -errno : result};
    log_record(FAKE_STAT, values, 1, path, strlen(path));
    return result;
}

/* ---- open ---- */

static int fake_open(const char *path, int flags, mode_t perm, const char *real_name)
{
    if (strcmp(path, "/dev/uinput") != 0) {
        if (strcmp(path, "/proc/pressure/cpu") == 0 && root[0] && pressure_percent >= 0) {
            /* The count as the kernel shows it, read at this moment. */
            char text[160];
            snprintf(text, sizeof(text), "some avg10=0.00 avg60=0.00 avg300=0.00 total=%lld\n"
                     "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n",
                     (long long)(7000000 + virtual_us * pressure_percent / 100));
            make_file(path, text, 0);
        }
        char moved[1024];
        const char *target = redirect(path, moved, sizeof(moved));
        if (target && !target[0]) {
            errno = ENOENT;
            return -1;
        }
        int (*real)(const char *, int, ...) = (int (*)(const char *, int, ...))next_symbol(real_name);
        return real(target ? target : path, flags, perm);
    }
    int result;
    if (mode == MODE_MISSING) {
        errno = ENOENT;
        result = -1;
    } else if (mode == MODE_DENIED) {
        errno = EACCES;
        result = -1;
    } else {
        result = (int)syscall(SYS_openat, AT_FDCWD, "/dev/null", O_WRONLY | O_CLOEXEC);
        fake_fd = result;
    }
    int64_t values[2] = {flags, result < 0 ? -errno : result};
    log_record(FAKE_OPEN, values, 2, path, strlen(path));
    return result;
}

static mode_t mode_argument(int flags, va_list args)
{
    if (flags & (O_CREAT | O_TMPFILE))
        return (mode_t)va_arg(args, int);
    return 0;
}

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t perm = mode_argument(flags, args);
    va_end(args);
    return fake_open(path, flags, perm, "open");
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t perm = mode_argument(flags, args);
    va_end(args);
    return fake_open(path, flags, perm, "open64");
}

int __open_2(const char *path, int flags)
{
    return fake_open(path, flags, 0, "open");
}

int __open64_2(const char *path, int flags)
{
    return fake_open(path, flags, 0, "open64");
}

/* ---- ioctl ---- */

static int fake_ioctl(int fd, unsigned long request, unsigned long arg, const char *real_name)
{
    if (fd != fake_fd || fd < 0) {
        int (*real)(int, unsigned long, ...) = (int (*)(int, unsigned long, ...))next_symbol(real_name);
        return real(fd, request, arg);
    }
    int result = 0;
    if (request == UI_DEV_CREATE_REQUEST) {
        if (mode == MODE_CREATE_FAIL) {
            errno = EINVAL;
            result = -1;
        } else {
            created = 1;
            make_device_tree();
            /* A consumer that finds new nodes by itself can open it at once. */
            advance_to(0);
        }
    } else if ((request & ~((unsigned long)_IOC_SIZEMASK << _IOC_SIZESHIFT)) == UI_GET_SYSNAME(0)) {
        const size_t room = _IOC_SIZE(request);
        if (!created) {
            errno = ENOENT;
            result = -1;
        } else if (room < sizeof(SYSNAME)) {
            errno = ENOSPC;
            result = -1;
        } else {
            memcpy((void *)arg, SYSNAME, sizeof(SYSNAME));
        }
    }
    int64_t values[4] = {fd, (int64_t)request, (int64_t)arg, result};
    log_record(FAKE_IOCTL, values, 4, NULL, 0);
    return result;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    unsigned long arg = va_arg(args, unsigned long);
    va_end(args);
    return fake_ioctl(fd, request, arg, "ioctl");
}

/* 32-bit targets built with a 64-bit time_t call this name. */
int __ioctl_time64(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    unsigned long arg = va_arg(args, unsigned long);
    va_end(args);
    return fake_ioctl(fd, request, arg, "__ioctl_time64");
}

/* ---- write and close ---- */

ssize_t write(int fd, const void *data, size_t len)
{
    if (fd != fake_fd || fd < 0)
        return (ssize_t)syscall(SYS_write, fd, data, len);

    ssize_t result = (ssize_t)len;
    if (created) {
        event_writes++;
        if (mode == MODE_WRITE_FAIL)
            result = -1;
    }
    log_record(FAKE_WRITE, NULL, 0, data, len);
    if (signal_number && signal_point == AT_WRITE && created && event_writes == signal_at) {
        fake_uinput_flush();
        raise(signal_number);
    }
    if (result < 0)
        errno = EINVAL;
    return result;
}

int close(int fd)
{
    if (fd == watch_fd)
        watch_fd = -1;
    if (fd == fake_fd && fd >= 0) {
        int64_t values[1] = {fd};
        log_record(FAKE_CLOSE, values, 1, NULL, 0);
        fake_fd = -1;
        created = 0;
        fake_uinput_flush();
    }
    return (int)syscall(SYS_close, fd);
}

/* ---- socket ---- */

int socket(int domain, int type, int protocol)
{
    if (refuse_sockets && domain == AF_INET) {
        errno = EMFILE;
        return -1;
    }
    return (int)syscall(SYS_socket, domain, type, protocol);
}

/* ---- accept: flushed first, so the log is whole while the server waits
 * for its next client ---- */

int accept(int fd, struct sockaddr *addr, socklen_t *len)
{
    fake_uinput_flush();
    return (int)syscall(SYS_accept4, fd, addr, len, 0);
}

/* ---- receive: flushed first, so the log is whole while the server waits ---- */

static ssize_t logged_recv(int fd, void *buf, size_t len, int flags)
{
    fake_uinput_flush();
    /* Counted from the keyboard on: the look at a connection's first bytes
     * before it is made is left out. */
    if (created)
        recvs++;
    if (created && signal_number && signal_point == AT_RECV && recvs == signal_at) {
        /* The signal falls after the loop's test and before the receive
         * blocks, with the given bytes already waiting. */
        int pending = 0;
        for (int i = 0; i < 10000; i++) {
            if (syscall(SYS_ioctl, fd, SIOCINQ, &pending) != 0 || pending >= signal_pending_bytes)
                break;
            usleep(1000);
        }
        raise(signal_number);
    }
    ssize_t result = (ssize_t)syscall(SYS_recvfrom, fd, buf, len, flags, NULL, NULL);
    int64_t values[3] = {(int64_t)len, flags, result < 0 ? -errno : result};
    log_record(FAKE_RECV, values, 3, buf, result > 0 ? (size_t)result : 0);
    return result;
}

ssize_t recv(int fd, void *buf, size_t len, int flags)
{
    return logged_recv(fd, buf, len, flags);
}

ssize_t __recv_chk(int fd, void *buf, size_t len, size_t buflen, int flags)
{
    (void)buflen;
    return logged_recv(fd, buf, len, flags);
}

/* ---- wall clock: call k answers 1000000 + k seconds, k * 37 % 1000000 us ---- */

static void next_time(int64_t *sec, int64_t *usec)
{
    clock_calls++;
    *sec = 1000000 + clock_calls;
    *usec = (clock_calls * 37) % 1000000;
    int64_t values[2] = {*sec, *usec};
    log_record(FAKE_CLOCK, values, 2, NULL, 0);
}

/* Under its own C name, since on some targets signal.h declares the C
 * library's; the symbol is the same. */
int fake_gettimeofday(void *tv, void *tz) __asm__("gettimeofday");
int fake_gettimeofday(void *tv, void *tz)
{
    (void)tz;
    int64_t sec, usec;
    next_time(&sec, &usec);
    if (tv) {
        long *fields = tv;
        fields[0] = (long)sec;
        fields[1] = (long)usec;
    }
    return 0;
}

/* 32-bit targets built with a 64-bit time_t call this name. */
int __gettimeofday64(void *tv, void *tz)
{
    (void)tz;
    int64_t sec, usec;
    next_time(&sec, &usec);
    if (tv) {
        int64_t *fields = tv;
        fields[0] = sec;
        fields[1] = usec;
    }
    return 0;
}

/* ---- pauses: recorded and skipped once the device exists ---- */

static int fake_pause(int64_t usec)
{
    sleeps++;
    advance_to(virtual_us + usec);
    int result = 0;
    if (signal_number && signal_point == AT_SLEEP && sleeps == signal_at) {
        raise(signal_number);
        result = -1;
    }
    int64_t values[2] = {usec, result < 0 ? -EINTR : 0};
    log_record(FAKE_SLEEP, values, 2, NULL, 0);
    fake_uinput_flush();
    if (result < 0)
        errno = EINTR;
    return result;
}

int nanosleep(const struct timespec *request, struct timespec *left)
{
    if (!created) {
        int (*real)(const struct timespec *, struct timespec *) =
            (int (*)(const struct timespec *, struct timespec *))next_symbol("nanosleep");
        return real(request, left);
    }
    return fake_pause((int64_t)request->tv_sec * 1000000 + request->tv_nsec / 1000);
}

/* 32-bit targets built with a 64-bit time_t call this name. */
struct timespec64_ {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t padding;
};
int __nanosleep64(const struct timespec64_ *request, struct timespec64_ *left)
{
    if (!created) {
        int (*real)(const struct timespec64_ *, struct timespec64_ *) =
            (int (*)(const struct timespec64_ *, struct timespec64_ *))next_symbol("__nanosleep64");
        return real(request, left);
    }
    return fake_pause(request->tv_sec * 1000000 + request->tv_nsec / 1000);
}

/* ---- the watch for opens of the node, and the clock that times it ---- */

int inotify_add_watch(int fd, const char *path, uint32_t mask)
{
    char moved[1024];
    const char *target = redirect(path, moved, sizeof(moved));
    int result;
    if (target && !target[0]) {
        errno = ENOENT;
        result = -1;
    } else {
        result = (int)syscall(SYS_inotify_add_watch, fd, target ? target : path, mask);
        if (result >= 0 && target)
            watch_fd = fd;
    }
    int64_t values[2] = {mask, result < 0 ? -errno : result};
    log_record(FAKE_WATCH, values, 2, path, strlen(path));
    return result;
}

/* A poll of the watch alone is a pause: it ends at the next consumer's open
 * within its time-out, or when the time-out has passed. Under its own C name:
 * with fortification the C library declares the array write-only, and the
 * stand-in reads it. */
int fake_poll(struct pollfd *fds, nfds_t count, int timeout_ms) __asm__("poll");
int fake_poll(struct pollfd *fds, nfds_t count, int timeout_ms)
{
    if (!created || watch_fd < 0 || count != 1 || fds[0].fd != watch_fd || timeout_ms < 0) {
        int (*real)(struct pollfd *, nfds_t, int) = (int (*)(struct pollfd *, nfds_t, int))next_symbol("poll");
        return real(fds, count, timeout_ms);
    }
    sleeps++;
    int result;
    if (signal_number && signal_point == AT_SLEEP && sleeps == signal_at) {
        raise(signal_number);
        result = -1;
    } else {
        const int64_t end = virtual_us + (int64_t)timeout_ms * 1000;
        const int64_t next = opens_done < open_count ? opens_at_us[opens_done] : INT64_MAX;
        advance_to(next <= end ? next : end);
        int (*real)(struct pollfd *, nfds_t, int) = (int (*)(struct pollfd *, nfds_t, int))next_symbol("poll");
        result = real(fds, count, 0);
    }
    int64_t values[3] = {(int64_t)timeout_ms * 1000, result < 0 ? -EINTR : result, virtual_us};
    log_record(FAKE_POLL, values, 3, NULL, 0);
    fake_uinput_flush();
    if (result < 0)
        errno = EINTR;
    return result;
}

static int64_t monotonic_us(clockid_t clock, int *handled)
{
    /* Only while the watch is open: other waits of the server (for a
     * client's bytes) keep the real clock. */
    *handled = created && watch_fd >= 0 && clock == CLOCK_MONOTONIC;
    return 1000000000LL + virtual_us;
}

int clock_gettime(clockid_t clock, struct timespec *now)
{
    int handled;
    const int64_t us = monotonic_us(clock, &handled);
    if (!handled) {
        int (*real)(clockid_t, struct timespec *) = (int (*)(clockid_t, struct timespec *))next_symbol("clock_gettime");
        return real(clock, now);
    }
    now->tv_sec = (time_t)(us / 1000000);
    now->tv_nsec = (long)(us % 1000000) * 1000;
    return 0;
}

/* 32-bit targets built with a 64-bit time_t call this name. */
int __clock_gettime64(clockid_t clock, struct timespec64_ *now)
{
    int handled;
    const int64_t us = monotonic_us(clock, &handled);
    if (!handled) {
        int (*real)(clockid_t, struct timespec64_ *) =
            (int (*)(clockid_t, struct timespec64_ *))next_symbol("__clock_gettime64");
        return real(clock, now);
    }
    now->tv_sec = us / 1000000;
    now->tv_nsec = (int32_t)(us % 1000000) * 1000;
    now->padding = 0;
    return 0;
}
