// SPDX-License-Identifier: MIT
// Where the keys, the mouse buttons and the motion go: an output per way of typing, the one of
// the command line chosen once at start-up, so that the translation never asks which it is.
#ifndef TARVIK_OUTPUT_H
#define TARVIK_OUTPUT_H

#include <X11/Xlib.h>

// One report of the mouse: pointer counts (right and down are positive), and the wheels in
// 120ths of a notch (right and up are positive) with the whole notches that this report
// completes, for outputs that have no finer steps.
enum wheel { wheel_horizontal, wheel_vertical, nwheels };
struct movement {
        int x;
        int y;
        int hires[nwheels];
        int notches[nwheels];
};
constexpr int hirespernotch = 120; // as the kernel's high-resolution wheels count

struct sender {
        // Makes it ready: the display opened or the virtual devices made, the keys' names
        // looked up and every key code checked. 0, or the exit status with the message printed,
        // which begins with name.
        int (*open)(const char *name);
        void (*key)(int kind, int keycode); // KeyPress or KeyRelease of an X key code
        void (*button)(int kind, int code); // the same of a mouse button, BTN_LEFT and on
        void (*move)(const movement &m);
        void (*close)();
};

// The three: sent to the focus window, typed through XTEST, typed on the kernel's virtual
// devices. The translation's events go to out.
extern const sender viasend;
extern const sender viaxtest;
extern const sender viauinput;
extern const sender *out;

// The first error of an event that could not leave (an errno value), 0 while there is none,
// and what could not be done, as "type on the virtual keyboard"; the run then ends.
extern int senderror;
extern const char *sendfailure;

// The one connection to the X server of the sent events and XTEST; none with -uinput.
extern Display *mydisp;

// Sends a KeyPress or KeyRelease of keycode to the focus window.
int sendevent(int kind, int keycode);

// Where -uinput makes its devices.
constexpr char uinputpath[] = "/dev/uinput";

// The virtual keyboard takes X key codes of the evdev map, the kernel's code plus 8.
constexpr int evdev_offset = 8;
constexpr int uinput_lowest = 1 + evdev_offset;
constexpr int uinput_highest = 255;

#endif
