// SPDX-License-Identifier: MIT
// joydev's numbers and values for an event device: which axis and button number each code of
// the device gets, and each axis's value corrected as joydev corrects it, so that every option
// means the same on the event device as on the joystick device.
#ifndef TARVIK_EVDEVMAP_H
#define TARVIK_EVDEVMAP_H

#include <cstdint>
#include <libevdev/libevdev.h>
#include <linux/input.h>

constexpr int nkeycodes_joydev = KEY_MAX - BTN_MISC + 1; // the codes joydev numbers as buttons
constexpr int nonumber = -1;

// joydev's default correction of an axis, from its minimum, maximum and flat: 0 within the flat
// around the middle, linear from its edges, clamped to ±32767; none for an axis whose minimum
// is its maximum, whose value is only clamped.
struct correction {
        bool none;
        int low; // the flat's edges
        int high;
        int coef; // 2^29 over the span outside the flat, which joydev takes less twice the flat
};

struct joynumbers {
        int axes;
        int buttons;
        uint8_t axmap[ABS_CNT];            // number to code, as JSIOCGAXMAP gives it
        uint16_t btnmap[nkeycodes_joydev]; // and JSIOCGBTNMAP
        int absnumber[ABS_CNT];            // code to number, or nonumber
        int keynumber[nkeycodes_joydev];   // code - BTN_MISC to number, or nonumber
        correction corrections[ABS_CNT];   // by number
};

// Whether joydev would make a joystick of it: it has an absolute axis, or a button of a
// joystick's or a gamepad's.
bool joydevtakes(const libevdev *dev);
void numberlikejoydev(const libevdev *dev, joynumbers *n);
int correctlikejoydev(int value, const correction &c);

#endif
