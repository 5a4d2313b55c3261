/*
 * seatkbd: a keyboard of its own for a desktop's seat, a measuring tool of
 * the booted-system stage, run in the guest as root. It creates a uinput
 * keyboard (the main block's keys, no power key: systemd-logind does not
 * watch it) that types nothing and lives until the tool is ended, so that
 * the seat keeps a keyboard while the key server's keyboards come and go.
 *
 *   seatkbd [-n NAME]     default name "Seat Keyboard"
 *
 * Prints "seatkbd: created NAME (inputN)" once the kernel has it, and ends on
 * SIGTERM or SIGINT, destroying the device.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static volatile sig_atomic_t stop;

static void on_signal(int sig)
{
    (void)sig;
    stop = 1;
}

int main(int argc, char **argv)
{
    const char *name = "Seat Keyboard";
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], "-n") == 0)
            name = argv[++i];
    setvbuf(stdout, NULL, _IOLBF, 0);

    const int fd = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        perror("seatkbd: /dev/uinput");
        return 1;
    }
    /* udev calls a device a keyboard when it has the first 31 key codes
     * (KEY_ESC to KEY_D); the rest of the main block makes it an ordinary
     * one to libinput. */
    if (ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0 || ioctl(fd, UI_SET_EVBIT, EV_REP) < 0) {
        perror("seatkbd: UI_SET_EVBIT");
        return 1;
    }
    for (int code = KEY_ESC; code <= KEY_KPDOT; code++)
        if (ioctl(fd, UI_SET_KEYBIT, code) < 0) {
            perror("seatkbd: UI_SET_KEYBIT");
            return 1;
        }
    struct uinput_setup setup;
    memset(&setup, 0, sizeof(setup));
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x1;
    setup.id.product = 0x1;
    snprintf(setup.name, sizeof(setup.name), "%s", name);
    if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0) {
        perror("seatkbd: create");
        return 1;
    }
    char sys[64] = "";
    if (ioctl(fd, UI_GET_SYSNAME(sizeof(sys) - 1), sys) < 0)
        snprintf(sys, sizeof(sys), "?");
    printf("seatkbd: created %s (%s)\n", name, sys);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    while (!stop)
        pause();
    ioctl(fd, UI_DEV_DESTROY);
    close(fd);
    printf("seatkbd: destroyed\n");
    return 0;
}
