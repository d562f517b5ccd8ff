// SPDX-License-Identifier: MIT
// What the parts of tarvik share: the settings, written only at start-up, and the state of the
// translation, with the functions that each file gives the others.
#ifndef TARVIK_TARVIK_H
#define TARVIK_TARVIK_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <linux/input-event-codes.h>
#include <linux/joystick.h>

constexpr unsigned nnumbers = 256; // a record's number is one byte: axes and buttons 0 to 255
constexpr int nbuttons = 16;       // the buttons that have keys by default, -buttons' slots
constexpr int ndirections = 4;
constexpr int nsides = 2;     // an axis below and above its dead zone
constexpr int nchordkeys = 8; // the keys one control may hold together, as Control_L+Alt_L+x
constexpr int nmousebuttons = BTN_EXTRA - BTN_LEFT + 1; // left, right, middle, side, extra

// What one control types: its keys, pressed in order and released in reverse; none when count
// is 0. A key given by name has its keysym in sym and its code 0 until the output's map gives
// it one. A key of the mouse has its kind: a button, whose code is its BTN_ code, or a step of
// the wheel, whose code is the step's. word is the word that gave the keys, null while the
// control has its default.
enum keykind : uint8_t { kind_key, kind_button, kind_wheel };
enum wheelstep { step_up, step_down, step_left, step_right };
struct chord {
        int count;
        int keycode[nchordkeys];
        uint32_t sym[nchordkeys];
        keykind kind[nchordkeys];
        const char *word;
};

// Settings: the defaults, then the command line; read-only once the loop runs.
// The keys of each axis's two sides, below and above the dead zone. The stick's two are the
// directions; a direction left to its default is the arrow key of the output's map, filled in
// at start-up.
extern chord keycode_axis[nnumbers][nsides];
extern chord &keycode_up;
extern chord &keycode_down;
extern chord &keycode_left;
extern chord &keycode_right;
extern chord keycode_button[nnumbers]; // 1 to 0, then Q to Y, for the first sixteen
extern bool axis_own[nnumbers];        // -axis gave it keys of its own: no D-pad's
extern bool button_own[nnumbers];      // -button gave it its keys: no D-pad's, and tracked
extern const char *devicefilename;
extern const char *devicegiven; // as the command line gave it, for the messages of the device
extern int useevdev;            // -evdev: read the pad's event device
extern int grab;                // -grab: and take it for tarvik alone
extern const char *displayname;
extern int verbose;
extern int turbo;
extern int dpad;     // -dpad: the D-pad pushes the four directions too
extern int deadzone; // |value| up to this counts as centred
extern int show;     // -show: print each record with its control's name, type nothing
// The axes of the mouse, each in a slot: the pointer across and up and down, the wheel across
// and up and down (-pointer H V, -wheel H V). axis_motion says which slot an axis moves, or
// noslot while it types keys; whichever option named it last decided. The speeds at a full
// push, in counts and in notches a second, and the curve that the speed grows along.
enum motionslot { pointer_across, pointer_updown, wheel_across, wheel_updown, nslots };
constexpr signed char noslot = -1;
extern signed char axis_motion[nnumbers];
extern int speed;
extern int wheelspeed;
extern double curve;

// How the keys leave: sent to the focus window, typed through XTEST, or on the virtual
// keyboard of -uinput.
enum mode { mode_sent, mode_xtest, mode_uinput };
extern int outputmode;

// The stick's axes, whose sides are the directions: axis 1 up and down, axis 0 left and right.
constexpr unsigned axis_horizontal = 0;
constexpr unsigned axis_vertical = 1;
constexpr int side_low = 0;
constexpr int side_high = 1;

// The four directions, as the D-pad's buttons push them.
enum side { side_up, side_down, side_left, side_right };

// What the translation holds pressed, so that each key is pressed and released exactly once.
// A direction's key is held while any of its sources (the stick, the D-pad) pushes that way:
// its flag has a bit for each source that does, 0 when the key is released.
struct inputstate {
        int up_held;
        int down_held;
        int left_held;
        int right_held;
        int side_held[nnumbers][nsides]; // the other axes' sides, for those of -axis
        int button_state[nnumbers];      // low byte of the last value seen, 0 = released
        bool button_holds[nnumbers];     // its keys are down for it: not after a turbo keystroke
        int16_t axis2_value;
        // The motion of each slot a report, from the last value of its axis (0 at rest), and
        // the fraction of a count carried to the next; the wheels' fine steps towards their
        // next whole notch. moving: some slot moves.
        double rate[nslots];
        double carried[nslots];
        int notchhires[nslots - wheel_across];
        bool moving;
        // How many controls hold each key down. The X protocol carries a key code in one byte,
        // so that is what tells keys apart. The same of each mouse button.
        int keyholders[nnumbers];
        int buttonholders[nmousebuttons];
};

// Words as keys. readkey: any key, combination or none; false, keys untouched, for a word that
// is none of these. readownkey: the same but code 0, refused where a key is given to a control
// of its own. readdirection: as that, or else a number read as atoi reads it, but 0. iscodezero:
// the word 0, which keeps a slot of -buttons as it is. readnumber: atoi's reading, saturated.
bool readkey(const char *word, chord *keys);
bool readownkey(const char *word, chord *keys);
bool readdirection(const char *word, chord *keys);
bool iscodezero(const chord &k);
int readnumber(const char *word);

// Words of the command line or of a profile, and where each stood: the file and its line (no
// file: the command line). The pad's own profile, chosen by the device, cannot name one.
struct wordlist {
        char **words;
        int count;
        char *file;
        int *lines;
        bool pad;
        char *text; // of a file: what was read, which the words point into
};

// Profiles. findpadprofile: the profile of the device's pad, or failing that default.conf, in
// the profile folder, into path; false if neither is there. findconfig: where -config's FILE
// is, into path. readprofile: path's words into w, with a copy of path; 0, an errno value, or
// nulbyte with the line of the first NUL byte in nulline, nothing kept. freeprofile: what w
// holds, given back.
constexpr int nulbyte = -1;
bool findpadprofile(const char *device, char *path, size_t size);
void findconfig(const char *given, char *path, size_t size);
int readprofile(const char *path, wordlist *w, int *nulline);
void freeprofile(wordlist *w);

// The command line: 0 when all was accepted, 1 for a bad value, 2 for a missing value or an
// unknown option, the message already printed; after 2 main prints usage. 3 when -version or
// -help printed what was asked: the run ends there, with status 0.
extern const char usage[];
int procargs(int argc, char **argv);

// The key codes of the keys given by name, and the directions' defaults, from the output's map;
// the display, if any, is open. Returns 0, or 1 with the message printed, using name.
int resolvekeys(const char *name);

// Every key code in use must be one the output takes: 0, or 1 with the message printed, using
// name, that one is outside whose range from low to high.
int checkkeys(const char *name, int low, int high, const char *whose);

// Whether an axis moves the pointer or the wheel, or a key of the mouse is given to any
// control: the output then needs a mouse.
bool usesmouse();

// The translation: what each record number moves, from the settings and the D-pad, set once
// the device is open; one record into key events; the releases when the input ends.
void maketable();
void translate(inputstate *s, unsigned type, unsigned number, int16_t value);
void releaseall(inputstate *s);

// The motion: an axis of a slot moved to value, or so reported in an initial-state record; the
// reports of the ticks that have come.
void moveslot(inputstate *s, int slot, int value);
void settleslot(inputstate *s, int slot, int value);
void movepointer(inputstate *s, int ticks);

// The device: opened (0, or 3 with the message printed, using name) as what it is, read one
// record at a time through in, closed.
struct source {
        int (*next)(js_event *e); // the next record into e: 1, or 0 when the input ended
        bool (*pending)();        // whether the next record is at hand without a wait
        void (*close)();
};
constexpr int type_button = JS_EVENT_BUTTON;
constexpr int type_axis = JS_EVENT_AXIS;
// The driver's records of the whole current state, sent on open and when it had to drop
// records for a reader that fell behind: they may release a key, never press one.
constexpr int type_init = JS_EVENT_INIT;
int opendevice(const char *name);
void closedevice();
extern int devicefd;
extern const source *in;
const source *openjoydev(); // the joystick device or a file of records, open as devicefd
// The event device open as devicefd: null with the message printed when it is no joystick or,
// with -grab, another program has it. eventnodeof: the event node of the same input device as
// a joystick node, into node; false with errno set when there is none.
const source *openevdev(const char *name);
bool eventnodeof(const char *path, char *node, size_t size);
extern const char *devicepath; // the node read, as -show names it

// The wait: the next record into e (got_record), the end of the input (got_end), or while
// moving, how many ticks of the motion have come since the last (more than 0). Once the
// device is open, catchstops makes a stop signal end the input as the end of the device does;
// stopsignal then says which came.
constexpr int got_end = -1;
constexpr int got_record = 0;
constexpr long reportperiod_ns = 4000000; // 250 reports a second of the motion
int waitnext(js_event *e, bool moving);
void catchstops();
extern volatile sig_atomic_t stopsignal;

// What the driver's maps say, read once the device is open: the evdev code of each axis and
// button number, and how many the pad has; axes is -1 when the device answers no map, as a
// file or a pipe does.
constexpr int nbuttoncodes = KEY_MAX - BTN_MISC + 1; // joydev's button map
constexpr int devicenamesize = 128;
extern int axes;
extern int buttons;
extern uint8_t axmap[ABS_CNT];
extern uint16_t btnmap[nbuttoncodes];
extern char devicename[devicenamesize];

// Where the D-pad is, found with -dpad from the maps: the numbers of the hat's two axes
// (nowhere: none), and the side that each button number pushes as a D-pad button (noside:
// none). finddpad returns 0, or -1 when the maps show no D-pad.
constexpr unsigned nowhere = nnumbers;
constexpr signed char noside = -1;
extern unsigned hat_horizontal;
extern unsigned hat_vertical;
extern signed char dpadside[nnumbers];
int finddpad();

// -show: the device's line and those of the profiles read, then one line per record.
extern wordlist *profilesread;
extern int nprofilesread;
void showdevice();
void showrecord(unsigned type, unsigned number, int16_t value);

#endif
