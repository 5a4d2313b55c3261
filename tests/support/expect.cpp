#include "support/expect.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/inotify.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>

expected_key key_for(unsigned char first_byte)
{
    static const std::map<unsigned char, uint16_t> letters = {
        {'a', 30}, {'b', 0},  {'c', 103}, {'d', 32}, {'e', 18}, {'f', 33},  {'g', 34},
        {'h', 35}, {'i', 23}, {'j', 36},  {'k', 28}, {'l', 57}, {'m', 0},   {'n', 0},
        {'o', 24}, {'p', 25}, {'q', 16},  {'r', 19}, {'s', 31}, {'t', 20},  {'u', 22},
        {'v', 108}, {'w', 17}, {'x', 106}, {'y', 21}, {'z', 105},
    };
    if (first_byte == '0')
        return {28, 10000};
    auto it = letters.find(first_byte);
    return {it == letters.end() ? uint16_t(0) : it->second, 1000};
}

std::string expected_description()
{
    std::string d(1116, '\0');
    memcpy(&d[0], "Quarvel Joystick", 16);
    d[80] = 3;  // bustype, 16-bit little-endian
    d[86] = 4;  // version
    return d;
}

static testing::AssertionResult at(const std::vector<log_record> &records, size_t pos,
                                   const char *what)
{
    auto f = testing::AssertionFailure() << "record " << pos << ": expected " << what << ", found ";
    if (pos >= records.size())
        return f << "end of log";
    return f << describe(records[pos]);
}

static bool is_ioctl(const log_record &r, unsigned long request, int64_t arg)
{
    return r.kind == FAKE_IOCTL && uint64_t(r.values[1]) == request &&
           (request == UI_DEV_CREATE || request == UI_DEV_DESTROY || r.values[2] == arg);
}

testing::AssertionResult expect_look_before_keyboard(const std::vector<log_record> &records, size_t &pos)
{
    for (; pos < records.size() && records[pos].kind == FAKE_RECV; pos++) {
        const log_record &r = records[pos];
        if (r.values[1] != (MSG_PEEK | MSG_DONTWAIT) || r.values[0] < 1 || r.values[0] > 8 || r.values[2] < 1 ||
            r.values[2] > r.values[0])
            return at(records, pos, "a peek at the connection's first bytes, before the keyboard");
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult expect_setup(const std::vector<log_record> &records, size_t &pos)
{
    size_t p = pos;
    testing::AssertionResult looked = expect_look_before_keyboard(records, p);
    if (!looked)
        return looked;
    // The watches for the consumers' opens and udev's records come first
    // (expect_consumer_wait checks them).
    while (p < records.size() && records[p].kind == FAKE_WATCH)
        p++;
    if (p >= records.size() || records[p].kind != FAKE_OPEN || records[p].bytes != "/dev/uinput" ||
        records[p].values[0] != (O_WRONLY | O_NONBLOCK))
        return at(records, p, "open of /dev/uinput, write-only and non-blocking");
    const int64_t fd = records[p].values[1];
    p++;

    std::vector<std::pair<unsigned long, int64_t>> requests = {
        {UI_SET_EVBIT, EV_MSC}, {UI_SET_EVBIT, EV_KEY}, {UI_SET_EVBIT, EV_REL},
        {UI_SET_EVBIT, EV_REP}};
    for (int code = 0; code <= 255; code++)
        requests.push_back({UI_SET_KEYBIT, code});
    requests.push_back({UI_SET_MSCBIT, MSC_SCAN});
    for (size_t i = 0; i < requests.size(); i++, p++) {
        if (p >= records.size() || !is_ioctl(records[p], requests[i].first, requests[i].second) ||
            records[p].values[0] != fd)
            return at(records, p, ("declaration request " + std::to_string(i + 1) + " of 261").c_str());
    }
    if (p >= records.size() || records[p].kind != FAKE_WRITE || records[p].bytes != expected_description())
        return at(records, p, "the 1116-byte description");
    p++;
    if (p >= records.size() || !is_ioctl(records[p], UI_DEV_CREATE, 0))
        return at(records, p, "UI_DEV_CREATE");
    pos = p + 1;
    return testing::AssertionSuccess();
}

testing::AssertionResult expect_burst(const std::vector<log_record> &records, size_t &pos,
                                      unsigned char first_byte)
{
    const expected_key key = key_for(first_byte);
    size_t p = pos;
    int64_t sec = 0, usec = 0, last_sec = -1;
    auto group = [&](const char *what) {
        if (p >= records.size() || records[p].kind != FAKE_CLOCK)
            return at(records, p, (std::string("a clock read before the ") + what).c_str());
        sec = records[p].values[0];
        usec = records[p].values[1];
        if (sec == last_sec)
            return at(records, p, "a new time stamp for each group");
        last_sec = sec;
        p++;
        return testing::AssertionSuccess();
    };
    auto ev = [&](uint16_t type, uint16_t code, int32_t value, const char *what) {
        if (p >= records.size() || records[p].kind != FAKE_WRITE)
            return at(records, p, what);
        auto e = decode_event(records[p].bytes);
        if (!e || e->type != type || e->code != code || e->value != value || e->sec != sec ||
            e->usec != usec)
            return at(records, p, (std::string(what) + " (type " + std::to_string(type) + ", code " +
                                   std::to_string(code) + ", value " + std::to_string(value) +
                                   ", stamp " + std::to_string(sec) + "." + std::to_string(usec) +
                                   ")").c_str());
        p++;
        return testing::AssertionSuccess();
    };
#define STEP(x) do { auto r_ = (x); if (!r_) return r_ << " (burst for byte " << int(first_byte) << ")"; } while (0)
    STEP(group("press"));
    STEP(ev(EV_MSC, MSC_SCAN, 32000, "scan event"));
    STEP(ev(EV_KEY, key.code, 1, "press"));
    STEP(ev(EV_SYN, SYN_REPORT, 0, "report"));
    for (int j = 1; j <= key.repeats; j++) {
        STEP(group("auto-repeat"));
        STEP(ev(EV_KEY, key.code, 2, "auto-repeat"));
        STEP(ev(EV_SYN, SYN_REPORT, 0, "report"));
    }
    // The key held down, for a reader that fell behind to see it.
    if (p >= records.size() || records[p].kind != FAKE_SLEEP || records[p].values[0] != burst_hold_ms * 1000)
        STEP(at(records, p, ("the hold of the key down, " + std::to_string(burst_hold_ms) + " ms").c_str()));
    while (p < records.size() && records[p].kind == FAKE_SLEEP && records[p].values[1] != 0)
        p++;  // cut short by a signal, and paused again
    p++;
    STEP(group("release"));
    STEP(ev(EV_MSC, MSC_SCAN, 32000, "scan event"));
    STEP(ev(EV_KEY, key.code, 0, "release"));
    STEP(ev(EV_SYN, SYN_REPORT, 0, "report"));
#undef STEP
    pos = p;
    return testing::AssertionSuccess();
}

testing::AssertionResult expect_release(const std::vector<log_record> &records, size_t &pos)
{
    size_t p = pos;
    if (p >= records.size() || !is_ioctl(records[p], UI_DEV_DESTROY, 0))
        return at(records, p, "UI_DEV_DESTROY");
    const int64_t fd = records[p].values[0];
    p++;
    if (p >= records.size() || records[p].kind != FAKE_CLOSE || records[p].values[0] != fd)
        return at(records, p, "the close of the node");
    pos = p + 1;
    return testing::AssertionSuccess();
}

testing::AssertionResult expect_recv(const std::vector<log_record> &records, size_t &pos,
                                     int64_t result, const std::string &bytes)
{
    const log_record *r = pos < records.size() ? &records[pos] : nullptr;
    if (!r || r->kind != FAKE_RECV || r->values[0] != 2 || r->values[1] != MSG_WAITALL ||
        r->values[2] != result || r->bytes != bytes)
        return at(records, pos, ("a receive of 2 bytes with MSG_WAITALL returning " +
                                 std::to_string(result)).c_str());
    pos++;
    return testing::AssertionSuccess();
}

testing::AssertionResult expect_pause(const std::vector<log_record> &records, size_t &pos, int ms)
{
    if (pos >= records.size() || records[pos].kind != FAKE_SLEEP || records[pos].values[0] != ms * 1000 ||
        records[pos].values[1] != 0)
        return at(records, pos, ("a pause of " + std::to_string(ms) + " ms").c_str());
    pos++;
    return testing::AssertionSuccess();
}

static testing::AssertionResult expect_look(const std::vector<log_record> &records, size_t &pos,
                                            const std::string &path, int64_t result)
{
    if (pos >= records.size() || records[pos].kind != FAKE_STAT || records[pos].bytes != path ||
        records[pos].values[0] != result)
        return at(records, pos, ("a look at " + path + " answering " + std::to_string(result)).c_str());
    pos++;
    return testing::AssertionSuccess();
}

testing::AssertionResult expect_consumer_wait(const std::vector<log_record> &records, size_t &pos,
                                              const std::string &udev, consumer_wait *seen)
{
    const std::string record = "/run/udev/data/c13:67";
    size_t p = pos;
#define STEP(x) do { auto r_ = (x); if (!r_) return r_ << " (consumer wait, udev " << (udev.empty() ? "absent" : udev) << ")"; } while (0)
    const bool running = !udev.empty() && udev != "none";
    // /dev/input is there wherever the device has an event node.
    const bool folder = !udev.empty() && udev != "no_node";
    // The watch was set before the set-up: the log's first record after
    // the look at the connection's first bytes.
    size_t w0 = 0;
    if (!expect_look_before_keyboard(records, w0))
        return at(records, w0, "the look before the keyboard");
    if (w0 >= records.size() || records[w0].kind != FAKE_WATCH || records[w0].bytes != "/dev/input" ||
        records[w0].values[0] != IN_OPEN || (folder ? records[w0].values[1] < 0 : records[w0].values[1] != -ENOENT))
        return at(records, w0, folder ? "a watch on /dev/input for opens" : "a watch on /dev/input that finds no folder");
    // Then one on udev's records, which only a machine with udev has.
    const size_t w1 = w0 + 1;
    if (records.size() <= w1 || records[w1].kind != FAKE_WATCH || records[w1].bytes != "/run/udev/data" ||
        records[w1].values[0] != (IN_MOVED_TO | IN_CREATE) ||
        (running ? records[w1].values[1] < 0 : records[w1].values[1] != -ENOENT))
        return at(records, w1, running ? "a watch on /run/udev/data for records"
                                             : "a watch on /run/udev/data that finds no folder");
    STEP(expect_look(records, p, "/run/udev/control", running ? 0 : -ENOENT));
    if (p >= records.size() || records[p].kind != FAKE_IOCTL ||
        uint64_t(records[p].values[1]) != UI_GET_SYSNAME(31) || records[p].values[3] != 0)
        return at(records, p, "UI_GET_SYSNAME answered");
    p++;
    consumer_wait w;
    if (folder) {
        if (running) {
            STEP(expect_look(records, p, "/dev/input/event3", 0));
            int before = udev_wait_limit_ms / udev_poll_ms;  // polls that find nothing new
            bool appears = false;
            if (udev.rfind("after:", 0) == 0 || udev.rfind("stale:", 0) == 0) {
                before = std::stoi(udev.substr(6));
                appears = true;
            }
            const int64_t missing = udev.rfind("stale:", 0) == 0 ? 0 : -ENOENT;
            for (int i = 0; i < before; i++) {
                STEP(expect_look(records, p, record, missing));
                STEP(expect_pause(records, p, udev_poll_ms));
            }
            STEP(expect_look(records, p, record, appears ? 0 : missing));
        }
        if (p >= records.size() || records[p].kind != FAKE_POLL)
            return at(records, p, "a poll of the watch");
        for (; p < records.size() && records[p].kind == FAKE_POLL; p++) {
            if (records[p].values[1] < 0 || records[p].values[0] <= 0)
                return at(records, p, "a poll of the watch that a time-out or an open ends");
            w.polls_opened += records[p].values[1] > 0;
            w.ended_us = records[p].values[2];
        }
    }
#undef STEP
    if (seen)
        *seen = w;
    pos = p;
    return testing::AssertionSuccess();
}

testing::AssertionResult expect_served(const std::vector<log_record> &records,
                                       const std::vector<std::string> &messages)
{
    size_t pos = 0;
    testing::AssertionResult ok = expect_setup(records, pos);
    if (ok)
        ok = expect_consumer_wait(records, pos);
    for (size_t i = 0; ok && i < messages.size(); i++) {
        ok = expect_recv(records, pos, 2, messages[i]);
        if (ok)
            ok = expect_burst(records, pos, messages[i][0]);
    }
    if (ok)
        ok = expect_recv(records, pos, 0);
    if (ok)
        ok = expect_release(records, pos);
    if (ok && pos != records.size())
        ok = testing::AssertionFailure() << "unexpected " << describe(records[pos]);
    return ok;
}

std::vector<std::string> received(const std::vector<log_record> &records)
{
    std::vector<std::string> m;
    for (auto &r : records)
        if (r.kind == FAKE_RECV && r.values[2] > 0 && !(r.values[1] & MSG_PEEK))
            m.push_back(r.bytes);
    return m;
}

size_t count_kind(const std::vector<log_record> &records, uint32_t kind)
{
    size_t n = 0;
    for (auto &r : records)
        n += r.kind == kind;
    return n;
}
