// bareclient: the floor for the benchmark. Sends n key events through tarvik's own key sender,
// so with exactly the requests tarvik makes for each (focus query, SendEvent, flush) and
// nothing else, then prints its peak memory.
#include "sendevent.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static constexpr int keycode = 10;

int main(int argc, char **argv)
{
        long n = argc > 1 ? atol(argv[1]) : 0;
        mydisp = XOpenDisplay(nullptr);
        if (!mydisp) {
                fprintf(stderr, "%s: cannot open display\n", argv[0]);
                return 2;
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
