// SPDX-License-Identifier: MIT
// joydev's numbers and values for an event device: see evdevmap.h.
#include "evdevmap.h"

static constexpr int fullvalue = 32767;
// joydev's correction in fixed point: a coefficient of 2^29 over the span gives 2^15 at its
// end once shifted down by 14.
static constexpr int coefbits = 29;
static constexpr int coefshift = 14;
// The buttons of joysticks and gamepads (BTN_JOYSTICK to BTN_DIGI), and the many buttons of
// BTN_TRIGGER_HAPPY, which no keyboard or mouse has.
static constexpr int firstjoystickbutton = BTN_JOYSTICK;
static constexpr int lastjoystickbutton = BTN_DIGI - 1;

bool joydevtakes(const libevdev *dev)
{
        if (libevdev_has_event_type(dev, EV_ABS)) {
                for (int code = 0; code < ABS_CNT; code++) {
                        if (libevdev_has_event_code(dev, EV_ABS, code))
                                return true;
                }
        }
        for (int code = firstjoystickbutton; code <= lastjoystickbutton; code++) {
                if (libevdev_has_event_code(dev, EV_KEY, code))
                        return true;
        }
        for (int code = BTN_TRIGGER_HAPPY; code <= BTN_TRIGGER_HAPPY40; code++) {
                if (libevdev_has_event_code(dev, EV_KEY, code))
                        return true;
        }
        return false;
}

// joydev's arithmetic is the kernel's 32-bit int, which wraps where a range is that wide.
static int32_t wrap(int64_t n)
{
        return static_cast<int32_t>(n);
}

static correction correctionof(const input_absinfo &a)
{
        if (a.maximum == a.minimum)
                return {true, 0, 0, 0};
        int middle = wrap(int64_t{a.maximum} + a.minimum) / 2;
        correction c = {false, wrap(int64_t{middle} - a.flat), wrap(int64_t{middle} + a.flat), 0};
        int span = wrap(wrap(int64_t{a.maximum} - a.minimum) / 2 - 2 * int64_t{a.flat});
        if (span != 0)
                c.coef = (1 << coefbits) / span;
        return c;
}

// joydev numbers buttons from BTN_JOYSTICK up first, so that a joystick's trigger is button 0
// whatever else the device has, then those from BTN_MISC up to it; and axes in the order of
// their codes.
void numberlikejoydev(const libevdev *dev, joynumbers *n)
{
        n->axes = 0;
        n->buttons = 0;
        for (int code = 0; code < ABS_CNT; code++) {
                n->absnumber[code] = nonumber;
                if (!libevdev_has_event_code(dev, EV_ABS, code))
                        continue;
                n->axmap[n->axes] = static_cast<uint8_t>(code);
                n->corrections[n->axes] = correctionof(*libevdev_get_abs_info(dev, code));
                n->absnumber[code] = n->axes++;
        }
        for (int &k : n->keynumber)
                k = nonumber;
        auto take = [&](int from, int to) {
                for (int code = from; code < to; code++) {
                        if (!libevdev_has_event_code(dev, EV_KEY, code))
                                continue;
                        n->btnmap[n->buttons] = static_cast<uint16_t>(code);
                        n->keynumber[code - BTN_MISC] = n->buttons++;
                }
        };
        take(BTN_JOYSTICK, KEY_MAX + 1);
        take(BTN_MISC, BTN_JOYSTICK);
}

int correctlikejoydev(int value, const correction &c)
{
        if (!c.none) {
                auto scaled = [&c, value](int from) {
                        return wrap(c.coef * int64_t{wrap(int64_t{value} - from)}) >> coefshift;
                };
                if (value > c.low)
                        value = value < c.high ? 0 : scaled(c.high);
                else
                        value = scaled(c.low);
        }
        return value < -fullvalue ? -fullvalue : value > fullvalue ? fullvalue : value;
}
