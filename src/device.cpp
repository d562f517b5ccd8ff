// SPDX-License-Identifier: MIT
// The joystick device: opened, read one whole record at a time, and ended early by a stop
// signal as if the device had stopped delivering records.
#include "tarvik.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

// The device, and a pipe without a writer to put in its place when a stop signal comes.
static int devicefd = -1;
static int endfd = -1;
volatile sig_atomic_t stopsignal;
// SIGPIPE: a reader of the status lines that goes away, as in "tarvik -verbose | head -1".
static constexpr int stopsignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Reads one whole record. The driver hands over whole records, but a pipe or a socket may
// split one, so the rest is read on; fewer than recordsize bytes back means the input ended.
int readrecord(unsigned char *record)
{
        int have = 0;
        while (have < recordsize) {
                ssize_t n = read(devicefd, record + have, recordsize - have);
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

int opendevice()
{
        devicefd = open(devicefilename, O_RDONLY);
        if (devicefd >= 0)
                catchstops();
        return devicefd;
}

void closedevice()
{
        close(devicefd);
}
