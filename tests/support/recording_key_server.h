// A key server of the tests' own on 127.0.0.1:8888 that can be stopped and
// started at any moment: it takes one client at a time, as the real one
// does, keeps every byte it receives with the time it arrived, and ends a
// client in order once that client ended its stream. No device behind it:
// it shows what reached the key server, and when. Or one that is broken:
// it listens and never accepts, or accepts and closes at once.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Microseconds on the monotonic clock, the clock the remote keeps too.
int64_t monotonic_us();

class recording_key_server {
public:
    struct received_byte {
        char byte;
        int64_t at_us;
    };
    struct client {
        int64_t accepted_us = 0;
        int64_t ended_us = -1;  // when its stream ended; -1 while it is open
        std::vector<received_byte> bytes;
    };
    // A key message: its two bytes, and when the second one arrived.
    struct message {
        std::string bytes;
        int64_t at_us;
    };

    enum class behaviour { serve, never_accept, accept_and_close };

    recording_key_server();  // down until started
    ~recording_key_server();
    // Listens from now on; false when the port cannot be had.
    bool start(behaviour b = behaviour::serve);
    // Stops listening and closes the client it holds (connects are refused).
    void stop();
    std::vector<client> clients();
    // Every whole message of every client, in order.
    std::vector<message> messages();

private:
    void loop();

    std::mutex mutex_;
    std::vector<client> clients_;
    std::atomic<int> wanted_{0};    // 1 up, 0 down, -1 end the thread
    std::atomic<int> listening_{0};
    std::atomic<behaviour> behaviour_{behaviour::serve};
    std::thread thread_;
};
