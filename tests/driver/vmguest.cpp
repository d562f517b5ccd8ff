// SPDX-License-Identifier: MIT
// What every VM's side of the tests does alike: the reports, the waits, the processes, the
// uinput devices and the virtual keyboards found.
#include "vmguest.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/uinput.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

// Gives a guest's tests three things: facts read from /proc and sysfs, programs started and
// reaped, and input devices made through uinput. A device description goes to makedevice, which
// creates it and finds its names in sysfs; frame then writes changes to the descriptor kept in the
// pad and remembers their values, and unplug removes it. A child from spawn goes to over or
// finish, which reap it once and keep its status. Waits poll a condition against the monotonic
// clock. A failure passed to fail prints a line and sets a shared flag but stops nothing, so
// callers go by return values too.
extern char **environ;

namespace guest
{

std::string prefix = "-";
bool failed;
int waitlimit_ms = 15000;
int pollstep_us = 1000;

static constexpr long syscall_read = 0;     // x86_64
// The C library makes open() through openat, so this is the number a process stuck in opening a
// file shows.
static constexpr long syscall_openat = 257; // x86_64
// KEY_MAX is 767, so this comes to 95 + 1 = 96 bytes: one bit for each code from 0 to 767.
static constexpr int keybytes = KEY_MAX / 8 + 1;
static constexpr int recordsize = 8; // struct js_event

void say(const std::string &line)
{
        printf("%s %s\n", prefix.c_str(), line.c_str());
        // Output that is not a terminal is buffered in blocks: without the flush, lines would be
        // held back while the process waits, and lost if it were killed.
        fflush(stdout);
}

void report(const std::string &kind, const std::string &text)
{
        say(kind + " " + text);
}

void fail(const std::string &what)
{
        // Set before the line goes out and left for the caller to clear, so one failure among many
        // checks is still seen at the end.
        failed = true;
        report("error", what);
}

void syserror(const std::string &what)
{
        // errno must still be that of the failed call: a caller may put nothing in between that
        // could change it, such as another system call.
        fail(what + ": " + strerror(errno));
}

// The text is left as it was when the file cannot be opened. An empty file is a success with empty
// text.
bool readfile(const std::string &path, std::string &text)
{
        std::ifstream in(path);
        if (!in)
                return false;
        std::stringstream s;
        // Read to the end of the stream and not by the file's size, since files under /proc give
        // their size as 0.
        s << in.rdbuf();
        text = s.str();
        return true;
}

// Drops the result, so a missing file and an empty one look the same. The /proc readers below
// build on that: a process that has gone simply reads as empty text.
std::string readfile(const std::string &path)
{
        std::string text;
        readfile(path, text);
        return text;
}

std::vector<std::string> linesof(const std::string &path)
{
        std::vector<std::string> lines;
        std::istringstream text(readfile(path));
        // A newline at the end adds no empty line: "a\nb\n" gives two lines, and a file that
        // cannot be read gives none.
        for (std::string line; std::getline(text, line);)
                lines.push_back(line);
        return lines;
}

std::string firstline(const std::string &text)
{
        // Without a newline find gives npos, and substr then takes the whole text.
        return text.substr(0, text.find('\n'));
}

bool writeall(int fd, const char *bytes, ssize_t size)
{
        while (size > 0) {
                // A pipe or a terminal may take just part of the bytes, so the rest is offered
                // again. Any error ends it, an interrupting signal included, and part of the bytes
                // may have gone out by then.
                ssize_t n = write(fd, bytes, size);
                if (n <= 0)
                        return false;
                bytes += n;
                size -= n;
        }
        return true;
}

double now()
{
        timespec t;
        // The monotonic clock, because deadlines are computed from it: setting the VM's time
        // during a wait neither cuts it short nor draws it out.
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string proc(pid_t pid, const char *what)
{
        return readfile("/proc/" + std::to_string(pid) + "/" + what);
}

long iocount(pid_t pid, const char *field)
{
        std::string io = proc(pid, "io");
        size_t at = io.find(field);
        // The number starts right behind the field's name, and strtol skips the space: "syscw: 12"
        // looked up as "syscw:" gives 12. A process that has gone has an empty io text, so it
        // gives -1 as well.
        return at == std::string::npos ? -1 : strtol(io.c_str() + at + strlen(field), nullptr, 10);
}

char state(pid_t pid)
{
        // The state follows the command name, which is in parentheses and may hold anything.
        std::string stat = proc(pid, "stat");
        // The last parenthesis is the one that closes the name, as just the state and numbers
        // follow it. In "71 (a) b) S 1" it is the one before " S", and two places on is the state
        // letter.
        size_t at = stat.rfind(')');
        return at == std::string::npos || at + 2 >= stat.size() ? '?' : stat[at + 2];
}

// This looks without reaping, so it also serves for processes that are not children of the caller.
// The overload for a child reaps.
bool over(pid_t pid)
{
        char s = state(pid);
        return s == 'Z' || s == '?';
}

static int statusof(int wstatus)
{
        // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : status_signalled + WTERMSIG(wstatus);
}

bool ended(pid_t pid, int &status)
{
        int wstatus;
        // WNOHANG makes waitpid return 0 while the process runs and -1 if it is no child of the
        // caller; both give false and leave status alone.
        if (waitpid(pid, &wstatus, WNOHANG) != pid)
                return false;
        status = statusof(wstatus);
        return true;
}

// What a descriptor of the process is open on.
static std::string fdtarget(pid_t pid, const std::string &fd)
{
        std::string link = "/proc/" + std::to_string(pid) + "/fd/" + fd;
        char target[PATH_MAX];
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // readlink adds no terminating null, so the length it returns sets the string's end. On an
        // error it returns -1, and the string is empty.
        return std::string(target, n > 0 ? n : 0);
}

// A process traced by strace shows the read at its stop on the way in too, but is not asleep.
bool blockedinread(pid_t pid, const std::string &path)
{
        // Asked first because the system call's number alone also matches a traced process stopped
        // on its way in, whose state is not S.
        if (state(pid) != 'S')
                return false;
        std::istringstream words(proc(pid, "syscall"));
        std::string number, fd;
        if (!(words >> number >> fd) || number != std::to_string(syscall_read))
                return false;
        // The number is printed in decimal but the arguments in hexadecimal: "0 0x5 ..." is a read
        // of descriptor 5, looked up again as /proc/<pid>/fd/5. Base 16 accepts the 0x in front.
        return fdtarget(pid, std::to_string(strtol(fd.c_str(), nullptr, 16))) == path;
}

bool blockedinopen(pid_t pid)
{
        // No state is asked for here. A process on the CPU shows the word "running" in place of a
        // number, so it does not match.
        std::istringstream words(proc(pid, "syscall"));
        std::string number;
        return words >> number && number == std::to_string(syscall_openat);
}

bool holds(pid_t pid, const std::string &path)
{
        std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
        bool found = false;
        DIR *d = opendir(dir.c_str());
        while (dirent *e = d ? readdir(d) : nullptr) {
                std::string t = fdtarget(pid, e->d_name);
                // The kernel appends " (deleted)" to the link's target once the file has been
                // unlinked, so both forms count as the same file.
                found = found || t == path || t == path + " (deleted)";
        }
        if (d)
                closedir(d);
        return found;
}

std::vector<pid_t> processes(const char *name)
{
        std::vector<pid_t> found;
        DIR *d = opendir("/proc");
        while (dirent *e = d ? readdir(d) : nullptr) {
                std::string comm = readfile(std::string("/proc/") + e->d_name + "/comm");
                // comm ends in a newline, and the kernel cuts the name to 15 characters, so a
                // longer name finds nothing. An entry without a comm file reads as empty and does
                // not match.
                if (comm == std::string(name) + "\n")
                        found.push_back(static_cast<pid_t>(strtol(e->d_name, nullptr, 10)));
        }
        if (d)
                closedir(d);
        return found;
}

pid_t findprocess(const char *name)
{
        std::vector<pid_t> found = processes(name);
        // /proc lists processes by ascending pid, so the last one found has the highest pid, which
        // is the newest as long as the pids have not wrapped round.
        return found.empty() ? -1 : found.back();
}

bool over(child &c)
{
        int wstatus;
        // A child that never started counts as over, so a wait for it returns at once. One already
        // reaped must not be waited for again, as its pid may by now belong to another process.
        if (c.pid < 0 || c.done)
                return true;
        if (waitpid(c.pid, &wstatus, WNOHANG) != c.pid)
                return false;
        c.done = true;
        c.status = statusof(wstatus);
        return true;
}

child spawn(const std::vector<std::string> &argv, const std::string &out, const std::string &err,
            const std::vector<std::string> &env)
{
        child c;
        c.name = argv[0];
        std::vector<std::string> words = argv;
        // The added entries come before the inherited ones, so a lookup that stops at the first
        // match, as getenv does in glibc, finds them ahead of an inherited one of the same name.
        std::vector<std::string> envwords = env;
        for (char **e = environ; *e; e++)
                envwords.push_back(*e);
        // The pointers are taken when both string vectors are complete: a vector that grows moves
        // its strings, and short ones keep their bytes inside the string itself.
        std::vector<char *> args, envp;
        for (std::string &w : words)
                args.push_back(w.data());
        args.push_back(nullptr);
        for (std::string &w : envwords)
                envp.push_back(w.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The actions run in the order they are added, so standard output is already open on its
        // file when standard error is made a copy of it. The two then share one file position.
        if (err.empty())
                posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
        else
                posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        // posix_spawnp returns the error number and need not set errno, hence fail with
        // strerror(e) and not syserror.
        if (e != 0) {
                c.pid = -1;
                fail("cannot start " + c.name + ": " + strerror(e));
        }
        return c;
}

bool finish(child &c, int sig)
{
        if (c.pid < 0)
                return false;
        // over reaps a child that has already ended, so the signal goes out just while the pid is
        // still this child's.
        if (sig && !over(c))
                kill(c.pid, sig);
        if (!waituntil([&] { return over(c); })) {
                fail(c.name + " did not end");
                // SIGKILL cannot be caught or ignored, so the blocking waitpid has an end to wait
                // for. done is set afterwards to keep over from waiting again, and status stays at
                // -1.
                kill(c.pid, SIGKILL);
                waitpid(c.pid, nullptr, 0);
                c.done = true;
                return false;
        }
        return true;
}

bool runtoend(const std::vector<std::string> &argv, const std::string &out)
{
        child c = spawn(argv, out);
        if (!finish(c))
                return false;
        // A program that did not start or did not end has been reported by spawn or finish
        // already; here one that ended badly is reported together with its output.
        if (c.status != 0) {
                fail(c.name + " ended with status " + std::to_string(c.status) + ": " +
                     readfile(out));
                return false;
        }
        return true;
}

const int padaxiscodes[padaxes] = {ABS_X, ABS_Y, ABS_Z, ABS_RX};
static std::vector<absaxis> padaxeslist()
{
        std::vector<absaxis> axes;
        for (int code : padaxiscodes)
                axes.push_back({code, -padrange, padrange});
        return axes;
}
static std::vector<int> padbuttonslist()
{
        std::vector<int> buttons;
        // joydev numbers buttons in code order from BTN_JOYSTICK on: these are 0 to 7.
        for (int i = 0; i < padbuttons; i++)
                buttons.push_back(BTN_GAMEPAD + i);
        return buttons;
}
// The fields left out take their defaults: virtual bus, no vendor or product, no fuzz or flat, and
// a rest position of 0 in the middle of -32767 to 32767.
const device testpad = {"tarvik test pad", padaxeslist(), padbuttonslist()};
const device accelerometer = {
    "tarvik test accelerometer",
    {{ABS_X, -padrange, padrange}, {ABS_Y, -padrange, padrange}, {ABS_Z, -padrange, padrange}},
    {}};

const device xboxpad = {
    "Microsoft X-Box 360 pad",
    {{ABS_X, -xpadstick - 1, xpadstick, xpadfuzz, xpadflat, 0},
     {ABS_Y, -xpadstick - 1, xpadstick, xpadfuzz, xpadflat, 0},
     {ABS_Z, 0, xpadtrigger, 0, 0, 0},
     {ABS_RX, -xpadstick - 1, xpadstick, xpadfuzz, xpadflat, 0},
     {ABS_RY, -xpadstick - 1, xpadstick, xpadfuzz, xpadflat, 0},
     {ABS_RZ, 0, xpadtrigger, 0, 0, 0},
     {ABS_HAT0X, hatleft, hatright, 0, 0, 0},
     {ABS_HAT0Y, hatleft, hatright, 0, 0, 0}},
    {BTN_A, BTN_B, BTN_X, BTN_Y, BTN_TL, BTN_TR, BTN_SELECT, BTN_START, BTN_MODE, BTN_THUMBL,
     BTN_THUMBR},
    BUS_USB,
    0x045e,
    0x028e,
};
const device ps3pad = {
    "Sony PLAYSTATION(R)3 Controller",
    {{ABS_X, 0, hidmax, 0, hidflat, hidcentre},
     {ABS_Y, 0, hidmax, 0, hidflat, hidcentre},
     {ABS_Z, 0, hidmax, 0, hidflat, 0},
     {ABS_RX, 0, hidmax, 0, hidflat, hidcentre},
     {ABS_RY, 0, hidmax, 0, hidflat, hidcentre},
     {ABS_RZ, 0, hidmax, 0, hidflat, 0}},
    {BTN_SOUTH, BTN_EAST, BTN_NORTH, BTN_WEST, BTN_TL, BTN_TR, BTN_TL2, BTN_TR2, BTN_SELECT,
     BTN_START, BTN_MODE, BTN_THUMBL, BTN_THUMBR, BTN_DPAD_UP, BTN_DPAD_DOWN, BTN_DPAD_LEFT,
     BTN_DPAD_RIGHT},
    BUS_USB,
    0x054c,
    0x0268,
};

bool makedevice(pad &p, const device &d)
{
        p = pad();
        p.name = d.name;
        p.fd = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
        if (p.fd < 0) {
                syserror("cannot open /dev/uinput");
                return false;
        }
        bool ok = ioctl(p.fd, UI_SET_EVBIT, EV_ABS) == 0;
        if (!d.buttons.empty())
                ok = ok && ioctl(p.fd, UI_SET_EVBIT, EV_KEY) == 0;
        for (int code : d.buttons) {
                ok = ok && ioctl(p.fd, UI_SET_KEYBIT, code) == 0;
                p.values[{EV_KEY, code}] = 0;
        }
        for (const absaxis &a : d.axes) {
                uinput_abs_setup abs = {};
                abs.code = static_cast<__u16>(a.code);
                abs.absinfo = {a.rest, a.minimum, a.maximum, a.fuzz, a.flat, 0};
                ok = ok && ioctl(p.fd, UI_SET_ABSBIT, a.code) == 0 &&
                     ioctl(p.fd, UI_ABS_SETUP, &abs) == 0;
                p.values[{EV_ABS, a.code}] = a.rest;
        }
        if (d.accelerometer)
                ok = ok && ioctl(p.fd, UI_SET_PROPBIT, INPUT_PROP_ACCELEROMETER) == 0;
        uinput_setup setup = {};
        setup.id.bustype = d.bus;
        setup.id.vendor = d.vendor;
        setup.id.product = d.product;
        snprintf(setup.name, sizeof setup.name, "%s", d.name);
        char sysname[UINPUT_MAX_NAME_SIZE] = "";
        ok = ok && ioctl(p.fd, UI_DEV_SETUP, &setup) == 0 && ioctl(p.fd, UI_DEV_CREATE) == 0 &&
             ioctl(p.fd, UI_GET_SYSNAME(sizeof sysname), sysname) >= 0;
        if (!ok) {
                syserror(std::string("cannot make the device ") + d.name);
                close(p.fd);
                p.fd = -1;
                return false;
        }
        p.input = sysname;
        // joydev's device is a child of the input device, made as the device is: input5/js0; and
        // evdev's, input5/event3.
        if (DIR *dir = opendir(("/sys/class/input/" + p.input).c_str())) {
                while (dirent *e = readdir(dir)) {
                        if (strncmp(e->d_name, "js", 2) == 0)
                                p.js = std::string("/dev/input/") + e->d_name;
                        else if (strncmp(e->d_name, "event", 5) == 0)
                                p.event = std::string("/dev/input/") + e->d_name;
                }
                closedir(dir);
        }
        return true;
}

bool makepad(pad &p, const device &d)
{
        if (!makedevice(p, d))
                return false;
        struct stat st;
        // sysfs can name the joystick before its node is in /dev, so the path is polled until it
        // can be opened by name. After a failure here the device still exists and p.fd is open, so
        // unplug applies.
        if (p.js.empty() || !waituntil([&] { return stat(p.js.c_str(), &st) == 0; })) {
                fail(std::string("joydev made no joystick device of ") + d.name);
                return false;
        }
        return true;
}

void unplug(pad &p)
{
        // With the descriptor set to -1 below, a second unplug, or one of a pad that was never
        // made, does nothing.
        if (p.fd < 0)
                return;
        if (ioctl(p.fd, UI_DEV_DESTROY) < 0)
                syserror("cannot remove the device " + p.name);
        close(p.fd);
        p.fd = -1;
}

int frame(pad &p, std::initializer_list<control> changes)
{
        std::vector<input_event> events;
        int records = 0;
        for (const control &c : changes) {
                input_event ev = {};
                ev.type = static_cast<__u16>(c.type);
                ev.code = static_cast<__u16>(c.code);
                ev.value = c.value;
                events.push_back(ev);
                int &last = p.values[{c.type, c.code}];
                // Compared with the value before it, also within one frame: a button given as down
                // and then up counts 2, while an axis set to the value it has counts 0. A control
                // not seen before starts at 0.
                records += last != c.value;
                last = c.value;
        }
        input_event syn = {};
        syn.type = EV_SYN;
        syn.code = SYN_REPORT;
        // Readers take the events up to SYN_REPORT as one change, so it goes last and in the same
        // write as the rest.
        events.push_back(syn);
        size_t size = events.size() * sizeof(input_event);
        if (write(p.fd, events.data(), size) != static_cast<ssize_t>(size))
                syserror("cannot write to the pad");
        return records;
}

std::string jsrecord(uint32_t time, int16_t value, uint8_t type, uint8_t number)
{
        // Little-endian, lowest byte first. A value of -32767 becomes 0x8001 and is stored as 01
        // 80; a time of 1000, 0x3e8, as e8 03 00 00.
        uint16_t v = static_cast<uint16_t>(value);
        char r[recordsize] = {static_cast<char>(time & 0xff),
                              static_cast<char>(time >> 8 & 0xff),
                              static_cast<char>(time >> 16 & 0xff),
                              static_cast<char>(time >> 24 & 0xff),
                              static_cast<char>(v & 0xff),
                              static_cast<char>(v >> 8),
                              static_cast<char>(type),
                              static_cast<char>(number)};
        // The length is given because a record is full of zero bytes, at which a plain C string
        // would end.
        return std::string(r, sizeof r);
}

std::vector<virtualkeyboard> keyboards(const char *name)
{
        std::vector<virtualkeyboard> found;
        DIR *d = opendir("/sys/class/input");
        if (!d)
                return found;
        while (dirent *e = readdir(d)) {
                std::string dir = std::string("/sys/class/input/") + e->d_name;
                if (strncmp(e->d_name, "input", 5) != 0 ||
                    readfile(dir + "/name") != std::string(name) + "\n")
                        continue;
                virtualkeyboard k = {e->d_name, ""};
                if (DIR *sub = opendir(dir.c_str())) {
                        while (dirent *s = readdir(sub)) {
                                if (strncmp(s->d_name, "event", 5) == 0)
                                        k.node = std::string("/dev/input/") + s->d_name;
                        }
                        closedir(sub);
                }
                if (!k.node.empty())
                        found.push_back(k);
        }
        closedir(d);
        return found;
}

bool keysheld(int fd, std::string &held)
{
        unsigned char bits[keybytes] = {};
        if (ioctl(fd, EVIOCGKEY(sizeof bits), bits) < 0)
                return false;
        held.clear();
        for (int code = 0; code < keybytes * 8; code++) {
                if (bits[code / 8] >> code % 8 & 1)
                        held += ' ' + std::to_string(code);
        }
        return true;
}

// evdev fails a read with ENODEV as soon as the device has gone, even with events still
// queued, so the release the kernel makes of a held key as it removes the device reaches only
// a reader that runs in between: the kernel switches to a reader of this class at the first
// point it may sleep after the release, before it lets go of the device.
bool runfirst()
{
        sched_param first = {};
        first.sched_priority = sched_get_priority_min(SCHED_FIFO);
        // 0 means the calling process. Even the lowest SCHED_FIFO priority goes before all
        // ordinary processes. It takes privilege, without which this returns false, and programs
        // started afterwards inherit it.
        return sched_setscheduler(0, SCHED_FIFO, &first) == 0;
}

} // namespace guest
