// bareclient: the floor for the benchmark. Sends key events through tarvik's own key sender,
// so with exactly the requests tarvik makes for each and nothing else, then prints its peak
// memory. "bareclient n" sends n events as tarvik does by default (focus query, SendEvent,
// flush); "bareclient -xtest file" reads the records of file one per read, as tarvik does, and
// types a key for each through XTEST (FakeInput, flush).
#include "sendevent.h"

#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static constexpr int keycode = 10;
static constexpr int recordsize = 8;
static constexpr int at_value = 4;

int main(int argc, char **argv)
{
        xtest = argc > 2 && strcmp(argv[1], "-xtest") == 0;
        long n = argc > 1 && !xtest ? atol(argv[1]) : 0;
        int fd = xtest ? open(argv[2], O_RDONLY) : -1;
        if (xtest && fd < 0) {
                perror(argv[2]);
                return 3;
        }
        mydisp = XOpenDisplay(nullptr);
        if (!mydisp) {
                fprintf(stderr, "%s: cannot open display\n", argv[0]);
                return 2;
        }
        if (xtest) {
                // The check tarvik makes at start-up, one round trip.
                int event, error, major, minor;
                if (!XTestQueryExtension(mydisp, &event, &error, &major, &minor))
                        return 2;
                unsigned char r[recordsize];
                while (read(fd, r, recordsize) == recordsize)
                        sendevent(r[at_value] ? KeyPress : KeyRelease, keycode);
                close(fd);
        }
        for (long i = 0; i < n; i++)
                sendevent(i % 2 == 0 ? KeyPress : KeyRelease, keycode);
        // The peak so far, at the point where tarvik's is read too: before the display closes.
        if (FILE *status = fopen("/proc/self/status", "r")) {
                char line[256];
                while (fgets(line, sizeof line, status)) {
                        if (strncmp(line, "VmHWM:", 6) == 0)
                                printf("peak_kb=%ld\n", atol(line + 6));
                }
                fclose(status);
        }
        XCloseDisplay(mydisp);
        return 0;
}
