// The key path as a user feels it, against a real kernel: a client on port
// 8888 and an evdev reader of the "Quarvel Joystick" device, in one process.
//
//   key_latency [--label L] [--keys N] [--messages M]
//
// Latency: send one message, wait for its release at the reader; the time is
// the kernel's own stamp on the release (monotonic clock), so the reader's
// wake-up is not counted. Throughput: M messages in one send, timed until
// the last release. Works against any server on the port (quarvel-keys or
// bare_writer). The reader runs real-time where allowed, so that it keeps
// up with the bursts and the kernel's small event queue does not overflow.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.h"

namespace {

const char device_name[] = "Quarvel Joystick";

int open_device(int timeout_ms)
{
    int64_t deadline = now_ns() + int64_t(timeout_ms) * 1000000;
    do {
        for (int i = 0; i < 64; i++) {
            char path[32];
            snprintf(path, sizeof(path), "/dev/input/event%d", i);
            int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                continue;
            char name[256] = {};
            if (ioctl(fd, EVIOCGNAME(sizeof(name) - 1), name) >= 0 && strcmp(name, device_name) == 0)
                return fd;
            close(fd);
        }
        usleep(2000);
    } while (now_ns() < deadline);
    return -1;
}

struct reader {
    int fd;
    long dropped = 0;        // SYN_DROPPED reports: the kernel's queue overflowed
    int64_t last_event_ns = 0;
    input_event buf[512];

    // Reads until `releases` releases have come or the device stays quiet
    // for quiet_ms; returns the releases seen, stamping the last in *at_ns.
    long wait_releases(long releases, int quiet_ms, int64_t *at_ns)
    {
        long seen = 0;
        while (seen < releases) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n < 0 && errno == EAGAIN) {
                struct pollfd p = {fd, POLLIN, 0};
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
                    seen++;
                    *at_ns = t;
                }
            }
        }
        return seen;
    }
};

} // namespace

int main(int argc, char **argv)
{
    std::string label = "vm.program";
    for (int i = 1; i + 1 < argc; i++)
        if (std::string(argv[i]) == "--label")
            label = argv[i + 1];
    const long keys = arg_long(argc, argv, "--keys", 200);
    const long messages = arg_long(argc, argv, "--messages", 1000);
    const int quiet_ms = 5000;

    struct sched_param param = {};
    param.sched_priority = 50;
    bool realtime = sched_setscheduler(0, SCHED_FIFO, &param) == 0;

    int sock = connect_client(60000);
    if (sock < 0) {
        fprintf(stderr, "key_latency: no server on port 8888\n");
        return 1;
    }
    reader r;
    r.fd = open_device(20000);
    if (r.fd < 0) {
        fprintf(stderr, "key_latency: no \"%s\" input device\n", device_name);
        return 1;
    }
    int clock = CLOCK_MONOTONIC;
    if (ioctl(r.fd, EVIOCSCLOCKID, &clock) != 0) {
        perror("EVIOCSCLOCKID");
        return 1;
    }
    printf("key_latency %s: %ld keys, %ld messages at once, reader %s\n", label.c_str(), keys,
           messages, realtime ? "SCHED_FIFO" : "not real-time");

    std::vector<double> latency_us;
    long lost = 0;
    for (long k = 0; k < keys; k++) {
        int64_t at = 0, t0 = now_ns();
        if (!send_all(sock, "a.", 2))
            return 1;
        if (r.wait_releases(1, quiet_ms, &at) == 1)
            latency_us.push_back(double(at - t0) / 1000);
        else
            lost++;
    }
    long dropped_latency = r.dropped;

    long seen = 0;
    double keys_per_s = 0;
    if (messages > 0) {
        std::string all;
        for (long i = 0; i < messages; i++)
            all += "a.";
        int64_t at = 0, t0 = now_ns();
        if (!send_all(sock, all.data(), all.size()))
            return 1;
        seen = r.wait_releases(messages, quiet_ms, &at);
        if (seen < messages)
            at = r.last_event_ns;  // the closing group's report shares the release's stamp
        keys_per_s = double(messages) / (double(at - t0) / 1e9);
    }
    close(sock);

    if (keys > 0) {
        print_figure(label + ".latency.median_us", median(latency_us));
        print_figure(label + ".latency.p99_us", quantile(latency_us, 0.99));
        print_figure(label + ".latency.keys", double(latency_us.size()));
        print_figure(label + ".latency.lost", double(lost));
        print_figure(label + ".latency.dropped", double(dropped_latency));
    }
    if (messages > 0) {
        print_figure(label + ".throughput.keys_per_s", keys_per_s);
        print_figure(label + ".throughput.releases_seen", double(seen));
        print_figure(label + ".throughput.dropped", double(r.dropped - dropped_latency));
    }
    return lost == 0 && seen == messages ? 0 : 1;
}
