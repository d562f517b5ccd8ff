// SPDX-License-Identifier: MIT
// The status line of -verbose: one line per read, from what is held, not from the record; and
// the lines of -verbose and -show, each reaching a pipe as it is printed.
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

struct status {
        const char *name;
        std::vector<std::string> args;
        std::vector<record> records;
        std::string out; // every line, the one after the last read included
};

static const status cases[] = {
    {"nothing held", {}, {}, "0 \n"},
    {"walk",
     {},
     {axis(1, -900), axis(0, -900), button(0, 1), button(3, 1), axis(2, -5), axis(2, -32768),
      axis(1, 900), axis(0, 900), axis(2, 32767), button(15, 1), button(0, 0), axis(1, 0),
      axis(0, 0), button(3, 0), button(15, 0)},
     "0 UP \n"
     "0 UP LEFT \n"
     "0 UP LEFT B0 \n"
     "0 UP LEFT B0 B3 \n"
     "-5 UP LEFT B0 B3 \n"
     "-32768 UP LEFT B0 B3 \n"
     "-32768 DOWN LEFT B0 B3 \n"
     "-32768 DOWN RIGHT B0 B3 \n"
     "32767 DOWN RIGHT B0 B3 \n"
     "32767 DOWN RIGHT B0 B3 B15 \n"
     "32767 DOWN RIGHT B3 B15 \n"
     "32767 RIGHT B3 B15 \n"
     "32767 B3 B15 \n"
     "32767 B15 \n"
     "32767 \n"
     "32767 \n"},
    {"records that change nothing still print",
     {},
     {{0x82, 2, 77}, button(16, 1), axis(3, 900), {0x81, 0, 1}},
     "0 \n0 \n0 \n0 \n0 \n"},
    {"initial-state records show what they released",
     {},
     {button(3, 1), axis(0, 900), {0x81, 3, 0}, {0x82, 0, 0}},
     "0 B3 \n0 RIGHT B3 \n0 RIGHT \n0 \n0 \n"},
    {"a button value above 1 shows as held", {}, {button(7, 2), button(7, 256)}, "0 B7 \n0 \n0 \n"},
    {"turbo press shows the button held",
     {"-turbo", "5"},
     {button(5, 1), button(2, 1), button(2, 0), button(2, 1)},
     "0 B5 \n0 B2 B5 \n0 B5 \n0 B2 B5 \n0 B2 B5 \n"},
    // -dpad on a file: the hat is axes 6 and 7. The words say which keys are held, by either.
    {"dpad hat and stick show as one",
     {"-dpad"},
     {axis(6, -32767), axis(7, 32767), axis(0, -900), axis(6, 0), axis(2, -5), axis(0, 0),
      axis(7, 0)},
     "0 LEFT \n0 DOWN LEFT \n0 DOWN LEFT \n0 DOWN LEFT \n-5 DOWN LEFT \n-5 DOWN \n-5 \n-5 \n"},
    {"dpad stick and hat opposite ways show both",
     {"-dpad"},
     {axis(0, 900), axis(6, -32767), axis(0, 0)},
     "0 RIGHT \n0 LEFT RIGHT \n0 LEFT \n0 LEFT \n"},
    {"dpad initial-state hat record shows what it released",
     {"-dpad"},
     {axis(7, -32767), {0x82, 7, 0}, {0x82, 6, 32767}},
     "0 UP \n0 \n0 \n0 \n"},
    {"without dpad the hat shows nothing", {}, {axis(6, -32767), axis(7, 32767)}, "0 \n0 \n0 \n"},
    // Buttons above the first sixteen show once they have keys, in number order; a button
    // without a key still shows, an axis of -axis does not.
    {"buttons above 15 with keys",
     {"-button", "16", "z", "-button", "255", "x", "-buttons", "none", "-axis", "3", "a", "d"},
     {button(255, 1), button(16, 1), button(17, 1), button(0, 1), axis(3, 900), button(16, 0)},
     "0 B255 \n0 B16 B255 \n0 B16 B255 \n0 B0 B16 B255 \n0 B0 B16 B255 \n0 B0 B255 \n"
     "0 B0 B255 \n"},
    {"a direction without a key still shows", {"-up", "none"}, {axis(1, -900)}, "0 UP \n0 UP \n"},
};

class line : public testing::TestWithParam<status>
{
};

TEST_P(line, printed)
{
        const status &c = GetParam();
        std::vector<std::string> args = c.args;
        args.push_back("-verbose");
        session s = replay(c.records, args);
        EXPECT_EQ(s.run.status, 0);
        EXPECT_EQ(s.run.err, "");
        EXPECT_EQ(s.run.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(table, line, testing::ValuesIn(cases), byname());

TEST(status, releasesAtTheEndAreNotShown)
{
        constexpr int right = 114, b1 = 11; // the defaults on the harness's Xvfb
        session s = replay({axis(0, 900), button(1, 1)}, {"-verbose"});
        EXPECT_EQ(s.run.out, "0 RIGHT \n0 RIGHT B1 \n0 RIGHT B1 \n");
        EXPECT_EQ(s.keys, (std::vector<key>{press(right), press(b1), release(right), release(b1)}));
}

// "tarvik -verbose | grep UP", "tarvik -show | grep button": into a pipe each line goes out as
// it is printed, while tarvik waits for the next record.
TEST(status, eachLineReachesAPipeAtOnce)
{
        // The lines once tarvik has read the stick pushed up, and all of them; "@" is the device.
        const struct {
                const char *option;
                std::string live;
                std::string all;
        } runs[] = {
            {"-verbose", "0 UP \n", "0 UP \n0 UP \n"},
            {"-show", "device @: no joystick maps, numbers only\nprofile none\naxis 1 -900\n",
             "device @: no joystick maps, numbers only\nprofile none\naxis 1 -900\n"},
        };
        for (const auto &run : runs) {
                SCOPED_TRACE(run.option);
                std::string in = tempdir() + "/live" + run.option;
                ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
                auto withdevice = [&in](std::string lines) {
                        if (size_t at = lines.find('@'); at != std::string::npos)
                                lines.replace(at, 1, in);
                        return lines;
                };
                int out[2];
                ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
                recorder r;
                startrecorder(r);
                child c = spawntarvikto({run.option, "-device", in}, out[1]);
                close(out[1]);
                int fd = open(in.c_str(), O_WRONLY | O_CLOEXEC);
                ASSERT_TRUE(writeall(fd, encode({axis(1, -900)})));
                // Read while tarvik still holds the stick up and waits in its next read; the
                // deadline only keeps a line that never comes from hanging the test.
                constexpr int patience_ms = 10000;
                std::string live = withdevice(run.live), got;
                char buf[64];
                pollfd p = {out[0], POLLIN, 0};
                for (ssize_t n; got.size() < live.size() && poll(&p, 1, patience_ms) == 1 &&
                                (n = read(out[0], buf, sizeof buf)) > 0;)
                        got.append(buf, n);
                EXPECT_EQ(got, live);
                EXPECT_FALSE(ended(c.pid)) << "the lines came only as tarvik ended";
                close(fd);
                for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
                        got.append(buf, n);
                close(out[0]);
                result res = waittarvik(c);
                stoprecorder(r);
                EXPECT_EQ(res.status, 0) << res.err;
                EXPECT_EQ(got, withdevice(run.all));
        }
}

TEST(status, silentWithoutVerbose)
{
        session s = replay({axis(0, 900), button(1, 1), axis(2, 7)});
        EXPECT_EQ(s.run.status, 0);
        EXPECT_EQ(s.run.out, "");
}

TEST(status, longStreamThroughPipesKeepsEveryLine)
{
        // Records through one pipe, status lines through another, both far larger than a
        // pipe holds; the lines must all arrive, in order.
        constexpr int rounds = 10000;
        std::vector<record> records;
        std::string expected;
        for (int k = 0; k < rounds; k++) {
                int v = k * 7 % 65536 - 32768;
                int n = k % 16;
                records.push_back(axis(2, v));
                records.push_back(button(n, 1));
                records.push_back(button(n, 0));
                std::string head = std::to_string(v) + " ";
                expected += head + "\n" + head + "B" + std::to_string(n) + " \n" + head + "\n";
        }
        expected += std::to_string((rounds - 1) * 7 % 65536 - 32768) + " \n";

        std::string in = tempdir() + "/records";
        ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        recorder r;
        startrecorder(r);
        child c = spawntarvikto({"-verbose", "-device", in}, out[1]);
        close(out[1]);
        std::string bytes = encode(records);
        std::thread writer([&] {
                int fd = open(in.c_str(), O_WRONLY | O_CLOEXEC);
                writeall(fd, bytes);
                close(fd);
        });
        std::string got;
        char buf[65536];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
                got.append(buf, n);
        close(out[0]);
        writer.join();
        result res = waittarvik(c);
        std::vector<key> keys = keysof(stoprecorder(r));
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(keys.size(), 2u * rounds);

        std::istringstream want(expected), have(got);
        std::string a, b;
        for (int i = 1; std::getline(want, a); i++) {
                ASSERT_TRUE(std::getline(have, b)) << "output ends before line " << i;
                ASSERT_EQ(b, a) << "line " << i;
        }
        EXPECT_FALSE(std::getline(have, b)) << "more lines than records";
}
