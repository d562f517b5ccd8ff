// SPDX-License-Identifier: MIT
// bareclient: the floor for the benchmark. Sends key events through tarvik's own key sender,
// so with exactly the requests or writes tarvik makes for each and nothing else, then prints
// its peak memory. "bareclient n" sends n events as tarvik does by default (focus query,
// SendEvent, flush); "bareclient -xtest file" reads the records of file one per read, as tarvik
// does, and types a key for each through XTEST (FakeInput, flush); "bareclient -uinput file"
// does the same on a virtual keyboard made as tarvik makes its own (one write of the key and its
// SYN_REPORT), with no display.
#include "output.h"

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

// What tarvik's outputs ask of the rest of tarvik when they open, at its floor: the settings of
// a run with no options, and no key to check.
const char *displayname = nullptr;
bool usesmouse()
{
        return false;
}
int checkkeys(const char *, int, int, const char *)
{
        return 0;
}
// tarvik looks up the arrow keys of the server's map when no direction is given, as in every
// run of the benchmark: Xlib fetches the map once, one round trip.
int resolvekeys(const char *)
{
        static const KeySym arrows[] = {XK_Up, XK_Down, XK_Left, XK_Right};
        for (KeySym arrow : arrows) {
                if (mydisp)
                        XKeysymToKeycode(mydisp, arrow);
        }
        return 0;
}

// Types a key for each record of fd, read one per read as tarvik reads them.
static void typerecords(const sender &o, int fd)
{
        unsigned char r[recordsize];
        while (read(fd, r, recordsize) == recordsize)
                o.key(r[at_value] ? KeyPress : KeyRelease, keycode);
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
        bool xtest = file && strcmp(argv[1], "-xtest") == 0;
        bool uinput = file && strcmp(argv[1], "-uinput") == 0;
        long n = argc > 1 && !xtest && !uinput ? atol(argv[1]) : 0;
        const sender &o = uinput ? viauinput : xtest ? viaxtest : viasend;
        // tarvik's order: the output first, then the device, which may be a FIFO that waits
        // for its writer. The outputs of the X server make the requests tarvik's do at
        // start-up: the arrows' map, the modifiers' or XTEST's query.
        if (int status = o.open(argv[0]))
                return status;
        int fd = file ? open(file, O_RDONLY) : -1;
        if (file && fd < 0) {
                perror(file);
                return 3;
        }
        // tarvik reads its words as key names with libxkbcommon, which it therefore loads at
        // every start; one name read here, so that the linker keeps the library for this one too.
        xkb_keysym_from_name("Up", XKB_KEYSYM_NO_FLAGS);
        // And libevdev, for the names of -show.
        libevdev_event_code_get_name(EV_KEY, KEY_UP);
        if (file)
                typerecords(o, fd);
        for (long i = 0; i < n; i++)
                sendevent(i % 2 == 0 ? KeyPress : KeyRelease, keycode);
        // The peak so far, at the point where tarvik's is read too: before the display closes.
        printpeak();
        o.close();
        return 0;
}
