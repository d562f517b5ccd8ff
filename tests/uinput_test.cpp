// SPDX-License-Identifier: MIT
// The start-up of -uinput: its checks of the command line, and its errors at /dev/uinput, met in
// a /dev of the test's own so that a real /dev/uinput is never touched.
#include "harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

struct startup {
        const char *name;
        devuinput there;
        std::vector<std::string> args;
        int status;
        std::string err;
        std::vector<std::string> env = {}; // NAME=VALUE for tarvik
};

static const std::string enoent = "tarvik: cannot open /dev/uinput: No such file or directory\n";
static const std::string conflict = "tarvik: -xtest and -uinput cannot be used together\n";
static std::string outside(int code)
{
        return "tarvik: key code " + std::to_string(code) +
               " is outside -uinput's range 9 to 255\n";
}

// Each run also names a device that is not there, and has no DISPLAY: a joystick or a display
// opened before the keyboard would be a status of 3 or a message of its own.
static const startup cases[] = {
    {"no /dev/uinput", absent, {"-uinput"}, 2, enoent},
    {"display of no server is unused", absent, {"-display", ":5999", "-uinput"}, 2, enoent},
    {"dev null on /dev/uinput",
     devnull,
     {"-uinput"},
     2,
     "tarvik: cannot make the virtual keyboard on /dev/uinput: Inappropriate ioctl for device\n"},
    {"9 and 255 pass the range check",
     absent,
     {"-uinput", "-up", "9", "-down", "255", "-left", "9", "-right", "255", "-buttons", "9", "255"},
     2,
     enoent},

    {"uinput then xtest", absent, {"-uinput", "-xtest"}, 1, conflict},
    {"xtest then uinput", absent, {"-xtest", "-uinput"}, 1, conflict},
    {"up 8", absent, {"-uinput", "-up", "8"}, 1, outside(8)},
    {"button 256", absent, {"-uinput", "-buttons", "256"}, 1, outside(256)},
    {"sixteenth button 256",
     absent,
     {"-uinput", "-buttons", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0",
      "0", "256"},
     1,
     outside(256)},
    // Taken as the server's low byte in the X modes; here refused.
    {"down -1", absent, {"-uinput", "-down", "-1"}, 1, outside(-1)},
    {"first bad direction named",
     absent,
     {"-uinput", "-up", "8", "-right", "256", "-buttons", "7"},
     1,
     outside(8)},
    {"first bad button named", absent, {"-uinput", "-buttons", "10", "300", "7"}, 1, outside(300)},
    // Before /dev/uinput is opened, which would fail with status 2.
    {"range checked before the keyboard is made", devnull, {"-uinput", "-up", "8"}, 1, outside(8)},

    // Names, in the layout's keymap: without XKB_DEFAULT_* libxkbcommon's default, us.
    {"names found", absent, {"-uinput", "-up", "w", "-buttons", "space", "RETURN"}, 2, enoent},
    {"a name the layout lacks",
     devnull,
     {"-uinput", "-buttons", "space", "ssharp"},
     1,
     "tarvik: no key for ssharp in the layout English (US)\n"},
    {"a name of the German layout",
     absent,
     {"-uinput", "-buttons", "ssharp"},
     2,
     enoent,
     {"XKB_DEFAULT_LAYOUT=de"}},
    // The first layout is what the keyboard types until it is switched: a name only the second
    // has is refused, one only the first has is found.
    {"a name of the second layout only",
     devnull,
     {"-uinput", "-buttons", "ssharp"},
     1,
     "tarvik: no key for ssharp in the layout English (US)\n",
     {"XKB_DEFAULT_LAYOUT=us,de"}},
    {"a name of the first layout only",
     absent,
     {"-uinput", "-buttons", "ssharp"},
     2,
     enoent,
     {"XKB_DEFAULT_LAYOUT=de,us"}},
    // Only its line, whatever the library is asked to log.
    {"an unknown layout",
     devnull,
     {"-uinput", "-buttons", "space"},
     1,
     "tarvik: cannot compile the keyboard layout of XKB_DEFAULT_LAYOUT=xx\n",
     {"XKB_DEFAULT_LAYOUT=xx", "XKB_LOG_LEVEL=debug"}},
    {"unknown rules, with a layout",
     absent,
     {"-uinput", "-up", "Up"},
     1,
     "tarvik: cannot compile the keyboard layout of XKB_DEFAULT_RULES=xx XKB_DEFAULT_LAYOUT=de\n",
     {"XKB_DEFAULT_LAYOUT=de", "XKB_DEFAULT_RULES=xx"}},
    // Only the variables that say something are named: not those set to the empty string.
    {"empty variables unnamed",
     absent,
     {"-uinput", "-up", "Up"},
     1,
     "tarvik: cannot compile the keyboard layout of XKB_DEFAULT_LAYOUT=xx\n",
     {"XKB_DEFAULT_MODEL=", "XKB_DEFAULT_LAYOUT=xx",
      "XKB_DEFAULT_VARIANT=", "XKB_DEFAULT_OPTIONS="}},
    {"no layouts at all",
     absent,
     {"-uinput", "-up", "Up"},
     1,
     "tarvik: cannot compile the default keyboard layout\n",
     {"XKB_CONFIG_ROOT=/nonexistent", "HOME=/nonexistent"}},
    // Without names no layout is compiled, nor needed.
    {"codes need no layout",
     absent,
     {"-uinput", "-up", "111"},
     2,
     enoent,
     {"XKB_DEFAULT_LAYOUT=xx"}},
    // The range is that of the codes found.
    {"a name found outside the range",
     absent,
     {"-uinput", "-buttons", "XF86Keyboard"},
     1,
     outside(382)},
};

// No DISPLAY, and no layout but the case's own, whatever the tests were started with.
static std::vector<std::string> caseenv(const startup &c)
{
        std::vector<std::string> env = {"DISPLAY",
                                        "XKB_DEFAULT_RULES",
                                        "XKB_DEFAULT_MODEL",
                                        "XKB_DEFAULT_LAYOUT",
                                        "XKB_DEFAULT_VARIANT",
                                        "XKB_DEFAULT_OPTIONS"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        return env;
}

class uinputstart : public testing::TestWithParam<startup>
{
};

TEST_P(uinputstart, fails)
{
        const startup &c = GetParam();
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-device", tempdir() + "/nojoystick"});
        result run;
        if (canprivatedev()) {
                run = waittarvik(spawnprivatedev(c.there, args, caseenv(c)));
        } else if (c.there == absent && c.status == 1) {
                // Refused before anything is opened: safe without a /dev of its own.
                run = runtarvik(args, "tarvik", caseenv(c));
        } else {
                GTEST_SKIP() << "needs root and unshare --mount for a /dev of its own";
        }
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(table, uinputstart, testing::ValuesIn(cases), byname());
