// SPDX-License-Identifier: MIT
// The test bench: a private Xvfb for each test binary, the recording window, the program run
// as a child process, and device files made of joystick records.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

// One joystick record as the driver lays it out.
struct record {
        uint8_t type;
        uint8_t number;
        int16_t value;
};
constexpr uint8_t type_button = 1;
constexpr uint8_t type_axis = 2;
constexpr uint8_t type_init = 0x80;
inline record axis(int number, int value)
{
        return {type_axis, static_cast<uint8_t>(number), static_cast<int16_t>(value)};
}
inline record button(int number, int value)
{
        return {type_button, static_cast<uint8_t>(number), static_cast<int16_t>(value)};
}
// The 8 little-endian bytes of each record, with a running driver time stamp.
std::string encode(const std::vector<record> &records);

// A key event as the window saw it: KeyPress (2) or KeyRelease (3) and the key code.
struct key {
        int kind;
        int keycode;
        bool operator==(const key &) const = default;
};
inline key press(int keycode)
{
        return {2, keycode};
}
inline key release(int keycode)
{
        return {3, keycode};
}
void PrintTo(const key &k, std::ostream *os);
// A press and a release of each key code in turn, as a tour of the controls types them.
std::vector<key> typed(const std::vector<int> &codes);

// Every field of one received key event by name; "type" is KeyPress or KeyRelease.
using event = std::map<std::string, std::string>;
std::vector<key> keysof(const std::vector<event> &events);

// The usage line, ending in a newline, for the program invoked as name.
std::string usageof(const std::string &name);

// Writes all of bytes to fd, however many writes it takes; false if one fails.
bool writeall(int fd, const std::string &bytes);

// What a file holds.
std::string slurp(const std::string &path);
// For exec: the words as C strings, ending in a null pointer; they point into words.
std::vector<char *> cstrings(std::vector<std::string> &words);
// environ with the entries of env, NAME=VALUE, in place of those of the same names; a bare
// NAME removes it.
std::vector<std::string> environment(const std::vector<std::string> &env);
// A wait status as a number: the exit status, or 128 + the signal that ended the process.
int exitstatus(int wstatus);

// A file in the test binary's private temporary folder.
std::string tempfile(const std::string &bytes);
std::string tempdir();

// The recording window, running until stoprecorder; started focused and ready.
struct recorder {
        pid_t pid;
        int in; // its standard input and output
        int out;
        std::string window; // its window id, as 0x...
        std::string root;
        std::string child; // with -child, the child that covers the window; else 0x0
        std::thread reader;
        std::mutex lock; // guards text and lines, written by the reader thread
        std::condition_variable grew;
        std::string text;
        size_t lines;
};
// On the harness's own server, or on the one named by display.
void startrecorder(recorder &r, const std::vector<std::string> &args = {},
                   const std::string &display = "");
std::vector<event> stoprecorder(recorder &r);
// Waits until the window has received n key events; false if it had not within seconds.
bool waitevents(recorder &r, size_t n, int seconds = 10);
// With the recorder started with -count: how many presses and releases it was sent.
struct counts {
        long presses;
        long releases;
};
counts stopcounting(recorder &r);

// A finished run of the program: its exit status (or 128 + signal) and what it printed.
struct result {
        int status;
        std::string out;
        std::string err;
        double cpu_s; // user and system time
};
// env entries NAME=VALUE are set for the child, a bare NAME is removed. The child starts with
// SIGPIPE's default action, whatever the test process does with it.
struct child {
        pid_t pid;
        std::string outfile;
        std::string errfile;
};
child spawntarvik(const std::vector<std::string> &args, const std::string &argv0 = "tarvik",
                  const std::vector<std::string> &env = {}, const std::string &cwd = "");
// The same with standard output going to the descriptor outfd, such as a pipe's, or closed
// from the start, as ">&-" leaves it, when outfd is closedout.
constexpr int closedout = -1;
child spawntarvikto(const std::vector<std::string> &args, int outfd);
// The same with each standard descriptor in closed (0, 1 or 2) closed from the start, as "<&-",
// ">&-" and "2>&-" leave them; what went to a closed one is not there to read.
child spawntarvikclosed(const std::vector<std::string> &args, const std::vector<int> &closed,
                        const std::vector<std::string> &env = {});
result waittarvik(const child &c);
result runtarvik(const std::vector<std::string> &args, const std::string &argv0 = "tarvik",
                 const std::vector<std::string> &env = {}, const std::string &cwd = "");

// What -uinput finds at /dev/uinput in a /dev of its own, a tmpfs in a mount namespace of its
// own, so that a real /dev/uinput is never touched: nothing, or /dev/null bound there (it opens,
// and every ioctl fails).
enum devuinput { absent, devnull };
// Whether such a /dev can be made here: it needs root and unshare --mount.
bool canprivatedev();
// Starts tarvik, as "tarvik", in such a /dev; env as for spawntarvik.
child spawnprivatedev(devuinput there, const std::vector<std::string> &args,
                      const std::vector<std::string> &env = {});

// Runs any program, found on PATH, with these words as its argv; or starts it, with env as
// for spawntarvik, to be ended with waittarvik.
result runprogram(const std::vector<std::string> &argv);
child spawnprogram(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});

// The seed of a random test: TARVIK_SEED=n runs a failed case again; otherwise a new one.
uint64_t testseed();

// Whether pid has ended, without reaping it.
bool ended(pid_t pid);
// Waits, seconds at most, until pid sleeps in a read of an empty pipe.
bool asleepinread(pid_t pid, int seconds = 10);

// Another X server of the test's own, on a display number it picks, with extra arguments;
// returns its pid. Every server the harness starts has autorepeat off (see setautorepeat).
pid_t startxvfb(std::string &display, const std::vector<std::string> &extra = {});
// Autorepeat on or off for a whole server: with it on, a key held down through XTEST for
// longer than the server's delay brings presses of its own.
void setautorepeat(const std::string &display, bool on);
// The key codes that the server holds down now, on the harness's server or on display.
std::vector<int> keysdown(const std::string &display = "");

// Records written to a device file, played through the program into the recording window.
struct session {
        std::string window; // the recording window's id and its root, as 0x...
        std::string root;
        result run;
        std::vector<event> events;
        std::vector<key> keys;
        std::vector<int> down; // what the server holds down once the program has ended
};
session replaybytes(const std::string &bytes, const std::vector<std::string> &args = {});
session replay(const std::vector<record> &records, const std::vector<std::string> &args = {});

// The letters of a case's name that a test name may hold.
inline std::string testname(const char *name)
{
        std::string s;
        for (const char *p = name; *p; p++)
                s += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return s;
}

// Names each case of a table after its name field.
struct byname {
        template <class T> std::string operator()(const testing::TestParamInfo<T> &info) const
        {
                return testname(info.param.name);
        }
};

// The two ways keys leave: sent to the focus window (the default), or typed through XTEST.
enum mode { viasend, viaxtest };
inline std::vector<std::string> modeargs(mode m)
{
        return m == viaxtest ? std::vector<std::string>{"-xtest"} : std::vector<std::string>{};
}
// Names the two runs of a test run in both modes.
struct bymode {
        std::string operator()(const testing::TestParamInfo<mode> &info) const
        {
                return info.param == viaxtest ? "xtest" : "sent";
        }
};
// A case of a translation table: records played through tarvik with args, and the keys the
// window must receive, including the releases sent when the input ends. Where typing through
// XTEST delivers less (the server drops a press of a key that is down and a release of a key
// that is up), typedkeys says what.
struct translation {
        const char *name;
        std::vector<std::string> args;
        std::vector<record> records;
        std::vector<key> keys;
        std::optional<std::vector<key>> typedkeys = std::nullopt;
};
// Plays the case in mode m: a clean run, those keys, and none left down in the server.
void expecttranslation(const translation &t, mode m);

// Names each case of a table run in both modes after its name field and the mode.
struct bynameandmode {
        template <class T> std::string operator()(const testing::TestParamInfo<T> &info) const
        {
                return testname(std::get<0>(info.param).name) +
                       (std::get<1>(info.param) == viaxtest ? "_xtest" : "_sent");
        }
};
