// SPDX-License-Identifier: MIT
// The command line: words in; exit status, messages and the keys that then arrive out.
#include "harness.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static const std::string usage = usageof("tarvik");

// Pushes the stick round the compass and presses buttons 0, 1, 2 and 15 in turn.
static const std::vector<record> tour = {
    axis(1, -900), axis(1, 0),   axis(0, 900),  axis(0, 0),    axis(1, 900), axis(1, 0),
    axis(0, -900), axis(0, 0),   button(0, 1),  button(0, 0),  button(1, 1), button(1, 0),
    button(2, 1),  button(2, 0), button(15, 1), button(15, 0),
};

// The defaults on the harness's Xvfb: the arrows of its evdev map.
static const std::vector<key> defaults = typed({111, 114, 116, 113, 10, 11, 12, 29});

struct cmdline {
        const char *name;
        // "@dev" stands for a device file holding the tour, "@nodev" for one that is not there,
        // "@dir" for a folder, "@unreadable" for a file that tarvik may not read
        std::vector<std::string> args;
        int status;
        std::string err; // the same words stand for the same paths here
        std::vector<key> keys;
        std::vector<std::string> env = {}; // NAME=VALUE for tarvik
};

static const cmdline cases[] = {
    {"device path", {"-device", "@dev"}, 0, "", defaults},
    // The usage line's name for it.
    {"devicefilename is device", {"-devicefilename", "@dev"}, 0, "", defaults},
    // Given codes are used as given, whatever keys the server's map has there.
    {"classic arrows",
     {"-up", "98", "-down", "104", "-left", "100", "-right", "102", "-device", "@dev"},
     0,
     "",
     typed({98, 102, 104, 100, 10, 11, 12, 29})},
    {"numbers read as atoi reads them",
     {"-up", " +50", "-down", "51x", "-left", "\t52.9", "-right", "053", "-device", "@dev"},
     0,
     "",
     typed({50, 53, 51, 52, 10, 11, 12, 29})},
    {"later value wins",
     {"-up", "50", "-up", "60", "-device", "@dev", "-device", "@dev"},
     0,
     "",
     typed({60, 114, 116, 113, 10, 11, 12, 29})},
    // Key codes are not range-checked: the server sees only their low byte.
    {"negative and large key codes pass",
     {"-up", "-1", "-right", "300", "-device", "@dev"},
     0,
     "",
     typed({255, 44, 116, 113, 10, 11, 12, 29})},
    {"overflow saturates",
     {"-up", "4294967296", "-down", "-4294967396", "-device", "@dev"},
     0,
     "",
     typed({255, 114, 0, 113, 10, 11, 12, 29})},
    // The later word wins, here as atoi reads it: the name given before leaves nothing behind.
    {"later number after a name wins",
     {"-up", "space", "-up", "-1", "-device", "@dev"},
     0,
     "",
     typed({255, 114, 116, 113, 10, 11, 12, 29})},
    {"buttons 30 0 32",
     {"-buttons", "30", "0", "32", "-device", "@dev"},
     0,
     "",
     typed({111, 114, 116, 113, 30, 11, 32, 29})},
    {"buttons list ends at a word without a digit first",
     {"-buttons", "40", "41", "-device", "@dev", "-buttons", "50"},
     0,
     "",
     typed({111, 114, 116, 113, 50, 41, 12, 29})},
    {"sixteen buttons",
     {"-buttons", "40", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "55",
      "-device", "@dev"},
     0,
     "",
     typed({111, 114, 116, 113, 40, 11, 12, 55})},
    {"buttons with nothing after", {"-device", "@dev", "-buttons"}, 0, "", defaults},
    {"turbo 99 never engages", {"-turbo", "99", "-device", "@dev"}, 0, "", defaults},
    {"turbo -1 never engages", {"-turbo", "-1", "-device", "@dev"}, 0, "", defaults},
    {"dpad takes no value", {"-dpad", "-device", "@dev"}, 0, "", defaults},
    {"dpad 1 is a word too many", {"-dpad", "1"}, 1, "tarvik: unknown option 1\n" + usage, {}},

    {"up 0", {"-up", "0", "-device", "@dev"}, 1, "tarvik: Bad Keycode for -up\n", {}},
    {"up abc", {"-up", "abc"}, 1, "tarvik: Bad Keycode for -up\n", {}},
    {"down 0", {"-down", "0"}, 1, "tarvik: Bad Keycode for -down\n", {}},
    {"left empty", {"-left", ""}, 1, "tarvik: Bad Keycode for -left\n", {}},
    {"right -0", {"-right", "-0"}, 1, "tarvik: Bad Keycode for -right\n", {}},
    {"stops at the first error", {"-up", "0", "-bogus"}, 1, "tarvik: Bad Keycode for -up\n", {}},

    {"up last", {"-up"}, 1, "tarvik: Keycode for -up missing\n" + usage, {}},
    {"down last", {"-verbose", "-down"}, 1, "tarvik: Keycode for -down missing\n" + usage, {}},
    {"left last", {"-left"}, 1, "tarvik: Keycode for -left missing\n" + usage, {}},
    {"right last", {"-right"}, 1, "tarvik: Keycode for -right missing\n" + usage, {}},
    {"device last", {"-device"}, 1, "tarvik: Devicefilename missing\n" + usage, {}},
    {"devicefilename last", {"-devicefilename"}, 1, "tarvik: Devicefilename missing\n" + usage, {}},
    {"display last", {"-display"}, 1, "tarvik: Displayname missing\n" + usage, {}},
    {"turbo last", {"-turbo"}, 1, "tarvik: button for -turbo missing\n" + usage, {}},

    {"buttons list ends at a word that is no key",
     {"-buttons", "65", "xyzzy"},
     1,
     "tarvik: unknown option xyzzy\n" + usage,
     {}},
    {"buttons list ends at a plus sign",
     {"-buttons", "65", "+36"},
     1,
     "tarvik: unknown option +36\n" + usage,
     {}},
    {"double dash is unknown", {"--verbose"}, 1, "tarvik: unknown option --verbose\n" + usage, {}},
    {"no abbreviations", {"-verb"}, 1, "tarvik: unknown option -verb\n" + usage, {}},
    {"case matters", {"-UP", "111"}, 1, "tarvik: unknown option -UP\n" + usage, {}},
    {"no -H", {"-H"}, 1, "tarvik: unknown option -H\n" + usage, {}},
    {"no --h", {"--h"}, 1, "tarvik: unknown option --h\n" + usage, {}},
    {"no positional arguments", {"js0"}, 1, "tarvik: unknown option js0\n" + usage, {}},
    {"empty word", {""}, 1, "tarvik: unknown option \n" + usage, {}},
    {"seventeenth number is an option",
     {"-buttons", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15",
      "16", "17"},
     1,
     "tarvik: unknown option 17\n" + usage,
     {}},
    {"negative number ends the buttons list",
     {"-buttons", "30", "-5"},
     1,
     "tarvik: unknown option -5\n" + usage,
     {}},
    {"words are not formats", {"-%n%s%s%s"}, 1, "tarvik: unknown option -%n%s%s%s\n" + usage, {}},

    {"display -verbose is a display name",
     {"-display", "-verbose", "-device", "@dev"},
     2,
     "tarvik: cannot open Display\ntarvik: no connection to the X display -verbose\n",
     {}},
    {"device js1 is under /dev/input",
     {"-device", "js1"},
     3,
     "tarvik: cannot open Device\ntarvik: /dev/input/js1: No such file or directory\n",
     {}},
    {"devicefilename js1 is under /dev/input",
     {"-devicefilename", "js1"},
     3,
     "tarvik: cannot open Device\ntarvik: /dev/input/js1: No such file or directory\n",
     {}},
    {"device ./js1 is under /dev/input too",
     {"-device", "./js1"},
     3,
     "tarvik: cannot open Device\ntarvik: /dev/input/./js1: No such file or directory\n",
     {}},
    // After the line that scripts look for, the path and the reason.
    {"device not there",
     {"-device", "@nodev"},
     3,
     "tarvik: cannot open Device\ntarvik: @nodev: No such file or directory\n",
     {}},
    {"device a folder",
     {"-device", "@dir"},
     3,
     "tarvik: cannot open Device\ntarvik: @dir: Is a directory\n",
     {}},
    // The event device is found beside a device node: a file of records has none.
    {"evdev on a file",
     {"-evdev", "-device", "@dev"},
     3,
     "tarvik: @dev has no event device: No such device\n",
     {}},
    {"grab on a file",
     {"-device", "@dev", "-grab"},
     3,
     "tarvik: @dev has no event device: No such device\n",
     {}},
    {"evdev on a device that is not there",
     {"-evdev", "-device", "js7"},
     3,
     "tarvik: cannot open Device\ntarvik: /dev/input/js7: No such file or directory\n",
     {}},
    {"device without read permission",
     {"-device", "@unreadable"},
     3,
     "tarvik: cannot open Device\ntarvik: @unreadable: Permission denied\n",
     {}},
};

// The user the case of "@unreadable" runs tarvik as where the tests run as root, whom no file
// mode keeps out.
static constexpr int nobody = 65534;

// Runs tarvik as that user through util-linux's setpriv, with bash for exec -a, so that its
// messages begin with "tarvik".
static result runasnobody(const std::vector<std::string> &args)
{
        const std::string id = std::to_string(nobody);
        std::vector<std::string> words = {
            "setpriv", "--reuid=" + id,         "--regid=" + id, "--clear-groups", "bash",
            "-c",      "exec -a tarvik \"$@\"", "bash",          TARVIK_PATH};
        words.insert(words.end(), args.begin(), args.end());
        return runprogram(words);
}

static bool canrunasnobody()
{
        static const bool can =
            runprogram({"setpriv", "--reuid=" + std::to_string(nobody),
                        "--regid=" + std::to_string(nobody), "--clear-groups", "true"})
                .status == 0;
        return can;
}

// Each word of the paths above in text replaced by its path.
static std::string withpaths(std::string text,
                             const std::vector<std::pair<std::string, std::string>> &paths)
{
        for (const auto &[word, path] : paths) {
                for (size_t at; (at = text.find(word)) != std::string::npos;)
                        text.replace(at, word.size(), path);
        }
        return text;
}

// Runs a case with the words of first before its own.
static void runcase(const cmdline &c, const std::vector<std::string> &first = {})
{
        // The working folder holds a js1 too: a relative device must not be taken from it.
        static const std::string here = [] {
                std::string dir = tempdir() + "/cwd";
                mkdir(dir.c_str(), 0700);
                rename(tempfile(encode(tour)).c_str(), (dir + "/js1").c_str());
                return dir;
        }();
        // A file of mode 0, in a folder that others may pass through: root reads it all the
        // same, and so runs tarvik as another user for it.
        static const std::string unreadable = [] {
                std::string path = tempfile(encode(tour));
                chmod(path.c_str(), 0);
                chmod(tempdir().c_str(), 0711);
                return path;
        }();
        const std::vector<std::pair<std::string, std::string>> paths = {
            {"@dev", tempfile(encode(tour))},
            {"@nodev", tempdir() + "/nojoystick"},
            {"@dir", tempdir()},
            {"@unreadable", unreadable},
        };
        std::vector<std::string> args = first;
        args.insert(args.end(), c.args.begin(), c.args.end());
        for (std::string &a : args) {
                for (const auto &[word, path] : paths) {
                        if (a == word)
                                a = path;
                }
        }
        const bool asnobody = geteuid() == 0 && std::ranges::count(args, unreadable) > 0;
        if (asnobody && !canrunasnobody())
                GTEST_SKIP() << "running as root, and setpriv cannot run tarvik as user " << nobody
                             << " here";

        recorder r;
        startrecorder(r);
        result run = asnobody ? runasnobody(args) : runtarvik(args, "tarvik", c.env, here);
        std::vector<key> keys = keysof(stoprecorder(r));
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, withpaths(c.err, paths));
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(keys, c.keys);
}

class options : public testing::TestWithParam<cmdline>
{
};

TEST_P(options, apply)
{
        runcase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(table, options, testing::ValuesIn(cases), byname());

// Keys by name, found in the map of the harness's Xvfb, an evdev one, in both X modes. A name
// that the map lacks is refused before the device is opened: a device opened first would make
// "@nodev" a status of 3.
static const std::vector<std::string> zeros(int n)
{
        return std::vector<std::string>(n, "0");
}
static std::vector<std::string> operator+(std::vector<std::string> a,
                                          const std::vector<std::string> &b)
{
        a.insert(a.end(), b.begin(), b.end());
        return a;
}

static const cmdline namedcases[] = {
    {"a name for each option",
     {"-up", "Up", "-right", "Return", "-down", "space", "-left", "a", "-buttons", "Escape",
      "space", "Return", "-device", "@dev"},
     0,
     "",
     typed({111, 36, 65, 38, 9, 65, 36, 29})},
    {"names without regard to case",
     {"-up", "UP", "-right", "return", "-buttons", "ESCAPE", "-device", "@dev"},
     0,
     "",
     typed({111, 36, 116, 113, 9, 11, 12, 29})},
    // Typed without Shift: the key is what the name finds.
    {"a capital and a shifted symbol name their keys",
     {"-left", "A", "-buttons", "exclam", "Q", "-device", "@dev"},
     0,
     "",
     typed({111, 114, 116, 38, 10, 24, 12, 29})},
    {"names and numbers in one list of sixteen",
     std::vector<std::string>{"-buttons", "space", "0", "36"} + zeros(12) +
         std::vector<std::string>{"Escape", "-device", "@dev"},
     0, "", typed({111, 114, 116, 113, 65, 11, 36, 9})},
    {"a seventeenth name is an option",
     std::vector<std::string>{"-buttons"} + zeros(15) + std::vector<std::string>{"a", "space"},
     1,
     "tarvik: unknown option space\n" + usage,
     {}},
    {"a zero keeps a name",
     {"-buttons", "space", "-buttons", "0", "Return", "-device", "@dev"},
     0,
     "",
     typed({111, 114, 116, 113, 65, 36, 12, 29})},
    {"the later of a name and a code wins",
     {"-up", "space", "-up", "50", "-down", "50", "-down", "a", "-device", "@dev"},
     0,
     "",
     typed({50, 114, 38, 113, 10, 11, 12, 29})},
    // A letter once ended the list as an unknown option.
    {"a letter in the list is a key",
     {"-buttons", "65", "x", "-device", "@dev"},
     0,
     "",
     typed({111, 114, 116, 113, 65, 53, 12, 29})},
    {"the list ends at an option",
     {"-buttons", "space", "Return", "-device", "@dev", "-buttons", "a"},
     0,
     "",
     typed({111, 114, 116, 113, 38, 36, 12, 29})},

    {"a word that is no name reads as 0", {"-up", "xyzzy"}, 1, "tarvik: Bad Keycode for -up\n", {}},
    {"the list ends at a word that is no name",
     {"-buttons", "space", "xyzzy"},
     1,
     "tarvik: unknown option xyzzy\n" + usage,
     {}},
    {"a name the map lacks",
     {"-buttons", "space", "ssharp", "-device", "@nodev"},
     1,
     "tarvik: no key for ssharp in the X server's map\n",
     {}},
    {"the first name the map lacks, as given",
     {"-buttons", "ssharp", "-right", "EUROSIGN", "-device", "@nodev"},
     1,
     "tarvik: no key for EUROSIGN in the X server's map\n",
     {}},
    // The layout variables are -uinput's: the X modes find names in the server's map alone.
    {"a layout that cannot be compiled is not the server's",
     {"-up", "w", "-buttons", "space", "-device", "@dev"},
     0,
     "",
     typed({25, 114, 116, 113, 65, 11, 12, 29}),
     {"XKB_DEFAULT_LAYOUT=xx"}},
};

class keynames : public testing::TestWithParam<std::tuple<cmdline, mode>>
{
};

TEST_P(keynames, apply)
{
        const auto &[c, m] = GetParam();
        runcase(c, modeargs(m));
}

INSTANTIATE_TEST_SUITE_P(table, keynames,
                         testing::Combine(testing::ValuesIn(namedcases),
                                          testing::Values(viasend, viaxtest)),
                         bynameandmode());

TEST(cmdline, nameIsTheInvocationName)
{
        result r = runtarvik({"-up", "0"}, "./odd %s name/tarvik");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "./odd %s name/tarvik: Bad Keycode for -up\n");
        r = runtarvik({"-x"}, "/usr/bin/tarvik");
        EXPECT_EQ(r.err, "/usr/bin/tarvik: unknown option -x\n" + usageof("/usr/bin/tarvik"));
        r = runtarvik({"-help"}, "/usr/bin/tarvik");
        EXPECT_TRUE(r.out.starts_with(usageof("/usr/bin/tarvik"))) << r.out;
}

// -version ends the command line where it stands, with the build's version on standard output
// under the program's own name, and status 0; nothing is opened (there is no display :5999).
TEST(cmdline, versionEndsTheCommandLine)
{
        const std::string version = std::string("tarvik ") + TARVIK_VERSION + "\n";
        const struct {
                std::vector<std::string> args;
                const char *argv0;
                int status;
                std::string out;
                std::string err;
        } runs[] = {
            {{"-version"}, "tarvik", 0, version, ""},
            {{"--version"}, "tarvik", 0, version, ""},
            {{"-version"}, "/usr/bin/odd name", 0, version, ""},
            {{"-display", ":5999", "-device", "/none", "-version"}, "tarvik", 0, version, ""},
            {{"-version", "-bogus"}, "tarvik", 0, version, ""},
            {{"-bogus", "-version"}, "tarvik", 1, "", "tarvik: unknown option -bogus\n" + usage},
            {{"-up", "0", "--version"}, "tarvik", 1, "", "tarvik: Bad Keycode for -up\n"},
        };
        for (const auto &run : runs) {
                result r = runtarvik(run.args, run.argv0, {"DISPLAY=:5999"});
                std::string line = testing::PrintToString(run.args);
                EXPECT_EQ(r.status, run.status) << line;
                EXPECT_EQ(r.out, run.out) << line;
                EXPECT_EQ(r.err, run.err) << line;
        }
}

TEST(cmdline, noArgumentsOpensTheDefaultDevice)
{
        struct stat st;
        if (stat("/dev/input/js0", &st) == 0)
                GTEST_SKIP() << "a joystick is plugged in here";
        result r = runtarvik({});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(
            r.err,
            "tarvik: cannot open Device\ntarvik: /dev/input/js0: No such file or directory\n");
}

// A /dev/input of the test's own, in a mount namespace of tarvik's: js0 types button 0, js1
// button 1. Without /dev/input here, a tmpfs on /dev makes room for it, seen by tarvik alone.
static const char privateinput[] = R"(
set -e
if [ -d /dev/input ]; then mount -t tmpfs tarvik /dev/input
else mount -t tmpfs tarvik /dev; mkdir /dev/input; fi
cp "$1" /dev/input/js0
cp "$2" /dev/input/js1
shift 2
exec "$@"
)";

TEST(cmdline, relativeDevicesAreUnderDevInput)
{
        if (geteuid() != 0 || runprogram({"unshare", "--mount", "true"}).status != 0)
                GTEST_SKIP() << "needs root and unshare --mount for a /dev/input of its own";
        std::string js0 = tempfile(encode({button(0, 1), button(0, 0)}));
        std::string js1 = tempfile(encode({button(1, 1), button(1, 0)}));
        const std::vector<key> typed0 = {press(10), release(10)}, typed1 = {press(11), release(11)};
        const struct {
                std::vector<std::string> args;
                std::vector<key> keys;
        } runs[] = {
            {{}, typed0},
            {{"-device", "js1"}, typed1},
            {{"-devicefilename", "js1"}, typed1},
            {{"-device", "js0"}, typed0}, // as the systemd unit runs it
        };
        for (const auto &run : runs) {
                std::vector<std::string> words = {
                    "unshare", "--mount", "sh", "-c", privateinput, "sh", js0, js1, TARVIK_PATH};
                words.insert(words.end(), run.args.begin(), run.args.end());
                recorder r;
                startrecorder(r);
                result res = runprogram(words);
                EXPECT_EQ(res.status, 0) << res.err;
                EXPECT_EQ(keysof(stoprecorder(r)), run.keys)
                    << (run.args.empty() ? "no arguments" : run.args[0] + " " + run.args[1]);
        }
}

TEST(cmdline, displayOptionOverridesDisplay)
{
        recorder r;
        startrecorder(r);
        std::string display = getenv("DISPLAY");
        result run = runtarvik({"-display", display, "-device", tempfile(encode(tour))}, "tarvik",
                               {"DISPLAY=:5999"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(keysof(stoprecorder(r)), defaults);
}

TEST(cmdline, verboseWithButtonsList)
{
        // -verbose ends the list and still counts as an option.
        recorder r;
        startrecorder(r);
        result run = runtarvik({"-buttons", "30", "0", "32", "-verbose", "-device",
                                tempfile(encode({button(0, 1), button(1, 1), button(2, 1)}))});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "0 B0 \n0 B0 B1 \n0 B0 B1 B2 \n0 B0 B1 B2 \n");
        EXPECT_EQ(keysof(stoprecorder(r)),
                  (std::vector<key>{press(30), press(11), press(32), release(30), release(11),
                                    release(32)}));
        run = runtarvik({"-buttons", "-verbose", "-device", tempfile(encode({button(0, 1)}))});
        EXPECT_EQ(run.out, "0 B0 \n0 B0 \n");
}

// The default arrows are the keys of the server's own map, and so are the keys given by name.
// Each case edits the map of a server of its own: a keysym moved to another key code, or taken
// out of the map (to 0).
struct keysymmove {
        KeySym sym;
        int to;
};

struct arrowmap {
        const char *name;
        std::vector<keysymmove> moves;
        std::vector<std::string> args;
        std::vector<int> arrows; // up, right, down, left, as the tour types them
};

static const arrowmap arrowmaps[] = {
    {"plain map", {}, {}, {111, 114, 116, 113}},
    {"plain map up 98 given", {}, {"-up", "98"}, {98, 114, 116, 113}},
    // The classic server's place for Up.
    {"Up moved to 98", {{XK_Up, 98}}, {}, {98, 114, 116, 113}},
    {"Up moved to 98 up 98 given", {{XK_Up, 98}}, {"-up", "98"}, {98, 114, 116, 113}},
    {"Up moved to 98 up 111 given", {{XK_Up, 98}}, {"-up", "111"}, {111, 114, 116, 113}},
    // Without the keysym the classic code stays.
    {"no Left", {{XK_Left, 0}}, {}, {111, 114, 116, 100}},
    {"no arrows", {{XK_Up, 0}, {XK_Down, 0}, {XK_Left, 0}, {XK_Right, 0}}, {}, {98, 102, 104, 100}},
    {"no arrows all given",
     {{XK_Up, 0}, {XK_Down, 0}, {XK_Left, 0}, {XK_Right, 0}},
     {"-up", "111", "-down", "116", "-left", "113", "-right", "114"},
     {111, 114, 116, 113}},
    {"space moved to 98 up space", {{XK_space, 98}}, {"-up", "space"}, {98, 114, 116, 113}},
};

// Takes each keysym off every key that has it and puts it alone on its new key code, in
// one change of the whole map.
static void editmap(const std::string &display, const std::vector<keysymmove> &moves)
{
        Display *d = XOpenDisplay(display.c_str());
        ASSERT_TRUE(d) << "cannot open " << display;
        int low, high, per;
        XDisplayKeycodes(d, &low, &high);
        int count = high - low + 1;
        KeySym *map = XGetKeyboardMapping(d, static_cast<KeyCode>(low), count, &per);
        for (const keysymmove &m : moves) {
                std::replace(map, map + count * per, m.sym, static_cast<KeySym>(NoSymbol));
                if (m.to != 0) {
                        KeySym *row = map + (m.to - low) * per;
                        std::fill(row, row + per, NoSymbol);
                        row[0] = m.sym;
                }
        }
        XChangeKeyboardMapping(d, low, per, map, count);
        XFree(map);
        // Handled before tarvik starts; the server keeps it once this client has gone.
        XSync(d, False);
        XCloseDisplay(d);
}

class defaultarrows : public testing::TestWithParam<std::tuple<arrowmap, mode>>
{
      protected:
        std::string display;
        pid_t x = -1;

        void TearDown() override
        {
                if (x > 0) {
                        kill(x, SIGTERM);
                        waitpid(x, nullptr, 0);
                }
        }
};

TEST_P(defaultarrows, followTheServersMap)
{
        const auto &[c, m] = GetParam();
        // -noreset: a server that resets when its last client leaves puts its map back.
        x = startxvfb(display, {"-noreset"});
        ASSERT_GT(x, 0);
        ASSERT_NO_FATAL_FAILURE(editmap(display, c.moves));
        std::vector<std::string> args = modeargs(m);
        args.insert(args.end(), {"-display", display, "-device", tempfile(encode(tour))});
        args.insert(args.end(), c.args.begin(), c.args.end());
        recorder r;
        ASSERT_NO_FATAL_FAILURE(startrecorder(r, {}, display));
        result run = runtarvik(args);
        std::vector<key> keys = keysof(stoprecorder(r));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        std::vector<int> codes = c.arrows;
        codes.insert(codes.end(), {10, 11, 12, 29});
        EXPECT_EQ(keys, typed(codes));
        EXPECT_EQ(keysdown(display), std::vector<int>{}) << "keys left down in the server";
}

INSTANTIATE_TEST_SUITE_P(table, defaultarrows,
                         testing::Combine(testing::ValuesIn(arrowmaps),
                                          testing::Values(viasend, viaxtest)),
                         bynameandmode());
