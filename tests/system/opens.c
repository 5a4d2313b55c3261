/*
 * Who opens the event node of each new "Quarvel Joystick", and when: a
 * measuring tool of the booted-system stage, run in the guest as root.
 *
 *   opens [-n NAME]
 *
 * Prints one line per happening, times in microseconds of CLOCK_MONOTONIC:
 *   node T eventN MAJOR:MINOR     the node appeared in /dev/input
 *   record T eventN               udev's record of it (renamed into place)
 *   open T eventN PID COMM        an open of the node (inotify), and the program
 *                                 that holds it open since the last look (from
 *                                 /proc/PID/fd; "- -" when none holds it still)
 *   gone T eventN                 the node was removed
 * Runs until killed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#define NODES 64

static const char *device_name = "Quarvel Joystick";
/* Our devices' nodes seen so far: name and "c13:N" record name. */
static char node_name[NODES][32];
static char record_name[NODES][40];
/* The programs seen holding each node open, so that each is named once. */
#define HOLDERS 16
static int holder[NODES][HOLDERS];

static long long now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static int read_text(const char *path, char *out, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n < 0)
        return -1;
    while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\0'))
        n--;
    out[n] = '\0';
    return 0;
}

static int slot_of_node(const char *node)
{
    for (int i = 0; i < NODES; i++)
        if (node_name[i][0] && strcmp(node_name[i], node) == 0)
            return i;
    return -1;
}

static void node_created(const char *node, long long t)
{
    char path[128], name[128], number[32];
    if (strncmp(node, "event", 5) != 0)
        return;
    snprintf(path, sizeof(path), "/sys/class/input/%s/device/name", node);
    if (read_text(path, name, sizeof(name)) != 0 || strcmp(name, device_name) != 0)
        return;
    snprintf(path, sizeof(path), "/sys/class/input/%s/dev", node);
    if (read_text(path, number, sizeof(number)) != 0)
        return;
    int slot = slot_of_node(node);
    for (int i = 0; slot < 0 && i < NODES; i++)
        if (!node_name[i][0])
            slot = i;
    if (slot < 0)
        slot = 0;
    snprintf(node_name[slot], sizeof(node_name[slot]), "%s", node);
    snprintf(record_name[slot], sizeof(record_name[slot]), "c%s", number);
    memset(holder[slot], 0, sizeof(holder[slot]));
    printf("node %lld %s %s\n", t, node, number);
}

/* The first program that holds /dev/input/NODE open and was not named
 * before for it: its pid and comm; 0 when there is none. */
static int new_holder(int slot, const char *node, char *comm, size_t size)
{
    char want[64];
    snprintf(want, sizeof(want), "/dev/input/%s", node);
    DIR *proc = opendir("/proc");
    if (!proc)
        return 0;
    int found = 0;
    struct dirent *p;
    while (!found && (p = readdir(proc))) {
        const int pid = atoi(p->d_name);
        if (pid <= 0 || pid == getpid())
            continue;
        int known = 0;
        for (int i = 0; i < HOLDERS && holder[slot][i]; i++)
            known |= holder[slot][i] == pid;
        if (known)
            continue;
        char path[64];
        snprintf(path, sizeof(path), "/proc/%d/fd", pid);
        DIR *fds = opendir(path);
        if (!fds)
            continue;
        struct dirent *f;
        while (!found && (f = readdir(fds))) {
            char link[300], target[128];
            snprintf(link, sizeof(link), "/proc/%d/fd/%s", pid, f->d_name);
            const ssize_t n = readlink(link, target, sizeof(target) - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            found = strcmp(target, want) == 0 ? pid : 0;
        }
        closedir(fds);
    }
    closedir(proc);
    if (found) {
        for (int i = 0; i < HOLDERS; i++)
            if (!holder[slot][i]) {
                holder[slot][i] = found;
                break;
            }
        char path[64];
        snprintf(path, sizeof(path), "/proc/%d/comm", found);
        if (read_text(path, comm, size) != 0)
            snprintf(comm, size, "?");
        for (char *c = comm; *c; c++)
            if (*c == ' ')
                *c = '_';
    }
    return found;
}

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], "-n") == 0)
            device_name = argv[++i];
    setvbuf(stdout, NULL, _IOLBF, 0);

    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0) {
        perror("opens: inotify");
        return 1;
    }
    int dev_watch = inotify_add_watch(in, "/dev/input", IN_CREATE | IN_DELETE | IN_OPEN);
    if (dev_watch < 0 || inotify_add_watch(in, "/run/udev/data", IN_MOVED_TO | IN_CREATE) < 0) {
        perror("opens: watches");
        return 1;
    }
    fprintf(stderr, "opens: watching\n");

    for (;;) {
        struct pollfd p = {in, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR)
            return 1;
        const long long t = now_us();
        _Alignas(struct inotify_event) char buf[8192];
        ssize_t got;
        while ((got = read(in, buf, sizeof(buf))) > 0) {
            for (ssize_t at = 0; at < got;) {
                const struct inotify_event *e = (const struct inotify_event *)(buf + at);
                at += sizeof(*e) + e->len;
                if (!e->len)
                    continue;
                if (e->wd == dev_watch && (e->mask & IN_CREATE)) {
                    node_created(e->name, t);
                } else if (e->wd == dev_watch && (e->mask & IN_OPEN)) {
                    const int s = slot_of_node(e->name);
                    if (s < 0)
                        continue;
                    char comm[64];
                    const int pid = new_holder(s, e->name, comm, sizeof(comm));
                    if (pid)
                        printf("open %lld %s %d %s\n", t, e->name, pid, comm);
                    else
                        printf("open %lld %s - -\n", t, e->name);
                } else if (e->wd == dev_watch && (e->mask & IN_DELETE)) {
                    const int s = slot_of_node(e->name);
                    if (s >= 0) {
                        printf("gone %lld %s\n", t, e->name);
                        node_name[s][0] = '\0';
                    }
                } else {
                    for (int i = 0; i < NODES; i++)
                        if (node_name[i][0] && strcmp(record_name[i], e->name) == 0)
                            printf("record %lld %s\n", t, node_name[i]);
                }
            }
        }
    }
}
