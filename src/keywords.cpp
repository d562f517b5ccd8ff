// SPDX-License-Identifier: MIT
// A word as keys, wherever one is taken: a key's name or code, keys joined by +, none, or a
// button or a wheel's step of the mouse.
#include "tarvik.h"

#include <xkbcommon/xkbcommon.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

static constexpr char nokey[] = "none";
static constexpr int keysymsize = 64; // longer than any keysym's name

// atoi's reading (white space, sign, digits up to the first other character, else 0),
// but a number beyond int's range saturates instead of being undefined.
int readnumber(const char *word)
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

// The mouse's buttons and the wheel's steps, by the kernel's names of them, in any case.
static const struct {
        const char *name;
        keykind kind;
        int code;
} mousekeys[] = {
    {"BTN_LEFT", kind_button, BTN_LEFT},     {"BTN_RIGHT", kind_button, BTN_RIGHT},
    {"BTN_MIDDLE", kind_button, BTN_MIDDLE}, {"BTN_SIDE", kind_button, BTN_SIDE},
    {"BTN_EXTRA", kind_button, BTN_EXTRA},   {"WHEEL_UP", kind_wheel, step_up},
    {"WHEEL_DOWN", kind_wheel, step_down},   {"WHEEL_LEFT", kind_wheel, step_left},
    {"WHEEL_RIGHT", kind_wheel, step_right},
};

// Part i of k as the mouse key of that name: false if it is none.
static bool readmousekey(const char *part, size_t length, chord *k, int i)
{
        for (const auto &m : mousekeys) {
                if (strlen(m.name) == length && strncasecmp(part, m.name, length) == 0) {
                        k->kind[i] = m.kind;
                        k->keycode[i] = m.code;
                        return true;
                }
        }
        return false;
}

// A word as a key, wherever one is taken. A word that begins with a digit is a key code, read
// as atoi reads it; "none" is no key; else keys joined by '+', each a name or a code, pressed
// in that order: a single name is one, and a name of the mouse's is its button or its wheel's
// step. No keysym's name contains '+' or begins with '-', so an option is never a key. False, keys
// untouched, for a word that is none of these.
bool readkey(const char *word, chord *keys)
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
                        } else if (!readmousekey(part, length, &k, k.count)) {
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
bool iscodezero(const chord &k)
{
        return k.count == 1 && k.kind[0] == kind_key && k.sym[0] == 0 && k.keycode[0] == 0;
}

// A key of -axis or -button: any key but code 0.
bool readownkey(const char *word, chord *keys)
{
        chord k;
        if (!readkey(word, &k) || iscodezero(k))
                return false;
        *keys = k;
        return true;
}

// A direction's key: as those, or else as before key names, a number read as atoi reads it;
// refused when that is 0.
bool readdirection(const char *word, chord *keys)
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
