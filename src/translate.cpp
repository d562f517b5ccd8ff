// SPDX-License-Identifier: MIT
// The translation: joystick records into key presses and releases, each key pressed and
// released exactly once, and the releases of whatever is held when the input ends.
#include "tarvik.h"
#include "output.h"

#include <initializer_list>

static constexpr int lowbyte = 0xff;      // a button's state is in the value's low byte only
static constexpr unsigned axis_extra = 2; // shown on the status line

// The sources that push a side, a bit each: the axis itself, and for the directions with
// -dpad the D-pad, as a hat or as buttons; kept apart so that neither can let go of what the
// other holds.
static constexpr int by_axis = 1 << 0;
static constexpr int by_hat = 1 << 1;
static constexpr int by_dpadbuttons = 1 << 2;

// What each record number moves, filled once at start-up from the settings and the D-pad:
// an axis pushes the two sides of an axis, its own or, for the hat, the stick's, with its
// source bit (0: it pushes none), or moves the pointer or the wheel in its slot; a button is a
// D-pad side, a button with a state of its own (the first sixteen, and those of -button), or
// nothing.
struct axisrole {
        unsigned sides;
        int source;
        signed char slot;
};
struct buttonrole {
        bool tracked;
        unsigned sides; // a D-pad button: the side of an axis it pushes, with by_dpadbuttons
        int side;
        int source;
};
static axisrole axisroles[nnumbers];
static buttonrole buttonroles[nnumbers];

static const struct {
        unsigned axis;
        int side;
} directions[ndirections] = {
    {axis_vertical, side_low},    // up
    {axis_vertical, side_high},   // down
    {axis_horizontal, side_low},  // left
    {axis_horizontal, side_high}, // right
};

void maketable()
{
        for (unsigned n = 0; n < nnumbers; n++) {
                bool keys = axis_own[n] || n == axis_horizontal || n == axis_vertical;
                axisroles[n] = {n, keys ? by_axis : 0, noslot};
                if (axis_motion[n] != noslot)
                        axisroles[n] = {n, 0, axis_motion[n]};
                buttonroles[n] = {n < nbuttons || button_own[n], 0, 0, 0};
        }
        if (!dpad)
                return;
        // Beside the stick, unless -axis gave it keys of its own or it moves the mouse; on a pad
        // with only a stick and a hat, axis 2 is the hat's.
        for (unsigned sides : {axis_horizontal, axis_vertical}) {
                unsigned n = sides == axis_horizontal ? hat_horizontal : hat_vertical;
                if (n < nnumbers && !axis_own[n] && axis_motion[n] == noslot)
                        axisroles[n] = {sides, by_hat, noslot};
        }
        for (unsigned n = 0; n < nnumbers; n++) {
                if (dpadside[n] != noside && !button_own[n]) {
                        const auto &d = directions[static_cast<int>(dpadside[n])];
                        buttonroles[n] = {false, d.axis, d.side, by_dpadbuttons};
                }
        }
}

static int *heldflag(inputstate *s, unsigned axis, int side)
{
        if (axis == axis_vertical)
                return side == side_low ? &s->up_held : &s->down_held;
        if (axis == axis_horizontal)
                return side == side_low ? &s->left_held : &s->right_held;
        return &s->side_held[axis][side];
}

// How many controls hold part i of a control's keys; none for a wheel's step, which is no state
// to hold but a notch, scrolled each time a control goes down.
static int *holders(inputstate *s, const chord &keys, int i)
{
        switch (keys.kind[i]) {
        case kind_key:
                return &s->keyholders[keys.keycode[i] & lowbyte];
        case kind_button:
                return &s->buttonholders[keys.keycode[i] - BTN_LEFT];
        default:
                return nullptr;
        }
}

static void send(int kind, const chord &keys, int i)
{
        static constexpr movement notches[] = {
            {0, 0, {0, hirespernotch}, {0, 1}},   // up
            {0, 0, {0, -hirespernotch}, {0, -1}}, // down
            {0, 0, {-hirespernotch, 0}, {-1, 0}}, // left
            {0, 0, {hirespernotch, 0}, {1, 0}},   // right
        };
        switch (keys.kind[i]) {
        case kind_key:
                out->key(kind, keys.keycode[i]);
                break;
        case kind_button:
                out->button(kind, keys.keycode[i]);
                break;
        case kind_wheel:
                if (kind == KeyPress)
                        out->move(notches[keys.keycode[i]]);
                break;
        }
}

// A control's keys go down in order, each as its first holder takes it, and come up in
// reverse, each as its last holder lets go: two controls that share a key hold it once.
static void presskeys(inputstate *s, const chord &keys)
{
        for (int i = 0; i < keys.count; i++) {
                int *h = holders(s, keys, i);
                if (!h || (*h)++ == 0)
                        send(KeyPress, keys, i);
        }
}

static void releasekeys(inputstate *s, const chord &keys)
{
        for (int i = keys.count - 1; i >= 0; i--) {
                int *h = holders(s, keys, i);
                if (h && --*h == 0)
                        send(KeyRelease, keys, i);
        }
}

// The releases, in reverse, of the keys that no control holds down.
static void releaseunheld(inputstate *s, const chord &keys)
{
        for (int i = keys.count - 1; i >= 0; i--) {
                int *h = holders(s, keys, i);
                if (h && *h == 0)
                        send(KeyRelease, keys, i);
        }
}

// A whole keystroke, as turbo types it, of the keys that no other control holds down; a key
// that another holds stays as it is.
static void keystroke(inputstate *s, const chord &keys)
{
        for (int i = 0; i < keys.count; i++) {
                int *h = holders(s, keys, i);
                if (!h || *h == 0)
                        send(KeyPress, keys, i);
        }
        releaseunheld(s, keys);
}

// A side pushed or let go by one source. Its keys are pressed when the first source pushes
// that way and released when the last one lets go: the stick and the D-pad held the same way
// are one press, and either coming back leaves the keys down while the other still holds them.
static void push(inputstate *s, unsigned axis, int side, int source, bool pushed)
{
        int *held = heldflag(s, axis, side);
        int before = *held;
        int after = pushed ? before | source : before & ~source;
        if (!before && after)
                presskeys(s, keycode_axis[axis][side]);
        else if (before && !after)
                releasekeys(s, keycode_axis[axis][side]);
        *held = after;
}

// One axis of a source: past the dead zone it pushes that side, letting go of the other first,
// so that a swing over releases before it presses; centred it lets go of both.
static void moveaxis(inputstate *s, const axisrole &r, int value)
{
        if (value > deadzone) {
                push(s, r.sides, side_low, r.source, false);
                push(s, r.sides, side_high, r.source, true);
        } else if (value < -deadzone) {
                push(s, r.sides, side_high, r.source, false);
                push(s, r.sides, side_low, r.source, true);
        } else {
                push(s, r.sides, side_low, r.source, false);
                push(s, r.sides, side_high, r.source, false);
        }
}

// The same axis as reported in an initial-state record: it may have moved while the driver
// dropped records, so a side it no longer pushes is let go of; nothing is pushed, since a stick
// or a hat resting off centre at start-up must not count before it moves.
static void settleaxis(inputstate *s, const axisrole &r, int value)
{
        if (value >= -deadzone)
                push(s, r.sides, side_low, r.source, false);
        if (value <= deadzone)
                push(s, r.sides, side_high, r.source, false);
}

// A button let go: its keys come up. After a turbo keystroke its keys are already up, and their
// release is sent again all the same, but not of a key that another control holds.
static void letgo(inputstate *s, unsigned n)
{
        if (s->button_holds[n])
                releasekeys(s, keycode_button[n]);
        else
                releaseunheld(s, keycode_button[n]);
        s->button_holds[n] = false;
        s->button_state[n] = 0;
}

static void movebutton(inputstate *s, unsigned n, int pressed)
{
        const chord &keys = keycode_button[n];
        if (turbo >= 0 && turbo < static_cast<int>(nnumbers) && s->button_state[turbo]) {
                // Turbo held: every record of any button is one whole keystroke, after which
                // the button holds nothing down.
                if (s->button_holds[n]) {
                        for (int i = 0; i < keys.count; i++) {
                                if (int *h = holders(s, keys, i))
                                        (*h)--;
                        }
                }
                keystroke(s, keys);
                s->button_holds[n] = false;
        } else if (pressed && s->button_holds[n] && pressed != s->button_state[n]) {
                // Another pressed value of a button already down: its keys again.
                for (int i = 0; i < keys.count; i++)
                        send(KeyPress, keys, i);
        } else if (pressed && pressed != s->button_state[n]) {
                presskeys(s, keys);
                s->button_holds[n] = true;
        } else if (!pressed && s->button_state[n]) {
                letgo(s, n);
        }
        s->button_state[n] = pressed;
}

// Turns one joystick record into key events.
void translate(inputstate *s, unsigned type, unsigned number, int16_t value)
{
        if (type == type_axis) {
                if (number == axis_extra)
                        s->axis2_value = value;
                const axisrole &r = axisroles[number];
                if (r.source)
                        moveaxis(s, r, value);
                else if (r.slot != noslot)
                        moveslot(s, r.slot, value);
        } else if (type == type_button) {
                const buttonrole &r = buttonroles[number];
                if (r.tracked)
                        movebutton(s, number, value & lowbyte);
                else if (r.source) // a direction only: no button key, no turbo, no status
                        push(s, r.sides, r.side, r.source, value & lowbyte);
        } else if (type == (type_axis | type_init)) {
                const axisrole &r = axisroles[number];
                if (r.source)
                        settleaxis(s, r, value);
                else if (r.slot != noslot)
                        settleslot(s, r.slot, value);
        } else if (type == (type_button | type_init)) {
                // A release missed while the driver dropped records; never turbo, never a press.
                const buttonrole &r = buttonroles[number];
                if (r.tracked && !(value & lowbyte) && s->button_state[number])
                        letgo(s, number);
                else if (!r.tracked && r.source && !(value & lowbyte))
                        push(s, r.sides, r.side, r.source, false);
        }
}

// Releases whatever is still held, so no key stays down in the window when the input ends:
// the directions, the other axes' sides, the buttons.
void releaseall(inputstate *s)
{
        for (const auto &d : directions) {
                int *held = heldflag(s, d.axis, d.side);
                if (*held)
                        releasekeys(s, keycode_axis[d.axis][d.side]);
                *held = 0;
        }
        for (unsigned n = 0; n < nnumbers; n++) {
                for (int side : {side_low, side_high}) {
                        if (n == axis_horizontal || n == axis_vertical || !s->side_held[n][side])
                                continue;
                        releasekeys(s, keycode_axis[n][side]);
                        s->side_held[n][side] = 0;
                }
        }
        for (unsigned n = 0; n < nnumbers; n++) {
                if (s->button_state[n])
                        letgo(s, n);
        }
}
