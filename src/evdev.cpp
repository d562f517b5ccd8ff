// SPDX-License-Identifier: MIT
// The event device of the pad, read through libevdev in place of its joystick device: the same
// numbers and values as joydev's, the pad's state at open as initial-state records, and after
// events were dropped the changes that were missed, a release among them. With -grab, the pad
// is tarvik's alone.
#include "evdevmap.h"
#include "tarvik.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static constexpr char eventprefix[] = "event";

static libevdev *dev;
static joynumbers numbers;
static int16_t lastvalue[ABS_CNT]; // of each axis number, as joydev sends none for no change
// The records at hand without a read: the state at open, one a button and one an axis.
static js_event queued[nkeycodes_joydev + ABS_CNT];
static int queuedhead, queuedtail;
static bool syncing; // handing over what was missed while events were dropped

// The record of an event that joydev would send one for.
static bool torecord(const input_event &ev, js_event *e)
{
        if (ev.type == EV_KEY && ev.code >= BTN_MISC && ev.code <= KEY_MAX && ev.value != 2) {
                int n = numbers.keynumber[ev.code - BTN_MISC];
                if (n == nonumber)
                        return false;
                *e = {0, static_cast<int16_t>(ev.value), JS_EVENT_BUTTON, static_cast<uint8_t>(n)};
                return true;
        }
        if (ev.type == EV_ABS && ev.code < ABS_CNT) {
                int n = numbers.absnumber[ev.code];
                if (n == nonumber)
                        return false;
                auto v = static_cast<int16_t>(correctlikejoydev(ev.value, numbers.corrections[n]));
                if (v == lastvalue[n])
                        return false;
                lastvalue[n] = v;
                *e = {0, v, JS_EVENT_AXIS, static_cast<uint8_t>(n)};
                return true;
        }
        return false;
}

// While libevdev hands over what was missed in a drop, the node is read without blocking: it
// first reads the kernel's queue to its end, and a read that blocked there would hold the
// changes back until the pad's next event, a release among them.
static void syncfrom(bool start)
{
        int flags = fcntl(devicefd, F_GETFL);
        if (flags >= 0)
                fcntl(devicefd, F_SETFL, start ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
        syncing = start;
}

// A SYN_DROPPED starts the changes missed, which come until the next -EAGAIN; a device gone
// (-ENODEV) and the pipe of a stop signal (nothing to read, -EAGAIN) end the input.
static int nextevent(js_event *e)
{
        for (;;) {
                if (queuedhead < queuedtail) {
                        *e = queued[queuedhead++];
                        return 1;
                }
                input_event ev;
                unsigned flags = syncing ? LIBEVDEV_READ_FLAG_SYNC
                                         : LIBEVDEV_READ_FLAG_NORMAL | LIBEVDEV_READ_FLAG_BLOCKING;
                int rc = libevdev_next_event(dev, flags, &ev);
                if (rc == LIBEVDEV_READ_STATUS_SYNC && !syncing) {
                        syncfrom(true);
                        continue;
                }
                if (rc == -EAGAIN && syncing) {
                        syncfrom(false);
                        continue;
                }
                if (rc < 0)
                        return 0;
                if (torecord(ev, e))
                        return 1;
        }
}

static bool eventpending()
{
        return queuedhead < queuedtail || syncing || libevdev_has_event_pending(dev) > 0;
}

// A grab goes with the descriptor.
static void closeevdev()
{
        libevdev_free(dev);
        close(devicefd);
}

static const source fromevdev = {nextevent, eventpending, closeevdev};

// The event node beside a joystick node, of the same input device: sysfs has both under it.
// Into node, of size, and true; false with errno set when there is none.
bool eventnodeof(const char *path, char *node, size_t size)
{
        char real[PATH_MAX];
        struct stat st;
        if (!realpath(path, real) || stat(real, &st) != 0)
                return false;
        if (!S_ISCHR(st.st_mode)) {
                errno = ENODEV; // a file or a pipe of records
                return false;
        }
        char sys[PATH_MAX];
        snprintf(sys, sizeof sys, "/sys/dev/char/%u:%u/device", major(st.st_rdev),
                 minor(st.st_rdev));
        *strrchr(real, '/') = '\0'; // the folder of the nodes
        bool found = false;
        if (DIR *d = opendir(sys)) {
                while (dirent *e = readdir(d)) {
                        if (strncmp(e->d_name, eventprefix, strlen(eventprefix)) == 0)
                                found = snprintf(node, size, "%s/%s", real, e->d_name) <
                                        static_cast<int>(size);
                }
                closedir(d);
        }
        if (!found)
                errno = ENOENT;
        return found;
}

const source *openevdev(const char *name)
{
        if (int rc = libevdev_new_from_fd(devicefd, &dev); rc < 0) {
                fprintf(stderr, "%s: %s: %s\n", name, devicegiven, strerror(-rc));
                return nullptr;
        }
        if (!joydevtakes(dev)) {
                fprintf(stderr, "%s: %s is no joystick: no axis and no joystick button\n", name,
                        devicegiven);
                return nullptr;
        }
        if (grab && libevdev_grab(dev, LIBEVDEV_GRAB) < 0) {
                fprintf(stderr, "%s: %s is taken by another program (grabbed)\n", name,
                        devicegiven);
                return nullptr;
        }
        numberlikejoydev(dev, &numbers);
        axes = numbers.axes;
        buttons = numbers.buttons;
        std::copy(std::begin(numbers.axmap), std::end(numbers.axmap), axmap);
        std::copy(std::begin(numbers.btnmap), std::end(numbers.btnmap), btnmap);
        snprintf(devicename, sizeof devicename, "%s", libevdev_get_name(dev));
        // The state now, as joydev reports it to a reader that opens it: the buttons, then the
        // axes.
        for (int n = 0; n < numbers.buttons; n++) {
                int value = libevdev_get_event_value(dev, EV_KEY, numbers.btnmap[n]);
                queued[queuedtail++] = {0, static_cast<int16_t>(value),
                                        JS_EVENT_BUTTON | JS_EVENT_INIT, static_cast<uint8_t>(n)};
        }
        for (int n = 0; n < numbers.axes; n++) {
                int value = libevdev_get_event_value(dev, EV_ABS, numbers.axmap[n]);
                lastvalue[n] =
                    static_cast<int16_t>(correctlikejoydev(value, numbers.corrections[n]));
                queued[queuedtail++] = {0, lastvalue[n], JS_EVENT_AXIS | JS_EVENT_INIT,
                                        static_cast<uint8_t>(n)};
        }
        return &fromevdev;
}
