// SPDX-License-Identifier: MIT
// Profiles: files of command-line words, read in place with -config or as the pad's own from
// the profile folder; their errors with the file and the line; what each run then types.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>

// Part of the expected error text for an unknown option or a missing value, but not for a bad key,
// a missing file or clashing modes. It must stay above cases, as defaults and megabytes must: the
// table's rows copy these strings as they are initialised, and objects of one file are initialised
// in the order they are written.
static const std::string usage = usageof("tarvik");

// Pushes the stick up, right, down and left, and presses buttons 0 and 2, each in turn.
static const std::vector<record> tour = {
    axis(1, -900), axis(1, 0), axis(0, 900), axis(0, 0),   axis(1, 900), axis(1, 0),
    axis(0, -900), axis(0, 0), button(0, 1), button(0, 0), button(2, 1), button(2, 0),
};

// The defaults on the harness's Xvfb: the arrows of its evdev map, the keys 1 and 3.
static const std::vector<key> defaults = typed({111, 114, 116, 113, 10, 12});

// In the files, arguments, messages and output: "@folder" is the profile folder, "@here" the
// working folder, "@home" the home folder, "@dev" a device file holding the tour.
struct profiled {
        // A row is filled by position, so one that sets out has to give env too, if only as {}.
        const char *name;
        // Written before the run, with the words replaced in both the path and the text, so a
        // profile can itself name @dev. An empty list leaves the profile folder there but empty.
        std::vector<std::pair<std::string, std::string>> files; // path, what it holds
        // Their order matters: many rows differ only in whether an option stands before or after
        // -config.
        std::vector<std::string> args;
        // The rows use 1 for every refusal and 0 for a run that went through.
        int status;
        // The whole of stderr, compared exactly: "" means that not a word may be printed there.
        std::string err;
        // What the tour types, in its order: up, right, down, left, button 0, button 2. With "-up
        // 60" and "-buttons 40 41" that is 60, 114, 116, 113, 40, 12: 41 went to button 1, which
        // the tour never presses, and button 2 keeps its default 12. Empty where the run is
        // refused or only prints.
        std::vector<key> keys;
        // An entry is NAME=value, or a bare NAME in the rows that want the variable absent;
        // "XDG_CONFIG_HOME=" is the different case of a variable set but empty.
        std::vector<std::string> env = {}; // for tarvik, beside XDG_CONFIG_HOME=@config
        // The whole of stdout, empty unless a row says otherwise; std::nullopt leaves it
        // unchecked, as for the long text of -help.
        std::optional<std::string> out = "";
};

// 3 << 20 is 3145728 spaces. The row that uses them puts one run before "-up 60" and another
// before "-down 61", so the last word lies past 6 MiB: a read that stopped early would lose it,
// and the stick down would type 116, not 61.
static const std::string megabytes(3 << 20, ' ');

// Beyond the later word winning, the rows pin where an error is placed: at the line of the option,
// even when the bad value stands lines below it, and with the file's name as it was given. The row
// with a NUL byte joins std::string pieces, as a plain literal turned into a string would end at
// that byte.
static const profiled cases[] = {
    {"the file's words over the earlier ones",
     {{"@here/r.conf", "-up 60"}},
     {"-up", "50", "-config", "r.conf", "-device", "@dev"},
     0,
     "",
     typed({60, 114, 116, 113, 10, 12})},
    {"the later words over the file's",
     {{"@here/r.conf", "-up 60 -down 61"}},
     {"-config", "r.conf", "-up", "70", "-device", "@dev"},
     0,
     "",
     typed({70, 114, 61, 113, 10, 12})},
    {"comments and blank lines anywhere",
     {{"@here/r.conf", "\n# racing\n-up 60 # the stick up\n\n\t-down\t61\n#-left 62\n  \n"}},
     {"-config", "r.conf", "-device", "@dev"},
     0,
     "",
     typed({60, 114, 61, 113, 10, 12})},
    {"a value on the line after its option",
     {{"@here/r.conf", "-up\n60\n-buttons\n40\n\n41"}},
     {"-config", "r.conf", "-device", "@dev"},
     0,
     "",
     typed({60, 114, 116, 113, 40, 12})},
    {"every kind of option",
     {{"@here/all.conf", "-device @dev -devicefilename @dev -up w -down s -left a -right d\n"
                         "-buttons 40 0 -button 2 Control_L+c -axis 3 none z -deadzone 200\n"
                         "-turbo 9 -dpad -xtest -pointer 4 5 -wheel 6 7 -speed 500 -curve 1.5\n"
                         "-wheelspeed 20 -evdev -grab -show -verbose -config none\n"}},
     {"-config", "all.conf", "-device", "@nodev"},
     1,
     "tarvik: all.conf:4: -config in a profile\n",
     {}},
    {"every kind of option but -config",
     {{"@here/all.conf", "-device @dev -devicefilename @dev -up w -down s -left a -right d\n"
                         "-buttons 40 0 -button 2 Control_L+c -axis 3 none z -deadzone 200\n"
                         "-turbo 9 -dpad -xtest -pointer 4 5 -wheel 6 7 -speed 500 -curve 1.5\n"
                         "-wheelspeed 20\n"}},
     {"-device", "@nodev", "-config", "all.conf"},
     0,
     "",
     {press(25), release(25), press(40), release(40), press(39), release(39), press(38),
      release(38), press(40), release(40), press(37), press(54), release(54), release(37)}},
    {"a list ends at the file's end",
     {{"@here/r.conf", "-buttons 40 41"}},
     {"-config", "r.conf", "42"},
     1,
     "tarvik: unknown option 42\n" + usage,
     {}},
    {"an option's values end at the file's end",
     {{"@here/r.conf", "-down 61\n-up"}},
     {"-config", "r.conf", "60"},
     1,
     "tarvik: r.conf:2: Keycode for -up missing\n" + usage,
     {}},
    {"a bad word on line 3",
     {{"@here/r.conf", "-up 60\n\n-down xyzzy\n-left 62"}},
     {"-config", "r.conf", "-device", "@dev"},
     1,
     "tarvik: r.conf:3: Bad Keycode for -down\n",
     {}},
    {"a bad value on the line after its option, at the option's line",
     {{"@here/r.conf", "-axis\n2\nnone\nnosuchkey"}},
     {"-config", "r.conf", "-device", "@dev"},
     1,
     "tarvik: r.conf:1: Bad Keycode nosuchkey for -axis\n",
     {}},
    {"an unknown option in a file",
     {{"@here/r.conf", "# first\n-bogus"}},
     {"-config", "r.conf"},
     1,
     "tarvik: r.conf:2: unknown option -bogus\n" + usage,
     {}},
    {"other bytes read as the command line reads them",
     {{"@here/r.conf", "-up \xff\xfe"}},
     {"-config", "r.conf"},
     1,
     "tarvik: r.conf:1: Bad Keycode for -up\n",
     {}},
    {"a NUL byte",
     {{"@here/r.conf", std::string("-up 60\n-down 6") + '\0' + " -left 2"}},
     {"-config", "r.conf"},
     1,
     "tarvik: r.conf:2: a NUL byte, which no word can hold\n",
     {}},
    {"a file that is not there",
     {},
     {"-config", "missing.conf", "-device", "@dev"},
     1,
     "tarvik: missing.conf: No such file or directory\n",
     {}},
    {"a folder", {}, {"-config", "@here"}, 1, "tarvik: @here: Is a directory\n", {}},
    {"a file of a few megabytes, read whole",
     {{"@here/big.conf", megabytes + "\n-up 60 " + megabytes + "-down 61"}},
     {"-config", "big.conf", "-device", "@dev"},
     0,
     "",
     typed({60, 114, 61, 113, 10, 12})},
    {"the -xtest and -uinput of one file",
     {{"@here/r.conf", "-xtest\n-uinput"}},
     {"-config", "r.conf"},
     1,
     "tarvik: r.conf:2: -xtest and -uinput cannot be used together\n",
     {}},
    {"the command line's two modes with a file between",
     {{"@here/r.conf", "-up 60"}},
     {"-xtest", "-config", "r.conf", "-uinput"},
     1,
     "tarvik: -xtest and -uinput cannot be used together\n",
     {}},
    {"a file's mode over the command line's earlier one",
     {{"@here/r.conf", "-xtest"}},
     {"-uinput", "-config", "r.conf", "-device", "@dev"},
     0,
     "",
     defaults},

    // Bare names in the profile folder.
    {"a bare name in the profile folder, with .conf",
     {{"@folder/racing.conf", "-up 60"}},
     {"-config", "racing", "-device", "@dev"},
     0,
     "",
     typed({60, 114, 116, 113, 10, 12})},
    {"a bare name in the profile folder as given",
     {{"@folder/racing", "-up 61"}, {"@folder/racing.conf", "-up 60"}},
     {"-config", "racing", "-device", "@dev"},
     0,
     "",
     typed({61, 114, 116, 113, 10, 12})},
    {"a bare name where it is given first",
     {{"@here/racing", "-up 62"}, {"@folder/racing.conf", "-up 60"}},
     {"-config", "racing", "-device", "@dev"},
     0,
     "",
     typed({62, 114, 116, 113, 10, 12})},
    {"a path is not looked for in the profile folder",
     {{"@folder/racing.conf", "-up 60"}},
     {"-config", "./racing"},
     1,
     "tarvik: ./racing: No such file or directory\n",
     {}},

    // The pad's own profile: a file or a pipe has no name, and gets default.conf.
    {"default.conf",
     {{"@folder/default.conf", "-up 60\n-down 61"}},
     {"-down", "71", "-device", "@dev"},
     0,
     "",
     typed({60, 114, 71, 113, 10, 12})},
    {"-config none reads no profile",
     {{"@folder/default.conf", "-up 60"}},
     {"-config", "none", "-device", "@dev"},
     0,
     "",
     defaults},
    {"-config reads its file in place of the pad's",
     {{"@folder/default.conf", "-up 60"}, {"@here/o.conf", "-down 61"}},
     {"-device", "@dev", "-config", "o.conf"},
     0,
     "",
     typed({111, 114, 61, 113, 10, 12})},
    {"the device in the pad's profile",
     {{"@folder/default.conf", "-up 60\n-device js1"}},
     {"-device", "@dev"},
     1,
     "tarvik: @folder/default.conf:2: -device in the pad's profile\n",
     {}},
    {"the device in a file of -config",
     {{"@here/o.conf", "-device @dev"}},
     {"-config", "o.conf"},
     0,
     "",
     defaults},
    {"a mode of the command line over the profile's",
     {{"@folder/default.conf", "-uinput"}},
     {"-xtest", "-device", "@dev"},
     0,
     "",
     defaults},
    {"the profile's mode",
     {{"@folder/default.conf", "-xtest -button 2 BTN_LEFT"}},
     {"-device", "@dev"},
     0,
     "",
     typed({111, 114, 116, 113, 10})},
    {"an error of the profile before the command line's",
     {{"@folder/default.conf", "-bogus"}},
     {"-alsobogus"},
     1,
     "tarvik: @folder/default.conf:1: unknown option -bogus\n" + usage,
     {}},
    {"-help reads no profile",
     {{"@folder/default.conf", "-bogus"}},
     {"-help"},
     0,
     "",
     {},
     {},
     std::nullopt},
    {"-version reads no profile",
     {{"@folder/default.conf", "-bogus"}},
     {"-version"},
     0,
     "",
     {},
     {},
     "tarvik " TARVIK_VERSION "\n"},
    {"XDG_CONFIG_HOME unset: the home's .config",
     {{"@home/.config/tarvik/default.conf", "-up 60"}},
     {"-device", "@dev"},
     0,
     "",
     typed({60, 114, 116, 113, 10, 12}),
     {"XDG_CONFIG_HOME", "HOME=@home"}},
    {"XDG_CONFIG_HOME empty: the home's .config",
     {{"@home/.config/tarvik/default.conf", "-up 60"}, {"@folder/default.conf", "-up 61"}},
     {"-device", "@dev"},
     0,
     "",
     typed({60, 114, 116, 113, 10, 12}),
     {"XDG_CONFIG_HOME=", "HOME=@home"}},
    {"no home and no XDG_CONFIG_HOME: no profile",
     {},
     {"-config", "racing", "-device", "@dev"},
     1,
     "tarvik: racing: No such file or directory\n",
     {},
     {"XDG_CONFIG_HOME", "HOME"}},

    // What the user sees of it.
    // -profile: the condition of the unit that runs at plug.
    {"-profile names the pad's profile",
     {{"@folder/default.conf", "-up 60"}},
     {"-profile", "-device", "@dev"},
     0,
     "",
     {},
     {},
     "@folder/default.conf\n"},
    {"-profile names the file of -config",
     {{"@folder/default.conf", "-up 60"}, {"@here/r.conf", "-xtest"}},
     {"-profile", "-config", "r.conf", "-device", "@dev"},
     0,
     "",
     {},
     {},
     "r.conf\n"},
    {"-profile without one",
     {},
     {"-device", "@dev", "-profile"},
     1,
     "tarvik: no profile for @dev\n",
     {}},
    {"-profile with a display to type on",
     {{"@folder/default.conf", "-xtest"}},
     {"-device", "@dev", "-profile"},
     0,
     "",
     {},
     {"DISPLAY=:12345"},
     "@folder/default.conf\n"},
    {"-profile with no display to type on",
     {{"@folder/default.conf", "-xtest"}},
     {"-device", "@dev", "-profile"},
     1,
     "tarvik: DISPLAY is not set and no -display was given\n",
     {},
     {"DISPLAY"},
     "@folder/default.conf\n"},
    {"-profile with a display given",
     {{"@folder/default.conf", "-display :12345"}},
     {"-device", "@dev", "-profile"},
     0,
     "",
     {},
     {"DISPLAY"},
     "@folder/default.conf\n"},
    {"-profile with a bad word in the profile",
     {{"@folder/default.conf", "-up xyzzy"}},
     {"-profile", "-device", "@dev"},
     1,
     "tarvik: @folder/default.conf:1: Bad Keycode for -up\n",
     {}},
    {"-show names the profile it read",
     {{"@folder/default.conf", "-up 60"}},
     {"-show", "-device", "@shortdev"},
     0,
     "",
     {},
     {},
     "device @shortdev: no joystick maps, numbers only\nprofile @folder/default.conf\n"
     "axis 1 -900\n"},
    {"-show names the file of -config",
     {{"@here/r.conf", "-up 60"}},
     {"-show", "-config", "r.conf", "-device", "@shortdev"},
     0,
     "",
     {},
     {},
     "device @shortdev: no joystick maps, numbers only\nprofile r.conf\naxis 1 -900\n"},
};

// The fixture holds nothing: each row builds its own folders and files in the test body.
class profiles : public testing::TestWithParam<profiled>
{
};

// Lays out a row's files, runs tarvik once in the @here folder while a recorder listens, then
// compares status, both outputs and keys. The checks are EXPECT, so one run reports all that
// differs.
TEST_P(profiles, apply)
{
        const profiled &c = GetParam();
        // Counts across the rows run in this process, giving each its own base folder; otherwise
        // the default.conf of one row would be read as the profile of the next.
        static int n;
        std::string base = tempdir() + "/profile" + std::to_string(++n);
        // None of the words is part of another ("@nodev" does not contain "@dev"), so their order
        // here does not matter. @folder lies inside @config, where tarvik looks when
        // XDG_CONFIG_HOME is @config. Nothing creates @nodev: a row that names it and still
        // succeeds shows that the file's -device took its place.
        const std::vector<std::pair<std::string, std::string>> places = {
            {"@folder", base + "/config/tarvik"},
            {"@here", base + "/here"},
            {"@home", base + "/home"},
            {"@config", base + "/config"},
            {"@nodev", base + "/nojoystick"},
            {"@shortdev", base + "/short.js"},
            {"@dev", base + "/tour.js"},
        };
        // Takes its text by value and changes the copy, so the table stays as written. The same
        // replacement serves files, arguments, environment and expected messages, which keeps the
        // paths in them in step.
        auto placed = [&places](std::string text) {
                for (const auto &[word, path] : places) {
                        // The search starts from the beginning after every replacement, so it ends
                        // only as long as no path contains the word it stands for.
                        for (size_t at; (at = text.find(word)) != std::string::npos;)
                                text.replace(at, word.size(), path);
                }
                return text;
        };
        // Made for every row, even one without files: @here has to exist as the working folder of
        // the run.
        for (const char *dir : {"/config/tarvik", "/here", "/home"})
                std::filesystem::create_directories(base + dir);
        // The stream is a temporary, closed at the end of the statement, so the records are on
        // disk before tarvik opens the file.
        std::ofstream(base + "/tour.js", std::ios::binary) << encode(tour);
        // A single record, so that the expected output of -show has just one line after the device
        // and the profile.
        std::ofstream(base + "/short.js", std::ios::binary) << encode({axis(1, -900)});
        for (const auto &[path, text] : c.files) {
                // Needed for deeper paths such as @home/.config/tarvik/default.conf; folders that
                // are already there are left alone.
                std::filesystem::create_directories(
                    std::filesystem::path(placed(path)).parent_path());
                std::ofstream(placed(path), std::ios::binary) << placed(text);
        }
        std::vector<std::string> args, env;
        for (const std::string &a : c.args)
                args.push_back(placed(a));
        for (const std::string &e : c.env)
                env.push_back(placed(e));
        // Looks for the start of the name, so both "XDG_CONFIG_HOME" and "XDG_CONFIG_HOME=" count
        // as the row's own choice and are not overridden. A row that sets only DISPLAY still gets
        // the test's folder, rather than the profiles of whoever runs the tests.
        if (std::none_of(c.env.begin(), c.env.end(),
                         [](const std::string &e) { return e.starts_with("XDG_CONFIG_HOME"); }))
                env.push_back("XDG_CONFIG_HOME=" + base + "/config");

        recorder r;
        // Started before tarvik and stopped after it has ended, so that the keys of the whole run
        // are caught.
        startrecorder(r);
        // The last argument is the working folder, against which a name such as r.conf is found.
        result run = runtarvik(args, "tarvik", env, base + "/here");
        std::vector<key> keys = keysof(stoprecorder(r));
        EXPECT_EQ(run.status, c.status);
        // The expected text goes through placed as well, since messages name files by their full
        // path when the argument or the profile folder did.
        EXPECT_EQ(run.err, placed(c.err));
        if (c.out) {
                EXPECT_EQ(run.out, placed(*c.out));
        }
        // Also checked for refused runs, whose empty list means that an error in a profile stops
        // tarvik before it types anything.
        EXPECT_EQ(keys, c.keys);
        // A key left down would stay so in the server that later rows use too.
        EXPECT_EQ(keysdown(), std::vector<int>{}) << "keys left down in the server";
}

// One test a row. googletest does not accept two tests of the same name in a suite, so what byname
// makes of each row has to differ.
INSTANTIATE_TEST_SUITE_P(table, profiles, testing::ValuesIn(cases), byname());
