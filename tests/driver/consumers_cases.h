// SPDX-License-Identifier: MIT
// What the guest and the host of the consumers test share: the console lines the guest reports
// on, the user the compositor runs as, and what the guest types on each tarvik's keyboard.
#pragma once

#include <cstdint>
#include <iterator>

namespace consumers
{

// Every line the guest reports starts so; kernel messages and the programs' own lines do not.
constexpr const char marker[] = "tarvik-consumers:";

// cage refuses to run as root; its user needs the groups of the input devices and of video.
constexpr int userid = 1000;
constexpr int inputgroup = 101;
constexpr int videogroup = 102;

// The joystick records the guest writes to each tarvik once the consumer is ready: the stick
// up and back, then buttons 0 and 1 held across each other.
struct control {
        uint8_t type; // 1 button, 2 axis
        uint8_t number;
        int16_t value;
};
constexpr uint8_t buttonrecord = 1;
constexpr uint8_t axisrecord = 2;
constexpr int16_t pushed = -32767; // well past the dead zone, on axis 1 that is up
inline constexpr control typed[] = {
    {axisrecord, 1, pushed}, {axisrecord, 1, 0},   {buttonrecord, 0, 1},
    {buttonrecord, 1, 1},    {buttonrecord, 0, 0}, {buttonrecord, 1, 0},
};
// Each record brings one press or one release.
constexpr int keyevents = static_cast<int>(std::size(typed));

// The records of the kill -9 cases: the stick up and button 0, both still held when tarvik dies.
inline constexpr control heldtyped[] = {{axisrecord, 1, pushed}, {buttonrecord, 0, 1}};
constexpr int heldkeys = static_cast<int>(std::size(heldtyped));

// The mouse's consumers run tarvik with the stick as the pointer, axes 2 and 3 as the wheels and
// button 0 the left button: the pointer is pushed right, and once the consumer has seen it move,
// let back; button 0 clicks and the wheel is pushed up; once the consumer has seen it scroll, the
// wheel is let back.
inline constexpr const char *mouseargs[] = {"-pointer", "0",       "1", "-wheel",  "2",
                                            "3",        "-button", "0", "BTN_LEFT"};
inline constexpr control pointerright[] = {{axisrecord, 0, 32767}};
inline constexpr control clickandscroll[] = {
    {axisrecord, 0, 0}, {buttonrecord, 0, 1}, {buttonrecord, 0, 0}, {axisrecord, 3, pushed}};
inline constexpr control wheelback[] = {{axisrecord, 3, 0}};
// The reports of motion, and of the wheel, the consumer is to see before the next records.
constexpr int motions = 10;
constexpr int scrolls = 2;

// With -buttons 24 25 (KEY_Q, KEY_W) the console turns them into the cursor key's ESC [ A and
// the two letters; releases bring nothing.
constexpr char consoletext[] = "\x1b[Aqw";

} // namespace consumers
