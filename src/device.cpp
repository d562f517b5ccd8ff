// SPDX-License-Identifier: MIT
// The joystick device: opened, its maps read and its D-pad found in them, read one whole record
// at a time, and ended early by a stop signal as if the device had stopped delivering records.
#include "tarvik.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <iterator>
#include <linux/joystick.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// The device, and a pipe without a writer to put in its place when a stop signal comes.
static int devicefd = -1;
static int endfd = -1;
static bool isjoystick; // the device answers joydev's ioctls
volatile sig_atomic_t stopsignal;
// SIGPIPE: a reader of the status lines that goes away, as in "tarvik -verbose | head -1".
static constexpr int stopsignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Reads one whole record. The driver hands over whole records, but a pipe or a socket may
// split one, so the rest is read on; fewer than recordsize bytes back means the input ended.
// joydev may return 0 bytes from a pad that is still there: when a burst overflows its queue
// between the read's wait and its copy, the queue is emptied before the whole state is sent
// again. So from a joystick a read of 0 is made once more; a second in a row is the end, as it
// is at once from a file, a pipe or anything else, and after a stop signal.
int readrecord(unsigned char *record)
{
        int have = 0;
        bool again = isjoystick;
        while (have < recordsize) {
                ssize_t n = read(devicefd, record + have, recordsize - have);
                if (n == 0 && again && !stopsignal) {
                        again = false;
                        continue;
                }
                if (n <= 0)
                        break;
                have += static_cast<int>(n);
        }
        return have;
}

// A stop signal ends the run as the end of input does, with every held key released. Xlib and
// stdio are not safe here, so the loop does the work: the device's descriptor becomes a pipe
// that has no writer, and the read the loop is in, or about to make, returns at once with
// nothing. So a signal just before the read cannot wait for the next record, and nothing is
// added to the path of each record.
static void stop(int sig)
{
        int saved = errno;
        stopsignal = sig;
        dup2(endfd, devicefd);
        errno = saved;
}

static void catchstops()
{
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
                return; // then the signals keep their default action
        close(fds[1]);
        endfd = fds[0];
        struct sigaction sa = {};
        sa.sa_handler = stop;
        // Restarted, the read looks its descriptor up again and finds the pipe.
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        for (int s : stopsignals)
                sigaddset(&sa.sa_mask, s);
        for (int s : stopsignals)
                sigaction(s, &sa, nullptr);
}

int axes = -1;
int buttons = -1;
uint8_t axmap[ABS_CNT];
uint16_t btnmap[nbuttoncodes];
char devicename[devicenamesize];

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

int opendevice()
{
        devicefd = open(devicefilename, O_RDONLY);
        if (devicefd < 0)
                return devicefd;
        // A directory opens for reading, but no read of it ever gives a record.
        struct stat st;
        if (fstat(devicefd, &st) == 0 && S_ISDIR(st.st_mode)) {
                close(devicefd);
                errno = EISDIR;
                return devicefd = -1;
        }
        uint32_t version;
        isjoystick = ioctl(devicefd, JSIOCGVERSION, &version) == 0;
        if (dpad || show)
                readmaps();
        catchstops();
        return devicefd;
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
        close(devicefd);
}
