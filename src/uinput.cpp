// SPDX-License-Identifier: MIT
// The virtual keyboard of -uinput: a keyboard of the kernel's, made through /dev/uinput, which
// Wayland compositors, the X server and the console all take as a real one.
#include "sendevent.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

static constexpr char uinputpath[] = "/dev/uinput";
static constexpr char keyboardname[] = "tarvik virtual keyboard";
// Every key from 1 to 255, not only the twenty in use: udev calls a device a keyboard only when
// it has the usual keys, and the consumers that look for keyboards pass over any other. (X key
// codes reach kernel key 247 only; the keys above it are announced all the same.)
static constexpr int firstkey = 1;
static constexpr int lastkey = 255;

static int keyboardfd = -1;

int makekeyboard(const char *name)
{
        keyboardfd = open(uinputpath, O_WRONLY | O_CLOEXEC);
        if (keyboardfd < 0) {
                fprintf(stderr, "%s: cannot open %s: %s\n", name, uinputpath, strerror(errno));
                return 2;
        }
        // EV_REP: the kernel repeats a held key as a real keyboard's, which the console uses.
        bool ok = ioctl(keyboardfd, UI_SET_EVBIT, EV_SYN) == 0 &&
                  ioctl(keyboardfd, UI_SET_EVBIT, EV_KEY) == 0 &&
                  ioctl(keyboardfd, UI_SET_EVBIT, EV_REP) == 0;
        for (int k = firstkey; ok && k <= lastkey; k++)
                ok = ioctl(keyboardfd, UI_SET_KEYBIT, k) == 0;
        uinput_setup setup = {};
        setup.id.bustype = BUS_VIRTUAL;
        snprintf(setup.name, sizeof setup.name, "%s", keyboardname);
        ok = ok && ioctl(keyboardfd, UI_DEV_SETUP, &setup) == 0 &&
             ioctl(keyboardfd, UI_DEV_CREATE) == 0;
        if (!ok) {
                fprintf(stderr, "%s: cannot make the virtual keyboard on %s: %s\n", name,
                        uinputpath, strerror(errno));
                close(keyboardfd);
                keyboardfd = -1;
                return 2;
        }
        return 0;
}

void unmakekeyboard()
{
        ioctl(keyboardfd, UI_DEV_DESTROY);
        close(keyboardfd);
        keyboardfd = -1;
}

int typekey(int kind, int keycode)
{
        // One write for the key and the report that ends its frame: readers see the key at once.
        input_event ev[2] = {};
        ev[0].type = EV_KEY;
        ev[0].code = static_cast<__u16>(keycode - evdev_offset);
        ev[0].value = kind == KeyPress;
        ev[1].type = EV_SYN;
        ev[1].code = SYN_REPORT;
        // The kernel's lock on the device gives up with EINTR, not to be restarted, when a
        // stop signal comes while it waits.
        ssize_t n;
        do
                n = write(keyboardfd, ev, sizeof ev);
        while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof ev)) {
                if (!senderror)
                        senderror = n < 0 ? errno : EIO;
                return -1;
        }
        return 0;
}
