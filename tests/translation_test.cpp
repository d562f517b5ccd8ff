// SPDX-License-Identifier: MIT
// Joystick records in, key events at the focused window out; and how a run ends.
#include "harness.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <csignal>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// The default key codes on the harness's Xvfb: the arrows of its evdev map, and the buttons'.
constexpr int up = 111, down = 116, left = 113, right = 114;
// -uinput's range of X key codes: the kernel's keys 1 to 247.
constexpr int uinput_low = 9, uinput_high = 255;
constexpr int b0 = 10, b2 = 12, b3 = 13, b4 = 14, b5 = 15, b7 = 17, b9 = 19, b10 = 24, b12 = 26,
              b13 = 27, b15 = 29;

constexpr uint8_t init_button = type_init | type_button, init_axis = type_init | type_axis;

// The hat as joydev reports it, -32767, 0 or 32767, on the axes it has when there is no map.
constexpr int hat = 32767;
static record hath(int value)
{
        return axis(6, value);
}
static record hatv(int value)
{
        return axis(7, value);
}

static const translation cases[] = {
    {"centre bounds send nothing",
     {},
     {axis(0, 100), axis(0, -100), axis(1, 100), axis(1, -100), axis(0, 0)},
     {}},
    {"101 is right", {}, {axis(0, 101), axis(0, 100)}, {press(right), release(right)}},
    {"-101 is left", {}, {axis(0, -101), axis(0, -100)}, {press(left), release(left)}},
    {"101 is down", {}, {axis(1, 101), axis(1, 0)}, {press(down), release(down)}},
    {"-101 is up", {}, {axis(1, -101), axis(1, 0)}, {press(up), release(up)}},
    {"extremes",
     {},
     {axis(0, -32768), axis(0, 32767), axis(0, 0)},
     {press(left), release(left), press(right), release(right)}},
    {"repeated positive values press once",
     {},
     {axis(1, 500), axis(1, 600), axis(1, 32767), axis(1, 0)},
     {press(down), release(down)}},
    {"swing right to left releases first",
     {},
     {axis(0, 900), axis(0, -900), axis(0, 0)},
     {press(right), release(right), press(left), release(left)}},
    {"swing up to down releases first",
     {},
     {axis(1, -900), axis(1, 900), axis(1, 5)},
     {press(up), release(up), press(down), release(down)}},
    {"centre with nothing held", {}, {axis(0, 0), axis(1, 50), axis(0, -3)}, {}},
    {"diagonal holds two keys",
     {},
     {axis(1, -900), axis(0, -900), axis(1, 0), axis(0, 0)},
     {press(up), press(left), release(up), release(left)}},
    {"axis 2 and higher send nothing",
     {},
     {axis(2, 30000), axis(2, -30000), axis(3, 900), axis(7, -900), axis(255, 900)},
     {}},
    {"buttons follow their state",
     {},
     {button(0, 1), button(0, 0), button(9, 1), button(10, 1), button(9, 0), button(10, 0),
      button(15, 1), button(15, 0)},
     {press(b0), release(b0), press(b9), press(b10), release(b9), release(b10), press(b15),
      release(b15)}},
    {"buttons 16 and up ignored", {}, {button(16, 1), button(200, 1), button(255, 0)}, {}},
    {"repeated press sends once",
     {},
     {button(3, 1), button(3, 1), button(3, 0), button(3, 0)},
     {press(b3), release(b3)}},
    {"value 256 is a release",
     {},
     {button(4, 1), button(4, 256), button(5, 256)},
     {press(b4), release(b4)}},
    {"initial-state records at the start change nothing",
     {},
     {{init_axis, 0, 900},
      {init_axis, 1, -900},
      {init_button, 0, 1},
      {init_button, 15, 1},
      axis(0, 0),
      axis(1, 0),
      button(0, 0),
      button(15, 0)},
     {}},
    // After the driver dropped records for a reader that fell behind, it reports the whole
    // state again: what was let go meanwhile is released, nothing is pressed.
    {"initial-state button up releases its key",
     {},
     {button(3, 1),
      {init_button, 3, 0},
      button(3, 0),
      {init_button, 7, 256},
      button(7, 1),
      {init_button, 7, 256}},
     {press(b3), release(b3), press(b7), release(b7)}},
    // As "value 256 is a release": only the low byte is the state. The key must go at the
    // record, ahead of button 0's, not with the releases at the end.
    {"initial-state button value 256 releases its key",
     {},
     {button(7, 1), {init_button, 7, 256}, button(0, 1)},
     {press(b7), release(b7), press(b0), release(b0)}},
    {"initial-state button still down keeps its key",
     {},
     {button(3, 1), {init_button, 3, 1}, button(0, 1), button(3, 0)},
     {press(b3), press(b0), release(b3), release(b0)}},
    {"initial-state button up is no turbo keystroke",
     {"-turbo", "5"},
     {button(5, 1), button(3, 1), {init_button, 3, 0}},
     {press(b5), press(b3), release(b3), release(b3), release(b5)},
     std::vector<key>{press(b5), press(b3), release(b3), release(b5)}},
    {"initial-state release of the turbo button ends turbo",
     {"-turbo", "5"},
     {button(5, 1), {init_button, 5, 0}, button(2, 1)},
     {press(b5), release(b5), press(b2), release(b2)}},
    {"initial-state axis centred releases",
     {},
     {axis(0, 900),
      axis(1, -900),
      {init_axis, 0, 100},
      {init_axis, 1, -100},
      axis(0, 0),
      button(0, 1)},
     {press(right), press(up), release(right), release(up), press(b0), release(b0)}},
    {"initial-state axis beyond releases the other side only",
     {},
     {axis(0, 900),
      axis(1, -900),
      {init_axis, 0, -101},
      {init_axis, 1, 101},
      button(0, 1),
      axis(1, 900)},
     {press(right), press(up), release(right), release(up), press(b0), press(down), release(down),
      release(b0)}},
    {"initial-state records never press",
     {},
     {axis(0, 900),
      {init_axis, 0, 901},
      {init_button, 3, 1},
      {init_axis, 1, 900},
      {init_button, 16, 0},
      {init_axis, 2, 5},
      {init_axis | 1, 0, 0}},
     {press(right), release(right)}},
    {"other record types change nothing",
     {},
     {{0, 0, 900}, {3, 1, 900}, {4, 0, 1}, {0xff, 0, 1}},
     {}},
    {"keys held at the end are released",
     {},
     {axis(1, -900), axis(0, 900), button(2, 1), button(12, 1)},
     {press(up), press(right), press(b2), press(b12), release(up), release(right), release(b2),
      release(b12)}},
    {"the other keys held at the end are released in order",
     {},
     {button(15, 1), axis(0, -900), button(0, 1), axis(1, 900)},
     {press(b15), press(left), press(b0), press(down), release(down), release(left), release(b0),
      release(b15)}},
    {"turbo walk-through",
     {"-turbo", "5"},
     {button(5, 1), button(2, 1), button(2, 0), button(5, 0)},
     {press(b5), press(b2), release(b2), press(b2), release(b2), press(b5), release(b5)},
     std::vector<key>{press(b5), press(b2), release(b2), press(b2), release(b2), release(b5)}},
    {"turbo only while its button is held",
     {"-turbo", "5"},
     {button(2, 1), button(5, 1), button(5, 1), button(2, 0), button(5, 0), button(2, 1)},
     {press(b2), press(b5), press(b5), release(b5), press(b2), release(b2), press(b5), release(b5),
      press(b2), release(b2)},
     std::vector<key>{press(b2), press(b5), release(b5), release(b2), press(b5), release(b5),
                      press(b2), release(b2)}},
    {"turbo leaves the sticks alone",
     {"-turbo", "0"},
     {button(0, 1), axis(0, 900), axis(0, 0), button(0, 0)},
     {press(b0), press(right), release(right), press(b0), release(b0)},
     std::vector<key>{press(b0), press(right), release(right), release(b0)}},
    // What lies beside the button states must never be taken for a turbo button held.
    {"turbo 16 never engages",
     {"-turbo", "16"},
     {axis(2, 5), button(0, 1), button(0, 0)},
     {press(b0), release(b0)}},
    // Past the last button state, 255's: button 0 held must not read as a turbo button held.
    {"turbo 256 never engages",
     {"-turbo", "256"},
     {button(0, 1), button(2, 1), button(2, 0), button(0, 0)},
     {press(b0), press(b2), release(b2), release(b0)}},
    {"turbo beyond every number never engages",
     {"-turbo", "99999999999"},
     {button(0, 1), button(2, 1), button(2, 0), button(0, 0)},
     {press(b0), press(b2), release(b2), release(b0)}},
    {"turbo -1 never engages",
     {"-turbo", "-1"},
     {axis(0, 900), button(0, 1), button(0, 0)},
     {press(right), press(b0), release(b0), release(right)}},
    {"turbo far out never engages",
     {"-turbo", "-2147483648"},
     {axis(1, 900), axis(0, 900), button(0, 1), button(0, 0)},
     {press(down), press(right), press(b0), release(b0), release(down), release(right)}},

    // -dpad on a file, which answers no map: the hat is axes 6 and 7, where today's pads have it.
    {"dpad hat each direction",
     {"-dpad"},
     {hatv(-hat), hatv(0), hatv(hat), hatv(0), hath(-hat), hath(0), hath(hat), hath(0)},
     {press(up), release(up), press(down), release(down), press(left), release(left), press(right),
      release(right)}},
    {"dpad hat has the stick's dead zone",
     {"-dpad"},
     {hath(100), hath(-100), hatv(100), hatv(-100), hath(101), hath(-101), hatv(-101), hath(0),
      hatv(0)},
     {press(right), release(right), press(left), press(up), release(left), release(up)}},
    {"dpad hat diagonal holds two keys",
     {"-dpad"},
     {hatv(-hat), hath(-hat), hatv(0), hath(0)},
     {press(up), press(left), release(up), release(left)}},
    {"dpad hat swing over releases first",
     {"-dpad"},
     {hath(hat), hath(-hat), hatv(-hat), hatv(hat)},
     {press(right), release(right), press(left), press(up), release(up), press(down), release(down),
      release(left)}},
    {"dpad stick then hat is one press",
     {"-dpad"},
     {axis(0, -900), hath(-hat), axis(0, 0), hath(0)},
     {press(left), release(left)}},
    {"dpad hat then stick is one press",
     {"-dpad"},
     {hatv(hat), axis(1, 900), hatv(0), axis(1, 0)},
     {press(down), release(down)}},
    // The stick swings over while the hat holds its old side: that key stays down.
    {"dpad swing over of the stick while the hat holds",
     {"-dpad"},
     {axis(0, -900), hath(-hat), axis(0, 900), hath(0), axis(0, 0)},
     {press(left), press(right), release(left), release(right)}},
    {"dpad stick and hat opposite ways hold both",
     {"-dpad"},
     {axis(1, -900), hatv(hat), axis(1, 0), hatv(0)},
     {press(up), press(down), release(up), release(down)}},
    {"dpad initial-state hat records at the start change nothing",
     {"-dpad"},
     {{init_axis, 6, -hat}, {init_axis, 7, hat}, hath(0), hatv(0)},
     {}},
    {"dpad initial-state hat centred releases",
     {"-dpad"},
     {hath(hat), hatv(-hat), {init_axis, 6, 0}, {init_axis, 7, -100}, button(0, 1)},
     {press(right), press(up), release(right), release(up), press(b0), release(b0)}},
    {"dpad initial-state hat beyond releases the other side only",
     {"-dpad"},
     {hath(hat), {init_axis, 6, -hat}, button(0, 1), hath(-hat)},
     {press(right), release(right), press(b0), press(left), release(left), release(b0)}},
    {"dpad initial-state hat centred leaves the stick's key",
     {"-dpad"},
     {axis(0, -900), hath(-hat), {init_axis, 6, 0}, button(0, 1), axis(0, 0)},
     {press(left), press(b0), release(left), release(b0)}},
    {"dpad hat held at the end is released",
     {"-dpad"},
     {hath(-hat), hatv(hat), button(2, 1)},
     {press(left), press(down), press(b2), release(down), release(left), release(b2)}},
    {"dpad hat and stick held the same way at the end release once",
     {"-dpad"},
     {axis(0, 900), hath(hat)},
     {press(right), release(right)}},
    {"dpad turbo leaves the hat alone",
     {"-dpad", "-turbo", "0"},
     {button(0, 1), hath(hat), hath(0), button(0, 0)},
     {press(b0), press(right), release(right), press(b0), release(b0)},
     std::vector<key>{press(b0), press(right), release(right), release(b0)}},
    // With no map no button is the D-pad's, and the other axes are as without -dpad.
    {"dpad buttons and other axes of a file as without it",
     {"-dpad"},
     {button(13, 1), button(13, 0), axis(2, 900), axis(3, 900), axis(5, -900), axis(8, 900),
      axis(255, -900)},
     {press(b13), release(b13)}},
    {"without dpad the hat sends nothing",
     {},
     {hath(-hat), hatv(hat), hath(0), {init_axis, 7, 0}, hatv(-hat), hath(hat)},
     {}},
};

class translate : public testing::TestWithParam<std::tuple<translation, mode>>
{
};

TEST_P(translate, sendskeys)
{
        const auto &[c, m] = GetParam();
        expecttranslation(c, m);
}

INSTANTIATE_TEST_SUITE_P(table, translate,
                         testing::Combine(testing::ValuesIn(cases),
                                          testing::Values(viasend, viaxtest)),
                         bynameandmode());

static uint32_t wallms()
{
        using namespace std::chrono;
        auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
        return static_cast<uint32_t>(ms);
}

class fields : public testing::TestWithParam<mode>
{
};

TEST_P(fields, carried)
{
        mode m = GetParam();
        uint32_t before = wallms();
        session s = replay({axis(0, 900), axis(0, 0)}, modeargs(m));
        uint32_t after = wallms();
        ASSERT_EQ(s.events.size(), 2u);
        const char *types[] = {"KeyPress", "KeyRelease"};
        for (int i = 0; i < 2; i++) {
                event e = s.events[i];
                EXPECT_EQ(e["type"], types[i]);
                EXPECT_EQ(e["keycode"], std::to_string(right));
                EXPECT_EQ(e["window"], s.window) << "addressed to the focus window";
                EXPECT_EQ(e["root"], s.root);
                EXPECT_EQ(e["same_screen"], "1");
                if (m == viaxtest) {
                        // The server's own key event, as from a keyboard: not a sent one.
                        EXPECT_EQ(e["send_event"], "0");
                        continue;
                }
                EXPECT_EQ(e["subwindow"], "0x0");
                EXPECT_EQ(e["x"], "0");
                EXPECT_EQ(e["y"], "0");
                EXPECT_EQ(e["x_root"], "0");
                EXPECT_EQ(e["y_root"], "0");
                EXPECT_EQ(e["state"], "0x0");
                // Wall-clock milliseconds, modulo 2^32 like every X time stamp.
                uint32_t t = static_cast<uint32_t>(std::stoul(e["time"]));
                EXPECT_LE(t - before, after - before);
        }
}

INSTANTIATE_TEST_SUITE_P(modes, fields, testing::Values(viasend, viaxtest), bymode());

// With the pointer over a child of the focus window the server starts at that child; the
// keys must go on up to the window that selects them.
class pointer : public testing::TestWithParam<mode>
{
};

TEST_P(pointer, overAChildStillDelivers)
{
        recorder r;
        startrecorder(r, {"-child"});
        std::vector<std::string> args = modeargs(GetParam());
        args.insert(args.end(), {"-device", tempfile(encode({axis(0, 900), button(1, 1)}))});
        result run = runtarvik(args);
        std::vector<event> events = stoprecorder(r);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(keysof(events),
                  (std::vector<key>{press(right), press(11), release(right), release(11)}));
        for (event &e : events) {
                EXPECT_EQ(e["window"], r.window);
                // The server's own events tell where the pointer was: over the child.
                if (GetParam() == viaxtest) {
                        EXPECT_EQ(e["subwindow"], r.child);
                }
        }
}

INSTANTIATE_TEST_SUITE_P(modes, pointer, testing::Values(viasend, viaxtest), bymode());

TEST(end, inputEndsWithStatusZero)
{
        session s = replay({});
        EXPECT_EQ(s.run.status, 0);
        EXPECT_EQ(s.run.out, "");
        EXPECT_EQ(s.run.err, "");
        EXPECT_TRUE(s.keys.empty());
}

// A joystick's read of 0 bytes is made again; what answers no joystick ioctl, a file or
// /dev/null, ends at its first.
TEST(end, devNullEndsAtOnce)
{
        recorder r;
        startrecorder(r);
        result run = runtarvik({"-device", "/dev/null", "-verbose"});
        EXPECT_TRUE(stoprecorder(r).empty());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "0 \n") << "one read, one status line";
        EXPECT_EQ(run.err, "");
}

// A terminal in canonical mode gives its end of file, Ctrl-D, as a read of 0 bytes, and its next
// read waits for more input: the run ends at the first, as at the end of a file. The wait is
// bounded only so that a run that reads on cannot hang the test.
TEST(end, aTerminalEndsAtItsFirstEndOfFile)
{
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        std::string terminal = ptsname(master);
        termios mode;
        ASSERT_EQ(tcgetattr(master, &mode), 0);
        ASSERT_TRUE(mode.c_lflag & ICANON) << "the terminal is not in canonical mode";
        recorder r;
        startrecorder(r);
        child c = spawntarvik({"-device", terminal});
        // Kept by the terminal until it is read, whenever tarvik comes to read it.
        ASSERT_EQ(write(master, &mode.c_cc[VEOF], 1), 1);
        constexpr int patience_ms = 10000;
        for (int ms = 0; ms < patience_ms && !ended(c.pid); ms++)
                poll(nullptr, 0, 1);
        bool endedalone = ended(c.pid);
        if (!endedalone)
                kill(c.pid, SIGKILL);
        result run = waittarvik(c);
        close(master);
        EXPECT_TRUE(stoprecorder(r).empty());
        EXPECT_TRUE(endedalone) << "tarvik waited for more after the end of file";
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
}

TEST(end, trailingPieceIsDropped)
{
        // Completed with what is left of the record before, the piece would read as axis 0
        // pushed left.
        std::string bytes = encode({axis(0, 900), axis(1, -900)});
        for (size_t piece : {6, 7}) {
                session s = replaybytes(bytes.substr(0, 8 + piece));
                EXPECT_EQ(s.run.status, 0);
                EXPECT_EQ(s.keys, (std::vector<key>{press(right), release(right)})) << piece;
        }
}

TEST(end, readErrorEndsLikeEndOfFile)
{
        // The process's own memory opens for reading, but a read at offset 0 fails: nothing
        // is mapped there.
        result r = runtarvik({"-device", "/proc/self/mem"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
}

TEST(end, noDisplay)
{
        result r = runtarvik({"-device", "/nonexistent/js0"}, "tarvik", {"DISPLAY=:5999"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err,
                  "tarvik: cannot open Display\ntarvik: no connection to the X display :5999\n");
}

TEST(end, noDevice)
{
        result r = runtarvik({"-device", "/nonexistent/js0"}, "./bin/tarvik");
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "./bin/tarvik: cannot open Device\n"
                         "./bin/tarvik: /nonexistent/js0: No such file or directory\n");
        EXPECT_EQ(r.out, "");
}

// Pushes the stick up and presses button 0.
static const std::vector<record> tour = {axis(1, -900), button(0, 1)};

// Waits until the reader has taken everything written to the pipe so far; false if it quit.
static bool drained(int fd, pid_t reader)
{
        for (;;) {
                int queued = 0;
                if (ioctl(fd, FIONREAD, &queued) != 0 || queued == 0)
                        return true;
                if (ended(reader))
                        return false;
                poll(nullptr, 0, 1);
        }
}

TEST(end, recordsSplitAcrossReadsAreJoined)
{
        std::string fifo = tempdir() + "/pipe";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        recorder r;
        startrecorder(r);
        child c = spawntarvik({"-device", fifo});
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        std::string bytes = encode({axis(0, 900), axis(1, -900), button(0, 1), axis(0, 0)});
        // Each piece is taken by a read of its own before the next is written.
        size_t from = 0;
        for (size_t cut : {3, 8, 9, 10, 16, 24, 31, 32}) {
                if (write(fd, bytes.data() + from, cut - from) != ssize_t(cut - from) ||
                    !drained(fd, c.pid)) {
                        ADD_FAILURE() << "tarvik stopped reading after " << from << " bytes";
                        break;
                }
                from = cut;
        }
        close(fd);
        result res = waittarvik(c);
        std::vector<event> events = stoprecorder(r);
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(keysof(events), (std::vector<key>{press(right), press(up), press(b0),
                                                    release(right), release(up), release(b0)}));
}

TEST(xtest, serverWithoutXtest)
{
        std::string display;
        pid_t x = startxvfb(display, {"-extension", "XTEST"});
        ASSERT_GT(x, 0);
        recorder r;
        startrecorder(r, {}, display);
        result run = runtarvik({"-xtest", "-display", display, "-device",
                                tempfile(encode({axis(0, 900), button(0, 1)}))});
        std::vector<event> events = stoprecorder(r);
        kill(x, SIGTERM);
        waitpid(x, nullptr, 0);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "tarvik: the X server has no XTEST extension\n");
        EXPECT_TRUE(events.empty()) << "nothing is sent some other way";
}

struct badcode {
        const char *name;
        std::vector<std::string> args;
        std::string err;
};

static const badcode badcodes[] = {
    {"up 3", {"-up", "3"}, "tarvik: key code 3 is outside the X server's range 8 to 255\n"},
    {"left -1", {"-left", "-1"}, "tarvik: key code -1 is outside the X server's range 8 to 255\n"},
    {"button 0 at 300",
     {"-buttons", "300"},
     "tarvik: key code 300 is outside the X server's range 8 to 255\n"},
    {"button 15 at 256",
     {"-buttons", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "256"},
     "tarvik: key code 256 is outside the X server's range 8 to 255\n"},
};

class keycoderange : public testing::TestWithParam<badcode>
{
};

TEST_P(keycoderange, refusedBeforeAnyKey)
{
        const badcode &c = GetParam();
        std::vector<std::string> args = {"-xtest", "-device", tempfile(encode(tour))};
        args.insert(args.end(), c.args.begin(), c.args.end());
        recorder r;
        startrecorder(r);
        result run = runtarvik(args);
        std::vector<event> events = stoprecorder(r);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_TRUE(events.empty());
        // Sent keys are not checked: the server takes any code and the window sees its low byte.
        args.erase(args.begin());
        EXPECT_EQ(runtarvik(args).status, 0);
}

INSTANTIATE_TEST_SUITE_P(table, keycoderange, testing::ValuesIn(badcodes), byname());

// Every key option at both ends of each range that is checked: -xtest's, the server's own (8 to
// 255 on Xvfb), and -uinput's, 9 to 255. A code one past an end is refused with its line before
// anything is typed or opened; the end itself is taken.
enum checkedmode { xtestrange, uinputrange };
struct keyoption {
        const char *name;
        std::vector<std::string> words; // the option's words before the code
        std::vector<record> records;    // a press and a release of its key
};
static const keyoption keyoptions[] = {
    {"up", {"-up"}, {axis(1, -900), axis(1, 0)}},
    {"down", {"-down"}, {axis(1, 900), axis(1, 0)}},
    {"left", {"-left"}, {axis(0, -900), axis(0, 0)}},
    {"right", {"-right"}, {axis(0, 900), axis(0, 0)}},
    {"button 7", {"-buttons", "0", "0", "0", "0", "0", "0", "0"}, {button(7, 1), button(7, 0)}},
    // The last control the check looks at.
    {"button 255", {"-button", "255"}, {button(255, 1), button(255, 0)}},
};
struct rangeend {
        checkedmode mode;
        bool high;
        const keyoption *option;
};
static std::vector<rangeend> rangeends()
{
        std::vector<rangeend> ends;
        for (checkedmode m : {xtestrange, uinputrange})
                for (bool high : {false, true})
                        for (const keyoption &o : keyoptions)
                                ends.push_back({m, high, &o});
        return ends;
}

static void PrintTo(const rangeend &c, std::ostream *os)
{
        *os << (c.mode == xtestrange ? "-xtest " : "-uinput ") << c.option->name
            << (c.high ? " high" : " low");
}

class coderange : public testing::TestWithParam<rangeend>
{
};

TEST_P(coderange, onePastTheEndIsRefusedTheEndTaken)
{
        const rangeend &c = GetParam();
        bool xtest = c.mode == xtestrange;
        int low = uinput_low, high = uinput_high;
        if (xtest) {
                Display *d = XOpenDisplay(nullptr);
                ASSERT_TRUE(d);
                XDisplayKeycodes(d, &low, &high);
                XCloseDisplay(d);
        }
        int end = c.high ? high : low;
        int past = c.high ? high + 1 : low - 1;
        std::string device = tempfile(encode(c.option->records));
        auto args = [&](int code) {
                std::vector<std::string> words = {xtest ? "-xtest" : "-uinput"};
                words.insert(words.end(), c.option->words.begin(), c.option->words.end());
                words.insert(words.end(), {std::to_string(code), "-device", device});
                return words;
        };
        std::string refused = "tarvik: key code " + std::to_string(past) + " is outside " +
                              (xtest ? "the X server's" : "-uinput's") + " range " +
                              std::to_string(low) + " to " + std::to_string(high) + "\n";
        if (xtest) {
                recorder r;
                startrecorder(r);
                result run = runtarvik(args(past));
                std::vector<event> events = stoprecorder(r);
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(run.err, refused);
                EXPECT_TRUE(events.empty());
                session s = replay(c.option->records, args(end));
                EXPECT_EQ(s.run.status, 0) << s.run.err;
                EXPECT_EQ(s.keys, (std::vector<key>{press(end), release(end)}));
                return;
        }
        // Refused before anything is opened, so safe without a /dev of its own; taken, it goes
        // on to /dev/uinput, which must then be one of the test's.
        result run = canprivatedev() ? waittarvik(spawnprivatedev(absent, args(past), {"DISPLAY"}))
                                     : runtarvik(args(past), "tarvik", {"DISPLAY"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, refused);
        if (!canprivatedev())
                GTEST_SKIP()
                    << "the end's run needs root and unshare --mount for a /dev of its own";
        run = waittarvik(spawnprivatedev(absent, args(end), {"DISPLAY"}));
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "tarvik: cannot open /dev/uinput: No such file or directory\n");
}

INSTANTIATE_TEST_SUITE_P(table, coderange, testing::ValuesIn(rangeends()),
                         [](const testing::TestParamInfo<rangeend> &info) {
                                 const rangeend &c = info.param;
                                 return std::string(c.mode == xtestrange ? "xtest_" : "uinput_") +
                                        testname(c.option->name) + (c.high ? "_high" : "_low");
                         });

TEST(xtest, serversLowestAndHighestCodesAreTyped)
{
        // The range is the server's own, both ends included. On Xvfb neither end is a
        // modifier, so the window sees them as plain keys.
        Display *d = XOpenDisplay(nullptr);
        ASSERT_TRUE(d);
        int low, high;
        XDisplayKeycodes(d, &low, &high);
        XCloseDisplay(d);
        session s =
            replay({axis(1, -900), axis(1, 0), button(0, 1), button(0, 0)},
                   {"-xtest", "-up", std::to_string(low), "-buttons", std::to_string(high)});
        EXPECT_EQ(s.run.status, 0) << s.run.err;
        EXPECT_EQ(s.run.err, "");
        EXPECT_EQ(s.keys, (std::vector<key>{press(low), release(low), press(high), release(high)}));
        EXPECT_EQ(s.down, std::vector<int>{}) << "keys left down in the server";
}

TEST(xtest, heldDirectionRepeats)
{
        // A server of its own, with autorepeat on as on a desktop.
        std::string display;
        pid_t x = startxvfb(display);
        ASSERT_GT(x, 0);
        setautorepeat(display, true);
        std::string fifo = tempdir() + "/repeat";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        recorder r;
        startrecorder(r, {}, display);
        child c = spawntarvik({"-xtest", "-display", display, "-device", fifo});
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_TRUE(writeall(fd, encode({axis(1, -900)})));
        // The press, then the server's own repeats once its delay has passed.
        constexpr size_t repeated = 5;
        EXPECT_TRUE(waitevents(r, repeated)) << "no autorepeat";
        EXPECT_TRUE(writeall(fd, encode({axis(1, 0)})));
        close(fd);
        result run = waittarvik(c);
        std::vector<key> keys = keysof(stoprecorder(r));
        std::vector<int> down = keysdown(display);
        kill(x, SIGTERM);
        waitpid(x, nullptr, 0);
        EXPECT_EQ(run.status, 0) << run.err;
        ASSERT_GE(keys.size(), repeated);
        for (const key &k : keys)
                EXPECT_EQ(k.keycode, up);
        EXPECT_EQ(keys.front(), press(up));
        EXPECT_EQ(keys.back(), release(up));
        EXPECT_EQ(down, std::vector<int>{});
}
