// The key path as a user feels it, against a real kernel: clients of two or
// more key servers and evdev readers of their "Quarvel Joystick" devices, in
// one process, measured turn about so that all see the same machine.
//
//   key_latency [--keys N] [--messages M] [--rounds R] LABEL:PORT LABEL:PORT...
//
// Latency: send one message, wait for its release at the reader; the time is
// the kernel's own stamp on the release (monotonic clock), so the reader's
// wake-up is not counted. N keys for each server, in turn (A B, B A, B A,
// A B for two; each server in each place as often for more).
// Throughput: M messages in one send, timed from the first release to the
// last (M - 1 keys in that time); R rounds
// of one such send for each server, in turn the same way. Besides each
// server's median, each pair's ratio is the median of the rounds' own
// ratios, which the emulator's speed drifting from one round to the next
// does not reach. Two identical servers given show what that ratio's
// spread is.
// The reader runs real-time where allowed, so that it keeps up with the
// bursts and the kernel's small event queue does not overflow.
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

#include <string>
#include <vector>

#include "bench_util.h"

namespace {

const char device_name[] = "Quarvel Joystick";

// The device node that is not yet taken, once it appears.
int open_new_device(const std::vector<std::string> &taken, std::string *path_out, int timeout_ms)
{
    int64_t deadline = now_ns() + int64_t(timeout_ms) * 1000000;
    do {
        for (int i = 0; i < 64; i++) {
            std::string path = "/dev/input/event" + std::to_string(i);
            bool used = false;
            for (auto &t : taken)
                used = used || t == path;
            if (used)
                continue;
            int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                continue;
            char name[256] = {};
            if (ioctl(fd, EVIOCGNAME(sizeof(name) - 1), name) >= 0 && strcmp(name, device_name) == 0) {
                *path_out = path;
                return fd;
            }
            close(fd);
        }
        usleep(2000);
    } while (now_ns() < deadline);
    return -1;
}

struct target {
    std::string label;
    int port = 0;
    int sock = -1;
    int dev = -1;
    long dropped = 0;  // SYN_DROPPED reports: the kernel's queue overflowed
    long lost = 0;     // keys whose release never came
    int64_t last_event_ns = 0;
    std::vector<double> latency_us, keys_per_s;
    long releases_seen = 0;

    // Reads until `releases` releases have come or the device stays quiet
    // for quiet_ms; returns the releases seen, stamping the first in
    // *first_ns and the last in *at_ns.
    long wait_releases(long releases, int quiet_ms, int64_t *at_ns, int64_t *first_ns = nullptr)
    {
        static input_event buf[512];
        long seen = 0;
        while (seen < releases) {
            ssize_t n = read(dev, buf, sizeof(buf));
            if (n < 0 && errno == EAGAIN) {
                struct pollfd p = {dev, POLLIN, 0};
                if (poll(&p, 1, quiet_ms) == 0)
                    break;
                continue;
            }
            if (n <= 0)
                break;
            for (size_t i = 0; i < size_t(n) / sizeof(input_event); i++) {
                const input_event &e = buf[i];
                int64_t t = int64_t(e.input_event_sec) * 1000000000 + int64_t(e.input_event_usec) * 1000;
                last_event_ns = t;
                if (e.type == EV_SYN && e.code == SYN_DROPPED)
                    dropped++;
                if (e.type == EV_KEY && e.code == KEY_A && e.value == 0) {
                    if (seen == 0 && first_ns)
                        *first_ns = t;
                    seen++;
                    *at_ns = t;
                }
            }
        }
        return seen;
    }

    bool one_key(int quiet_ms)
    {
        int64_t at = 0, t0 = now_ns();
        if (!send_all(sock, "a.", 2))
            return false;
        if (wait_releases(1, quiet_ms, &at) == 1)
            latency_us.push_back(double(at - t0) / 1000);
        else
            lost++;
        return true;
    }

    bool many_keys(long messages, int quiet_ms)
    {
        std::string all;
        for (long i = 0; i < messages; i++)
            all += "a.";
        int64_t at = 0, first = 0;
        if (!send_all(sock, all.data(), all.size()))
            return false;
        long seen = wait_releases(messages, quiet_ms, &at, &first);
        if (seen < messages)
            at = last_event_ns;  // the closing group's report shares the release's stamp
        releases_seen += seen;
        // From the first release to the last: the rate once the keys follow
        // each other, without the first key's latency.
        keys_per_s.push_back(double(messages - 1) / (double(at - first) / 1e9));
        return true;
    }
};

} // namespace

int main(int argc, char **argv)
{
    const long keys = arg_long(argc, argv, "--keys", 200);
    const long messages = arg_long(argc, argv, "--messages", 1000);
    const long rounds = arg_long(argc, argv, "--rounds", 2);
    const int quiet_ms = 5000;

    std::vector<target> targets;
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '-') {
            i++;
            continue;
        }
        const char *colon = strrchr(argv[i], ':');
        if (!colon)
            continue;
        target t;
        t.label = std::string(argv[i], size_t(colon - argv[i]));
        t.port = atoi(colon + 1);
        targets.push_back(t);
    }
    if (targets.size() < 2) {
        fprintf(stderr, "usage: key_latency [--keys N] [--messages M] [--rounds R] LABEL:PORT LABEL:PORT...\n");
        return 2;
    }

    struct sched_param param = {};
    param.sched_priority = 50;
    bool realtime = sched_setscheduler(0, SCHED_FIFO, &param) == 0;

    // One at a time, so that each device node is known to be its server's.
    std::vector<std::string> taken;
    for (auto &t : targets) {
        t.sock = connect_client(60000, t.port);
        if (t.sock < 0) {
            fprintf(stderr, "key_latency: no server on port %d\n", t.port);
            return 1;
        }
        std::string path;
        t.dev = open_new_device(taken, &path, 20000);
        if (t.dev < 0) {
            fprintf(stderr, "key_latency: no \"%s\" device for port %d\n", device_name, t.port);
            return 1;
        }
        taken.push_back(path);
        // The kernel's own auto-repeat would add its events to long bursts.
        unsigned int rep[2] = {60000, 60000};
        ioctl(t.dev, EVIOCSREP, rep);
        int clock = CLOCK_MONOTONIC;
        if (ioctl(t.dev, EVIOCSCLOCKID, &clock) != 0) {
            perror("EVIOCSCLOCKID");
            return 1;
        }
    }
    printf("key_latency: %ld keys each, %ld x %ld messages at once each, reader %s\n", keys, rounds,
           messages, realtime ? "SCHED_FIFO" : "not real-time");

    // Round i starts at server i mod n, every other cycle of n rounds in the
    // reverse order: a drift in the machine's speed falls on all alike.
    const long n = long(targets.size());
    auto turn = [&](long i, long j) -> target & {
        const long place = (i / n) % 2 ? n - 1 - j : j;
        return targets[size_t((place + i) % n)];
    };
    for (long k = 0; k < keys; k++)
        for (long j = 0; j < n; j++)
            if (!turn(k, j).one_key(quiet_ms))
                return 1;
    std::vector<long> dropped_in_latency;
    for (auto &t : targets)
        dropped_in_latency.push_back(t.dropped);
    for (long r = 0; r < rounds && messages > 0; r++)
        for (long j = 0; j < n; j++)
            if (!turn(r, j).many_keys(messages, quiet_ms))
                return 1;

    bool whole = true;
    for (size_t i = 0; i < targets.size(); i++) {
        target &t = targets[i];
        close(t.sock);
        if (keys > 0) {
            print_figure(t.label + ".latency.median_us", median(t.latency_us));
            print_figure(t.label + ".latency.p99_us", quantile(t.latency_us, 0.99));
            print_figure(t.label + ".latency.keys", double(t.latency_us.size()));
            print_figure(t.label + ".latency.lost", double(t.lost));
            print_figure(t.label + ".latency.dropped", double(dropped_in_latency[i]));
        }
        if (messages > 0 && rounds > 0) {
            print_figure(t.label + ".throughput.keys_per_s", median(t.keys_per_s));
            print_figure(t.label + ".throughput.messages", double(messages));
            print_figure(t.label + ".throughput.rounds", double(rounds));
            print_figure(t.label + ".throughput.releases_seen", double(t.releases_seen));
            print_figure(t.label + ".throughput.dropped", double(t.dropped - dropped_in_latency[i]));
            for (auto &other : targets) {
                if (&other == &t)
                    continue;
                std::vector<double> ratios;
                for (size_t r = 0; r < t.keys_per_s.size(); r++)
                    ratios.push_back(t.keys_per_s[r] / other.keys_per_s[r]);
                print_figure(t.label + ".throughput.per_" + other.label, median(ratios));
            }
        }
        // A release that went while the kernel's queue overflowed is the
        // reader's loss (SYN_DROPPED says so, and the figures show it), not
        // the writer's: only a shortfall without a drop fails the run.
        const bool latency_whole = t.lost == 0 || dropped_in_latency[i] > 0;
        const bool throughput_whole =
            t.releases_seen == messages * rounds || t.dropped - dropped_in_latency[i] > 0;
        whole = whole && latency_whole && throughput_whole;
    }
    return whole ? 0 : 1;
}
