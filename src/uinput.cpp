// SPDX-License-Identifier: MIT
// The output of -uinput: a keyboard of the kernel's and, when the mouse is used, a mouse, made
// through /dev/uinput, which Wayland compositors, the X server and the console all take as
// real ones.
#include "output.h"
#include "tarvik.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

static constexpr char keyboardname[] = "tarvik virtual keyboard";
static constexpr char mousename[] = "tarvik virtual mouse";
// Every key from 1 to 255, not only the twenty in use: udev calls a device a keyboard only when
// it has the usual keys, and the consumers that look for keyboards pass over any other. (X key
// codes reach kernel key 247 only; the keys above it are announced all the same.)
static constexpr int firstkey = 1;
static constexpr int lastkey = 255;
// The mouse: its five buttons, and the motion and wheels of a wheel mouse with the
// high-resolution wheels, so that a desktop that reads those scrolls smoothly.
static constexpr int mousebuttons[] = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA};
static constexpr int mouseaxes[] = {
    REL_X, REL_Y, REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES};
// The most events of one report: the motion, both wheels in both resolutions, and its end.
static constexpr int maxreport = 7;

static int keyboardfd = -1;
static int mousefd = -1;

// Opens /dev/uinput and makes the device called devicename there, with what setup announces;
// what is the device in a message. The descriptor, or -1 with the message printed.
static int makedevice(const char *name, const char *devicename, const char *what,
                      bool (*setup)(int fd))
{
        int fd = open(uinputpath, O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
                fprintf(stderr, "%s: cannot open %s: %s\n", name, uinputpath, strerror(errno));
                return -1;
        }
        uinput_setup dev = {};
        dev.id.bustype = BUS_VIRTUAL;
        snprintf(dev.name, sizeof dev.name, "%s", devicename);
        if (!setup(fd) || ioctl(fd, UI_DEV_SETUP, &dev) != 0 || ioctl(fd, UI_DEV_CREATE) != 0) {
                fprintf(stderr, "%s: cannot make the %s on %s: %s\n", name, what, uinputpath,
                        strerror(errno));
                close(fd);
                return -1;
        }
        return fd;
}

static bool keyboardsetup(int fd)
{
        // EV_REP: the kernel repeats a held key as a real keyboard's, which the console uses.
        bool ok = ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0 && ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 &&
                  ioctl(fd, UI_SET_EVBIT, EV_REP) == 0;
        for (int k = firstkey; ok && k <= lastkey; k++)
                ok = ioctl(fd, UI_SET_KEYBIT, k) == 0;
        return ok;
}

static bool mousesetup(int fd)
{
        bool ok = ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0 && ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 &&
                  ioctl(fd, UI_SET_EVBIT, EV_REL) == 0 &&
                  ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_POINTER) == 0;
        for (int b : mousebuttons)
                ok = ok && ioctl(fd, UI_SET_KEYBIT, b) == 0;
        for (int a : mouseaxes)
                ok = ok && ioctl(fd, UI_SET_RELBIT, a) == 0;
        return ok;
}

static int openuinput(const char *name)
{
        if (int status = resolvekeys(name))
                return status;
        if (int status = checkkeys(name, uinput_lowest, uinput_highest, "-uinput's"))
                return status;
        keyboardfd = makedevice(name, keyboardname, "virtual keyboard", keyboardsetup);
        if (keyboardfd < 0)
                return 2;
        if (!usesmouse())
                return 0;
        mousefd = makedevice(name, mousename, "virtual mouse", mousesetup);
        if (mousefd < 0) {
                ioctl(keyboardfd, UI_DEV_DESTROY);
                close(keyboardfd);
                return 2;
        }
        return 0;
}

static void unmake(int fd)
{
        if (fd < 0)
                return;
        ioctl(fd, UI_DEV_DESTROY);
        close(fd);
}

static void closeuinput()
{
        unmake(mousefd);
        unmake(keyboardfd);
}

// Writes the events of one report and the report that ends it, in one write: readers see it
// whole and at once. A failed or short write ends the run, with senderror saying why.
static void report(int fd, input_event *ev, int n)
{
        ev[n] = {};
        ev[n].type = EV_SYN;
        ev[n].code = SYN_REPORT;
        size_t size = (n + 1) * sizeof *ev;
        // The kernel's lock on the device gives up with EINTR, not to be restarted, when a
        // stop signal comes while it waits.
        ssize_t written;
        do
                written = write(fd, ev, size);
        while (written < 0 && errno == EINTR);
        if (written != static_cast<ssize_t>(size) && !senderror) {
                senderror = written < 0 ? errno : EIO;
                sendfailure =
                    fd == mousefd ? "move the virtual mouse" : "type on the virtual keyboard";
        }
}

static void uinputkey(int kind, int keycode)
{
        input_event ev[2] = {};
        ev[0].type = EV_KEY;
        ev[0].code = static_cast<__u16>(keycode - evdev_offset);
        ev[0].value = kind == KeyPress;
        report(keyboardfd, ev, 1);
}

static void uinputbutton(int kind, int code)
{
        input_event ev[2] = {};
        ev[0].type = EV_KEY;
        ev[0].code = static_cast<__u16>(code);
        ev[0].value = kind == KeyPress;
        report(mousefd, ev, 1);
}

// The classic wheel's event each time the fine one completes a notch, as the kernel has devices
// of both send them.
static void uinputmove(const movement &m)
{
        static constexpr int hires[nwheels] = {REL_HWHEEL_HI_RES, REL_WHEEL_HI_RES};
        static constexpr int classic[nwheels] = {REL_HWHEEL, REL_WHEEL};
        input_event ev[maxreport] = {};
        int n = 0;
        auto add = [&](int code, int value) {
                if (value == 0)
                        return;
                ev[n].type = EV_REL;
                ev[n].code = static_cast<__u16>(code);
                ev[n].value = value;
                n++;
        };
        add(REL_X, m.x);
        add(REL_Y, m.y);
        for (int w = 0; w < nwheels; w++) {
                add(hires[w], m.hires[w]);
                add(classic[w], m.notches[w]);
        }
        if (n > 0)
                report(mousefd, ev, n);
}

const sender viauinput = {openuinput, uinputkey, uinputbutton, uinputmove, closeuinput};
