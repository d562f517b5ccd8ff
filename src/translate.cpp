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
void translate(inputstate *s, unsigned type, unsigned number, int16_t value)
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
