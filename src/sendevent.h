// The key sender: one synthetic key event for whichever window has the input focus.
#ifndef TARVIK_SENDEVENT_H
#define TARVIK_SENDEVENT_H

#include <X11/Xlib.h>

// The one connection to the X server, opened and closed by main.
extern Display *mydisp;

// Set by -xtest: keys go through the XTEST extension, typed as by the server's own keyboard,
// rather than as events sent to the focus window.
extern int xtest;

// Sends a KeyPress or KeyRelease of keycode to the current focus window, or types it
// through XTEST. Returns 0.
int sendevent(int kind, int keycode);

#endif
