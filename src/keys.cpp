// SPDX-License-Identifier: MIT
// Keys by name: the names of the command line, and the arrow keys of the directions not given,
// looked up in the map of the output, the X server's or, with -uinput, the desktop's layout.
#include "tarvik.h"
#include "output.h"

#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The i-th of the keys of a word, as the message of a name that has no key shows it.
static int partlength(const char **part, int i)
{
        for (; i > 0; i--)
                *part += strcspn(*part, "+") + 1;
        return static_cast<int>(strcspn(*part, "+"));
}

// Each control that can have keys, in the order of their messages: the four directions, the
// sides of the other axes, then every button. Those without keys are passed over by their
// count of 0.
static constexpr unsigned firstother = axis_vertical + 1; // the axes after the stick's
static constexpr int ncontrols = ndirections + (nnumbers - firstother) * nsides + nnumbers;
static chord *control(int i)
{
        chord *const directions[ndirections] = {&keycode_up, &keycode_down, &keycode_left,
                                                &keycode_right};
        if (i < ndirections)
                return directions[i];
        i -= ndirections;
        if (i < static_cast<int>((nnumbers - firstother) * nsides))
                return &keycode_axis[firstother + i / nsides][i % nsides];
        return &keycode_button[i - (nnumbers - firstother) * nsides];
}

int checkkeys(const char *name, int low, int high, const char *whose)
{
        for (int i = 0; i < ncontrols; i++) {
                const chord *c = control(i);
                for (int k = 0; k < c->count; k++) {
                        int code = c->keycode[k];
                        if (c->kind[k] == kind_key && (code < low || code > high)) {
                                fprintf(stderr, "%s: key code %d is outside %s range %d to %d\n",
                                        name, code, whose, low, high);
                                return 1;
                        }
                }
        }
        return 0;
}

bool usesmouse()
{
        for (signed char slot : axis_motion) {
                if (slot != noslot)
                        return true;
        }
        for (int i = 0; i < ncontrols; i++) {
                const chord *c = control(i);
                for (int k = 0; k < c->count; k++) {
                        if (c->kind[k] != kind_key)
                                return true;
                }
        }
        return false;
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
        static const struct {
                chord *keys;
                KeySym arrow;
                int classic;
                int evdev;
        } arrows[ndirections] = {
            {&keycode_axis[axis_vertical][side_low], XK_Up, 98, 111},
            {&keycode_axis[axis_vertical][side_high], XK_Down, 104, 116},
            {&keycode_axis[axis_horizontal][side_low], XK_Left, 100, 113},
            {&keycode_axis[axis_horizontal][side_high], XK_Right, 102, 114},
        };
        for (const auto &a : arrows) {
                if (a.keys->word)
                        continue; // given
                int code = outputmode == mode_uinput ? a.evdev : XKeysymToKeycode(mydisp, a.arrow);
                *a.keys = {};
                a.keys->count = 1;
                a.keys->keycode[0] = code != 0 ? code : a.classic;
        }

        bool named = false;
        for (int i = 0; i < ncontrols; i++) {
                const chord *c = control(i);
                for (int k = 0; k < c->count; k++)
                        named = named || c->sym[k] != 0;
        }
        xkb_keymap *layout = nullptr;
        if (outputmode == mode_uinput && named && !(layout = compilelayout(name)))
                return 1;
        int status = 0;
        for (int i = 0; i < ncontrols && status == 0; i++) {
                chord *c = control(i);
                for (int k = 0; k < c->count; k++) {
                        if (c->sym[k] == 0)
                                continue; // given by its code
                        int code = outputmode == mode_uinput ? layoutcode(layout, c->sym[k])
                                                             : XKeysymToKeycode(mydisp, c->sym[k]);
                        if (code != 0) {
                                c->keycode[k] = code;
                                continue;
                        }
                        const char *part = c->word;
                        int length = partlength(&part, k);
                        if (outputmode == mode_uinput) {
                                const char *layoutname =
                                    xkb_keymap_layout_get_name(layout, firstlayout);
                                fprintf(stderr, "%s: no key for %.*s in the layout %s\n", name,
                                        length, part, layoutname ? layoutname : "without a name");
                        } else {
                                fprintf(stderr, "%s: no key for %.*s in the X server's map\n", name,
                                        length, part);
                        }
                        status = 1;
                        break;
                }
        }
        xkb_keymap_unref(layout);
        return status;
}
