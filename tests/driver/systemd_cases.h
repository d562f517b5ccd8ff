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

// The users: one logged in on seat 0, at its active session, and two with a session off the
// seat, as over ssh; all have switched tarvik on as the README says, the first two with
// -uinput, the third in the X mode, with no DISPLAY in its manager.
constexpr const char seatuser[] = "seat";
constexpr const char otheruser[] = "other";
constexpr const char xuser[] = "xuser";

// The cases, each a session of the guest's, in this order: each starts from what the one before
// left.
inline constexpr const char *cases[] = {
    "setup",         // the package installed and switched on, the users logged in
    "plug",          // a pad plugged: the seat user's unit starts, its keys reach a reader
    "offseat",       // the same plug for the user off the seat: no unit running, none failed
    "change",        // a change event on the js node: the same process runs on
    "twopads",       // a second pad: a second unit, a second keyboard
    "unplug",        // unplugged with a key held: the key released, the unit inactive
    "stopped",       // unplugged with tarvik stopped: systemd stops the unit all the same
    "accelerometer", // a js node that is no joystick starts nothing
    "desktop",       // graphical-session.target started, another rule wanting a unit of its
                     // own on the js node: the login unit runs to its end
    "boot",          // /dev/uinput as at boot, its module not loaded: the seat user opens it
    "login",         // a pad plugged while the seat user is logged out: its unit at login
};
constexpr int ncases = static_cast<int>(std::size(cases));

// What each case types with the tarvik unit's defaults: button 0, then 1, on the pad.
constexpr int firstkey = KEY_1;
constexpr int secondkey = KEY_2;

} // namespace plug
