// quarvel-remote's keys under outages, end to end: the real remote in a
// private network namespace, in front of a key server of the test's own
// that is stopped and started at chosen moments and keeps the time every
// byte arrived. What the user would see: which keys were typed, how old
// each was when it arrived, and what the page was told.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/network_fixture.h"
#include "support/recording_key_server.h"
#include "support/remote_process.h"

namespace {

// How long a key may wait to be written, as the page's users are told.
constexpr int64_t key_wait_us = 3000000;
// What the machine may add around it: the test command runs these beside
// every other test and stage, and on a machine loaded 2.5 times over its
// cores the remote was seen to get no processor for 0.7 s (every answer
// of that time came at once, the taps on time). The faults this is there
// to catch are a second and more; the counts and the order need no slack.
constexpr int64_t slack_us = 1000000;

class remote_keys : public in_private_network {};

// Everything a page received, in order.
struct page_log {
    std::vector<std::pair<unsigned, std::string>> answers;  // "ID word"
    std::vector<int64_t> answered_us;                        // when each came
    std::vector<std::string> statuses;

    int64_t answered(unsigned id) const
    {
        for (size_t k = 0; k < answers.size(); k++)
            if (answers[k].first == id)
                return answered_us[k];
        return -1;
    }

    std::string answer(unsigned id) const
    {
        std::string a;
        for (auto &x : answers)
            if (x.first == id)
                a += (a.empty() ? "" : ",") + x.second;
        return a;
    }
};

// Reads what the page receives until the monotonic time until_us.
void read_until(page_socket &p, page_log &log, int64_t until_us)
{
    for (;;) {
        int64_t left = until_us - monotonic_us();
        std::string m = p.next(int(std::max<int64_t>(left, 0) / 1000));
        if (m.rfind("status ", 0) == 0) {
            log.statuses.push_back(m.substr(7));
        } else if (!m.empty()) {
            size_t space = m.find(' ');
            log.answers.push_back({unsigned(std::stoul(m.substr(0, space))), m.substr(space + 1)});
            log.answered_us.push_back(monotonic_us());
        } else if (monotonic_us() >= until_us) {
            return;
        } else {
            usleep(1000);
        }
    }
}

// Reads until every id in ids has its answer, for at most limit_ms.
bool read_answers(page_socket &p, page_log &log, const std::vector<unsigned> &ids, int limit_ms = 15000)
{
    int64_t until = monotonic_us() + int64_t(limit_ms) * 1000;
    auto all = [&] {
        return std::all_of(ids.begin(), ids.end(), [&](unsigned id) { return !log.answer(id).empty(); });
    };
    while (!all() && monotonic_us() < until)
        read_until(p, log, std::min(until, monotonic_us() + 20000));
    return all();
}

bool wait_for_status(page_socket &p, page_log &log, const std::string &status, int limit_ms = 10000)
{
    int64_t until = monotonic_us() + int64_t(limit_ms) * 1000;
    size_t seen = log.statuses.size();  // only a status that comes from now on
    while (monotonic_us() < until) {
        read_until(p, log, std::min(until, monotonic_us() + 20000));
        for (; seen < log.statuses.size(); seen++)
            if (log.statuses[seen] == status)
                return true;
    }
    return false;
}

// ---- a key is written within 3 s of its tap, or never ----

struct outage_case {
    int tap_every_ms;
    int back_after_ms;  // from the first tap
};

void PrintTo(const outage_case &c, std::ostream *os)
{
    *os << "a tap every " << c.tap_every_ms << " ms, back after " << c.back_after_ms << " ms";
}

std::string outage_name(const testing::TestParamInfo<outage_case> &i)
{
    return "every_" + std::to_string(i.param.tap_every_ms) + "ms_back_after_" +
           std::to_string(i.param.back_after_ms) + "ms";
}

class remote_outage : public remote_keys, public testing::WithParamInterface<outage_case> {};

TEST_P(remote_outage, no_key_is_typed_later_than_3_s_after_its_tap_and_no_failed_key_is_typed)
{
    const outage_case &c = GetParam();
    recording_key_server key_server;
    remote_process r;
    ASSERT_TRUE(r.start());
    page_socket page;
    page_log log;
    ASSERT_EQ(page.open(pair_cookie(r.token())), "");
    ASSERT_TRUE(wait_for_status(page, log, "ready")) << testing::PrintToString(log.statuses);

    // Down taps at a steady rate from before the key server's return to a
    // second after it.
    std::vector<int64_t> tapped;
    std::vector<unsigned> ids;
    int64_t first = monotonic_us();
    bool back = false;
    for (unsigned id = 1;; id++) {
        int64_t at = first + int64_t(id - 1) * c.tap_every_ms * 1000;
        if (at > first + int64_t(c.back_after_ms + 1000) * 1000)
            break;
        int64_t back_at = first + int64_t(c.back_after_ms) * 1000;
        if (!back && back_at <= at) {
            read_until(page, log, back_at);
            ASSERT_TRUE(key_server.start());
            back = true;
        }
        read_until(page, log, at);
        tapped.push_back(monotonic_us());
        ASSERT_TRUE(page.send(std::to_string(id) + " down"));
        ids.push_back(id);
    }
    ASSERT_TRUE(read_answers(page, log, ids)) << testing::PrintToString(log.answers);
    read_until(page, log, monotonic_us() + 200000);  // any late bytes, any second answer

    auto clients = key_server.clients();
    ASSERT_GE(clients.size(), 1u) << "a connection, once the key server was back";
    int64_t up = clients[0].accepted_us;
    auto typed = key_server.messages();
    std::vector<size_t> sent;
    int failed = 0;
    for (size_t k = 0; k < ids.size(); k++) {
        std::string a = log.answer(ids[k]);
        int64_t age_at_up = up - tapped[k];
        if (a == "typed") {
            // Confirmed within the rule too: its connection ended in order.
            sent.push_back(k);
            int64_t told = log.answered(ids[k]) - tapped[k];
            EXPECT_LE(told, key_wait_us + slack_us) << "key " << ids[k] << " reported typed " << told / 1000
                                                    << " ms after its tap";
        } else if (a == "refused") {
            // At 3 s, whatever the taps after it did meanwhile.
            failed++;
            int64_t told = log.answered(ids[k]) - tapped[k];
            EXPECT_GE(told, key_wait_us - 5000) << "key " << ids[k];
            EXPECT_LE(told, key_wait_us + slack_us) << "key " << ids[k] << " reported failed " << told / 1000
                                                    << " ms after its tap";
        } else {
            ADD_FAILURE() << "key " << ids[k] << " answered \"" << a << "\"";
        }
        // Clear of the boundary, the page is told what the age says.
        if (age_at_up > key_wait_us + slack_us) {
            EXPECT_EQ(a, "refused") << "key " << ids[k] << ", " << age_at_up / 1000 << " ms old at the connection";
        }
        if (age_at_up < key_wait_us - slack_us) {
            EXPECT_EQ(a, "typed") << "key " << ids[k] << ", " << age_at_up / 1000 << " ms old at the connection";
        }
    }
    // Typed are exactly the keys reported typed, in tap order.
    ASSERT_EQ(typed.size(), sent.size()) << failed << " failed";
    int64_t oldest = 0;
    for (size_t k = 0; k < typed.size(); k++) {
        EXPECT_EQ(typed[k].bytes, "v.");
        int64_t age = typed[k].at_us - tapped[sent[k]];
        oldest = std::max(oldest, age);
        EXPECT_LE(age, key_wait_us + slack_us) << "key " << ids[sent[k]] << " typed " << age / 1000 << " ms after its tap";
    }
    if (testing::Test::HasFailure()) {
        // Every tap, from the first: its time, its answer and when it came.
        for (size_t k = 0; k < ids.size(); k++)
            printf("key %u: tapped %.3f s, %s %.3f s\n", ids[k], double(tapped[k] - first) / 1e6,
                   log.answer(ids[k]).c_str(), double(log.answered(ids[k]) - first) / 1e6);
    }
    printf("%zu taps: %zu typed, %d failed; connected %.3f s after the first tap; the oldest typed was %.3f s old\n",
           ids.size(), typed.size(), failed, double(up - first) / 1e6, double(oldest) / 1e6);
    EXPECT_EQ(log.statuses.back(), "ready") << testing::PrintToString(log.statuses);
}

INSTANTIATE_TEST_SUITE_P(table, remote_outage,
                         testing::Values(outage_case{100, 1000}, outage_case{100, 2500}, outage_case{100, 4000},
                                         outage_case{100, 6000}, outage_case{200, 1000}, outage_case{200, 2500},
                                         outage_case{200, 4000}, outage_case{200, 6000}, outage_case{300, 1000},
                                         outage_case{300, 2500}, outage_case{300, 4000}, outage_case{300, 6000}),
                         outage_name);

// ---- a page that goes away takes its keys with it ----

struct closed_page_case {
    const char *name;
    bool other_page_open;     // another page is open all along
    bool other_taps_before;   // and taps during the outage too, before the first page's keys
};

void PrintTo(const closed_page_case &c, std::ostream *os)
{
    *os << c.name;
}

class remote_closed_page : public remote_keys, public testing::WithParamInterface<closed_page_case> {};

TEST_P(remote_closed_page, keys_of_a_page_that_closed_are_never_typed_and_no_key_twice)
{
    const closed_page_case &c = GetParam();
    recording_key_server key_server;
    remote_process r;
    ASSERT_TRUE(r.start());
    page_socket other;
    page_log other_log;
    if (c.other_page_open) {
        ASSERT_EQ(other.open(pair_cookie(r.token())), "");
        ASSERT_TRUE(wait_for_status(other, other_log, "ready"));
        if (c.other_taps_before) {
            ASSERT_TRUE(other.send("1 q"));
        }
    }
    {
        page_socket closing;
        page_log log;
        ASSERT_EQ(closing.open(pair_cookie(r.token())), "");
        ASSERT_TRUE(wait_for_status(closing, log, c.other_taps_before ? "unreachable" : "ready"));
        for (const char *k : {"1 a", "2 d", "3 e"})
            ASSERT_TRUE(closing.send(k));
        read_until(closing, log, monotonic_us() + 100000);
        EXPECT_EQ(log.answers.size(), 0u) << "nothing can be typed yet, nor has failed";
        closing.close();
    }
    usleep(1500000);
    ASSERT_TRUE(key_server.start());

    page_socket later;
    page_log later_log;
    if (!c.other_page_open) {
        ASSERT_EQ(later.open(pair_cookie(r.token())), "");
    }
    page_socket &p = c.other_page_open ? other : later;
    page_log &l = c.other_page_open ? other_log : later_log;
    for (const char *k : {"4 f", "5 g", "6 h"})
        ASSERT_TRUE(p.send(k));
    std::vector<unsigned> ids = {4, 5, 6};
    if (c.other_taps_before)
        ids.insert(ids.begin(), 1);
    ASSERT_TRUE(read_answers(p, l, ids)) << testing::PrintToString(l.answers);
    read_until(p, l, monotonic_us() + 300000);
    for (unsigned id : ids)
        EXPECT_EQ(l.answer(id), "typed") << id;

    std::vector<std::string> typed;
    for (auto &m : key_server.messages())
        typed.push_back(m.bytes);
    std::vector<std::string> expected = {"f.", "g.", "h."};
    if (c.other_taps_before)
        expected.insert(expected.begin(), "q.");
    EXPECT_EQ(typed, expected);
}

INSTANTIATE_TEST_SUITE_P(table, remote_closed_page,
                         testing::Values(closed_page_case{"alone", false, false},
                                         closed_page_case{"beside_another_page", true, false},
                                         closed_page_case{"after_another_pages_key", true, true}),
                         [](const testing::TestParamInfo<closed_page_case> &i) { return i.param.name; });

// ---- a connection per batch, ended in order by the key server ----

// Taps that come while a batch is written, or just after, join it: a burst
// of taps from two pages goes in a few connections, not one per pair of
// taps, every key typed once, in tap order, each connection ended, none
// held after. (A stall of the remote can split a burst: once each.)
TEST_F(remote_keys, taps_in_batches_keep_their_order_are_each_typed_once_and_no_connection_stays)
{
    recording_key_server key_server;
    ASSERT_TRUE(key_server.start());
    remote_process r;
    ASSERT_TRUE(r.start());
    page_socket a, b;
    page_log log_a, log_b;
    ASSERT_EQ(a.open(pair_cookie(r.token())), "");
    ASSERT_EQ(b.open(pair_cookie(r.token())), "");
    ASSERT_TRUE(wait_for_status(a, log_a, "ready"));
    const std::string keys_a = "adefghijop", keys_b = "qrstuwyqrs";
    std::vector<unsigned> ids;
    for (unsigned k = 0; k < keys_a.size(); k++) {
        ASSERT_TRUE(a.send(std::to_string(k + 1) + " " + keys_a[k]));
        ASSERT_TRUE(b.send(std::to_string(k + 1) + " " + keys_b[k]));
        ids.push_back(k + 1);
        usleep(2000);
    }
    ASSERT_TRUE(read_answers(a, log_a, ids)) << testing::PrintToString(log_a.answers);
    ASSERT_TRUE(read_answers(b, log_b, ids)) << testing::PrintToString(log_b.answers);
    read_until(a, log_a, monotonic_us() + 200000);
    read_until(b, log_b, monotonic_us() + 1000);
    for (unsigned id : ids) {
        EXPECT_EQ(log_a.answer(id), "typed") << id;
        EXPECT_EQ(log_b.answer(id), "typed") << id;
    }
    std::string of_a, of_b;
    for (auto &m : key_server.messages()) {
        EXPECT_EQ(m.bytes[1], '.');
        (keys_a.find(m.bytes[0]) != std::string::npos ? of_a : of_b) += m.bytes[0];
    }
    EXPECT_EQ(of_a, keys_a);
    EXPECT_EQ(of_b, keys_b);
    auto clients = key_server.clients();
    EXPECT_LE(clients.size(), 3u) << "a burst of taps joins the batch on the way";
    for (auto &c : clients) {
        EXPECT_GE(c.ended_us, 0) << "a connection left open";
        EXPECT_FALSE(c.bytes.empty()) << "a connection without keys";
        EXPECT_EQ(c.bytes.size() % 2, 0u);
    }
    printf("%zu taps in %zu connections\n", 2 * ids.size(), clients.size());
    EXPECT_EQ(log_a.statuses.back(), "ready") << testing::PrintToString(log_a.statuses);
}

// A batch takes taps for a moment after its last one and while its oldest
// is under a second old: taps a second apart, and a steady stream of taps
// for two seconds, each go in more than one connection, in order, and the
// 3 s of each tap are kept. (A stall of the remote can join two taps a
// second apart: the count allows one.)
TEST_F(remote_keys, a_batch_stops_taking_taps_after_a_pause_or_a_second)
{
    const struct {
        const char *name;
        int taps, pause_ms;
        size_t at_least;
    } cases[] = {
        {"taps_a_second_apart", 3, 1000, 2},
        {"a_tap_every_50_ms_for_two_seconds", 40, 50, 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        recording_key_server key_server;
        ASSERT_TRUE(key_server.start());
        remote_process r;
        ASSERT_TRUE(r.start());
        page_socket page;
        page_log log;
        ASSERT_EQ(page.open(pair_cookie(r.token())), "");
        ASSERT_TRUE(wait_for_status(page, log, "ready"));
        const std::string letters = "adefghijopqrstuwy";
        std::string sent;
        std::vector<unsigned> ids;
        for (int k = 0; k < c.taps; k++) {
            const char key = letters[size_t(k) % letters.size()];
            ASSERT_TRUE(page.send(std::to_string(k + 1) + " " + key));
            sent += key;
            ids.push_back(unsigned(k + 1));
            usleep(c.pause_ms * 1000);
        }
        ASSERT_TRUE(read_answers(page, log, ids)) << testing::PrintToString(log.answers);
        for (unsigned id : ids)
            EXPECT_EQ(log.answer(id), "typed") << id;
        std::string typed;
        for (auto &m : key_server.messages())
            typed += m.bytes[0];
        EXPECT_EQ(typed, sent);
        auto clients = key_server.clients();
        EXPECT_GE(clients.size(), c.at_least);
        for (auto &cl : clients)
            EXPECT_GE(cl.ended_us, 0) << "a connection left open";
        printf("%s: %d taps in %zu connections\n", c.name, c.taps, clients.size());
    }
}

// A key server that is there but takes no keys: none is shown typed, each
// is told within the 3 s, and a tap waits for no earlier one for ever.
struct broken_case {
    const char *name;
    recording_key_server::behaviour how;
    std::vector<std::string> why;  // what the page may be told
};

void PrintTo(const broken_case &c, std::ostream *os)
{
    *os << c.name;
}

class remote_broken_server : public remote_keys, public testing::WithParamInterface<broken_case> {};

TEST_P(remote_broken_server, no_tap_is_shown_typed)
{
    const broken_case &c = GetParam();
    recording_key_server key_server;
    ASSERT_TRUE(key_server.start(c.how));
    remote_process r;
    ASSERT_TRUE(r.start());
    page_socket page;
    page_log log;
    ASSERT_EQ(page.open(pair_cookie(r.token())), "");
    ASSERT_TRUE(wait_for_status(page, log, "ready"));
    std::vector<unsigned> ids;
    std::vector<int64_t> tapped;
    for (unsigned id = 1; id <= 3; id++) {
        tapped.push_back(monotonic_us());
        ASSERT_TRUE(page.send(std::to_string(id) + " down"));
        ids.push_back(id);
        read_until(page, log, monotonic_us() + 300000);
    }
    ASSERT_TRUE(read_answers(page, log, ids)) << testing::PrintToString(log.answers);
    read_until(page, log, monotonic_us() + 300000);
    for (size_t k = 0; k < ids.size(); k++) {
        std::string a = log.answer(ids[k]);
        EXPECT_NE(std::find(c.why.begin(), c.why.end(), a), c.why.end()) << "key " << ids[k] << ": " << a;
        EXPECT_LE(log.answered(ids[k]) - tapped[k], key_wait_us + slack_us) << "key " << ids[k];
    }
    EXPECT_NE(log.statuses.back(), "ready") << testing::PrintToString(log.statuses);
    EXPECT_NE(log.statuses.back(), "typing") << testing::PrintToString(log.statuses);
    // The remote holds nothing once told: the server takes a client again.
    key_server.stop();
    ASSERT_TRUE(key_server.start());
    ASSERT_TRUE(page.send("9 e"));
    ASSERT_TRUE(read_answers(page, log, {9}));
    EXPECT_EQ(log.answer(9), "typed");
    auto messages = key_server.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().bytes, "e.");
    if (c.how == recording_key_server::behaviour::never_accept) {
        EXPECT_EQ(messages.size(), 1u) << "an abandoned connection was served";
    }
}

INSTANTIATE_TEST_SUITE_P(
    table, remote_broken_server,
    testing::Values(broken_case{"never_accepts", recording_key_server::behaviour::never_accept, {"timeout"}},
                    broken_case{"accepts_and_closes", recording_key_server::behaviour::accept_and_close,
                                {"reset", "untyped"}}),
    [](const testing::TestParamInfo<broken_case> &i) { return i.param.name; });

// ---- a key server that answers nothing ----

// Drops every packet to the key server's port in this namespace, from now
// on: its TCP acknowledges nothing, as a machine that went away.
std::string drop_key_server_packets()
{
    int rc = system("nft add table inet quarvel_test 2>/dev/null && "
                    "nft add chain inet quarvel_test input '{ type filter hook input priority 0; }' && "
                    "nft add rule inet quarvel_test input tcp dport 8888 drop");
    return rc == 0 ? "" : "cannot drop packets with nft here (needs root and nftables)";
}

void let_key_server_packets_through()
{
    (void)!system("nft delete table inet quarvel_test");
}

struct stall_case {
    const char *name;
    bool key_before;  // one key typed before the link goes silent
    int keys;         // tapped right after it went silent
};

void PrintTo(const stall_case &c, std::ostream *os)
{
    *os << c.name;
}

class remote_stall : public remote_keys, public testing::WithParamInterface<stall_case> {};

TEST_P(remote_stall, keys_to_a_key_server_that_answers_nothing_fail_within_3_s_and_none_is_typed)
{
    const stall_case &c = GetParam();
    recording_key_server key_server;
    ASSERT_TRUE(key_server.start());
    remote_process r;
    ASSERT_TRUE(r.start());
    page_socket page;
    page_log log;
    ASSERT_EQ(page.open(pair_cookie(r.token())), "");
    if (c.key_before) {
        ASSERT_TRUE(page.send("1 a"));
        ASSERT_TRUE(read_answers(page, log, {1}));
        ASSERT_EQ(log.answer(1), "typed");
    } else {
        ASSERT_TRUE(wait_for_status(page, log, "ready"));
    }

    std::string why = drop_key_server_packets();
    if (!why.empty())
        GTEST_SKIP() << why;
    int64_t silent = monotonic_us();
    std::vector<unsigned> ids;
    for (int k = 0; k < c.keys; k++) {
        ids.push_back(unsigned(2 + k));
        ASSERT_TRUE(page.send(std::to_string(2 + k) + " d"));
        usleep(1000);
    }
    EXPECT_TRUE(wait_for_status(page, log, "unreachable", 15000)) << testing::PrintToString(log.statuses);
    double down_s = double(monotonic_us() - silent) / 1e6;
    ASSERT_TRUE(read_answers(page, log, ids, 5000)) << testing::PrintToString(log.answers);
    for (unsigned id : ids)
        EXPECT_EQ(log.answer(id), "timeout") << id;
    printf("the page was told the key server unreachable %.3f s after it went silent\n", down_s);

    // Packets flow again and the key server runs anew: the page types again.
    key_server.stop();
    let_key_server_packets_through();
    ASSERT_TRUE(key_server.start());
    ASSERT_TRUE(page.send("99 e"));
    ASSERT_TRUE(read_answers(page, log, {99}));
    EXPECT_EQ(log.answer(99), "typed");
    read_until(page, log, monotonic_us() + 200000);
    EXPECT_EQ(log.statuses.back(), "ready") << testing::PrintToString(log.statuses);
    std::vector<std::string> typed;
    for (auto &m : key_server.messages())
        typed.push_back(m.bytes);
    EXPECT_EQ(typed, c.key_before ? std::vector<std::string>({"a.", "e."}) : std::vector<std::string>({"e."}));
    EXPECT_EQ(r.stop(), 0);
    EXPECT_NE(r.out.find("quarvel-remote: key server 127.0.0.1:8888: no connection within 3 s of a tap\n"
                         "quarvel-remote: key server 127.0.0.1:8888: typing again\n"),
              std::string::npos)
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(table, remote_stall,
                         testing::Values(stall_case{"after_a_typed_key", true, 8},
                                         stall_case{"first_keys", false, 8}),
                         [](const testing::TestParamInfo<stall_case> &i) { return i.param.name; });

}  // namespace
