// SPDX-License-Identifier: MIT
// keyrecorder: a window that takes the input focus and prints every key event it receives,
// one line each, until its standard input ends or brings a line; then the counts. Used by the
// tests, the demo and the benchmark. -count prints the counts alone, -clock arrival times,
// -child covers the window with a child that selects nothing and puts the pointer in it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

static constexpr int width = 320;
static constexpr int height = 240;
static constexpr long us_per_s = 1000000;
static constexpr long ns_per_us = 1000;

static bool withclock;
static bool countonly;
static bool withchild;
static long presses;
static long releases;

static void print(const XKeyEvent &k)
{
        KeySym sym = XLookupKeysym(const_cast<XKeyEvent *>(&k), 0);
        const char *name = sym == NoSymbol ? nullptr : XKeysymToString(sym);
        printf("%s keycode=%u key=%s send_event=%d window=0x%lx root=0x%lx subwindow=0x%lx "
               "time=%lu x=%d y=%d x_root=%d y_root=%d state=0x%x same_screen=%d",
               k.type == KeyPress ? "KeyPress" : "KeyRelease", k.keycode, name ? name : "NoSymbol",
               k.send_event, k.window, k.root, k.subwindow, k.time, k.x, k.y, k.x_root, k.y_root,
               k.state, k.same_screen);
        if (withclock) {
                // Arrival time, for measuring latency against the sender's clock.
                timespec now;
                clock_gettime(CLOCK_MONOTONIC, &now);
                printf(" at_us=%ld", now.tv_sec * us_per_s + now.tv_nsec / ns_per_us);
        }
        putchar('\n');
}

// Takes every event already queued or readable without blocking.
static void drain(Display *d)
{
        while (XPending(d)) {
                XEvent ev;
                XNextEvent(d, &ev);
                if (ev.type != KeyPress && ev.type != KeyRelease)
                        continue;
                ++(ev.type == KeyPress ? presses : releases);
                if (!countonly)
                        print(ev.xkey);
        }
}

int main(int argc, char **argv)
{
        for (int i = 1; i < argc; i++) {
                if (strcmp(argv[i], "-clock") == 0) {
                        withclock = true;
                } else if (strcmp(argv[i], "-count") == 0) {
                        countonly = true;
                } else if (strcmp(argv[i], "-child") == 0) {
                        withchild = true;
                } else {
                        fprintf(stderr, "usage: %s [-clock] [-count] [-child]\n", argv[0]);
                        return 1;
                }
        }
        Display *d = XOpenDisplay(nullptr);
        if (!d) {
                fprintf(stderr, "%s: cannot open display\n", argv[0]);
                return 2;
        }
        Window root = DefaultRootWindow(d);
        Window w = XCreateSimpleWindow(d, root, 0, 0, width, height, 0, 0, 0);
        XSelectInput(d, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        Window child = None;
        if (withchild) {
                // Keys for the window under the pointer reach us only by propagating up.
                child = XCreateSimpleWindow(d, w, 0, 0, width, height, 0, 0, 0);
                XMapWindow(d, child);
        }
        XMapWindow(d, w);
        XEvent ev;
        do
                XNextEvent(d, &ev);
        while (ev.type != MapNotify);
        // Focus can only be given to a viewable window, hence after MapNotify.
        XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
        if (withchild)
                XWarpPointer(d, None, child, 0, 0, 0, 0, width / 2, height / 2);
        XSync(d, False);
        printf("ready window=0x%lx root=0x%lx child=0x%lx\n", w, root, child);
        fflush(stdout);

        pollfd fds[] = {{ConnectionNumber(d), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        for (;;) {
                drain(d);
                fflush(stdout);
                if (poll(fds, 2, -1) < 0)
                        break;
                if (fds[1].revents)
                        break;
        }
        // Everything sent to us before this round trip has arrived once it returns.
        XSync(d, False);
        drain(d);
        printf("end presses=%ld releases=%ld\n", presses, releases);
        XCloseDisplay(d);
        return 0;
}
