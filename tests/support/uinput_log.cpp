#include "support/uinput_log.h"

#include <cstdlib>
#include <cstring>

static size_t value_count(uint32_t kind)
{
    switch (kind) {
    case FAKE_OPEN: return 2;
    case FAKE_IOCTL: return 4;
    case FAKE_CLOSE: return 1;
    case FAKE_RECV: return 3;
    case FAKE_CLOCK: return 2;
    case FAKE_STAT: return 1;
    case FAKE_SLEEP: return 2;
    case FAKE_WATCH: return 2;
    case FAKE_POLL: return 3;
    default: return 0;
    }
}

void log_parser::feed(const char *data, size_t len)
{
    pending_.append(data, len);
    size_t pos = 0;
    while (pending_.size() - pos >= 8) {
        uint32_t header[2];
        memcpy(header, pending_.data() + pos, sizeof(header));
        if (pending_.size() - pos - 8 < header[1])
            break;
        log_record r;
        r.kind = header[0];
        size_t n = value_count(r.kind);
        const char *body = pending_.data() + pos + 8;
        memcpy(r.values, body, n * sizeof(int64_t));
        r.bytes.assign(body + n * sizeof(int64_t), header[1] - n * sizeof(int64_t));
        pos += 8 + header[1];
        sink_(std::move(r));
    }
    pending_.erase(0, pos);
}

std::vector<log_record> parse_log(const std::string &stream)
{
    std::vector<log_record> out;
    log_parser parser([&](log_record &&r) { out.push_back(std::move(r)); });
    parser.feed(stream.data(), stream.size());
    return out;
}

size_t target_word()
{
    if (const char *w = getenv("QUARVEL_EVENT_WORD"))
        return strtoul(w, nullptr, 10);
    return sizeof(long);
}

size_t target_event_size()
{
    return 2 * target_word() + 8;
}

static int64_t read_word(const char *p, size_t word)
{
    if (word == 4) {
        int32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    int64_t v;
    memcpy(&v, p, 8);
    return v;
}

std::optional<decoded_event> decode_event(const std::string &bytes)
{
    const size_t word = target_word();
    if (bytes.size() != 2 * word + 8)
        return std::nullopt;
    decoded_event e;
    const char *p = bytes.data();
    e.sec = read_word(p, word);
    e.usec = read_word(p + word, word);
    memcpy(&e.type, p + 2 * word, 2);
    memcpy(&e.code, p + 2 * word + 2, 2);
    memcpy(&e.value, p + 2 * word + 4, 4);
    return e;
}

// Appended piece by piece: GCC 12 at -O3 takes `" " + std::to_string(n)`
// for an overlapping copy (-Wrestrict, a known false positive).
static void append_number(std::string &s, long long n)
{
    s += ' ';
    s += std::to_string(n);
}

std::string describe(const log_record &r)
{
    std::string s(1, static_cast<char>(r.kind));
    for (size_t i = 0; i < value_count(r.kind); i++)
        append_number(s, r.values[i]);
    if (r.kind == FAKE_WRITE) {
        if (auto e = decode_event(r.bytes)) {
            s += " event ";
            s += std::to_string(e->sec);
            s += '.';
            s += std::to_string(e->usec);
            append_number(s, e->type);
            append_number(s, e->code);
            append_number(s, e->value);
        } else {
            append_number(s, static_cast<long long>(r.bytes.size()));
            s += " bytes";
        }
    }
    return s;
}
