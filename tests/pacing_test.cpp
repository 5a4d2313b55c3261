// What the wait for consumers reads, from the texts and events themselves:
// /proc/pressure/cpu, a node's sysfs "dev", and the watch's inotify events.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/inotify.h>

#include <string>
#include <vector>

#include "keyboard/pacing.h"

namespace {

TEST(pacing, pressure_line_gives_the_some_lines_total)
{
    const struct {
        const char *text;
        long long total;
    } cases[] = {
        {"some avg10=0.00 avg60=0.00 avg300=0.00 total=12345\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=99\n",
         12345},
        {"some avg10=81.25 avg60=40.10 avg300=9.00 total=0\n", 0},
        // The largest count a 64-bit total can hold, and no line end.
        {"some avg10=0.00 avg60=0.00 avg300=0.00 total=9223372036854775807", 9223372036854775807LL},
        // Only the first line counts, and it must be the "some" one.
        {"full avg10=0.00 avg60=0.00 avg300=0.00 total=5\n", -1},
        {"some avg10=0.00 avg60=0.00 avg300=0.00\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=7\n", -1},
        {"somewhere total=3\n", -1},
        {"some avg10=0.00 total=\n42\n", -1},
        {"some avg10=0.00 total=x1\n", -1},
        {"some avg10=0.00 total=-4\n", -1},
        {"some avg10=0.00 total=9223372036854775808\n", -1},
        {"some avg10=0.00 avg60=0.00 avg300=0.00 total\n", -1},
        {"\n", -1},
        {"", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pressure_total_us(c.text), c.total) << '"' << c.text << '"';
}

TEST(pacing, sysfs_dev_gives_major_and_minor)
{
    const struct {
        std::string text;
        bool ok;
        unsigned major, minor;
    } cases[] = {
        {"13:67\n", true, 13, 67},
        {"13:67", true, 13, 67},
        {"13:64\n\n", true, 13, 64},
        {std::string("13:65\n\0", 7), true, 13, 65},
        {"254:1048575\n", true, 254, 1048575},
        {"4294967295:0\n", true, 4294967295u, 0},
        {"4294967296:0\n", false, 0, 0},
        {"1367\n", false, 0, 0},
        {":67\n", false, 0, 0},
        {"13:\n", false, 0, 0},
        {"13:67:1\n", false, 0, 0},
        {"13: 67\n", false, 0, 0},
        {"13:67 \n", false, 0, 0},
        {"-13:67\n", false, 0, 0},
        {"a:b\n", false, 0, 0},
        {"\n", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto &c : cases) {
        unsigned major = 7, minor = 7;
        const bool ok = parse_dev_number(c.text.data(), c.text.size(), &major, &minor);
        EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
        if (c.ok && ok) {
            EXPECT_EQ(major, c.major) << '"' << c.text << '"';
            EXPECT_EQ(minor, c.minor) << '"' << c.text << '"';
        }
        if (!c.ok) {
            // A text that is not a number leaves the results alone.
            EXPECT_EQ(major, 7u) << '"' << c.text << '"';
            EXPECT_EQ(minor, 7u) << '"' << c.text << '"';
        }
    }
}

constexpr int input_wd = 1;
constexpr int record_wd = 2;
const watch_target target = {input_wd, record_wd, "event3", "c13:67"};

struct event {
    int wd;
    uint32_t mask;
    const char *name; // nullptr: an event about the watched folder itself
};

// The events as the kernel lays them out in one read: each name padded
// with zero bytes to a multiple of 16.
std::vector<char> laid_out(const std::vector<event> &events)
{
    std::vector<char> bytes;
    for (const event &e : events) {
        const size_t len = e.name ? (strlen(e.name) / 16 + 1) * 16 : 0;
        struct inotify_event header = {};
        header.wd = e.wd;
        header.mask = e.mask;
        header.len = (uint32_t)len;
        const size_t at = bytes.size();
        bytes.resize(at + sizeof(header) + len, '\0');
        memcpy(bytes.data() + at, &header, sizeof(header));
        if (e.name)
            memcpy(bytes.data() + at + sizeof(header), e.name, strlen(e.name));
    }
    return bytes;
}

TEST(pacing, watch_event_is_an_open_of_the_node_or_udevs_record_of_it)
{
    const struct {
        event e;
        watch_event what;
    } cases[] = {
        {{input_wd, IN_OPEN, "event3"}, watch_event::node_open},
        {{input_wd, IN_OPEN, "event31"}, watch_event::other},
        {{input_wd, IN_OPEN, "event"}, watch_event::other},
        {{input_wd, IN_OPEN, "mouse0"}, watch_event::other},
        {{input_wd, IN_OPEN, nullptr}, watch_event::other},
        {{input_wd, IN_CLOSE_NOWRITE, "event3"}, watch_event::other},
        // The node's name in the records' folder, or the record's in /dev/input.
        {{record_wd, IN_OPEN, "event3"}, watch_event::other},
        {{input_wd, IN_OPEN, "c13:67"}, watch_event::other},
        {{record_wd, IN_MOVED_TO, "c13:67"}, watch_event::record},
        {{record_wd, IN_CREATE, "c13:67"}, watch_event::record},
        {{record_wd, IN_MOVED_TO, "c13:6"}, watch_event::other},
        {{record_wd, IN_MOVED_TO, "c13:670"}, watch_event::other},
        {{record_wd, IN_CREATE, ".#c13:67abc"}, watch_event::other},
        {{record_wd, IN_MOVED_TO, nullptr}, watch_event::other},
        {{3, IN_OPEN, "event3"}, watch_event::other},
        {{-1, IN_Q_OVERFLOW, nullptr}, watch_event::overflow},
    };
    for (const auto &c : cases) {
        const std::vector<char> bytes = laid_out({c.e});
        struct inotify_event header;
        memcpy(&header, bytes.data(), sizeof(header));
        EXPECT_EQ(classify_watch_event(target, header.wd, header.mask, bytes.data() + sizeof(header), header.len),
                  c.what)
            << "wd " << c.e.wd << " mask " << std::hex << c.e.mask << " name " << (c.e.name ? c.e.name : "(none)");
    }
}

TEST(pacing, watch_events_count_opens_of_the_node_only_once_the_record_is_there)
{
    const event open_node = {input_wd, IN_OPEN, "event3"};
    const event open_other = {input_wd, IN_OPEN, "event4"};
    const event record = {record_wd, IN_MOVED_TO, "c13:67"};
    const event other_record = {record_wd, IN_MOVED_TO, "c13:68"};
    const event overflow = {-1, IN_Q_OVERFLOW, nullptr};
    const struct {
        const char *name;
        bool counting;
        std::vector<event> events;
        bool opened, recorded, counting_after;
    } cases[] = {
        {"nothing read", false, {}, false, false, false},
        {"udev's worker opens before its record", false, {open_node}, false, false, false},
        {"the worker's open, then the record", false, {open_node, record}, false, true, true},
        {"the record, then a consumer's open", false, {record, open_node}, true, true, true},
        {"the worker, the record, a consumer", false, {open_node, record, open_node}, true, true, true},
        {"another node's record and opens", false, {other_record, open_other, open_node}, false, false, false},
        {"an open once counting", true, {open_node}, true, false, true},
        {"another node's open once counting", true, {open_other}, false, false, true},
        {"an overflow may hide an open", false, {overflow}, true, false, true},
    };
    for (const auto &c : cases) {
        const std::vector<char> bytes = laid_out(c.events);
        bool counting = c.counting;
        const watch_news news = take_watch_events(target, bytes.data(), bytes.size(), &counting);
        EXPECT_EQ(news.opened, c.opened) << c.name;
        EXPECT_EQ(news.recorded, c.recorded) << c.name;
        EXPECT_EQ(counting, c.counting_after) << c.name;
    }
}

TEST(pacing, watch_events_cut_short_are_not_read_past_the_end)
{
    // A read ends inside the second event's name: the first is taken, the
    // second not.
    const std::vector<char> bytes =
        laid_out({{record_wd, IN_MOVED_TO, "c13:67"}, {input_wd, IN_OPEN, "event3"}});
    bool counting = false;
    const watch_news news = take_watch_events(target, bytes.data(), bytes.size() - 1, &counting);
    EXPECT_TRUE(news.recorded);
    EXPECT_FALSE(news.opened);
    EXPECT_TRUE(counting);
}

} // namespace
