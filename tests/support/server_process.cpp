#include "support/server_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

static std::string env_or(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    // An empty variable counts as unset, so the fallback is used.
    return v && *v ? v : fallback;
}

server_process::server_process(server_options options) : options_(std::move(options)) {}

server_process::~server_process()
{
    // wait() reaps the child and joins the reader, which uses this object's members and so must
    // end before they do. Then the folder can go, with no process of this run left to use it.
    if (pid > 0 && !exited_) {
        kill(pid, SIGKILL);
        wait();
    }
    if (reader_.joinable())
        reader_.join();
    if (!root_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
}

bool server_process::start()
{
    out_fd_ = memfd_create("server-stdout", 0);
    err_fd_ = memfd_create("server-stderr", 0);
    int log_pipe[2];
    // Close-on-exec keeps the pipe out of other programs the test starts. A stray copy of the
    // write end would hold back the end of file that the reader waits for.
    if (out_fd_ < 0 || err_fd_ < 0 || pipe2(log_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot make the server's files: " << strerror(errno);
        return false;
    }
    log_read_ = log_pipe[0];

    std::vector<std::string> argv_s;
    std::istringstream launcher(env_or("QUARVEL_LAUNCHER", ""));
    // Splits the launcher on white space, so its words cannot contain spaces. Unset, it adds
    // nothing, and the server is argv[0].
    for (std::string word; launcher >> word;)
        argv_s.push_back(word);
    argv_s.push_back(env_or("QUARVEL_SERVER", QUARVEL_SERVER_PATH));

    // The runner's own values go first, so that the entries added below are the only ones with
    // their names. "LISTEN_" covers LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES.
    std::vector<std::string> env_s = environment_without({"FAKE_", "LD_PRELOAD=", "LISTEN_", "NOTIFY_SOCKET="});
    env_s.push_back("LD_PRELOAD=" + env_or("QUARVEL_STAND_IN", QUARVEL_STAND_IN_PATH));
    const bool handing = !options_.handed.empty();
    // Must agree with the descriptor that the pipe is given below: 3 as a rule, or 9 when handed
    // descriptors take the numbers from 3 on.
    env_s.push_back(handing ? "FAKE_UINPUT_LOG_FD=9" : "FAKE_UINPUT_LOG_FD=3");
    env_s.push_back("FAKE_UINPUT_MODE=" + options_.mode);
    if (!options_.signal.empty())
        env_s.push_back("FAKE_UINPUT_SIGNAL=" + options_.signal);
    if (options_.refuse_socket)
        env_s.push_back("FAKE_SOCKET_FAIL=1");
    if (!options_.udev.empty()) {
        char folder[] = "/tmp/quarvel-machine.XXXXXX";
        if (!mkdtemp(folder)) {
            ADD_FAILURE() << "cannot make the stand-in's folder: " << strerror(errno);
            return false;
        }
        root_ = folder;
        env_s.push_back("FAKE_UINPUT_ROOT=" + root_);
        env_s.push_back("FAKE_UINPUT_UDEV=" + options_.udev);
        if (!options_.opens.empty())
            env_s.push_back("FAKE_UINPUT_OPENS=" + options_.opens);
        if (options_.pressure >= 0)
            env_s.push_back("FAKE_UINPUT_PRESSURE=" + std::to_string(options_.pressure));
    }
    // gcc's dynamic sanitizer runtime would refuse to follow the stand-in.
    env_s.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");

    spawn_files files = {options_.stdin_fd, out_fd_, err_fd_, log_pipe[1]};
    spawn_more_files more;
    std::vector<int> copies;
    if (handing) {
        // As the service manager starts a run: the descriptors from fd 3 on,
        // named, with LISTEN_PID the run's own (a shell that execs it).
        env_s.push_back("LISTEN_FDS=" + std::to_string(options_.handed.size()));
        if (!options_.fdnames.empty())
            env_s.push_back("LISTEN_FDNAMES=" + options_.fdnames);
        if (!options_.listen_pid.empty())
            env_s.push_back("LISTEN_PID=" + options_.listen_pid);
        else {
            // The stand-in only in the run itself: a sanitizer's build of it
            // would not load into the shell.
            const std::string preload = "LD_PRELOAD=" + env_or("QUARVEL_STAND_IN", QUARVEL_STAND_IN_PATH);
            // Removes the entry added above by comparing the whole string, so both must be built
            // in the same way.
            std::erase(env_s, preload);
            // After -c the shell takes the next argument, the preload setting, as $0, and env
            // applies it to the command in "$@". Each exec keeps the pid, so $$ is also the
            // server's pid and the one that spawn_program() reports.
            argv_s.insert(argv_s.begin(),
                          {"/bin/sh", "-c", "export LISTEN_PID=$$; exec env \"$0\" \"$@\"", preload});
        }
        // Out of the way of the targets first, so that no dup2 overwrites a source.
        files.fd3 = -1;
        // Asks for a number of 100 or more, well above the targets 3 to 9. The copies close on
        // exec, while the duplicates made from them in the child stay open.
        copies.push_back(fcntl(log_pipe[1], F_DUPFD_CLOEXEC, 100));
        more.push_back({copies.back(), 9});
        for (size_t i = 0; i < options_.handed.size(); i++) {
            copies.push_back(fcntl(options_.handed[i], F_DUPFD_CLOEXEC, 100));
            // Two handed descriptors become 3 and 4. There is room for six, 3 to 8, before the
            // record stream at 9.
            more.push_back({copies.back(), 3 + int(i)});
        }
    }
    if (!options_.notify_socket.empty())
        env_s.push_back("NOTIFY_SOCKET=" + options_.notify_socket);
    if (options_.kept_fd >= 0)
        env_s.push_back("FAKE_UINPUT_KEPT=" + std::to_string(options_.kept_fd));

    pid_t started = -1;
    int rc = spawn_program(&started, argv_s, env_s, files, more);
    // The parent's write end and its copies must be closed, or the reader would never see the end
    // of file and wait() would hang on joining it.
    close(log_pipe[1]);
    for (int c : copies)
        close(c);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << argv_s[0] << ": " << strerror(rc);
        return false;
    }
    pid = started;

    reader_ = std::thread([this] {
        log_parser parser([this](log_record &&r) {
            if (options_.on_record) {
                // Called on the reader thread and without mutex_ held, so a consumer that shares
                // data with the test needs its own locking.
                options_.on_record(std::move(r));
                return;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back(std::move(r));
        });
        std::vector<char> buf(1 << 16);
        ssize_t n;
        // An interrupted read is tried again. A return of 0 ends the loop, once no process holds
        // the write end any more.
        while ((n = read(log_read_, buf.data(), buf.size())) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                parser.feed(buf.data(), n);
        close(log_read_);
    });
    return true;
}

std::vector<log_record> server_process::records()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

bool server_process::wait_for(const std::function<bool(const std::vector<log_record> &)> &pred,
                              int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Runs with mutex_ held, so pred must not call records(), which takes the same lock.
            // When on_record is set the list stays empty.
            if (pred(records_))
                return true;
        }
        usleep(2000);
    }
    return false;
}

void server_process::send_signal(int sig)
{
    // After wait() has reaped the child its pid may be in use again, so nothing is sent.
    if (pid > 0 && !exited_)
        kill(pid, sig);
}

std::string read_whole(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // The descriptor shares its file offset with the child's. pread() leaves that offset alone, so
    // reading while the child still runs does not move the place where it writes next.
    while ((n = pread(fd, buf, sizeof(buf), off)) > 0) {
        s.append(buf, n);
        off += n;
    }
    return s;
}

int server_process::wait(int limit_s)
{
    if (pid <= 0)
        return -1;
    // The work below is done once; a later call returns the stored status.
    if (!exited_) {
        // A server that never ends is a failure, not a hung test run.
        if (limit_s <= 0)
            limit_s = atoi(env_or("QUARVEL_TEST_TIMEOUT", "200").c_str());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
        pid_t done;
        // waitpid() gives 0 while the child still runs; the pid or an error ends the loop.
        while ((done = waitpid(pid, &status_, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            usleep(1000);
        if (done == 0) {
            ADD_FAILURE() << "the server did not end within " << limit_s << " s; killed";
            kill(pid, SIGKILL);
            // The status is now that of a SIGKILL, which exit_code() turns into 128 + 9 = 137.
            waitpid(pid, &status_, 0);
        }
        exited_ = true;
        // Joined before returning, so that records() then holds all that the server wrote, up to
        // its last moment.
        if (reader_.joinable())
            reader_.join();
        out = read_whole(out_fd_);
        err = read_whole(err_fd_);
        close(out_fd_);
        close(err_fd_);
    }
    return status_;
}

int connect_once()
{
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8888);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, (struct sockaddr *)&addr, sizeof(addr)) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

int connect_client(int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // Makes a new socket for each attempt, as one whose connect() failed is not to be relied
        // on for another.
        int fd = connect_once();
        if (fd >= 0)
            return fd;
        usleep(2000);
    }
    ADD_FAILURE() << "the server never listened on port 8888";
    return -1;
}

void send_bytes(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // One call may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error here, where SIGPIPE would end the test program.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            ADD_FAILURE() << "send failed: " << strerror(errno);
            return;
        }
        done += n;
    }
}

int wait_with_silent_client(server_process &s, const std::string &sent)
{
    int fd = connect_client();
    send_bytes(fd, sent);
    const int status = s.wait(20);
    // Closed after the wait and not before, or the server could end because the client left.
    close(fd);
    return status;
}

void reset_connection(int fd)
{
    // Lingering switched on with a time of 0 makes close() drop unsent data and send a reset.
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
}

// An exit with 3 gives 3, and a death by SIGTERM gives 128 + 15 = 143. A status that is neither
// gives -1.
int exit_code(int wait_status)
{
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return -1;
}
