// The key sender: one synthetic key event for whichever window has the input focus.
#ifndef TARVIK_SENDEVENT_H
#define TARVIK_SENDEVENT_H

#include <X11/Xlib.h>

// The one connection to the X server, opened and closed by main.
extern Display *mydisp;

// Sends a KeyPress or KeyRelease of keycode to the current focus window. Returns 0.
int sendevent(int kind, int keycode);

#endif
