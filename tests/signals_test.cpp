// SPDX-License-Identifier: MIT
// Stop signals: SIGINT, SIGTERM, SIGHUP and SIGPIPE end tarvik as the end of input does, every
// held key released and every status line written that can be, and then by the signal itself.
// A standard output closed from the start changes nothing but the lines.
#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// The arrow keys of the harness's server (evdev map), tarvik's defaults there.
constexpr int up = 111, right = 114, b3 = 13, b15 = 29;
constexpr int status_signalled = 128;

// Waits for pid to end, and kills it if it has not within the deadline: a hang, not a slow
// machine. Returns whether it ended by itself.
static bool endsbyitself(pid_t pid)
{
        constexpr int deadline_ms = 10000;
        for (int waited = 0; waited < deadline_ms && !ended(pid); waited++)
                poll(nullptr, 0, 1);
        if (ended(pid))
                return true;
        kill(pid, SIGKILL);
        return false;
}

struct stop {
        const char *name;
        int sig;
};
static const stop stops[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};

class stopped : public testing::TestWithParam<std::tuple<stop, mode>>
{
};

TEST_P(stopped, releasesHeldKeysAndEndsBySignal)
{
        const auto &[s, m] = GetParam();
        std::string fifo = tempdir() + "/" + s.name + (m == viaxtest ? "x" : "s");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        recorder r;
        startrecorder(r);
        std::vector<std::string> args = modeargs(m);
        args.insert(args.end(), {"-verbose", "-device", fifo});
        child c = spawntarvik(args);
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_TRUE(
            writeall(fd, encode({axis(1, -900), axis(0, 900), button(3, 1), button(15, 1)})));
        EXPECT_TRUE(waitevents(r, 4));
        EXPECT_TRUE(asleepinread(c.pid));
        kill(c.pid, s.sig);
        EXPECT_TRUE(endsbyitself(c.pid));
        result run = waittarvik(c);
        close(fd); // only now: the end of input must not be what ended it
        std::vector<key> keys = keysof(stoprecorder(r));
        EXPECT_EQ(run.status, status_signalled + s.sig) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(keys, (std::vector<key>{press(up), press(right), press(b3), press(b15),
                                          release(up), release(right), release(b3), release(b15)}));
        // Into a file, the lines wait in stdio's buffer: they must still all come out.
        EXPECT_EQ(run.out, "0 UP \n0 UP RIGHT \n0 UP RIGHT B3 \n0 UP RIGHT B3 B15 \n"
                           "0 UP RIGHT B3 B15 \n");
        EXPECT_EQ(keysdown(), std::vector<int>{}) << "keys left down in the server";
}

INSTANTIATE_TEST_SUITE_P(signals, stopped,
                         testing::Combine(testing::ValuesIn(stops),
                                          testing::Values(viasend, viaxtest)),
                         bynameandmode());

// A signal while nothing is held, before any record: the same end, no keys.
TEST(signals, beforeAnyRecord)
{
        std::string fifo = tempdir() + "/idle";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        child c = spawntarvik({"-verbose", "-device", fifo});
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_TRUE(asleepinread(c.pid));
        kill(c.pid, SIGTERM);
        EXPECT_TRUE(endsbyitself(c.pid));
        result run = waittarvik(c);
        close(fd);
        EXPECT_EQ(run.status, status_signalled + SIGTERM);
        EXPECT_EQ(run.out, "0 \n");
}

class readergone : public testing::TestWithParam<mode>
{
};

// "tarvik -verbose | head -1": the reader of the status lines goes away while keys are held and
// records keep coming. The write that meets the closed pipe comes with the next status line:
// records that change no key are fed on until tarvik has ended.
TEST_P(readergone, releasesHeldKeysAndEndsBySigpipe)
{
        mode m = GetParam();
        std::string fifo = tempdir() + "/gone" + (m == viaxtest ? "x" : "s");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        recorder r;
        startrecorder(r);
        std::vector<std::string> args = modeargs(m);
        args.insert(args.end(), {"-verbose", "-device", fifo});
        child c = spawntarvikto(args, out[1]);
        close(out[1]);
        ASSERT_GT(c.pid, 0); // else the open would wait for a reader for ever
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_TRUE(
            writeall(fd, encode({axis(1, -900), axis(0, 900), button(3, 1), button(15, 1)})));
        EXPECT_TRUE(waitevents(r, 4));
        close(out[0]);
        // A held button pressed again and the third axis moved: a status line each, no key.
        constexpr int idlerounds = 1000;
        std::vector<record> idle;
        for (int i = 0; i < idlerounds; i++) {
                idle.push_back(button(3, 1));
                idle.push_back(axis(2, -i));
        }
        std::string bytes = encode(idle);
        // Until the reader of the records is gone: the write then fails with EPIPE.
        std::thread writer([fd, &bytes] {
                while (writeall(fd, bytes)) {
                }
        });
        EXPECT_TRUE(endsbyitself(c.pid));
        result run = waittarvik(c);
        writer.join();
        close(fd);
        unlink(fifo.c_str());
        std::vector<key> keys = keysof(stoprecorder(r));
        EXPECT_EQ(run.status, status_signalled + SIGPIPE) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(keys, (std::vector<key>{press(up), press(right), press(b3), press(b15),
                                          release(up), release(right), release(b3), release(b15)}));
        EXPECT_EQ(keysdown(), std::vector<int>{}) << "keys left down in the server";
}

INSTANTIATE_TEST_SUITE_P(signals, readergone, testing::Values(viasend, viaxtest), bymode());

class stdoutclosed : public testing::TestWithParam<mode>
{
};

static int buttoncode(int n)
{
        return n < 10 ? n + 10 : n + 14;
}

// "tarvik -verbose >&-": the lines have nowhere to go, and the run goes on as without -verbose.
// The stream is long enough for stdio to write many times during the run: a descriptor 1 taken
// by the display's socket would carry the lines into the X connection.
TEST_P(stdoutclosed, typesEveryKey)
{
        mode m = GetParam();
        constexpr int rounds = 250; // of 9 records: 2,251 status lines, some 37 kB
        std::vector<record> records;
        std::vector<key> expected;
        for (int i = 0; i < rounds; i++) {
                int b = i % 15, b1 = b + 1;
                records.insert(records.end(), {axis(1, -900), button(b, 1), axis(0, 900),
                                               button(b1, 1), axis(2, -30000 + i), button(b, 0),
                                               axis(0, 0), button(b1, 0), axis(1, 0)});
                expected.insert(expected.end(),
                                {press(up), press(buttoncode(b)), press(right),
                                 press(buttoncode(b1)), release(buttoncode(b)), release(right),
                                 release(buttoncode(b1)), release(up)});
        }
        recorder r;
        startrecorder(r);
        std::vector<std::string> args = modeargs(m);
        args.insert(args.end(), {"-verbose", "-device", tempfile(encode(records))});
        child c = spawntarvikto(args, closedout);
        EXPECT_TRUE(endsbyitself(c.pid));
        result run = waittarvik(c);
        std::vector<key> keys = keysof(stoprecorder(r));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(keys, expected);
        EXPECT_EQ(keysdown(), std::vector<int>{}) << "keys left down in the server";
}

INSTANTIATE_TEST_SUITE_P(signals, stdoutclosed, testing::Values(viasend, viaxtest), bymode());

// Checks that each key was pressed and released in turn and that none is held at the end.
static void balanced(const std::vector<key> &keys)
{
        std::map<int, bool> held;
        for (size_t i = 0; i < keys.size(); i++) {
                bool pressing = keys[i].kind == 2;
                if (held[keys[i].keycode] == pressing) {
                        ADD_FAILURE() << "key " << i << ": keycode " << keys[i].keycode
                                      << (pressing ? " pressed again" : " released while up");
                        return;
                }
                held[keys[i].keycode] = pressing;
        }
        for (const auto &[code, down] : held)
                EXPECT_FALSE(down) << "keycode " << code << " still held at the end";
}

// The signal lands anywhere: in the read, between records, while a key is on its way, just
// before the next read. Every time, the run must end promptly and release what it held.
static void signalsduringstream(int runs)
{
        uint64_t seed = testseed();
        SCOPED_TRACE("TARVIK_SEED=" + std::to_string(seed));
        std::mt19937_64 g(seed);
        std::vector<record> records;
        constexpr int streamlength = 20000;
        for (int i = 0; i < streamlength; i++) {
                records.push_back(button(i / 2 % 16, i % 2 == 0));
                records.push_back(axis(i % 2, i % 3 == 0 ? 900 : -900));
        }
        std::string bytes = encode(records);
        constexpr int maxdelay_us = 20000;
        constexpr int repeats = 3; // the same signal again, at once
        std::uniform_int_distribution<int> delay(0, maxdelay_us), pick(0, std::size(stops) - 1);
        for (int run = 0; run < runs; run++) {
                const stop &s = stops[pick(g)];
                mode m = run % 2 ? viaxtest : viasend;
                SCOPED_TRACE("run " + std::to_string(run) + " " + s.name +
                             (m == viaxtest ? " -xtest" : ""));
                std::string fifo = tempdir() + "/stream" + std::to_string(run);
                ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
                recorder r;
                startrecorder(r, {});
                child c =
                    spawntarvik(m == viaxtest ? std::vector<std::string>{"-xtest", "-device", fifo}
                                              : std::vector<std::string>{"-device", fifo});
                int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                // Fed until the reader is gone; the write then fails with EPIPE.
                std::thread writer([fd, &bytes] { writeall(fd, bytes); });
                // Not synchronisation: only a spread of the moments the signal lands at.
                usleep(delay(g));
                for (int k = 0; k < repeats; k++)
                        kill(c.pid, s.sig);
                EXPECT_TRUE(endsbyitself(c.pid));
                result res = waittarvik(c);
                writer.join();
                close(fd);
                unlink(fifo.c_str());
                std::vector<key> keys = keysof(stoprecorder(r));
                ASSERT_EQ(res.status, status_signalled + s.sig) << res.err;
                balanced(keys);
                ASSERT_EQ(keysdown(), std::vector<int>{}) << "keys left down in the server";
        }
}

TEST(signals, againAndAgainDuringAStream)
{
        signalsduringstream(40);
}

TEST(longsignals, againAndAgainDuringAStream)
{
        signalsduringstream(400);
}
