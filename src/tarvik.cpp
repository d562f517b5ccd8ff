// tarvik: a joystick or gamepad as the keyboard of the focused X window, or, with -uinput, of a
// virtual keyboard of the kernel's. The settings, the command line, the event loop, the
// translation of joystick records into key events, and the status line.
#include "sendevent.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static constexpr int nbuttons = 16;
static constexpr int ndirections = 4;
// The joystick record, struct js_event: u32 time, s16 value, u8 type, u8 number, little-endian.
static constexpr int recordsize = 8;
static constexpr int at_value = 4;
static constexpr int at_type = 6;
static constexpr int at_number = 7;
static constexpr int lowbyte = 0xff; // a button's state is in the value's low byte only
static constexpr int deadzone = 100; // |value| up to this counts as centred
static constexpr int type_button = 1;
static constexpr int type_axis = 2;
// The driver's records of the whole current state, sent on open and when it had to drop
// records for a reader that fell behind: they may release a key, never press one.
static constexpr int type_init = 0x80;
static constexpr int axis_horizontal = 0;
static constexpr int axis_vertical = 1;
static constexpr int axis_extra = 2; // shown on the status line only
static constexpr int joinslack = 20; // room for "/dev/input/" and the terminating NUL

// Settings: the defaults, then the command line; read-only once the loop runs.
// A direction left at 0 is the arrow key of the output's map, filled in by fillarrows.
static int keycode_up = 0;
static int keycode_down = 0;
static int keycode_left = 0;
static int keycode_right = 0;
static int keycode_button[nbuttons]; // filled by main: 1 to 0, then Q to Y
static const char *devicefilename = "/dev/input/js0";
static const char *displayname = nullptr; // Xlib then reads DISPLAY
static int verbose = 0;
static int turbo = -1; // only 0..15 names a button

// The device, and a pipe without a writer to put in its place when a stop signal comes.
static int devicefd = -1;
static int endfd = -1;
static volatile sig_atomic_t stopsignal;
// SIGPIPE: a reader of the status lines that goes away, as in "tarvik -verbose | head -1".
static constexpr int stopsignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// What the translation holds pressed, so that each key is pressed and released exactly once.
struct inputstate {
        int up_held;
        int down_held;
        int left_held;
        int right_held;
        int button_state[nbuttons]; // low byte of the last value seen, 0 = released
        int16_t axis2_value;
};

static const char usage[] =
    "usage: %s [-display display] [-devicefilename filename] [-verbose] [-up keycode] "
    "[-down keycode] [-left keycode] [-right keycode] [-buttons keycode keycode ...] "
    "[-turbo button]\n";

// atoi's reading (white space, sign, digits up to the first other character, else 0),
// but a number beyond int's range saturates instead of being undefined.
static int readnumber(const char *word)
{
        long n = strtol(word, nullptr, 10);
        if (n > INT_MAX)
                return INT_MAX;
        if (n < INT_MIN)
                return INT_MIN;
        return static_cast<int>(n);
}

static bool startsdigit(const char *word)
{
        return word[0] >= '0' && word[0] <= '9';
}

// Applies the command line to the settings. Returns 0 when all was accepted, 1 for a bad
// value, 2 for a missing value or an unknown option; the message is already printed.
static int procargs(int argc, char **argv)
{
        static const struct {
                const char *option;
                int *keycode;
        } directions[] = {
            {"-up", &keycode_up},
            {"-down", &keycode_down},
            {"-left", &keycode_left},
            {"-right", &keycode_right},
        };
        static char *joined; // the one joined device path, kept for the whole run

        for (int i = 1; i < argc; i++) {
                const char *word = argv[i];
                const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
                int *keycode = nullptr;
                const char *direction = nullptr;
                for (const auto &d : directions) {
                        if (strcmp(word, d.option) == 0) {
                                keycode = d.keycode;
                                direction = d.option;
                        }
                }

                // The usage line has always called it -devicefilename: both words work.
                if (strcmp(word, "-device") == 0 || strcmp(word, "-devicefilename") == 0) {
                        if (!value) {
                                fprintf(stderr, "%s: Devicefilename missing\n", argv[0]);
                                return 2;
                        }
                        i++;
                        if (value[0] == '/') {
                                devicefilename = value;
                                continue;
                        }
                        size_t size = strlen(value) + joinslack;
                        // realloc: a second -device must not strand the first path.
                        char *path = static_cast<char *>(realloc(joined, size));
                        if (!path) {
                                fprintf(stderr, "%s: malloc error\n", argv[0]);
                                return 1;
                        }
                        snprintf(path, size, "/dev/input/%s", value);
                        devicefilename = joined = path;
                } else if (strcmp(word, "-display") == 0) {
                        if (!value) {
                                fprintf(stderr, "%s: Displayname missing\n", argv[0]);
                                return 2;
                        }
                        displayname = argv[++i];
                } else if (keycode) {
                        if (!value) {
                                fprintf(stderr, "%s: Keycode for %s missing\n", argv[0], direction);
                                return 2;
                        }
                        *keycode = readnumber(argv[++i]);
                        if (*keycode == 0) {
                                fprintf(stderr, "%s: Bad Keycode for %s\n", argv[0], direction);
                                return 1;
                        }
                } else if (strcmp(word, "-buttons") == 0) {
                        // The list runs to the first word that is not a number, so a negative
                        // number or an option ends it; 0 keeps a slot's code and moves on.
                        for (int k = 0; k < nbuttons && i + 1 < argc && startsdigit(argv[i + 1]);
                             k++) {
                                int code = readnumber(argv[++i]);
                                if (code != 0)
                                        keycode_button[k] = code;
                        }
                } else if (strcmp(word, "-verbose") == 0) {
                        verbose = 1;
                } else if (strcmp(word, "-xtest") == 0) {
                        xtest = 1;
                } else if (strcmp(word, "-uinput") == 0) {
                        uinput = 1;
                } else if (strcmp(word, "-turbo") == 0) {
                        if (!value) {
                                fprintf(stderr, "%s: button for -turbo missing\n", argv[0]);
                                return 2;
                        }
                        turbo = readnumber(argv[++i]);
                } else {
                        fprintf(stderr, "%s: unknown option %s\n", argv[0], word);
                        return 2;
                }
        }
        if (xtest && uinput) {
                fprintf(stderr, "%s: -xtest and -uinput cannot be used together\n", argv[0]);
                return 1;
        }
        return 0;
}

// One stick axis: the key of the side the stick is pushed to is held, the other released.
static void moveaxis(int value, int *lowheld, int *highheld, int lowkey, int highkey)
{
        if (value > deadzone) {
                if (*lowheld)
                        sendevent(KeyRelease, lowkey);
                if (!*highheld)
                        sendevent(KeyPress, highkey);
                *highheld = 1;
                *lowheld = 0;
        } else if (value < -deadzone) {
                if (*highheld)
                        sendevent(KeyRelease, highkey);
                if (!*lowheld)
                        sendevent(KeyPress, lowkey);
                *lowheld = 1;
                *highheld = 0;
        } else {
                if (*lowheld)
                        sendevent(KeyRelease, lowkey);
                if (*highheld)
                        sendevent(KeyRelease, highkey);
                *lowheld = *highheld = 0;
        }
}

// The same axis as reported in an initial-state record: the stick may have moved while the
// driver dropped records, so a key it no longer holds is released; nothing is pressed, since
// a stick resting off centre at start-up must not count before it moves.
static void settleaxis(int value, int *lowheld, int *highheld, int lowkey, int highkey)
{
        if (*lowheld && value >= -deadzone) {
                sendevent(KeyRelease, lowkey);
                *lowheld = 0;
        }
        if (*highheld && value <= deadzone) {
                sendevent(KeyRelease, highkey);
                *highheld = 0;
        }
}

// Turns one joystick record into at most two key events.
static void translate(inputstate *s, unsigned type, unsigned number, int16_t value)
{
        if (type == type_axis) {
                if (number == axis_vertical)
                        moveaxis(value, &s->up_held, &s->down_held, keycode_up, keycode_down);
                else if (number == axis_horizontal)
                        moveaxis(value, &s->left_held, &s->right_held, keycode_left, keycode_right);
                else if (number == axis_extra)
                        s->axis2_value = value;
        } else if (type == type_button && number < nbuttons) {
                int pressed = value & lowbyte;
                if (turbo >= 0 && turbo < nbuttons && s->button_state[turbo]) {
                        // Turbo held: every record of any button is one whole keystroke.
                        sendevent(KeyPress, keycode_button[number]);
                        sendevent(KeyRelease, keycode_button[number]);
                } else if (pressed != s->button_state[number]) {
                        sendevent(pressed ? KeyPress : KeyRelease, keycode_button[number]);
                }
                s->button_state[number] = pressed;
        } else if (type == (type_axis | type_init)) {
                if (number == axis_vertical)
                        settleaxis(value, &s->up_held, &s->down_held, keycode_up, keycode_down);
                else if (number == axis_horizontal)
                        settleaxis(value, &s->left_held, &s->right_held, keycode_left,
                                   keycode_right);
        } else if (type == (type_button | type_init) && number < nbuttons) {
                // A release missed while the driver dropped records; never turbo, never a press.
                if (!(value & lowbyte) && s->button_state[number]) {
                        sendevent(KeyRelease, keycode_button[number]);
                        s->button_state[number] = 0;
                }
        }
}

// Releases whatever is still held, so no key stays down in the window when the input ends.
static void releaseall(inputstate *s)
{
        const struct {
                int *held;
                int keycode;
        } keys[] = {
            {&s->up_held, keycode_up},
            {&s->down_held, keycode_down},
            {&s->left_held, keycode_left},
            {&s->right_held, keycode_right},
        };
        for (const auto &k : keys) {
                if (*k.held)
                        sendevent(KeyRelease, k.keycode);
                *k.held = 0;
        }
        for (int i = 0; i < nbuttons; i++) {
                if (s->button_state[i])
                        sendevent(KeyRelease, keycode_button[i]);
                s->button_state[i] = 0;
        }
}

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
        for (int i = 0; i < nbuttons; i++) {
                if (buttons[i])
                        printf("B%i ", i);
        }
        putchar('\n');
        return 0;
}

// Reads one whole record. The driver hands over whole records, but a pipe or a socket may
// split one, so the rest is read on; fewer than recordsize bytes back means the input ended.
static int readrecord(int fd, unsigned char *record)
{
        int have = 0;
        while (have < recordsize) {
                ssize_t n = read(fd, record + have, recordsize - have);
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

// A direction not given on the command line is the arrow key of the output's map: the X
// server's own, looked up once, since classic servers and evdev ones number the arrows
// differently; evdev's for the virtual keyboard. A map without the arrow keeps the classic code.
static void fillarrows()
{
        static const struct {
                int *keycode;
                KeySym arrow;
                int classic;
                int evdev;
        } arrows[] = {
            {&keycode_up, XK_Up, 98, 111},
            {&keycode_down, XK_Down, 104, 116},
            {&keycode_left, XK_Left, 100, 113},
            {&keycode_right, XK_Right, 102, 114},
        };
        for (const auto &a : arrows) {
                if (*a.keycode != 0)
                        continue;
                int code = uinput ? a.evdev : XKeysymToKeycode(mydisp, a.arrow);
                *a.keycode = code ? code : a.classic;
        }
}

// Every key code in use must be one the output takes: the XTEST server would end the program
// with an X error in the middle of a run, the kernel would drop the key or take another.
static int checkrange(const char *name, int low, int high, const char *whose)
{
        int codes[ndirections + nbuttons] = {keycode_up, keycode_down, keycode_left, keycode_right};
        std::copy(keycode_button, keycode_button + nbuttons, codes + ndirections);
        for (int code : codes) {
                if (code < low || code > high) {
                        fprintf(stderr, "%s: key code %d is outside %s range %d to %d\n", name,
                                code, whose, low, high);
                        return 1;
                }
        }
        return 0;
}

static int checkxtest(const char *name)
{
        int event, error, major, minor;
        if (!XTestQueryExtension(mydisp, &event, &error, &major, &minor)) {
                fprintf(stderr, "%s: the X server has no XTEST extension\n", name);
                return 2;
        }
        int low, high;
        XDisplayKeycodes(mydisp, &low, &high);
        return checkrange(name, low, high, "the X server's");
}

// Opens where the keys go, the virtual keyboard or the display, with the checks of the mode.
// Returns 0, or the exit status with the message printed.
static int openoutput(const char *name)
{
        if (uinput) {
                fillarrows();
                if (int status = checkrange(name, uinput_lowest, uinput_highest, "-uinput's"))
                        return status;
                return makekeyboard(name);
        }
        mydisp = XOpenDisplay(displayname);
        if (!mydisp) {
                fprintf(stderr, "%s: cannot open Display\n", name);
                return 2;
        }
        fillarrows();
        return xtest ? checkxtest(name) : 0;
}

static void closeoutput()
{
        if (uinput)
                unmakekeyboard();
        else
                XCloseDisplay(mydisp);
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
        for (int i = 0; i < nbuttons; i++)
                keycode_button[i] = i < 10 ? i + 10 : i + 14;
        inputstate state = {};
        holdstdio();

        switch (procargs(argc, argv)) {
        case 0:
                break;
        case 2:
                fprintf(stderr, usage, name);
                return 1;
        default:
                return 1;
        }
        if (int status = openoutput(name))
                return status;
        devicefd = open(devicefilename, O_RDONLY);
        if (devicefd < 0) {
                fprintf(stderr, "%s: cannot open Device\n", name);
                return 3;
        }
        catchstops();

        for (bool ended = false; !ended && !senderror;) {
                unsigned char r[recordsize];
                if (readrecord(devicefd, r) < recordsize)
                        ended = true;
                else
                        translate(&state, r[at_type], r[at_number],
                                  static_cast<int16_t>(r[at_value] | r[at_value + 1] << 8));
                if (verbose)
                        output(state.up_held, state.down_held, state.left_held, state.right_held,
                               state.button_state, state.axis2_value);
        }

        releaseall(&state);
        close(devicefd);
        closeoutput();
        if (senderror) {
                fflush(stdout);
                fprintf(stderr, "%s: cannot type on the virtual keyboard: %s\n", name,
                        strerror(senderror));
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
