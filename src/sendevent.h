// SPDX-License-Identifier: MIT
// The key sender: one key event, sent to the focus window, typed through XTEST, or typed on the
// virtual keyboard of -uinput.
#ifndef TARVIK_SENDEVENT_H
#define TARVIK_SENDEVENT_H

#include <X11/Xlib.h>

// The one connection to the X server, opened and closed by main; none with -uinput.
extern Display *mydisp;

// How keys leave, chosen once by the command line: -xtest types them through the XTEST
// extension, -uinput on the virtual keyboard; neither sends them to the focus window.
extern int xtest;
extern int uinput;

// The virtual keyboard takes X key codes of the evdev map, the kernel's code plus 8.
constexpr int evdev_offset = 8;
constexpr int uinput_lowest = 1 + evdev_offset;
constexpr int uinput_highest = 255;

// The first error of a key that could not leave (an errno value), 0 while there is none.
extern int senderror;

// Sent events carry the modifiers held in their state, as the server's own do: which keys are
// modifiers, and of which mask, is read from the server's map once, at start-up.
void readmodifiers();

// Sends a KeyPress or KeyRelease of keycode the chosen way. Returns 0, or -1 when the key
// could not leave (senderror says why).
int sendevent(int kind, int keycode);

// The virtual keyboard: made (0, or exit status 2 with the message printed with name),
// typed on as sendevent is, unmade.
int makekeyboard(const char *name);
int typekey(int kind, int keycode);
void unmakekeyboard();

#endif
