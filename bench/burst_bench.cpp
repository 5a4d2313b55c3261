// Burst cost against its floors: send_key for an ordinary key and for the
// long press, interleaved in one run with two bare loops that make the same
// writes to the same descriptor: bare_burst, the writes alone, and
// bare_burst_clocked, the writes and the one clock read per group that the
// behaviour requires. Against the second, what is left is the program's own.
//
//   burst_bench [--label NAME] [--rounds N] [--long-rounds N] [--uinput]
//
// The descriptor is /dev/null, or with --uinput the real device made by
// setup_uinput_device. send_key writes through uinp_fd, so pointing that
// global at the descriptor is all the set-up it needs.
#include <fcntl.h>
#include <stdio.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bare_burst.h"
#include "bench_util.h"
#include "keyboard/device.h"
#include "keyboard/keys.h"

namespace {

struct burst_times {
    std::vector<double> program_us, bare_us, clocked_us;
};

void measure(const unsigned char *message, int rounds, burst_times &out)
{
    const key_choice key = choose_key(message[0]);
    const int warm_up = rounds / 10 + 1;
    for (int r = 0; r < warm_up + rounds; r++) {
        double us[3] = {};
        // Each takes each place in turn, so none always runs on a warmer cache.
        for (int turn = 0; turn < 3; turn++) {
            const int which = (turn + r) % 3;
            int64_t t0 = now_ns();
            if (which == 0)
                send_key(message);
            else if (which == 1)
                bare_burst(uinp_fd, key.code, key.repeats);
            else
                bare_burst_clocked(uinp_fd, key.code, key.repeats);
            us[which] = double(now_ns() - t0) / 1000;
        }
        if (r >= warm_up) {
            out.program_us.push_back(us[0]);
            out.bare_us.push_back(us[1]);
            out.clocked_us.push_back(us[2]);
        }
    }
}

void report(const std::string &prefix, const burst_times &t)
{
    double program = median(t.program_us), bare = median(t.bare_us), clocked = median(t.clocked_us);
    print_figure(prefix + ".program_us", program);
    print_figure(prefix + ".bare_us", bare);
    print_figure(prefix + ".clocked_us", clocked);
    print_figure(prefix + ".ratio", program / bare);
    print_figure(prefix + ".ratio_clocked", program / clocked);
    print_figure(prefix + ".clocked_ratio", clocked / bare);
    print_figure(prefix + ".rounds", double(t.program_us.size()));
}

// What one clock read costs here: the program's one addition per group.
double clock_read_ns()
{
    const int reads = 20000;
    struct timeval tv;
    int64_t t0 = now_ns();
    for (int i = 0; i < reads; i++)
        gettimeofday(&tv, nullptr);
    return double(now_ns() - t0) / reads;
}

} // namespace

int main(int argc, char **argv)
{
    std::string label = "host";
    for (int i = 1; i + 1 < argc; i++)
        if (std::string(argv[i]) == "--label")
            label = argv[i + 1];
    const int rounds = int(arg_long(argc, argv, "--rounds", 300));
    const int long_rounds = int(arg_long(argc, argv, "--long-rounds", 60));
    const bool real_device = arg_flag(argc, argv, "--uinput");

    pin_to_one_cpu();
    if (real_device) {
        if (setup_uinput_device() < 0)
            return 1;
    } else {
        uinp_fd = open("/dev/null", O_WRONLY | O_NONBLOCK);
        if (uinp_fd < 0) {
            perror("/dev/null");
            return 1;
        }
    }
    printf("burst_bench: %s, %d + %d rounds\n", real_device ? "/dev/uinput" : "/dev/null",
           rounds, long_rounds);

    const unsigned char ordinary[2] = {'a', '.'};
    const unsigned char long_press[2] = {'0', '.'};
    burst_times o, l;
    measure(ordinary, rounds, o);
    measure(long_press, long_rounds, l);
    report(label + ".burst.ordinary", o);
    report(label + ".burst.long", l);
    print_figure(label + ".burst.write_ns", median(o.bare_us) * 1000 / 2006);
    print_figure(label + ".burst.clock_read_ns", clock_read_ns());

    if (real_device)
        release_uinput_device();
    else
        close(uinp_fd);
    return 0;
}
