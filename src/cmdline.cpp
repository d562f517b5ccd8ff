// SPDX-License-Identifier: MIT
// The command line: each word applied to the settings, with the messages of a refused one.
#include "tarvik.h"
#include "sendevent.h"

#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static constexpr int joinslack = 20;      // room for "/dev/input/" and the terminating NUL
static constexpr int maxdeadzone = 32766; // so that a full push, 32767, is past it
static constexpr char nokey[] = "none";
static constexpr int keysymsize = 64; // longer than any keysym's name

const char usage[] =
    "usage: %s [-display display] [-devicefilename filename] [-verbose] [-up keycode] "
    "[-down keycode] [-left keycode] [-right keycode] [-buttons keycode keycode ...] "
    "[-turbo button]\n";

// The usage line says too little of what there is: -help lists every option.
static const char help[] =
    "  -device device     the joystick: a name in /dev/input, or a path (default js0)\n"
    "  -display display   the X display (default: DISPLAY)\n"
    "  -up key            the key of the stick pushed up (default: the arrow keys)\n"
    "  -down key          the key of the stick pulled down\n"
    "  -left key          the key of the stick pushed left\n"
    "  -right key         the key of the stick pushed right\n"
    "  -buttons key ...   the keys of buttons 0 to 15 (default: 1 to 9, 0, Q to Y)\n"
    "  -button n key      the key of button n, 0 to 255\n"
    "  -axis n low high   the keys of axis n below and above the dead zone\n"
    "  -deadzone n        the dead zone of every axis, 0 to 32766 (default 100)\n"
    "  -turbo button      while it is held, each button change types a keystroke\n"
    "  -dpad              the D-pad holds the four directions too\n"
    "  -xtest             type the keys through XTEST, which every X program takes\n"
    "  -uinput            type on a virtual keyboard: for Wayland, the console, X\n"
    "  -verbose           after every event, a line of what is held\n"
    "  -show              print each event with the name of its control; type nothing\n"
    "  -version           print the version\n"
    "  -help              print this help\n"
    "A key is a name (space, Return, a), a code (65), keys joined by + (Control_L+s),\n"
    "or none. See tarvik(1).\n";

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

// The numbers of the options that came after the first ones, which nothing relies on reading
// as atoi does: decimal digits only, from low to high. False for anything else.
static bool readcount(const char *word, int low, int high, int *n)
{
        if (word[0] < '0' || word[0] > '9')
                return false;
        char *end;
        errno = 0;
        long v = strtol(word, &end, 10);
        if (*end || errno || v < low || v > high)
                return false;
        *n = static_cast<int>(v);
        return true;
}

static bool startsdigit(const char *word)
{
        return word[0] >= '0' && word[0] <= '9';
}

// A keysym's name, taken exactly or failing that without regard to case; NoSymbol if none.
static xkb_keysym_t keysymof(const char *name, size_t length)
{
        char part[keysymsize];
        if (length == 0 || length >= sizeof part)
                return XKB_KEY_NoSymbol;
        memcpy(part, name, length);
        part[length] = '\0';
        xkb_keysym_t sym = xkb_keysym_from_name(part, XKB_KEYSYM_NO_FLAGS);
        if (sym == XKB_KEY_NoSymbol)
                sym = xkb_keysym_from_name(part, XKB_KEYSYM_CASE_INSENSITIVE);
        return sym;
}

// A word as a key, wherever one is taken. A word that begins with a digit is a key code, read
// as atoi reads it; "none" is no key; else keys joined by '+', each a name or a code, pressed
// in that order: a single name is one. No keysym's name contains '+' or begins with '-', so an
// option is never a key. False, keys untouched, for a word that is none of these.
static bool readkey(const char *word, chord *keys)
{
        chord k = {};
        k.word = word;
        if (startsdigit(word)) {
                k.count = 1;
                k.keycode[0] = readnumber(word);
        } else if (strcmp(word, nokey) != 0) {
                for (const char *part = word;; part++) {
                        size_t length = strcspn(part, "+");
                        if (k.count == nchordkeys)
                                return false;
                        if (startsdigit(part)) {
                                k.keycode[k.count] = readnumber(part);
                        } else {
                                k.sym[k.count] = keysymof(part, length);
                                if (k.sym[k.count] == XKB_KEY_NoSymbol)
                                        return false;
                        }
                        k.count++;
                        part += length;
                        if (*part == '\0')
                                break;
                }
        }
        *keys = k;
        return true;
}

// The word 0: no key code, which keeps a slot of -buttons as it is and is refused elsewhere.
static bool iscodezero(const chord &k)
{
        return k.count == 1 && k.sym[0] == 0 && k.keycode[0] == 0;
}

// A key of -axis or -button: any key but code 0.
static bool readownkey(const char *word, chord *keys)
{
        chord k;
        if (!readkey(word, &k) || iscodezero(k))
                return false;
        *keys = k;
        return true;
}

// A direction's key: as those, or else as before key names, a number read as atoi reads it;
// refused when that is 0.
static bool readdirection(const char *word, chord *keys)
{
        if (readownkey(word, keys))
                return true;
        int code = readnumber(word);
        if (code == 0)
                return false;
        *keys = {};
        keys->count = 1;
        keys->keycode[0] = code;
        keys->word = word;
        return true;
}

// Applies the command line to the settings. Returns 0 when all was accepted, 1 for a bad
// value, 2 for a missing value or an unknown option, the message already printed; 3 when the
// version or the help was asked for and printed, which ends processing.
int procargs(int argc, char **argv)
{
        static const struct {
                const char *option;
                chord *keys;
        } directions[] = {
            {"-up", &keycode_axis[axis_vertical][side_low]},
            {"-down", &keycode_axis[axis_vertical][side_high]},
            {"-left", &keycode_axis[axis_horizontal][side_low]},
            {"-right", &keycode_axis[axis_horizontal][side_high]},
        };
        static char *joined; // the one joined device path, kept for the whole run

        for (int i = 1; i < argc; i++) {
                const char *word = argv[i];
                const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
                chord *keys = nullptr;
                const char *direction = nullptr;
                for (const auto &d : directions) {
                        if (strcmp(word, d.option) == 0) {
                                keys = d.keys;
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
                } else if (keys) {
                        if (!value) {
                                fprintf(stderr, "%s: Keycode for %s missing\n", argv[0], direction);
                                return 2;
                        }
                        if (!readdirection(argv[++i], keys)) {
                                fprintf(stderr, "%s: Bad Keycode for %s\n", argv[0], direction);
                                return 1;
                        }
                } else if (strcmp(word, "-buttons") == 0) {
                        // The list runs to the first word that is no key, so a negative number or
                        // an option ends it; 0 keeps a slot's key and moves on.
                        for (int k = 0; k < nbuttons && i + 1 < argc; k++) {
                                chord given;
                                if (!readkey(argv[i + 1], &given))
                                        break;
                                i++;
                                if (!iscodezero(given))
                                        keycode_button[k] = given;
                        }
                } else if (strcmp(word, "-axis") == 0) {
                        int n;
                        if (!value) {
                                fprintf(stderr, "%s: axis for -axis missing\n", argv[0]);
                                return 2;
                        }
                        if (i + 3 >= argc) {
                                fprintf(stderr, "%s: Keycode for -axis missing\n", argv[0]);
                                return 2;
                        }
                        if (!readcount(value, 0, nnumbers - 1, &n)) {
                                fprintf(stderr, "%s: Bad axis %s for -axis\n", argv[0], value);
                                return 1;
                        }
                        chord sides[nsides];
                        for (int side = 0; side < nsides; side++) {
                                const char *given = argv[i + 2 + side];
                                if (!readownkey(given, &sides[side])) {
                                        fprintf(stderr, "%s: Bad Keycode %s for -axis\n", argv[0],
                                                given);
                                        return 1;
                                }
                        }
                        i += 3;
                        keycode_axis[n][side_low] = sides[side_low];
                        keycode_axis[n][side_high] = sides[side_high];
                        axis_own[n] = true;
                } else if (strcmp(word, "-button") == 0) {
                        int n;
                        chord given;
                        if (!value) {
                                fprintf(stderr, "%s: button for -button missing\n", argv[0]);
                                return 2;
                        }
                        if (i + 2 >= argc) {
                                fprintf(stderr, "%s: Keycode for -button missing\n", argv[0]);
                                return 2;
                        }
                        if (!readcount(value, 0, nnumbers - 1, &n)) {
                                fprintf(stderr, "%s: Bad button %s for -button\n", argv[0], value);
                                return 1;
                        }
                        if (!readownkey(argv[i + 2], &given)) {
                                fprintf(stderr, "%s: Bad Keycode %s for -button\n", argv[0],
                                        argv[i + 2]);
                                return 1;
                        }
                        i += 2;
                        keycode_button[n] = given;
                        button_own[n] = true;
                } else if (strcmp(word, "-deadzone") == 0) {
                        if (!value) {
                                fprintf(stderr, "%s: dead zone for -deadzone missing\n", argv[0]);
                                return 2;
                        }
                        if (!readcount(argv[++i], 0, maxdeadzone, &deadzone)) {
                                fprintf(stderr, "%s: Bad dead zone %s for -deadzone\n", argv[0],
                                        argv[i]);
                                return 1;
                        }
                } else if (strcmp(word, "-verbose") == 0) {
                        verbose = 1;
                } else if (strcmp(word, "-xtest") == 0) {
                        xtest = 1;
                } else if (strcmp(word, "-uinput") == 0) {
                        uinput = 1;
                } else if (strcmp(word, "-dpad") == 0) {
                        dpad = 1;
                } else if (strcmp(word, "-show") == 0) {
                        show = 1;
                } else if (strcmp(word, "-version") == 0 || strcmp(word, "--version") == 0) {
                        printf("tarvik %s\n", TARVIK_VERSION);
                        return 3;
                } else if (strcmp(word, "-h") == 0 || strcmp(word, "-help") == 0 ||
                           strcmp(word, "--help") == 0) {
                        printf(usage, argv[0]);
                        fputs(help, stdout);
                        return 3;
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
