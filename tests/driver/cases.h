// What the VM's side and the host's side of the driver test share: the console lines the VM
// reports on, the virtio port of each run's X connection, and each case's key codes.
#pragma once

#include <iterator>
#include <string>
#include <vector>

namespace vm
{

// Every line the VM reports starts so; kernel messages and tarvik's own lines do not.
constexpr const char marker[] = "tarvik-vm:";

// The gamepad: as many buttons and axes as joydev then reports in initial-state records.
constexpr int padbuttons = 8;
constexpr int padaxes = 4;

struct keycodes {
        int up;
        int down;
        int left;
        int right;
        int buttons[padbuttons];
};

// Each case runs one tarvik with key codes no other case uses, so that the host can tell
// from the key code alone which run a key came from.
// None of the codes is a modifier's, so that keys typed through XTEST change no state.
struct padcase {
        const char *name;
        bool defaults; // tarvik runs without key options: codes are then its defaults
        bool xtest;    // keys typed through XTEST instead of sent to the focus window
        keycodes codes;
};

inline constexpr padcase cases[] = {
    {"session", true, false, {98, 104, 100, 102, {10, 11, 12, 13, 14, 15, 16, 17}}},
    {"session_xtest", false, true, {111, 116, 113, 114, {24, 25, 26, 27, 28, 29, 30, 31}}},
    {"unplug", false, false, {81, 89, 79, 87, {38, 39, 40, 41, 42, 43, 44, 45}}},
    {"overflow", false, false, {80, 88, 83, 85, {52, 53, 54, 55, 56, 57, 58, 59}}},
};
constexpr int ncases = static_cast<int>(std::size(cases));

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
        if (c.xtest)
                args.push_back("-xtest");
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
