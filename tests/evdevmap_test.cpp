// SPDX-License-Identifier: MIT
// joydev's numbers and values for an event device, as functions of its capabilities: devices
// described to libevdev alone, with no kernel device behind them. What joydev itself does with
// the same capabilities is checked in the driver's VM.
#include "evdevmap.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

struct axisinfo {
        int code;
        int minimum, maximum, flat;
};

// A device of these axes and keys.
static libevdev *described(const std::vector<axisinfo> &axes, const std::vector<int> &keys,
                           const std::vector<int> &rel = {})
{
        libevdev *dev = libevdev_new();
        for (const axisinfo &a : axes) {
                input_absinfo info = {};
                info.minimum = a.minimum;
                info.maximum = a.maximum;
                info.flat = a.flat;
                libevdev_enable_event_code(dev, EV_ABS, a.code, &info);
        }
        for (int k : keys)
                libevdev_enable_event_code(dev, EV_KEY, k, nullptr);
        for (int r : rel)
                libevdev_enable_event_code(dev, EV_REL, r, nullptr);
        return dev;
}

static std::string nameof(const char *name)
{
        std::string s;
        for (const char *p = name; *p; p++)
                s += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return s;
}

// The numbers: axes in the order of their codes, buttons from BTN_JOYSTICK up first, then from
// BTN_MISC up to it, and no number for a key below BTN_MISC.
struct numbering {
        const char *name;
        std::vector<axisinfo> axes;
        std::vector<int> keys;
        std::vector<int> axiscodes;   // by number
        std::vector<int> buttoncodes; // by number
};

constexpr int stickmin = -32768, stickmax = 32767, stickflat = 128;
static const numbering numberings[] = {
    {"an Xbox 360 pad",
     {{ABS_X, stickmin, stickmax, stickflat},
      {ABS_Y, stickmin, stickmax, stickflat},
      {ABS_Z, 0, 255, 0},
      {ABS_RX, stickmin, stickmax, stickflat},
      {ABS_RY, stickmin, stickmax, stickflat},
      {ABS_RZ, 0, 255, 0},
      {ABS_HAT0X, -1, 1, 0},
      {ABS_HAT0Y, -1, 1, 0}},
     {BTN_SOUTH, BTN_EAST, BTN_NORTH, BTN_WEST, BTN_TL, BTN_TR, BTN_SELECT, BTN_START, BTN_MODE,
      BTN_THUMBL, BTN_THUMBR},
     {ABS_X, ABS_Y, ABS_Z, ABS_RX, ABS_RY, ABS_RZ, ABS_HAT0X, ABS_HAT0Y},
     {BTN_SOUTH, BTN_EAST, BTN_NORTH, BTN_WEST, BTN_TL, BTN_TR, BTN_SELECT, BTN_START, BTN_MODE,
      BTN_THUMBL, BTN_THUMBR}},
    {"axes with gaps between their codes",
     {{ABS_HAT0Y, -1, 1, 0}, {ABS_X, 0, 1023, 0}, {ABS_THROTTLE, 0, 255, 0}},
     {BTN_TRIGGER},
     {ABS_X, ABS_THROTTLE, ABS_HAT0Y},
     {BTN_TRIGGER}},
    // The PlayStation 3 pad's D-pad, BTN_DPAD_UP and on, comes after the gamepad's buttons.
    {"buttons from BTN_JOYSTICK up, then from BTN_MISC",
     {{ABS_X, stickmin, stickmax, 0}},
     {BTN_0, BTN_9, BTN_SOUTH, BTN_DPAD_UP, BTN_TRIGGER_HAPPY1, BTN_JOYSTICK, BTN_LEFT},
     {ABS_X},
     {BTN_JOYSTICK, BTN_SOUTH, BTN_DPAD_UP, BTN_TRIGGER_HAPPY1, BTN_0, BTN_9, BTN_LEFT}},
    {"no number for a keyboard's keys",
     {{ABS_X, stickmin, stickmax, 0}},
     {KEY_A, KEY_ENTER, BTN_SOUTH, KEY_MAX},
     {ABS_X},
     {BTN_SOUTH, KEY_MAX}},
    {"nothing", {}, {}, {}, {}},
};

class numbered : public testing::TestWithParam<numbering>
{
};

TEST_P(numbered, asJoydevNumbers)
{
        const numbering &c = GetParam();
        libevdev *dev = described(c.axes, c.keys);
        joynumbers n;
        numberlikejoydev(dev, &n);
        ASSERT_EQ(n.axes, static_cast<int>(c.axiscodes.size()));
        ASSERT_EQ(n.buttons, static_cast<int>(c.buttoncodes.size()));
        for (int i = 0; i < n.axes; i++) {
                EXPECT_EQ(n.axmap[i], c.axiscodes[i]) << "axis " << i;
                EXPECT_EQ(n.absnumber[c.axiscodes[i]], i) << "axis " << i;
        }
        for (int i = 0; i < n.buttons; i++) {
                EXPECT_EQ(n.btnmap[i], c.buttoncodes[i]) << "button " << i;
                EXPECT_EQ(n.keynumber[c.buttoncodes[i] - BTN_MISC], i) << "button " << i;
        }
        int numberedkeys = 0;
        for (int k : n.keynumber)
                numberedkeys += k != nonumber;
        EXPECT_EQ(numberedkeys, n.buttons);
        libevdev_free(dev);
}

INSTANTIATE_TEST_SUITE_P(table, numbered, testing::ValuesIn(numberings),
                         [](const auto &info) { return nameof(info.param.name); });

// The values: joydev's default correction, from the axis's minimum, maximum and flat, worked
// out by hand from its fixed point (2^29 over the span less twice the flat, shifted down by 14).
struct correcting {
        const char *name;
        axisinfo axis;
        std::vector<std::pair<int, int>> values; // the device's value, joydev's
};

static const correcting corrections[] = {
    {"a stick with a flat",
     {ABS_X, stickmin, stickmax, stickflat},
     {{0, 0},
      {128, 0},
      {-128, 0},
      {129, 1},
      {-129, -2}, // joydev's shift rounds down
      {1000, 878},
      {stickmax, 32767},
      {stickmin, -32767}}},
    {"a trigger from 0 to 255",
     {ABS_Z, 0, 255, 0},
     {{0, -32767}, {127, 0}, {128, 258}, {200, 18835}, {255, 32767}}},
    {"a throttle from 0 to 1023",
     {ABS_THROTTLE, 0, 1023, 0},
     {{0, -32767}, {511, 0}, {512, 64}, {767, 16416}, {1023, 32767}}},
    {"a hat", {ABS_HAT0X, -1, 1, 0}, {{-1, -32767}, {0, 0}, {1, 32767}}},
    // Twice the flat comes off the span: a full push is reached well before the maximum.
    {"a flat of 4000",
     {ABS_X, stickmin, stickmax, 4000},
     {{4000, 0}, {-4000, 0}, {4001, 1}, {28000, 31751}, {28767, 32766}, {32767, 32767}}},
    // joydev leaves such an axis as it is, but for the clamp.
    {"minimum and maximum the same",
     {ABS_X, 5, 5, 0},
     {{5, 5}, {-7, -7}, {40000, 32767}, {-40000, -32767}}},
    // A flat of half the span or more leaves nothing outside it: every value is 0.
    {"a flat as wide as the span", {ABS_X, 0, 100, 25}, {{0, 0}, {50, 0}, {100, 0}}},
    // Its span wraps to 0 in joydev's 32-bit arithmetic, which leaves every value at 0.
    {"the widest range",
     {ABS_X, -2147483647 - 1, 2147483647, 0},
     {{0, 0}, {65536, 0}, {2147483647, 0}, {-2147483647 - 1, 0}}},
};

class corrected : public testing::TestWithParam<correcting>
{
};

TEST_P(corrected, asJoydevCorrects)
{
        const correcting &c = GetParam();
        libevdev *dev = described({c.axis}, {});
        joynumbers n;
        numberlikejoydev(dev, &n);
        ASSERT_EQ(n.axes, 1);
        for (auto [value, want] : c.values)
                EXPECT_EQ(correctlikejoydev(value, n.corrections[0]), want) << value;
        libevdev_free(dev);
}

INSTANTIATE_TEST_SUITE_P(table, corrected, testing::ValuesIn(corrections),
                         [](const auto &info) { return nameof(info.param.name); });

// What joydev makes a joystick of: an absolute axis, or a joystick's or a gamepad's button.
struct taking {
        const char *name;
        std::vector<axisinfo> axes;
        std::vector<int> keys;
        std::vector<int> rel;
        bool takes;
};

static const taking takings[] = {
    {"a gamepad's buttons alone", {}, {BTN_SOUTH, BTN_EAST}, {}, true},
    {"a joystick's trigger alone", {}, {BTN_TRIGGER}, {}, true},
    {"many buttons alone", {}, {BTN_TRIGGER_HAPPY40}, {}, true},
    {"an axis alone", {{ABS_RUDDER, 0, 255, 0}}, {}, {}, true},
    {"a keyboard", {}, {KEY_A, KEY_B, KEY_ENTER, KEY_LEFTCTRL}, {}, false},
    {"a mouse", {}, {BTN_LEFT, BTN_RIGHT}, {REL_X, REL_Y}, false},
    {"the buttons of BTN_MISC", {}, {BTN_0, BTN_1}, {}, false},
    {"a pen's buttons", {}, {BTN_TOOL_PEN, BTN_TOUCH}, {}, false},
};

class taken : public testing::TestWithParam<taking>
{
};

TEST_P(taken, asJoydevTakes)
{
        const taking &c = GetParam();
        libevdev *dev = described(c.axes, c.keys, c.rel);
        EXPECT_EQ(joydevtakes(dev), c.takes);
        libevdev_free(dev);
}

INSTANTIATE_TEST_SUITE_P(table, taken, testing::ValuesIn(takings),
                         [](const auto &info) { return nameof(info.param.name); });
