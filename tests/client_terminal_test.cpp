// quarvel-send's interactive mode through a real terminal: tmux runs it in
// a pane, types into it and reads the screen back.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/client_process.h"
#include "support/expect.h"
#include "support/server_process.h"

namespace {

const std::string accepted =
    "Socket created\nbind done\nWaiting for incoming connections...\nConnection accepted\n";

std::string run_output(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    pclose(p);
    return out;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string shell_quoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A tmux server of the test's own (its own socket), started from this
// process so that the pane shares the test's network namespace.
class terminal : public testing::Test {
protected:
    void SetUp() override
    {
        if (system("command -v tmux >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
        std::string why = enter_private_network();
        if (!why.empty())
            GTEST_SKIP() << why;
        char dir_template[] = "/tmp/quarvel-tmux-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
        tmux = "tmux -S " + dir + "/socket";
        // A plain shell, its prompt a marker, in an 80x24 pane.
        ASSERT_EQ(system((tmux + " -f /dev/null new-session -d -x 80 -y 24 -s t "
                                 "'env -i PATH=/usr/bin:/bin TERM=screen PS1=\"ready> \" "
                                 "bash --norc --noprofile'").c_str()),
                  0);
        ASSERT_TRUE(wait_screen("ready>"));
    }
    void TearDown() override
    {
        if (!tmux.empty())
            system((tmux + " kill-server 2>/dev/null").c_str());
        if (!dir.empty())
            system(("rm -rf " + dir).c_str());
    }

    void keys(const std::string &args)
    {
        ASSERT_EQ(system((tmux + " send-keys -t t " + args).c_str()), 0);
    }
    std::string screen() { return run_output(tmux + " capture-pane -p -t t"); }
    bool wait_screen(const std::string &text, int timeout_ms = 20000)
    {
        for (int i = 0; i < timeout_ms / 10; i++) {
            if (screen().find(text) != std::string::npos)
                return true;
            usleep(10000);
        }
        ADD_FAILURE() << "never on the screen: " << text << "\n" << screen();
        return false;
    }
    // Runs the client in the pane between two `stty -g`, then prints its
    // status; a script, so that a client ended by SIGINT does not end the list.
    void start_client()
    {
        std::ofstream script(dir + "/run.sh");
        script << "stty -g >" << dir << "/before\n"
               << "sh -c 'echo $$ >" << dir << "/pid; exec " << client_path() << " 127.0.0.1'\n"
               << "echo status=$?\n"
               << "stty -g >" << dir << "/after\n"
               << "echo fin''ished\n";
        script.close();
        keys("-l " + shell_quoted("sh " + dir + "/run.sh"));
        keys("Enter");
    }

    std::string dir, tmux;
};

TEST_F(terminal, arrows_enter_space_and_letters_arrive_and_ctrl_c_restores_the_terminal)
{
    server_process s;
    ASSERT_TRUE(s.start());
    start_client();
    ASSERT_TRUE(wait_screen("quarvel-send: connected to 127.0.0.1:8888"));
    keys("Up Down Left Right Enter Space a 0 b A");
    ASSERT_TRUE(wait_screen("long-enter"));
    keys("C-c");
    ASSERT_TRUE(wait_screen("finished"));
    EXPECT_NE(screen().find("status=0"), std::string::npos) << screen();
    std::string before = read_file(dir + "/before"), after = read_file(dir + "/after");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(after, before) << "the terminal's settings were not restored";
    // The arrows' escape sequences and every key arrived without a line end:
    // the terminal was raw while the client ran.
    EXPECT_EQ(exit_code(s.wait()), 0);
    EXPECT_EQ(s.out, accepted +
                         "Received key: c.\nReceived key: v.\nReceived key: z.\nReceived key: x.\n"
                         "Received key: k.\nReceived key: l.\nReceived key: a.\nReceived key: 0.\n"
                         "Client disconnected\n");
    auto r = s.records();
    size_t pos = 0;
    ASSERT_TRUE(expect_setup(r, pos));
    ASSERT_TRUE(expect_consumer_wait(r, pos));
    for (char k : std::string("cvzxkla0")) {
        ASSERT_TRUE(expect_recv(r, pos, 2, std::string{k, '.'}));
        ASSERT_TRUE(expect_burst(r, pos, k));
    }
    ASSERT_TRUE(expect_recv(r, pos, 0));
    ASSERT_TRUE(expect_release(r, pos));
    // What the pane showed for the keys: their names, one a line.
    std::string sc = screen();
    EXPECT_NE(sc.find("up\ndown\nleft\nright\nenter\nspace\na\nlong-enter\n"), std::string::npos) << sc;
}

TEST_F(terminal, ctrl_d_ends_like_ctrl_c)
{
    server_process s;
    ASSERT_TRUE(s.start());
    start_client();
    ASSERT_TRUE(wait_screen("quarvel-send: connected to"));
    keys("j C-d");
    ASSERT_TRUE(wait_screen("finished"));
    EXPECT_NE(screen().find("status=0"), std::string::npos) << screen();
    EXPECT_EQ(read_file(dir + "/after"), read_file(dir + "/before"));
    EXPECT_EQ(exit_code(s.wait()), 0);
    EXPECT_EQ(s.out, accepted + "Received key: j.\nClient disconnected\n");
}

// A signal ends the client with the terminal restored, by the signal.
class terminal_signal : public terminal, public testing::WithParamInterface<int> {};

TEST_P(terminal_signal, ends_the_client_and_restores_the_terminal)
{
    const int sig = GetParam();
    server_process s;
    ASSERT_TRUE(s.start());
    start_client();
    ASSERT_TRUE(wait_screen("quarvel-send: connected to"));
    keys("e");
    ASSERT_TRUE(wait_screen("\ne\n"));
    pid_t pid = atoi(read_file(dir + "/pid").c_str());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, sig), 0);
    ASSERT_TRUE(wait_screen("finished"));
    EXPECT_NE(screen().find("status=" + std::to_string(128 + sig)), std::string::npos) << screen();
    EXPECT_EQ(read_file(dir + "/after"), read_file(dir + "/before"))
        << "the terminal's settings were not restored";
    EXPECT_EQ(exit_code(s.wait()), 0);
    EXPECT_EQ(s.out.rfind(accepted + "Received key: e.\n", 0), 0u) << s.out;
}

INSTANTIATE_TEST_SUITE_P(signals, terminal_signal, testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
