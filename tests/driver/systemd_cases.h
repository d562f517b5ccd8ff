// SPDX-License-Identifier: MIT
// What the guest and the host of the plug test under the real systemd share: the console lines
// the guest reports on, its cases in the order it plays them, and the keys they type.
#pragma once

#include <iterator>
#include <linux/input-event-codes.h>

namespace plug
{

// Every line the guest reports starts so; systemd's, the kernel's and the programs' do not.
constexpr const char marker[] = "tarvik-systemd:";

// The users: one logged in on seat 0, at its active session, before the package is installed,
// who reloads its manager as the README says; two with a session off the seat, as over ssh, one
// with a profile of -uinput as the README gives it, one with a profile of the X mode and no
// DISPLAY in its manager; and one on seat 0 at the second virtual terminal, not the active one
// but for its own case, with tarvik 0.2.0's units installed as its README said.
constexpr const char seatuser[] = "seat";
constexpr const char otheruser[] = "other";
constexpr const char xuser[] = "xuser";
constexpr const char olduser[] = "old";

// The cases, each a session of the guest's, in this order: each starts from what the one before
// left.
inline constexpr const char *cases[] = {
    "setup",         // the package installed, the users logged in
    "noprofile",     // a pad plugged for a seat user with no profile: the unit skipped
    "written",       // the uinput rule given; that user writes the profile and starts the login
                     // unit: the pad types
    "plug",          // a pad plugged: the seat user's unit starts, its keys reach a reader
    "offseat",       // the same plug for the users off the seat: no unit running, none failed
    "change",        // a change event on the js node: the same process runs on
    "twopads",       // a second pad: a second unit, a second keyboard
    "unplug",        // unplugged with a key held: the key released, the unit inactive
    "names",         // two pads of other names, each with a profile of its own: their own keys
    "old",           // 0.2.0's user made the seat's active one: its own units type, no profile
    "stopped",       // unplugged with tarvik stopped: systemd stops the unit all the same
    "accelerometer", // a js node that is no joystick starts nothing
    "desktop",       // graphical-session.target started, another rule wanting a unit of its
                     // own on the js node: the login unit runs to its end
    "boot",          // /dev/uinput as at boot, its module not loaded: the seat user opens it
    "login",         // a pad plugged while the seat user is logged out: its unit at login
};
constexpr int ncases = static_cast<int>(std::size(cases));

// What each case types with the defaults, a profile of -uinput alone: button 0, then 1, on the pad.
constexpr int firstkey = KEY_1;
constexpr int secondkey = KEY_2;

// The pads of the names case: one whose name has a '/', given its profile by the README's
// command, whose first button is space; one given a profile of the test's own, whose first
// button is a.
constexpr const char slashedname[] = "tarvik test pad 1/2";
constexpr int slashedkey = KEY_SPACE;
constexpr const char racingname[] = "tarvik racing pad";
constexpr const char racingprofile[] = "-uinput -buttons a";
constexpr int racingkey = KEY_A;

} // namespace plug
