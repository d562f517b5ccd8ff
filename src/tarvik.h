// SPDX-License-Identifier: MIT
// What the parts of tarvik share: the settings, written only at start-up, and the state of the
// translation, with the functions that each file gives the others.
#ifndef TARVIK_TARVIK_H
#define TARVIK_TARVIK_H

#include <csignal>
#include <cstdint>

constexpr int nbuttons = 16;
constexpr int ndirections = 4;

// Settings: the defaults, then the command line; read-only once the loop runs.
// A direction left at 0 is the arrow key of the output's map, filled in at start-up.
extern int keycode_up;
extern int keycode_down;
extern int keycode_left;
extern int keycode_right;
extern int keycode_button[nbuttons];
// A key given by name: its keysym and the word that named it, looked up in the output's map at
// start-up, which sets its key code; sym 0 where the key is given by its code.
struct keyname {
        uint32_t sym;
        const char *word;
};
extern keyname keyname_up;
extern keyname keyname_down;
extern keyname keyname_left;
extern keyname keyname_right;
extern keyname keyname_button[nbuttons];
extern const char *devicefilename;
extern const char *displayname;
extern int verbose;
extern int turbo;
extern int dpad; // -dpad: the D-pad pushes the four directions too

// The four sides a direction key stands for, in the order of the held flags below.
enum side { side_up, side_down, side_left, side_right };

// What the translation holds pressed, so that each key is pressed and released exactly once.
// A direction's key is held while any of its sources (the stick, the D-pad) pushes that way:
// its flag has a bit for each source that does, 0 when the key is released.
struct inputstate {
        int up_held;
        int down_held;
        int left_held;
        int right_held;
        int button_state[nbuttons]; // low byte of the last value seen, 0 = released
        int16_t axis2_value;
};

// The command line: 0 when all was accepted, 1 for a bad value, 2 for a missing value or an
// unknown option, the message already printed; after 2 main prints usage. 3 when -version
// printed the version: the run ends there, with status 0.
extern const char usage[];
int procargs(int argc, char **argv);

// The key codes of the keys given by name, and the directions' defaults, from the output's map;
// the display, if any, is open. Returns 0, or 1 with the message printed, using name.
int resolvekeys(const char *name);

// The translation of one record into key events, and the releases when the input ends.
void translate(inputstate *s, unsigned type, unsigned number, int16_t value);
void releaseall(inputstate *s);

// The device: opened (its descriptor, or -1), read one whole record at a time (the bytes
// read; fewer than recordsize when the input ended), closed. Once it is open, a stop signal
// ends the input as the end of the device does; stopsignal then says which came.
constexpr int recordsize = 8;
int opendevice();
int readrecord(unsigned char *record);
void closedevice();
extern volatile sig_atomic_t stopsignal;

// Where the D-pad is, found with -dpad once the device is open, from the driver's maps:
// the numbers of the hat's two axes (nowhere: none), and the side that each button number
// pushes as a D-pad button (noside: none). finddpad returns 0, or -1 when the maps show no
// D-pad.
constexpr unsigned nnumbers = 256; // a record's number is one byte
constexpr unsigned nowhere = nnumbers;
constexpr signed char noside = -1;
extern unsigned hat_horizontal;
extern unsigned hat_vertical;
extern signed char dpadside[nnumbers];
int finddpad();

#endif
