// SPDX-License-Identifier: MIT
// What the VM's side and the host's side of the driver test share: the console lines the VM
// reports on, the virtio port of each run's X connection, and each case's key codes.
#pragma once

#include <iterator>
#include <linux/input-event-codes.h>
#include <sstream>
#include <string>
#include <vector>

namespace vm
{

// Every line the VM reports starts so; kernel messages and tarvik's own lines do not.
constexpr const char marker[] = "tarvik-vm:";

// The gamepad: as many buttons and axes as joydev then reports in initial-state records.
constexpr int padbuttons = 8;
constexpr int padaxes = 4;

// The write that strace fails, counted from tarvik's first; it makes none before the keys.
constexpr int faultedwrite = 3;
// The read of the pad that strace makes return 0 bytes: after the initial state's records, one
// a read, and two records of the session, the read that waits for the third.
constexpr int zeroread = padbuttons + padaxes + 3;

struct keycodes {
        int up;
        int down;
        int left;
        int right;
        int buttons[padbuttons];
};

// Where a case's tarvik puts its keys: sent to the focus window, typed through XTEST (both
// over the relay to the host's Xvfb), or typed on the virtual keyboard of -uinput, which a
// reader in the VM watches.
enum class output { sent, xtest, uinput };

// Each case that reaches the X server runs one tarvik with key codes no other such case uses,
// so that the host can tell from the key code alone which run a key came from. None of the
// codes is a modifier's, so that keys typed through XTEST change no state.
struct padcase {
        const char *name;
        output out;
        bool defaults;   // tarvik runs without key options: codes are then its defaults
        keycodes codes;  // X key codes, as tarvik takes them
        keycodes kernel; // with -uinput, the kernel's codes of the same keys, which evdev shows
        const char *keys = nullptr;   // the key options as words, in place of those of codes
        const char *layout = nullptr; // XKB_DEFAULT_LAYOUT for tarvik, unset without
        // With -uinput, run under strace, which injects this fault, as its inject= takes it
        // without the when: "write:error=EIO", into the injectedat-th call of that name on the
        // pad or the keyboard and the injectedcalls - 1 after it; or not.
        const char *injected = nullptr;
        const char *options = ""; // tarvik's other options, words apart
        int injectedat = faultedwrite;
        int injectedcalls = 1;
        bool mouse = false; // the options use the mouse: tarvik makes its virtual mouse too
};

// The cases of the mouse. With a dead zone of 3 a push of 3 + 16382 is half-way; a full push
// moves the pointer 625 counts a second, 2.5 a report, and turns the wheel 30 notches a second,
// 14.4 of its 120ths a report. Each push is held until the reader of the mouse has had this many
// reports. The cases' options say the same.
constexpr int mousedeadzone = 3;
constexpr int fullpush = 32767;
constexpr int halfpush = mousedeadzone + 16382;
constexpr int pointerspeed = 625;
constexpr int wheelspeed = 30;
constexpr int heldreports = 125;

// tarvik's defaults on an evdev map, the host's Xvfb's and -uinput's alike: the arrows, 1 to 8.
constexpr keycodes evdevdefaults = {111, 116, 113, 114, {10, 11, 12, 13, 14, 15, 16, 17}};
constexpr keycodes kerneldefaults = {KEY_UP,
                                     KEY_DOWN,
                                     KEY_LEFT,
                                     KEY_RIGHT,
                                     {KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8}};

// Debian's strace, carried into the VM at its own path with its libraries; and tarvik there.
constexpr const char stracepath[] = "/usr/bin/strace";
constexpr const char tarvikpath[] = "/bin/tarvik";

inline constexpr padcase cases[] = {
    {"session", output::sent, true, evdevdefaults, {}},
    {"session_xtest", output::xtest, false, {32, 33, 34, 35, {24, 25, 26, 27, 28, 29, 30, 31}}, {}},
    {"unplug", output::sent, false, {81, 89, 79, 87, {38, 39, 40, 41, 42, 43, 44, 45}}, {}},
    {"overflow", output::sent, false, {80, 88, 83, 85, {52, 53, 54, 55, 56, 57, 58, 59}}, {}},
    {"uinput_session", output::uinput, true, evdevdefaults, kerneldefaults},
    // Given codes less 8: the lowest and the highest -uinput takes among them.
    {"uinput_codes",
     output::uinput,
     false,
     {38, 39, 40, 41, {9, 36, 22, 255, 23, 52, 53, 65}},
     {KEY_A,
      KEY_S,
      KEY_D,
      KEY_F,
      {KEY_ESC, KEY_ENTER, KEY_BACKSPACE, KEY_RFKILL, KEY_TAB, KEY_Z, KEY_X, KEY_SPACE}}},
    {"uinput_unplug", output::uinput, true, evdevdefaults, kerneldefaults},
    {"uinput_sigterm", output::uinput, true, evdevdefaults, kerneldefaults},
    {"uinput_kill", output::uinput, true, evdevdefaults, kerneldefaults},
    {"uinput_repeat", output::uinput, true, evdevdefaults, kerneldefaults},
    // Keys by name, in the layout's keymap: libxkbcommon's default, us, then the German one,
    // where z and y have each other's places. A capital and a shifted symbol name the keys that
    // have them; Print is on two keys, KEY_SYSRQ and KEY_PRINT, and the lower code is taken.
    {"uinput_names_us",
     output::uinput,
     false,
     {},
     {KEY_W,
      KEY_DOWN,
      KEY_LEFT,
      KEY_RIGHT,
      {KEY_SPACE, KEY_ENTER, KEY_A, KEY_Z, KEY_Y, KEY_1, KEY_SYSRQ}},
     "-up W -buttons space Return a z y exclam Print"},
    {"uinput_names_de",
     output::uinput,
     false,
     {},
     {KEY_W,
      KEY_DOWN,
      KEY_LEFT,
      KEY_RIGHT,
      {KEY_SPACE, KEY_ENTER, KEY_A, KEY_Y, KEY_Z, KEY_1, KEY_SYSRQ}},
     "-up W -buttons space Return a z y exclam Print",
     "de"},
    // The third write is a key's: the one of the third key pressed, or the first release as the
    // pad goes.
    {"uinput_eio", output::uinput, true, evdevdefaults, kerneldefaults, nullptr, nullptr,
     "write:error=EIO"},
    {"uinput_eintr", output::uinput, true, evdevdefaults, kerneldefaults, nullptr, nullptr,
     "write:error=EINTR"},
    {"uinput_eio_release", output::uinput, true, evdevdefaults, kerneldefaults, nullptr, nullptr,
     "write:error=EIO"},
    // A short write, the key's event without its report (24 bytes of 48), is a failed one; with
    // -verbose, the status lines printed before the failure come before its message.
    {"uinput_short_write", output::uinput, true, evdevdefaults, kerneldefaults, nullptr, nullptr,
     "write:retval=24"},
    {"uinput_eio_verbose", output::uinput, true, evdevdefaults, kerneldefaults, nullptr, nullptr,
     "write:error=EIO", "-verbose"},
    // A read of 0 bytes from the pad, which is still there.
    {"uinput_zero_read", output::uinput, true, evdevdefaults, kerneldefaults, nullptr, nullptr,
     "read:retval=0", "", zeroread},
    // Two in a row, the second the read made again: the end of the input, as from a file.
    {"uinput_zero_reads", output::uinput, true, evdevdefaults, kerneldefaults, nullptr, nullptr,
     "read:retval=0", "", zeroread, 2},
    // -dpad on gamepads with a D-pad: an Xbox 360 pad's hat over the relay and on the virtual
    // keyboard, a pad of a stick and a hat alone, a PlayStation 3 pad's D-pad buttons; and the
    // test pad, which has none.
    {"dpad_xbox",
     output::sent,
     false,
     {18, 19, 20, 21, {22, 23, 46, 47, 48, 49, 51, 60}},
     {},
     nullptr,
     nullptr,
     nullptr,
     "-dpad"},
    {"dpad_xbox_uinput", output::uinput, true, evdevdefaults, kerneldefaults, nullptr, nullptr,
     nullptr, "-dpad"},
    {"dpad_hat",
     output::sent,
     false,
     {67, 68, 69, 70, {71, 72, 73, 74, 75, 76, 82, 84}},
     {},
     nullptr,
     nullptr,
     nullptr,
     "-dpad -verbose"},
    {"dpad_buttons", output::uinput, true, evdevdefaults, kerneldefaults, nullptr, nullptr, nullptr,
     "-dpad -turbo 1 -verbose"},
    // The PlayStation 3 pad's D-pad held as tarvik starts, and changed while the driver drops
    // what it queued: what its initial-state records show.
    {"dpad_buttons_initial", output::uinput, true, evdevdefaults, kerneldefaults, nullptr, nullptr,
     nullptr, "-dpad"},
    {"dpad_none",
     output::sent,
     false,
     {90, 91, 94, 95, {96, 110, 112, 115, 117, 118, 119, 127}},
     {},
     nullptr,
     nullptr,
     nullptr,
     "-dpad"},
    // Every axis of the Xbox 360 pad typing keys, with -dpad: the triggers (axes 2 and 5, their
    // low sides none), the right stick (axes 3 and 4), the hat's horizontal (axis 6) keys of its
    // own, its vertical still the D-pad's. Over the relay by code, the slots of the buttons
    // holding the keys of the axes (axiskey); on the virtual keyboard by name.
    {"axes_xbox",
     output::sent,
     false,
     {9, 36, 61, 65, {86, 104, 106, 107, 135, 146, 147, 148}},
     {},
     "-up 9 -down 36 -left 61 -right 65 -axis 2 none 86 -axis 5 none 104 -axis 3 106 107 "
     "-axis 4 135 146 -axis 6 147 148",
     nullptr,
     nullptr,
     "-dpad"},
    {"axes_xbox_uinput",
     output::uinput,
     false,
     {},
     {KEY_UP,
      KEY_DOWN,
      KEY_LEFT,
      KEY_RIGHT,
      {KEY_Z, KEY_X, KEY_A, KEY_D, KEY_W, KEY_S, KEY_HOME, KEY_END}},
     "-axis 2 none z -axis 5 none x -axis 3 a d -axis 4 w s -axis 6 Home End",
     nullptr,
     nullptr,
     "-dpad"},
    // The PlayStation 3 pad's button 16, the last of its D-pad, given a combination of keys.
    {"chord_ps3", output::uinput, true, evdevdefaults, kerneldefaults, nullptr, nullptr, nullptr,
     "-dpad -button 16 Control_L+s -verbose"},
    // The mouse: the left stick the pointer, pushed full right and half up; axes 2 and 3 the
    // wheels, pushed half left and full up; the buttons of the mouse, two wheel steps and a key,
    // the last two buttons held and the pointer moving at the unplug; a button held and the wheel
    // turning at SIGTERM; two buttons held and the pointer moving at kill -9.
    {.name = "mouse_motion",
     .out = output::uinput,
     .defaults = true,
     .codes = evdevdefaults,
     .kernel = kerneldefaults,
     .options = "-pointer 0 1 -speed 625 -deadzone 3",
     .mouse = true},
    {.name = "mouse_wheel",
     .out = output::uinput,
     .defaults = true,
     .codes = evdevdefaults,
     .kernel = kerneldefaults,
     .options = "-wheel 2 3 -wheelspeed 30 -deadzone 3",
     .mouse = true},
    {.name = "mouse_buttons",
     .out = output::uinput,
     .defaults = true,
     .codes = evdevdefaults,
     .kernel = kerneldefaults,
     .options = "-pointer 0 1 -buttons BTN_LEFT BTN_RIGHT BTN_MIDDLE BTN_SIDE btn_extra WHEEL_UP "
                "WHEEL_RIGHT",
     .mouse = true},
    {.name = "mouse_sigterm",
     .out = output::uinput,
     .defaults = true,
     .codes = evdevdefaults,
     .kernel = kerneldefaults,
     .options = "-wheel 2 3 -buttons BTN_LEFT BTN_MIDDLE",
     .mouse = true},
    {.name = "mouse_kill",
     .out = output::uinput,
     .defaults = true,
     .codes = evdevdefaults,
     .kernel = kerneldefaults,
     .options = "-pointer 0 1 -buttons BTN_LEFT BTN_RIGHT",
     .mouse = true},
};
// The mouse's buttons as mouse_buttons gives them to buttons 0 to 4, and the wheel's steps of
// buttons 5 and 6; button 7 keeps its key, 8.
constexpr int mousebuttoncodes[] = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA};
constexpr int wheelupbutton = 5;
constexpr int wheelrightbutton = 6;
constexpr int keybutton = 7;
// Held at the unplug of mouse_buttons: BTN_LEFT and BTN_SIDE.
constexpr int unplugheld[] = {0, 3};
// The keys of the cases of every axis, in the slots of the buttons: each trigger's high side,
// then the low and the high sides of the right stick's axes and of the hat's horizontal.
enum axiskey {
        ltrigger,
        rtrigger,
        rstickleft,
        rstickright,
        rstickup,
        rstickdown,
        hatleftkey,
        hatrightkey
};
// The buttons the named cases press, each in turn.
constexpr int namedbuttons = 7;
constexpr int ncases = static_cast<int>(std::size(cases));

// The long key of the autorepeat case is held until the kernel has repeated it this often.
constexpr int heldrepeats = 6;

// A boot of its own, with two CPUs, the pad's writer on one and tarvik on the other: the pad
// writes bursts of records back to back, far more than the driver's queue holds, while tarvik
// falls behind, so that the driver overruns reads under way. Its kernel's command line says so.
constexpr const char burstsboot[] = "tarvik.play=bursts";
constexpr int burstcpus = 2;
constexpr int bursts = 30;
constexpr int burstrecords = 20000;
// tarvik's run on the pad of the bursts, and the button pressed after them.
constexpr padcase burstcase = {"bursts", output::uinput, true, evdevdefaults, kerneldefaults};
constexpr int burstbutton = 2;

// The name of the virtio port that carries the X connection of case c's tarvik: every X
// connection begins with a setup of its own, so each run needs a stream of its own.
inline std::string portname(int c)
{
        return "x11-" + std::to_string(c);
}

// tarvik's options for a case, after -device.
inline std::vector<std::string> tarvikargs(const padcase &c)
{
        std::vector<std::string> args;
        if (c.out == output::xtest)
                args.push_back("-xtest");
        if (c.out == output::uinput)
                args.push_back("-uinput");
        std::istringstream options(c.options);
        for (std::string word; options >> word;)
                args.push_back(word);
        if (c.keys) {
                std::istringstream words(c.keys);
                for (std::string word; words >> word;)
                        args.push_back(word);
                return args;
        }
        if (c.defaults)
                return args;
        args.insert(args.end(),
                    {"-up", std::to_string(c.codes.up), "-down", std::to_string(c.codes.down),
                     "-left", std::to_string(c.codes.left), "-right", std::to_string(c.codes.right),
                     "-buttons"});
        for (int code : c.codes.buttons)
                args.push_back(std::to_string(code));
        return args;
}

} // namespace vm
