// Stop signals: SIGINT, SIGTERM and SIGHUP end tarvik as the end of input does, every held
// key released and every status line written, and then by the signal itself.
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

constexpr int up = 98, right = 102, b3 = 13, b15 = 29;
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
