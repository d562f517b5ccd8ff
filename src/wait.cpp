// SPDX-License-Identifier: MIT
// The wait: for the device's next record, for the ticks of the motion while the pointer or the
// wheel moves, and for the stop signals, which end the input as the end of the device does.
#include "tarvik.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

volatile sig_atomic_t stopsignal;
// SIGPIPE: a reader of the status lines that goes away, as in "tarvik -verbose | head -1".
static constexpr int stopsignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// A pipe without a writer, put in the device's place when a stop signal comes.
static int endfd = -1;

// A stop signal ends the run as the end of input does, with every held key released. Xlib and
// stdio are not safe here, so the loop does the work: the device's descriptor becomes a pipe
// that has no writer, and the read or the poll the loop is in, or about to make, returns at
// once with nothing. So a signal just before the read cannot wait for the next record, and
// nothing is added to the path of each record.
static void stop(int sig)
{
        int saved = errno;
        stopsignal = sig;
        dup2(endfd, devicefd);
        errno = saved;
}

void catchstops()
{
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
                return; // then the signals keep their default action
        close(fds[1]);
        endfd = fds[0];
        struct sigaction sa = {};
        sa.sa_handler = stop;
        // Restarted, the read looks its descriptor up again and finds the pipe. A poll is never
        // restarted: it returns, and the next one finds the pipe.
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        for (int s : stopsignals)
                sigaddset(&sa.sa_mask, s);
        for (int s : stopsignals)
                sigaction(s, &sa, nullptr);
}

// The ticks of the motion: a report of the pointer and the wheel every period while an axis
// moves them, from a timer that is armed only then, so that nothing wakes tarvik while every
// axis rests.
static int timerfd = -1;
static bool armed;
static constexpr long ns_per_s = 1000000000;
// A tick that comes late carries the motion of the periods it missed, up to a quarter of a
// second: after a machine that stood still for longer, the pointer does not leap.
static constexpr uint64_t maxcarried = ns_per_s / 4 / reportperiod_ns;

static void settimer(bool on)
{
        if (timerfd < 0)
                timerfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        if (timerfd < 0)
                return; // no motion then, but the keys still work
        itimerspec t = {};
        if (on) {
                t.it_interval.tv_nsec = reportperiod_ns;
                t.it_value.tv_nsec = reportperiod_ns;
        }
        if (timerfd_settime(timerfd, 0, &t, nullptr) == 0)
                armed = on;
}

int waitnext(js_event *e, bool moving)
{
        if (moving != armed)
                settimer(moving);
        // At rest the wait is the read itself, as it has always been.
        while (armed && !in->pending()) {
                pollfd fds[] = {{devicefd, POLLIN, 0}, {timerfd, POLLIN, 0}};
                if (poll(fds, 2, -1) < 0) {
                        if (errno == EINTR)
                                continue;
                        break;
                }
                // The ticks first, so that a flood of records cannot hold the motion up.
                uint64_t ticks;
                if ((fds[1].revents & POLLIN) && read(timerfd, &ticks, sizeof ticks) > 0)
                        return static_cast<int>(ticks < maxcarried ? ticks : maxcarried);
                if (fds[0].revents)
                        break;
        }
        return in->next(e) ? 0 : -1;
}
