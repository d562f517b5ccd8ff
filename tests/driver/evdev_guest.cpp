// SPDX-License-Identifier: MIT
// The VM's side of the event device's test, run by its init: pads made through uinput, each read
// at the same time by tarvik through its joystick device and through its event device (-evdev,
// the event node given, links to either), each run typing on a virtual keyboard of its own that
// a reader watches, or printing -show; tarvik -grab and what the pad's other readers see; the
// refusals; the benchmark of -evdev against the joystick device; in a boot of its own with two
// CPUs, the bursts. Reports on the console.
#include "evdev_cases.h"

#include "vmguest.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <linux/input.h>
#include <linux/joystick.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace guest;
using evdevvm::node;

static constexpr int evdevwait_ms = 30000;
static constexpr int readerbatch = 64; // events per read
static constexpr int pushed = 25000;   // well past tarvik's dead zone
static constexpr int deadzone = 100;   // tarvik's: |value| up to this is centred
// Frames written between the waits for every run to read them: fewer records than joydev's
// queue holds (64) and fewer events than evdev's buffer does (128 for the test pad).
static constexpr int chunk = 16;
// Frames of two events (an axis and its SYN_REPORT), a hundred after each change of a button
// among them: more than joydev's queue and evdev's buffer hold.
static constexpr int overflowmoves = 300;
static constexpr long eventsize = sizeof(input_event);
static const char byid[] = "/dev/input/by-id";
static const char recordsfile[] = "/tmp/records";

static void sayas(const std::string &name)
{
        prefix = std::string(evdevvm::marker) + " " + name;
}

static std::string str(long n)
{
        return std::to_string(n);
}

static std::vector<std::string> wordsof(const std::string &text)
{
        std::istringstream in(text);
        std::vector<std::string> words;
        for (std::string w; in >> w;)
                words.push_back(w);
        return words;
}

// The bytes a process has read, its own CPU time in nanoseconds, its write calls.
static long rchar(pid_t pid)
{
        return iocount(pid, "rchar:");
}
static long cputime(pid_t pid)
{
        return strtol(proc(pid, "schedstat").c_str(), nullptr, 10);
}
static long syscw(pid_t pid)
{
        return iocount(pid, "syscw:");
}

// One tarvik on a stream, the node it reads, and with -uinput its keyboard and the reader of it.
struct run {
        const evdevvm::variant *v = nullptr;
        std::string name;   // STREAM/VARIANT, the name of its reports
        std::string device; // -device as given
        std::string node;   // the node it reads
        child tarvik;
        std::string out, err; // its standard output and error
        std::string keyboard; // its virtual keyboard's event node
        pid_t reader = -1;
        bool counting = false; // the reader counts the keys, as for the benchmark, or keeps them
        long readerbase = 0;
        bool unread = false; // no reader: the keyboard open to ask what keys it holds
        int keyboardfd = -1;
};

// The pad and every run on it.
struct stage {
        pad p;
        std::vector<run> runs;
        int unsettled = 0;   // frames written since every run last waited for the pad
        bool broken = false; // a run ended or hung: nothing more is waited for
};

// The reader of a keyboard: every event kept, reported once the keyboard has gone; or counted.
[[noreturn]] static void readevents(int fd, bool counting)
{
        std::vector<input_event> got;
        long keys = 0, drops = 0;
        static input_event ev[readerbatch];
        std::string how;
        for (;;) {
                ssize_t n = read(fd, ev, sizeof ev);
                if (n < 0 && errno == EINTR)
                        continue;
                if (n <= 0) {
                        how = n == 0 ? "eof" : strerrorname_np(errno);
                        break;
                }
                for (size_t i = 0; i < n / sizeof *ev; i++) {
                        keys += ev[i].type == EV_KEY && ev[i].value != 2;
                        drops += ev[i].type == EV_SYN && ev[i].code == SYN_DROPPED;
                        if (!counting)
                                got.push_back(ev[i]);
                }
        }
        for (const input_event &e : got)
                report("event", str(e.type) + " " + str(e.code) + " " + str(e.value));
        if (counting)
                report("drained", str(keys) + " " + str(drops));
        report("reader", how);
        _exit(0);
}

static std::set<std::string> keyboardnodes()
{
        std::set<std::string> nodes;
        for (const virtualkeyboard &k : keyboards())
                nodes.insert(k.node);
        return nodes;
}

// The reader of the one keyboard that is new since before, waiting before the pad plays.
static bool startreader(run &r, const pad &p, const std::set<std::string> &before)
{
        std::vector<std::string> made;
        for (const std::string &k : keyboardnodes()) {
                if (!before.count(k))
                        made.push_back(k);
        }
        if (made.size() != 1) {
                fail(r.name + ": " + str(static_cast<long>(made.size())) +
                     " new virtual keyboards, not one");
                return false;
        }
        r.keyboard = made[0];
        struct stat st;
        int fd = -1;
        if (!waituntil([&] { return stat(r.keyboard.c_str(), &st) == 0; }) ||
            (fd = open(r.keyboard.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
                syserror(r.name + ": cannot open " + r.keyboard);
                return false;
        }
        if (r.unread) {
                r.keyboardfd = fd;
                return true;
        }
        r.reader = fork();
        if (r.reader == 0) {
                close(p.fd);
                sayas(r.name);
                if (!runfirst())
                        syserror("the reader cannot run first");
                readevents(fd, r.counting);
        }
        close(fd);
        if (r.reader < 0) {
                syserror(r.name + ": cannot start the reader");
                return false;
        }
        if (!waituntil([&] { return blockedinread(r.reader, r.keyboard); })) {
                fail(r.name + ": the reader never waited in a read of " + r.keyboard);
                return false;
        }
        r.readerbase = rchar(r.reader);
        return true;
}

// Starts the run with the options given and waits until it waits for the pad: it has taken
// the pad's state by then, and any keyboard is made.
static bool startrun(run &r, const pad &p, const std::string &options, bool verbose = true)
{
        std::vector<std::string> argv = {"tarvik", "-device", r.device};
        if (r.v->evdev)
                argv.push_back("-evdev");
        if (r.v->show)
                argv.push_back("-show");
        else
                argv.push_back("-uinput");
        if (verbose && !r.v->show)
                argv.push_back("-verbose");
        for (const std::string &w : wordsof(options))
                argv.push_back(w);
        static int runs;
        r.out = "/tmp/out-" + str(++runs);
        r.err = r.out + "-err";
        std::set<std::string> before = keyboardnodes();
        r.tarvik = spawn(argv, r.out, r.err);
        if (r.tarvik.pid < 0)
                return false;
        if (!waituntil([&] { return over(r.tarvik) || blockedinread(r.tarvik.pid, r.node); }) ||
            over(r.tarvik)) {
                fail(r.name + ": tarvik never waited in a read of " + r.node + ": " +
                     firstline(readfile(r.err)));
                return false;
        }
        return r.v->show || startreader(r, p, before);
}

// Waits until every run waits for the pad again, each reader for its keyboard: all that was
// written has been read and typed.
static bool settle(stage &s)
{
        s.unsettled = 0;
        if (s.broken)
                return false;
        auto waiting = [](run &r) {
                return !over(r.tarvik) && blockedinread(r.tarvik.pid, r.node) &&
                       (r.reader < 0 || blockedinread(r.reader, r.keyboard));
        };
        if (waituntil([&] { return std::all_of(s.runs.begin(), s.runs.end(), waiting); }))
                return true;
        for (run &r : s.runs) {
                if (over(r.tarvik))
                        fail(r.name + " ended with status " + str(r.tarvik.status) +
                             " while the pad was there: " + firstline(readfile(r.err)));
                else if (!waiting(r))
                        fail(r.name + " did not wait for the pad again");
        }
        s.broken = true;
        return false;
}

// One frame of the pad, waited for with those before it once there are enough of them.
static void move(stage &s, std::initializer_list<control> changes)
{
        frame(s.p, changes);
        if (++s.unsettled >= chunk)
                settle(s);
}

static void waitreader(run &r)
{
        int status;
        if (r.reader > 0 && !waituntil([&] { return ended(r.reader, status); })) {
                fail(r.name + ": the reader did not see the keyboard go");
                kill(r.reader, SIGKILL);
                waitpid(r.reader, nullptr, 0);
        }
        r.reader = -1;
}

// Each run's end once the pad has gone or it was stopped: its status, what it printed on its
// standard output and error; its reader's events come as the reader ends.
static void reportends(stage &s)
{
        for (run &r : s.runs) {
                if (r.tarvik.pid > 0)
                        finish(r.tarvik);
                waitreader(r);
                if (r.keyboardfd >= 0)
                        close(r.keyboardfd);
                sayas(r.name);
                report("status", str(r.tarvik.status));
                for (const std::string &line : linesof(r.out))
                        report("line", line);
                for (const std::string &line : linesof(r.err))
                        report("stderr", line);
                unlink(r.out.c_str());
                unlink(r.err.c_str());
        }
}

// The end of a stream: once all is read, how many events each reader and how many lines each
// run had by then, then the pad unplugged with what it holds.
static void endstage(stage &s)
{
        if (settle(s)) {
                for (run &r : s.runs) {
                        long events =
                            r.reader > 0 ? (rchar(r.reader) - r.readerbase) / eventsize : -1;
                        sayas(r.name);
                        report("mark", str(events) + " " + str(linesof(r.out).size()));
                }
        }
        unplug(s.p);
        reportends(s);
}

// The pad's event node, once devtmpfs has made it.
static bool eventnode(const pad &p)
{
        struct stat st;
        if (p.event.empty() || !waituntil([&] { return stat(p.event.c_str(), &st) == 0; })) {
                fail("evdev made no event device of " + p.name);
                return false;
        }
        return true;
}

// The links udev would make in /dev/input/by-id, relative as udev's are.
static std::string linkof(const pad &p, const char *kind)
{
        std::string name = p.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return std::string(byid) + "/virtual-" + name + "-" + kind;
}
static bool makelinks(const pad &p)
{
        std::string js = "../" + p.js.substr(p.js.rfind('/') + 1);
        std::string ev = "../" + p.event.substr(p.event.rfind('/') + 1);
        if (symlink(js.c_str(), linkof(p, "joystick").c_str()) != 0 ||
            symlink(ev.c_str(), linkof(p, "event-joystick").c_str()) != 0) {
                syserror("cannot link to the pad's nodes in " + std::string(byid));
                return false;
        }
        return true;
}
static void removelinks(const pad &p)
{
        unlink(linkof(p, "joystick").c_str());
        unlink(linkof(p, "event-joystick").c_str());
}

// The plays: the frames of each stream, waited for as they go and before the unplug.
static void testpadheld(pad &p)
{
        frame(p, {axis(2, padrange), button(5, true)});
}
static void testpadplay(stage &s)
{
        // The driver test's session: both axes, a diagonal, the dead zone's edges.
        for (int a : {0, 1}) {
                move(s, {axis(a, pushed)});
                move(s, {axis(a, deadzone / 2)});
                move(s, {axis(a, -deadzone + 20)});
                move(s, {axis(a, -pushed)});
                move(s, {axis(a, 0)});
        }
        move(s, {axis(0, -pushed), axis(1, -pushed)});
        move(s, {axis(0, 0), axis(1, 0)});
        for (int v : {deadzone, -deadzone, deadzone + 1, -deadzone - 1, 0}) {
                move(s, {axis(0, v)});
                move(s, {axis(1, v)});
        }
        // Axis 2, held at the start, let back and pushed again; button 5, held at the start,
        // let go of; buttons across each other.
        move(s, {axis(2, 0)});
        move(s, {axis(2, padrange), axis(3, -padrange)});
        move(s, {axis(2, 0), axis(3, 0)});
        move(s, {button(5, false)});
        move(s, {button(0, true)});
        move(s, {button(3, true)});
        move(s, {button(0, false)});
        move(s, {button(3, false)});
        move(s, {button(7, true), button(6, true)});
        move(s, {button(7, false), button(6, false)});
        // Held at the unplug.
        move(s, {axis(0, -pushed), axis(1, pushed)});
        move(s, {button(2, true)});
}

static void xboxplay(stage &s)
{
        // The hat, the D-pad: each way, a swing over, a diagonal, with the stick both ways.
        for (int code : {ABS_HAT0Y, ABS_HAT0X}) {
                move(s, {absolute(code, hatleft)});
                move(s, {absolute(code, hatright)});
                move(s, {absolute(code, 0)});
        }
        move(s, {absolute(ABS_HAT0X, hatleft), absolute(ABS_HAT0Y, hatleft)});
        move(s, {absolute(ABS_HAT0X, 0), absolute(ABS_HAT0Y, 0)});
        move(s, {absolute(ABS_X, -pushed)});
        move(s, {absolute(ABS_HAT0X, hatleft)});
        move(s, {absolute(ABS_X, 0)});
        move(s, {absolute(ABS_HAT0X, 0)});
        // The triggers: half-way is joydev's centre, one more just past it.
        move(s, {absolute(ABS_Z, xpadtrigger / 2)});
        move(s, {absolute(ABS_Z, xpadtrigger / 2 + 1)});
        move(s, {absolute(ABS_Z, xpadtrigger)});
        move(s, {absolute(ABS_RZ, xpadtrigger)});
        move(s, {absolute(ABS_Z, 0)});
        move(s, {absolute(ABS_RZ, 0)});
        // The right stick, a swing over; both sticks at once; a move within the flat of 128,
        // which joydev reports as no change, and one past it.
        move(s, {absolute(ABS_RX, pushed)});
        move(s, {absolute(ABS_RY, -pushed)});
        move(s, {absolute(ABS_RX, -pushed)});
        move(s, {absolute(ABS_RX, 0), absolute(ABS_RY, 0)});
        move(s, {absolute(ABS_X, -pushed), absolute(ABS_RX, -pushed)});
        move(s, {absolute(ABS_X, 0), absolute(ABS_RX, 0)});
        move(s, {absolute(ABS_Y, 100)});
        move(s, {absolute(ABS_Y, 1000)});
        move(s, {absolute(ABS_Y, 0)});
        move(s, {key(BTN_A, true)});
        move(s, {key(BTN_A, false)});
        // Held at the unplug.
        move(s, {absolute(ABS_HAT0X, hatright), key(BTN_B, true)});
        move(s, {absolute(ABS_RY, pushed), absolute(ABS_RZ, xpadtrigger)});
}

static void ps3held(pad &p)
{
        frame(p, {key(BTN_DPAD_UP, true)});
}
static void ps3play(stage &s)
{
        move(s, {key(BTN_DPAD_UP, false)});
        for (int code : {BTN_DPAD_UP, BTN_DPAD_DOWN, BTN_DPAD_LEFT, BTN_DPAD_RIGHT}) {
                move(s, {key(code, true)});
                move(s, {key(code, false)});
        }
        move(s, {key(BTN_DPAD_UP, true), key(BTN_DPAD_LEFT, true)});
        move(s, {key(BTN_DPAD_UP, false), key(BTN_DPAD_LEFT, false)});
        move(s, {absolute(ABS_X, 0)});
        move(s, {key(BTN_DPAD_LEFT, true)});
        move(s, {absolute(ABS_X, hidcentre)});
        move(s, {key(BTN_DPAD_LEFT, false)});
        move(s, {key(BTN_DPAD_DOWN, true)});
        move(s, {absolute(ABS_Y, hidmax)});
        move(s, {key(BTN_DPAD_DOWN, false)});
        move(s, {absolute(ABS_Y, hidcentre + 10)}); // within the flat of 15
        move(s, {absolute(ABS_Y, hidcentre)});
        move(s, {key(BTN_EAST, true)});
        move(s, {key(BTN_DPAD_UP, true)});
        move(s, {key(BTN_DPAD_UP, false)});
        move(s, {key(BTN_EAST, false)});
        move(s, {key(BTN_DPAD_RIGHT, true), key(BTN_THUMBR, true)});
        move(s, {key(BTN_DPAD_RIGHT, false), key(BTN_THUMBR, false)});
        // Held at the unplug.
        move(s, {key(BTN_DPAD_LEFT, true)});
}

// A flight stick: the stick worn, with a flat of 4000, and one with xpad's flat of 128; a
// throttle from 0 to 1023, resting at 0; pedals from 0 to 255, pushed all the way as the runs
// start; a wheel whose flat is half its span, an axis whose minimum is its maximum and one of
// the widest range; a hat. Buttons from BTN_JOYSTICK on and from BTN_MISC, and a keyboard's key.
static constexpr int flightmin = -32768, flightmax = 32767;
static constexpr int wideflat = 4000, narrowflat = 128;
static constexpr int throttlemax = 1023, pedalmax = 255, wheelmax = 100, wheelflat = 25;
static constexpr int fixedvalue = 5;
static const device flightstick = {
    "tarvik test flight stick",
    {{ABS_X, flightmin, flightmax, 0, wideflat, 0},
     {ABS_Y, flightmin, flightmax, 0, narrowflat, 0},
     {ABS_THROTTLE, 0, throttlemax, 0, 0, 0},
     {ABS_RUDDER, 0, pedalmax, 0, 0, pedalmax},
     {ABS_WHEEL, 0, wheelmax, 0, wheelflat, wheelmax / 2},
     {ABS_GAS, fixedvalue, fixedvalue, 0, 0, fixedvalue},
     {ABS_BRAKE, -2147483647 - 1, 2147483647, 0, 0, 0},
     {ABS_HAT0X, hatleft, hatright, 0, 0, 0},
     {ABS_HAT0Y, hatleft, hatright, 0, 0, 0}},
    {KEY_A, BTN_0, BTN_9, BTN_TRIGGER, BTN_THUMB, BTN_BASE, BTN_TRIGGER_HAPPY1},
};
static void flightheld(pad &p)
{
        frame(p, {key(BTN_THUMB, true)});
}
static void flightplay(stage &s)
{
        // Each value of the host test's table, joydev's in the comment.
        for (int v : {128, 129, -129, 1000, 0}) // 0, 1, -2, 878, 0
                move(s, {absolute(ABS_Y, v)});
        for (int v : {4000, -4000, 4001, 28000, 28767, flightmax, flightmin, 0})
                move(s, {absolute(ABS_X, v)});        // 0, 0, 1, 31751, 32766, 32767, -32767, 0
        for (int v : {511, 512, 767, throttlemax, 0}) // 0, 64, 16416, 32767, -32767
                move(s, {absolute(ABS_THROTTLE, v)});
        for (int v : {127, 128, 200, pedalmax, 0, 127}) // 0, 258, 18835, 32767, -32767, 0
                move(s, {absolute(ABS_RUDDER, v)});
        for (int v : {0, wheelmax, 75}) // 0 all
                move(s, {absolute(ABS_WHEEL, v)});
        for (int v : {40000, -7, -40000, fixedvalue}) // clamped alone: 32767, -7, -32767, 5
                move(s, {absolute(ABS_GAS, v)});
        for (int v : {65536, 2147483647, -2147483647 - 1}) // 0 all
                move(s, {absolute(ABS_BRAKE, v)});
        for (int v : {hatleft, hatright, 0})
                move(s, {absolute(ABS_HAT0X, v)});
        move(s, {absolute(ABS_HAT0Y, hatright)});
        move(s, {absolute(ABS_HAT0Y, 0)});
        // BTN_THUMB, held at the start, let go of; the buttons each pressed and let go of.
        move(s, {key(BTN_THUMB, false)});
        for (int code : {BTN_TRIGGER, BTN_0, KEY_A, BTN_TRIGGER_HAPPY1, BTN_THUMB}) {
                move(s, {key(code, true)});
                move(s, {key(code, false)});
        }
        // Held at the unplug.
        move(s, {key(BTN_BASE, true), key(BTN_9, true)});
        move(s, {absolute(ABS_THROTTLE, throttlemax), absolute(ABS_X, flightmin)});
}

// Button 0 held; every run stopped while the pad writes more than any queue holds, button 0
// let go of and button 3 pressed among it; continued, axis 3 moved, then button 1 pressed and
// let go of. Button 3 is held at the unplug.
static void overflowplay(stage &s)
{
        move(s, {button(evdevvm::overflowheld, true)});
        if (!settle(s))
                return;
        for (run &r : s.runs)
                kill(r.tarvik.pid, SIGSTOP);
        if (!waituntil([&] {
                    return std::all_of(s.runs.begin(), s.runs.end(),
                                       [](run &r) { return state(r.tarvik.pid) == 'T'; });
            })) {
                fail("the runs did not stop");
                s.broken = true;
                return;
        }
        for (int i = 0; i < overflowmoves; i++) {
                if (i == overflowmoves / 3)
                        frame(s.p, {button(evdevvm::overflowheld, false)});
                if (i == overflowmoves * 2 / 3)
                        frame(s.p, {button(evdevvm::overflowpressed, true)});
                frame(s.p, {axis(0, i % 2 ? pushed : -pushed)});
        }
        frame(s.p, {axis(0, 0)});
        for (run &r : s.runs)
                kill(r.tarvik.pid, SIGCONT);
        if (!settle(s))
                return;
        // What each keyboard holds once its run has read all there is, before the pad moves on.
        for (run &r : s.runs) {
                if (r.keyboard.empty())
                        continue;
                std::string held;
                int fd = open(r.keyboard.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || !keysheld(fd, held))
                        syserror(r.name + ": cannot ask its keyboard what it holds");
                if (fd >= 0)
                        close(fd);
                sayas(r.name);
                report("held", held);
        }
        // A move that types nothing, read on its own before the button.
        move(s, {axis(3, pushed)});
        if (!settle(s))
                return;
        move(s, {button(evdevvm::overflowafter, true)});
        move(s, {button(evdevvm::overflowafter, false)});
}

struct play {
        const char *name;
        void (*frames)(stage &);
        const device *shape;
        void (*held)(pad &) = nullptr;
};
static const play plays[] = {
    {"testpad", testpadplay, &testpad, testpadheld},
    {"xbox", xboxplay, &xboxpad},
    {"ps3", ps3play, &ps3pad, ps3held},
    {"flight", flightplay, &flightstick, flightheld},
    {"overflow", overflowplay, &testpad},
};
static_assert(std::size(plays) == evdevvm::nstreams);

static std::string pathof(const pad &p, node n)
{
        switch (n) {
        case node::js:
                return p.js;
        case node::jslink:
                return linkof(p, "joystick");
        case node::event:
                return p.event;
        case node::eventlink:
                break;
        }
        return linkof(p, "event-joystick");
}

static run runof(const pad &p, const std::string &name, const evdevvm::variant &v)
{
        run r;
        r.v = &v;
        r.name = name;
        r.device = pathof(p, v.device);
        r.node = v.evdev || v.device == node::event || v.device == node::eventlink ? p.event : p.js;
        return r;
}

static void playstream(const evdevvm::stream &st, const play &pl)
{
        sayas(st.name);
        report("start");
        stage s;
        if (makepad(s.p, *pl.shape) && eventnode(s.p) && makelinks(s.p)) {
                report("nodes", s.p.js + " " + s.p.event);
                if (pl.held)
                        pl.held(s.p);
                for (const evdevvm::variant &v : evdevvm::variants) {
                        if (!st.all && !evdevvm::few(v))
                                continue;
                        s.runs.push_back(runof(s.p, std::string(st.name) + "/" + v.name, v));
                        if (!startrun(s.runs.back(), s.p, st.options)) {
                                s.broken = true;
                                break;
                        }
                }
                if (!s.broken)
                        pl.frames(s);
        }
        endstage(s);
        removelinks(s.p);
}

// What a reader of the pad's joystick node and one of its event node have, without waiting:
// "RECORDS EVENTS", either the error that ended its read instead.
static std::string pending(int js, int ev)
{
        auto count = [](int fd, size_t size) {
                static char buf[readerbatch * sizeof(input_event)];
                long n = 0;
                for (;;) {
                        ssize_t got = read(fd, buf, size);
                        if (got > 0) {
                                n++;
                                continue;
                        }
                        return got < 0 && errno != EAGAIN ? std::string(strerrorname_np(errno))
                                                          : str(n);
                }
        };
        return count(js, sizeof(js_event)) + " " + count(ev, sizeof(input_event));
}

static constexpr evdevvm::variant grabbing = {"grab", node::js, true, false};
// The benchmark's runs and the bursts': the joystick device and -evdev, typing, not -verbose.
static constexpr evdevvm::variant bothways[] = {{"js", node::js, false, false},
                                                {"evdev", node::js, true, false}};

// tarvik -grab on the test pad, with a reader of the joystick node and one of the event node
// open before it: while it runs they get nothing of the pad's moves; after it ends by how, again
// each record, or at the unplug the end of the device.
static void grabend(const std::string &how)
{
        std::string name = "grab_" + how;
        sayas(name);
        report("start");
        stage s;
        int js = -1, ev = -1;
        if (makepad(s.p) && eventnode(s.p) &&
            (js = open(s.p.js.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) >= 0 &&
            (ev = open(s.p.event.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) >= 0) {
                sayas(name);
                report("initial", pending(js, ev)); // joydev's state, one record a control
                s.runs.push_back(runof(s.p, name, grabbing));
                if (startrun(s.runs.back(), s.p, "-grab")) {
                        move(s, {button(0, true)});
                        move(s, {button(0, false)});
                        move(s, {axis(1, -pushed)});
                        move(s, {axis(1, 0)});
                        move(s, {button(2, true)});
                }
                if (settle(s)) {
                        sayas(name);
                        report("during", pending(js, ev));
                        child &t = s.runs.back().tarvik;
                        if (how == "unplug") {
                                unplug(s.p);
                                finish(t);
                        } else {
                                finish(t, how == "kill" ? SIGKILL : SIGTERM);
                                frame(s.p, {button(2, false)});
                                frame(s.p, {button(1, true)});
                                frame(s.p, {button(1, false)});
                        }
                        sayas(name);
                        report("after", pending(js, ev));
                }
        } else {
                syserror("cannot open the pad's nodes");
        }
        unplug(s.p);
        reportends(s);
        if (js >= 0)
                close(js);
        if (ev >= 0)
                close(ev);
}

static void refuse(const evdevvm::refusal &f,
                   const std::vector<std::pair<std::string, std::string>> &names)
{
        sayas(std::string("refusal_") + f.name);
        report("start");
        std::vector<std::string> argv = {"tarvik"};
        for (std::string w : wordsof(f.args)) {
                for (const auto &[from, to] : names) {
                        if (w == from)
                                w = to;
                }
                argv.push_back(w);
        }
        std::string out = "/tmp/refused", err = "/tmp/refused-err";
        child c = spawn(argv, out, err);
        finish(c);
        report("status", str(c.status));
        for (const std::string &line : linesof(err))
                report("stderr", line);
        for (const std::string &line : linesof(out))
                report("stdout", line);
}

// The refusals, beside a tarvik -grab -uinput whose keyboard is the keyboard refused; then the
// guest's own grab of the pad in place of tarvik's.
static void refusals()
{
        sayas("refusals");
        report("start");
        stage s;
        std::string records =
            jsrecord(0, 1, JS_EVENT_BUTTON, 0) + jsrecord(0, 0, JS_EVENT_BUTTON, 0);
        int fd = open(recordsfile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || !writeall(fd, records.data(), static_cast<ssize_t>(records.size()))) {
                syserror(std::string("cannot write ") + recordsfile);
                return;
        }
        close(fd);
        if (makepad(s.p) && eventnode(s.p)) {
                s.runs.push_back(runof(s.p, "refusals", grabbing));
                if (startrun(s.runs.back(), s.p, "-grab")) {
                        const run &holder = s.runs.back();
                        std::vector<std::pair<std::string, std::string>> names = {
                            {"JS", s.p.js},
                            {"EVENT", s.p.event},
                            {"EVENTNAME", s.p.event.substr(s.p.event.rfind('/') + 1)},
                            {"KEYBOARD", holder.keyboard},
                            {"KEYBOARDNAME",
                             holder.keyboard.substr(holder.keyboard.rfind('/') + 1)},
                            {"FILE", recordsfile}};
                        sayas("refusals");
                        std::string line;
                        for (const auto &[from, to] : names)
                                line += " " + from + "=" + to;
                        report("names", line.substr(1));
                        for (const evdevvm::refusal &f : evdevvm::refusals) {
                                if (f.grabbedby != evdevvm::holder::guest)
                                        refuse(f, names);
                        }
                        finish(s.runs.back().tarvik, SIGTERM);
                        int grabbed = open(s.p.event.c_str(), O_RDONLY | O_CLOEXEC);
                        if (grabbed < 0 || ioctl(grabbed, EVIOCGRAB, 1) != 0) {
                                syserror("cannot grab " + s.p.event);
                        } else {
                                for (const evdevvm::refusal &f : evdevvm::refusals) {
                                        if (f.grabbedby == evdevvm::holder::guest)
                                                refuse(f, names);
                                }
                        }
                        if (grabbed >= 0)
                                close(grabbed);
                }
        }
        unplug(s.p);
        reportends(s);
        unlink(recordsfile);
}

static double median(std::vector<double> v)
{
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
}

// The benchmark: a tarvik -uinput through the joystick device and one through -evdev on the
// same pad at the same time, each keyboard drained; each record one key event (button 0 and
// the stick's right in turn, pressed and let go of). What each spends on the CPU in a round, as
// the scheduler counts it, without its start and its end. Only figures: nothing here fails on a
// number, only on a run that went wrong.
static void bench()
{
        sayas("bench");
        stage s;
        if (!makepad(s.p) || !eventnode(s.p)) {
                unplug(s.p);
                return;
        }
        for (const evdevvm::variant &v : bothways) {
                s.runs.push_back(runof(s.p, std::string("bench/") + v.name, v));
                s.runs.back().counting = true;
                if (!startrun(s.runs.back(), s.p, "", false)) {
                        s.broken = true;
                        break;
                }
        }
        std::vector<double> js, evdev, ratios;
        double began = now();
        for (int round = 0; round < evdevvm::benchrounds && settle(s); round++) {
                long before[2] = {cputime(s.runs[0].tarvik.pid), cputime(s.runs[1].tarvik.pid)};
                for (int i = 0; i < evdevvm::benchrecords; i++) {
                        switch (i % 4) {
                        case 0:
                                move(s, {button(0, true)});
                                break;
                        case 1:
                                move(s, {button(0, false)});
                                break;
                        case 2:
                                move(s, {axis(0, pushed)});
                                break;
                        default:
                                move(s, {axis(0, 0)});
                        }
                }
                if (!settle(s))
                        break;
                double per[2];
                for (int i = 0; i < 2; i++)
                        per[i] = static_cast<double>(cputime(s.runs[i].tarvik.pid) - before[i]) /
                                 evdevvm::benchrecords / 1e3;
                js.push_back(per[0]);
                evdev.push_back(per[1]);
                ratios.push_back(per[1] / per[0]);
                sayas("bench");
                report("round", str(round + 1) + ": joystick device " + std::to_string(per[0]) +
                                    " us a record, -evdev " + std::to_string(per[1]) +
                                    " us, ratio " + std::to_string(per[1] / per[0]));
        }
        bool ran = static_cast<int>(ratios.size()) == evdevvm::benchrounds;
        unplug(s.p);
        reportends(s);
        sayas("bench");
        if (!ran) {
                fail("the benchmark did not run every round");
                return;
        }
        char row[256];
        snprintf(row, sizeof row,
                 "CPU per record, %d records a round, median of %d rounds: joystick device %.1f "
                 "us, -evdev %.1f us, ratio %.3f (target <= 1.05); took %.1f s of the VM's clock",
                 evdevvm::benchrecords, evdevvm::benchrounds, median(js), median(evdev),
                 median(ratios), now() - began);
        report("row", row);
}

// The bursts' boot. This process, the pad's writer, runs on the first CPU; a tarvik -uinput of
// the joystick device and one of -evdev on the second. Each burst is one write; once both wait
// for the pad again, the keys their keyboards hold, which should be none. Then a button pressed
// and let go of, whose key each must hold and then not; then the pad unplugged.
static bool oncpu(pid_t pid, int cpu)
{
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        return sched_setaffinity(pid, sizeof set, &set) == 0;
}

static void burstplay(stage &s)
{
        std::vector<input_event> burst;
        auto add = [&burst](int type, int code, int value) {
                input_event ev = {};
                ev.type = static_cast<__u16>(type);
                ev.code = static_cast<__u16>(code);
                ev.value = value;
                burst.push_back(ev);
        };
        const int button = BTN_GAMEPAD + evdevvm::burstbutton;
        for (int i = 0; i <= evdevvm::burstrecords; i++) {
                if (i == 0)
                        add(EV_KEY, button, 1);
                if (i == evdevvm::burstrecords / 2)
                        add(EV_KEY, button, 0);
                int x = i % 2 ? evdevvm::burstpush : -evdevvm::burstpush;
                add(EV_ABS, ABS_X, i == evdevvm::burstrecords ? 0 : x);
                add(EV_SYN, SYN_REPORT, 0);
        }
        auto bytes = static_cast<ssize_t>(burst.size() * sizeof(input_event));
        long writes[2];
        for (int i = 0; i < 2; i++)
                writes[i] = syscw(s.runs[i].tarvik.pid);
        int through = 0, kept[2] = {0, 0};
        double began = now();
        for (int b = 0; b < evdevvm::bursts; b++) {
                if (!writeall(s.p.fd, reinterpret_cast<const char *>(burst.data()), bytes)) {
                        syserror("cannot write a burst to the pad");
                        break;
                }
                if (!settle(s))
                        break;
                through++;
                for (int i = 0; i < 2; i++) {
                        std::string held;
                        if (keysheld(s.runs[i].keyboardfd, held) && !held.empty())
                                kept[i]++;
                }
        }
        double seconds = now() - began;
        for (int i = 0; i < 2; i++) {
                sayas(s.runs[i].name);
                report("kept", str(kept[i]));
                // Each frame it read brought a key event or two; fewer, and evdev dropped some.
                report("writes", str(syscw(s.runs[i].tarvik.pid) - writes[i]));
        }
        sayas("bursts");
        report("through", str(through) + " " + std::to_string(seconds));
        if (through < evdevvm::bursts)
                return;
        for (bool down : {true, false}) {
                frame(s.p, {guest::button(evdevvm::laterbutton, down)});
                if (!settle(s))
                        return;
                for (run &r : s.runs) {
                        std::string held;
                        if (!keysheld(r.keyboardfd, held))
                                syserror(r.name + ": cannot ask its keyboard what it holds");
                        sayas(r.name);
                        report("later", std::string(down ? "pressed" : "released") + held);
                }
        }
}

static void bursts()
{
        sayas("bursts");
        report("start");
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        report("cpus", str(cpus));
        if (cpus < evdevvm::burstcpus || !oncpu(0, 0)) {
                fail("the bursts need " + str(evdevvm::burstcpus) + " CPUs to run on");
                return;
        }
        stage s;
        if (makepad(s.p) && eventnode(s.p)) {
                for (const evdevvm::variant &v : bothways) {
                        s.runs.push_back(runof(s.p, std::string("bursts/") + v.name, v));
                        run &r = s.runs.back();
                        r.unread = true;
                        if (!startrun(r, s.p, "", false) || !oncpu(r.tarvik.pid, 1)) {
                                syserror(r.name + ": cannot start it on the second CPU");
                                s.broken = true;
                                break;
                        }
                }
                if (!s.broken)
                        burstplay(s);
        }
        unplug(s.p);
        reportends(s);
}

int main()
{
        waitlimit_ms = evdevwait_ms;
        mkdir(byid, 0755);
        if (readfile("/proc/cmdline").find(evdevvm::burstsboot) != std::string::npos) {
                bursts();
        } else {
                for (int i = 0; i < evdevvm::nstreams; i++)
                        playstream(evdevvm::streams[i], plays[i]);
                for (const char *how : evdevvm::grabends)
                        grabend(how);
                refusals();
                bench();
        }
        printf("%s end\n", evdevvm::marker);
        fflush(stdout);
        return 0;
}
