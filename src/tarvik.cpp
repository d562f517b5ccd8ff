// SPDX-License-Identifier: MIT
// tarvik: a joystick or gamepad as the keyboard of the focused X window, or, with -uinput, of a
// virtual keyboard of the kernel's. The settings, the output opened and closed, the status
// line, and main: start-up, the event loop, teardown.
#include "tarvik.h"
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

chord keycode_axis[nnumbers][nsides];
chord &keycode_up = keycode_axis[axis_vertical][side_low];
chord &keycode_down = keycode_axis[axis_vertical][side_high];
chord &keycode_left = keycode_axis[axis_horizontal][side_low];
chord &keycode_right = keycode_axis[axis_horizontal][side_high];
chord keycode_button[nnumbers]; // filled by main: 1 to 0, then Q to Y
bool axis_own[nnumbers];
bool button_own[nnumbers];
const char *devicefilename = "/dev/input/js0";
const char *devicegiven = devicefilename;
int useevdev = 0;
int grab = 0;
const char *displayname = nullptr; // Xlib then reads DISPLAY
int verbose = 0;
int turbo = -1; // only a button with a state engages it
int dpad = 0;
int deadzone = 100;
int show = 0;
int outputmode = mode_sent;
signed char axis_motion[nnumbers];
int speed = 1000;
int wheelspeed = 15;
double curve = 2;
const sender *out;

static int output(int up, int down, int left, int right, const int *buttons, int axis2)
{
        printf("%d ", axis2);
        if (up)
                fputs("UP ", stdout);
        if (down)
                fputs("DOWN ", stdout);
        if (left)
                fputs("LEFT ", stdout);
        if (right)
                fputs("RIGHT ", stdout);
        for (unsigned i = 0; i < nnumbers; i++) {
                if (buttons[i])
                        printf("B%i ", i);
        }
        putchar('\n');
        return 0;
}

// A standard descriptor closed by the caller (">&-") would be the next one opened, the
// display's socket, and the status lines would go into the X connection. /dev/null read-only
// takes its place, so that writes to it fail as they would have.
static void holdstdio()
{
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
                if (fcntl(fd, F_GETFD) < 0)
                        open("/dev/null", O_RDONLY);
        }
}

int main(int argc, char **argv)
{
        const char *name = argc > 0 ? argv[0] : "tarvik";
        for (int i = 0; i < nbuttons; i++) {
                keycode_button[i].count = 1;
                keycode_button[i].keycode[0] = i < 10 ? i + 10 : i + 14;
        }
        static inputstate state; // too large for a small stack, cleared as any static
        holdstdio();

        switch (procargs(argc, argv)) {
        case 0:
                break;
        case 2:
                fprintf(stderr, usage, name);
                return 1;
        case 3:
                return 0;
        default:
                return 1;
        }
        // -show types nothing, and opens nothing to type on.
        const sender *const senders[] = {&viasend, &viaxtest, &viauinput};
        out = senders[outputmode];
        if (!show) {
                if (int status = out->open(name))
                        return status;
        }
        if (int status = opendevice(name))
                return status;
        if (dpad && finddpad() < 0)
                fprintf(stderr, "%s: %s has no D-pad, only the stick holds the directions\n", name,
                        devicefilename);
        maketable();
        // Both are watched as they come, through a pipe too: each line leaves when printed.
        if (show || verbose)
                setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
        if (show)
                showdevice();

        for (bool ended = false; !ended && !senderror;) {
                js_event e;
                int got = waitnext(&e, state.moving);
                if (got > got_record) {
                        movepointer(&state, got); // a tick: no record, no status line
                        continue;
                }
                if (got == got_end)
                        ended = true;
                else if (show)
                        showrecord(e.type, e.number, e.value);
                else
                        translate(&state, e.type, e.number, e.value);
                if (verbose && !show)
                        output(state.up_held, state.down_held, state.left_held, state.right_held,
                               state.button_state, state.axis2_value);
        }

        releaseall(&state);
        closedevice();
        if (!show)
                out->close();
        if (senderror) {
                fflush(stdout);
                fprintf(stderr, "%s: cannot %s: %s\n", name, sendfailure, strerror(senderror));
                return 2;
        }
        if (int sig = stopsignal) {
                // End by the signal itself, so that the shell or systemd sees what ended it.
                fflush(stdout);
                signal(sig, SIG_DFL);
                raise(sig);
        }
        return 0;
}
