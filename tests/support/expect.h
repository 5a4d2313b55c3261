// What the device must receive: set-up, bursts and release, as checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/uinput_log.h"

struct expected_key {
    uint16_t code;
    int repeats;
};
// The key table as users know it, written out independently of the product.
expected_key key_for(unsigned char first_byte);

// The 1116-byte device description the node must receive.
std::string expected_description();

// Each check starts at records[pos], and on success moves pos past what it read.
// The peeks at a connection's first bytes that a run makes before its
// keyboard, when bytes wait: none consumes anything.
testing::AssertionResult expect_look_before_keyboard(const std::vector<log_record> &records, size_t &pos);
// The keyboard's set-up, after the look before it.
testing::AssertionResult expect_setup(const std::vector<log_record> &records, size_t &pos);
testing::AssertionResult expect_burst(const std::vector<log_record> &records, size_t &pos,
                                      unsigned char first_byte);
testing::AssertionResult expect_release(const std::vector<log_record> &records, size_t &pos);
// A receive record: length 2, MSG_WAITALL, and the given result and bytes.
testing::AssertionResult expect_recv(const std::vector<log_record> &records, size_t &pos,
                                     int64_t result, const std::string &bytes = "");

// The consumer wait's figures, read from the product's source by the build.
constexpr int consumer_settle_ms = QUARVEL_CONSUMER_SETTLE_MS;
constexpr int udev_wait_limit_ms = QUARVEL_UDEV_WAIT_LIMIT_MS;
constexpr int udev_poll_ms = QUARVEL_UDEV_POLL_MS;
constexpr int consumer_open_limit_ms = QUARVEL_CONSUMER_OPEN_LIMIT_MS;
constexpr int udev_settle_factor = QUARVEL_UDEV_SETTLE_FACTOR;
constexpr int cpu_wait_stretch = QUARVEL_CPU_WAIT_STRETCH;
// How long a burst holds its key down after the last auto-repeat.
constexpr int burst_hold_ms = QUARVEL_KEY_DOWN_HOLD_MS;

// What the wait for consumers did: the stand-in's time when it ended (from
// the creation; -1 when it never watched for opens), and how many of its
// polls a consumer's open ended.
struct consumer_wait {
    int64_t ended_us = -1;
    int polls_opened = 0;
};

// The wait between the creation and the first receive, in the machine the
// stand-in shows (its FAKE_UINPUT_UDEV; "" for no FAKE_UINPUT_ROOT at all):
// the watch on /dev/input, what it looks at, each pause for udev, then the
// polls of the watch.
testing::AssertionResult expect_consumer_wait(const std::vector<log_record> &records, size_t &pos,
                                              const std::string &udev = "",
                                              consumer_wait *seen = nullptr);
// A pause record of the given length.
testing::AssertionResult expect_pause(const std::vector<log_record> &records, size_t &pos, int ms);

// The whole log of a served run: set-up, the wait for consumers, each
// message and its burst, the end of stream, the release.
testing::AssertionResult expect_served(const std::vector<log_record> &records,
                                       const std::vector<std::string> &messages);
// The messages a run received, in order.
std::vector<std::string> received(const std::vector<log_record> &records);

// Counts records of one kind.
size_t count_kind(const std::vector<log_record> &records, uint32_t kind);
