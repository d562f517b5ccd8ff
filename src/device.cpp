// SPDX-License-Identifier: MIT
// The device: opened as what it is, a joystick device or a file or a pipe of its records, and
// its D-pad found in its maps.
#include "tarvik.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

int devicefd = -1;
const source *in;
const char *devicepath;

int axes = -1;
int buttons = -1;
uint8_t axmap[ABS_CNT];
uint16_t btnmap[nbuttoncodes];
char devicename[devicenamesize];

int opendevice(const char *name)
{
        devicefd = open(devicefilename, O_RDONLY);
        // A directory opens for reading, but no read of it ever gives a record.
        struct stat st;
        if (devicefd >= 0 && fstat(devicefd, &st) == 0 && S_ISDIR(st.st_mode)) {
                close(devicefd);
                devicefd = -1;
                errno = EISDIR;
        }
        if (devicefd < 0) {
                // The first line as it has always been, for the scripts that look for it; the
                // second says which device and why.
                int why = errno;
                fprintf(stderr, "%s: cannot open Device\n", name);
                fprintf(stderr, "%s: %s: %s\n", name, devicefilename, strerror(why));
                return 3;
        }
        devicepath = devicefilename;
        unsigned version;
        bool events = ioctl(devicefd, EVIOCGVERSION, &version) == 0;
        if (!events && useevdev) {
                // The pad's event device in place of its joystick device.
                static char node[PATH_MAX];
                if (!eventnodeof(devicefilename, node, sizeof node)) {
                        fprintf(stderr, "%s: %s has no event device: %s\n", name, devicegiven,
                                strerror(errno));
                        return 3;
                }
                close(devicefd);
                devicepath = node;
                devicefd = open(node, O_RDONLY);
                if (devicefd < 0) {
                        fprintf(stderr, "%s: cannot open Device\n", name);
                        fprintf(stderr, "%s: %s: %s\n", name, node, strerror(errno));
                        return 3;
                }
                events = true;
        } else if (events) {
                // The node read, as -show names it: a link of /dev/input/by-id followed.
                static char real[PATH_MAX];
                if (realpath(devicefilename, real))
                        devicepath = real;
        }
        in = events ? openevdev(name) : openjoydev();
        if (!in)
                return 3;
        catchstops();
        return 0;
}

unsigned hat_horizontal = nowhere;
unsigned hat_vertical = nowhere;
signed char dpadside[nnumbers];

// A device that answers no map, a file or a pipe of records, has the hat where the pads of today
// have it, after two sticks and two triggers, so that a recording of such a pad plays as it.
static constexpr unsigned recorded_hat_horizontal = 6;
static constexpr unsigned recorded_hat_vertical = 7;

int finddpad()
{
        std::fill(std::begin(dpadside), std::end(dpadside), noside);
        if (axes < 0) {
                hat_horizontal = recorded_hat_horizontal;
                hat_vertical = recorded_hat_vertical;
                return 0;
        }
        bool found = false;
        for (unsigned i = 0; i < static_cast<unsigned>(axes) && i < ABS_CNT; i++) {
                if (axmap[i] == ABS_HAT0X)
                        hat_horizontal = i;
                else if (axmap[i] == ABS_HAT0Y)
                        hat_vertical = i;
                else
                        continue;
                found = true;
        }
        static const struct {
                int code;
                side pushes;
        } dpadbuttons[] = {
            {BTN_DPAD_UP, side_up},
            {BTN_DPAD_DOWN, side_down},
            {BTN_DPAD_LEFT, side_left},
            {BTN_DPAD_RIGHT, side_right},
        };
        for (unsigned i = 0; i < static_cast<unsigned>(buttons) && i < nnumbers; i++) {
                for (const auto &b : dpadbuttons) {
                        if (btnmap[i] == b.code) {
                                dpadside[i] = static_cast<signed char>(b.pushes);
                                found = true;
                        }
                }
        }
        return found ? 0 : -1;
}

void closedevice()
{
        in->close();
}
