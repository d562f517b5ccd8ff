// SPDX-License-Identifier: MIT
// The command line: each word applied to the settings, with the messages of a refused one.
#include "tarvik.h"
#include "sendevent.h"

#include <xkbcommon/xkbcommon.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static constexpr int joinslack = 20; // room for "/dev/input/" and the terminating NUL

const char usage[] =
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

// A word as a key, for the directions and -buttons alike. A word that begins with a digit is a
// key code, read as atoi reads it; else a word that names a keysym, exactly or failing that
// without regard to case, is a key name, its code 0 until the output's map gives it one. Any
// other word is no key (false), its code read as atoi reads it, as a direction's value is.
// No keysym's name begins with '-', so an option is never a key.
static bool readkey(const char *word, int *code, keyname *name)
{
        *code = readnumber(word);
        *name = {};
        if (startsdigit(word))
                return true;
        xkb_keysym_t sym = xkb_keysym_from_name(word, XKB_KEYSYM_NO_FLAGS);
        if (sym == XKB_KEY_NoSymbol)
                sym = xkb_keysym_from_name(word, XKB_KEYSYM_CASE_INSENSITIVE);
        if (sym == XKB_KEY_NoSymbol)
                return false;
        *code = 0;
        *name = {sym, word};
        return true;
}

// Applies the command line to the settings. Returns 0 when all was accepted, 1 for a bad
// value, 2 for a missing value or an unknown option, the message already printed; 3 when the
// version was asked for and printed, which ends processing.
int procargs(int argc, char **argv)
{
        static const struct {
                const char *option;
                int *keycode;
                keyname *name;
        } directions[] = {
            {"-up", &keycode_up, &keyname_up},
            {"-down", &keycode_down, &keyname_down},
            {"-left", &keycode_left, &keyname_left},
            {"-right", &keycode_right, &keyname_right},
        };
        static char *joined; // the one joined device path, kept for the whole run

        for (int i = 1; i < argc; i++) {
                const char *word = argv[i];
                const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
                int *keycode = nullptr;
                keyname *name = nullptr;
                const char *direction = nullptr;
                for (const auto &d : directions) {
                        if (strcmp(word, d.option) == 0) {
                                keycode = d.keycode;
                                name = d.name;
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
                        readkey(argv[++i], keycode, name);
                        if (*keycode == 0 && name->sym == 0) {
                                fprintf(stderr, "%s: Bad Keycode for %s\n", argv[0], direction);
                                return 1;
                        }
                } else if (strcmp(word, "-buttons") == 0) {
                        // The list runs to the first word that is no key, so a negative number or
                        // an option ends it; 0 keeps a slot's key and moves on.
                        for (int k = 0; k < nbuttons && i + 1 < argc; k++) {
                                int code;
                                keyname named;
                                if (!readkey(argv[i + 1], &code, &named))
                                        break;
                                i++;
                                if (code != 0 || named.sym != 0) {
                                        keycode_button[k] = code;
                                        keyname_button[k] = named;
                                }
                        }
                } else if (strcmp(word, "-verbose") == 0) {
                        verbose = 1;
                } else if (strcmp(word, "-xtest") == 0) {
                        xtest = 1;
                } else if (strcmp(word, "-uinput") == 0) {
                        uinput = 1;
                } else if (strcmp(word, "-dpad") == 0) {
                        dpad = 1;
                } else if (strcmp(word, "-version") == 0 || strcmp(word, "--version") == 0) {
                        printf("tarvik %s\n", TARVIK_VERSION);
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
