// SPDX-License-Identifier: MIT
// The translation: joystick records into key presses and releases, each key pressed and
// released exactly once, and the releases of whatever is held when the input ends.
#include "tarvik.h"
#include "sendevent.h"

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

// The sources that push a side, a bit each: the stick, and with -dpad the D-pad, as a hat or as
// buttons; kept apart so that neither can let go of what the other holds.
static constexpr int by_stick = 1 << 0;
static constexpr int by_hat = 1 << 1;
static constexpr int by_dpadbuttons = 1 << 2;

// A side pushed or let go by one source. Its key is pressed when the first source pushes that
// way and released when the last one lets go: the stick and the D-pad held the same way are
// one press, and either coming back leaves the key down while the other still holds it.
static void push(inputstate *s, int which, int source, bool pushed)
{
        int *const held[ndirections] = {&s->up_held, &s->down_held, &s->left_held, &s->right_held};
        const int keycode[ndirections] = {keycode_up, keycode_down, keycode_left, keycode_right};
        int before = *held[which];
        int after = pushed ? before | source : before & ~source;
        if (!before && after)
                sendevent(KeyPress, keycode[which]);
        else if (before && !after)
                sendevent(KeyRelease, keycode[which]);
        *held[which] = after;
}

// One axis of a source: past the dead zone it pushes that side, letting go of the other first,
// so that a swing over releases before it presses; centred it lets go of both.
static void moveaxis(inputstate *s, int source, int value, int low, int high)
{
        if (value > deadzone) {
                push(s, low, source, false);
                push(s, high, source, true);
        } else if (value < -deadzone) {
                push(s, high, source, false);
                push(s, low, source, true);
        } else {
                push(s, low, source, false);
                push(s, high, source, false);
        }
}

// The same axis as reported in an initial-state record: it may have moved while the driver
// dropped records, so a side it no longer pushes is let go of; nothing is pushed, since a stick
// or a hat resting off centre at start-up must not count before it moves.
static void settleaxis(inputstate *s, int source, int value, int low, int high)
{
        if (value >= -deadzone)
                push(s, low, source, false);
        if (value <= deadzone)
                push(s, high, source, false);
}

static bool isdpadbutton(unsigned number)
{
        return dpad && number < nnumbers && dpadside[number] != noside;
}

// Turns one joystick record into at most two key events.
void translate(inputstate *s, unsigned type, unsigned number, int16_t value)
{
        if (type == type_axis) {
                if (number == axis_vertical)
                        moveaxis(s, by_stick, value, side_up, side_down);
                else if (number == axis_horizontal)
                        moveaxis(s, by_stick, value, side_left, side_right);
                else if (number == axis_extra)
                        s->axis2_value = value;
                // Beside the above: on a pad with only a stick and a hat, axis 2 is the hat's.
                if (number == hat_vertical)
                        moveaxis(s, by_hat, value, side_up, side_down);
                else if (number == hat_horizontal)
                        moveaxis(s, by_hat, value, side_left, side_right);
        } else if (type == type_button && isdpadbutton(number)) {
                // A direction only: no button key, no turbo, not on the status line.
                push(s, dpadside[number], by_dpadbuttons, value & lowbyte);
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
                        settleaxis(s, by_stick, value, side_up, side_down);
                else if (number == axis_horizontal)
                        settleaxis(s, by_stick, value, side_left, side_right);
                if (number == hat_vertical)
                        settleaxis(s, by_hat, value, side_up, side_down);
                else if (number == hat_horizontal)
                        settleaxis(s, by_hat, value, side_left, side_right);
        } else if (type == (type_button | type_init) && isdpadbutton(number)) {
                if (!(value & lowbyte))
                        push(s, dpadside[number], by_dpadbuttons, false);
        } else if (type == (type_button | type_init) && number < nbuttons) {
                // A release missed while the driver dropped records; never turbo, never a press.
                if (!(value & lowbyte) && s->button_state[number]) {
                        sendevent(KeyRelease, keycode_button[number]);
                        s->button_state[number] = 0;
                }
        }
}

// Releases whatever is still held, so no key stays down in the window when the input ends.
void releaseall(inputstate *s)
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
