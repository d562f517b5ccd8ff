// SPDX-License-Identifier: MIT
// The joystick device, joydev's: its maps, and its records read one whole record at a time.
// A file or a pipe of records is read the same way.
#include "tarvik.h"

#include <linux/joystick.h>
#include <sys/ioctl.h>
#include <unistd.h>

// The record, struct js_event: u32 time, s16 value, u8 type, u8 number, little-endian.
static constexpr int recordsize = 8;
static constexpr int at_value = 4;
static constexpr int at_type = 6;
static constexpr int at_number = 7;

static bool isjoystick; // the device answers joydev's ioctls

// Reads one whole record. The driver hands over whole records, but a pipe or a socket may
// split one, so the rest is read on; fewer than recordsize bytes means the input ended.
// joydev may return 0 bytes from a pad that is still there: when a burst overflows its queue
// between the read's wait and its copy, the queue is emptied before the whole state is sent
// again. So from a joystick a read of 0 is made once more; a second in a row is the end, as it
// is at once from a file, a pipe or anything else, and after a stop signal.
static int readrecord(js_event *e)
{
        unsigned char r[recordsize];
        int have = 0;
        bool again = isjoystick;
        while (have < recordsize) {
                ssize_t n = read(devicefd, r + have, recordsize - have);
                if (n == 0 && again && !stopsignal) {
                        again = false;
                        continue;
                }
                if (n <= 0)
                        return 0;
                have += static_cast<int>(n);
        }
        e->value = static_cast<int16_t>(r[at_value] | r[at_value + 1] << 8);
        e->type = r[at_type];
        e->number = r[at_number];
        return 1;
}

// Every record needs a read.
static bool nonepending()
{
        return false;
}

static void closejoydev()
{
        close(devicefd);
}

static const source fromjoydev = {readrecord, nonepending, closejoydev};

// The driver numbers axes and buttons in the order of their codes, so which number is which
// control depends on what else the pad has: its maps say which number has which code.
static void readmaps()
{
        uint8_t naxes = 0, nbuttonsgiven = 0;
        if (ioctl(devicefd, JSIOCGAXES, &naxes) < 0 || ioctl(devicefd, JSIOCGAXMAP, axmap) < 0 ||
            ioctl(devicefd, JSIOCGBUTTONS, &nbuttonsgiven) < 0 ||
            ioctl(devicefd, JSIOCGBTNMAP, btnmap) < 0)
                return;
        axes = naxes;
        buttons = nbuttonsgiven;
        if (ioctl(devicefd, JSIOCGNAME(sizeof devicename), devicename) < 0)
                devicename[0] = '\0';
        devicename[sizeof devicename - 1] = '\0';
}

const source *openjoydev()
{
        uint32_t version;
        isjoystick = ioctl(devicefd, JSIOCGVERSION, &version) == 0;
        if (isjoystick && (dpad || show))
                readmaps();
        return &fromjoydev;
}
