/*
 * evcheck: what the kernel's input layer reports about a device, and the
 * events it delivers, in a form a shell script can compare byte for byte.
 * Needs only libc and the kernel headers; builds static for any Linux:
 *
 *   cc -static -O2 -o evcheck evcheck.c
 *   arm-linux-gnueabi-gcc -static -O2 -o evcheck evcheck.c
 *
 * evcheck find [-t MS] NAME
 *     Waits up to MS (default 10000) for an event node whose device is
 *     named NAME and prints its path. Exit 1 if none shows.
 *
 * evcheck identity [-t MS] NODE | -n NAME
 *     Prints the device's name, id, event types and the codes of each type:
 *         name: Quarvel Joystick
 *         id: bus 3 vendor 0 product 0 version 4
 *         ev: 0 1 2 4 20
 *         key: 1-255
 *         rel: none
 *         ... (abs msc sw led snd ff), then prop and rep (delay period)
 *
 * evcheck read [options] NODE | -n NAME
 *     Reads events until the device goes away (or a limit), then prints them
 *     as runs of identical packets (a packet: the events up to a report),
 *     each event as type:code:value, and a closing line:
 *         1x 4:4:32000 1:30:1 0:0:0
 *         1000x 1:30:2 0:0:0
 *         1x 4:4:32000 1:30:0 0:0:0
 *         end gone events 2006 dropped 0
 *     SYN_DROPPED shows as 0:3:0 in its packet and is counted in "dropped".
 *     -n NAME  wait for the device named NAME (up to -t MS, default 10000)
 *     -r MS    set the auto-repeat delay and period to MS (EVIOCSREP) first,
 *              so that the kernel's own repeat stays out of the count
 *     -f       run with real-time priority (SCHED_FIFO)
 *     -c CPU   run on that CPU only
 *     -R FILE  create FILE once reading has begun
 *     -P FILE  create FILE at the first key press
 *     -U FILE  create FILE at each key release
 *     -T       add the kernel time stamps of each run's first and last
 *              packet (CLOCK_REALTIME, sec.usec): "@first..last"
 *     -F FILE  write to FILE "looking SEC.USEC" when the search for the node
 *              begins, "found SEC.USEC" when the node is found, and "press
 *              SEC.USEC" (the press's kernel time stamp) at the first key
 *              press; all CLOCK_REALTIME
 *     -i MS    end when no event came for MS ("end idle")
 *     -e N     end once N events have been read ("end count"): a device
 *              that stays, as a kept keyboard does
 *     -l MS    end after MS in all (default 120000, "end limit")
 * Exit status: 0 when it ran to its end, 1 when the device was not found,
 * 2 on bad usage, 3 when the node could not be read.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#define BITS_PER_LONG_ (8 * sizeof(unsigned long))
#define LONGS(bits) (((bits) + BITS_PER_LONG_) / BITS_PER_LONG_)

static int test_bit_(const unsigned long *bits, unsigned n)
{
    return (bits[n / BITS_PER_LONG_] >> (n % BITS_PER_LONG_)) & 1;
}

static long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* Appends "WHAT SEC.USEC" to PATH. */
static void stamp(const char *path, const char *what, long sec, long usec)
{
    FILE *f;
    if (!path || !(f = fopen(path, "a")))
        return;
    fprintf(f, "%s %ld.%06ld\n", what, sec, usec);
    fclose(f);
}

static void touch(const char *path)
{
    int fd;
    if (!path)
        return;
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0)
        close(fd);
}

/* Scans /dev/input for a node whose device bears NAME; the path goes to out. */
static int scan_once(const char *name, char *out, size_t size)
{
    DIR *dir = opendir("/dev/input");
    struct dirent *entry;
    int found = 0;
    if (!dir)
        return 0;
    while (!found && (entry = readdir(dir)) != NULL) {
        char path[300], devname[256];
        int fd;
        if (strncmp(entry->d_name, "event", 5) != 0)
            continue;
        snprintf(path, sizeof(path), "/dev/input/%s", entry->d_name);
        fd = open(path, O_RDONLY | O_NONBLOCK);
        if (fd < 0)
            continue;
        memset(devname, 0, sizeof(devname));
        if (ioctl(fd, EVIOCGNAME(sizeof(devname) - 1), devname) >= 0 && strcmp(devname, name) == 0) {
            snprintf(out, size, "%s", path);
            found = 1;
        }
        close(fd);
    }
    closedir(dir);
    return found;
}

static int find_node(const char *name, long wait_ms, char *out, size_t size)
{
    long until = now_ms() + wait_ms;
    for (;;) {
        if (scan_once(name, out, size))
            return 1;
        if (now_ms() >= until)
            return 0;
        sleep_ms(5);
    }
}

/* Prints the set bits of one bitmap, runs of four or more as ranges: "1-255", "0 1 2 4 20". */
static void print_codes(const char *label, const unsigned long *bits, unsigned max)
{
    unsigned code = 0;
    int any = 0;
    printf("%s:", label);
    while (code <= max) {
        unsigned last;
        if (!test_bit_(bits, code)) {
            code++;
            continue;
        }
        last = code;
        while (last + 1 <= max && test_bit_(bits, last + 1))
            last++;
        if (last - code >= 3) {
            printf(" %u-%u", code, last);
        } else {
            for (; code < last; code++)
                printf(" %u", code);
            printf(" %u", last);
        }
        any = 1;
        code = last + 1;
    }
    printf("%s\n", any ? "" : " none");
}

static int identity(const char *node)
{
    static const struct {
        const char *label;
        unsigned type;
        unsigned max;
    } kinds[] = {
        {"key", EV_KEY, KEY_MAX}, {"rel", EV_REL, REL_MAX}, {"abs", EV_ABS, ABS_MAX},
        {"msc", EV_MSC, MSC_MAX}, {"sw", EV_SW, SW_MAX},    {"led", EV_LED, LED_MAX},
        {"snd", EV_SND, SND_MAX}, {"ff", EV_FF, FF_MAX},
    };
    unsigned long bits[LONGS(KEY_MAX)];
    char name[256];
    struct input_id id;
    unsigned rep[2];
    size_t i;
    int fd = open(node, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        perror(node);
        return 3;
    }
    memset(name, 0, sizeof(name));
    if (ioctl(fd, EVIOCGNAME(sizeof(name) - 1), name) < 0 || ioctl(fd, EVIOCGID, &id) < 0) {
        perror(node);
        close(fd);
        return 3;
    }
    printf("name: %s\n", name);
    printf("id: bus %u vendor %u product %u version %u\n", id.bustype, id.vendor, id.product, id.version);
    memset(bits, 0, sizeof(bits));
    ioctl(fd, EVIOCGBIT(0, sizeof(bits)), bits);
    print_codes("ev", bits, EV_MAX);
    for (i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++) {
        memset(bits, 0, sizeof(bits));
        ioctl(fd, EVIOCGBIT(kinds[i].type, sizeof(bits)), bits);
        print_codes(kinds[i].label, bits, kinds[i].max);
    }
    memset(bits, 0, sizeof(bits));
    ioctl(fd, EVIOCGPROP(sizeof(bits)), bits);
    print_codes("prop", bits, INPUT_PROP_MAX);
    if (ioctl(fd, EVIOCGREP, rep) == 0)
        printf("rep: delay %u period %u\n", rep[0], rep[1]);
    else
        printf("rep: none\n");
    close(fd);
    return 0;
}

/* The run of identical packets being gathered, and the packet being read. */
#define PACKET_MAX 64
struct packet {
    int n;
    struct input_event ev[PACKET_MAX];
};

static struct packet run_packet, current;
static unsigned long run_count;
static struct input_event run_first, run_last;
static int with_times;

static int same_packet(const struct packet *a, const struct packet *b)
{
    int i;
    if (a->n != b->n)
        return 0;
    for (i = 0; i < a->n; i++)
        if (a->ev[i].type != b->ev[i].type || a->ev[i].code != b->ev[i].code || a->ev[i].value != b->ev[i].value)
            return 0;
    return 1;
}

static void print_run(void)
{
    int i;
    if (run_count == 0)
        return;
    printf("%lux", run_count);
    for (i = 0; i < run_packet.n; i++)
        printf(" %u:%u:%d", run_packet.ev[i].type, run_packet.ev[i].code, run_packet.ev[i].value);
    if (with_times)
        printf(" @%ld.%06ld..%ld.%06ld", (long)run_first.input_event_sec, (long)run_first.input_event_usec,
               (long)run_last.input_event_sec, (long)run_last.input_event_usec);
    printf("\n");
    run_count = 0;
}

static void end_packet(void)
{
    if (current.n == 0)
        return;
    if (run_count > 0 && same_packet(&run_packet, &current)) {
        run_count++;
    } else {
        print_run();
        run_packet = current;
        run_count = 1;
        run_first = current.ev[current.n - 1];
    }
    run_last = current.ev[current.n - 1];
    current.n = 0;
}

static void usage(void)
{
    fprintf(stderr, "usage: evcheck find NAME [-t MS]\n"
                    "       evcheck identity NODE | -n NAME [-t MS]\n"
                    "       evcheck read [-n NAME] [-t MS] [-r MS] [-f] [-c CPU] [-R FILE] [-P FILE]\n"
                    "                    [-U FILE] [-F FILE] [-T] [-i MS] [-l MS] [NODE]\n");
    exit(2);
}

/* The event node: found by device name, or named on the command line. */
static int pick_node(const char *name, long wait_ms, int argc, char **argv, char *node, size_t size)
{
    if (name) {
        if (!find_node(name, wait_ms, node, size)) {
            fprintf(stderr, "evcheck: no device named \"%s\"\n", name);
            return 0;
        }
    } else if (optind < argc) {
        snprintf(node, size, "%s", argv[optind]);
    } else {
        usage();
    }
    return 1;
}

static int read_events(int argc, char **argv)
{
    const char *name = NULL, *ready = NULL, *pressed = NULL, *released = NULL, *found = NULL;
    long wait_ms = 10000, idle_ms = -1, limit_ms = 120000, until;
    unsigned long count_limit = 0;
    int rep_ms = -1, fifo = 0, cpu = -1, opt, fd, press_seen = 0;
    unsigned long events = 0, dropped = 0;
    const char *end = "limit";
    char node[300];

    while ((opt = getopt(argc, argv, "n:t:r:fc:R:P:U:F:Ti:l:e:")) != -1) {
        switch (opt) {
        case 'n': name = optarg; break;
        case 't': wait_ms = atol(optarg); break;
        case 'r': rep_ms = atoi(optarg); break;
        case 'f': fifo = 1; break;
        case 'c': cpu = atoi(optarg); break;
        case 'R': ready = optarg; break;
        case 'P': pressed = optarg; break;
        case 'U': released = optarg; break;
        case 'F': found = optarg; break;
        case 'T': with_times = 1; break;
        case 'i': idle_ms = atol(optarg); break;
        case 'l': limit_ms = atol(optarg); break;
        case 'e': count_limit = strtoul(optarg, NULL, 10); break;
        default: usage();
        }
    }
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof(set), &set) != 0)
            perror("evcheck: sched_setaffinity");
    }
    if (fifo) {
        struct sched_param param;
        memset(&param, 0, sizeof(param));
        param.sched_priority = 50;
        if (sched_setscheduler(0, SCHED_FIFO, &param) != 0)
            perror("evcheck: sched_setscheduler");
    }
    if (found) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        stamp(found, "looking", (long)ts.tv_sec, ts.tv_nsec / 1000);
    }
    if (!pick_node(name, wait_ms, argc, argv, node, sizeof(node)))
        return 1;
    if (found) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        stamp(found, "found", (long)ts.tv_sec, ts.tv_nsec / 1000);
    }
    fd = open(node, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        perror(node);
        return 3;
    }
    if (rep_ms >= 0) {
        /* The new values come back to every reader as EV_REP events, held by
         * the input core until the next report; a report of our own flushes
         * them now, and they are read away before the count begins. */
        unsigned rep[2] = {(unsigned)rep_ms, (unsigned)rep_ms};
        struct input_event flush, junk[PACKET_MAX];
        if (ioctl(fd, EVIOCSREP, rep) != 0)
            perror("evcheck: EVIOCSREP");
        memset(&flush, 0, sizeof(flush));
        flush.type = EV_SYN;
        flush.code = SYN_REPORT;
        if (write(fd, &flush, sizeof(flush)) != (ssize_t)sizeof(flush))
            perror("evcheck: write");
        while (read(fd, junk, sizeof(junk)) > 0) {
        }
    }
    touch(ready);

    until = now_ms() + limit_ms;
    for (;;) {
        struct input_event buf[PACKET_MAX];
        struct pollfd pfd = {fd, POLLIN, 0};
        long left = until - now_ms(), timeout;
        ssize_t got;
        int i, n;
        if (left <= 0)
            break;
        timeout = idle_ms >= 0 && idle_ms < left ? idle_ms : left;
        n = poll(&pfd, 1, (int)timeout);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            if (idle_ms >= 0 && timeout == idle_ms) {
                end = "idle";
                break;
            }
            continue;
        }
        got = read(fd, buf, sizeof(buf));
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            end = errno == ENODEV ? "gone" : "error";
            break;
        }
        if (got == 0) {
            end = "gone";
            break;
        }
        for (i = 0; i < (int)(got / (ssize_t)sizeof(buf[0])); i++) {
            const struct input_event *ev = &buf[i];
            events++;
            if (current.n < PACKET_MAX)
                current.ev[current.n++] = *ev;
            if (ev->type == EV_SYN && ev->code == SYN_DROPPED)
                dropped++;
            if (ev->type == EV_KEY && ev->value == 1 && !press_seen) {
                press_seen = 1;
                touch(pressed);
                stamp(found, "press", (long)ev->input_event_sec, (long)ev->input_event_usec);
            }
            if (ev->type == EV_KEY && ev->value == 0)
                touch(released);
            if ((ev->type == EV_SYN && ev->code == SYN_REPORT) || current.n == PACKET_MAX)
                end_packet();
        }
        if (count_limit && events >= count_limit) {
            end = "count";
            break;
        }
    }
    end_packet();
    print_run();
    printf("end %s events %lu dropped %lu\n", end, events, dropped);
    close(fd);
    return strcmp(end, "error") == 0 ? 3 : 0;
}

int main(int argc, char **argv)
{
    char node[300];
    const char *name = NULL;
    long wait_ms = 10000;
    int opt;

    if (argc < 2)
        usage();
    if (strcmp(argv[1], "read") == 0)
        return read_events(argc - 1, argv + 1);
    if (strcmp(argv[1], "find") != 0 && strcmp(argv[1], "identity") != 0)
        usage();
    optind = 2;
    while ((opt = getopt(argc, argv, "n:t:")) != -1) {
        switch (opt) {
        case 'n': name = optarg; break;
        case 't': wait_ms = atol(optarg); break;
        default: usage();
        }
    }
    if (strcmp(argv[1], "find") == 0) {
        if (!name && optind < argc)
            name = argv[optind];
        if (!name)
            usage();
        if (!find_node(name, wait_ms, node, sizeof(node)))
            return 1;
        printf("%s\n", node);
        return 0;
    }
    if (!pick_node(name, wait_ms, argc, argv, node, sizeof(node)))
        return 1;
    return identity(node);
}
