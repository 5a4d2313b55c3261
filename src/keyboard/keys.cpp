#include "keyboard/keys.h"

#include <string.h>
#include <sys/time.h>
#include <unistd.h>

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

static constexpr int ordinary_repeats = 1000;
static constexpr int long_press_repeats = 10000;
static constexpr int scan_value = 32000;

// Key codes for 'a' to 'z'; 0 where a letter has no key of its own.
static const uint16_t letter_keys[26] = {
    KEY_A,            // 'a'
    KEY_RESERVED,     // 'b'
    KEY_UP,           // 'c'
    KEY_D,            // 'd'
    KEY_E,            // 'e'
    KEY_F,            // 'f'
    KEY_G,            // 'g'
    KEY_H,            // 'h'
    KEY_I,            // 'i'
    KEY_J,            // 'j'
    KEY_ENTER,        // 'k'
    KEY_SPACE,        // 'l'
    KEY_RESERVED,     // 'm'
    KEY_RESERVED,     // 'n'
    KEY_O,            // 'o'
    KEY_P,            // 'p'
    KEY_Q,            // 'q'
    KEY_R,            // 'r'
    KEY_S,            // 's'
    KEY_T,            // 't'
    KEY_U,            // 'u'
    KEY_DOWN,         // 'v'
    KEY_W,            // 'w'
    KEY_RIGHT,        // 'x'
    KEY_Y,            // 'y'
    KEY_LEFT,         // 'z'
};

key_choice choose_key(unsigned char first_byte)
{
    if (first_byte == '0')
        return {KEY_ENTER, long_press_repeats};
    if (first_byte >= 'a' && first_byte <= 'z')
        return {letter_keys[first_byte - 'a'], ordinary_repeats};
    return {KEY_RESERVED, ordinary_repeats};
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

    start_group();
    emit(EV_MSC, MSC_SCAN, scan_value);
    emit(EV_KEY, key.code, 0);
    emit(EV_SYN, SYN_REPORT, 0);
}
