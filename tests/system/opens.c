/*
 * Who opens the event node of each new "Quarvel Joystick", and when: a
 * measuring tool of the booted-system stage, run in the guest as root.
 *
 *   opens [-n NAME] [-r]
 *
 * Prints one line per happening, times in microseconds of CLOCK_MONOTONIC:
 *   node T eventN MAJOR:MINOR     the node appeared in /dev/input
 *   record T eventN               udev's record of it (renamed into place)
 *   open T eventN PID COMM        an open of the node (inotify), and the program
 *                                 that holds it open since the last look (from
 *                                 /proc/PID/fd; "- -" when none holds it still)
 *   read T eventN                 (-r) a read of the node by any reader (inotify's
 *                                 IN_ACCESS: the kernel reports every read that
 *                                 returned data, not who read)
 *   close T eventN                (-r) a close of the node
 *   gone T eventN                 the node was removed
 *   overflow T -                  inotify's queue overflowed: events were lost
 *   check T regular:R char:C      (-r, once at the start) whether this kernel
 *                                 reported a read of a regular file (R) and of
 *                                 a character device (C, a node of /dev/zero's
 *                                 number made for it): seen or unseen
 * With -r each node has a watch of its own beside the folder's, so that each read
 * queues two events, the folder's and the node's: inotify merges an event
 * only into an identical one queued last and unread, and these alternate,
 * so no read of the node is merged into the one before it.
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
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#define NODES 64

static const char *device_name = "Quarvel Joystick";
static int reads;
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

static void node_created(int in, const char *node, long long t)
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
    snprintf(path, sizeof(path), "/dev/input/%s", node);
    if (reads && inotify_add_watch(in, path, IN_ACCESS | IN_OPEN | IN_CLOSE) < 0)
        printf("nowatch %lld %s\n", t, node);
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

/* The control beside the nodes' reads: the same kind of watch on a folder
 * of our own, holding a regular file and a character device, each read once. */
static void access_check(void)
{
    char dir[64], file[96], dev[96];
    snprintf(dir, sizeof(dir), "/run/opens-check.%d", (int)getpid());
    snprintf(file, sizeof(file), "%s/regular", dir);
    snprintf(dev, sizeof(dev), "%s/char", dir);
    int seen_file = 0, seen_dev = 0;
    const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0 || mkdir(dir, 0700) != 0) {
        printf("check %lld regular:failed char:failed\n", now_us());
        return;
    }
    int fd = open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)!write(fd, "x", 1);
        close(fd);
    }
    const int made = mknod(dev, S_IFCHR | 0600, makedev(1, 5)) == 0;
    if (inotify_add_watch(in, dir, IN_ACCESS) >= 0) {
        const char *paths[2] = {file, dev};
        for (int i = 0; i < 2; i++) {
            char byte;
            fd = open(paths[i], O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                (void)!read(fd, &byte, 1);
                close(fd);
            }
        }
        _Alignas(struct inotify_event) char buf[1024];
        const ssize_t got = read(in, buf, sizeof(buf));
        for (ssize_t at = 0; at < got;) {
            const struct inotify_event *e = (const struct inotify_event *)(buf + at);
            at += sizeof(*e) + e->len;
            if (e->len && (e->mask & IN_ACCESS)) {
                seen_file |= strcmp(e->name, "regular") == 0;
                seen_dev |= strcmp(e->name, "char") == 0;
            }
        }
    }
    printf("check %lld regular:%s char:%s\n", now_us(), seen_file ? "seen" : "unseen",
           !made ? "failed" : seen_dev ? "seen" : "unseen");
    unlink(file);
    unlink(dev);
    rmdir(dir);
    close(in);
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "-n") == 0 && i + 1 < argc)
            device_name = argv[++i];
        else if (strcmp(argv[i], "-r") == 0)
            reads = 1;
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (reads)
        access_check();

    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0) {
        perror("opens: inotify");
        return 1;
    }
    int dev_watch = inotify_add_watch(in, "/dev/input", IN_CREATE | IN_DELETE | IN_OPEN | (reads ? IN_ACCESS | IN_CLOSE : 0));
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
                if (e->mask & IN_Q_OVERFLOW)
                    printf("overflow %lld -\n", t);
                if (!e->len)
                    continue;
                if (e->wd == dev_watch && (e->mask & IN_CREATE)) {
                    node_created(in, e->name, t);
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
                } else if (e->wd == dev_watch && (e->mask & (IN_ACCESS | IN_CLOSE))) {
                    if (slot_of_node(e->name) >= 0)
                        printf("%s %lld %s\n", (e->mask & IN_ACCESS) ? "read" : "close", t, e->name);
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
