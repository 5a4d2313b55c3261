// The virtual keyboard against the stand-in node, linked into this process.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "keyboard/device.h"
#include "keyboard/keys.h"
#include "support/expect.h"

namespace {

class keyboard : public testing::Test {
protected:
    void use(const char *mode)
    {
        if (log_)
            fclose(log_);
        log_ = tmpfile();
        ASSERT_NE(log_, nullptr);
        setenv("FAKE_UINPUT_LOG_FD", std::to_string(fileno(log_)).c_str(), 1);
        setenv("FAKE_UINPUT_MODE", mode, 1);
        fake_uinput_reload();
        uinp_fd = -1;
    }
    void SetUp() override { use("ok"); }
    void TearDown() override
    {
        fake_uinput_reload();
        unsetenv("FAKE_UINPUT_LOG_FD");
        if (log_)
            fclose(log_);
    }

    std::vector<log_record> records()
    {
        fake_uinput_flush();
        std::string stream;
        char buf[1 << 16];
        ssize_t n;
        off_t off = 0;
        while ((n = pread(fileno(log_), buf, sizeof(buf), off)) > 0) {
            stream.append(buf, n);
            off += n;
        }
        return parse_log(stream);
    }

    // Set-up that must succeed, with its records skipped.
    size_t created_device()
    {
        testing::internal::CaptureStdout();
        EXPECT_EQ(setup_uinput_device(), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        auto r = records();
        size_t pos = 0;
        EXPECT_TRUE(expect_setup(r, pos));
        return pos;
    }

    FILE *log_ = nullptr;
};

TEST_F(keyboard, setup_declares_and_creates_the_device_then_release_destroys_before_close)
{
    size_t pos = created_device();
    auto r = records();
    ASSERT_EQ(pos, r.size()) << "nothing after the creation request";
    EXPECT_EQ(uinp_fd, r[0].values[1]);
    EXPECT_EQ(count_kind(r, FAKE_IOCTL), 262u);

    testing::internal::CaptureStdout();
    release_uinput_device();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    r = records();
    EXPECT_TRUE(expect_release(r, pos));
    EXPECT_EQ(pos, r.size());
}

TEST_F(keyboard, node_on_descriptor_zero_is_a_device_like_any_other)
{
    testing::internal::CaptureStdout();
    const int saved_stdin = dup(0);
    close(0);
    const int result = setup_uinput_device();
    dup2(saved_stdin, 0);
    close(saved_stdin);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result, 1);
    auto r = records();
    size_t pos = 0;
    EXPECT_TRUE(expect_setup(r, pos));
    EXPECT_EQ(r[0].values[1], 0) << "the node was expected on descriptor 0";
    EXPECT_EQ(uinp_fd, 0);
}

struct setup_failure {
    const char *mode;
    const char *output;
    size_t records;        // what the node received
    bool left_open;        // the descriptor stays in uinp_fd
};

void PrintTo(const setup_failure &c, std::ostream *os)
{
    *os << c.mode;
}

class keyboard_setup_failure : public keyboard,
                               public testing::WithParamInterface<setup_failure> {};

TEST_P(keyboard_setup_failure, prints_its_message_and_returns_minus_one)
{
    const setup_failure &c = GetParam();
    use(c.mode);
    testing::internal::CaptureStdout();
    EXPECT_EQ(setup_uinput_device(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
    auto r = records();
    ASSERT_EQ(r.size(), c.records);
    if (c.left_open) {
        size_t pos = 0;
        EXPECT_TRUE(expect_setup(r, pos));  // the whole description, then the refused create
        EXPECT_EQ(r.back().values[3], -1);
        EXPECT_EQ(uinp_fd, r[0].values[1]);
        EXPECT_EQ(count_kind(r, FAKE_CLOSE), 0u);
    } else {
        EXPECT_EQ(uinp_fd, -1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    modes, keyboard_setup_failure,
    testing::Values(setup_failure{"missing", "Unable to open /dev/uinput\n", 1, false},
                    setup_failure{"denied", "Unable to open /dev/uinput\n", 1, false},
                    setup_failure{"create_fail", "Unable to create UINPUT device.", 264, true}),
    [](const auto &info) { return std::string(info.param.mode); });

TEST_F(keyboard, key_table_for_every_first_byte)
{
    for (int b = 0; b < 256; b++) {
        key_choice k = choose_key(static_cast<unsigned char>(b));
        expected_key e = key_for(static_cast<unsigned char>(b));
        EXPECT_EQ(k.code, e.code) << "byte " << b;
        EXPECT_EQ(k.repeats, e.repeats) << "byte " << b;
    }
}

// Every first byte yields its whole burst: events, order, values, one clock
// read per group and one shared stamp inside each group.
TEST_F(keyboard, burst_for_every_first_byte)
{
    size_t pos = created_device();
    for (int b = 0; b < 256; b++) {
        const unsigned char message[2] = {static_cast<unsigned char>(b), 'x'};
        send_key(message);
    }
    auto r = records();
    for (int b = 0; b < 256; b++)
        ASSERT_TRUE(expect_burst(r, pos, static_cast<unsigned char>(b)));
    EXPECT_EQ(pos, r.size());
}

TEST_F(keyboard, burst_sizes_and_clock_reads)
{
    struct { unsigned char byte; size_t writes, clock_reads; } cases[] = {
        {'a', 2006, 1002}, {'k', 2006, 1002}, {'0', 20006, 10002}, {0xFF, 2006, 1002}};
    for (auto &c : cases) {
        use("ok");
        created_device();
        size_t before = records().size();
        const unsigned char message[1] = {c.byte};  // only the first byte is read
        send_key(message);
        auto r = records();
        std::vector<log_record> burst(r.begin() + before, r.end());
        EXPECT_EQ(count_kind(burst, FAKE_WRITE), c.writes) << "byte " << int(c.byte);
        EXPECT_EQ(count_kind(burst, FAKE_CLOCK), c.clock_reads) << "byte " << int(c.byte);
        for (auto &w : burst) {
            if (w.kind == FAKE_WRITE) {
                ASSERT_EQ(w.bytes.size(), target_event_size()) << "one record per write";
            }
        }
    }
}

TEST_F(keyboard, failed_writes_change_nothing_in_the_burst)
{
    use("write_fail");
    size_t pos = created_device();
    const unsigned char long_press[2] = {'0', '0'}, ordinary[2] = {'z', 0};
    send_key(long_press);
    send_key(ordinary);
    auto r = records();
    EXPECT_TRUE(expect_burst(r, pos, '0'));
    EXPECT_TRUE(expect_burst(r, pos, 'z'));
    EXPECT_EQ(pos, r.size());
}

}  // namespace
