// The whole server as a user starts it, in a private network namespace.
//
//   server_bench startup [--runs N] [--label L] -- SERVER
//       time from exec until port 8888 accepts a connection
//   server_bench run [--messages N] [--label L] [--preload LIB] -- COMMAND...
//       one connection that sends N key messages at once and ends its stream;
//       prints the exit status and the peak resident memory of the exec'd
//       program, read when it exits (COMMAND may wrap the server, as
//       valgrind does; then the peak is the wrapper's); --runs N repeats it
//
// The server's standard output goes to /dev/null: block-buffered, as when
// it runs as a service.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "support/spawn.h"

namespace {

struct options {
    std::string label = "host";
    std::string preload;
    long runs = 0;
    long messages = 1;
    std::vector<char *> command;
};

options parse(int argc, char **argv)
{
    options o;
    int i = 2;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            break;
        if (a == "--label")
            o.label = argv[++i];
        else if (a == "--preload")
            o.preload = argv[++i];
        else if (a == "--runs")
            o.runs = strtol(argv[++i], nullptr, 10);
        else if (a == "--messages")
            o.messages = strtol(argv[++i], nullptr, 10);
    }
    for (i++; i < argc; i++)
        o.command.push_back(argv[i]);
    o.command.push_back(nullptr);
    return o;
}

std::vector<std::string> child_environment(const options &o)
{
    std::vector<std::string> env = environment_without({"LD_PRELOAD=", "FAKE_"});
    if (!o.preload.empty())
        env.push_back("LD_PRELOAD=" + o.preload);
    return env;
}

// In the child: standard input and output to /dev/null, then exec.
[[noreturn]] void exec_child(const options &o, std::vector<std::string> &env)
{
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    close(null_fd);
    execve(o.command[0], o.command.data(), envp.data());
    perror(o.command[0]);
    _exit(127);
}

int wait_exit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

int startup(const options &o)
{
    auto env = child_environment(o);
    auto *stamp = static_cast<volatile int64_t *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    std::vector<double> us;
    for (long r = 0; r < o.runs; r++) {
        *stamp = 0;
        pid_t pid = fork();
        if (pid == 0) {
            *stamp = now_ns();
            exec_child(o, env);
        }
        int fd;
        int64_t deadline = now_ns() + 10000000000;
        while ((fd = try_connect()) < 0 && now_ns() < deadline)
            sched_yield();
        int64_t connected = now_ns();
        if (fd < 0) {
            fprintf(stderr, "startup: the server never listened\n");
            kill(pid, SIGKILL);
            wait_exit(pid);
            return 1;
        }
        close(fd);
        wait_exit(pid);
        us.push_back(double(connected - *stamp) / 1000);
    }
    printf("startup: %ld runs of %s\n", o.runs, o.command[0]);
    print_figure(o.label + ".startup.median_us", median(us));
    print_figure(o.label + ".startup.p90_us", quantile(us, 0.9));
    print_figure(o.label + ".startup.max_us", quantile(us, 1.0));
    return 0;
}

// One field of /proc/PID/status in KiB ("VmHWM", "RssAnon"), or -1.
long status_kib(pid_t pid, const char *field)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", int(pid));
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof(line), f))
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            kib = strtol(line + n + 1, nullptr, 10);
            break;
        }
    fclose(f);
    return kib;
}

struct memory_use {
    long peak_kib = -1;  // VmHWM: the peak of all resident memory
    long anon_kib = -1;  // RssAnon at exit: heap, stack and data written to
};

// One served connection; the memory read when the program exits.
memory_use run_once(const options &o, bool *ok)
{
    auto env = child_environment(o);
    pid_t pid = fork();
    if (pid == 0) {
        // Traced only to be stopped at its exit, while its memory is still there.
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        exec_child(o, env);
    }
    int status;
    waitpid(pid, &status, 0);  // the stop after exec
    ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           (void *)(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);

    // The client runs beside the tracer: a wrapper's own exec stops it too.
    int64_t t0 = now_ns();
    int fd = -1;
    bool sent = false;
    std::thread client([&] {
        fd = connect_client(60000);
        if (fd < 0) {
            kill(pid, SIGKILL);
            return;
        }
        std::string bytes;
        for (long i = 0; i < o.messages; i++)
            bytes += "a.";
        sent = send_all(fd, bytes.data(), bytes.size());
        shutdown(fd, SHUT_WR);
    });

    memory_use use;
    int code = -1;
    for (;;) {
        if (waitpid(pid, &status, 0) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        int sig = WSTOPSIG(status);
        if (sig == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXIT) {
            use.peak_kib = status_kib(pid, "VmHWM");
            use.anon_kib = status_kib(pid, "RssAnon");
            sig = 0;
        } else if (sig == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXEC) {
            sig = 0;
        }
        ptrace(PTRACE_CONT, pid, nullptr, (void *)(long)sig);
    }
    client.join();
    if (fd < 0)
        fprintf(stderr, "run: the server never listened\n");
    else
        close(fd);
    double seconds = double(now_ns() - t0) / 1e9;
    printf("run: %ld messages to %s: %s, exit status %d, %.3f s\n", o.messages, o.command[0],
           sent ? "sent" : "send failed", code, seconds);
    *ok = sent && code == 0;
    return use;
}

// Resident memory differs a little from run to run with the address-space
// layout, so each figure is the median of several runs.
int run(const options &o)
{
    std::vector<double> peaks, anons;
    bool all_ok = true;
    for (long r = 0; r < o.runs; r++) {
        bool ok = false;
        memory_use use = run_once(o, &ok);
        peaks.push_back(double(use.peak_kib));
        anons.push_back(double(use.anon_kib));
        all_ok = all_ok && ok;
    }
    std::string prefix = o.label + ".run" + std::to_string(o.messages);
    print_figure(prefix + ".peak_rss_kib", median(peaks));
    print_figure(prefix + ".peak_rss_max_kib", quantile(peaks, 1.0));
    print_figure(prefix + ".anon_kib", median(anons));
    print_figure(prefix + ".runs", double(o.runs));
    return all_ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || (strcmp(argv[1], "startup") != 0 && strcmp(argv[1], "run") != 0)) {
        fprintf(stderr, "usage: server_bench startup|run [options] -- COMMAND...\n");
        return 2;
    }
    options o = parse(argc, argv);
    if (o.runs == 0)
        o.runs = strcmp(argv[1], "startup") == 0 ? 50 : 1;
    if (o.command.size() < 2) {
        fprintf(stderr, "server_bench: no command after --\n");
        return 2;
    }
    std::string why = enter_private_network();
    if (!why.empty()) {
        fprintf(stderr, "server_bench: %s\n", why.c_str());
        return 1;
    }
    return strcmp(argv[1], "startup") == 0 ? startup(o) : run(o);
}
