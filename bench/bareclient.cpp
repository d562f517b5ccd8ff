// SPDX-License-Identifier: MIT
// bareclient: the floor for the benchmark. Sends key events through tarvik's own key sender,
// so with exactly the requests or writes tarvik makes for each and nothing else, then prints
// its peak memory. "bareclient n" sends n events as tarvik does by default (focus query,
// SendEvent, flush); "bareclient -xtest file" reads the records of file one per read, as tarvik
// does, and types a key for each through XTEST (FakeInput, flush); "bareclient -uinput file"
// does the same on a virtual keyboard made as tarvik makes its own (one write of the key and its
// SYN_REPORT), with no display.
#include "sendevent.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>
#include <libevdev/libevdev.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static constexpr int keycode = 10;
static constexpr int recordsize = 8;
static constexpr int at_value = 4;

// Types a key for each record of fd, read one per read as tarvik reads them.
static void typerecords(int fd)
{
        unsigned char r[recordsize];
        while (read(fd, r, recordsize) == recordsize)
                sendevent(r[at_value] ? KeyPress : KeyRelease, keycode);
        close(fd);
}

static void printpeak()
{
        if (FILE *status = fopen("/proc/self/status", "r")) {
                char line[256];
                while (fgets(line, sizeof line, status)) {
                        if (strncmp(line, "VmHWM:", 6) == 0)
                                printf("peak_kb=%ld\n", atol(line + 6));
                }
                fclose(status);
        }
}

int main(int argc, char **argv)
{
        const char *file = argc > 2 ? argv[2] : nullptr;
        xtest = file && strcmp(argv[1], "-xtest") == 0;
        uinput = file && strcmp(argv[1], "-uinput") == 0;
        long n = argc > 1 && !xtest && !uinput ? atol(argv[1]) : 0;
        if (uinput) {
                // tarvik's order: the keyboard first, then the device, which may be a FIFO that
                // waits for its writer.
                if (int status = makekeyboard(argv[0]))
                        return status;
                int fd = open(file, O_RDONLY);
                if (fd < 0) {
                        perror(file);
                        return 3;
                }
                typerecords(fd);
                printpeak();
                unmakekeyboard();
                return 0;
        }
        int fd = xtest ? open(file, O_RDONLY) : -1;
        if (xtest && fd < 0) {
                perror(file);
                return 3;
        }
        mydisp = XOpenDisplay(nullptr);
        if (!mydisp) {
                fprintf(stderr, "%s: cannot open display\n", argv[0]);
                return 2;
        }
        // tarvik looks up the arrow keys of the server's map when no direction is given, as in
        // every run of the benchmark: Xlib fetches the map once, one round trip.
        static const KeySym arrows[] = {XK_Up, XK_Down, XK_Left, XK_Right};
        for (KeySym arrow : arrows)
                XKeysymToKeycode(mydisp, arrow);
        // tarvik reads its words as key names with libxkbcommon, which it therefore loads at
        // every start; one name read here, so that the linker keeps the library for this one too.
        xkb_keysym_from_name("Up", XKB_KEYSYM_NO_FLAGS);
        // And libevdev, for the names of -show.
        libevdev_event_code_get_name(EV_KEY, KEY_UP);
        if (!xtest)
                readmodifiers(); // sent keys carry the modifiers held, read once at start-up
        if (xtest) {
                // The check tarvik makes at start-up, one round trip.
                int event, error, major, minor;
                if (!XTestQueryExtension(mydisp, &event, &error, &major, &minor))
                        return 2;
                typerecords(fd);
        }
        for (long i = 0; i < n; i++)
                sendevent(i % 2 == 0 ? KeyPress : KeyRelease, keycode);
        // The peak so far, at the point where tarvik's is read too: before the display closes.
        printpeak();
        XCloseDisplay(mydisp);
        return 0;
}
