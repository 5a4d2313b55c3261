#include "keyboard/device.h"

#include <fcntl.h>
#include <linux/input.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static_assert(sizeof(struct uinput_user_dev) == 1116,
              "uinput_user_dev must keep the kernel's 1116-byte layout");
#if defined(__arm__)
static_assert(UI_SET_EVBIT == 0x40045564 && UI_SET_KEYBIT == 0x40045565 &&
                  UI_SET_MSCBIT == 0x40045568 && UI_DEV_CREATE == 0x5501 &&
                  UI_DEV_DESTROY == 0x5502 && (O_WRONLY | O_NONBLOCK) == 0x801,
              "uinput requests and open flags of 32-bit ARM");
#endif

int uinp_fd = -1;
struct uinput_user_dev uinp;

static const char device_name[] = "Quarvel Joystick";
// Whether the keyboard is one that an earlier run made.
static bool adopted = false;

int setup_uinput_device()
{
    uinp_fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK);
    if (uinp_fd < 0) {
        printf("Unable to open /dev/uinput\n");
        return -1;
    }

    memset(&uinp, 0, sizeof(uinp));
    strncpy(uinp.name, device_name, UINPUT_MAX_NAME_SIZE);
    uinp.id.version = 4;
    uinp.id.bustype = BUS_USB;

    // Only the creation request below tells whether the kernel took the
    // description, so the declarations and the write are not checked.
    ioctl(uinp_fd, UI_SET_EVBIT, EV_MSC);
    ioctl(uinp_fd, UI_SET_EVBIT, EV_KEY);
    ioctl(uinp_fd, UI_SET_EVBIT, EV_REL);
    ioctl(uinp_fd, UI_SET_EVBIT, EV_REP);
    for (int code = 0; code <= 255; code++)
        ioctl(uinp_fd, UI_SET_KEYBIT, code);
    ioctl(uinp_fd, UI_SET_MSCBIT, MSC_SCAN);

    (void)!write(uinp_fd, &uinp, sizeof(uinp));

    if (ioctl(uinp_fd, UI_DEV_CREATE) == 0)
        return 1;
    printf("Unable to create UINPUT device.");
    return -1;
}

void release_uinput_device()
{
    ioctl(uinp_fd, UI_DEV_DESTROY);
    close(uinp_fd);
}

void adopt_uinput_device(int fd)
{
    uinp_fd = fd;
    adopted = true;
}

bool uinput_device_adopted()
{
    return adopted;
}

void close_uinput_device()
{
    close(uinp_fd);
}
