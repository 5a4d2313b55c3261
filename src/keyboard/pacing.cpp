#include "keyboard/pacing.h"

#include "keyboard/device.h"
#include "keyboard/keys.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// What each figure was chosen from, as measured: docs/consumers.md.

// Every event written before a consumer opens the node is lost to it, and
// the server cannot know how many consumers there are: it starts once no
// open has come for the settle.
static constexpr int consumer_settle_ms = 250;
// A machine that slows udev slows the consumers that its record wakes: the
// settle is at least this many times udev's time for the record.
static constexpr int udev_settle_factor = 2;
// A consumer sets a new keyboard up only as fast as it is given a CPU: the
// settle grows with the share of the time since the creation in which some
// task waited for one, up to this many times.
static constexpr int cpu_wait_stretch = 5;
// How long to wait for opens once udev has handled the node (or, with no
// udev, from the creation): a machine with no consumer at all pays this.
static constexpr int consumer_open_limit_ms = 3000;
// How long udev may take before the wait for opens starts regardless: its
// record gates every consumer, and the wait ends as soon as it is there.
static constexpr int udev_wait_limit_ms = 10000;
static constexpr int udev_poll_ms = 10;

// Everything the pacing keeps, for the one keyboard of the run.
static struct pacing_state {
    // The inotify descriptor, and its watches on /dev/input and /run/udev/data.
    int watch = -1;
    int input_watch = -1;
    int record_watch = -1;
    // No /dev/input at all: no evdev, so nothing can read the device.
    bool no_folder = false;
    // The clock and the count of CPU waits at the creation: the contended
    // settle's share is taken from them.
    long long creation_ms = 0;
    long long cpu_wait_at_creation_us = -1;
    // The settle the first key waited where a consumer opened the node (the
    // plain settle where opens cannot be watched), else 0: the hold after
    // the last key, and the same key's spacing.
    int hold_ms = 0;
    // When the last burst's release was written.
    long long released_at_ms = -1;
    // The key code of the last burst, -1 before the first.
    int last_code = -1;
    // Made by this run and kept for later clients, as an adopted one is.
    bool kept = false;
} pace;

// False only when a signal cut the pause short; a stop is then pending.
static bool pause_ms(int ms)
{
    struct timespec pause;
    pause.tv_sec = ms / 1000;
    pause.tv_nsec = (ms % 1000) * 1000000L;
    return nanosleep(&pause, nullptr) == 0 || errno != EINTR;
}

static long long now_ms()
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

long long pressure_total_us(const char *text)
{
    // "some avg10=0.00 avg60=0.00 avg300=0.00 total=N", then the "full" line.
    char line[256];
    size_t len = strcspn(text, "\n");
    if (len >= sizeof(line))
        len = sizeof(line) - 1;
    memcpy(line, text, len);
    line[len] = '\0';
    const char *total = strstr(line, " total=");
    if (strncmp(line, "some ", 5) != 0 || !total)
        return -1;
    total += 7;
    char *end;
    errno = 0;
    const long long us = strtoll(total, &end, 10);
    if (end == total || errno != 0 || us < 0)
        return -1;
    return us;
}

// Microseconds in which some task waited for a CPU, counted by the kernel
// since boot; -1 where it counts none (no pressure accounting) or /proc
// does not show it.
static long long cpu_wait_us()
{
    const int fd = open("/proc/pressure/cpu", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[256];
    const ssize_t got = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (got <= 0)
        return -1;
    text[got] = '\0';
    return pressure_total_us(text);
}

// The settle for a machine as contended as it has been since the creation:
// the consumers' settle stretched by the share of that time in which some
// task waited for a CPU, where that is longer than `settle_ms`.
static int contended_settle(int settle_ms, long long now)
{
    if (pace.cpu_wait_at_creation_us < 0 || now <= pace.creation_ms)
        return settle_ms;
    const long long waited = cpu_wait_us() - pace.cpu_wait_at_creation_us;
    if (waited <= 0)
        return settle_ms;
    const long long elapsed_us = (now - pace.creation_ms) * 1000;
    const long long per_mille = waited >= elapsed_us ? 1000 : waited * 1000 / elapsed_us;
    long long stretched = consumer_settle_ms + consumer_settle_ms * (cpu_wait_stretch - 1) * per_mille / 1000;
    if (stretched > consumer_open_limit_ms)
        stretched = consumer_open_limit_ms;
    return stretched > settle_ms ? (int)stretched : settle_ms;
}

static bool exists(const char *path, struct statx *status)
{
    return statx(AT_FDCWD, path, 0, STATX_MTIME, status) == 0;
}

bool parse_dev_number(const char *text, size_t len, unsigned *major, unsigned *minor)
{
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\0'))
        len--;
    unsigned long long part[2] = {0, 0};
    size_t digits[2] = {0, 0};
    int at = 0;
    for (size_t i = 0; i < len; i++) {
        const char c = text[i];
        if (c == ':' && at == 0) {
            at = 1;
        } else if (c >= '0' && c <= '9' && part[at] <= 0xffffffffULL) {
            part[at] = part[at] * 10 + (unsigned)(c - '0');
            digits[at]++;
        } else {
            return false;
        }
    }
    if (at != 1 || digits[0] == 0 || digits[1] == 0 || part[0] > 0xffffffffULL || part[1] > 0xffffffffULL)
        return false;
    *major = (unsigned)part[0];
    *minor = (unsigned)part[1];
    return true;
}

// The name of the device's event node in its sysfs folder, "eventM", and the
// node's device number. False when there is none (evdev absent, or no sysfs).
static bool find_event_node(char *node, size_t node_size, unsigned *major, unsigned *minor)
{
    char name[32] = {};
    if (ioctl(uinp_fd, UI_GET_SYSNAME(sizeof(name) - 1), name) < 0)
        return false;
    char folder[64];
    snprintf(folder, sizeof(folder), "/sys/class/input/%s", name);
    const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;

    bool found = false;
    alignas(struct dirent64) char entries[2048];
    ssize_t got;
    while (!found && (got = getdents64(dir, entries, sizeof(entries))) > 0) {
        for (ssize_t at = 0; at < got && !found;) {
            const struct dirent64 *entry = reinterpret_cast<const struct dirent64 *>(entries + at);
            at += entry->d_reclen;
            const size_t len = strlen(entry->d_name);
            if (strncmp(entry->d_name, "event", 5) == 0 && len > 5 && len < node_size) {
                memcpy(node, entry->d_name, len + 1);
                found = true;
            }
        }
    }
    if (found) {
        char dev_path[48];
        snprintf(dev_path, sizeof(dev_path), "%s/dev", node);
        const int dev = openat(dir, dev_path, O_RDONLY | O_CLOEXEC);
        char number[24];
        const ssize_t len = dev < 0 ? -1 : read(dev, number, sizeof(number) - 1);
        if (dev >= 0)
            close(dev);
        found = len > 0 && parse_dev_number(number, (size_t)len, major, minor);
    }
    close(dir);
    return found;
}

// A record left by an earlier device with the same number (udev has not yet
// handled its removal) is older than this device's node: not this device's.
static bool fresh_record(const char *record, bool node_dated, const struct statx &node)
{
    struct statx status;
    if (!exists(record, &status))
        return false;
    if (!node_dated || !(status.stx_mask & STATX_MTIME))
        return true;
    const struct statx_timestamp &r = status.stx_mtime, &n = node.stx_mtime;
    return r.tv_sec > n.tv_sec || (r.tv_sec == n.tv_sec && r.tv_nsec >= n.tv_nsec);
}

// An event's name is padded with zero bytes to its length; an event about
// the watched folder itself has none.
static bool is_named(const char *name, uint32_t name_len, const char *wanted)
{
    if (name_len == 0)
        return false;
    const size_t len = strnlen(name, name_len);
    return len < name_len && strlen(wanted) == len && memcmp(name, wanted, len) == 0;
}

watch_event classify_watch_event(const watch_target &target, int wd, uint32_t mask, const char *name,
                                 uint32_t name_len)
{
    if (mask & IN_Q_OVERFLOW)
        return watch_event::overflow;
    if (wd == target.record_watch && is_named(name, name_len, target.record_name))
        return watch_event::record;
    if (wd == target.input_watch && (mask & IN_OPEN) && is_named(name, name_len, target.node))
        return watch_event::node_open;
    return watch_event::other;
}

watch_news take_watch_events(const watch_target &target, const char *events, size_t got, bool *counting)
{
    watch_news news = {false, false};
    for (size_t at = 0; at + sizeof(struct inotify_event) <= got;) {
        struct inotify_event e;
        memcpy(&e, events + at, sizeof(e));
        const char *name = events + at + sizeof(e);
        at += sizeof(e) + e.len;
        if (at > got)
            break;
        switch (classify_watch_event(target, e.wd, e.mask, name, e.len)) {
        case watch_event::overflow:
            news.opened = true;
            *counting = true;
            break;
        case watch_event::record:
            news.recorded = true;
            *counting = true;
            break;
        case watch_event::node_open:
            if (*counting)
                news.opened = true;
            break;
        case watch_event::other:
            break;
        }
    }
    return news;
}

// Reads every event queued on the watch, in order.
static watch_news read_watch(const watch_target &target, bool *counting)
{
    alignas(struct inotify_event) char events[4096];
    watch_news news = {false, false};
    ssize_t got;
    while ((got = read(pace.watch, events, sizeof(events))) > 0) {
        const watch_news more = take_watch_events(target, events, (size_t)got, counting);
        news.opened = news.opened || more.opened;
        news.recorded = news.recorded || more.recorded;
    }
    return news;
}

// Waits until no open of the node has come for the settle after the last
// one (stretched while the CPUs are contended), or until the limit when none
// comes; a signal ends it at once. The settle waited when a consumer opened
// the node, else 0.
static int wait_for_opens(const watch_target &target, long long last_open, int settle_ms)
{
    const long long since = now_ms();
    bool counting = true;
    for (;;) {
        const long long now = now_ms();
        if (read_watch(target, &counting).opened)
            last_open = now;
        long long left = since + consumer_open_limit_ms - now;
        const int settle = last_open >= 0 ? contended_settle(settle_ms, now) : settle_ms;
        if (last_open >= 0 && last_open + settle - now < left)
            left = last_open + settle - now;
        if (left <= 0)
            return last_open >= 0 ? settle : 0;
        struct pollfd p = {pace.watch, POLLIN, 0};
        if (poll(&p, 1, (int)left) < 0 && errno == EINTR)
            return last_open >= 0 ? settle : 0;
    }
}

// Set before the keyboard exists: a consumer that finds new nodes by itself
// can open the node before the creation request has even returned. The same
// watch reports udev's record arriving (written aside and renamed into
// place) in order with the opens: udev's own worker opens the node just
// before it writes the record, the consumers that the record wakes after it.
void watch_for_consumers()
{
    pace.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (pace.watch < 0)
        return;
    pace.input_watch = inotify_add_watch(pace.watch, "/dev/input", IN_OPEN);
    pace.no_folder = pace.input_watch < 0 && errno == ENOENT;
    // Missing where no udev runs; then the record is only looked for.
    pace.record_watch = inotify_add_watch(pace.watch, "/run/udev/data", IN_MOVED_TO | IN_CREATE);
}

void wait_for_consumers()
{
    struct statx status;
    char node[32];
    unsigned major = 0, minor = 0;
    const bool udev = exists("/run/udev/control", &status);
    const bool found = find_event_node(node, sizeof(node), &major, &minor);
    if (!found && pace.no_folder) {
        close(pace.watch);
        return;
    }
    if (!found || pace.input_watch < 0) {
        // Opens cannot be watched here: a settle alone, as the last resort.
        if (pace.watch >= 0)
            close(pace.watch);
        pace.hold_ms = consumer_settle_ms;
        pause_ms(consumer_settle_ms);
        return;
    }

    pace.creation_ms = now_ms();
    pace.cpu_wait_at_creation_us = cpu_wait_us();
    char record_name[32];
    snprintf(record_name, sizeof(record_name), "c%u:%u", major, minor);
    const watch_target target = {pace.input_watch, pace.record_watch, node, record_name};
    long long last_open = -1;
    int settle_ms = consumer_settle_ms;
    if (udev) {
        const long long since = now_ms();
        char record[64], node_path[48];
        snprintf(record, sizeof(record), "/run/udev/data/%s", record_name);
        snprintf(node_path, sizeof(node_path), "/dev/input/%s", node);
        struct statx node_status = {};
        const bool node_dated = exists(node_path, &node_status) && (node_status.stx_mask & STATX_MTIME);
        bool counting = false;
        for (int waited = 0;; waited += udev_poll_ms) {
            const bool there = fresh_record(record, node_dated, node_status);
            // Opens before the record are udev's own or an early watcher's,
            // not those of the consumers that the record wakes. Without the
            // watch on the records, the record counts from when it is seen.
            const watch_news news = read_watch(target, &counting);
            if (news.opened)
                last_open = now_ms();
            if (there || news.recorded || waited >= udev_wait_limit_ms) {
                const long long follows = (now_ms() - since) * udev_settle_factor;
                if (follows > settle_ms)
                    settle_ms = follows < consumer_open_limit_ms ? (int)follows : consumer_open_limit_ms;
                break;
            }
            if (!pause_ms(udev_poll_ms)) {
                close(pace.watch);
                return;
            }
        }
    }
    pace.hold_ms = wait_for_opens(target, last_open, settle_ms);
    close(pace.watch);
}

// A consumer that falls behind during a burst takes the device's state again
// when it next reads: the same key again shows as one press for two, unless
// it looked while the key was up. A key that comes later does not wait.
void pace_before_burst(uint16_t code)
{
    const bool same_key = code == pace.last_code;
    pace.last_code = code;
    // A new keyboard that no consumer opened has no reader to fall behind.
    const bool kept = pace.kept || uinput_device_adopted();
    if (!same_key || pace.released_at_ms < 0 || (!kept && pace.hold_ms <= 0))
        return;
    int spacing = pace.hold_ms < consumer_settle_ms ? pace.hold_ms : consumer_settle_ms;
    if (spacing < key_down_hold_ms)
        spacing = key_down_hold_ms;
    const long long left = pace.released_at_ms + spacing - now_ms();
    if (left > 0)
        pause_ms((int)left);
}

void note_release()
{
    pace.released_at_ms = now_ms();
}

// A consumer still setting up the device it has just opened reads the keys
// only when done, and a destroyed device's unread events are lost to it.
void hold_for_readers()
{
    if (pace.hold_ms > 0)
        pause_ms(pace.hold_ms);
}

void keyboard_kept()
{
    pace.kept = true;
    pace.hold_ms = 0;
}
