// Keys through quarvel-remote beside a held direct connection, in one run,
// against the real server with the uinput stand-in in a private network,
// its runs one after the other on a listening socket of ours, as the
// service's socket hands it over.
//
//   remote_bench --server PATH --remote PATH --stand-in LIB
//                [--keys N] [--messages M] [--memory-keys K]
//
// Latency: one key at a time: for the remote the page's own WebSocket
// message until the remote's "typed" (a connection of its own, ended in
// order by a run); for the direct connection the two bytes until the
// server's TCP acknowledged them. Throughput: M keys, the page's socket
// keeping 48 unanswered (the remote holds at most 64), the direct client
// sending all at once; timed until every key is typed (the direct run's
// orderly end). Memory: the remote's resident set before and while K keys
// go through it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "bench_util.h"
#include "common/connection.h"
#include "support/spawn.h"
#include "support/ws_client.h"

namespace {

std::string server_path, remote_path, stand_in;

// Standard files on /dev/null (standard input `in` where given); the
// server with the stand-in in place of the node.
pid_t spawn(const std::vector<std::string> &args, bool preload, int in = -1)
{
    std::vector<std::string> env = environment_without({"LD_PRELOAD=", "FAKE_"});
    if (preload) {
        env.push_back("LD_PRELOAD=" + stand_in);
        env.push_back("FAKE_UINPUT_MODE=ok");
    }
    pid_t pid = -1;
    if (spawn_program(&pid, args, env, {in, -1, -1}) != 0)
        pid = -1;
    return pid;
}

// Port 8888 held for the runs, each handed it and started when the one
// before has ended, as the service's socket and Restart= do.
struct service {
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::atomic<pid_t> run{-1};
    std::thread loop;

    bool start()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(8888);
        if (bind(listener, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(listener, 64) != 0)
            return false;
        loop = std::thread([this] {
            while (!stopping) {
                pid_t pid = spawn({server_path}, true, listener);
                run = pid;
                if (pid < 0)
                    return;
                int status;
                waitpid(pid, &status, 0);
            }
        });
        return true;
    }
    void stop()
    {
        stopping = true;
        // The run waiting in accept.
        for (int i = 0; i < 100 && loop.joinable(); i++) {
            pid_t pid = run;
            if (pid > 0)
                kill(pid, SIGKILL);
            usleep(10000);
            if (run == pid)
                break;
        }
        if (loop.joinable())
            loop.join();
        close(listener);
    }
};

long status_kib(pid_t pid, const char *field)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t n = strlen(field);
    while (std::getline(f, line))
        if (line.compare(0, n, field) == 0)
            return atol(line.c_str() + n + 1);
    return -1;
}

void wait_exit(pid_t pid)
{
    int status;
    waitpid(pid, &status, 0);
}

// Two bytes, then until the server's TCP has them.
double direct_key(int fd)
{
    const unsigned char message[2] = {'a', '.'};
    int64_t start = now_ns();
    if (!send_all(fd, message, 2))
        return -1;
    attempt_result r;
    int taken;
    while ((taken = check_acknowledged(fd, &r)) == 0) {
    }
    return taken > 0 ? double(now_ns() - start) / 1000 : -1;
}

struct page {
    ws_client ws;
    unsigned next_id = 1;

    ~page() { ws_close(&ws); }
    bool open()
    {
        // The remote may still be starting: its port is tried for 5 s.
        for (int i = 0; i < 500; i++) {
            if (ws_connect(&ws).empty())
                break;
            usleep(10000);
        }
        return ws_handshake(&ws, "127.0.0.1:8889", "", "http://127.0.0.1:8889").empty();
    }
    std::string read()
    {
        std::string m;
        return ws_next(&ws, &m, -1) ? m : "";
    }
    void wait_ready()
    {
        std::string m;
        while (!(m = read()).empty() && m != "status ready") {
        }
    }
    void send(const char *name)
    {
        std::string m = std::to_string(next_id++) + " " + name;
        ws_send(&ws, ws_op_text, m);
    }
    // The next answer to a key (status lines skipped); "" when closed.
    std::string answer()
    {
        for (;;) {
            std::string m = read();
            if (m.empty() || m.rfind("status ", 0) != 0)
                return m;
        }
    }
};

double remote_key(page &p)
{
    int64_t start = now_ns();
    p.send("a");
    std::string a = p.answer();
    if (a.size() < 6 || a.compare(a.size() - 6, 6, " typed") != 0)
        return -1;
    return double(now_ns() - start) / 1000;
}

// Keeps `window` keys unanswered until `count` are answered; the failures.
int remote_stream(page &p, long count, int window, pid_t remote, std::vector<long> *rss_at)
{
    long sent = 0, answered = 0;
    int failures = 0;
    while (answered < count) {
        while (sent < count && sent - answered < window) {
            p.send("a");
            sent++;
        }
        std::string a = p.answer();
        if (a.empty())
            return -1;
        if (a.size() < 6 || a.compare(a.size() - 6, 6, " typed") != 0)
            failures++;
        answered++;
        if (rss_at && (answered == 1000 || answered == count / 2))
            rss_at->push_back(status_kib(remote, "VmRSS:"));
    }
    return failures;
}

}  // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], "--server") == 0)
            server_path = argv[++i];
        else if (strcmp(argv[i], "--remote") == 0)
            remote_path = argv[++i];
        else if (strcmp(argv[i], "--stand-in") == 0)
            stand_in = argv[++i];
    }
    long keys = arg_long(argc, argv, "--keys", 200);
    long messages = arg_long(argc, argv, "--messages", 1000);
    long memory_keys = arg_long(argc, argv, "--memory-keys", 10000);
    std::string why = enter_private_network();
    if (!why.empty()) {
        fprintf(stderr, "remote_bench: %s\n", why.c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);

    service keys_service;
    if (!keys_service.start()) {
        fprintf(stderr, "remote_bench: cannot listen on port 8888: %s\n", strerror(errno));
        return 1;
    }

    // Latency, turn about: direct, remote, remote, direct, in halves.
    std::vector<double> direct_us, remote_us;
    pid_t remote = spawn({remote_path, "--no-token"}, false);
    for (int turn = 0; turn < 4; turn++) {
        bool via_remote = turn == 1 || turn == 2;
        if (via_remote) {
            page p;
            if (!p.open()) {
                fprintf(stderr, "remote_bench: cannot open the page's socket\n");
                return 1;
            }
            p.wait_ready();
            for (long k = 0; k < keys / 2; k++)
                remote_us.push_back(remote_key(p));
        } else {
            int fd = connect_client(20000);
            for (long k = 0; k < keys / 2; k++)
                direct_us.push_back(direct_key(fd));
            close(fd);
        }
    }

    // Throughput until typed.
    double direct_s, remote_s;
    int failures;
    {
        int fd = connect_client(20000);
        std::vector<unsigned char> batch;
        for (long k = 0; k < messages; k++) {
            batch.push_back('a');
            batch.push_back('.');
        }
        int64_t start = now_ns();
        send_all(fd, batch.data(), batch.size());
        shutdown(fd, SHUT_WR);
        // The run's orderly end: every key typed.
        char c;
        while (recv(fd, &c, 1, 0) > 0) {
        }
        direct_s = double(now_ns() - start) / 1e9;
        close(fd);
    }
    {
        page p;
        p.open();
        p.wait_ready();
        int64_t start = now_ns();
        failures = remote_stream(p, messages, 48, remote, nullptr);
        remote_s = double(now_ns() - start) / 1e9;
    }
    kill(remote, SIGTERM);
    wait_exit(remote);

    // Memory over many keys.
    remote = spawn({remote_path, "--no-token"}, false);
    std::vector<long> rss;
    long rss_start = -1, hwm = -1;
    int memory_failures;
    {
        page p;
        p.open();
        p.wait_ready();
        rss_start = status_kib(remote, "VmRSS:");
        memory_failures = remote_stream(p, memory_keys, 48, remote, &rss);
        rss.push_back(status_kib(remote, "VmRSS:"));
        hwm = status_kib(remote, "VmHWM:");
    }
    kill(remote, SIGTERM);
    wait_exit(remote);
    keys_service.stop();

    printf("remote_bench: per key until typed (direct: until acknowledged), µs: direct median %.1f p99 %.1f; through the remote "
           "median %.1f p99 %.1f (%ld keys each)\n",
           median(direct_us), quantile(direct_us, 0.99), median(remote_us), quantile(remote_us, 0.99),
           keys / 2 * 2);
    printf("remote_bench: %ld keys until typed: direct %.0f keys/s, through the remote %.0f keys/s "
           "(%d failed)\n",
           messages, messages / direct_s, messages / remote_s, failures);
    printf("remote_bench: remote resident memory, KiB: at start %ld", rss_start);
    printf(", after 1000 keys %ld, after %ld %ld, after %ld %ld; peak %ld (%d failed)\n",
           rss.size() > 0 ? rss[0] : -1, memory_keys / 2, rss.size() > 1 ? rss[1] : -1, memory_keys,
           rss.size() > 2 ? rss[2] : -1, hwm, memory_failures);
    print_figure("remote.direct.latency.median_us", median(direct_us));
    print_figure("remote.direct.latency.p99_us", quantile(direct_us, 0.99));
    print_figure("remote.remote.latency.median_us", median(remote_us));
    print_figure("remote.remote.latency.p99_us", quantile(remote_us, 0.99));
    print_figure("remote.latency.keys", double(keys / 2 * 2));
    print_figure("remote.direct.keys_per_s", messages / direct_s);
    print_figure("remote.remote.keys_per_s", messages / remote_s);
    print_figure("remote.messages", double(messages));
    print_figure("remote.rss_start_kib", double(rss_start));
    print_figure("remote.rss_end_kib", double(rss.empty() ? -1 : rss.back()));
    print_figure("remote.rss_peak_kib", double(hwm));
    print_figure("remote.memory_keys", double(memory_keys));
    return failures == 0 && memory_failures == 0 ? 0 : 1;
}
