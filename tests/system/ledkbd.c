/*
 * ledkbd: a keyboard like the key server's ("Quarvel Joystick": key codes 0
 * to 255, EV_MSC/MSC_SCAN, EV_REL, EV_REP, bus USB) that also declares the
 * NumLock, CapsLock and ScrollLock LEDs, and logs every LED write that
 * reaches it on its uinput descriptor: a measuring tool of the booted-system
 * stage, run in the guest as root.
 *
 *   ledkbd [-l] [-w open|led|none] [-k CODE] [-r REPEATS] [-b MS] [-t MS]
 *
 *   -l        right after the creation the device reports NumLock on (an
 *             EV_LED write of its own), so that a consumer's "NumLock off"
 *             is a change that the kernel passes on to the descriptor
 *   -w open   the burst after the server's wait: udev's record, then the
 *             settle (250 ms, or twice udev's time) after the last open of
 *             the node, within 3 s of the record (the default)
 *   -w led    the burst as soon as an LED write of a consumer arrives, or at
 *             the bound (-b, default 3000 ms after the creation)
 *   -w none   no burst; the device lives for the bound, then the hold
 *   -k CODE   the key of the burst (default KEY_A); -r its repeats (1000)
 *   -t MS     how long the device lives after the burst (default 250)
 *   -n        no LEDs declared: the key server's device as it is, the control
 *   -c        with -w none: halfway through the bound the console's LEDs are
 *             set (KDSETLED on /dev/tty0: NumLock and ScrollLock lit), then
 *             handed back to the keyboard state, as a VT's LED change does
 *   -C        the console's NumLock lit (KDSETLED) before the creation and
 *             handed back once the device is gone
 *
 * One line per event, times in microseconds of CLOCK_MONOTONIC (the kernel
 * trace's "mono" clock): "create T inputN eventM", "own T" (the initial
 * state written), "echo T CODE VALUE" (the device's own LED write coming
 * back, as every EV_LED that changes the state does), "record T", "open T",
 * "led T CODE VALUE", "burst T open|led|bound", "release T", "gone T".
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <linux/uinput.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static int fd = -1, watch = -1, input_watch = -1, record_watch = -1;
static char node[32], record_name[40];
static int own_pending; /* the device's own LED write, while it may come back */
static long long record_at = -1, last_open = -1, first_led = -1;

static long long now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static void emit(unsigned short type, unsigned short code, int value)
{
    struct input_event e;
    struct timeval now;
    memset(&e, 0, sizeof(e));
    gettimeofday(&now, NULL);
    e.input_event_sec = now.tv_sec;
    e.input_event_usec = now.tv_usec;
    e.type = type;
    e.code = code;
    e.value = value;
    if (write(fd, &e, sizeof(e)) != (ssize_t)sizeof(e))
        printf("write-error %lld %d\n", now_us(), errno);
}

/* The node "eventM" in the device's sysfs folder and its "MAJOR:MINOR". */
static int find_node(const char *sys)
{
    char path[128], number[32] = "";
    snprintf(path, sizeof(path), "/sys/class/input/%s", sys);
    DIR *d = opendir(path);
    if (!d)
        return -1;
    struct dirent *e;
    while ((e = readdir(d)))
        if (strncmp(e->d_name, "event", 5) == 0 && strlen(e->d_name) < sizeof(node))
            memcpy(node, e->d_name, strlen(e->d_name) + 1);
    closedir(d);
    if (!node[0])
        return -1;
    snprintf(path, sizeof(path), "/sys/class/input/%s/%s/dev", sys, node);
    FILE *f = fopen(path, "r");
    if (!f || !fgets(number, sizeof(number), f)) {
        if (f)
            fclose(f);
        return -1;
    }
    fclose(f);
    number[strcspn(number, "\n")] = 0;
    snprintf(record_name, sizeof(record_name), "c%s", number);
    return 0;
}

/* Everything queued on the watch and on the uinput descriptor, logged. */
static void drain(void)
{
    char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    ssize_t got;
    while (watch >= 0 && (got = read(watch, buf, sizeof(buf))) > 0) {
        const long long t = now_us();
        for (ssize_t at = 0; at + (ssize_t)sizeof(struct inotify_event) <= got;) {
            const struct inotify_event *e = (const struct inotify_event *)(buf + at);
            at += sizeof(*e) + e->len;
            if (e->mask & IN_Q_OVERFLOW) {
                printf("overflow %lld\n", t);
            } else if (e->wd == record_watch && e->len && node[0] && strcmp(e->name, record_name) == 0) {
                if (record_at < 0) {
                    record_at = t;
                    printf("record %lld\n", t);
                }
            } else if (e->wd == input_watch && (e->mask & IN_OPEN) && e->len && node[0] &&
                       strcmp(e->name, node) == 0) {
                printf("open %lld\n", t);
                if (record_at >= 0)
                    last_open = t;
            }
        }
    }
    struct input_event ev;
    while (read(fd, &ev, sizeof(ev)) == (ssize_t)sizeof(ev)) {
        const long long t = now_us();
        if (ev.type == EV_LED && own_pending > 0) {
            own_pending--;
            printf("echo %lld %u %d\n", t, ev.code, ev.value);
        } else if (ev.type == EV_LED) {
            if (first_led < 0)
                first_led = t;
            printf("led %lld %u %d\n", t, ev.code, ev.value);
        } else if (ev.type != EV_SYN) {
            printf("other %lld %u %u %d\n", t, ev.type, ev.code, ev.value);
        }
    }
}

static void wait_until(long long until)
{
    for (;;) {
        drain();
        const long long left = until - now_us();
        if (left <= 0)
            return;
        struct pollfd p[2] = {{fd, POLLIN, 0}, {watch, POLLIN, 0}};
        poll(p, watch >= 0 ? 2 : 1, (int)((left + 999) / 1000));
    }
}

int main(int argc, char **argv)
{
    int initial = 0, console = 0, lit = 0, leds = 1, key = KEY_A, repeats = 1000, bound_ms = 3000, hold_ms = 250;
    const char *how = "open";
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-l") == 0)
            initial = 1;
        else if (strcmp(argv[i], "-c") == 0)
            console = 1;
        else if (strcmp(argv[i], "-n") == 0)
            leds = 0;
        else if (strcmp(argv[i], "-C") == 0)
            lit = 1;
        else if (i + 1 < argc && strcmp(argv[i], "-w") == 0)
            how = argv[++i];
        else if (i + 1 < argc && strcmp(argv[i], "-k") == 0)
            key = atoi(argv[++i]);
        else if (i + 1 < argc && strcmp(argv[i], "-r") == 0)
            repeats = atoi(argv[++i]);
        else if (i + 1 < argc && strcmp(argv[i], "-b") == 0)
            bound_ms = atoi(argv[++i]);
        else if (i + 1 < argc && strcmp(argv[i], "-t") == 0)
            hold_ms = atoi(argv[++i]);
        else {
            fprintf(stderr, "ledkbd: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    setvbuf(stdout, NULL, _IOLBF, 0);

    /* Set before the device exists: a watcher may open its node at once. */
    watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    input_watch = inotify_add_watch(watch, "/dev/input", IN_OPEN);
    record_watch = inotify_add_watch(watch, "/run/udev/data", IN_MOVED_TO | IN_CREATE);

    const int lit_tty = lit ? open("/dev/tty0", O_RDWR | O_CLOEXEC) : -1;
    if (lit)
        printf("console-lit %lld %d\n", now_us(), lit_tty >= 0 ? ioctl(lit_tty, KDSETLED, LED_NUM) : -errno);
    fd = open("/dev/uinput", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror("ledkbd: /dev/uinput");
        return 1;
    }
    ioctl(fd, UI_SET_EVBIT, EV_MSC);
    ioctl(fd, UI_SET_EVBIT, EV_KEY);
    ioctl(fd, UI_SET_EVBIT, EV_REL);
    ioctl(fd, UI_SET_EVBIT, EV_REP);
    if (leds)
        ioctl(fd, UI_SET_EVBIT, EV_LED);
    for (int code = 0; code <= 255; code++)
        ioctl(fd, UI_SET_KEYBIT, code);
    ioctl(fd, UI_SET_MSCBIT, MSC_SCAN);
    if (leds) {
        ioctl(fd, UI_SET_LEDBIT, LED_NUML);
        ioctl(fd, UI_SET_LEDBIT, LED_CAPSL);
        ioctl(fd, UI_SET_LEDBIT, LED_SCROLLL);
    }
    struct uinput_setup setup;
    memset(&setup, 0, sizeof(setup));
    setup.id.bustype = BUS_USB;
    setup.id.version = 4;
    snprintf(setup.name, sizeof(setup.name), "Quarvel Joystick");
    if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0) {
        perror("ledkbd: create");
        return 1;
    }
    const long long created = now_us();
    char sys[64] = "?";
    ioctl(fd, UI_GET_SYSNAME(sizeof(sys) - 1), sys);
    find_node(sys);
    printf("create %lld %s %s\n", created, sys, node[0] ? node : "?");
    if (initial && leds) {
        /* What the creation queued (the kernel's LED handler writes the
         * console's lock LEDs into the device inside the request) is a
         * consumer's write, not the echo: read before the device's own. The
         * echo is queued within the write, and only when the state changed. */
        drain();
        own_pending = 1;
        emit(EV_LED, LED_NUML, 1);
        emit(EV_SYN, SYN_REPORT, 0);
        printf("own %lld %u 1\n", now_us(), LED_NUML);
        drain();
        own_pending = 0;
    }

    const char *reason = "none";
    if (strcmp(how, "led") == 0) {
        const long long bound = created + bound_ms * 1000LL;
        reason = "bound";
        while (now_us() < bound) {
            wait_until(now_us() + 5000 < bound ? now_us() + 5000 : bound);
            if (first_led >= 0) {
                reason = "led";
                break;
            }
        }
    } else if (strcmp(how, "open") == 0) {
        /* udev's record (10 s at most), then the settle after the last open. */
        while (record_at < 0 && now_us() < created + 10000000LL)
            wait_until(now_us() + 10000);
        const long long udev_us = (record_at < 0 ? now_us() : record_at) - created;
        long long settle = 250000;
        if (2 * udev_us > settle)
            settle = 2 * udev_us < 3000000 ? 2 * udev_us : 3000000;
        const long long since = now_us();
        for (;;) {
            long long end = since + 3000000;
            if (last_open >= 0 && last_open + settle < end)
                end = last_open + settle;
            if (now_us() >= end)
                break;
            wait_until(now_us() + 5000 < end ? now_us() + 5000 : end);
        }
        reason = "open";
    } else if (console) {
        wait_until(created + bound_ms * 500LL);
        const int tty = open("/dev/tty0", O_RDWR | O_CLOEXEC);
        printf("console %lld %d\n", now_us(), tty >= 0 ? ioctl(tty, KDSETLED, LED_NUM | LED_SCR) : -errno);
        wait_until(now_us() + 200000);
        printf("console %lld %d\n", now_us(), tty >= 0 ? ioctl(tty, KDSETLED, 0xff) : -errno);
        if (tty >= 0)
            close(tty);
        wait_until(created + bound_ms * 1000LL);
    } else {
        wait_until(created + bound_ms * 1000LL);
    }
    if (strcmp(how, "none") != 0) {
        printf("burst %lld %s\n", now_us(), reason);
        emit(EV_MSC, MSC_SCAN, 32000);
        emit(EV_KEY, (unsigned short)key, 1);
        emit(EV_SYN, SYN_REPORT, 0);
        for (int i = 0; i < repeats; i++) {
            emit(EV_KEY, (unsigned short)key, 2);
            emit(EV_SYN, SYN_REPORT, 0);
        }
        emit(EV_MSC, MSC_SCAN, 32000);
        emit(EV_KEY, (unsigned short)key, 0);
        emit(EV_SYN, SYN_REPORT, 0);
        printf("release %lld\n", now_us());
    }
    wait_until(now_us() + hold_ms * 1000LL);
    ioctl(fd, UI_DEV_DESTROY);
    printf("gone %lld\n", now_us());
    close(fd);
    if (lit_tty >= 0) {
        ioctl(lit_tty, KDSETLED, 0xff);
        close(lit_tty);
    }
    return 0;
}
