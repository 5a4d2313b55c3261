#include "bare_burst.h"

#include <linux/input.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "keyboard/keys.h"

static struct input_event record;

static inline void put(int fd, uint16_t type, uint16_t code, int32_t value)
{
    record.type = type;
    record.code = code;
    record.value = value;
    (void)!write(fd, &record, sizeof(record));
}

void bare_burst(int fd, uint16_t code, int repeats)
{
    put(fd, EV_MSC, MSC_SCAN, 32000);
    put(fd, EV_KEY, code, 1);
    put(fd, EV_SYN, SYN_REPORT, 0);
    for (int i = 0; i < repeats; i++) {
        put(fd, EV_KEY, code, 2);
        put(fd, EV_SYN, SYN_REPORT, 0);
    }
    put(fd, EV_MSC, MSC_SCAN, 32000);
    put(fd, EV_KEY, code, 0);
    put(fd, EV_SYN, SYN_REPORT, 0);
}

static inline void stamp()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    record.input_event_sec = now.tv_sec;
    record.input_event_usec = now.tv_usec;
}

void bare_burst_clocked(int fd, uint16_t code, int repeats)
{
    stamp();
    put(fd, EV_MSC, MSC_SCAN, 32000);
    put(fd, EV_KEY, code, 1);
    put(fd, EV_SYN, SYN_REPORT, 0);
    for (int i = 0; i < repeats; i++) {
        stamp();
        put(fd, EV_KEY, code, 2);
        put(fd, EV_SYN, SYN_REPORT, 0);
    }
    // The key held down before its release, as the behaviour requires.
    struct timespec hold = {0, key_down_hold_ms * 1000000L};
    nanosleep(&hold, nullptr);
    stamp();
    put(fd, EV_MSC, MSC_SCAN, 32000);
    put(fd, EV_KEY, code, 0);
    put(fd, EV_SYN, SYN_REPORT, 0);
}
