// SPDX-License-Identifier: MIT
// What the guest and the host of the event device's test share: the console lines the guest
// reports on, the streams it plays and the runs of tarvik that read each, the ends of a grab,
// the refusals, and the boot of the bursts.
#pragma once

#include <iterator>
#include <linux/input-event-codes.h>

namespace evdevvm
{

// Every line the guest reports starts so; kernel messages and tarvik's own lines do not.
constexpr const char marker[] = "tarvik-evdev:";

// What a run reads: the pad's joystick node, its event node, or a link to either in a
// /dev/input/by-id of the guest's own, named as udev names them.
enum class node { js, jslink, event, eventlink };

// One run of tarvik on a stream: -uinput -verbose, its keyboard read by a reader of its own,
// or -show; with -evdev or without.
struct variant {
        const char *name;
        node device;
        bool evdev;
        bool show;
};
inline constexpr variant variants[] = {
    {"js", node::js, false, false},
    {"evdev", node::js, true, false},
    {"jslink", node::jslink, true, false},
    {"event", node::event, false, false},
    {"eventlink", node::eventlink, false, false},
    {"showjs", node::js, false, true},
    {"showevdev", node::js, true, true},
    {"showevent", node::event, false, true},
    {"showeventlink", node::eventlink, false, true},
};
constexpr int nvariants = static_cast<int>(std::size(variants));
// The variants a stream of few runs has: the joystick node and -evdev, each typing and shown.
constexpr bool few(const variant &v)
{
        return v.device == node::js;
}

// The streams: each played once on a pad that every run of it reads at the same time. same:
// the runs must type the same keys and print the same lines; otherwise (a drop, which joydev
// and libevdev each mend in their own way) the host says what each must type.
struct stream {
        const char *name;
        const char *options; // for every run of it, words apart
        bool same;
        bool all; // every variant, or few() alone
};
inline constexpr stream streams[] = {
    // The test pad: the driver test's session, axis 2 given keys and held off centre as the
    // runs start, button 5 held then too; unplugged with the stick down-left and button 2 held.
    {"testpad", "-axis 2 none a", true, true},
    // The Xbox 360 pad as xpad makes it, every axis with keys and the hat the D-pad; unplugged
    // with the hat right, the right stick down, the right trigger and B held.
    {"xbox", "-dpad -axis 2 none z -axis 5 none x -axis 3 a d -axis 4 w s", true, false},
    // The PlayStation 3 pad as hid-sony makes it, its D-pad four buttons; its up held as the
    // runs start; unplugged with the D-pad left held.
    {"ps3", "-dpad", true, false},
    // A flight stick of odd ranges and flats, buttons on both sides of BTN_JOYSTICK and a
    // keyboard's key; the values of the host test's hand-worked correction.
    {"flight", "-axis 2 none t -axis 3 q e -axis 4 r f -axis 5 g h -axis 6 j k -axis 7 u i", true,
     true},
    // The test pad with button 0 held, then while every run is stopped more than any queue
    // holds: button 0 let go of, button 3 pressed and held; then axis 3 moved, which types
    // nothing, and button 1 pressed and let go of.
    {"overflow", "", false, false},
};
constexpr int nstreams = static_cast<int>(std::size(streams));

// The test pad's buttons as the overflow stream presses them.
constexpr int overflowheld = 0;    // held before the drop, let go of during it
constexpr int overflowpressed = 3; // pressed during the drop and held
constexpr int overflowafter = 1;   // pressed and let go of after it

// How a tarvik -grab ends, each in a case of its own: while it runs, a second one is refused.
inline constexpr const char *grabends[] = {"sigterm", "kill", "unplug"};

// The command lines refused with one line and status 3, after "tarvik", words apart: JS and
// EVENT stand for the pad's nodes, KEYBOARD for the event node of tarvik's own virtual
// keyboard, EVENTNAME and KEYBOARDNAME for their names alone, as -device takes them, and FILE
// for a file of records. What holds a grab of the pad meanwhile, and the line, which names the
// device as given.
enum class holder { none, guest, tarvik };
struct refusal {
        const char *name;
        const char *args;
        holder grabbedby;
        const char *line;
};
inline constexpr refusal refusals[] = {
    {"keyboard", "-uinput -device KEYBOARDNAME", holder::none,
     "tarvik: KEYBOARDNAME is no joystick: no axis and no joystick button"},
    {"keyboard_evdev", "-show -evdev -device KEYBOARD", holder::none,
     "tarvik: KEYBOARD is no joystick: no axis and no joystick button"},
    {"file_evdev", "-show -evdev -device FILE", holder::none,
     "tarvik: FILE has no event device: No such device"},
    {"grabbed_by_tarvik", "-uinput -grab -device JS", holder::tarvik,
     "tarvik: JS is taken by another program (grabbed)"},
    {"grabbed_by_tarvik_event", "-uinput -grab -device EVENTNAME", holder::tarvik,
     "tarvik: EVENTNAME is taken by another program (grabbed)"},
    {"grabbed_by_another", "-uinput -grab -device JS", holder::guest,
     "tarvik: JS is taken by another program (grabbed)"},
};

// A boot of its own, with two CPUs, the pad's writer on one and two tarvik -uinput on the
// other, one reading the joystick device and one -evdev: each burst is one write of the stick
// pushed left and right in turn, far more than any queue holds, with the button pressed at its
// start and let go of half-way, and ends at the centre. Its kernel's command line says so.
constexpr const char burstsboot[] = "tarvik.play=bursts";
constexpr int burstcpus = 2;
constexpr int bursts = 30;
constexpr int burstrecords = 20000;
constexpr int burstbutton = 2;   // held in each burst, its key KEY_3
constexpr int laterbutton = 5;   // pressed and let go of after the bursts, its key KEY_6
constexpr int burstpush = 25000; // past tarvik's dead zone either way

// The benchmark's stream, in the same boot as the streams: each record one key event.
constexpr int benchrecords = 2000;
constexpr int benchrounds = 7;

} // namespace evdevvm
