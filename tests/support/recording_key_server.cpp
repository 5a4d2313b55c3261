#include "support/recording_key_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int64_t monotonic_us()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

recording_key_server::recording_key_server()
{
    thread_ = std::thread([this] { loop(); });
}

recording_key_server::~recording_key_server()
{
    wanted_ = -1;
    thread_.join();
}

bool recording_key_server::start(behaviour b)
{
    behaviour_ = b;
    wanted_ = 1;
    for (int k = 0; k < 2000 && listening_ == 0; k++)
        usleep(1000);
    return listening_ == 1;
}

void recording_key_server::stop()
{
    wanted_ = 0;
    while (listening_ != 0)
        usleep(1000);
}

std::vector<recording_key_server::client> recording_key_server::clients()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_;
}

std::vector<recording_key_server::message> recording_key_server::messages()
{
    std::vector<message> all;
    for (auto &c : clients())
        for (size_t k = 0; k + 1 < c.bytes.size(); k += 2)
            all.push_back({std::string{c.bytes[k].byte, c.bytes[k + 1].byte}, c.bytes[k + 1].at_us});
    return all;
}

// The one thread that owns the sockets; the others only say what they want.
void recording_key_server::loop()
{
    int listener = -1, peer = -1;
    auto end_peer = [&] {
        if (peer < 0)
            return;
        close(peer);
        peer = -1;
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.back().ended_us = monotonic_us();
    };
    for (;;) {
        int want = wanted_;
        if (want != 1 && listener >= 0) {
            end_peer();
            close(listener);
            listener = -1;
            listening_ = 0;
        }
        if (want < 0)
            return;
        if (want == 1 && listener < 0) {
            listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            struct sockaddr_in a;
            memset(&a, 0, sizeof(a));
            a.sin_family = AF_INET;
            a.sin_port = htons(8888);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(listener, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(listener, 1) != 0) {
                close(listener);
                listener = -1;
                listening_ = -1;
                wanted_ = 0;
                continue;
            }
            listening_ = 1;
        }
        struct pollfd p = {peer >= 0 ? peer : listener, POLLIN, 0};
        if (p.fd < 0 || (peer < 0 && behaviour_ == behaviour::never_accept)) {
            usleep(1000);
            continue;
        }
        if (poll(&p, 1, 1) <= 0)
            continue;
        int64_t now = monotonic_us();
        if (peer < 0) {
            peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer >= 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                clients_.push_back({now, -1, {}});
            }
            if (behaviour_ == behaviour::accept_and_close)
                end_peer();
            continue;
        }
        char buf[256];
        ssize_t n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (ssize_t k = 0; k < n; k++)
                clients_.back().bytes.push_back({buf[k], now});
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            end_peer();
        }
    }
}
