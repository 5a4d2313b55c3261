// quarvel-remote end to end: the remote binary, driven by the page's own
// requests, in front of the real server with the stand-in in place of
// /dev/uinput, in a private network namespace.
#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <fcntl.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "support/client_process.h"
#include "support/expect.h"
#include "support/network_fixture.h"
#include "support/remote_process.h"
#include "support/restarting_server.h"
#include "support/server_process.h"
#include "support/spawn.h"

namespace {

// The page's key names and the first byte each must send, as users know them.
const std::vector<std::pair<std::string, char>> page_keys = {
    {"up", 'c'},    {"down", 'v'},  {"left", 'z'},  {"right", 'x'},       {"enter", 'k'},
    {"space", 'l'}, {"long-enter", '0'}, {"a", 'a'}, {"d", 'd'},          {"e", 'e'},
    {"f", 'f'},     {"g", 'g'},     {"h", 'h'},     {"i", 'i'},           {"j", 'j'},
    {"o", 'o'},     {"p", 'p'},     {"q", 'q'},     {"r", 'r'},           {"s", 's'},
    {"t", 't'},     {"u", 'u'},     {"w", 'w'},     {"y", 'y'},
};

// Looks the name up in page_keys and returns the byte paired with it, so "down" gives 'v'. The
// lock-out test builds its expected messages from this byte and a '.', which makes "v." for that
// key.
char byte_of(const std::string &name)
{
    for (auto &k : page_keys)
        if (k.first == name)
            return k.second;
    // ADD_FAILURE marks the test failed and lets it go on. The fatal ASSERT macros cannot be used
    // here, because they return without a value and this function has to return a char.
    ADD_FAILURE() << "no key " << name;
    return '?';
}

// The base of the fixtures below. The private network from in_private_network is what lets the
// tests use the fixed ports 8888 and 8889, and let loopback carry extra addresses, without meeting
// the machine's own services.
class remote : public in_private_network {};

// Port 8888 held by the test and handed to every run on standard input,
// as a socket unit can: a connection that comes while a run ends waits for
// the next run rather than going down with the last one.
class held_port {
public:
    // Opens the listening socket before any run exists. Once listen has succeeded the kernel
    // completes connections by itself, so a tap sent between two runs waits in the queue. A
    // constructor cannot use the fatal ASSERT macros, so a failure is recorded and the test goes
    // on to fail.
    held_port()
    {
        // SOCK_CLOEXEC keeps this descriptor from being inherited under its own number by programs
        // the test starts, the remote among them. A run gets the socket through stdin_fd instead.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(8888);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(fd_, 16) != 0)
            ADD_FAILURE() << "cannot listen on port 8888: " << strerror(errno);
    }
    // Closing gives up the port, so the object must outlive the runs that use it. The tests
    // declare it before their restarting_server, and C++ destroys locals in reverse order, so the
    // servers go first.
    ~held_port() { close(fd_); }
    // Passes on the descriptor's number alone. The socket stays owned by this object, which closes
    // it, so the options must not be used after the object has gone.
    server_options options() const
    {
        server_options o;
        o.stdin_fd = fd_;
        return o;
    }

private:
    int fd_;
};

// Every message of every run, in the order the runs received them.
std::vector<std::string> typed(const std::vector<restarting_server::run> &runs)
{
    // A run that received no message adds nothing here. A run that took a connection already reset
    // therefore shows in the number of runs but not in this list, and a test that cares looks at
    // that run's own records.
    std::vector<std::string> all;
    for (auto &r : runs)
        for (auto &m : received(r.records))
            all.push_back(m);
    return all;
}

// Returns the value of the first header with this name, in any letter case, or "" when there is
// none. An absent header and an empty one look alike, so the tests that compare
// Access-Control-Allow-Origin with "" accept both.
std::string header(const std::string &response, const std::string &name)
{
    std::smatch m;
    // The pattern wants a line end before the name and after the value. The status line can
    // therefore never match, and a caller that cuts a response down to its head has to leave a
    // line end after the last header.
    if (std::regex_search(response, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase)))
        return m[1];
    return "";
}

// Waits until `pred` holds, for at most limit_ms.
bool eventually(const std::function<bool()> &pred, int limit_ms = 20000)
{
    // The steady clock is used so that a change of the wall clock during a test neither cuts the
    // wait short nor stretches it.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < until) {
        // Returns at the first true answer and does not call pred again. Some predicates depend on
        // this: the one that calls waitpid reaps the child when it succeeds, and a second call
        // could not find that child any more.
        if (pred())
            return true;
        usleep(10000);
    }
    // One last look after the deadline, so that a condition that came true during the final 10 ms
    // sleep still counts. With a limit of 0 this is the one check made.
    return pred();
}

// The names in a folder, sorted.
std::vector<std::string> folder_names(const std::string &dir)
{
    std::vector<std::string> names;
    // With an error_code the iterator does not throw for a folder that cannot be opened. The loop
    // then has nothing to visit and the list comes back empty, which a comparison with the
    // expected names reports as an ordinary failure.
    std::error_code ignored;
    for (auto &e : std::filesystem::directory_iterator(dir, ignored))
        names.push_back(e.path().filename().string());
    // The order in which a folder is read is unspecified. Sorted, the names can be compared whole
    // with {"session", "token"}, which also shows a leftover such as token.new.
    std::sort(names.begin(), names.end());
    return names;
}

// ---- pairing ----

TEST_F(remote, first_visit_trades_the_token_for_a_cookie_and_the_page_is_served_with_it)
{
    // Goes through the whole life of a pairing: the files the first start makes, the redirect that
    // sets the cookie, the page and its parts fetched with that cookie, and a second remote on the
    // same state folder that must still accept it.
    remote_process r;
    ASSERT_TRUE(r.start());
    std::string token = r.token();
    ASSERT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
    const std::string secret = r.session();
    ASSERT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << secret;
    for (const char *file : {"/token", "/session"}) {
        struct stat st;
        ASSERT_EQ(stat((r.state_dir + file).c_str(), &st), 0) << file;
        // The mask 07777 keeps the permission bits together with the setuid, setgid and sticky
        // bits, so the mode must be exactly 0600 and not merely closed to others.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }

    exchange first = http_exchange(request("GET", "/?token=" + token));
    EXPECT_EQ(first.status, 303) << first.response;
    EXPECT_EQ(header(first.response, "Location"), "/");
    // The cookie goes to every port of this machine: it carries the secret
    // kept beside the token, never the token.
    EXPECT_EQ(header(first.response, "Set-Cookie"),
              "quarvel_session=" + secret + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000");
    EXPECT_EQ(secret.find(token), std::string::npos);
    const std::string session = "quarvel_session=" + secret;
    // A second visit with the same token gives the same cookie. Pairing does not use the token up,
    // and the secret belongs to the board rather than to one visit, so several phones can hold it
    // at once.
    EXPECT_EQ(pair_cookie(token), session);
    // The folder must hold these two names and nothing else. A temporary file left from writing
    // either secret would show up here.
    EXPECT_EQ(std::vector<std::string>({"session", "token"}), folder_names(r.state_dir));

    exchange page = http_exchange(request("GET", "/", {"Cookie: " + session}));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(header(page.response, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(page.response, "Access-Control-Allow-Origin"), "");
    EXPECT_NE(header(page.response, "Content-Security-Policy").find("default-src 'self'"), std::string::npos);
    for (auto &k : page_keys)
        EXPECT_NE(page.response.find("data-key=\"" + k.first + "\" aria-label=\""), std::string::npos)
            << k.first;
    for (const char *f : {"/app.js", "/app.css"})
        EXPECT_EQ(http_exchange(request("GET", f, {"Cookie: " + session})).status, 200) << f;
    // These two are fetched without a cookie and must be served all the same. That is why later
    // tests use /icon.svg to ask whether the remote still serves, without pairing first.
    for (const char *f : {"/icon.svg", "/manifest.webmanifest"})
        EXPECT_EQ(http_exchange(request("GET", f)).status, 200) << f;

    // The same token after a restart: a phone paired once stays paired.
    EXPECT_EQ(r.stop(), 0);
    // The first remote is stopped before this one starts, because both listen on port 8889. The
    // second gets the first one's state folder by option, and so finds the files already written
    // there.
    remote_process again({"--state-dir", r.state_dir});
    ASSERT_TRUE(again.start());
    EXPECT_EQ(again.token(), token);
    EXPECT_EQ(again.session(), secret);
    EXPECT_EQ(http_exchange(request("GET", "/", {"Cookie: " + session})).status, 200);
}

// The page and its manifest name the board: the host name as the kernel
// holds it, which may be any bytes, made safe for HTML and for JSON.
struct board_name_case {
    // The host name as given to the kernel, then the same name as it must stand in the page and in
    // the manifest. The two differ because the escapes do: a quote is &quot; in HTML and \" in
    // JSON, while < is left alone in JSON.
    std::string host, html, json;
};

TEST_F(remote, the_page_and_its_manifest_name_the_board_escaped_for_html_and_json)
{
    // A UTS namespace of its own lets this process, and the remote it starts, see a changed host
    // name while the machine keeps its own. Making one needs privilege, so without it the test is
    // skipped instead of failed.
    if (unshare(CLONE_NEWUTS) != 0)
        GTEST_SKIP() << "cannot make a UTS namespace: " << strerror(errno);
    const std::string bad = "\xef\xbf\xbd";  // U+FFFD
    // Each bad byte is replaced singly, not each bad sequence: the three bytes ed a0 80 become
    // three U+FFFD and the cut tail e2 82 becomes two. In the last case 64 quotes grow to 384
    // bytes in HTML and 128 in JSON, which tries the room kept for the longest name.
    const std::vector<board_name_case> cases = {
        {"media-pi", "media-pi", "media-pi"},
        {"x<b>&\"y'\\z", "x&lt;b&gt;&amp;&quot;y&#39;\\z", "x<b>&\\\"y'\\\\z"},
        // Control characters and bytes that are no UTF-8 (a cut character, a
        // surrogate) each become U+FFFD; whole characters stay.
        {"a\tb\x7f\xff\xc3\xbc\xed\xa0\x80\xf0\x9f\x8e\xb9\xe2\x82",
         "a" + bad + "b" + bad + bad + "\xc3\xbc" + bad + bad + bad + "\xf0\x9f\x8e\xb9" + bad + bad,
         "a" + bad + "b" + bad + bad + "\xc3\xbc" + bad + bad + bad + "\xf0\x9f\x8e\xb9" + bad + bad},
        // The longest name the kernel keeps, each byte at its longest escape.
        {std::string(64, '"'), [] { std::string s; for (int k = 0; k < 64; k++) s += "&quot;"; return s; }(),
         [] { std::string s; for (int k = 0; k < 64; k++) s += "\\\""; return s; }()},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.host);
        // sethostname takes a length, so the bytes go in as they are and need no closing NUL. The
        // name is set before the remote starts, so the case holds whether the name is read at the
        // start or at a request.
        ASSERT_EQ(sethostname(c.host.data(), c.host.size()), 0) << strerror(errno);
        remote_process r;
        ASSERT_TRUE(r.start());
        exchange page = http_exchange(request("GET", "/", {"Cookie: " + pair_cookie(r.token())}));
        EXPECT_EQ(page.status, 200);
        // The line is matched from line end to line end, so nothing may stand beside the escaped
        // name. The bytes c2 b7 are the middle dot in UTF-8.
        EXPECT_NE(page.response.find("\n<title>" + c.html + " \xc2\xb7 Quarvel remote</title>\n"),
                  std::string::npos) << page.response;
        EXPECT_NE(page.response.find("\n  <h1 id=\"board\">" + c.html + "</h1>\n"), std::string::npos)
            << page.response;
        exchange manifest = http_exchange(request("GET", "/manifest.webmanifest"));
        EXPECT_EQ(manifest.status, 200);
        EXPECT_NE(manifest.response.find("\n  \"name\": \"" + c.json + " \xc2\xb7 Quarvel remote\",\n"
                                         "  \"short_name\": \"" + c.json + "\",\n"),
                  std::string::npos) << manifest.response;
        // Each whole, to its last line.
        EXPECT_TRUE(page.response.ends_with("\n</html>\n")) << page.response;
        EXPECT_TRUE(manifest.response.ends_with("\n}\n")) << manifest.response;
    }
}

// What the remote answers a cookie: the page, /auth and the key socket.
struct cookie_answers {
    // Both are HTTP statuses: an accepted cookie gives 200 for the page and 204 for /auth, a
    // refused one 401 for both.
    int page = 0, auth = 0;
    std::string keys;  // "" when the key socket opened, else why not
};

// Tries one cookie at the three places that check it, so that a rule applied in one and forgotten
// in another shows. An empty cookie sends no Cookie header at all, which is a different request
// from a cookie with an empty value.
cookie_answers answers_to(const std::string &cookie)
{
    cookie_answers a;
    std::vector<std::string> headers;
    if (!cookie.empty())
        headers.push_back("Cookie: " + cookie);
    a.page = http_exchange(request("GET", "/", headers)).status;
    a.auth = http_exchange(request("GET", "/auth", headers)).status;
    page_socket page;
    a.keys = page.open(cookie);
    return a;
}

TEST_F(remote, only_this_board_s_own_session_cookie_is_accepted)
{
    // The other board's remote lives in the inner block alone, so that it has given up port 8889
    // before the remote under test starts. Its cookie is well formed and was once valid, but for
    // another secret.
    std::string other_board;
    {
        remote_process other;
        ASSERT_TRUE(other.start());
        other_board = pair_cookie(other.token());
    }
    remote_process r;
    ASSERT_TRUE(r.start());
    const std::string token = r.token();
    const std::string good = pair_cookie(token);
    ASSERT_EQ(good.rfind("quarvel_session=", 0), 0u) << good;
    ASSERT_NE(good, other_board);
    std::string value = good.substr(good.find('=') + 1);
    std::string changed = value;
    // Changes the last digit to another hex digit: a final 'a' or '1' becomes '0', and a final '0'
    // becomes '1'. The value keeps its length and its alphabet, so it can be refused for its
    // content alone.
    changed.back() = changed.back() == '0' ? '1' : '0';
    std::string upper = value;
    for (auto &c : upper)
        c = char(toupper(c));
    struct cookie_case {
        const char *name;
        std::string cookie;
        bool accepted;
    };
    // The cases with 63 digits and with 65 show that the whole value is compared: neither a prefix
    // of the secret nor the secret with something after it will do. The token is refused under
    // both names, since it is good for pairing and not as a cookie.
    const std::vector<cookie_case> cases = {
        {"its own", good, true},
        {"its own among others", "theme=dark; " + good + "; lang=en", true},
        {"another board's", other_board, false},
        {"the token itself", "quarvel_session=" + token, false},
        {"the token under the old name", "quarvel_token=" + token, false},
        {"its value under another name", "quarvel_token=" + value, false},
        {"one digit changed", "quarvel_session=" + changed, false},
        {"cut short", "quarvel_session=" + value.substr(0, 63), false},
        {"one digit more", good + "0", false},
        {"in capitals", "quarvel_session=" + upper, false},
        {"empty", "quarvel_session=", false},
        {"none", "", false},
    };
    for (auto &c : cases) {
        cookie_answers a = answers_to(c.cookie);
        if (c.accepted) {
            EXPECT_EQ(a.page, 200) << c.name;
            EXPECT_EQ(a.auth, 204) << c.name;
            EXPECT_EQ(a.keys, "") << c.name;
        } else {
            EXPECT_EQ(a.page, 401) << c.name;
            EXPECT_EQ(a.auth, 401) << c.name;
            // The key socket gives no status number of its own here. open() returns the reason it
            // failed as text, and that text must name the 401.
            EXPECT_NE(a.keys.find("401"), std::string::npos) << c.name << ": " << a.keys;
        }
    }
}

// Replaces the secrets while the remote is stopped, then starts a remote on the same folder. The
// old cookie and the old token must both be refused, and the new token must give a cookie with the
// new secret.
TEST_F(remote, new_token_unpairs_every_phone_once_the_remote_is_restarted)
{
    remote_process r;
    ASSERT_TRUE(r.start());
    const std::string old_token = r.token();
    const std::string old_cookie = pair_cookie(old_token);
    const std::string old_secret = r.session();
    EXPECT_EQ(old_cookie, "quarvel_session=" + old_secret);
    EXPECT_EQ(r.stop(), 0);
    const std::string path = r.state_dir + "/token";
    // Held open across the replacement. A file replaced by a rename keeps its old content for
    // whoever has it open, whereas a file rewritten in place would show the new content, or part
    // of it, through this descriptor.
    int old_file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_file, 0);

    program_run made = run_remote({"--new-token", "--state-dir", r.state_dir});
    EXPECT_EQ(made.status, 0);
    EXPECT_EQ(made.out, "quarvel-remote: made a new pairing token in " + path +
                            ": every phone must pair again; restart the remote (systemctl restart "
                            "quarvel-remote) and open the address quarvel-remote --url prints\n");
    EXPECT_EQ(made.err, "");
    const std::string new_token = r.token();
    EXPECT_TRUE(std::regex_match(new_token, std::regex("[0-9a-f]{32}"))) << new_token;
    EXPECT_NE(new_token, old_token);
    const std::string new_secret = r.session();
    EXPECT_TRUE(std::regex_match(new_secret, std::regex("[0-9a-f]{64}"))) << new_secret;
    EXPECT_NE(new_secret, old_secret);
    for (const char *file : {"/token", "/session"}) {
        struct stat st;
        ASSERT_EQ(stat((r.state_dir + file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
    EXPECT_EQ(std::vector<std::string>({"session", "token"}), folder_names(r.state_dir));
    // Replaced, not rewritten: the old file is still whole under its old name's inode.
    char old_content[80] = {};
    // Reads from offset 0 and asks for more than the token needs. The count must be the token's 32
    // digits and its line end, 33 bytes, so a file that had grown or been cut would be noticed as
    // well.
    EXPECT_EQ(pread(old_file, old_content, sizeof(old_content) - 1, 0), ssize_t(old_token.size() + 1));
    EXPECT_EQ(std::string(old_content), old_token + "\n");
    close(old_file);

    remote_process again({"--state-dir", r.state_dir});
    ASSERT_TRUE(again.start());
    cookie_answers a = answers_to(old_cookie);
    EXPECT_EQ(a.page, 401);
    EXPECT_EQ(a.auth, 401);
    EXPECT_NE(a.keys.find("401"), std::string::npos) << a.keys;
    // The old token must also fail to pair again. If it still worked, a phone that had kept the
    // old address could get the new cookie with it.
    EXPECT_EQ(http_exchange(request("GET", "/?token=" + old_token)).status, 401);
    std::string new_cookie = pair_cookie(new_token);
    EXPECT_EQ(new_cookie, "quarvel_session=" + new_secret);
    EXPECT_EQ(new_secret.find(new_token), std::string::npos);
    a = answers_to(new_cookie);
    EXPECT_EQ(a.page, 200);
    EXPECT_EQ(a.auth, 204);
    EXPECT_EQ(a.keys, "");
}

TEST_F(remote, new_token_as_root_gives_the_file_to_the_folder_s_owner)
{
    // Giving a folder to another user takes root, and so does the situation tested: an
    // administrator runs --new-token while the folder belongs to the user the service runs as.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to own a folder as another user";
    char folder[] = "/tmp/quarvel-remote-owner.XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    std::string dir = folder;
    // The user and group numbers differ, so a mix-up of the two would show. They need no account,
    // because chown works with the bare numbers.
    ASSERT_EQ(chown(folder, 4321, 4322), 0);
    program_run made = run_remote({"--new-token", "--state-dir", dir});
    EXPECT_EQ(made.status, 0) << made.err;
    for (const char *file : {"/token", "/session"}) {
        struct stat st;
        // The files are made by root with mode 0600. Left in root's hands they could not be read
        // by the folder's owner, and a remote running as that user would have no token it could
        // open.
        ASSERT_EQ(stat((dir + file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, 4321u) << file;
        EXPECT_EQ(st.st_gid, 4322u) << file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
    EXPECT_EQ(std::vector<std::string>({"session", "token"}), folder_names(dir));
    std::filesystem::remove_all(dir);
}

// A token file as it may be found at the start.
struct token_file_case {
    // One row describes the file to lay out and the two outcomes expected of it: what a start
    // says, and the exit status of --url. The two are apart because --url accepts a file that
    // belongs to another user, which a start refuses.
    const char *name;
    std::string content;
    mode_t mode;
    uid_t owner;        // -1: the remote's own user
    char kind;          // 'f' a file, 'd' a folder, 'l' a link to a good file
    std::string problem;  // what the remote says; "" for a token it serves
    int url_status;     // what --url does with it
};

// gtest finds this function through the parameter's type and uses it to print the parameter.
// Without it a failure would show the bytes of the struct instead of the case's name.
void PrintTo(const token_file_case &c, std::ostream *os)
{
    *os << c.name;
}

// Exactly 32 digits, the shortest token allowed. The table derives its edges from it: without the
// first digit it is 31 and too short, doubled it is 64 and still good. It has to stay above the
// table, since globals of one source file are initialised in the order they are defined.
const std::string good_token = "0123456789abcdef0123456789abcdef";

// Where a row holds a good token, it has one thing wrong besides: the mode, the owner, a second
// line, a NUL, or being a link. The refusal can then be put down to that alone. The message of the
// other-owner row names uid 0 because that row runs only as root.
const std::vector<token_file_case> token_files = {
    {"good", good_token + "\n", 0600, uid_t(-1), 'f', "", 0},
    {"good, 64 digits, no line end", good_token + good_token, 0400, uid_t(-1), 'f', "", 0},
    {"empty", "", 0600, uid_t(-1), 'f', "is empty (its writing was cut short):", 3},
    {"a line end only", "\n", 0600, uid_t(-1), 'f', "is empty (its writing was cut short):", 3},
    {"not hex", "nonsense\n", 0600, uid_t(-1), 'f', "does not hold a token (32 to 64 hex digits):", 3},
    {"too short", good_token.substr(1) + "\n", 0600, uid_t(-1), 'f',
     "does not hold a token (32 to 64 hex digits):", 3},
    {"capitals", "0123456789ABCDEF0123456789ABCDEF\n", 0600, uid_t(-1), 'f',
     "does not hold a token (32 to 64 hex digits):", 3},
    {"a second line", good_token + "\nmore\n", 0600, uid_t(-1), 'f',
     "does not hold a token (32 to 64 hex digits):", 3},
    {"a NUL inside", good_token + std::string(1, '\0') + "\n", 0600, uid_t(-1), 'f',
     "does not hold a token (32 to 64 hex digits):", 3},
    {"too long", std::string(100, 'a') + "\n", 0600, uid_t(-1), 'f',
     "does not hold a token (32 to 64 hex digits):", 3},
    {"readable by the group", good_token + "\n", 0640, uid_t(-1), 'f',
     "may be read by others (mode 0640): anyone who read it can pair;", 3},
    {"readable by everyone", good_token + "\n", 0604, uid_t(-1), 'f',
     "may be read by others (mode 0604): anyone who read it can pair;", 3},
    {"another user's", good_token + "\n", 0600, 4321, 'f',
     "belongs to uid 4321, not to uid 0 that runs the remote:", 0},
    {"a folder", "", 0700, uid_t(-1), 'd', "is not a regular file: remove it and", 3},
    {"a symbolic link", good_token + "\n", 0600, uid_t(-1), 'l',
     "is a symbolic link: remove it and", 3},
};

// Each case as the token file, and as the cookie's secret beside a good token.
class remote_token_file : public remote,
                          public testing::WithParamInterface<std::tuple<token_file_case, std::string>> {};

// Lays out the file, notes its content, starts the remote, and then checks that the content is
// still the same. A start must never repair or replace a file it refuses, since that would unpair
// the phones without anyone having asked for it.
TEST_P(remote_token_file, is_served_or_refused_with_what_to_do_and_is_left_as_it_was)
{
    const token_file_case &c = std::get<0>(GetParam());
    const std::string &file = std::get<1>(GetParam());
    if (c.owner != uid_t(-1) && geteuid() != 0)
        GTEST_SKIP() << "needs root, to give the file to another user";
    char folder[] = "/tmp/quarvel-remote-file.XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    const std::string dir = folder, path = dir + "/" + file;
    // Takes the content up to its first line end. For the row without a line end find returns
    // npos, and substr then gives the whole text, so all 64 digits are used.
    const std::string token = file == "token" ? c.content.substr(0, c.content.find('\n')) : good_token;
    // When the secret's file is the one under test, a good token with mode 0600 is put beside it.
    // Whatever is refused then comes from the session file.
    if (file == "session") {
        std::ofstream f(dir + "/token");
        f << good_token << "\n";
        f.close();
        ASSERT_EQ(chmod((dir + "/token").c_str(), 0600), 0);
    }
    if (c.kind == 'd') {
        ASSERT_EQ(mkdir(path.c_str(), c.mode), 0);
    } else {
        // For a link the content goes to another file in the same folder and the link is made to
        // it further down. The target has good content, mode and owner, so being a link is the one
        // reason left to refuse it.
        std::string target = c.kind == 'l' ? dir + "/elsewhere" : path;
        {
            std::ofstream f(target, std::ios::binary);
            f << c.content;
        }
        // The mode is set after the content is written, because a new file's mode is first cut by
        // the umask, and because a file of mode 0400 could not be opened for writing by an
        // ordinary user.
        ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
        if (c.owner != uid_t(-1)) {
            ASSERT_EQ(chown(target.c_str(), c.owner, 0), 0);
        }
        if (c.kind == 'l') {
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        }
    }
    // Reads through a link, so for that row it is the target's content that is compared. A folder
    // has no content to read and is stood for by a fixed text, which changes if the folder is
    // replaced by a file.
    auto snapshot = [&]() -> std::string {
        if (std::filesystem::is_directory(path))
            return "(a folder)";
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    const std::string before = snapshot();

    if (c.problem.empty()) {
        remote_process r({"--state-dir", dir});
        ASSERT_TRUE(r.start());
        std::string cookie = pair_cookie(token);
        if (file == "session") {
            // The cookie must carry the secret that was already in the file, without its line end.
            // A remote that made a secret of its own in its place would pair phones too, but would
            // drop those paired before.
            EXPECT_EQ(cookie, "quarvel_session=" + c.content.substr(0, c.content.find('\n')));
        }
        EXPECT_EQ(http_exchange(request("GET", "/", {"Cookie: " + cookie})).status, 200);
        EXPECT_EQ(r.stop(), 0);
        // The output is compared after the remote has stopped, so that it is complete. A served
        // file must give no complaint at all.
        EXPECT_EQ(r.err, "");
        // A token kept from before the cookie had a secret of its own.
        if (file == "token") {
            EXPECT_EQ(r.out, "quarvel-remote: made a new session secret in " + dir +
                                 "/session: phones paired before pair again\n"
                                 "quarvel-remote: serving on 0.0.0.0:8889, keys to 127.0.0.1:8888\n");
        }
    } else {
        // Ends at once, with a status the service's unit does not restart on.
        std::string problem = c.problem;
        // The table's texts are written for the token. For the session file "does not hold a token
        // (32 to 64 hex digits):" must read "does not hold a session secret (32 to 64 hex
        // digits):", and 7 is the length of "a token". Rows without these words are left
        // unchanged.
        if (file == "session" && problem.find("a token") != std::string::npos)
            problem.replace(problem.find("a token"), 7, "a session secret");
        program_run run = run_remote({"--state-dir", dir}, 10000);
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "quarvel-remote: the " + file + " file " + path + " " + problem +
                               " make a new one with quarvel-remote --new-token (every phone then "
                               "pairs again)\n");
    }
    EXPECT_EQ(snapshot(), before) << "the " << file << " file was changed";
    // --url reads the token alone.
    int url_status = file == "token" ? c.url_status : 0;
    // The address is given with --listen, so the line printed does not depend on the interfaces of
    // the machine. With the session file under test the token beside it is good, and --url must
    // succeed however bad the session file is.
    program_run url = run_remote({"--url", "--state-dir", dir, "--listen", "127.0.0.1:8889"}, 10000);
    EXPECT_EQ(url.status, url_status) << url.err;
    if (url_status == 0) {
        EXPECT_EQ(url.out, "http://127.0.0.1:8889/?token=" + token + "\n");
    }
    std::filesystem::remove_all(dir);
}

// Combine runs the 15 rows once for each of the two files, 30 tests in all. The same rules hold
// for both secrets, so a new row is tried on both.
INSTANTIATE_TEST_SUITE_P(table, remote_token_file,
                         testing::Combine(testing::ValuesIn(token_files), testing::Values("token", "session")),
                         [](const testing::TestParamInfo<std::tuple<token_file_case, std::string>> &info) {
                             std::string n = std::get<1>(info.param) + "_" + std::get<0>(info.param).name;
                             // gtest accepts letters, digits and underscores in a test's name, so
                             // every other character is replaced: "good, 64 digits, no line end"
                             // for the token becomes token_good__64_digits__no_line_end. Two rows
                             // whose names differ only in punctuation would clash.
                             for (auto &ch : n)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return n;
                         });

// Where the first start is stopped dead while it writes the cookie's secret
// and then the token.
struct cut_case {
    // The call to die at is picked by three things together: the kind of system call, the file it
    // is on, and its number among such calls. An empty path means the state folder itself, whose
    // flushes are told apart by number.
    const char *name;
    std::string syscalls;  // strace's name (or /regex) of the call it dies at
    const char *path;      // the file the call is on, under the state folder
    int nth;               // it dies at the nth such call
    bool session_after, token_after;  // the files there (and whole) afterwards
};

void PrintTo(const cut_case &c, std::ostream *os)
{
    *os << c.name;
}

class remote_token_cut : public remote, public testing::WithParamInterface<cut_case> {};

// Starts the remote under strace, which kills it at the chosen call, then looks at what is on the
// disk, and then starts it again undisturbed. Whatever the moment, a secret is there whole or not
// at all, and the second start has to end with both.
TEST_P(remote_token_cut, leaves_no_part_of_a_secret_and_the_next_start_makes_whole_ones)
{
    const cut_case &c = GetParam();
    const char *strace = "/usr/bin/strace";
    if (access(strace, X_OK) != 0)
        GTEST_SKIP() << "no strace (scripts/install-deps.sh installs it)";
    char folder[] = "/tmp/quarvel-remote-cut.XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    const std::string dir = folder;
    // Files a start cut short earlier left behind.
    for (const char *left : {"/token.new", "/session.new"}) {
        {
            // The leftovers hold four bytes and get mode 0644. A start that reused one as it was,
            // adding to it or keeping its mode, would end with a secret of the wrong length or a
            // file others can read, and both are checked below.
            std::ofstream f(dir + left);
            f << "0123";
        }
        ASSERT_EQ(chmod((dir + left).c_str(), 0644), 0);
    }
    // With -P strace looks only at calls on this one path, so "when" counts those alone, and -f
    // follows any children. The injected signal is SIGKILL, which a program cannot catch: no
    // cleanup of its own runs, much as at a sudden end.
    std::vector<std::string> args = {strace, "-f", "-qq", "-o", "/dev/null", "-P", dir + c.path,
                                     "-e", "trace=" + c.syscalls, "-e",
                                     "inject=" + c.syscalls + ":signal=KILL:when=" + std::to_string(c.nth),
                                     remote_path(), "--state-dir", dir};
    pid_t pid;
    // systemd sets STATE_DIRECTORY for a service that has a state folder. It is taken out of the
    // child's environment so that --state-dir alone decides which folder is used.
    ASSERT_EQ(spawn_program(&pid, args, environment_without({"STATE_DIRECTORY="}), {}), 0);
    // The remote must die there, not serve.
    int status = 0;
    // WNOHANG makes waitpid return at once while the child lives, so the wait can be limited. A
    // remote that never makes the chosen call would go on serving, and the test must then fail
    // rather than hang.
    bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the remote was not stopped at " << c.name;
    // strace ends itself with the signal that ended the program it ran, so its status tells how
    // the remote died. The value is 128 + 9 = 137; an ordinary exit before the chosen call would
    // give another.
    EXPECT_EQ(exit_code(status), 128 + SIGKILL);

    std::map<std::string, std::string> first;
    // Checks each file against the row: whether it is there, and if so that it is whole and has
    // mode 0600. Its first line is kept in first, to be compared with what the next start uses.
    for (auto [file, expected] : {std::pair{"session", c.session_after}, std::pair{"token", c.token_after}}) {
        struct stat st;
        const std::string path = dir + "/" + file;
        bool there = stat(path.c_str(), &st) == 0;
        EXPECT_EQ(there, expected) << file;
        if (there) {
            std::ifstream f(path);
            std::getline(f, first[file]);
            EXPECT_TRUE(std::regex_match(first[file], std::regex(file == std::string("token") ? "[0-9a-f]{32}"
                                                                                             : "[0-9a-f]{64}")))
                << file << ": " << first[file];
            EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
        }
    }

    remote_process r({"--state-dir", dir});
    ASSERT_TRUE(r.start());
    EXPECT_TRUE(std::regex_match(r.token(), std::regex("[0-9a-f]{32}"))) << r.token();
    EXPECT_TRUE(std::regex_match(r.session(), std::regex("[0-9a-f]{64}"))) << r.session();
    // A token kept keeps its cookie; a new token comes with a new secret.
    if (c.token_after) {
        // A token that survived may already be in a phone's hands, so the next start has to keep
        // it, together with the secret. Without a surviving token nobody can have paired, and both
        // may be made anew.
        EXPECT_EQ(r.token(), first["token"]);
        EXPECT_EQ(r.session(), first["session"]);
    }
    EXPECT_EQ(pair_cookie(r.token()), "quarvel_session=" + r.session());
    // The .new files of the earlier starts must be gone after a full start, whether the cut came
    // before or after they were used.
    EXPECT_EQ(std::vector<std::string>({"session", "token"}), folder_names(dir));
    for (const char *file : {"/token", "/session"}) {
        struct stat st;
        ASSERT_EQ(stat((dir + file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
    EXPECT_EQ(r.stop(), 0);
    std::filesystem::remove_all(dir);
}

// The rows follow the order of the writing: the secret's write, its rename, the folder's flush,
// then the same for the token with its own flush. A kill at a rename leaves the final name absent,
// a kill at the flush after it leaves the file there. So a token is never found without its
// secret, and only the last row has both.
INSTANTIATE_TEST_SUITE_P(table, remote_token_cut, testing::Values(
    cut_case{"the_secret_s_write", "write", "/session.new", 1, false, false},
    cut_case{"the_secret_s_rename", "/^rename(at2?)?$", "/session.new", 1, false, false},
    cut_case{"the_folder_s_flush_after_the_secret", "fsync", "", 1, true, false},
    cut_case{"the_token_s_write", "write", "/token.new", 1, true, false},
    cut_case{"the_token_s_flush", "fsync", "/token.new", 1, true, false},
    cut_case{"the_token_s_rename", "/^rename(at2?)?$", "/token.new", 1, true, false},
    cut_case{"the_folder_s_flush_after_the_token", "fsync", "", 2, true, true}),
    [](const testing::TestParamInfo<cut_case> &info) { return std::string(info.param.name); });

TEST_F(remote, url_prints_the_address_with_the_token_once_there_is_one)
{
    char folder[] = "/tmp/quarvel-remote-url.XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    std::string dir = folder;
    // Status 1 says that there is no token yet, which starting the remote mends. A token file that
    // is there but unusable gives 3 instead, and the two must stay apart.
    program_run none = run_remote({"--url", "--state-dir", dir});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "quarvel-remote: no token in " + dir +
                            " yet: start the remote once (systemctl start quarvel-remote) and ask again\n");
    {
        remote_process r({"--state-dir", dir});
        ASSERT_TRUE(r.start());
        program_run url = run_remote({"--url", "--state-dir", dir});
        EXPECT_EQ(url.status, 0);
        // Only loopback in this namespace: the address for this machine itself.
        EXPECT_EQ(url.out, "http://127.0.0.1:8889/?token=" + r.token() + "\n");
        // The remark about loopback goes to standard error, so standard output holds nothing but
        // the address. The help text pipes that output into another program, which must not get
        // the remark.
        EXPECT_EQ(url.err, "quarvel-remote: this machine has no network address but loopback\n");
        program_run listen = run_remote({"--url", "--state-dir", dir, "--listen", "127.0.0.1:9000"});
        EXPECT_EQ(listen.out, "http://127.0.0.1:9000/?token=" + r.token() + "\n");
    }
    // Without a token there is nothing to read, so no state folder is named here, and the address
    // comes without a query.
    program_run open = run_remote({"--url", "--no-token", "--listen", "10.1.2.3:80"});
    EXPECT_EQ(open.out, "http://10.1.2.3:80/\n");
    EXPECT_EQ(open.status, 0);
    std::filesystem::remove_all(dir);
}

// The output and the errors are compared whole, so changing a message means changing its row here
// too.
struct usage_case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
};

TEST_F(remote, help_version_and_usage_errors)
{
    const std::string see = " (see quarvel-remote --help)\n";
    // Usage errors end with 2 and say nothing on standard output. An option whose value is missing
    // and one whose value is out of range get different messages. The pair --new-token and
    // --no-token stands in the other order than the pair before it, so the refusal cannot depend
    // on which comes first.
    const std::vector<usage_case> cases = {
        {{"--version"}, 0, "quarvel-remote " QUARVEL_VERSION_TEXT "\n", ""},
        {{"--bogus"}, 2, "", "quarvel-remote: unknown option \"--bogus\"" + see},
        {{"--server", "localhost"}, 2, "", "quarvel-remote: --server \"localhost\": not HOST:PORT" + see},
        {{"--listen", "0.0.0.0:99999"}, 2, "", "quarvel-remote: --listen \"0.0.0.0:99999\": not ADDR:PORT" + see},
        {{"--idle", "0"}, 2, "",
         "quarvel-remote: --idle \"0\": not a number of seconds from 1 to 86400" + see},
        {{"--idle"}, 2, "", "quarvel-remote: --idle needs a number of seconds" + see},
        {{"--new-token", "--url"}, 2, "", "quarvel-remote: --new-token cannot be given with --url or --no-token" + see},
        {{"--no-token", "--new-token"}, 2, "",
         "quarvel-remote: --new-token cannot be given with --url or --no-token" + see},
    };
    for (auto &c : cases) {
        program_run run = run_remote(c.args);
        EXPECT_EQ(run.status, c.status) << c.args[0];
        EXPECT_EQ(run.out, c.out) << c.args[0];
        EXPECT_EQ(run.err, c.err) << c.args[0];
    }
    program_run help = run_remote({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: quarvel-remote [options]\n", 0), 0u);
    EXPECT_NE(help.out.find("quarvel-remote --url | head -n 1 | qrencode -t ANSIUTF8"), std::string::npos);
}

// ---- keys typed ----

TEST_F(remote, keys_from_a_page_are_typed_exactly_and_in_order_each_once)
{
    // The usual arrangement of these tests: the port is held by the test, and the key server
    // starts again 100 ms after each run has ended. A connection that falls into that gap waits in
    // the port's queue instead of being refused.
    held_port port;
    restarting_server servers(port.options(), 100);
    remote_process r;
    ASSERT_TRUE(r.start());
    page_socket page;
    ASSERT_EQ(page.open(pair_cookie(r.token())), "");
    std::vector<std::string> messages;
    unsigned id = 1;
    for (auto &k : page_keys) {
        // key() waits for the answer before the next tap is sent, so two taps never share a
        // connection and the order of the messages is that of the loop.
        EXPECT_EQ(page.key(id++, k.first, 30000), "typed") << k.first;
        // A key is typed by a message of its byte and a '.': "up" must arrive as "c.".
        messages.push_back(std::string(1, k.second) + ".");
    }
    page.close();
    // Each tap was its own connection, each ended by its run once typed.
    ASSERT_TRUE(eventually([&] { return servers.runs_ended() >= page_keys.size(); }));
    auto runs = servers.stop();
    EXPECT_EQ(typed(runs), messages);
    for (auto &run : runs)
        EXPECT_EQ(run.status, 0);
    EXPECT_EQ(r.stop(), 0);
    // The gaps between runs are part of normal service. The log must hold no line about the key
    // server, or a healthy board would fill it with one for every tap.
    EXPECT_EQ(r.out.find("quarvel-remote: key server"), std::string::npos) << r.out;
}

// Ten quick taps of one key, as a user holds the phone and taps Down down a
// list: every one typed, once, in order, and each shown typed.
TEST_F(remote, ten_quick_taps_of_one_key_are_each_typed_once)
{
    held_port port;
    restarting_server servers(port.options(), 100);
    remote_process r;
    ASSERT_TRUE(r.start());
    page_socket page;
    ASSERT_EQ(page.open(pair_cookie(r.token())), "");
    // Sent without waiting for answers, so several taps can be on their way together and share a
    // connection. How many connections are used is not checked here.
    for (unsigned id = 1; id <= 10; id++)
        ASSERT_TRUE(page.send(std::to_string(id) + " down"));
    // Each tap's answer, whatever it is; status messages aside.
    std::vector<std::string> answers;
    // Ends at ten answers, or when nothing has come for 30 s. A lost answer thus makes the list
    // shorter and fails the comparison instead of hanging the test, and a tap answered twice
    // pushes another's answer out of the ten.
    while (answers.size() < 10) {
        const std::string m = page.next(30000);
        if (m.empty())
            break;
        if (m.rfind("status ", 0) != 0)
            answers.push_back(m);
    }
    // Both lists are sorted as text, which puts "10 typed" right after "1 typed". Since both get
    // the same order, the comparison asks that each id was answered "typed" once, and leaves open
    // in which order the answers came.
    std::sort(answers.begin(), answers.end());
    std::vector<std::string> want;
    for (unsigned id = 1; id <= 10; id++)
        want.push_back(std::to_string(id) + " typed");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(answers, want);
    page.close();
    // Waits for messages and not for runs, because the ten taps may arrive in fewer than ten
    // connections.
    ASSERT_TRUE(eventually([&] { return received(servers.records_so_far()).size() >= 10; }));
    auto runs = servers.stop();
    EXPECT_EQ(typed(runs), std::vector<std::string>(10, "v."));
    EXPECT_EQ(r.stop(), 0);
}

int key_server_connections()
{
    return open_connections_to(8888);
}

TEST_F(remote, while_no_tap_is_on_the_way_a_script_s_key_is_served_as_if_the_remote_were_not_there)
{
    held_port port;
    restarting_server servers(port.options(), 100);
    remote_process r;
    ASSERT_TRUE(r.start());
    page_socket page;
    ASSERT_EQ(page.open(pair_cookie(r.token())), "");
    ASSERT_TRUE(page.wait_for("status ready", 20000));
    // Opening the page and being told "ready" must not leave a connection behind. The key server
    // ends a run with its client, so a connection kept open here would keep scripts waiting.
    EXPECT_EQ(key_server_connections(), 0) << "the page's opening holds no connection";
    EXPECT_EQ(page.key(1, "a", 30000), "typed");
    // The tap's run ended its connection: the remote holds none, and a
    // script's client is served at once, on its first attempt.
    EXPECT_TRUE(eventually([] { return key_server_connections() == 0; }, 5000)) << key_server_connections();
    // Waits until the first run is over and the next one is ready. Otherwise the 100 ms between
    // runs would fall into the script's own time and could cost it an attempt.
    ASSERT_TRUE(eventually([&] { return servers.runs_ended() == 1 && servers.serving(); }));
    client_run script = run_client({"127.0.0.1", "-v", "--timeout", "2", "d"});
    EXPECT_EQ(script.status, 0) << script.err;
    // The status alone would also be 0 after several tries. The client's own words have to say
    // that the first attempt did it, which shows that the remote was not in the way.
    EXPECT_TRUE(std::regex_search(script.err, std::regex("1 message typed \\(attempt 1, "))) << script.err;
    printf("the script's key was typed %.3f s after it started\n", script.seconds);
    ASSERT_TRUE(eventually([&] { return servers.runs_ended() == 2 && servers.serving(); }));
    EXPECT_EQ(page.key(2, "e", 30000), "typed");
    page.close();
    ASSERT_TRUE(eventually([&] { return servers.runs_ended() >= 3; }));
    EXPECT_EQ(typed(servers.stop()), std::vector<std::string>({"a.", "d.", "e."}));
}

TEST_F(remote, keys_no_run_takes_within_3_s_are_reported_and_never_typed_later)
{
    // The next run starts 3.5 s after the last: later than a key waits.
    held_port port;
    // 3500 ms between runs against the 3000 ms a key may wait: whatever is tapped just after a run
    // has ended is given up about half a second before the next run could take it.
    restarting_server servers(port.options(), 3500);
    remote_process r;
    ASSERT_TRUE(r.start());
    page_socket page;
    ASSERT_EQ(page.open(pair_cookie(r.token())), "");
    ASSERT_TRUE(page.wait_for("status ready", 20000)) << testing::PrintToString(page.skipped);
    // This key uses up the first run. The two taps after it then fall into the gap before the
    // second run.
    EXPECT_EQ(page.key(1, "a"), "typed");
    ASSERT_TRUE(eventually([&] { return servers.runs_ended() == 1; }));

    // Two taps while no run is there: the kernel queues their connection,
    // no run ends it within the 3 s, and the remote resets it.
    ASSERT_TRUE(page.send("2 d"));
    ASSERT_TRUE(page.send("3 e"));
    EXPECT_TRUE(page.wait_for("2 timeout")) << testing::PrintToString(page.skipped);
    EXPECT_TRUE(page.wait_for("3 timeout")) << "after 2: " << testing::PrintToString(page.skipped);
    EXPECT_NE(std::find(page.statuses.begin(), page.statuses.end(), "unreachable"), page.statuses.end())
        << testing::PrintToString(page.statuses);
    // The next run takes that connection, finds it reset and types nothing.
    ASSERT_TRUE(eventually([&] { return servers.runs_ended() == 2; }, 10000));
    ASSERT_TRUE(eventually([&] { return servers.serving(); }, 10000));
    // A fresh key after the failure must be typed by the next run. That it arrives without "d." or
    // "e." before it is what shows that the failed keys were really dropped.
    EXPECT_EQ(page.key(4, "f", 10000), "typed");
    EXPECT_TRUE(page.wait_for("status ready", 5000)) << testing::PrintToString(page.statuses);
    page.close();
    ASSERT_TRUE(eventually([&] { return servers.runs_ended() >= 3; }));
    auto runs = servers.stop();
    EXPECT_EQ(typed(runs), std::vector<std::string>({"a.", "f."}));
    ASSERT_GE(runs.size(), 2u);
    // The second run is the one that took the given-up connection. It must have received nothing,
    // although the kernel had accepted that connection for it. The size check above it keeps the
    // index valid.
    EXPECT_TRUE(received(runs[1].records).empty());
    EXPECT_EQ(r.stop(), 0);
    // The two lines are searched as one text, so they must follow each other directly: one line
    // for the failure, though two keys were lost, and one for the recovery.
    EXPECT_NE(r.out.find("quarvel-remote: key server 127.0.0.1:8888: no orderly end within 3 s of a tap\n"
                         "quarvel-remote: key server 127.0.0.1:8888: typing again\n"),
              std::string::npos)
        << r.out;
}

// ---- a key server that cannot type ----

class remote_no_device : public remote, public testing::WithParamInterface<const char *> {};

TEST_P(remote_no_device, no_tap_is_shown_typed_and_the_page_is_told_why)
{
    server_options o;
    // The two modes are ways in which the server cannot get its device. The runs still come and go
    // every 50 ms, so the remote can reach one and must yet not take the connection for a typed
    // key.
    o.mode = GetParam();
    restarting_server servers(o, 50);
    remote_process r;
    ASSERT_TRUE(r.start());
    page_socket page;
    ASSERT_EQ(page.open(pair_cookie(r.token())), "");
    // Each tap on its own, and three at once.
    std::vector<std::string> answers;
    for (unsigned id = 1; id <= 3; id++)
        answers.push_back(page.key(id, "down", 10000));
    for (unsigned id = 4; id <= 6; id++)
        ASSERT_TRUE(page.send(std::to_string(id) + " up"));
    for (unsigned id = 4; id <= 6; id++) {
        // Status messages may come between the answers and are skipped. If no answer comes in time
        // the message is empty, find returns npos, and npos + 1 is 0, so an empty string is stored
        // and fails the check of the words below.
        std::string m = page.next(10000);
        while (m.rfind("status ", 0) == 0)
            m = page.next(10000);
        answers.push_back(m.substr(m.find(' ') + 1));
    }
    // A run that could not make the keyboard ends the connection without
    // taking the keys (a reset, or its FIN before it), or is not there yet.
    for (auto &a : answers)
        EXPECT_TRUE(a == "reset" || a == "untyped" || a == "refused" || a == "timeout") << a;
    // "refused" and "timeout" would also come if no run had ever been reached. At least one tap
    // has to have met a run that ended the connection without typing, which is the case this test
    // is about.
    EXPECT_NE(std::count(answers.begin(), answers.end(), "reset") +
                  std::count(answers.begin(), answers.end(), "untyped"),
              0)
        << testing::PrintToString(answers);
    auto runs = servers.stop();
    for (auto &run : runs)
        EXPECT_TRUE(received(run.records).empty());
    EXPECT_GE(runs.size(), 1u);
    EXPECT_TRUE(page.statuses.empty() || page.statuses.back() != "status ready") << testing::PrintToString(page.statuses);
}

INSTANTIATE_TEST_SUITE_P(modes, remote_no_device, testing::Values("create_fail", "missing"));

// ---- bad requests: the status each gets, nothing typed, still serving ----

struct bad_request {
    // Each row is a full request as bytes on the wire, so that malformed ones can be written too.
    // The words TOKEN and SESSION stand for values that do not exist until a remote has started.
    const char *name;
    std::string bytes;  // with "TOKEN" for the real token
    int status;         // 0: closed without an answer
};

void PrintTo(const bad_request &c, std::ostream *os)
{
    *os << c.name;
}

// One string holds several headers joined by line ends, without one at its close, and is passed as
// a single header. The rows share it and then differ in the cookie, the Origin or the Host alone.
const std::string upgrade_headers = "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
const std::string cookie = "Cookie: SESSION";
const std::string own_origin = "Origin: http://127.0.0.1:8889";

// TOKEN: the token; SESSION: the cookie a first visit with it sets.
std::string replace_token(std::string s, const std::string &token)
{
    // Searches again from the start after each replacement. This ends because a real token is made
    // of lowercase hex digits and cannot contain the word TOKEN.
    size_t p;
    while ((p = s.find("TOKEN")) != std::string::npos)
        s.replace(p, 5, token);
    // Getting the cookie takes a visit to the remote, so it is made only for rows that use it. For
    // the others the bad request is the first thing this remote hears from the test.
    if (s.find("SESSION") != std::string::npos) {
        std::string session = pair_cookie(token);
        while ((p = s.find("SESSION")) != std::string::npos)
            s.replace(p, 7, session);
    }
    return s;
}

// Most rows carry a good cookie and one fault, so the status names that fault: 421 for the Host
// even with a valid cookie or token, 403 for the Origin, 405 for the method. Rows with NUL bytes
// give their length, 11 or 8, because a plain literal would end at the first NUL. An address of
// 2000 characters gets 414, while a request line of 6000 is refused as 431.
const std::vector<bad_request> bad_requests = {
    {"no token", request("GET", "/"), 401},
    {"no token for the script", request("GET", "/app.js"), 401},
    {"wrong token", request("GET", "/?token=0123456789abcdef0123456789abcdef"), 401},
    {"token cut short", request("GET", "/?token=01234567"), 401},
    {"wrong cookie", request("GET", "/", {"Cookie: quarvel_session=" + std::string(64, '0')}), 401},
    {"the token as the cookie", request("GET", "/", {"Cookie: quarvel_session=TOKEN"}), 401},
    {"key socket without a token", request("GET", "/keys", {upgrade_headers, own_origin}), 401},
    {"wrong Host", request("GET", "/", {cookie}, "attacker.example:8889"), 421},
    {"wrong Host with the token", request("GET", "/?token=TOKEN", {}, "attacker.example"), 421},
    {"another machine's address as Host", request("GET", "/", {cookie}, "192.0.2.7:8889"), 421},
    {"key socket under a wrong Host",
     request("GET", "/keys", {upgrade_headers, cookie, "Origin: http://attacker.example"}, "attacker.example"),
     421},
    {"no Host", request("GET", "/", {cookie}, ""), 400},
    {"foreign Origin", request("GET", "/keys", {upgrade_headers, cookie, "Origin: http://attacker.example"}), 403},
    {"Origin of another port", request("GET", "/keys", {upgrade_headers, cookie, "Origin: http://127.0.0.1:8080"}), 403},
    {"no Origin", request("GET", "/keys", {upgrade_headers, cookie}), 403},
    {"key by GET", request("GET", "/keys?key=up", {cookie, own_origin}), 400},
    {"key by GET elsewhere", request("GET", "/key/up", {cookie, own_origin}), 404},
    {"key by POST", request("POST", "/keys", {cookie, own_origin, "Content-Length: 0"}), 405},
    {"key by POST with a body", request("POST", "/keys", {cookie, own_origin, "Content-Length: 2"}) + "up", 413},
    {"PUT", request("PUT", "/", {cookie, "Content-Length: 0"}), 405},
    {"DELETE a key", request("DELETE", "/keys", {cookie, own_origin}), 405},
    {"OPTIONS preflight", request("OPTIONS", "/keys", {"Origin: http://attacker.example",
                                                       "Access-Control-Request-Method: POST"}), 405},
    {"oversized request line", "GET /" + std::string(6000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1:8889\r\n\r\n", 431},
    {"long address", request("GET", "/" + std::string(2000, 'a'), {cookie}), 414},
    {"oversized headers", request("GET", "/", std::vector<std::string>(60, "X-Filler: " + std::string(90, 'x'))), 431},
    {"oversized body", request("POST", "/keys", {cookie, own_origin, "Content-Length: 1000000"}), 413},
    {"chunked body", request("POST", "/keys", {cookie, own_origin, "Transfer-Encoding: chunked"}) + "2\r\nup\r\n0\r\n\r\n", 413},
    {"TLS handshake", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + std::string(160, '\x42'), 400},
    {"garbage bytes", std::string("\x00\xff\x13\x37\r\n\r\n", 8), 400},
    {"key messages", "k.k.k.c.v.\r\n\r\n", 400},
    {"bad version", "GET / HTTP/7.0\r\nHost: 127.0.0.1:8889\r\n\r\n", 400},
    {"header without a colon", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8889\r\nnonsense\r\n\r\n", 400},
};

class remote_bad : public remote, public testing::WithParamInterface<bad_request> {};

TEST_P(remote_bad, gets_its_status_types_nothing_and_the_remote_still_serves)
{
    held_port port;
    restarting_server servers(port.options(), 100);
    remote_process r;
    ASSERT_TRUE(r.start());
    const bad_request &c = GetParam();
    // The request is followed to the end of the connection. Besides the right status the remote
    // has to close, so that leftover bytes of a bad request cannot be read as the start of
    // another.
    exchange x = http_exchange(replace_token(c.bytes, r.token()));
    EXPECT_EQ(x.status, c.status) << x.response;
    EXPECT_TRUE(x.closed) << "the connection stays open after a refusal";
    EXPECT_EQ(header(x.response, "Access-Control-Allow-Origin"), "");
    EXPECT_TRUE(r.running());
    EXPECT_EQ(http_exchange(request("GET", "/icon.svg")).status, 200);
    // Nothing reached the key server: no run has accepted a client.
    EXPECT_TRUE(servers.records_so_far().empty());
    EXPECT_EQ(servers.runs_ended(), 0u);
    // And the page still types.
    page_socket page;
    ASSERT_EQ(page.open(pair_cookie(r.token())), "");
    EXPECT_EQ(page.key(1, "a", 30000), "typed");
    ASSERT_TRUE(eventually([&] { return received(servers.records_so_far()).size() == 1; }));
    EXPECT_EQ(received(servers.records_so_far()), std::vector<std::string>({"a."}));
}

INSTANTIATE_TEST_SUITE_P(table, remote_bad, testing::ValuesIn(bad_requests));

// An answer can be given when the message has an id to name in it. Where the id is missing or is
// no number, or the message is binary or too long, the remote closes the socket instead, and
// answer is empty.
struct bad_message {
    const char *name;
    std::string text;
    bool binary;
    std::string answer;  // "" when the remote closes the page's socket
};

void PrintTo(const bad_message &c, std::ostream *os)
{
    *os << c.name;
}

class remote_bad_message : public remote, public testing::WithParamInterface<bad_message> {};

TEST_P(remote_bad_message, is_refused_types_nothing_and_the_remote_still_serves)
{
    held_port port;
    restarting_server servers(port.options(), 100);
    remote_process r;
    ASSERT_TRUE(r.start());
    const bad_message &c = GetParam();
    {
        // The inner block ends the first page before the second one opens, so the check that the
        // remote still types is made by a new page and not over the socket that misbehaved.
        page_socket page;
        ASSERT_EQ(page.open(pair_cookie(r.token())), "");
        // Takes the "ready" status out of the way, so that the next message read is the answer to
        // the bad one and not the greeting.
        ASSERT_TRUE(page.wait_for("status ready", 20000));
        if (c.binary)
            ASSERT_TRUE(page.send_binary(c.text));
        else
            ASSERT_TRUE(page.send(c.text));
        std::string got = page.next(10000);
        EXPECT_EQ(got, c.answer);
        if (c.answer.empty()) {
            EXPECT_EQ(page.next(1000), "") << "the socket stays open";
        }
    }
    page_socket page;
    ASSERT_EQ(page.open(pair_cookie(r.token())), "");
    EXPECT_EQ(page.key(9, "enter", 30000), "typed");
    page.close();
    ASSERT_TRUE(eventually([&] { return servers.runs_ended() >= 1; }));
    auto runs = servers.stop();
    // The good key must be the only message received. A bad message that had been passed on would
    // stand before it in the list.
    EXPECT_EQ(typed(runs), std::vector<std::string>({"k."}));
}

// In the NUL row the length 10 is needed: without it the string would end at the first NUL and be
// "5 a", a valid tap. The row shows that the name is compared over its full length and not up to a
// NUL.
INSTANTIATE_TEST_SUITE_P(table, remote_bad_message, testing::Values(
    bad_message{"unknown key name", "1 caps-lock", false, "1 unknown"},
    bad_message{"upper-case name", "2 A", false, "2 unknown"},
    bad_message{"a byte with no key", "3 b", false, "3 unknown"},
    bad_message{"raw key message", "4 k.", false, "4 unknown"},
    bad_message{"a key name, a NUL and more", std::string("5 a\0\0junk", 10), false, "5 unknown"},
    bad_message{"no id", "enter", false, ""},
    bad_message{"id not a number", "x1 enter", false, ""},
    bad_message{"binary message", "1 enter", true, ""},
    bad_message{"oversized message", "1 " + std::string(200, 'a'), false, ""}));

TEST_F(remote, a_slow_client_is_cut_off_and_others_are_served_meanwhile)
{
    remote_process r;
    ASSERT_TRUE(r.start());
    std::thread slow([&] {
        // The request lacks the blank line that ends its headers, so the remote goes on waiting
        // for more. It must give up by itself within the 20 s allowed, and close without sending a
        // status.
        exchange x = http_exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1:8889\r\n", 20000);
        EXPECT_TRUE(x.closed);
        EXPECT_EQ(x.response, "");
    });
    // Gives the slow client time to connect, so that the icon is asked for while that connection
    // is open. It is served before slow.join(), and so does not have to wait for the slow client's
    // end.
    usleep(200000);
    EXPECT_EQ(http_exchange(request("GET", "/icon.svg")).status, 200);
    slow.join();
    EXPECT_TRUE(r.running());
}

// ---- connections without the token cannot hold the remote ----

// A connection to the remote from another loopback address (any of
// 127.0.0.0/8 is this machine): the remote tells clients apart by address.
// A connection to the remote from this address of the namespace, to `to`
// (by default loopback of the same family).
int connect_from(const std::string &address, int rcvbuf = 0, std::string to = "")
{
    // The family follows from the text: an IPv6 address has a colon, an IPv4 one has none. Both
    // ends must be of the same family.
    bool v6 = address.find(':') != std::string::npos;
    if (to.empty())
        to = v6 ? "::1" : "127.0.0.1";
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Set before connect, because the size of the receive buffer goes into the window that TCP
    // settles while connecting. Made small later, it would not hold the remote back in the same
    // way.
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    struct sockaddr_storage from = {}, remote = {};
    socklen_t size;
    if (v6) {
        auto *a = (struct sockaddr_in6 *)&from, *b = (struct sockaddr_in6 *)&remote;
        a->sin6_family = b->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        inet_pton(AF_INET6, to.c_str(), &b->sin6_addr);
        b->sin6_port = htons(8889);
        size = sizeof(*a);
    } else {
        auto *a = (struct sockaddr_in *)&from, *b = (struct sockaddr_in *)&remote;
        a->sin_family = b->sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        inet_pton(AF_INET, to.c_str(), &b->sin_addr);
        b->sin_port = htons(8889);
        size = sizeof(*a);
    }
    // Binding first is what fixes the source address. The port in from is 0, so the kernel picks a
    // free one and many connections can come from one address. On failure the socket is closed and
    // -1 returned, so the caller owns a descriptor only when it gets one.
    if (bind(fd, (struct sockaddr *)&from, size) != 0 || connect(fd, (struct sockaddr *)&remote, size) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Gives loopback an IPv6 address (a /64) in this test's own namespace.
std::string add_loopback_address(const std::string &address)
{
    // The fields mirror the kernel's structure in order and size, because the ioctl reads them by
    // position. They must not be reordered or changed in type.
    struct {
        struct in6_addr addr;
        uint32_t prefix_length;
        int index;
    } request = {};  // the kernel's in6_ifreq
    inet_pton(AF_INET6, address.c_str(), &request.addr);
    request.prefix_length = 64;
    request.index = int(if_nametoindex("lo"));
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int rc = fd < 0 ? -1 : ioctl(fd, SIOCSIFADDR, &request);
    // The text is made before the socket is closed, since close may change errno. An empty string
    // means success, so a test can compare with "" and show the reason if it differs.
    std::string why = rc == 0 ? "" : "cannot give loopback " + address + ": " + strerror(errno);
    if (fd >= 0)
        close(fd);
    return why;
}

// Reads what waits without blocking: true once the remote has ended the
// connection (an orderly end or a reset).
bool ended_by_remote(int fd)
{
    // What is read is thrown away, so this must not be used on a connection whose answer is still
    // wanted. Some callers use it for just that, to clear an answer out of the way.
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0)
            continue;
        // 0 is the orderly end. Of the errors, EAGAIN and EWOULDBLOCK say that the connection is
        // open with nothing waiting; any other is taken as the end, a reset above all.
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

// The TCP state of our end: TCP_CLOSE once a reset came after the remote's
// orderly end, TCP_CLOSE_WAIT while none has.
int tcp_state(int fd)
{
    // Asks the kernel for the state without reading from the connection. recv alone could not tell
    // the two ends apart after the orderly one has been read, while the state changes when a reset
    // follows it.
    struct tcp_info info = {};
    socklen_t size = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return -1;
    return info.tcpi_state;
}

enum class hostility {
    wrong_host_then_a_byte,  // 421, then a byte every 0.5 s
    no_token_then_a_byte,    // 401, then a byte every 0.5 s
    keep_alive_icon,         // GET /icon.svg with keep-alive every 4 s
};

// Hostile clients from `addresses` loopback addresses, each connection
// started again as soon as the remote ends it, until the object goes.
class hostile_clients {
public:
    hostile_clients(hostility kind, int count, int addresses) : kind_(kind)
    {
        for (int k = 0; k < count; k++) {
            conns_.push_back({"127.0.1." + std::to_string(1 + k % addresses), -1, 0});
            start(conns_.back());
        }
        thread_ = std::thread([this] { loop(); });
    }
    ~hostile_clients()
    {
        // The thread is told to stop and joined before the sockets are closed. Closed earlier, a
        // descriptor could still be used by the loop, or its number be given to another file in
        // the meantime.
        stopping_ = true;
        thread_.join();
        for (auto &c : conns_)
            if (c.fd >= 0)
                close(c.fd);
    }
    int connected() const
    {
        int n = 0;
        for (auto &c : conns_)
            n += c.fd >= 0;
        return n;
    }
    // Counts the starts made by the loop and not the first ones from the constructor, so a value
    // above 0 shows that connections did end. It is atomic because the test reads it while the
    // loop runs.
    std::atomic<int> restarts{0};

private:
    struct conn {
        std::string address;
        int fd;
        int64_t next_ms;
    };
    static int64_t now()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void start(conn &c)
    {
        // If connecting fails fd stays -1, and the loop tries again on its next pass about 20 ms
        // later. The pressure on the remote therefore does not fade when it turns one away.
        c.fd = connect_from(c.address);
        std::string first;
        switch (kind_) {
        case hostility::wrong_host_then_a_byte:
            first = "GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n";
            break;
        case hostility::no_token_then_a_byte:
            first = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8889\r\n\r\n";
            break;
        case hostility::keep_alive_icon:
            first = "GET /icon.svg HTTP/1.1\r\nHost: 127.0.0.1:8889\r\n\r\n";
            break;
        }
        if (c.fd >= 0)
            (void)!send(c.fd, first.data(), first.size(), MSG_NOSIGNAL);
        c.next_ms = now() + (kind_ == hostility::keep_alive_icon ? 4000 : 500);
    }
    void loop()
    {
        while (!stopping_) {
            for (auto &c : conns_) {
                // A refused one goes on sending after the remote's end of
                // sending, until a byte is no longer taken.
                if (c.fd >= 0 && kind_ == hostility::keep_alive_icon && ended_by_remote(c.fd)) {
                    close(c.fd);
                    c.fd = -1;
                }
                if (c.fd < 0) {
                    restarts++;
                    start(c);
                    continue;
                }
                // Each connection has its own next time, so a pass sends only on those that are
                // due. With a pass about every 20 ms the intervals of 0.5 s and 4 s are kept
                // closely enough.
                if (now() >= c.next_ms) {
                    if (kind_ == hostility::keep_alive_icon) {
                        std::string r = "GET /icon.svg HTTP/1.1\r\nHost: 127.0.0.1:8889\r\n\r\n";
                        (void)!send(c.fd, r.data(), r.size(), MSG_NOSIGNAL);
                        c.next_ms = now() + 4000;
                    } else {
                        ended_by_remote(c.fd);  // drops the answer
                        // The byte is refused once the remote's reset has arrived. MSG_NOSIGNAL
                        // turns that into an error to act on; without it SIGPIPE would end the
                        // whole test program.
                        if (send(c.fd, "x", 1, MSG_NOSIGNAL) < 0) {
                            close(c.fd);
                            c.fd = -1;
                            continue;
                        }
                        c.next_ms = now() + 500;
                    }
                }
            }
            usleep(20000);
        }
    }
    hostility kind_;
    std::vector<conn> conns_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

struct lock_out_case {
    const char *name;
    hostility kind;
    int count;
};

void PrintTo(const lock_out_case &c, std::ostream *os)
{
    *os << c.name << " x" << c.count;
}

class remote_lock_out : public remote, public testing::WithParamInterface<lock_out_case> {};

// Four hostile connections from each address, below the limit of one
// address, so that only the table's own rule keeps room for the page.
TEST_P(remote_lock_out, hostile_connections_do_not_keep_a_paired_page_out)
{
    held_port port;
    restarting_server servers(port.options(), 100);
    remote_process r;
    ASSERT_TRUE(r.start());
    const lock_out_case &c = GetParam();
    // Rounds up to four connections per address: 32 give (32 + 3) / 4 = 8 addresses and 100 give
    // 25. Four stays under the limit of eight for one address.
    hostile_clients hostile(c.kind, c.count, (c.count + 3) / 4);
    usleep(300000);
    std::vector<std::string> expected;
    unsigned id = 1;
    // At once, and again after a keep-alive request and past a refusal's linger.
    for (int round = 0; round < 2; round++) {
        // 4.5 s is longer than the 4 s between keep-alive requests, so in the second round the
        // hostile connections have renewed themselves once and are no longer all fresh.
        if (round == 1)
            usleep(4500000);
        // The limit of 1 s is part of the test: the page must come promptly while the table is
        // under pressure, not after some hostile connection has timed out. The pairing is done
        // anew as well.
        exchange page = http_exchange(request("GET", "/", {"Cookie: " + pair_cookie(r.token())}), 1000);
        EXPECT_EQ(page.status, 200) << "round " << round << ": " << page.response.substr(0, 40);
        page_socket ws;
        ASSERT_EQ(ws.open(pair_cookie(r.token())), "") << "round " << round;
        for (const char *k : {"a", "down"}) {
            EXPECT_EQ(ws.key(id++, k, 5000), "typed") << "round " << round << " " << k;
            expected.push_back(std::string(1, byte_of(k)) + ".");
        }
        // Waits for this round's two keys to arrive before going on, so the total is compared in
        // the order of the rounds.
        ASSERT_TRUE(eventually([&] { return received(servers.records_so_far()).size() == expected.size(); }));
    }
    EXPECT_EQ(received(servers.records_so_far()), expected);
    // The hostile ones were served, refused or pushed out, and came back.
    EXPECT_GT(hostile.restarts.load(), 0);
    EXPECT_TRUE(r.running());
}

INSTANTIATE_TEST_SUITE_P(table, remote_lock_out, testing::Values(
    lock_out_case{"wrong Host, then a byte every 0.5 s", hostility::wrong_host_then_a_byte, 32},
    lock_out_case{"wrong Host, then a byte every 0.5 s", hostility::wrong_host_then_a_byte, 100},
    lock_out_case{"no token, then a byte every 0.5 s", hostility::no_token_then_a_byte, 32},
    lock_out_case{"no token, then a byte every 0.5 s", hostility::no_token_then_a_byte, 100},
    lock_out_case{"keep-alive icon every 4 s", hostility::keep_alive_icon, 32},
    lock_out_case{"keep-alive icon every 4 s", hostility::keep_alive_icon, 100}));

TEST_F(remote, one_address_holds_at_most_eight_connections_without_the_token_and_loses_its_oldest)
{
    remote_process r;
    ASSERT_TRUE(r.start());
    std::vector<int> held;
    for (int k = 0; k < 20; k++) {
        // The first 20 descriptors are kept in the order they connected, so an index in held is
        // also an age. The pause after each keeps the remote from seeing two arrive at once.
        held.push_back(connect_from("127.0.0.9"));
        ASSERT_GE(held.back(), 0);
        usleep(20000);  // in order of arrival
    }
    // Looks at all 20 each time, also at those already ended. That works because an ended
    // connection goes on being reported as ended, so the list can grow but not shrink.
    auto closed = [&] {
        std::vector<int> which;
        for (int k = 0; k < 20; k++)
            if (ended_by_remote(held[k]))
                which.push_back(k);
        return which;
    };
    std::vector<int> oldest12 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_TRUE(eventually([&] { return closed().size() >= 12; }, 5000));
    // Twelve ends are what is expected: 20 connections less the 8 allowed. The extra wait is there
    // to catch a remote that goes on closing more than that, and the comparison shows that it was
    // the oldest twelve.
    usleep(300000);
    EXPECT_EQ(closed(), oldest12);
    // Another address is served meanwhile, and the eight are still held.
    EXPECT_EQ(http_exchange(request("GET", "/icon.svg")).status, 200);
    EXPECT_EQ(closed(), oldest12);
    for (int fd : held)
        close(fd);
    EXPECT_TRUE(r.running());
}

TEST_F(remote, a_full_table_of_connections_without_the_token_makes_room_by_closing_its_oldest)
{
    remote_process r;
    ASSERT_TRUE(r.start());
    std::vector<int> held;
    for (int k = 0; k < 32; k++) {
        held.push_back(connect_from("127.0.2." + std::to_string(1 + k / 8)));
        ASSERT_GE(held.back(), 0);
        usleep(20000);
    }
    usleep(200000);
    for (int fd : held)
        EXPECT_FALSE(ended_by_remote(fd));
    exchange served = http_exchange(request("GET", "/icon.svg"));
    EXPECT_EQ(served.status, 200) << served.response;
    usleep(200000);
    std::vector<int> closed;
    for (int k = 0; k < 32; k++)
        if (ended_by_remote(held[k]))
            closed.push_back(k);
    // The icon's request was the 33rd connection, and room was made for it by ending number 0
    // alone, the oldest of all. A remote that cleared out more than it needed would fail here.
    EXPECT_EQ(closed, std::vector<int>({0}));
    for (int fd : held)
        close(fd);
    EXPECT_TRUE(r.running());
}

// Connections that send nothing, one every millisecond (at most `limit`),
// from the addresses of `from` in turn to `to`, each closed once the remote
// has ended it.
class silent_flood {
public:
    silent_flood(std::vector<std::string> from, std::string to, int limit)
        : from_(std::move(from)), to_(std::move(to)), limit_(limit)
    {
        thread_ = std::thread([this] { loop(); });
    }
    ~silent_flood()
    {
        stop();
        for (int fd : open_)
            close(fd);
    }
    // Makes no more, and sees the ends that were still coming.
    void stop()
    {
        // stop() is called by the test and again by the destructor. After the first call the
        // thread is no longer joinable, so the second does nothing.
        if (!thread_.joinable())
            return;
        stopping_ = true;
        thread_.join();
        // Up to 300 ms of further looks, since ends the remote has already decided may still be on
        // their way. Without them held() would count connections that are as good as gone.
        for (int k = 0; k < 30; k++) {
            reap();
            usleep(10000);
        }
    }
    // Those the remote still holds, once stopped.
    size_t held() const { return open_.size(); }
    std::atomic<int> ended{0};

private:
    void loop()
    {
        // Both limits hold: the loop ends when it is told to or after limit_ connections. With at
        // least 1 ms for each, 4000 last for 4 s or more, and the test has to be done with its
        // phone in that time.
        for (int n = 0; !stopping_ && n < limit_; n++) {
            int fd = connect_from(from_[size_t(n) % from_.size()], 0, to_);
            if (fd >= 0)
                open_.push_back(fd);
            reap();
            usleep(1000);
        }
    }
    void reap()
    {
        // The predicate closes and counts as it goes. That is right because erase_if asks it once
        // for each element, so no descriptor is closed twice. reap() runs in the thread, and in
        // stop() only after the join, so open_ needs no lock.
        std::erase_if(open_, [this](int fd) {
            if (!ended_by_remote(fd))
                return false;
            close(fd);
            ended++;
            return true;
        });
    }
    std::vector<std::string> from_;
    std::string to_;
    int limit_;
    std::vector<int> open_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The flood's addresses and the phone's must be told apart by the remote. In the IPv6 row the
// flood comes from fd00::/64 and the phone from the next network, fd00:0:0:1::/64.
struct flood_case {
    const char *name;
    std::vector<std::string> flood;   // the addresses it comes from, in turn
    std::string phone, to, host;      // the phone's address, the remote's, and the Host it names
    size_t held;                      // the flood's connections held once it stops
};

void PrintTo(const flood_case &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<std::string> addresses(const std::string &prefix, int first, int count)
{
    std::vector<std::string> all;
    for (int k = first; k < first + count; k++)
        all.push_back(prefix + std::to_string(k));
    return all;
}

class remote_flood : public remote, public testing::WithParamInterface<flood_case> {};

TEST_P(remote_flood, cannot_push_out_a_phone_s_connection_before_its_first_request_is_read)
{
    const flood_case &c = GetParam();
    std::vector<std::string> own = c.flood;
    own.push_back(c.phone);
    own.push_back(c.to);
    for (auto &a : own) {
        if (a.find(':') != std::string::npos) {
            ASSERT_EQ(add_loopback_address(a), "");
        }
    }
    remote_process r({"--listen", "[::]:8889"});
    ASSERT_TRUE(r.start());
    const std::string token = r.token();
    silent_flood flood(c.flood, c.to, 4000);
    // The flood fills what it may hold and pushes out its own.
    ASSERT_TRUE(eventually([&] { return flood.ended >= 50; }, 10000));
    // A phone slow to send its first request, on each of two connections:
    // the token traded for the cookie, then the page.
    const std::string cookie = "quarvel_session=" + r.session();
    for (int step = 0; step < 2; step++) {
        SCOPED_TRACE(step == 0 ? "pairing" : "the page");
        int phone = connect_from(c.phone, 0, c.to);
        ASSERT_GE(phone, 0) << strerror(errno);
        int before = flood.ended;
        usleep(500000);
        // Shows that the half second was a real test: at least 100 of the flood's connections were
        // ended while the phone's stayed silent. With a flood that had stalled, the phone's
        // survival would prove nothing.
        EXPECT_GE(flood.ended - before, 100) << "the flood pushed out too few meanwhile";
        // The request goes over the connection that has been waiting, not over a new one. If the
        // remote had closed it for the flood's sake, there would be no answer.
        exchange x = http_exchange_on(phone,
                                      step == 0 ? request("GET", "/?token=" + token, {}, c.host)
                                                : request("GET", "/", {"Cookie: " + cookie}, c.host),
                                      5000);
        if (step == 0) {
            EXPECT_EQ(x.status, 303) << x.response.substr(0, 80);
            // The ';' is compared too, so the value must end where the secret does.
            EXPECT_EQ(header(x.response, "Set-Cookie").substr(0, cookie.size() + 1), cookie + ";");
        } else {
            EXPECT_EQ(x.status, 200) << x.response.substr(0, 80);
            EXPECT_TRUE(x.response.ends_with("\n</html>\n")) << x.response.substr(0, 80);
        }
    }
    usleep(100000);  // the flood takes the phone's slot again
    flood.stop();
    // What is left shows how much the flood may hold: all 32 places when it comes from 16
    // addresses, two for each, but 8 when its 40 addresses share one /64 and count as one.
    EXPECT_EQ(flood.held(), c.held);
    EXPECT_TRUE(r.running());
}

INSTANTIATE_TEST_SUITE_P(table, remote_flood, testing::Values(
    // Two or more connections from each address hold the table: a phone's
    // only one is never the one closed.
    flood_case{"ipv4_16_addresses", addresses("127.0.7.", 1, 16), "127.0.0.2", "127.0.0.1",
               "127.0.0.1:8889", 32},
    // 40 addresses of one /64 count as one: they hold its 8 slots.
    flood_case{"ipv6_40_addresses_of_one_64", addresses("fd00::1:", 1, 40), "fd00:0:0:1::2", "fd00::1",
               "[fd00::1]:8889", 8}),
    [](const testing::TestParamInfo<flood_case> &info) { return std::string(info.param.name); });

struct host_case {
    std::string to, host;  // the address connected to, and the Host named
    int status;
};

TEST_F(remote, the_host_must_name_this_machine_or_the_address_the_connection_came_in_on)
{
    if (unshare(CLONE_NEWUTS) != 0)
        GTEST_SKIP() << "cannot make a UTS namespace: " << strerror(errno);
    ASSERT_EQ(sethostname("media-pi", 8), 0) << strerror(errno);
    ASSERT_EQ(add_loopback_address("fd00::1"), "");
    const std::vector<host_case> cases = {
        {"127.0.0.1", "127.0.0.1:8889", 200},
        {"127.0.0.1", "127.0.0.1", 200},
        {"127.0.0.1", "[::ffff:127.0.0.1]:8889", 200},  // the same, mapped
        {"127.0.0.3", "127.0.0.3:8889", 200},  // no interface lists it: loopback's /8
        {"127.0.0.3", "127.0.0.1:8889", 421},  // this machine's, not this connection's
        {"127.0.0.1", "127.0.0.3:8889", 421},
        {"127.0.0.1", "127.1:8889", 421},
        {"127.0.0.1", "2130706433:8889", 421},
        {"127.0.0.1", "[::1]:8889", 421},
        {"::1", "[::1]:8889", 200},
        {"::1", "[0:0:0:0:0:0:0:1]:8889", 200},
        {"::1", "127.0.0.1:8889", 421},
        {"fd00::1", "[fd00::1]:8889", 200},
        {"fd00::1", "[FD00:0::1]", 200},
        {"fd00::1", "[fd00::2]:8889", 421},  // its /64, not its address
        {"fd00::1", "[::1]:8889", 421},
        {"fd00::1", "[fd00::1%25lo]:8889", 421},
        {"fd00::1", "[fd00::1:8889", 421},
        {"127.0.0.1", "localhost:8889", 200},
        {"fd00::1", "LocalHost", 200},
        {"127.0.0.1", "media-pi:8889", 200},
        {"127.0.0.1", "MEDIA-PI.local", 200},
        {"127.0.0.1", "media-pi.local.attacker.example", 421},
        {"127.0.0.1", "media.example:8889", 200},  // --allow-host, in any case
        {"127.0.0.1", "sub.media.example", 421},
        {"127.0.0.1", "media.example.attacker.example", 421},
        {"127.0.0.1", "attacker.example", 421},
        {"127.0.0.1", "127.0.0.1.attacker.example", 421},
    };
    for (const char *listen : {"[::]:8889", "0.0.0.0:8889"}) {
        // The allowed name is given with capitals and asked for without them, so the comparison
        // has to ignore case on both sides.
        remote_process r({"--listen", listen, "--allow-host", "Media.Example"});
        ASSERT_TRUE(r.start());
        for (auto &c : cases) {
            bool v6 = c.to.find(':') != std::string::npos;
            if (v6 && listen[0] == '0')
                continue;
            int fd = connect_from(c.to, 0, c.to);
            ASSERT_GE(fd, 0) << c.to << ": " << strerror(errno);
            // The icon needs no cookie, so the status depends on the Host alone and no row can
            // fail for lack of pairing.
            exchange x = http_exchange_on(fd, request("GET", "/icon.svg", {}, c.host), 5000);
            EXPECT_EQ(x.status, c.status) << listen << " " << c.to << " Host: " << c.host;
        }
    }
}

// Sends a keep-alive request for the icon and reads its answer whole.
std::string keep_alive_icon(int fd)
{
    // Returns the head of the next answer on this connection, once its body has been read too. It
    // returns "" if the request cannot be sent, and what has come so far if the connection ends or
    // 5 s pass without a byte.
    std::string r = "GET /icon.svg HTTP/1.1\r\nHost: 127.0.0.1:8889\r\n\r\n";
    if (send(fd, r.data(), r.size(), MSG_NOSIGNAL) != ssize_t(r.size()))
        return "";
    std::string got;
    char buf[8192];
    struct timeval limit = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    for (;;) {
        size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            // The length is looked up in the head alone, so a body cannot supply a header. The cut
            // at end + 2 keeps the line end of the last header, which header() needs to find its
            // value.
            size_t length = std::stoul(header(got.substr(0, end + 2) + "\r\n", "Content-Length"));
            // The blank line takes 4 bytes, so with the head ending at 200 and a length of 1000
            // the answer is whole at 1204 bytes. Waiting for all of it leaves the connection at
            // the start of the next answer.
            if (got.size() >= end + 4 + length)
                return got.substr(0, end + 4);
        }
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return got;
        got.append(buf, size_t(n));
    }
}

TEST_F(remote, a_paired_keep_alive_connection_is_not_pushed_out_by_a_full_table_of_unpaired_ones)
{
    remote_process r;
    ASSERT_TRUE(r.start());
    int paired = connect_from("127.0.0.1");
    ASSERT_GE(paired, 0);
    std::string page = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8889\r\nCookie: " + pair_cookie(r.token()) + "\r\n\r\n";
    // The page's request and the icon's go out one after the other, and the first answer is read
    // as the head of the page. It is the cookie in this request that makes the connection a paired
    // one.
    ASSERT_EQ(send(paired, page.data(), page.size(), MSG_NOSIGNAL), ssize_t(page.size()));
    std::string head = keep_alive_icon(paired);  // the page's answer comes first
    ASSERT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
    // 40 unpaired ones, 8 from each of 5 addresses: 8 of them must go.
    std::vector<int> held;
    for (int k = 0; k < 40; k++) {
        held.push_back(connect_from("127.0.6." + std::to_string(1 + k / 8)));
        ASSERT_GE(held.back(), 0);
        usleep(10000);
    }
    usleep(300000);
    // The paired connection keeps one of the 32 places, so 31 are left for the 40 newcomers, and
    // 40 - 31 = 9 of them have to be ended.
    int closed = 0;
    for (int fd : held)
        closed += ended_by_remote(fd);
    EXPECT_EQ(closed, 9);  // 31 slots beside the paired one
    // This look also throws away the icon's answer, which was asked for above but not read then.
    // The request after it can so read its own answer from the start.
    EXPECT_FALSE(ended_by_remote(paired));
    EXPECT_EQ(keep_alive_icon(paired).substr(0, 15), "HTTP/1.1 200 OK");
    for (int fd : held)
        close(fd);
    close(paired);
}

TEST_F(remote, thirty_two_pages_are_never_pushed_out_and_a_newcomer_reads_its_503_without_a_reset)
{
    held_port port;
    restarting_server servers(port.options(), 100);
    remote_process r;
    ASSERT_TRUE(r.start());
    // The 32 pages fill the whole table, all with the cookie. Nothing may be pushed out for a
    // newcomer then, so the remote has to say that it is full.
    std::vector<std::unique_ptr<page_socket>> pages;
    for (int k = 0; k < 32; k++) {
        pages.push_back(std::make_unique<page_socket>());
        ASSERT_EQ(pages.back()->open(pair_cookie(r.token())), "") << k;
    }
    // Newcomers without the token find no room: 503, read whole, and the
    // rest of their request (sent after the answer came) draws no reset.
    for (int k = 0; k < 3; k++) {
        int fd = connect_from("127.0.3.1");
        ASSERT_GE(fd, 0);
        // The request is sent in two halves with a pause between them. The refusal comes before
        // the second half, as it can with a real browser whose request is still on its way.
        std::string head = "GET /icon.svg HTTP/1.1\r\n", rest = "Host: 127.0.0.1:8889\r\n\r\n";
        ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
        usleep(100000);
        // Must be taken in full: the remote has ended its own sending but still reads. Had it
        // closed at once, these bytes would draw a reset, and a reset can destroy an answer the
        // client has not read yet.
        EXPECT_EQ(send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), ssize_t(rest.size())) << strerror(errno);
        std::string got;
        char buf[4096];
        ssize_t n;
        struct timeval limit = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
            got.append(buf, size_t(n));
        // The loop ends with n at 0 for an orderly end and at -1 for a reset or after 5 s of
        // silence, so this one value tells them apart.
        EXPECT_EQ(n, 0) << "an orderly end, not " << strerror(errno);
        EXPECT_EQ(got.substr(0, 34), "HTTP/1.1 503 Service Unavailable\r\n");
        usleep(200000);
        EXPECT_EQ(tcp_state(fd), TCP_CLOSE_WAIT) << "a reset came";
        close(fd);
    }
    // Every page still types.
    std::vector<std::string> expected;
    // One page after the other, each waiting for its answer. Since all use the same key, it is the
    // "typed" for each page together with the count of messages that shows none was lost.
    for (int k = 0; k < 32; k++) {
        EXPECT_EQ(pages[k]->key(unsigned(k + 1), "enter", 10000), "typed") << k;
        expected.push_back("k.");
    }
    ASSERT_TRUE(eventually([&] { return received(servers.records_so_far()).size() == expected.size(); }));
    EXPECT_EQ(received(servers.records_so_far()), expected);
    // One page goes: room again.
    pages[0]->close();
    // The remote may need a moment to notice that the page has gone, so the request is repeated
    // until it is served.
    EXPECT_TRUE(eventually([&] { return http_exchange(request("GET", "/icon.svg")).status == 200; }, 5000));
}

TEST_F(remote, after_a_refusal_bytes_do_not_extend_the_linger_and_a_flood_is_cut_at_its_cap)
{
    remote_process r;
    ASSERT_TRUE(r.start());
    {
        // A byte every 0.2 s after the 401 (and the remote's end of sending):
        // the linger ends at its deadline anyway, and a byte after that
        // draws a reset.
        int fd = connect_from("127.0.4.1");
        ASSERT_GE(fd, 0);
        std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8889\r\n\r\n";
        ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
        bool taken = true;
        for (int k = 0; k < 20 && taken; k++) {  // 4 s
            usleep(200000);
            // A byte sent just after the remote has closed is still taken by our own kernel; it is
            // the reset it draws that makes the next send fail. The end is therefore noticed one
            // byte, or 0.2 s, after it happened.
            taken = send(fd, "x", 1, MSG_NOSIGNAL) == 1;
        }
        EXPECT_FALSE(taken) << "still taking bytes after 4 s of a byte every 0.2 s";
        close(fd);
    }
    {
        // 64 KiB at once after the 401: read up to the cap, then closed with
        // the rest unread, which draws a reset; a linger to its deadline
        // would have read it all and ended without one.
        int fd = connect_from("127.0.4.2");
        ASSERT_GE(fd, 0);
        std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8889\r\n\r\n";
        ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
        std::string got;
        char buf[4096];
        ssize_t n;
        struct timeval limit = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
            got.append(buf, size_t(n));
        EXPECT_EQ(n, 0);
        EXPECT_EQ(got.substr(0, 25), "HTTP/1.1 401 Unauthorized");
        // The answer has been read to its end and no reset has come, so the connection is in its
        // linger. From here on the state can change only by what the flood brings about.
        EXPECT_EQ(tcp_state(fd), TCP_CLOSE_WAIT);
        std::string flood(65536, 'x');
        (void)!send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
        EXPECT_TRUE(eventually([&] { return tcp_state(fd) == TCP_CLOSE; }, 3000)) << "no reset";
        close(fd);
    }
    EXPECT_TRUE(r.running());
}

// A page on a slow network: its answers go out slowly (here: it reads none,
// through a small receive buffer) while it keeps tapping; 64 keys wait for a
// key server that is not there, and fail together at 3 s. The page is not
// closed: every message gets its one answer once it reads again.
TEST_F(remote, a_page_that_reads_its_answers_late_loses_none_when_its_64_keys_fail_together)
{
    remote_process r;
    ASSERT_TRUE(r.start());
    ws_client c;
    // The small receive buffer fills quickly, and the remote then has to keep the answers on its
    // own side, as it would for a phone on a poor network.
    c.fd = connect_from("127.0.0.1", 2048);
    ASSERT_GE(c.fd, 0);
    ASSERT_EQ(ws_handshake(&c, "127.0.0.1:8889", pair_cookie(r.token()), "http://127.0.0.1:8889"), "");
    // An answer such as "123456 unknown" takes 14 bytes and 2 more for its frame, so 300000 of
    // them come to about 4.7 million bytes, more than the 4194304 of a 4 MiB buffer. The unknown
    // names need no key server, so their answers pile up at once.
    const unsigned keys = 64, unknown = 300000;
    // More answers than the remote's socket buffer grows to (4 MiB), so that
    // its writes stall. Sent from a thread of its own: the remote reads no
    // more than it has room to answer, so the sends wait for the reads below.
    std::atomic<unsigned> sent{0};
    std::thread sender([&] {
        for (unsigned id = 1; id <= keys + unknown; id++) {
            // Ids 1 to 64 are real keys and all later ones unknown names. Sending stops at the
            // first failure, so sent tells afterwards how far it got.
            if (!ws_send(&c, ws_op_text, std::to_string(id) + (id <= keys ? " down" : " caps-lock")))
                return;
            sent = id;
        }
    });
    // 4 s without reading is longer than the 3 s a key may wait, so the 64 keys fail while the
    // page is not taking any answers. That is the moment at which answers could be lost.
    usleep(4000000);
    std::map<unsigned, std::string> answers;
    std::string m;
    unsigned repeated = 0;
    // Ends when every id has an answer, or after 10 s without a message. Keyed by id, the map lets
    // answers come in any order.
    while (answers.size() < keys + unknown && ws_next(&c, &m, 10000)) {
        if (m.rfind("status ", 0) == 0)
            continue;
        size_t space = m.find(' ');
        unsigned id = unsigned(std::stoul(m.substr(0, space)));
        // Counted before the answer is stored: count gives 1 when this id has been answered
        // already, and the assignment after it would hide the repeat.
        repeated += answers.count(id);
        answers[id] = m.substr(space + 1);
    }
    sender.join();
    EXPECT_EQ(sent.load(), keys + unknown);
    EXPECT_TRUE(c.open) << "the remote closed the page";
    EXPECT_EQ(answers.size(), size_t(keys + unknown));
    EXPECT_EQ(repeated, 0u);
    unsigned failed = 0, unknowns = 0;
    // An id up to 64 must have "refused", because nothing listens on port 8888, and a later one
    // "unknown". A key answered with any other word is counted in neither sum.
    for (auto &a : answers)
        (a.first <= keys ? failed : unknowns) += a.second == (a.first <= keys ? "refused" : "unknown");
    EXPECT_EQ(failed, keys);
    EXPECT_EQ(unknowns, unknown);
    ws_close(&c);
    EXPECT_TRUE(r.running());
}

TEST_F(remote, a_keep_alive_connection_answers_at_most_100_requests)
{
    remote_process r;
    ASSERT_TRUE(r.start());
    int fd = connect_from("127.0.5.1");
    ASSERT_GE(fd, 0);
    // Requests 1 to 99 are answered without a Connection header, and the 100th with "close". The
    // client is thus told before the connection ends and does not send a request into a closed
    // one.
    for (int k = 1; k <= 100; k++) {
        std::string head = keep_alive_icon(fd);
        ASSERT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK") << k;
        EXPECT_EQ(header(head, "Connection"), k < 100 ? "" : "close") << k;
    }
    EXPECT_TRUE(eventually([&] { return ended_by_remote(fd); }, 5000));
    close(fd);
}

TEST_F(remote, a_keep_alive_connection_answers_with_close_once_it_is_10_s_old)
{
    remote_process r;
    ASSERT_TRUE(r.start());
    // The time is taken before connecting and each request waits for a fixed moment after it, so
    // the time spent on the answers does not add up. The requests at 9 s and 11 s leave a second
    // on each side of the limit.
    auto begun = std::chrono::steady_clock::now();
    int fd = connect_from("127.0.5.2");
    ASSERT_GE(fd, 0);
    // Requests well before and well after the 10 s.
    for (int at_ms : {0, 3000, 6000, 9000, 11000}) {
        std::this_thread::sleep_until(begun + std::chrono::milliseconds(at_ms));
        std::string head = keep_alive_icon(fd);
        ASSERT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK") << at_ms;
        EXPECT_EQ(header(head, "Connection"), at_ms < 10000 ? "" : "close") << at_ms;
    }
    EXPECT_TRUE(eventually([&] { return ended_by_remote(fd); }, 5000));
    close(fd);
}

TEST_F(remote, a_key_server_given_by_name_is_reached_on_its_ipv4_address)
{
    held_port port;
    restarting_server servers(port.options(), 100);
    // A name can stand for more than one address, and localhost often stands for ::1 as well. The
    // port is held on the IPv4 loopback alone, so a key is typed only if the remote tries that
    // address.
    remote_process r({"--server", "localhost:8888"});
    ASSERT_TRUE(r.start());
    page_socket page;
    ASSERT_EQ(page.open(pair_cookie(r.token())), "");
    EXPECT_EQ(page.key(1, "right", 30000), "typed");
    page.close();
    ASSERT_TRUE(eventually([&] { return servers.runs_ended() >= 1; }));
    EXPECT_EQ(typed(servers.stop()), std::vector<std::string>({"x."}));
    r.stop();
    EXPECT_NE(r.out.find("keys to localhost:8888\n"), std::string::npos) << r.out;
}

TEST_F(remote, without_a_token_the_page_is_open_and_the_log_warns)
{
    held_port port;
    restarting_server servers(port.options(), 100);
    remote_process r({"--no-token"});
    ASSERT_TRUE(r.start());
    EXPECT_EQ(http_exchange(request("GET", "/")).status, 200);
    // The Host is still checked when there is no token. Without a cookie to ask for, it is this
    // check that keeps a page served under a foreign name from reaching the remote through a
    // browser.
    EXPECT_EQ(http_exchange(request("GET", "/", {}, "attacker.example")).status, 421);
    page_socket page;
    ASSERT_EQ(page.open(""), "");
    EXPECT_EQ(page.key(1, "space", 30000), "typed");
    page.close();
    ASSERT_TRUE(eventually([&] { return servers.runs_ended() >= 1; }));
    EXPECT_EQ(typed(servers.stop()), std::vector<std::string>({"l."}));
    r.stop();
    // rfind with position 0 asks whether the text begins with the warning. It has to be the first
    // line of the log, ahead of the line about serving.
    EXPECT_EQ(r.out.rfind("quarvel-remote: warning: --no-token: anyone who can reach this machine can "
                          "type on it\n", 0), 0u)
        << r.out;
}

}  // namespace
