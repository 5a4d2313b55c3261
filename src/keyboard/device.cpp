#include "keyboard/device.h"

#include "keyboard/keys.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static_assert(sizeof(struct uinput_user_dev) == 1116,
              "uinput_user_dev must keep the kernel's 1116-byte layout");
#if defined(__arm__)
static_assert(UI_SET_EVBIT == 0x40045564 && UI_SET_KEYBIT == 0x40045565 &&
                  UI_SET_MSCBIT == 0x40045568 && UI_DEV_CREATE == 0x5501 &&
                  UI_DEV_DESTROY == 0x5502 && (O_WRONLY | O_NONBLOCK) == 0x801,
              "uinput requests and open flags of 32-bit ARM");
#endif

int uinp_fd = -1;
struct uinput_user_dev uinp;

static const char device_name[] = "Quarvel Joystick";
// Whether the keyboard is one that an earlier run made.
static bool kept = false;

int setup_uinput_device()
{
    uinp_fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK);
    if (uinp_fd < 0) {
        printf("Unable to open /dev/uinput\n");
        return -1;
    }

    memset(&uinp, 0, sizeof(uinp));
    strncpy(uinp.name, device_name, UINPUT_MAX_NAME_SIZE);
    uinp.id.version = 4;
    uinp.id.bustype = BUS_USB;

    // Only the creation request below tells whether the kernel took the
    // description, so the declarations and the write are not checked.
    ioctl(uinp_fd, UI_SET_EVBIT, EV_MSC);
    ioctl(uinp_fd, UI_SET_EVBIT, EV_KEY);
    ioctl(uinp_fd, UI_SET_EVBIT, EV_REL);
    ioctl(uinp_fd, UI_SET_EVBIT, EV_REP);
    for (int code = 0; code <= 255; code++)
        ioctl(uinp_fd, UI_SET_KEYBIT, code);
    ioctl(uinp_fd, UI_SET_MSCBIT, MSC_SCAN);

    (void)!write(uinp_fd, &uinp, sizeof(uinp));

    if (ioctl(uinp_fd, UI_DEV_CREATE) == 0)
        return 1;
    printf("Unable to create UINPUT device.");
    return -1;
}

void release_uinput_device()
{
    ioctl(uinp_fd, UI_DEV_DESTROY);
    close(uinp_fd);
}

void adopt_uinput_device(int fd)
{
    uinp_fd = fd;
    kept = true;
}

void close_uinput_device()
{
    close(uinp_fd);
}

// A device is ready for consumers once the programs that will read it have
// its event node open: every event written before a consumer opens the node
// is lost to it. Consumers that find devices through udev (libinput, and
// systemd-logind for its power-button watch) open it only after udev's record
// of the node exists, each at its own pace, and the server cannot know how
// many there are; so it watches /dev/input for opens of the node and starts
// once none has come for the settle, within a bound.
static constexpr int consumer_settle_ms = 250;
// On a loaded machine the consumers' opens spread out as udev's own work
// does: a desktop's X server opened a new keyboard 782 ms after logind had,
// udev's record having taken 511 ms. So the settle is at least this many
// times udev's time for the record (within the open limit).
static constexpr int udev_settle_factor = 2;
// A consumer sets a new keyboard up only as fast as it is given a CPU: sway
// took 0.1 s idle and up to 1.1 s with every CPU busy before it first read
// the node, and the keys it had not read by the release were lost. So the
// settle grows with the share of the time since the creation in which some
// task waited for a CPU (the kernel's pressure figure), up to this many
// times, when that is longer than the other settles.
static constexpr int cpu_wait_stretch = 5;
// How long to wait for opens once udev has handled the node (or, with no
// udev, from the creation): a machine with no consumer at all pays this.
static constexpr int consumer_open_limit_ms = 3000;
// How long udev may take before the wait for opens starts regardless. Its
// record gates every consumer, and a busy board with many new keyboards at
// once has taken 2.7 s for it; the wait ends as soon as the record is there.
static constexpr int udev_wait_limit_ms = 10000;
static constexpr int udev_poll_ms = 10;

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

// Microseconds in which some task waited for a CPU, counted by the kernel
// since boot; -1 where it counts none (no pressure accounting) or /proc
// does not show it.
static long long cpu_wait_us()
{
    const int fd = open("/proc/pressure/cpu", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // "some avg10=0.00 avg60=0.00 avg300=0.00 total=N", then the "full" line.
    char text[256];
    const ssize_t got = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (got <= 0)
        return -1;
    text[got] = '\0';
    char *line_end = strchr(text, '\n');
    if (line_end)
        *line_end = '\0';
    const char *total = strstr(text, " total=");
    if (strncmp(text, "some ", 5) != 0 || !total)
        return -1;
    total += 7;
    char *end;
    errno = 0;
    const long long us = strtoll(total, &end, 10);
    if (end == total || errno != 0 || us < 0)
        return -1;
    return us;
}

// The count and the clock at the creation, which the share is taken from.
static long long cpu_wait_at_creation_us = -1;
static long long creation_ms = 0;

// The settle for a machine as contended as it has been since the creation:
// the consumers' settle stretched by the share of that time in which some
// task waited for a CPU, where that is longer than `settle_ms`.
static int contended_settle(int settle_ms, long long now)
{
    if (cpu_wait_at_creation_us < 0 || now <= creation_ms)
        return settle_ms;
    const long long waited = cpu_wait_us() - cpu_wait_at_creation_us;
    if (waited <= 0)
        return settle_ms;
    const long long elapsed_us = (now - creation_ms) * 1000;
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
// The name of the device's event node in its sysfs folder, "eventM", and the
// node's device number from the node's "dev" file. False when there is none
// (evdev absent, or no sysfs).
static bool find_event_node(char *node, size_t node_size, char *number, size_t number_size)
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
        ssize_t len = dev < 0 ? -1 : read(dev, number, number_size - 1);
        if (dev >= 0)
            close(dev);
        // "MAJOR:MINOR" and a line end.
        while (len > 0 && (number[len - 1] == '\n' || number[len - 1] == '\0'))
            len--;
        found = len > 0 && memchr(number, ':', len) != nullptr;
        if (found)
            number[len] = '\0';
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

// The watch for opens in /dev/input, set before the keyboard exists: a
// consumer that finds new nodes by itself can open the node before the
// creation request has even returned to this program. The same watch reports
// udev's record arriving in /run/udev/data (written aside and renamed into
// place), in order with the opens: udev's own worker opens the node just
// before it writes the record, the consumers that the record wakes after it.
static int watch = -1;
static int input_watch = -1;
static int record_watch = -1;
static bool no_folder = false;

// What one reading of the watch found: whether an open of the node came
// after the record (or the queue overflowed, which may have hidden one), and
// whether the record arrived.
struct watch_news {
    bool opened;
    bool recorded;
};

// Reads every event queued on the watch, in order; opens count only once
// the record has arrived (`counting`, which the record's arrival sets).
static watch_news read_watch(const char *node, const char *record_name, bool *counting)
{
    alignas(struct inotify_event) char events[4096];
    watch_news news = {false, false};
    ssize_t got;
    while ((got = read(watch, events, sizeof(events))) > 0) {
        for (ssize_t at = 0; at + (ssize_t)sizeof(struct inotify_event) <= got;) {
            const struct inotify_event *e = reinterpret_cast<const struct inotify_event *>(events + at);
            at += sizeof(struct inotify_event) + e->len;
            if (e->mask & IN_Q_OVERFLOW) {
                news.opened = true;
                *counting = true;
            } else if (e->wd == record_watch && e->len > 0 && strcmp(e->name, record_name) == 0) {
                news.recorded = true;
                *counting = true;
            } else if (e->wd == input_watch && (e->mask & IN_OPEN) && e->len > 0 && strcmp(e->name, node) == 0 &&
                       *counting) {
                news.opened = true;
            }
        }
    }
    return news;
}

// How long the keyboard is kept after the last key before it is destroyed:
// the settle, where a consumer was seen to open the node. A consumer still
// setting up the device it has just opened reads the keys only when done,
// and a destroyed device's unread events are lost to it: a busy board's
// libinput opened the node 650 ms before the destroy and never saw its key.
static int hold_ms = 0;

// Waits until no open of the node has come for the settle after the last
// one (stretched while the CPUs are contended), or until the limit when none
// comes; a signal ends it at once. The settle waited when a consumer opened
// the node, else 0.
static int wait_for_opens(const char *node, const char *record_name, long long last_open, int settle_ms)
{
    const long long since = now_ms();
    bool counting = true;
    for (;;) {
        const long long now = now_ms();
        if (read_watch(node, record_name, &counting).opened)
            last_open = now;
        long long left = since + consumer_open_limit_ms - now;
        const int settle = last_open >= 0 ? contended_settle(settle_ms, now) : settle_ms;
        if (last_open >= 0 && last_open + settle - now < left)
            left = last_open + settle - now;
        if (left <= 0)
            return last_open >= 0 ? settle : 0;
        struct pollfd p = {watch, POLLIN, 0};
        if (poll(&p, 1, (int)left) < 0 && errno == EINTR)
            return last_open >= 0 ? settle : 0;
    }
}

void watch_for_consumers()
{
    watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0)
        return;
    input_watch = inotify_add_watch(watch, "/dev/input", IN_OPEN);
    no_folder = input_watch < 0 && errno == ENOENT;
    // Missing where no udev runs; then the record is only looked for.
    record_watch = inotify_add_watch(watch, "/run/udev/data", IN_MOVED_TO | IN_CREATE);
}

void wait_for_consumers()
{

    struct statx status;
    char node[32], number[24];
    const bool udev = exists("/run/udev/control", &status);
    const bool found = find_event_node(node, sizeof(node), number, sizeof(number));
    if (!found && no_folder) {
        // No event node and no /dev/input (no evdev): nothing can read the device.
        close(watch);
        return;
    }
    if (!found || input_watch < 0) {
        // Opens cannot be watched here: a settle alone, as the last resort.
        if (watch >= 0)
            close(watch);
        hold_ms = consumer_settle_ms;
        pause_ms(consumer_settle_ms);
        return;
    }

    creation_ms = now_ms();
    cpu_wait_at_creation_us = cpu_wait_us();
    char record_name[32];
    snprintf(record_name, sizeof(record_name), "c%s", number);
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
            const watch_news news = read_watch(node, record_name, &counting);
            if (news.opened)
                last_open = now_ms();
            if (there || news.recorded || waited >= udev_wait_limit_ms) {
                const long long follows = (now_ms() - since) * udev_settle_factor;
                if (follows > settle_ms)
                    settle_ms = follows < consumer_open_limit_ms ? (int)follows : consumer_open_limit_ms;
                break;
            }
            if (!pause_ms(udev_poll_ms)) {
                close(watch);
                return;
            }
        }
    }
    hold_ms = wait_for_opens(node, record_name, last_open, settle_ms);
    close(watch);
}

void hold_for_readers()
{
    if (hold_ms > 0)
        pause_ms(hold_ms);
}

// When the last burst's release was written.
static long long released_at_ms = -1;

void note_release()
{
    released_at_ms = now_ms();
}

// A consumer that falls behind during a burst has its queue overflow: the
// kernel drops what it had not read, and the consumer takes the device's
// state again when it next reads. Another key then shows as the release of
// one and the press of the other; the same key again shows as one press for
// two, unless the consumer looked while the key was up. So the key just
// released stays up before it is pressed again: as long as a burst holds a
// key down, or, on a keyboard new to its consumers, the settle they were
// given (at most the plain one); a key that comes later does not wait.
void space_same_key()
{
    // A new keyboard that no consumer opened has no reader to fall behind.
    if (released_at_ms < 0 || (!kept && hold_ms <= 0))
        return;
    int spacing = hold_ms < consumer_settle_ms ? hold_ms : consumer_settle_ms;
    if (spacing < key_down_hold_ms)
        spacing = key_down_hold_ms;
    const long long left = released_at_ms + spacing - now_ms();
    if (left > 0)
        pause_ms((int)left);
}
