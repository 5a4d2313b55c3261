// quarvel-send end to end: the client binary against the real server with
// the stand-in in place of /dev/uinput, in a private network namespace.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "support/client_process.h"
#include "support/expect.h"
#include "support/network_fixture.h"
#include "support/restarting_server.h"
#include "support/server_process.h"

namespace {

const std::string accepted =
    "Socket created\nbind done\nWaiting for incoming connections...\nConnection accepted\n";

class client : public in_private_network {};

bool has_create(const std::vector<log_record> &r)
{
    for (auto &x : r)
        if (x.kind == FAKE_IOCTL && uint64_t(x.values[1]) == 0x5501)
            return true;
    return false;
}

std::string log_lines(const std::vector<std::string> &messages)
{
    std::string s;
    for (auto &m : messages)
        s += "Received key: " + m + "\n";
    return s;
}

// Lines of the client's standard error.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> v;
    size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        v.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size())
        v.push_back(text.substr(start));
    return v;
}

// ---- keys typed exactly ----

struct typed_case {
    const char *name;
    std::vector<std::string> args;  // after the target
    const char *input;              // standard input, or nullptr for /dev/null
    std::vector<std::string> messages;
};

void PrintTo(const typed_case &c, std::ostream *os)
{
    *os << c.name;
}

class client_typed : public client, public testing::WithParamInterface<typed_case> {};

TEST_P(client_typed, every_message_arrives_once_in_order_and_the_client_exits_0)
{
    const typed_case &c = GetParam();
    server_process s;
    ASSERT_TRUE(s.start());
    std::vector<std::string> args = {"127.0.0.1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string input = c.input ? c.input : "";
    client_run run = run_client(args, c.input ? &input : nullptr);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(exit_code(s.wait()), 0);
    EXPECT_EQ(s.out, accepted + log_lines(c.messages) + "Client disconnected\n");
    EXPECT_TRUE(expect_served(s.records(), c.messages));
}

INSTANTIATE_TEST_SUITE_P(
    cases, client_typed,
    testing::Values(
        typed_case{"arrows_enter_space_long_enter",
                   {"up", "down", "left", "right", "enter", "space", "long-enter"},
                   nullptr,
                   {"c.", "v.", "z.", "x.", "k.", "l.", "0."}},
        typed_case{"every_letter_with_a_key",
                   {"a", "d", "e", "f", "g", "h", "i", "j", "o", "p", "q", "r", "s", "t", "u",
                    "w", "y"},
                   nullptr,
                   {"a.", "d.", "e.", "f.", "g.", "h.", "i.", "j.", "o.", "p.", "q.", "r.", "s.",
                    "t.", "u.", "w.", "y."}},
        typed_case{"same_key_twice", {"enter", "enter"}, nullptr, {"k.", "k."}},
        typed_case{"raw_bytes_as_they_are", {"--raw", "k\nbmAZ"}, nullptr, {"k\n", "bm", "AZ"}},
        typed_case{"names_from_standard_input", {"-"}, "up down\n\tenter  \nlong-enter", {"c.", "v.", "k.", "0."}},
        typed_case{"names_raw_and_input_in_command_line_order",
                   {"a", "--raw=zz", "-", "--timeout", "3", "y"},
                   "space\n",
                   {"a.", "zz", "l.", "y."}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(client, host_names_and_explicit_port_are_resolved)
{
    for (const char *target : {"localhost", "localhost:8888", "127.0.0.1:8888"}) {
        server_process s;
        ASSERT_TRUE(s.start());
        client_run run = run_client({target, "a"});
        EXPECT_EQ(run.status, 0) << target << ": " << run.err;
        EXPECT_EQ(exit_code(s.wait()), 0);
        EXPECT_TRUE(expect_served(s.records(), {"a."})) << target;
    }
}

// ---- no server: retries, then one line and a non-zero status ----

TEST_F(client, no_server_is_retried_then_reported_as_refused_within_the_limit)
{
    client_run run = run_client({"127.0.0.1", "a", "--timeout", "1.5"});
    EXPECT_EQ(run.status, 3);
    EXPECT_TRUE(std::regex_match(
        run.err, std::regex("quarvel-send: 127\\.0\\.0\\.1:8888: connection refused \\(([0-9]+) "
                            "attempts in [0-9]+\\.[0-9] s\\); nothing was typed\n")))
        << run.err;
    std::smatch m;
    std::regex_search(run.err, m, std::regex("\\(([0-9]+) attempts"));
    EXPECT_GE(std::stoi(m[1]), 3) << "retried";
    // Bounds, not a timing: it stops at its limit (with room for a loaded
    // machine), not after the first refusal and not never.
    EXPECT_LT(run.seconds, 1.5 + 5.0) << "gave up long after the limit";
    EXPECT_GE(run.seconds, 0.7) << "gave up long before the limit";

    // With --verbose, one line per attempt before the same last line.
    run = run_client({"127.0.0.1", "-v", "a", "--timeout", "1"});
    auto v = lines(run.err);
    ASSERT_GE(v.size(), 3u) << run.err;
    EXPECT_EQ(v[0].rfind("quarvel-send: attempt 1: 127.0.0.1:8888: connection refused; again in ", 0), 0u)
        << v[0];
    EXPECT_EQ(v.back().rfind("quarvel-send: 127.0.0.1:8888: connection refused (", 0), 0u);
    EXPECT_EQ(run.status, 3);
}

// ---- a server busy with another client ----

TEST_F(client, refused_while_another_client_is_served_retried_and_typed_once_by_the_next_run)
{
    auto first = std::make_unique<server_process>();
    ASSERT_TRUE(first->start());
    int holder = connect_client();
    ASSERT_TRUE(first->wait_for(has_create));

    client_run run;
    std::thread sender([&] { run = run_client({"127.0.0.1", "-v", "--timeout", "20", "a", "up"}); });
    // The run that serves the holder listens no more: the client's attempts
    // are refused, and none of them waits in a queue.
    usleep(300000);
    EXPECT_EQ(tcp_connections(), 2) << "the holder's connection alone, both ends";
    send_bytes(holder, "zz");
    close(holder);
    EXPECT_EQ(exit_code(first->wait()), 0);
    // As the service would, a moment later.
    usleep(300000);
    server_process second;
    ASSERT_TRUE(second.start());
    sender.join();

    EXPECT_EQ(first->out, accepted + "Received key: zz\nClient disconnected\n");
    EXPECT_TRUE(expect_served(first->records(), {"zz"})) << "the client's keys were not read";
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(exit_code(second.wait()), 0);
    EXPECT_EQ(second.out, accepted + "Received key: a.\nReceived key: c.\nClient disconnected\n");
    EXPECT_TRUE(expect_served(second.records(), {"a.", "c."}));
    auto v = lines(run.err);
    ASSERT_GE(v.size(), 2u) << run.err;
    EXPECT_EQ(v[0].rfind("quarvel-send: attempt 1: 127.0.0.1:8888: connection refused; again in ", 0), 0u)
        << run.err;
    EXPECT_TRUE(std::regex_match(v.back(), std::regex("quarvel-send: 127\\.0\\.0\\.1:8888: 2 messages "
                                                      "typed \\(attempt [2-9][0-9]*, [0-9.]+ s\\)")))
        << run.err;
}

// ---- a server that cannot create the device ----

// A run that fails at once may close before the client's bytes reach it.
class client_no_device : public client, public testing::WithParamInterface<const char *> {};

TEST_P(client_no_device, each_try_is_reset_and_the_client_says_so)
{
    server_options o;
    o.mode = GetParam();
    restarting_server servers(o, 50);
    client_run run = run_client({"127.0.0.1", "-v", "a", "--timeout", "5"});
    auto runs = servers.stop();

    // The last attempt says how it ended: reset, or refused when it fell
    // between two runs.
    auto v = lines(run.err);
    ASSERT_FALSE(v.empty());
    const bool refused_last = v.back().find("connection refused (") != std::string::npos;
    EXPECT_EQ(run.status, refused_last ? 3 : 4) << run.err;
    EXPECT_TRUE(std::regex_match(
        v.back() + "\n",
        std::regex(refused_last ? "quarvel-send: 127\\.0\\.0\\.1:8888: connection refused \\([0-9]+ attempts in "
                                  "[0-9.]+ s\\); nothing was typed\n"
                                : "quarvel-send: 127\\.0\\.0\\.1:8888: connection reset \\([0-9]+ attempts in "
                                  "[0-9.]+ s\\); nothing was typed, unless the server stopped while "
                                  "typing\n")))
        << run.err;
    // Some attempts may fall between two runs and be refused.
    int resets = 0;
    for (auto &line : v)
        if (std::regex_match(line, std::regex("quarvel-send: attempt [0-9]+: 127\\.0\\.0\\.1:8888: "
                                              "connection reset; (again in [0-9]+ ms|giving up)")))
            resets++;
    EXPECT_GE(resets, 2) << run.err;
    // Every attempt was accepted by a run that failed; none received a byte.
    int accepted_runs = 0;
    for (auto &r : runs) {
        if (r.out.empty())
            continue;
        accepted_runs++;
        EXPECT_EQ(r.out, accepted + (o.mode == "missing" ? "Unable to open /dev/uinput\n"
                                                          : "Unable to create UINPUT device.") +
                             "Unable to find uinput device\n");
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(received(r.records).empty());
    }
    // Each run that accepted the client reset it; a connection that reaches
    // a listener just as its run ends is reset without being accepted.
    EXPECT_GE(accepted_runs, 2);
    EXPECT_LE(accepted_runs, resets);
}

INSTANTIATE_TEST_SUITE_P(modes, client_no_device, testing::Values("create_fail", "missing"));

// ---- many clients, one connection per key, a restarting server ----

TEST_F(client, many_clients_one_connection_per_key_each_success_typed_once_in_order)
{
    const int clients = 6, keys = 8;
    const std::string letters = "adefghij";
    restarting_server servers({}, 100);
    struct outcome {
        int status;
        int attempts;
        double seconds;
    };
    std::vector<std::vector<outcome>> outcomes(clients, std::vector<outcome>(keys));
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++)
        threads.emplace_back([&, c] {
            for (int k = 0; k < keys; k++) {
                std::string message = {letters[k], char('A' + c)};
                client_run run = run_client({"127.0.0.1", "-v", "--timeout", "5", "--raw", message});
                int attempts = 0;
                std::smatch m;
                if (std::regex_search(run.err, m, std::regex("typed \\(attempt ([0-9]+),")))
                    attempts = std::stoi(m[1]);
                else
                    attempts = int(std::count(run.err.begin(), run.err.end(), '\n')) - 1;
                outcomes[c][k] = {run.status, attempts, run.seconds};
            }
        });
    for (auto &t : threads)
        t.join();
    double total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto runs = servers.stop();

    // Each client's messages in the order the runs received them.
    std::map<char, std::vector<int>> typed;
    for (auto &r : runs)
        for (auto &m : received(r.records))
            typed[m[1]].push_back(int(letters.find(m[0])));
    int successes = 0, timed_out = 0, other_failures = 0, refused = 0, retries = 0;
    std::vector<double> times;
    for (int c = 0; c < clients; c++) {
        std::vector<int> expected;
        for (int k = 0; k < keys; k++) {
            const outcome &o = outcomes[c][k];
            times.push_back(o.seconds);
            if (o.status == 0) {
                expected.push_back(k);
                successes++;
                retries += o.attempts - 1;
            } else if (o.status == 5) {
                timed_out++;
            } else {
                EXPECT_TRUE(o.status == 3 || o.status == 4) << "client " << c << " key " << k
                                                            << ": status " << o.status;
                other_failures++;
                refused += o.status == 3;
            }
        }
        // A timed-out key may have been typed (the client says so); drop it.
        std::vector<int> got;
        for (int k : typed[char('A' + c)])
            if (outcomes[c][k].status != 5)
                got.push_back(k);
        EXPECT_EQ(got, expected) << "client " << c << ": typed keys against reported successes";
    }
    std::sort(times.begin(), times.end());
    printf("per-key figures: %d clients x %d keys, one connection per key, server restarted "
           "%d ms after each run\n"
           "  keys sent %d, typed %d (reported and counted), failed %d (refused %d, reset %d), "
           "timed out %d\n"
           "  retries of the typed keys %d; server runs %zu; %.1f s in all\n"
           "  time per key: median %.3f s, max %.3f s\n",
           clients, keys, 100, clients * keys, successes, other_failures, refused,
           other_failures - refused, timed_out, retries,
           runs.size(), total_s, times[times.size() / 2], times.back());
    EXPECT_GT(successes, 0);
}

// ---- bad input: a clear message, exit status, nothing sent ----

struct bad_case {
    const char *name;
    std::vector<std::string> args;
    const char *input;  // standard input, or nullptr for /dev/null
    std::string err;    // the whole standard error, or its start with a trailing '*'
    int status;
};

void PrintTo(const bad_case &c, std::ostream *os)
{
    *os << c.name;
}

class client_bad_input : public client, public testing::WithParamInterface<bad_case> {};

TEST_P(client_bad_input, message_status_and_no_connection)
{
    const bad_case &c = GetParam();
    server_process s;
    ASSERT_TRUE(s.start());
    for (int i = 0; i < 5000 && tcp_connections() == 0 && !has_create(s.records()); i++) {
        std::ifstream tcp("/proc/self/net/tcp");
        std::string all((std::istreambuf_iterator<char>(tcp)), std::istreambuf_iterator<char>());
        if (all.find(":22B8 00000000:0000 0A") != std::string::npos)
            break;
        usleep(1000);
    }
    std::string input = c.input ? c.input : "";
    client_run run = run_client(c.args, c.input ? &input : nullptr);
    EXPECT_EQ(run.status, c.status);
    if (!c.err.empty() && c.err.back() == '*')
        EXPECT_EQ(run.err.rfind(c.err.substr(0, c.err.size() - 1), 0), 0u) << run.err;
    else
        EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line";
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(tcp_connections(), 0) << "the client connected";
    EXPECT_TRUE(s.records().empty());
}

const std::string see_help = " (key names: see quarvel-send --help)\n";
const std::string usage = "usage: quarvel-send [options] HOST[:PORT] KEY...";

std::string many_keys(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += "up\n";
    return s;
}
const std::string too_many = many_keys(4097);

INSTANTIATE_TEST_SUITE_P(
    cases, client_bad_input,
    testing::Values(
        bad_case{"unknown_key_name", {"127.0.0.1", "a", "bogus", "enter"}, nullptr,
                 "quarvel-send: unknown key name \"bogus\"" + see_help, 2},
        bad_case{"letter_without_a_key", {"127.0.0.1", "b"}, nullptr,
                 "quarvel-send: unknown key name \"b\"" + see_help, 2},
        bad_case{"upper_case_name", {"127.0.0.1", "Up"}, nullptr,
                 "quarvel-send: unknown key name \"Up\"" + see_help, 2},
        bad_case{"unknown_name_on_standard_input", {"127.0.0.1", "-"}, "up down\nsideways enter\n",
                 "quarvel-send: unknown key name \"sideways\"" + see_help, 2},
        bad_case{"empty_key_list", {"127.0.0.1"}, nullptr, "quarvel-send: no keys given\n", 2},
        bad_case{"empty_standard_input", {"127.0.0.1", "-"}, " \n", "quarvel-send: no keys given\n", 2},
        bad_case{"no_host", {}, nullptr, "quarvel-send: no host given; " + usage + "\n", 2},
        bad_case{"empty_host", {":8888", "a"}, nullptr, "quarvel-send: no host name in \":8888\"\n", 2},
        bad_case{"port_zero", {"127.0.0.1:0", "a"}, nullptr,
                 "quarvel-send: bad port \"0\" (a number from 1 to 65535)\n", 2},
        bad_case{"port_too_large", {"127.0.0.1:65536", "a"}, nullptr,
                 "quarvel-send: bad port \"65536\" (a number from 1 to 65535)\n", 2},
        bad_case{"port_by_name", {"127.0.0.1:http", "a"}, nullptr,
                 "quarvel-send: bad port \"http\" (a number from 1 to 65535)\n", 2},
        bad_case{"port_empty", {"127.0.0.1:", "a"}, nullptr,
                 "quarvel-send: bad port \"\" (a number from 1 to 65535)\n", 2},
        bad_case{"timeout_zero", {"127.0.0.1", "--timeout", "0", "a"}, nullptr,
                 "quarvel-send: bad --timeout \"0\" (seconds, more than 0)\n", 2},
        bad_case{"timeout_not_a_number", {"127.0.0.1", "--timeout=soon", "a"}, nullptr,
                 "quarvel-send: bad --timeout \"soon\" (seconds, more than 0)\n", 2},
        bad_case{"timeout_without_value", {"127.0.0.1", "a", "--timeout"}, nullptr,
                 "quarvel-send: --timeout needs a value\n", 2},
        bad_case{"raw_odd_length", {"127.0.0.1", "--raw", "abc"}, nullptr,
                 "quarvel-send: --raw \"abc\" is not whole two-byte messages\n", 2},
        bad_case{"unknown_option", {"127.0.0.1", "--fast", "a"}, nullptr,
                 "quarvel-send: unknown option \"--fast\" (see quarvel-send --help)\n", 2},
        bad_case{"more_than_the_batch_holds", {"127.0.0.1", "-"}, too_many.c_str(),
                 "quarvel-send: too many keys (at most 4096 messages)\n", 2},
        bad_case{"unresolvable_host", {"no-such-host.invalid", "a"}, nullptr,
                 "quarvel-send: cannot resolve \"no-such-host.invalid\": *", 6}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(client, the_batch_holds_4096_messages)
{
    server_process s;
    ASSERT_TRUE(s.start());
    std::string input = many_keys(4096);
    client_run run = run_client({"127.0.0.1", "-", "--timeout", "60"}, &input);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(exit_code(s.wait()), 0);
    EXPECT_EQ(received(s.records()), std::vector<std::string>(4096, "c."));
}

TEST_F(client, help_goes_to_standard_output_with_status_0)
{
    client_run run = run_client({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind(usage + "\n", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("a d e f g h i j o p q r s t u w y up down left right enter space long-enter"),
              std::string::npos);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("\n  --version    the version\n"), std::string::npos) << run.out;
}

// The version of the changelog's latest entry: "quarvel-keys (1.2.3) ...".
std::string changelog_version()
{
    std::ifstream changelog(QUARVEL_CHANGELOG_PATH);
    std::string first;
    std::getline(changelog, first);
    const std::string head = "quarvel-keys (";
    size_t end = first.find(')');
    if (first.rfind(head, 0) != 0 || end == std::string::npos)
        return "";
    return first.substr(head.size(), end - head.size());
}

TEST_F(client, version_is_the_changelogs_on_standard_output_with_status_0)
{
    const std::string version = changelog_version();
    ASSERT_FALSE(version.empty()) << "no version in " << QUARVEL_CHANGELOG_PATH;
    for (const auto &args : {std::vector<std::string>{"--version"},
                             std::vector<std::string>{"127.0.0.1", "--version", "up"}}) {
        client_run run = run_client(args);
        EXPECT_EQ(run.out, "quarvel-send " + version + "\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(tcp_connections(), 0) << "the client connected";
    }
}

}  // namespace
