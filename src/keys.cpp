// SPDX-License-Identifier: MIT
// Keys by name: the names of the command line, and the arrow keys of the directions not given,
// looked up in the map of the output, the X server's or, with -uinput, the desktop's layout.
#include "tarvik.h"
#include "sendevent.h"

#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

// Below the library's most severe level, so that none of its log lines is printed: tarvik says
// what failed in a line of its own.
static constexpr auto xkb_silent = static_cast<xkb_log_level>(0);
// The first layout (group) of a keymap: the one a keyboard types in until it is switched.
static constexpr xkb_layout_index_t firstlayout = 0;

// What libxkbcommon builds the layout from, unless it takes its defaults (evdev rules, layout
// us): the variables through which desktops hand their layout to their programs.
static const char *const layoutvariables[] = {"XKB_DEFAULT_RULES", "XKB_DEFAULT_MODEL",
                                              "XKB_DEFAULT_LAYOUT", "XKB_DEFAULT_VARIANT",
                                              "XKB_DEFAULT_OPTIONS"};

// -uinput's map: the keymap libxkbcommon compiles from those variables, whose key codes are
// those of the evdev map, the virtual keyboard's. Null, with the message printed, when it
// cannot be compiled.
static xkb_keymap *compilelayout(const char *name)
{
        xkb_keymap *layout = nullptr;
        // The default include paths only once the log is silenced: adding them logs those that
        // are not there, when XKB_LOG_LEVEL asks for it.
        if (xkb_context *context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES)) {
                xkb_context_set_log_level(context, xkb_silent);
                xkb_context_include_path_append_default(context);
                layout = xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
                xkb_context_unref(context); // the keymap holds a reference of its own
        }
        if (layout)
                return layout;
        // One line, so one write: stderr is unbuffered.
        static constexpr int linesize = 1024;
        char line[linesize];
        int n = snprintf(line, sizeof line, "%s: cannot compile the", name);
        const char *of = " keyboard layout of";
        for (const char *variable : layoutvariables) {
                const char *value = getenv(variable);
                if (value && *value && n < linesize) {
                        n += snprintf(line + n, sizeof line - n, "%s %s=%s", of, variable, value);
                        of = "";
                }
        }
        if (*of && n < linesize)
                snprintf(line + n, sizeof line - n, " default keyboard layout");
        fprintf(stderr, "%s\n", line);
        return nullptr;
}

// The lowest key code with sym at any level of the first layout; 0 if none has it.
static int layoutcode(xkb_keymap *layout, xkb_keysym_t sym)
{
        xkb_keycode_t last = xkb_keymap_max_keycode(layout);
        for (xkb_keycode_t k = xkb_keymap_min_keycode(layout); k <= last; k++) {
                xkb_level_index_t levels = xkb_keymap_num_levels_for_key(layout, k, firstlayout);
                for (xkb_level_index_t level = 0; level < levels; level++) {
                        const xkb_keysym_t *syms;
                        int n =
                            xkb_keymap_key_get_syms_by_level(layout, k, firstlayout, level, &syms);
                        if (std::find(syms, syms + n, sym) != syms + n)
                                return static_cast<int>(k);
                }
        }
        return 0;
}

// Sets the key code of each key given by name, and of each direction given neither a code
// nor a name: the arrow key of the output's map. In the X modes both are the server's own
// lookup, once the display is open, since classic servers and evdev ones number the keys
// differently, and a map may have been edited; a map without the arrow keeps the classic code.
// With -uinput a name is looked up in the layout, compiled only when a name needs it, and the
// arrows are the virtual keyboard's own, whatever the layout. Returns 0, or 1 with the message
// printed when the layout cannot be compiled or has no key for a name.
int resolvekeys(const char *name)
{
        struct slot {
                int *keycode;
                keyname *named;
                KeySym arrow; // NoSymbol for a button, which always has a code
                int classic;
                int evdev;
        };
        slot slots[ndirections + nbuttons] = {
            {&keycode_up, &keyname_up, XK_Up, 98, 111},
            {&keycode_down, &keyname_down, XK_Down, 104, 116},
            {&keycode_left, &keyname_left, XK_Left, 100, 113},
            {&keycode_right, &keyname_right, XK_Right, 102, 114},
        };
        for (int i = 0; i < nbuttons; i++)
                slots[ndirections + i] = {&keycode_button[i], &keyname_button[i], NoSymbol, 0, 0};

        bool named = false;
        for (const slot &s : slots)
                named = named || s.named->sym != 0;
        xkb_keymap *layout = nullptr;
        if (uinput && named && !(layout = compilelayout(name)))
                return 1;
        int status = 0;
        for (const slot &s : slots) {
                bool arrow = s.named->sym == 0;
                if (arrow && (s.arrow == NoSymbol || *s.keycode != 0))
                        continue; // given by its code
                if (arrow && uinput) {
                        *s.keycode = s.evdev;
                        continue;
                }
                uint32_t sym = arrow ? static_cast<uint32_t>(s.arrow) : s.named->sym;
                int code = uinput ? layoutcode(layout, sym) : XKeysymToKeycode(mydisp, sym);
                if (code == 0 && arrow)
                        code = s.classic;
                if (code == 0) {
                        if (uinput) {
                                const char *layoutname =
                                    xkb_keymap_layout_get_name(layout, firstlayout);
                                fprintf(stderr, "%s: no key for %s in the layout %s\n", name,
                                        s.named->word, layoutname ? layoutname : "without a name");
                        } else {
                                fprintf(stderr, "%s: no key for %s in the X server's map\n", name,
                                        s.named->word);
                        }
                        status = 1;
                        break;
                }
                *s.keycode = code;
        }
        xkb_keymap_unref(layout);
        return status;
}
