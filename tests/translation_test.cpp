// Joystick records in, key events at the focused window out; and how a run ends.
#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The default key codes.
constexpr int up = 98, down = 104, left = 100, right = 102;
constexpr int b0 = 10, b2 = 12, b3 = 13, b4 = 14, b5 = 15, b9 = 19, b10 = 24, b12 = 26, b15 = 29;

struct translation {
        const char *name;
        std::vector<std::string> args;
        std::vector<record> records;
        std::vector<key> keys; // including the releases sent when the input ends
};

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
    {"initial-state records change nothing",
     {},
     {{0x82, 0, 900},
      {0x82, 1, -900},
      {0x81, 0, 1},
      {0x81, 15, 1},
      axis(0, 0),
      axis(1, 0),
      button(0, 0),
      button(15, 0)},
     {}},
    {"other record types change nothing",
     {},
     {{0, 0, 900}, {3, 1, 900}, {4, 0, 1}, {0xff, 0, 1}},
     {}},
    {"keys held at the end are released",
     {},
     {axis(1, -900), axis(0, 900), button(2, 1), button(12, 1)},
     {press(up), press(right), press(b2), press(b12), release(up), release(right), release(b2),
      release(b12)}},
    {"turbo walk-through",
     {"-turbo", "5"},
     {button(5, 1), button(2, 1), button(2, 0), button(5, 0)},
     {press(b5), press(b2), release(b2), press(b2), release(b2), press(b5), release(b5)}},
    {"turbo only while its button is held",
     {"-turbo", "5"},
     {button(2, 1), button(5, 1), button(5, 1), button(2, 0), button(5, 0), button(2, 1)},
     {press(b2), press(b5), press(b5), release(b5), press(b2), release(b2), press(b5), release(b5),
      press(b2), release(b2)}},
    {"turbo leaves the sticks alone",
     {"-turbo", "0"},
     {button(0, 1), axis(0, 900), axis(0, 0), button(0, 0)},
     {press(b0), press(right), release(right), press(b0), release(b0)}},
};

class translate : public testing::TestWithParam<translation>
{
};

TEST_P(translate, sendskeys)
{
        const translation &c = GetParam();
        session s = replay(c.records, c.args);
        EXPECT_EQ(s.run.status, 0) << s.run.err;
        EXPECT_EQ(s.run.err, "");
        EXPECT_EQ(s.keys, c.keys);
}

INSTANTIATE_TEST_SUITE_P(table, translate, testing::ValuesIn(cases), byname());

static uint32_t wallms()
{
        using namespace std::chrono;
        auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
        return static_cast<uint32_t>(ms);
}

TEST(event, carriesEveryField)
{
        uint32_t before = wallms();
        session s = replay({axis(0, 900), axis(0, 0)});
        uint32_t after = wallms();
        ASSERT_EQ(s.events.size(), 2u);
        const char *types[] = {"KeyPress", "KeyRelease"};
        for (int i = 0; i < 2; i++) {
                event e = s.events[i];
                EXPECT_EQ(e["type"], types[i]);
                EXPECT_EQ(e["keycode"], "102");
                EXPECT_EQ(e["send_event"], "1");
                EXPECT_EQ(e["window"], s.window) << "addressed to the focus window";
                EXPECT_EQ(e["root"], s.root);
                EXPECT_EQ(e["subwindow"], "0x0");
                EXPECT_EQ(e["x"], "0");
                EXPECT_EQ(e["y"], "0");
                EXPECT_EQ(e["x_root"], "0");
                EXPECT_EQ(e["y_root"], "0");
                EXPECT_EQ(e["state"], "0x0");
                EXPECT_EQ(e["same_screen"], "1");
                // Wall-clock milliseconds, modulo 2^32 like every X time stamp.
                uint32_t t = static_cast<uint32_t>(std::stoul(e["time"]));
                EXPECT_LE(t - before, after - before);
        }
}

TEST(end, inputEndsWithStatusZero)
{
        session s = replay({});
        EXPECT_EQ(s.run.status, 0);
        EXPECT_EQ(s.run.out, "");
        EXPECT_EQ(s.run.err, "");
        EXPECT_TRUE(s.keys.empty());
}

TEST(end, trailingPieceIsDropped)
{
        std::string bytes = encode({axis(0, 900), axis(1, 900)});
        bytes.resize(8 + 5);
        session s = replaybytes(bytes);
        EXPECT_EQ(s.run.status, 0);
        EXPECT_EQ(s.keys, (std::vector<key>{press(right), release(right)}));
}

TEST(end, readErrorEndsLikeEndOfFile)
{
        // A directory opens for reading, but every read of it fails.
        result r = runtarvik({"-device", tempdir()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
}

TEST(end, noDisplay)
{
        result r = runtarvik({"-device", "/nonexistent/js0"}, "tarvik", {"DISPLAY=:5999"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "tarvik: cannot open Display\n");
}

TEST(end, noDevice)
{
        result r = runtarvik({"-device", "/nonexistent/js0"}, "./bin/tarvik");
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "./bin/tarvik: cannot open Device\n");
        EXPECT_EQ(r.out, "");
}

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
