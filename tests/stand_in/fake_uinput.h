/* Record kinds of the stand-in's log, and its controls for in-process use. */
#ifndef FAKE_UINPUT_H
#define FAKE_UINPUT_H

#ifdef __cplusplus
extern "C" {
#endif

enum fake_record_kind {
    FAKE_OPEN = 'O',   /* flags, fd or -errno; then the path */
    FAKE_IOCTL = 'I',  /* fd, request, argument, result */
    FAKE_WRITE = 'W',  /* the bytes written */
    FAKE_CLOSE = 'C',  /* fd */
    FAKE_RECV = 'R',   /* length asked, flags, result or -errno; then the bytes */
    FAKE_CLOCK = 'T',  /* seconds, microseconds handed out */
    FAKE_STAT = 'P',   /* result or -errno; then the path looked at */
    FAKE_SLEEP = 'S',  /* microseconds asked, 0 or -EINTR */
    FAKE_WATCH = 'N',  /* inotify mask, watch or -errno; then the path watched */
    FAKE_POLL = 'L',   /* microseconds asked, result or -EINTR, the stand-in's
                          time since the creation (microseconds) at the answer */
};

/* Reads the environment again and forgets all state. */
void fake_uinput_reload(void);
/* Writes out what is buffered. */
void fake_uinput_flush(void);

#ifdef __cplusplus
}
#endif

#endif
