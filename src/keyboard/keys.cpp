#include "keyboard/keys.h"

#include <string.h>
#include <errno.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "common/key_table.h"
#include "keyboard/device.h"

static_assert(sizeof(struct input_event) == 2 * sizeof(__kernel_ulong_t) + 8,
              "input_event must keep the kernel's layout for this target");
// The kernel reads exactly these sizes, whatever width the C library's time_t has.
#if defined(__arm__)
static_assert(sizeof(struct input_event) == 16, "input_event is 16 bytes on 32-bit ARM");
#elif defined(__x86_64__) || defined(__aarch64__)
static_assert(sizeof(struct input_event) == 24, "input_event is 24 bytes on 64-bit Linux");
#endif

struct input_event event;

static constexpr int scan_value = 32000;

// What each of the 256 first bytes types, laid out from the shared table
// when compiling: a byte the table does not name types key code 0.
static constexpr struct byte_table {
    key_choice by_byte[256];
    constexpr byte_table() : by_byte()
    {
        for (key_choice &k : by_byte)
            k = {KEY_RESERVED, ordinary_repeats};
        for (const key_entry &k : key_table)
            by_byte[k.byte] = {k.code, k.repeats};
    }
} keys_by_byte;

static_assert(keys_by_byte.by_byte[0x30].repeats == long_press_repeats, "'0' is the long press");
static_assert(keys_by_byte.by_byte[0x62].code == KEY_RESERVED && keys_by_byte.by_byte[0x41].code == KEY_RESERVED,
              "'b' and 'A' type key code 0");

key_choice choose_key(unsigned char first_byte)
{
    return keys_by_byte.by_byte[first_byte];
}

// Every event of a group shares the stamp taken here.
static void start_group()
{
    struct timeval now;
    memset(&event, 0, sizeof(event));
    if (gettimeofday(&now, nullptr) == 0) {
        event.input_event_sec = now.tv_sec;
        event.input_event_usec = now.tv_usec;
    }
}

static void emit(uint16_t type, uint16_t code, int32_t value)
{
    event.type = type;
    event.code = code;
    event.value = value;
    // A lost event cannot be mended here; the burst goes on regardless.
    (void)!write(uinp_fd, &event, sizeof(event));
}

void send_key(const unsigned char *message)
{
    const key_choice key = choose_key(message[0]);

    start_group();
    emit(EV_MSC, MSC_SCAN, scan_value);
    emit(EV_KEY, key.code, 1);
    emit(EV_SYN, SYN_REPORT, 0);

    for (int i = 0; i < key.repeats; i++) {
        start_group();
        emit(EV_KEY, key.code, 2);
        emit(EV_SYN, SYN_REPORT, 0);
    }

    // The whole hold even when a stop's signal cuts the pause short: the
    // burst is finished before the stop is taken.
    struct timespec hold = {0, key_down_hold_ms * 1000000L};
    while (nanosleep(&hold, &hold) != 0 && errno == EINTR) {
    }

    start_group();
    emit(EV_MSC, MSC_SCAN, scan_value);
    emit(EV_KEY, key.code, 0);
    emit(EV_SYN, SYN_REPORT, 0);
}

// Every declared key code released, then one report.
static struct input_event releases[256 + 1];

void release_every_key()
{
    struct timeval now;
    const bool stamped = gettimeofday(&now, nullptr) == 0;
    for (int code = 0; code <= 256; code++) {
        struct input_event &e = releases[code];
        memset(&e, 0, sizeof(e));
        if (stamped) {
            e.input_event_sec = now.tv_sec;
            e.input_event_usec = now.tv_usec;
        }
        e.type = code < 256 ? EV_KEY : EV_SYN;
        e.code = code < 256 ? code : SYN_REPORT;
        e.value = 0;
    }
    (void)!write(uinp_fd, releases, sizeof(releases));
}
