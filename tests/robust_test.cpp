// SPDX-License-Identifier: MIT
// Bad input, faults and load: random record streams and command lines, a vanishing X server
// and device, a million records; tarvik must keep every key straight and end as it should.
// The suites named long* are the long runs, kept out of the quick test command.
#include "harness.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// The default arrows on the harness's Xvfb, the keys of its evdev map.
constexpr int up = 111, down = 116, left = 113, right = 114;

#ifdef TARVIK_SANITIZED
// Turns off the peak comparison in millionRecords and skips both valgrind tests.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// The text with every "PATH:N: " that names a line of the file at path taken out. Not
// std::regex: g++ 12 warns of its own headers under -O2 and the sanitizers.
static std::string withoutplace(const std::string &text, const std::string &path)
{
        std::string left;
        size_t at = 0;
        for (size_t found; (found = text.find(path + ":", at)) != std::string::npos;) {
                size_t digits = found + path.size() + 1, end = digits;
                while (end < text.size() && isdigit(static_cast<unsigned char>(text[end])))
                        end++;
                bool place = end > digits && text.compare(end, 2, ": ") == 0;
                left += text.substr(at, (place ? found : digits) - at);
                at = place ? end + 2 : digits;
        }
        return left + text.substr(at);
}

// The text with every from made to.
static std::string replaced(std::string text, const std::string &from, const std::string &to)
{
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
                text.replace(at, from.size(), to);
        return text;
}

// Draws n records, each with a plausible type, number and value most of the time and arbitrary
// ones otherwise. Everything comes from g in a fixed order, so adding or moving a draw changes
// each stream a given seed produces.
static std::vector<record> randomstream(std::mt19937_64 &g, size_t n)
{
        static const uint8_t types[] = {type_button,           type_axis, type_button | type_init,
                                        type_axis | type_init, 0,         3};
        // The values sit on both sides of 100 in each direction, and at the two ends of int16_t,
        // where -32768 has no positive counterpart.
        static const int16_t axisvalues[] = {0, 100, -100, 101, -101, 900, -900, 32767, -32768};
        // 0 and 1 are listed twice so that half of these draws are ordinary. 256 and 257 have the
        // low bytes 0 and 1, so cutting the value to a byte would change its meaning.
        static const int16_t buttonvalues[] = {0, 1, 0, 1, 2, 256, 257, -1};
        // The distribution includes both its ends, hence the size less one.
        auto pick = [&g](const auto &from) {
                return from[std::uniform_int_distribution<size_t>(0, std::size(from) - 1)(g)];
        };
        std::uniform_int_distribution<int> byte(0, 255), percent(0, 99), int16(-32768, 32767);
        std::vector<record> records;
        for (size_t i = 0; i < n; i++) {
                record r;
                r.type = percent(g) < 90 ? pick(types) : byte(g);
                // The init bit is masked off so that initial axis records get axis numbers and
                // values too. Whatever is not an axis, unknown types included, is filled in like a
                // button.
                bool isaxis = (r.type & ~type_init) == type_axis;
                int few = isaxis ? 3 : 17; // the axes and buttons that do something, and beyond
                // Taking the remainder by few + 1 gives 0 to 3 for an axis and 0 to 17 for a
                // button: a byte of 200 becomes 0 or 2. One record in five keeps the whole range
                // up to 255.
                r.number = percent(g) < 80 ? byte(g) % (few + 1) : byte(g);
                if (percent(g) < 60)
                        r.value = isaxis ? pick(axisvalues) : pick(buttonvalues);
                else
                        r.value = int16(g);
                records.push_back(r);
        }
        return records;
}

// What any stream must give the window: each direction key pressed and released in turn,
// never two opposite ones held together, and nothing held once the input has ended.
static void checkkeys(const std::vector<key> &keys)
{
        // A keycode not seen before reads as false, that is up, so a release without an earlier
        // press is reported as well.
        std::map<int, bool> held;
        for (size_t i = 0; i < keys.size(); i++) {
                const key &k = keys[i];
                bool pressing = k.kind == 2;
                bool direction =
                    k.keycode == up || k.keycode == down || k.keycode == left || k.keycode == right;
                // Only the directions must strictly alternate. Other keys may repeat an event
                // here, but their last state still counts in the check at the end.
                if (direction && held[k.keycode] == pressing) {
                        ADD_FAILURE() << "key " << i << ": keycode " << k.keycode
                                      << (pressing ? " pressed again" : " released while up");
                        // Stopping at the first fault keeps one wrong event from setting off a
                        // string of failures after it, since held no longer matches the stream.
                        return;
                }
                held[k.keycode] = pressing;
                // Checked after the update, so the event that creates the conflict is the one
                // named: pressing up while down is held fails, while releasing down first and then
                // pressing up passes.
                if ((held[up] && held[down]) || (held[left] && held[right])) {
                        ADD_FAILURE() << "key " << i << ": opposite directions held together";
                        return;
                }
        }
        for (const auto &[code, isdown] : held)
                EXPECT_FALSE(isdown) << "keycode " << code << " still held at the end";
}

static void randomstreams(size_t n)
{
        uint64_t s = testseed();
        SCOPED_TRACE("TARVIK_SEED=" + std::to_string(s));
        // One generator serves both rounds, so the second stream differs from the first and
        // depends on all the draws made for it.
        std::mt19937_64 g(s);
        for (const char *turbo : {"-1", "3"}) {
                SCOPED_TRACE(std::string("-turbo ") + turbo);
                std::vector<record> records = randomstream(g, n);
                // The window sees the same keys whichever way they leave; typed ones are
                // checked again in the server itself.
                mode m = turbo[0] == '-' ? viasend : viaxtest;
                // The mode follows the turbo value: "-1" runs through viasend and "3" through
                // viaxtest, so each pair is tried once and not all four combinations.
                std::vector<std::string> args = modeargs(m);
                args.insert(args.end(), {"-verbose", "-turbo", turbo});
                session got = replay(records, args);
                EXPECT_EQ(got.run.status, 0);
                EXPECT_EQ(got.run.err, "");
                checkkeys(got.keys);
                EXPECT_EQ(got.down, std::vector<int>{}) << "keys left down in the server";
                size_t lines = std::count(got.run.out.begin(), got.run.out.end(), '\n');
                // Records that change nothing must print a line too: 20000 records give 20001
                // lines.
                EXPECT_EQ(lines, n + 1) << "one status line per record and the last";
        }
}

TEST(random, streams)
{
        randomstreams(20000);
}

TEST(longrandom, streams)
{
        randomstreams(300000);
}

static void randomcommandlines(int runs)
{
        uint64_t s = testseed();
        SCOPED_TRACE("TARVIK_SEED=" + std::to_string(s));
        std::mt19937_64 g(s);
        std::string device = tempfile(encode({axis(0, 900), button(1, 1), axis(1, -900)}));
        const std::vector<std::string> pool = {"-device",
                                               "-display",
                                               "-up",
                                               "-down",
                                               "-left",
                                               "-right",
                                               "-buttons",
                                               "-verbose",
                                               "-turbo",
                                               "-axis",
                                               "-button",
                                               "-deadzone",
                                               "-show",
                                               "-dpad",
                                               "none",
                                               "Control_L+s",
                                               "a+",
                                               "+",
                                               "a++b",
                                               "Shift_L+Control_L+Alt_L+Super_L+a+b+c+d",
                                               "a+b+c+d+e+f+g+h+i",
                                               "0",
                                               "1",
                                               "-1",
                                               "7",
                                               "255",
                                               "256",
                                               "2147483647",
                                               "2147483648",
                                               "-2147483649",
                                               "99999999999999999999",
                                               " 12",
                                               "+7",
                                               "0x10",
                                               "1e3",
                                               "",
                                               "%n",
                                               "%s%s%s%n",
                                               "%99999999d",
                                               "\xff\xfe",
                                               "\x80"
                                               "abc",
                                               "\xc3\xa9",
                                               "-",
                                               "--",
                                               "js0",
                                               "./js0",
                                               "../../nowhere",
                                               std::string(100000, '7'),
                                               std::string(70000, 'a'),
                                               device,
                                               device,
                                               device,
                                               tempdir(),
                                               "/nonexistent/js0",
                                               "-devicefilename"};
        const std::vector<std::string> names = {"tarvik", "./t", "/usr/bin/tarvik", "t%n%s",
                                                "\xff"
                                                "bin"};
        std::uniform_int_distribution<size_t> word(0, pool.size() - 1), name(0, names.size() - 1),
            length(0, 8), byte(0x20, 0xff);
        for (int run = 0; run < runs; run++) {
                std::vector<std::string> args;
                for (size_t n = length(g); n > 0; n--) {
                        if (length(g) == 0) { // now and then a word of random bytes
                                std::string w;
                                for (size_t k = length(g); k > 0; k--)
                                        w += char(byte(g));
                                args.push_back(w);
                        } else {
                                args.push_back(pool[word(g)]);
                        }
                }
                const std::string &argv0 = names[name(g)];
                result r = runtarvik(args, argv0);
                std::ostringstream what;
                what << "run " << run << ":";
                for (const std::string &a : args)
                        what << " [" << a.substr(0, 40) << "]";
                SCOPED_TRACE(what.str());

                ASSERT_GE(r.status, 0);
                ASSERT_LE(r.status, 3) << r.err;
                if (r.status == 0) {
                        ASSERT_EQ(r.err, "");
                        continue;
                }
                std::vector<std::string> lines;
                std::istringstream in(r.err);
                for (std::string l; std::getline(in, l);)
                        lines.push_back(l);
                ASSERT_TRUE(r.err.ends_with("\n")) << r.err;
                ASSERT_GE(lines.size(), 1u);
                ASSERT_LE(lines.size(), 2u) << r.err;
                ASSERT_TRUE(lines[0].starts_with(argv0 + ": ")) << r.err;
                // The second line: the usage after a refused command line, the reason after a
                // display or a device that would not open.
                if (lines.size() == 2 && r.status == 1) {
                        ASSERT_EQ(lines[1] + "\n", usageof(argv0));
                } else if (lines.size() == 2) {
                        ASSERT_TRUE(lines[1].starts_with(argv0 + ": ")) << r.err;
                }
        }
}

TEST(random, commandlines)
{
        randomcommandlines(300);
}

TEST(longrandom, commandlines)
{
        randomcommandlines(3000);
}

// Random command lines of whole options, each split into the command line and a profile of
// -config between two of its options, in any place: the same keys, status lines and status as
// the whole command line, and the same message but for the file and line that it then names.
static void randomsplits(int runs)
{
        uint64_t s = testseed();
        SCOPED_TRACE("TARVIK_SEED=" + std::to_string(s));
        std::mt19937_64 g(s);
        std::string device = tempfile(encode({axis(0, 900), button(1, 1), axis(1, -900), axis(0, 0),
                                              button(1, 0), button(3, 1), axis(5, 900)}));
        const std::vector<std::string> keys = {"a",    "space", "Control_L+s", "0",        "65",
                                               "none", "xyzzy", "BTN_LEFT",    "WHEEL_UP", "300"};
        const std::vector<std::string> numbers = {"0", "1", "3", "5", "255", "256", "x", "+3"};
        const std::vector<std::string> curves = {"1", "1.5", "4", "0.5", "2,5"};
        std::uniform_int_distribution<int> percent(0, 99);
        auto pick = [&g](const std::vector<std::string> &from) {
                return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(g)];
        };
        // An option with its values; none is missing, which only the end of all the words
        // could tell.
        auto option = [&]() -> std::vector<std::string> {
                switch (std::uniform_int_distribution<int>(0, 16)(g)) {
                case 0:
                        return {"-up", pick(keys)};
                case 1:
                        return {"-left", pick(keys)};
                case 2: {
                        std::vector<std::string> list = {"-buttons"};
                        for (int n = std::uniform_int_distribution<int>(0, 17)(g); n > 0; n--)
                                list.push_back(pick(keys));
                        return list;
                }
                case 3:
                        return {"-button", pick(numbers), pick(keys)};
                case 4:
                        return {"-axis", pick(numbers), pick(keys), pick(keys)};
                case 5:
                        return {"-deadzone", pick(numbers)};
                case 6:
                        return {"-turbo", pick(numbers)};
                case 7:
                        return {"-verbose"};
                case 8:
                        return {"-dpad"};
                case 9:
                        return {percent(g) < 80 ? "-xtest" : "-show"};
                case 10:
                        return {"-device", device};
                case 11:
                        return {"-pointer", pick(numbers), pick(numbers)};
                case 12:
                        return {"-wheel", pick(numbers), "none"};
                case 13:
                        return {"-speed", pick(numbers)};
                case 14:
                        return {"-curve", pick(curves)};
                case 15:
                        return {percent(g) < 90 ? "-down" : "-bogus", pick(keys)};
                default:
                        return {"-right", pick(keys)};
                }
        };
        for (int run = 0; run < runs; run++) {
                std::vector<std::vector<std::string>> options = {{"-device", device}};
                for (int n = std::uniform_int_distribution<int>(0, 6)(g); n > 0; n--)
                        options.push_back(option());
                size_t from = std::uniform_int_distribution<size_t>(0, options.size())(g);
                size_t to = std::uniform_int_distribution<size_t>(from, options.size())(g);
                std::vector<std::string> whole, split;
                std::string file;
                for (size_t i = 0; i < options.size(); i++) {
                        if (i == from)
                                split.insert(split.end(), {"-config", ""});
                        whole.insert(whole.end(), options[i].begin(), options[i].end());
                        if (i >= from && i < to) {
                                // One option a line, or several, with comments between.
                                for (const std::string &w : options[i])
                                        file += w + (percent(g) < 20 ? "\n" : " ");
                                file += percent(g) < 30 ? "# a comment\n" : "\n";
                        } else {
                                split.insert(split.end(), options[i].begin(), options[i].end());
                        }
                }
                if (from == options.size())
                        split.insert(split.end(), {"-config", ""});
                std::string profile = tempfile(file);
                *std::find(split.begin(), split.end(), "") = profile;
                std::ostringstream what;
                what << "run " << run << ":";
                for (const std::string &w : whole)
                        what << " [" << w.substr(0, 40) << "]";
                what << " split at " << from << " to " << to;
                SCOPED_TRACE(what.str());

                session a = replaybytes("", whole), b = replaybytes("", split);
                EXPECT_EQ(b.run.status, a.run.status);
                EXPECT_EQ(b.keys, a.keys);
                // The profile's name in the messages, and in -show's line of it.
                EXPECT_EQ(withoutplace(b.run.err, profile), a.run.err);
                EXPECT_EQ(replaced(b.run.out, "profile " + profile + "\n", "profile none\n"),
                          a.run.out);
        }
}

TEST(random, commandlinesSplitIntoAProfile)
{
        randomsplits(60);
}

TEST(longrandom, commandlinesSplitIntoAProfile)
{
        randomsplits(600);
}

TEST(fault, xServerGoneWhileWaiting)
{
        std::string display;
        pid_t x = startxvfb(display);
        // Must stop here on failure: kill with 0 or -1 would reach far more than one process.
        ASSERT_GT(x, 0);
        std::string fifo = tempdir() + "/xgone";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        child c = spawntarvik({"-display", display, "-device", fifo});
        // Opening a FIFO for writing blocks until a reader opens it, so tarvik has to be started
        // first.
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        std::string first = encode({axis(0, 900)}), second = encode({axis(0, 0)});
        ASSERT_EQ(write(fd, first.data(), first.size()), 8);
        EXPECT_TRUE(asleepinread(c.pid)) << "the first key is sent and it waits for the next";

        kill(x, SIGKILL);
        // Reaps the server, so that it is really gone before its files are removed. Killed by
        // SIGKILL, it cannot remove its socket and lock itself. The number is the display without
        // its colon: ":7" leaves X7 and .X7-lock.
        waitpid(x, nullptr, 0);
        std::string number = display.substr(1);
        unlink(("/tmp/.X11-unix/X" + number).c_str());
        unlink(("/tmp/.X" + number + "-lock").c_str());
        EXPECT_TRUE(asleepinread(c.pid)) << "the server's end does not wake it";

        // The axis returns to the centre, so the held key is due for release and tarvik has to
        // turn to the dead server.
        ASSERT_EQ(write(fd, second.data(), second.size()), 8);
        constexpr int second_ms = 1000;
        for (int ms = 0; ms < second_ms && !ended(c.pid); ms++)
                poll(nullptr, 0, 1);
        EXPECT_TRUE(ended(c.pid)) << "still running a second after the next record";
        // Killed before the FIFO is closed, so that waittarvik cannot hang and the end of input
        // cannot pass for a proper exit.
        if (!ended(c.pid))
                kill(c.pid, SIGKILL);
        close(fd);
        result r = waittarvik(c);
        EXPECT_GE(r.status, 1);
        // The upper bound also rules out death by a signal, which waittarvik reports as 128 plus
        // its number: the SIGKILL above would give 137.
        EXPECT_LE(r.status, 3);
        EXPECT_LT(r.cpu_s, 0.5) << "it spun";
        printf("after the X server went: status %d, %s", r.status, r.err.c_str());
}

// Runs once for each way of sending keys.
class removed : public testing::TestWithParam<mode>
{
};

TEST_P(removed, releasesHeldKeys)
{
        // Reading a terminal whose other side has closed fails with EIO, as an unplugged
        // joystick's read fails with ENODEV.
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        std::string name = ptsname(master);
        // O_NOCTTY keeps the terminal from becoming the test's controlling one, whose hangup would
        // send SIGHUP.
        int slave = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw;
        ASSERT_EQ(tcgetattr(slave, &raw), 0);
        cfmakeraw(&raw); // the records' bytes pass unchanged
        // Set before any record is written: in the default line mode the bytes would wait for a
        // newline and some would be altered.
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);

        recorder r;
        startrecorder(r);
        std::vector<std::string> args = modeargs(GetParam());
        args.insert(args.end(), {"-verbose", "-device", name});
        child c = spawntarvik(args);
        std::string bytes = encode({axis(1, -900), button(4, 1)});
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), 16);
        // Both presses must have arrived before the terminal closes, or there would be nothing
        // held to release.
        EXPECT_TRUE(waitevents(r, 2));
        close(slave);
        close(master);
        result res = waittarvik(c);
        std::vector<key> keys = keysof(stoprecorder(r));
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.err, "");
        // The last status line repeats the state as it was when the input failed, although the
        // releases follow.
        EXPECT_EQ(res.out, "0 UP \n0 UP B4 \n0 UP B4 \n");
        EXPECT_EQ(keys, (std::vector<key>{press(up), press(14), release(up), release(14)}));
        EXPECT_EQ(keysdown(), std::vector<int>{}) << "keys left down in the server";
}

INSTANTIATE_TEST_SUITE_P(fault, removed, testing::Values(viasend, viaxtest), bymode());

// Records of which every one types one key event: a press, then its release.
static std::string burst(size_t n)
{
        // Buttons 0 to 15 take turns: records 0 and 1 press and release button 0, records 2 and 3
        // button 1, and record 32 is back at button 0. With an even n nothing stays held.
        std::vector<record> records;
        for (size_t i = 0; i < n; i++)
                records.push_back(button(i / 2 % 16, i % 2 == 0));
        return encode(records);
}

// The peak resident set of a running process, in kB.
static long peakkb(pid_t pid)
{
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
                // Skips the six characters of the label; stol then passes over the blanks and
                // stops before "kB".
                if (line.starts_with("VmHWM:"))
                        return std::stol(line.substr(6));
        }
        return -1;
}

// Plays n records through a pipe; returns the peak memory once they are all handled.
// (The peak of a child's whole run, from wait4, would include what the test itself uses.)
static long playburst(size_t n)
{
        std::string fifo = tempdir() + "/burst" + std::to_string(n);
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::string bytes = burst(n);
        recorder r;
        startrecorder(r, {"-count"});
        child c = spawntarvik({"-device", fifo});
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_TRUE(writeall(fd, bytes));
        // The last records may still be on their way to the window.
        constexpr int patience_s = 60;
        // Asleep in read with the FIFO still open for writing means that the pipe is drained. The
        // peak has to be read now, since closing fd ends the process and its memory figures go
        // with it.
        EXPECT_TRUE(asleepinread(c.pid, patience_s));
        long peak = peakkb(c.pid);
        close(fd);
        result res = waittarvik(c);
        counts got = stopcounting(r);
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(got.presses, long(n / 2));
        EXPECT_EQ(got.releases, long(n / 2));
        printf("%zu records: peak resident set %ld kB, %.1f s cpu\n", n, peak, res.cpu_s);
        return peak;
}

TEST(longload, millionRecords)
{
        long many = playburst(1000000);
        long few = playburst(1000);
        // Catches the -1 that peakkb returns when it finds no figure.
        EXPECT_GT(few, 0);
        // Nothing grows with the input: the peak is the same, give or take some pages of noise.
        // Not so under AddressSanitizer, which holds freed memory back to catch its use while
        // libxcb allocates every reply: there the peak grows whatever the program does.
        constexpr long slack_kb = 256;
        if (!sanitized) {
                EXPECT_LE(many, few + slack_kb);
        }
}

TEST(leak, nothingLostUnderValgrind)
{
        if (sanitized)
                GTEST_SKIP() << "valgrind does not run sanitized binaries";
        if (system("valgrind --version >/dev/null 2>&1") != 0)
                GTEST_SKIP() << "no valgrind";
        std::string device = tempfile(encode({axis(0, 900), button(2, 1)}));
        // Two relative names, so that the second joined path takes the first one's place; two
        // profiles, whose words the keys point into for the whole run.
        std::string profile = tempfile("-up 25 # w\n-buttons 65 36\n");
        result r = runprogram({"valgrind", "-q", "--leak-check=full",
                               "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99",
                               TARVIK_PATH, "-config", profile, "-device", "js9", "-device", "js8",
                               "-config", profile, "-device", device, "-verbose"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
}

// The keymap compiled for -uinput's names is freed once they are found: the range check after
// it fails, before anything is opened.
TEST(leak, uinputKeymapFreedUnderValgrind)
{
        if (sanitized)
                GTEST_SKIP() << "valgrind does not run sanitized binaries";
        if (system("valgrind --version >/dev/null 2>&1") != 0)
                GTEST_SKIP() << "no valgrind";
        // libxkbcommon's default layout, whatever the tests were started with.
        result r = waittarvik(spawnprogram(
            {"valgrind", "-q", "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
             "--error-exitcode=99", TARVIK_PATH, "-uinput", "-buttons", "space", "a", "-up", "8"},
            {"XKB_DEFAULT_RULES", "XKB_DEFAULT_MODEL", "XKB_DEFAULT_LAYOUT", "XKB_DEFAULT_VARIANT",
             "XKB_DEFAULT_OPTIONS"}));
        // Status 1 is tarvik's own refusal; a leak would make it 99, and valgrind's report would
        // spoil the exact message compared next.
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err,
                  std::string(TARVIK_PATH) + ": key code 8 is outside -uinput's range 9 to 255\n");
}
