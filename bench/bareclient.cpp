// bareclient: the floor for the benchmark. Sends n key events with exactly the requests tarvik
// makes for each (focus query, SendEvent, flush) and nothing else, then prints its peak memory.
#include <X11/Xlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

static constexpr int keycode = 10;

int main(int argc, char **argv)
{
        long n = argc > 1 ? atol(argv[1]) : 0;
        Display *d = XOpenDisplay(nullptr);
        if (!d) {
                fprintf(stderr, "%s: cannot open display\n", argv[0]);
                return 2;
        }
        for (long i = 0; i < n; i++) {
                timespec now;
                clock_gettime(CLOCK_REALTIME, &now);
                Window focus;
                int revert;
                XGetInputFocus(d, &focus, &revert);
                XEvent ev = {};
                ev.xkey.type = i % 2 == 0 ? KeyPress : KeyRelease;
                ev.xkey.send_event = True;
                ev.xkey.display = d;
                ev.xkey.window = focus;
                ev.xkey.root = XDefaultRootWindow(d);
                ev.xkey.time = static_cast<uint32_t>(now.tv_sec) * 1000u +
                               static_cast<uint32_t>(now.tv_nsec / 1000000);
                ev.xkey.keycode = keycode;
                ev.xkey.same_screen = True;
                XSendEvent(d, InputFocus, True, KeyPressMask | KeyReleaseMask, &ev);
                XFlush(d);
        }
        // The peak so far, at the point where tarvik's is read too: before the display closes.
        if (FILE *status = fopen("/proc/self/status", "r")) {
                char line[256];
                while (fgets(line, sizeof line, status)) {
                        if (strncmp(line, "VmHWM:", 6) == 0)
                                printf("peak_kb=%ld\n", atol(line + 6));
                }
                fclose(status);
        }
        XCloseDisplay(d);
        return 0;
}
