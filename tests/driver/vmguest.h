// SPDX-License-Identifier: MIT
// What every VM's side of the tests does alike: report lines on the console, wait on the clock
// for what the system does, start and watch processes through /proc, and make input devices
// through uinput that joydev turns into joysticks and that tarvik's keyboards sit beside.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <linux/input.h>
#include <map>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace guest
{

// Every report line starts with this and a space: the VM's marker, and the case it is about.
extern std::string prefix;
// Whether a failure was reported since it was last cleared.
extern bool failed;
// How long each wait holds out, and how often it looks.
extern int waitlimit_ms;
extern int pollstep_us;

constexpr int status_signalled = 128; // as the shell reports an end by a signal
constexpr char keyboardname[] = "tarvik virtual keyboard";
constexpr char mousename[] = "tarvik virtual mouse";

// One line on the console, after the prefix.
void say(const std::string &line);
// A line of a kind, as "error" or "info", and its text.
void report(const std::string &kind, const std::string &text = "");
// The host fails the case on any such line; the run goes on, so that one fault shows them all.
void fail(const std::string &what);
void syserror(const std::string &what);

// A file's text, empty if it cannot be read; or whether it could be.
std::string readfile(const std::string &path);
bool readfile(const std::string &path, std::string &text);
std::vector<std::string> linesof(const std::string &path);
std::string firstline(const std::string &text);
bool writeall(int fd, const char *bytes, ssize_t size);

double now();

// Polls observable state in short steps; false if it did not hold within the limit, counted on
// the clock: looking can take longer than the steps in between under TCG.
template <class F> bool waituntil(F holds)
{
        double deadline = now() + waitlimit_ms / 1000.0;
        while (now() < deadline) {
                if (holds())
                        return true;
                usleep(pollstep_us);
        }
        return holds();
}

// A process as /proc shows it: a file of its directory, a count of its io file (such as
// "rchar:", what read() and the like brought it, or "syscw:", its write calls), -1 if none.
std::string proc(pid_t pid, const char *what);
long iocount(pid_t pid, const char *field);
// Its state letter: S asleep, T stopped, Z a zombie, ? gone.
char state(pid_t pid);
// Ended: a zombie, or gone, as a traced process is once its tracer has reaped it.
bool over(pid_t pid);
// Reaped here if it has ended, with its status as the shell would give it.
bool ended(pid_t pid, int &status);
// Asleep in a read of the file at path (its system call and first argument say so); in an open.
bool blockedinread(pid_t pid, const std::string &path);
bool blockedinopen(pid_t pid);
// Whether it has the file at path open, the file there still or gone.
bool holds(pid_t pid, const std::string &path);
// The processes whose command name is name; the newest of them, -1 if none.
std::vector<pid_t> processes(const char *name);
pid_t findprocess(const char *name);

// A program started here: reaped once, its status kept.
struct child {
        std::string name;
        pid_t pid = -1;
        bool done = false;
        int status = -1;
};
bool over(child &c);
// Starts argv[0], found on PATH, with its output in out and its errors in err (out if empty);
// the environment is the guest's own with the entries of env added.
child spawn(const std::vector<std::string> &argv, const std::string &out,
            const std::string &err = "", const std::vector<std::string> &env = {});
// Waits for the end of c, sending it sig first unless sig is 0; kills it if it does not end.
bool finish(child &c, int sig = 0);
// Runs a program to its end; false, saying why, unless it ended with status 0.
bool runtoend(const std::vector<std::string> &argv, const std::string &out);

// An input device as made through uinput: its controls and what it says of itself.
struct absaxis {
        int code;
        int minimum;
        int maximum;
        int fuzz = 0;
        int flat = 0;
        int rest = 0;
};
struct device {
        const char *name;
        std::vector<absaxis> axes;
        std::vector<int> buttons;
        uint16_t bus = BUS_VIRTUAL;
        uint16_t vendor = 0;
        uint16_t product = 0;
        bool accelerometer = false; // INPUT_PROP_ACCELEROMETER, as today's drivers set it
};

// The tests' own pad: eight buttons, which joydev numbers 0 to 7, and four axes, whose values
// it passes as they are, having no flat and no fuzz.
constexpr int padbuttons = 8;
constexpr int padaxes = 4;
constexpr int padrange = 32767;
extern const int padaxiscodes[padaxes];
extern const device testpad;
// A laptop's accelerometer as older drivers present it, three axes and nothing else: joydev
// makes a joystick node of it too.
extern const device accelerometer;
// Two gamepads with the capabilities their kernel drivers give them: xpad's Xbox 360 pad, whose
// D-pad is a hat, and hid-sony's PlayStation 3 pad, whose D-pad is four buttons: xpad's
// sticks from -32768 to 32767 with a flat of 128 and a fuzz of 16, its triggers and
// hid-input's axes from 0 to 255, the latter with a flat of 15, the hat from -1 to 1.
extern const device xboxpad;
extern const device ps3pad;
constexpr int hatleft = -1, hatright = 1; // and up, down on ABS_HAT0Y
constexpr int xpadstick = 32767, xpadfuzz = 16, xpadflat = 128, xpadtrigger = 255;
constexpr int hidmax = 255, hidflat = 15, hidcentre = 128; // hid-input's 8-bit axes

struct pad {
        int fd = -1;
        std::string name;
        std::string input; // the input device: input5
        std::string js;    // the joystick device joydev made of it, /dev/input/js0; empty if none
        std::string event; // its event device, /dev/input/event3, which devtmpfs may not have yet
        std::map<std::pair<int, int>, int> values; // the last value of each control
};

// Makes the device; makepad also waits for joydev's node, failing without one.
bool makedevice(pad &p, const device &d);
bool makepad(pad &p, const device &d = testpad);
void unplug(pad &p);

// One change of a control, by its evdev type and code.
struct control {
        int type;
        int code;
        int value;
};
inline control absolute(int code, int value)
{
        return {EV_ABS, code, value};
}
inline control key(int code, bool down)
{
        return {EV_KEY, code, down ? 1 : 0};
}
// The test pad's controls by joydev's numbers.
inline control axis(int number, int value)
{
        return absolute(padaxiscodes[number], value);
}
inline control button(int number, bool down)
{
        return key(BTN_GAMEPAD + number, down);
}
// Writes the changes as one frame of the pad; returns how many joystick records they bring:
// joydev makes one of every value that changed.
int frame(pad &p, std::initializer_list<control> changes);

// One joystick record, struct js_event, as tarvik reads it from a file or a FIFO.
std::string jsrecord(uint32_t time, int16_t value, uint8_t type, uint8_t number);

// tarvik's virtual keyboards, or the devices of another name, as its virtual mice: each input
// device of that name and its event node.
struct virtualkeyboard {
        std::string input; // input5
        std::string node;  // /dev/input/event3
};
std::vector<virtualkeyboard> keyboards(const char *name = keyboardname);
// The keys the kernel holds down on an event node, which every reader of it follows, as codes
// each after a space.
bool keysheld(int fd, std::string &held);
// Makes the calling process one that runs before the others whenever it has something to do,
// on the VM's one CPU.
bool runfirst();

} // namespace guest
