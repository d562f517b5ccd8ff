// SPDX-License-Identifier: MIT
// The options: one table of every option, with its words, its values, how they are read and its
// line of -help. The command line and -help both read it.
#include "output.h"
#include "tarvik.h"

#include <cerrno>
#include <climits>
#include <linux/limits.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

static constexpr int joinslack = 20;      // room for "/dev/input/" and the terminating NUL
static constexpr int maxdeadzone = 32766; // so that a full push, 32767, is past it
static constexpr char nokey[] = "none";
static constexpr int nspellings = 3;       // the words of one option: -help, -h and --help
static constexpr int maxspeed = 20000;     // counts a second, far past any screen in a blink
static constexpr int maxwheelspeed = 1000; // notches a second
static constexpr double mincurve = 1;      // linear
static constexpr double maxcurve = 4;

const char usage[] =
    "usage: %s [-display display] [-devicefilename filename] [-verbose] [-up keycode] "
    "[-down keycode] [-left keycode] [-right keycode] [-buttons keycode keycode ...] "
    "[-turbo button]\n";

// After the options' own lines in -help.
static const char helpend[] =
    "A key is a name (space, Return, a), a code (65), keys joined by + (Control_L+s),\n"
    "or none. See tarvik(1).\n";

static const char *progname; // argv[0], at the head of every message
// Where the option being applied stands: a message about it names the file and the line.
static const wordlist *applying;
static int applyingword;

// One message, one line on standard error after the program's name, and the file and line of
// the word when it stood in a profile; in one write: standard error is unbuffered, and a line in
// pieces could be split by another writer's.
static void complain(const char *format, ...)
{
        char where[PATH_MAX + 32] = "";
        if (applying && applying->file)
                snprintf(where, sizeof where, "%s:%d: ", applying->file,
                         applying->lines[applyingword]);
        va_list args;
        va_start(args, format);
        int length = vsnprintf(nullptr, 0, format, args);
        va_end(args);
        size_t head = strlen(progname) + 2 + strlen(where);
        char *line = length < 0 ? nullptr : static_cast<char *>(malloc(head + length + 2));
        if (!line)
                return;
        snprintf(line, head + 1, "%s: %s", progname, where);
        va_start(args, format);
        vsnprintf(line + head, length + 1, format, args);
        va_end(args);
        line[head + length] = '\n';
        fwrite(line, 1, head + length + 1, stderr);
        free(line);
}

// The numbers of the options that came after the first ones, which nothing relies on reading
// as atoi does: decimal digits only, from low to high. False for anything else.
static bool readcount(const char *word, int low, int high, int *n)
{
        if (word[0] < '0' || word[0] > '9')
                return false;
        char *end;
        errno = 0;
        long v = strtol(word, &end, 10);
        if (*end || errno || v < low || v > high)
                return false;
        *n = static_cast<int>(v);
        return true;
}

// What an option does with its values; each row of the table names one. They return 0 when
// the values were taken, 1 for a bad one with its message printed, and 3 when the version or
// the help was printed, which ends the run.
struct option;
using applier = int (*)(const option &o, char **values, int count);

struct option {
        const char *words[nspellings]; // the option, then any other spellings of it
        int nvalues;                   // the words it takes; a list: up to this many keys
        bool list;                     // its values end at the first word that is no key
        const char *missing[2];        // the messages of a missing first value and a later one
        applier apply;
        int which;        // for an apply shared by several rows: which of them this is
        const char *help; // its line of -help after the two spaces; none for a row that
                          // the line of another names
};

static int applydevice(const option &o, char **v, int)
{
        // The pad's own profile is chosen by the device: it cannot choose another.
        if (applying && applying->pad) {
                complain("%s in the pad's profile", o.words[0]);
                return 1;
        }
        static char *joined; // the one joined device path, kept for the whole run
        devicegiven = v[0];
        if (v[0][0] == '/') {
                devicefilename = v[0];
                return 0;
        }
        size_t size = strlen(v[0]) + joinslack;
        // realloc: a second -device must not strand the first path.
        char *path = static_cast<char *>(realloc(joined, size));
        if (!path) {
                complain("malloc error");
                return 1;
        }
        snprintf(path, size, "/dev/input/%s", v[0]);
        devicefilename = joined = path;
        return 0;
}

static int applydisplay(const option &, char **v, int)
{
        displayname = v[0];
        return 0;
}

// Which option named an axis last, by the order of the words: one that gave it keys, or one
// that made it move the pointer or the wheel. At the end the latest decides.
static unsigned wordsread;
static unsigned keysnamed[nnumbers];
static unsigned slotaxis[nslots] = {nowhere, nowhere, nowhere, nowhere};
static unsigned slotnamed[nslots];

static const struct {
        unsigned axis;
        int side;
} directions[ndirections] = {
    {axis_vertical, side_low},    // -up
    {axis_vertical, side_high},   // -down
    {axis_horizontal, side_low},  // -left
    {axis_horizontal, side_high}, // -right
};

static int applydirection(const option &o, char **v, int)
{
        const auto &d = directions[o.which];
        if (!readdirection(v[0], &keycode_axis[d.axis][d.side])) {
                complain("Bad Keycode for %s", o.words[0]);
                return 1;
        }
        keysnamed[d.axis] = ++wordsread;
        return 0;
}

// The list runs to the first word that is no key, so a negative number or an option ends it;
// 0 keeps a slot's key and moves on.
static int applybuttons(const option &, char **v, int count)
{
        for (int k = 0; k < count; k++) {
                chord given;
                readkey(v[k], &given);
                if (!iscodezero(given))
                        keycode_button[k] = given;
        }
        return 0;
}

static int applyaxis(const option &o, char **v, int)
{
        int n;
        if (!readcount(v[0], 0, nnumbers - 1, &n)) {
                complain("Bad axis %s for %s", v[0], o.words[0]);
                return 1;
        }
        chord sides[nsides];
        for (int side = 0; side < nsides; side++) {
                if (!readownkey(v[1 + side], &sides[side])) {
                        complain("Bad Keycode %s for %s", v[1 + side], o.words[0]);
                        return 1;
                }
        }
        keycode_axis[n][side_low] = sides[side_low];
        keycode_axis[n][side_high] = sides[side_high];
        axis_own[n] = true;
        keysnamed[n] = ++wordsread;
        return 0;
}

// -pointer H V and -wheel H V: the axes of two slots, across and up and down, or none.
static int applymotion(const option &o, char **v, int)
{
        unsigned axis[2];
        for (int i = 0; i < 2; i++) {
                int n;
                if (strcmp(v[i], nokey) == 0) {
                        axis[i] = nowhere;
                } else if (readcount(v[i], 0, nnumbers - 1, &n)) {
                        axis[i] = n;
                } else {
                        complain("Bad axis %s for %s", v[i], o.words[0]);
                        return 1;
                }
        }
        for (int i = 0; i < 2; i++) {
                slotaxis[o.which + i] = axis[i];
                slotnamed[o.which + i] = ++wordsread;
        }
        return 0;
}

// Each slot's axis moves it, unless an option named the axis later: it types keys then, or
// moves the slot that named it last.
static void placemotion()
{
        for (auto &slot : axis_motion)
                slot = noslot;
        for (int slot = 0; slot < nslots; slot++) {
                unsigned n = slotaxis[slot];
                if (n == nowhere || slotnamed[slot] < keysnamed[n])
                        continue;
                if (axis_motion[n] == noslot || slotnamed[slot] > slotnamed[axis_motion[n]])
                        axis_motion[n] = static_cast<signed char>(slot);
        }
}

// The speed of -speed and of -wheelspeed, a whole number.
static int applyspeed(const option &o, char **v, int)
{
        bool wheel = o.which == wheel_across;
        if (!readcount(v[0], 1, wheel ? maxwheelspeed : maxspeed, wheel ? &wheelspeed : &speed)) {
                complain("Bad speed %s for %s", v[0], o.words[0]);
                return 1;
        }
        return 0;
}

// Digits, and maybe a point and more digits: 1, 1.5, 2.25.
static int applycurve(const option &o, char **v, int)
{
        const char *p = v[0];
        size_t whole = strspn(p, "0123456789");
        size_t fraction = p[whole] == '.' ? strspn(p + whole + 1, "0123456789") : 0;
        size_t length = whole + (fraction ? fraction + 1 : 0);
        double c = whole ? strtod(p, nullptr) : 0;
        if (whole == 0 || p[length] != '\0' || c < mincurve || c > maxcurve) {
                complain("Bad curve %s for %s", v[0], o.words[0]);
                return 1;
        }
        curve = c;
        return 0;
}

static int applybutton(const option &o, char **v, int)
{
        int n;
        chord given;
        if (!readcount(v[0], 0, nnumbers - 1, &n)) {
                complain("Bad button %s for %s", v[0], o.words[0]);
                return 1;
        }
        if (!readownkey(v[1], &given)) {
                complain("Bad Keycode %s for %s", v[1], o.words[0]);
                return 1;
        }
        keycode_button[n] = given;
        button_own[n] = true;
        return 0;
}

static int applydeadzone(const option &o, char **v, int)
{
        if (!readcount(v[0], 0, maxdeadzone, &deadzone)) {
                complain("Bad dead zone %s for %s", v[0], o.words[0]);
                return 1;
        }
        return 0;
}

static int applyturbo(const option &, char **v, int)
{
        turbo = readnumber(v[0]);
        return 0;
}

// The flags: each sets its setting to 1.
static int *const flags[] = {&verbose, &dpad, &show, &useevdev, &grab};
enum flag { flag_verbose, flag_dpad, flag_show, flag_evdev, flag_grab };

static int applyflag(const option &o, char **, int)
{
        *flags[o.which] = 1;
        useevdev = useevdev || grab; // a grab is of the event device
        return 0;
}

// The modes, and which of them the words of the command line or a file have named: two there
// are refused, while a file's and the command line's replace each other as other words do.
static unsigned modesnamed;

static int applymode(const option &o, char **, int)
{
        outputmode = o.which;
        modesnamed |= 1u << o.which;
        return 0;
}

// The profiles read, kept for the run: the keys of their words point into what was read of
// them, and -show names them.
wordlist *profilesread;
int nprofilesread;

static int applywords(const wordlist &w);

// A profile's words, in place. 0, or the status of the first that was refused.
static int applyprofile(const char *path, bool pad)
{
        wordlist w = {};
        w.pad = pad;
        int line;
        switch (int error = readprofile(path, &w, &line)) {
        case 0:
                break;
        case nulbyte:
                complain("%s:%d: a NUL byte, which no word can hold", path, line);
                return 1;
        default:
                complain("%s: %s", path, strerror(error));
                return 1;
        }
        auto *more = static_cast<wordlist *>(
            realloc(profilesread, (nprofilesread + 1) * sizeof *profilesread));
        if (!more) {
                freeprofile(&w);
                complain("malloc error");
                return 1;
        }
        profilesread = more;
        profilesread[nprofilesread] = w;
        return applywords(profilesread[nprofilesread++]);
}

static int applyconfig(const option &o, char **v, int)
{
        if (applying && applying->file) {
                complain("%s in a profile", o.words[0]);
                return 1;
        }
        if (strcmp(v[0], nokey) == 0)
                return 0;
        char path[PATH_MAX];
        findconfig(v[0], path, sizeof path);
        return applyprofile(path, false);
}

// Where the pad's own profile is; false if it has none.
static bool padprofile(char *path)
{
        return findpadprofile(devicefilename, path, PATH_MAX);
}

// -profile: whether this command line reads a profile and what it names can be reached here,
// answered once all its words are read: the condition of the unit that runs at plug.
static bool askedprofile;

static int applyasked(const option &, char **, int)
{
        askedprofile = true;
        return 0;
}

// The answer: the profiles read, and 3 when one was and tarvik could type where it says; else
// 1, saying why. Where the keys go must be open to this user: /dev/uinput, or a display named.
static int answerprofile()
{
        for (int i = 0; i < nprofilesread; i++)
                printf("%s\n", profilesread[i].file);
        if (nprofilesread == 0) {
                complain("no profile for %s", devicefilename);
                return 1;
        }
        if (show)
                return 3;
        if (outputmode == mode_uinput) {
                if (access(uinputpath, W_OK) == 0)
                        return 3;
                complain("%s: %s", uinputpath, strerror(errno));
                return 1;
        }
        const char *display = displayname ? displayname : getenv("DISPLAY");
        if (display && *display)
                return 3;
        complain("DISPLAY is not set and no -display was given");
        return 1;
}

static int applyversion(const option &, char **, int)
{
        printf("tarvik %s\n", TARVIK_VERSION);
        return 3;
}

static void printhelp();

static int applyhelp(const option &, char **, int)
{
        printhelp();
        return 3;
}

static const option options[] = {
    // The usage line has always called it -devicefilename: both words work.
    {{"-device", "-devicefilename"},
     1,
     false,
     {"Devicefilename missing"},
     applydevice,
     0,
     "-device device     the joystick: a name in /dev/input, or a path (default js0)"},
    {{"-display"},
     1,
     false,
     {"Displayname missing"},
     applydisplay,
     0,
     "-display display   the X display (default: DISPLAY)"},
    {{"-up"},
     1,
     false,
     {"Keycode for -up missing"},
     applydirection,
     side_up,
     "-up, -down, -left, -right key  the keys of the stick (default: the arrows)"},
    {{"-down"}, 1, false, {"Keycode for -down missing"}, applydirection, side_down, nullptr},
    {{"-left"}, 1, false, {"Keycode for -left missing"}, applydirection, side_left, nullptr},
    {{"-right"}, 1, false, {"Keycode for -right missing"}, applydirection, side_right, nullptr},
    {{"-buttons"},
     nbuttons,
     true,
     {},
     applybuttons,
     0,
     "-buttons key ...   the keys of buttons 0 to 15 (default: 1 to 9, 0, Q to Y)"},
    {{"-button"},
     2,
     false,
     {"button for -button missing", "Keycode for -button missing"},
     applybutton,
     0,
     "-button n key      the key of button n, 0 to 255"},
    {{"-axis"},
     3,
     false,
     {"axis for -axis missing", "Keycode for -axis missing"},
     applyaxis,
     0,
     "-axis n low high   the keys of axis n below and above the dead zone"},
    {{"-deadzone"},
     1,
     false,
     {"dead zone for -deadzone missing"},
     applydeadzone,
     0,
     "-deadzone n        the dead zone of every axis, 0 to 32766 (default 100)"},
    {{"-pointer"},
     2,
     false,
     {"axis for -pointer missing"},
     applymotion,
     pointer_across,
     "-pointer h v       axes h and v move the pointer (none: neither way)"},
    {{"-wheel"},
     2,
     false,
     {"axis for -wheel missing"},
     applymotion,
     wheel_across,
     "-wheel h v         axes h and v turn the wheels, across and up and down"},
    {{"-speed"},
     1,
     false,
     {"speed for -speed missing"},
     applyspeed,
     pointer_across,
     "-speed n, -curve x, -wheelspeed n  speeds at a full push, and the curve"},
    {{"-curve"}, 1, false, {"curve for -curve missing"}, applycurve, 0, nullptr},
    {{"-wheelspeed"},
     1,
     false,
     {"speed for -wheelspeed missing"},
     applyspeed,
     wheel_across,
     nullptr},
    {{"-turbo"},
     1,
     false,
     {"button for -turbo missing"},
     applyturbo,
     0,
     "-turbo button      while it is held, each button change types a keystroke"},
    {{"-dpad"},
     0,
     false,
     {},
     applyflag,
     flag_dpad,
     "-dpad              the D-pad holds the four directions too"},
    {{"-evdev"},
     0,
     false,
     {},
     applyflag,
     flag_evdev,
     "-evdev, -grab      read the pad's event device; and take it from others"},
    {{"-grab"}, 0, false, {}, applyflag, flag_grab, nullptr},
    {{"-xtest"},
     0,
     false,
     {},
     applymode,
     mode_xtest,
     "-xtest             type the keys through XTEST, which every X program takes"},
    {{"-uinput"},
     0,
     false,
     {},
     applymode,
     mode_uinput,
     "-uinput            type on a virtual keyboard: for Wayland, the console, X"},
    {{"-verbose"},
     0,
     false,
     {},
     applyflag,
     flag_verbose,
     "-verbose           after every event, a line of what is held"},
    {{"-show"},
     0,
     false,
     {},
     applyflag,
     flag_show,
     "-show              print each event with the name of its control; type nothing"},
    {{"-config"},
     1,
     false,
     {"file for -config missing"},
     applyconfig,
     0,
     "-config file       a profile's words here; none: not the pad's own profile"},
    {{"-profile"},
     0,
     false,
     {},
     applyasked,
     0,
     "-profile           print the profiles read, exit 1 if none or no way to type"},
    {{"-version", "--version"},
     0,
     false,
     {},
     applyversion,
     0,
     "-version           print the version"},
    {{"-h", "-help", "--help"}, 0, false, {}, applyhelp, 0, "-help              print this help"},
};

// The usage line, then a line of each option: the usage line says too little of what there is.
static void printhelp()
{
        printf(usage, progname);
        for (const option &o : options) {
                if (o.help)
                        printf("  %s\n", o.help);
        }
        fputs(helpend, stdout);
}

static const option *find(const char *word)
{
        for (const option &o : options) {
                for (const char *w : o.words) {
                        if (w && strcmp(word, w) == 0)
                                return &o;
                }
        }
        return nullptr;
}

// How many of the words after a list's option it takes: up to its count, each a key.
static int listlength(const option &o, char **words, int left)
{
        int n = 0;
        chord given;
        while (n < o.nvalues && n < left && readkey(words[n], &given))
                n++;
        return n;
}

// Applies words to the settings, one option at a time: 0 when all was taken, 1 for a bad value,
// 2 for a missing value or an unknown option, 3 after -version or -help; the message printed.
static int applywords(const wordlist &w)
{
        const wordlist *outer = applying;
        int outerword = applyingword;
        unsigned outermodes = modesnamed;
        applying = &w;
        modesnamed = 0;
        int status = 0;
        for (int i = 0; i < w.count && status == 0; i++) {
                applyingword = i;
                const option *o = find(w.words[i]);
                if (!o) {
                        complain("unknown option %s", w.words[i]);
                        status = 2;
                        break;
                }
                int left = w.count - i - 1;
                int count = o->list ? listlength(*o, w.words + i + 1, left) : o->nvalues;
                if (count > left) {
                        // Which value is missing: the first, or one after it where the row has
                        // a message of its own for those.
                        complain("%s", left > 0 && o->missing[1] ? o->missing[1] : o->missing[0]);
                        status = 2;
                        break;
                }
                status = o->apply(*o, w.words + i + 1, count);
                if (status == 0 && modesnamed == (1u << mode_xtest | 1u << mode_uinput)) {
                        complain("-xtest and -uinput cannot be used together");
                        status = 1;
                }
                i += count;
        }
        applying = outer;
        applyingword = outerword;
        modesnamed = outermodes;
        return status;
}

// What the command line says before its words are applied: its device, which chooses the pad's
// profile, and whether a -config or a question (-help, -version, -profile) makes that not be
// read. Read as the words are applied, to the first that would be refused.
static bool readsnopadprofile(const wordlist &w)
{
        bool none = false;
        for (int i = 0; i < w.count; i++) {
                const option *o = find(w.words[i]);
                if (!o)
                        break;
                int left = w.count - i - 1;
                int count = o->list ? listlength(*o, w.words + i + 1, left) : o->nvalues;
                if (count > left)
                        break;
                if (o->apply == applydevice && applydevice(*o, w.words + i + 1, count) != 0)
                        break;
                none = none || o->apply == applyconfig || o->apply == applyhelp ||
                       o->apply == applyversion;
                i += count;
        }
        return none;
}

int procargs(int argc, char **argv)
{
        progname = argc > 0 ? argv[0] : "tarvik";
        wordlist commandline = {argv + 1, argc - 1, nullptr, nullptr, false, nullptr};
        // The pad's own profile first, so that the command line's words win over its words.
        char path[PATH_MAX];
        if (!readsnopadprofile(commandline) && padprofile(path)) {
                if (int status = applyprofile(path, true))
                        return status;
        }
        if (int status = applywords(commandline))
                return status;
        placemotion();
        // A sent event is a key event for the focus window: there is none of the pointer.
        if (outputmode == mode_sent && !show && usesmouse()) {
                complain("the mouse needs -xtest or -uinput");
                return 1;
        }
        return askedprofile ? answerprofile() : 0;
}
