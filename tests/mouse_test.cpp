// SPDX-License-Identifier: MIT
// The pad as a mouse through XTEST: the pointer's way and speed along the curve, fractions
// carried, the wheel's clicks, mouse buttons as keys, and every end releasing them; in the long
// runs, nothing waking tarvik once the axes are centred. The pointer is watched on the root
// window, where its motion and its buttons arrive.
#include "harness.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

// Where the pointer starts, the middle of the harness's 640x480 screen: room for 239 counts
// every way.
constexpr int startx = 320, starty = 240;
constexpr int fullpush = 32767;
constexpr int status_signalled = 128;
constexpr int waitms = 10000; // a hang, not a slow machine
// A dead zone that leaves 32764 beyond it: a quarter and a half of it are whole numbers.
constexpr int evendeadzone = 3;
constexpr int quarter = evendeadzone + 8191, half = evendeadzone + 16382;
constexpr int controlmask = ControlMask;

struct pointerevent {
        int type; // MotionNotify, ButtonPress, ButtonRelease
        int x, y;
        unsigned state;
        unsigned button;
};

// A client of the test's own that sees the root window's motion and buttons.
class watcher
{
      public:
        watcher()
        {
                d = XOpenDisplay(nullptr);
                root = DefaultRootWindow(d);
                XSelectInput(d, root, PointerMotionMask | ButtonPressMask | ButtonReleaseMask);
                XWarpPointer(d, None, root, 0, 0, 0, 0, startx, starty);
                XSync(d, True); // and drop the warp's own motion
        }
        ~watcher()
        {
                XCloseDisplay(d);
        }
        // The next event, waiting up to ms for it; false if none came.
        bool next(pointerevent &e, int ms = waitms)
        {
                pollfd p = {ConnectionNumber(d), POLLIN, 0};
                while (!XPending(d)) {
                        if (poll(&p, 1, ms) <= 0)
                                return false;
                }
                XEvent ev;
                XNextEvent(d, &ev);
                if (ev.type == MotionNotify)
                        e = {ev.type, ev.xmotion.x_root, ev.xmotion.y_root, ev.xmotion.state, 0};
                else
                        e = {ev.type, ev.xbutton.x_root, ev.xbutton.y_root, ev.xbutton.state,
                             ev.xbutton.button};
                return true;
        }
        // Waits for events until done says enough; false if it never did, within the time of
        // a hang: events that keep coming must not keep the test waiting.
        bool until(const std::function<bool(const pointerevent &)> &done)
        {
                auto deadline =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(waitms);
                pointerevent e;
                while (std::chrono::steady_clock::now() < deadline && next(e)) {
                        seen.push_back(e);
                        if (done(e))
                                return true;
                }
                return false;
        }
        // Every event that has come, once what tarvik sent has all arrived (tarvik has ended:
        // its XCloseDisplay made the server handle all it asked).
        std::vector<pointerevent> all()
        {
                XSync(d, False);
                pointerevent e;
                while (XPending(d) && next(e))
                        seen.push_back(e);
                return seen;
        }
        // Where the pointer is, from the start, and the buttons held.
        void where(int &dx, int &dy, unsigned &mask)
        {
                Window r, c;
                int x, y, wx, wy;
                XQueryPointer(d, root, &r, &c, &x, &y, &wx, &wy, &mask);
                dx = x - startx;
                dy = y - starty;
        }

        Display *d;
        Window root;
        std::vector<pointerevent> seen;
};

// tarvik -xtest reading a FIFO that the test writes as it goes.
struct fed {
        child c;
        int fd;
};
static fed feed(std::vector<std::string> args)
{
        static int n;
        std::string fifo = tempdir() + "/mouse" + std::to_string(++n);
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        args.insert(args.begin(), "-xtest");
        args.insert(args.end(), {"-device", fifo});
        fed f;
        f.c = spawntarvik(args);
        f.fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        return f;
}
// The end of the input, and the run.
static result finish(fed &f)
{
        close(f.fd);
        return waittarvik(f.c);
}

static int motions(const std::vector<pointerevent> &events)
{
        int n = 0;
        for (const auto &e : events)
                n += e.type == MotionNotify;
        return n;
}

// Each axis moves its way, a positive value right or down, and nothing else.
struct way {
        const char *name;
        std::vector<std::string> args;
        record push;
        int sx, sy; // the signs of the motion
};

static const way ways[] = {
    {"left stick right", {"-pointer", "0", "1"}, axis(0, fullpush), 1, 0},
    {"left stick left", {"-pointer", "0", "1"}, axis(0, -fullpush), -1, 0},
    {"left stick down", {"-pointer", "0", "1"}, axis(1, fullpush), 0, 1},
    {"left stick up", {"-pointer", "0", "1"}, axis(1, -fullpush), 0, -1},
    {"right stick right", {"-pointer", "3", "4"}, axis(3, fullpush), 1, 0},
    {"right stick up", {"-pointer", "3", "4"}, axis(4, -fullpush), 0, -1},
    {"the lowest value", {"-pointer", "0", "1"}, axis(0, -32768), -1, 0},
    {"up and down only", {"-pointer", "none", "5"}, axis(5, fullpush), 0, 1},
    {"the last number", {"-pointer", "255", "254"}, axis(254, -fullpush), 0, -1},
    // An option that names an axis later decides what it does: here it types keys again.
    {"keys given later",
     {"-pointer", "0", "1", "-axis", "0", "none", "none"},
     axis(0, fullpush),
     0,
     0},
    {"the later pointer", {"-pointer", "0", "1", "-pointer", "3", "4"}, axis(0, fullpush), 0, 0},
    {"wheel given later", {"-pointer", "0", "1", "-wheel", "0", "none"}, axis(0, -900), 0, 0},
    {"none leaves a way out", {"-pointer", "0", "none"}, axis(1, fullpush), 0, 0},
    {"inside the dead zone", {"-pointer", "0", "1"}, axis(0, 100), 0, 0},
    // A stick held off centre as tarvik starts moves nothing until it moves, as it presses no key.
    {"held at the start", {"-pointer", "0", "1"}, {type_axis | type_init, 0, fullpush}, 0, 0},
};

class moves : public testing::TestWithParam<way>
{
};

TEST_P(moves, itsWay)
{
        const way &w = GetParam();
        watcher watch;
        fed f = feed(w.args);
        ASSERT_TRUE(writeall(f.fd, encode({w.push})));
        bool moving = w.sx || w.sy;
        if (moving) {
                int n = 0;
                EXPECT_TRUE(watch.until(
                    [&n](const pointerevent &e) { return e.type == MotionNotify && ++n == 5; }));
        }
        ASSERT_TRUE(writeall(f.fd, encode({axis(w.push.number, 0)})));
        result run = finish(f);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        int dx, dy;
        unsigned mask;
        watch.where(dx, dy, mask);
        EXPECT_EQ(dx > 0 ? 1 : dx < 0 ? -1 : 0, w.sx) << dx;
        EXPECT_EQ(dy > 0 ? 1 : dy < 0 ? -1 : 0, w.sy) << dy;
        // One that moves nothing would have moved at once: the first report leaves with the
        // record that pushed.
        EXPECT_EQ(motions(watch.all()) > 0, moving);
}

INSTANTIATE_TEST_SUITE_P(table, moves, testing::ValuesIn(ways), byname());

// The speed grows with the push along the curve. With -speed 250 a full push moves one count a
// report, so that the horizontal motion counts the reports; the vertical axis, pushed at once in
// the same write, moves ratio as much, whatever the pace of the ticks on a loaded machine.
struct push {
        const char *name;
        std::vector<std::string> args;
        int value;
        double ratio;
};

static const push pushes[] = {
    {"quarter, linear", {"-curve", "1"}, quarter, 0.25},
    {"half, linear", {"-curve", "1"}, half, 0.5},
    {"half, curve 2 by default", {}, half, 0.25},
    {"quarter, curve 2", {"-curve", "2"}, quarter, 0.0625},
    {"half, curve 1.5", {"-curve", "1.5"}, half, 0.35355339},
    {"half, curve 4", {"-curve", "4"}, half, 0.0625},
    {"full", {"-curve", "3"}, fullpush, 1},
    {"up the same", {}, -half, -0.25},
};

class speeds : public testing::TestWithParam<push>
{
};

TEST_P(speeds, growAlongTheCurve)
{
        const push &p = GetParam();
        watcher watch;
        std::vector<std::string> args = {
            "-pointer", "0", "1", "-speed", "250", "-deadzone", std::to_string(evendeadzone)};
        args.insert(args.end(), p.args.begin(), p.args.end());
        fed f = feed(args);
        constexpr int counts = 120;
        ASSERT_TRUE(writeall(f.fd, encode({axis(0, fullpush), axis(1, p.value)})));
        EXPECT_TRUE(watch.until([](const pointerevent &e) { return e.x - startx >= counts; }));
        // The vertical axis first, so that it moves no tick longer than the horizontal.
        ASSERT_TRUE(writeall(f.fd, encode({axis(1, 0), axis(0, 0)})));
        result run = finish(f);
        EXPECT_EQ(run.status, 0) << run.err;
        int dx, dy;
        unsigned mask;
        watch.where(dx, dy, mask);
        // The horizontal axis's first report went before the vertical moved: one tick more. A
        // tick between the two records of a write would take one more from the vertical.
        EXPECT_NEAR(dy, (dx - 1) * p.ratio, 1 + std::fabs(p.ratio)) << dx;
}

INSTANTIATE_TEST_SUITE_P(table, speeds, testing::ValuesIn(pushes), byname());

// The first report of a push from rest leaves with its record, not a tick later: a push let go
// in the next record has moved the pointer all the same.
TEST(motion, theFirstReportLeavesAtOnce)
{
        watcher watch;
        result run = runtarvik(
            {"-xtest", "-pointer", "0", "1", "-device",
             tempfile(encode({axis(0, fullpush), axis(0, 0), axis(1, -fullpush), axis(1, 0)}))});
        EXPECT_EQ(run.status, 0) << run.err;
        int dx, dy;
        unsigned mask;
        watch.where(dx, dy, mask);
        // 4 counts a report at the default speed; more only if a tick came between.
        EXPECT_GE(dx, 4);
        EXPECT_LE(dy, -4);
}

// A push just past the dead zone moves slowly but surely: its fractions add up to a count.
TEST(motion, aLightPushStillMoves)
{
        watcher watch;
        // 0.05 counts a report at the default speed and curve: a count in 20 reports.
        fed f = feed({"-pointer", "0", "1"});
        ASSERT_TRUE(writeall(f.fd, encode({axis(1, 100 + 3653)})));
        EXPECT_TRUE(watch.until([](const pointerevent &e) { return e.type == MotionNotify; }));
        ASSERT_TRUE(writeall(f.fd, encode({axis(1, 0)})));
        EXPECT_TRUE(asleepinread(f.c.pid)) << "centred, nothing is to wake tarvik";
        EXPECT_EQ(finish(f).status, 0);
        ASSERT_FALSE(watch.seen.empty());
        EXPECT_EQ(watch.seen[0].y - starty, 1) << "one count at a time";
        EXPECT_EQ(watch.seen[0].x, startx);
}

// A steady push moves by steps one count apart at most: after k reports the pointer has moved
// the whole part of k times the counts of one, the fractions carried. A late tick carries the
// reports it missed, so every position the pointer takes is one of those.
struct steady {
        const char *name;
        const char *speed;
        double perreport;
};

static const steady steadies[] = {
    {"whole counts", "1000", 4},
    {"two and a half", "625", 2.5},
    {"a third", "83", 0.332},
};

class steps : public testing::TestWithParam<steady>
{
};

TEST_P(steps, carryTheFractions)
{
        const steady &s = GetParam();
        watcher watch;
        fed f = feed({"-pointer", "0", "1", "-curve", "1", "-speed", s.speed});
        ASSERT_TRUE(writeall(f.fd, encode({axis(0, fullpush)})));
        EXPECT_TRUE(watch.until([](const pointerevent &e) { return e.x - startx >= 100; }));
        ASSERT_TRUE(writeall(f.fd, encode({axis(0, 0)})));
        EXPECT_EQ(finish(f).status, 0);
        int last = 0;
        for (const auto &e : watch.all()) {
                int moved = e.x - startx;
                int k = static_cast<int>(std::ceil(moved / s.perreport - 1e-6));
                bool reached = static_cast<int>(k * s.perreport + 1e-9) == moved ||
                               static_cast<int>((k + 1) * s.perreport + 1e-9) == moved;
                EXPECT_TRUE(reached) << moved << " counts after " << last;
                EXPECT_GT(moved, last);
                EXPECT_EQ(e.y, starty);
                last = moved;
        }
}

INSTANTIATE_TEST_SUITE_P(table, steps, testing::ValuesIn(steadies), byname());

// The mouse's buttons and the wheel's clicks, as the root window sees them.
struct clicks {
        const char *name;
        std::vector<std::string> args;
        std::vector<record> records;
        std::vector<std::pair<int, unsigned>> buttons; // ButtonPress or ButtonRelease, button
        unsigned state = 0;                            // the modifiers of the first press
};

constexpr int bp = ButtonPress, br = ButtonRelease;
static const clicks clickings[] = {
    {"left", {"-button", "0", "BTN_LEFT"}, {button(0, 1), button(0, 0)}, {{bp, 1}, {br, 1}}},
    {"right in any case",
     {"-button", "0", "btn_right"},
     {button(0, 1), button(0, 0)},
     {{bp, 3}, {br, 3}}},
    {"middle", {"-buttons", "BTN_MIDDLE"}, {button(0, 1), button(0, 0)}, {{bp, 2}, {br, 2}}},
    {"side and extra",
     {"-buttons", "BTN_SIDE", "BTN_EXTRA"},
     {button(0, 1), button(1, 1), button(1, 0), button(0, 0)},
     {{bp, 8}, {bp, 9}, {br, 9}, {br, 8}}},
    {"held by two, once",
     {"-button", "0", "BTN_LEFT", "-button", "1", "BTN_LEFT"},
     {button(0, 1), button(1, 1), button(0, 0), button(1, 0)},
     {{bp, 1}, {br, 1}}},
    {"a trigger",
     {"-axis", "5", "none", "BTN_LEFT"},
     {axis(5, fullpush), axis(5, -fullpush)},
     {{bp, 1}, {br, 1}}},
    {"ctrl-click",
     {"-button", "0", "Control_L+BTN_LEFT"},
     {button(0, 1), button(0, 0)},
     {{bp, 1}, {br, 1}},
     controlmask},
    {"a notch down as the button goes down",
     {"-button", "0", "WHEEL_DOWN"},
     {button(0, 1), button(0, 0)},
     {{bp, 5}, {br, 5}}},
    {"every change a notch under turbo",
     {"-turbo", "1", "-button", "0", "WHEEL_UP", "-button", "1", "none"},
     {button(1, 1), button(0, 1), button(0, 0), button(1, 0)},
     {{bp, 4}, {br, 4}, {bp, 4}, {br, 4}}},
    {"left and right notches",
     {"-buttons", "WHEEL_LEFT", "WHEEL_RIGHT"},
     {button(0, 1), button(1, 1)},
     {{bp, 6}, {br, 6}, {bp, 7}, {br, 7}}},
    {"a click under turbo",
     {"-turbo", "1", "-button", "0", "BTN_LEFT", "-button", "1", "none"},
     {button(1, 1), button(0, 1)},
     {{bp, 1}, {br, 1}}},
    // Held at the end of the input: released then, as a key is.
    {"released at the end", {"-button", "0", "BTN_LEFT"}, {button(0, 1)}, {{bp, 1}, {br, 1}}},
};

class clicked : public testing::TestWithParam<clicks>
{
};

TEST_P(clicked, asTheButtonsGo)
{
        const clicks &c = GetParam();
        watcher watch;
        std::vector<std::string> args = {"-xtest", "-device", tempfile(encode(c.records))};
        args.insert(args.end(), c.args.begin(), c.args.end());
        result run = runtarvik(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        std::vector<std::pair<int, unsigned>> got;
        unsigned state = 0;
        for (const auto &e : watch.all()) {
                if (e.type == MotionNotify)
                        continue;
                if (got.empty())
                        state = e.state;
                got.push_back({e.type, e.button});
        }
        EXPECT_EQ(got, c.buttons);
        EXPECT_EQ(state, c.state);
        int dx, dy;
        unsigned mask;
        watch.where(dx, dy, mask);
        EXPECT_EQ(mask, 0u) << "a button or a key left down";
        EXPECT_EQ(keysdown(), std::vector<int>{}) << "keys left down in the server";
}

INSTANTIATE_TEST_SUITE_P(table, clicked, testing::ValuesIn(clickings), byname());

// A held button drags: the motion comes with it down, and it comes up after.
TEST(motion, aHeldButtonDrags)
{
        watcher watch;
        fed f = feed({"-pointer", "0", "1", "-button", "0", "BTN_LEFT"});
        ASSERT_TRUE(writeall(f.fd, encode({button(0, 1), axis(0, fullpush)})));
        int n = 0;
        EXPECT_TRUE(watch.until(
            [&n](const pointerevent &e) { return e.type == MotionNotify && ++n == 5; }));
        ASSERT_TRUE(writeall(f.fd, encode({axis(0, 0), button(0, 0)})));
        EXPECT_EQ(finish(f).status, 0);
        std::vector<pointerevent> events = watch.all();
        ASSERT_GE(events.size(), 7u);
        EXPECT_EQ(events.front().type, ButtonPress);
        EXPECT_EQ(events.back().type, ButtonRelease);
        for (size_t i = 1; i + 1 < events.size(); i++) {
                EXPECT_EQ(events[i].type, MotionNotify);
                EXPECT_TRUE(events[i].state & Button1Mask) << i;
        }
}

// The wheel's axes click their buttons as the notches add up, one click a notch.
struct turn {
        const char *name;
        std::vector<std::string> args;
        record push;
        unsigned button;
};

static const turn turns[] = {
    {"up", {"-wheel", "none", "1"}, axis(1, -fullpush), 4},
    {"down", {"-wheel", "none", "1"}, axis(1, fullpush), 5},
    {"left", {"-wheel", "0", "none"}, axis(0, -fullpush), 6},
    {"right", {"-wheel", "3", "4"}, axis(3, fullpush), 7},
};

class turned : public testing::TestWithParam<turn>
{
};

TEST_P(turned, clickItsButton)
{
        const turn &t = GetParam();
        watcher watch;
        std::vector<std::string> args = t.args;
        args.insert(args.end(), {"-wheelspeed", "100"});
        fed f = feed(args);
        ASSERT_TRUE(writeall(f.fd, encode({t.push})));
        int n = 0;
        EXPECT_TRUE(watch.until(
            [&n](const pointerevent &e) { return e.type == ButtonRelease && ++n == 3; }));
        ASSERT_TRUE(writeall(f.fd, encode({axis(t.push.number, 0)})));
        EXPECT_EQ(finish(f).status, 0);
        for (const auto &e : watch.all()) {
                EXPECT_NE(e.type, MotionNotify);
                EXPECT_EQ(e.button, t.button);
        }
}

INSTANTIATE_TEST_SUITE_P(table, turned, testing::ValuesIn(turns), byname());

// Every end lets go of a held button, also while the pointer moves.
struct ending {
        const char *name;
        int sig; // 0: the end of the input
        bool moving;
};

static const ending endings[] = {
    {"end of input", 0, false}, {"SIGTERM", SIGTERM, false},       {"SIGINT", SIGINT, false},
    {"SIGHUP", SIGHUP, false},  {"SIGTERM moving", SIGTERM, true}, {"end of input moving", 0, true},
};

class stopping : public testing::TestWithParam<ending>
{
};

TEST_P(stopping, releasesTheButton)
{
        const ending &e = GetParam();
        watcher watch;
        fed f = feed({"-pointer", "0", "1", "-button", "0", "BTN_LEFT"});
        std::vector<record> records = {button(0, 1)};
        if (e.moving)
                records.push_back(axis(1, fullpush));
        ASSERT_TRUE(writeall(f.fd, encode(records)));
        EXPECT_TRUE(watch.until([](const pointerevent &p) { return p.type == ButtonPress; }));
        if (e.moving) {
                EXPECT_TRUE(watch.until([](const pointerevent &p) { return p.y > starty + 8; }));
        } else {
                EXPECT_TRUE(asleepinread(f.c.pid));
        }
        if (e.sig)
                kill(f.c.pid, e.sig);
        result run = finish(f);
        EXPECT_EQ(run.status, e.sig ? status_signalled + e.sig : 0) << run.err;
        std::vector<pointerevent> events = watch.all();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().type, ButtonRelease);
        int dx, dy;
        unsigned mask;
        watch.where(dx, dy, mask);
        EXPECT_EQ(mask, 0u);
}

INSTANTIATE_TEST_SUITE_P(table, stopping, testing::ValuesIn(endings), byname());

// What uses the mouse is refused without -xtest or -uinput (see controls_test), but the speeds
// alone do not use it, nor does an axis that an option gave keys again; -show moves nothing.
struct accepted {
        const char *name;
        std::vector<std::string> args;
};

static const accepted acceptances[] = {
    {"speeds alone", {"-speed", "20000", "-curve", "4", "-wheelspeed", "1000"}},
    {"the lowest speeds", {"-speed", "1", "-curve", "1", "-wheelspeed", "1"}},
    {"a curve with a fraction", {"-curve", "2.25"}},
    {"axes given keys again", {"-pointer", "0", "1", "-up", "w", "-left", "a"}},
    {"neither axis", {"-pointer", "none", "none", "-wheel", "none", "none"}},
    {"show", {"-show", "-pointer", "0", "1", "-button", "0", "BTN_LEFT", "-wheel", "3", "4"}},
};

class accepts : public testing::TestWithParam<accepted>
{
};

TEST_P(accepts, inTheDefaultMode)
{
        const accepted &a = GetParam();
        std::vector<std::string> args = a.args;
        args.insert(args.end(), {"-device", tempfile(encode({button(0, 1), button(0, 0)}))});
        result run = runtarvik(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(table, accepts, testing::ValuesIn(acceptances), byname());

// The counts of a process's context switches, voluntary and not, from /proc/PID/status.
static long switches(pid_t pid)
{
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        long total = 0;
        for (std::string line; std::getline(f, line);) {
                if (line.starts_with("voluntary_ctxt_switches:") ||
                    line.starts_with("nonvoluntary_ctxt_switches:"))
                        total += atol(line.c_str() + line.find(':') + 1);
        }
        return total;
}

// With the pointer and the wheel on the command line, once their axes are centred after a push,
// tarvik sleeps in its read of the pad, as it does without the mouse, and nothing wakes it: no
// tick of the motion's timer, no context switch at all, for 10 s.
TEST(longidle, centredAfterAPushNothingWakesTarvik)
{
        constexpr int idle_ms = 10000;
        watcher watch;
        fed f = feed({"-pointer", "0", "1", "-wheel", "3", "4", "-button", "0", "BTN_LEFT"});
        ASSERT_TRUE(writeall(f.fd, encode({axis(0, fullpush), axis(4, -fullpush)})));
        EXPECT_TRUE(watch.until([](const pointerevent &e) { return e.x - startx >= 40; }));
        ASSERT_TRUE(writeall(f.fd, encode({axis(0, 0), axis(4, 0), button(0, 1), button(0, 0)})));
        EXPECT_TRUE(watch.until([](const pointerevent &e) { return e.type == ButtonRelease; }));
        EXPECT_TRUE(asleepinread(f.c.pid)) << "centred, it waits in a read, not in a poll";
        long before = switches(f.c.pid);
        ASSERT_GT(before, 0);
        poll(nullptr, 0, idle_ms); // the time measured, not a wait for anything
        EXPECT_EQ(switches(f.c.pid) - before, 0) << "context switches in 10 s centred";
        EXPECT_TRUE(asleepinread(f.c.pid, 0));
        EXPECT_EQ(finish(f).status, 0);
}
