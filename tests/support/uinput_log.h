// Reading the stand-in's record stream, and the kernel records inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "stand_in/fake_uinput.h"

struct log_record {
    uint32_t kind = 0;
    int64_t values[4] = {};
    std::string bytes;
};

// Cuts a byte stream into records; feed it in pieces of any size.
class log_parser {
public:
    explicit log_parser(std::function<void(log_record &&)> sink) : sink_(std::move(sink)) {}
    void feed(const char *data, size_t len);
    bool idle() const { return pending_.empty(); }

private:
    std::function<void(log_record &&)> sink_;
    std::string pending_;
};

std::vector<log_record> parse_log(const std::string &stream);

// The target's record layout: the width of the time stamp's two fields.
size_t target_word();
size_t target_event_size();

struct decoded_event {
    int64_t sec, usec;
    uint16_t type, code;
    int32_t value;
};
// The event in a write record, if the write carried exactly one record.
std::optional<decoded_event> decode_event(const std::string &bytes);
std::string describe(const log_record &r);
