// SPDX-License-Identifier: MIT
// The VM's side of the consumers test, run by its init: one tarvik -uinput for each consumer of
// input devices (udev's classification, the text console, libinput, a Wayland compositor with a
// client), its joystick records written to a FIFO once the consumer is ready, and what the
// consumer made of the keys reported on the console, line by line; then libinput and the
// compositor again, with tarvik killed by kill -9 while it holds keys; last, the plug rule on
// the joystick nodes of a gamepad and of devices of an accelerometer's shape.
#include "consumers_cases.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/input.h>
#include <linux/uinput.h>
#include <span>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

extern char **environ;

static constexpr int waitlimit_ms = 15000; // each step; the host's limit covers the whole boot
static constexpr int pollstep_us = 2000;
static constexpr int recordsize = 8; // struct js_event
static constexpr int readsize = 4096;
static constexpr int keybytes = KEY_MAX / 8 + 1;
static constexpr int status_signalled = 128;
static const char tarvikpath[] = "/test/tarvik";
static const char fifo[] = "/tmp/js.fifo";
static const char keyboardname[] = "tarvik virtual keyboard";
static const char tty[] = "/dev/tty1";
static const char seatsocket[] = "/run/seatd.sock";

static const char *consumer = "-";
static bool failed; // whether the consumer has failed, to be shown its programs' logs

static void report(const char *kind, const std::string &text = "")
{
        printf("%s %s %s %s\n", consumers::marker, consumer, kind, text.c_str());
        fflush(stdout);
}

// The host fails the consumer's test on any such line; the run goes on to the next consumer.
static void fail(const std::string &what)
{
        failed = true;
        report("error", what);
}

static void syserror(const std::string &what)
{
        fail(what + ": " + strerror(errno));
}

static std::string readfile(const std::string &path)
{
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
}

static std::vector<std::string> linesof(const std::string &path)
{
        std::vector<std::string> lines;
        std::istringstream text(readfile(path));
        for (std::string line; std::getline(text, line);)
                lines.push_back(line);
        return lines;
}

// Passes a file's lines on to the host: a consumer's output, or a log, for a failed consumer.
static void reportlines(const char *kind, const std::string &path)
{
        if (strcmp(kind, "log") == 0 && !failed)
                return;
        for (const std::string &line : linesof(path))
                report(kind, line);
}

static double now()
{
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t.tv_sec + t.tv_nsec / 1e9;
}

// Polls observable state in short steps; false if it did not hold within the limit, counted on
// the clock: looking can take longer than the steps in between under TCG.
template <class F> static bool waituntil(F holds)
{
        double deadline = now() + waitlimit_ms / 1000.0;
        while (now() < deadline) {
                if (holds())
                        return true;
                usleep(pollstep_us);
        }
        return holds();
}

// A program started here: reaped once, its status kept.
struct child {
        std::string name;
        pid_t pid = -1;
        bool done = false;
        int status = -1;
};

static bool over(child &c)
{
        int wstatus;
        if (c.pid < 0 || c.done)
                return true;
        if (waitpid(c.pid, &wstatus, WNOHANG) != c.pid)
                return false;
        c.done = true;
        c.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : status_signalled + WTERMSIG(wstatus);
        return true;
}

// Starts argv[0], found on PATH, with its output in out and its errors in err (out if empty);
// the environment is the guest's own with the entries of env added.
static child spawn(const std::vector<std::string> &argv, const std::string &out,
                   const std::string &err = "", const std::vector<std::string> &env = {})
{
        child c;
        c.name = argv[0];
        std::vector<std::string> words = argv;
        std::vector<std::string> envwords = env;
        for (char **e = environ; *e; e++)
                envwords.push_back(*e);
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
        if (err.empty())
                posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
        else
                posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (e != 0) {
                c.pid = -1;
                fail("cannot start " + c.name + ": " + strerror(e));
        }
        return c;
}

// Waits for the end of c, sending it sig first unless sig is 0; kills it if it does not end.
static bool finish(child &c, int sig = 0)
{
        if (c.pid < 0)
                return false;
        if (sig && !over(c))
                kill(c.pid, sig);
        if (!waituntil([&] { return over(c); })) {
                fail(c.name + " did not end");
                kill(c.pid, SIGKILL);
                waitpid(c.pid, nullptr, 0);
                c.done = true;
                return false;
        }
        return true;
}

// Runs a program to its end; false, saying why, unless it ended with status 0.
static bool run(const std::vector<std::string> &argv, const std::string &out)
{
        child c = spawn(argv, out);
        if (!finish(c))
                return false;
        if (c.status != 0) {
                fail(c.name + " ended with status " + std::to_string(c.status) + ": " +
                     readfile(out));
                return false;
        }
        return true;
}

// The lines of a file that hold needle, and also where it is given.
static int countlines(const std::string &path, const char *needle, const char *also = "")
{
        int n = 0;
        for (const std::string &line : linesof(path))
                n += line.find(needle) != std::string::npos && line.find(also) != std::string::npos;
        return n;
}

// Waits until the output of c holds n lines with needle (and also); fails, saying why, if c
// ends first.
static bool waitlines(child &c, const std::string &path, const char *needle, int n,
                      const char *also = "")
{
        if (c.pid < 0)
                return false;
        bool ended = false;
        bool ok = waituntil([&] {
                // Output written just before the end counts.
                ended = over(c);
                return countlines(path, needle, also) >= n || ended;
        });
        int got = countlines(path, needle, also);
        if (got >= n)
                return true;
        std::string have = std::to_string(got) + " of " + std::to_string(n);
        std::string what = std::string("'") + needle + (*also ? "' with '" : "") + also + "'";
        if (ended)
                fail(c.name + " ended with status " + std::to_string(c.status) + " with " + have +
                     " lines of " + what);
        else if (!ok)
                fail(c.name + " wrote " + have + " lines of " + what + " within " +
                     std::to_string(waitlimit_ms / 1000) + " s");
        return false;
}

// One tarvik -uinput and its keyboard: the input device, its event node, the FIFO's writing end.
struct keyboard {
        child tarvik;
        std::string input; // input5
        std::string node;  // /dev/input/event3
        int fd = -1;
};
static std::vector<std::string> used; // the input devices of the keyboards before this one

static bool findkeyboard(keyboard &k)
{
        DIR *d = opendir("/sys/class/input");
        if (!d)
                return false;
        while (dirent *e = readdir(d)) {
                std::string dir = std::string("/sys/class/input/") + e->d_name;
                std::string name = readfile(dir + "/name");
                if (strncmp(e->d_name, "input", 5) != 0 || name != std::string(keyboardname) + "\n")
                        continue;
                bool old = false;
                for (const std::string &u : used)
                        old = old || u == e->d_name;
                if (old)
                        continue;
                k.input = e->d_name;
                if (DIR *sub = opendir(dir.c_str())) {
                        while (dirent *s = readdir(sub)) {
                                if (strncmp(s->d_name, "event", 5) == 0)
                                        k.node = std::string("/dev/input/") + s->d_name;
                        }
                        closedir(sub);
                }
        }
        closedir(d);
        struct stat st;
        return !k.node.empty() && stat(k.node.c_str(), &st) == 0;
}

// tarvik makes its keyboard, then waits in its open of the FIFO until the guest opens it too.
static bool starttarvik(keyboard &k, const std::vector<std::string> &args)
{
        std::vector<std::string> argv = {tarvikpath, "-uinput", "-device", fifo};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string err = std::string("/tmp/tarvik-") + consumer + ".err";
        k.tarvik = spawn(argv, "/dev/null", err);
        k.tarvik.name = "tarvik";
        if (k.tarvik.pid < 0)
                return false;
        if (!waituntil([&] { return findkeyboard(k) || over(k.tarvik); }) || k.tarvik.done) {
                fail("tarvik made no keyboard with an event node (status " +
                     std::to_string(k.tarvik.status) + "): " + readfile(err));
                return false;
        }
        report("info", "keyboard " + k.input + " " + k.node);
        return true;
}

// Opens the FIFO once tarvik has it open for reading: O_NONBLOCK fails with ENXIO until then,
// and an open that blocked would never end if tarvik had gone.
static bool openfifo(keyboard &k)
{
        if (k.fd >= 0)
                return true;
        if (!waituntil([&] {
                    k.fd = open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    return k.fd >= 0 || over(k.tarvik);
            }) ||
            k.fd < 0) {
                fail("tarvik did not open " + std::string(fifo));
                return false;
        }
        fcntl(k.fd, F_SETFL, 0);
        return true;
}

// Writes the records in one go, so that tarvik types each press and release at once after the
// other.
static bool type(keyboard &k, std::span<const consumers::control> records = consumers::typed)
{
        if (!openfifo(k))
                return false;
        std::string bytes;
        uint32_t time = 0;
        for (const consumers::control &c : records) {
                unsigned char r[recordsize];
                time += 1;
                uint16_t value = static_cast<uint16_t>(c.value);
                r[0] = time & 0xff;
                r[1] = time >> 8 & 0xff;
                r[2] = time >> 16 & 0xff;
                r[3] = time >> 24 & 0xff;
                r[4] = value & 0xff;
                r[5] = value >> 8;
                r[6] = c.type;
                r[7] = c.number;
                bytes.append(reinterpret_cast<char *>(r), sizeof r);
        }
        if (write(k.fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
                syserror("cannot write the records to tarvik");
                return false;
        }
        return true;
}

// The end of the input ends tarvik, which takes its keyboard away.
static void endtarvik(keyboard &k)
{
        if (k.tarvik.pid < 0)
                return;
        if (!k.tarvik.done)
                openfifo(k);
        if (k.fd >= 0) {
                close(k.fd);
                k.fd = -1;
        }
        finish(k.tarvik);
        report("status", std::to_string(k.tarvik.status));
        if (!k.input.empty())
                used.push_back(k.input);
}

// The keys the kernel holds down on the keyboard, which every reader of it follows, as codes.
static bool keysheld(int fd, std::string &held)
{
        unsigned char bits[keybytes] = {};
        if (ioctl(fd, EVIOCGKEY(sizeof bits), bits) < 0)
                return false;
        held.clear();
        for (int code = 0; code < keybytes * 8; code++) {
                if (bits[code / 8] >> code % 8 & 1)
                        held += " " + std::to_string(code);
        }
        return true;
}

// Reports the keys held once the last release has had its time to come.
static void reportheld(const keyboard &k)
{
        std::string held;
        int fd = open(k.node.c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = fd >= 0;
        waituntil([&] { return !(ok = ok && keysheld(fd, held)) || held.empty(); });
        if (ok)
                report("held", held);
        else
                syserror("cannot read the keys held on " + k.node);
        if (fd >= 0)
                close(fd);
}

// The kernel repeats a held key after 250 ms; a guest whose host is busy could take that long
// between a press and its release and see letters of its own.
static void norepeat(const keyboard &k)
{
        static constexpr unsigned int delay_ms = 600000, period_ms = 1000;
        unsigned int rep[2] = {delay_ms, period_ms};
        int fd = open(k.node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || ioctl(fd, EVIOCSREP, rep) < 0)
                syserror("cannot set the repeat of " + k.node);
        if (fd >= 0)
                close(fd);
}

// udev's own test of what kind of input device it is, as its rules import it.
static void classification()
{
        keyboard k;
        if (starttarvik(k, {})) {
                std::string out = "/tmp/input_id.out";
                if (run({"udevadm", "test-builtin", "input_id", "/sys/class/input/" + k.input},
                        out))
                        reportlines("out", out);
        }
        endtarvik(k);
}

static void drain(int fd, std::string &got)
{
        char buf[readsize];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
                got.append(buf, n);
}

static std::string hex(const std::string &bytes)
{
        std::string s;
        char two[3];
        for (unsigned char ch : bytes) {
                snprintf(two, sizeof two, "%02x", ch);
                s += two;
        }
        return s;
}

// The kernel's keyboard handler feeds the foreground virtual terminal, tty1, whatever console
// driver draws it. It must stay open: at its last close the terminal's modes are reset.
static void console()
{
        int fd = open(tty, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
                syserror(std::string("cannot open the virtual terminal ") + tty);
                return;
        }
        termios t;
        if (tcgetattr(fd, &t) != 0) {
                syserror(std::string("cannot read the modes of ") + tty);
                close(fd);
                return;
        }
        cfmakeraw(&t); // stty raw -echo
        if (tcsetattr(fd, TCSANOW, &t) != 0 || tcflush(fd, TCIFLUSH) != 0)
                syserror(std::string("cannot make ") + tty + " raw");
        keyboard k;
        std::string got;
        size_t want = strlen(consumers::consoletext);
        if (starttarvik(k, {"-buttons", "24", "25"})) {
                norepeat(k);
                if (type(k)) {
                        if (!waituntil([&] {
                                    drain(fd, got);
                                    return got.size() >= want;
                            }))
                                fail(tty + std::string(" got ") + std::to_string(got.size()) +
                                     " of " + std::to_string(want) + " bytes");
                        reportheld(k);
                }
        }
        endtarvik(k);
        drain(fd, got);
        report("bytes", hex(got));
        close(fd);
}

// tarvik's keyboard once udev has seen to it: libinput takes a device by udev's properties.
static bool startseen(keyboard &k, const std::vector<std::string> &args)
{
        std::string timeout = "--timeout=" + std::to_string(waitlimit_ms / 1000);
        return starttarvik(k, args) && run({"udevadm", "wait", timeout, k.node}, "/tmp/wait.out");
}

// Started for libinput and kept for the compositor, whose libinput finds keyboards through it.
static child udevd;

static void libinput()
{
        udevd = spawn({"systemd-udevd"}, "/tmp/udevd.log");
        if (udevd.pid < 0 || !run({"udevadm", "trigger", "--action=add"}, "/tmp/trigger.out") ||
            !run({"udevadm", "settle"}, "/tmp/settle.out"))
                return;
        keyboard k;
        if (startseen(k, {})) {
                std::string out = "/tmp/libinput.out";
                child li =
                    spawn({"libinput", "debug-events", "--show-keycodes", "--device", k.node}, out);
                if (waitlines(li, out, "DEVICE_ADDED", 1) && type(k))
                        waitlines(li, out, "KEYBOARD_KEY", consumers::keyevents);
                // Ended before the keyboard goes, which would release whatever it still held.
                finish(li, SIGINT);
                reportlines("out", out);
        }
        endtarvik(k);
        reportlines("log", "/tmp/udevd.log");
}

// What a process has read so far, in bytes, by read() and the like: the count takes in the
// reads of an event node, and leaves out recvmsg(), udev's and Wayland's way of reading.
static long bytesread(pid_t pid)
{
        static const std::string field = "rchar: ";
        for (const std::string &line : linesof("/proc/" + std::to_string(pid) + "/io")) {
                if (line.starts_with(field))
                        return strtol(line.c_str() + field.size(), nullptr, 10);
        }
        return -1;
}

// Whether the process has the event node open, the node being there still or gone.
static bool holds(pid_t pid, const std::string &node)
{
        std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
        bool found = false;
        DIR *d = opendir(dir.c_str());
        while (dirent *e = d ? readdir(d) : nullptr) {
                char target[PATH_MAX];
                ssize_t n = readlink((dir + e->d_name).c_str(), target, sizeof target);
                std::string t(target, n > 0 ? n : 0);
                found = found || t == node || t == node + " (deleted)";
        }
        if (d)
                closedir(d);
        return found;
}

// A keyboard for kill -9 with keys held, without the kernel's repeat: its events of the held
// keys would come into the count of what the consumer reads after the kill.
static bool startheld(keyboard &k, const std::vector<std::string> &args)
{
        if (!startseen(k, args))
                return false;
        norepeat(k);
        return true;
}

// kill -9 of tarvik, holding the keys of heldtyped that the consumer has seen pressed: tarvik
// can release nothing, and the kernel releases them as it removes the device. The keys down on
// the keyboard just before are reported; what the consumer reads from then on is counted: the
// kernel's release, if the consumer gets to read it before the device is gone, is one frame.
static long killtarvik(keyboard &k, const child &consumer)
{
        if (!holds(consumer.pid, k.node))
                fail(consumer.name + " does not have " + k.node + " open");
        std::string held;
        int fd = open(k.node.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && keysheld(fd, held))
                report("held", held);
        else
                syserror("cannot read the keys held on " + k.node);
        if (fd >= 0)
                close(fd);
        long before = bytesread(consumer.pid);
        kill(k.tarvik.pid, SIGKILL);
        endtarvik(k);
        return before;
}

// What the consumer read after the kill -9 and whether it let go of the device, once it has;
// a consumer that has ended has let go of nothing.
static void reportkilled(const keyboard &k, child &consumer, long before)
{
        if (over(consumer)) {
                fail(consumer.name + " ended after the kill, with status " +
                     std::to_string(consumer.status));
                return;
        }
        report("read", std::to_string(bytesread(consumer.pid) - before));
        report("gone", holds(consumer.pid, k.node) ? "0" : "1");
}

// tarvik killed with keys held, under libinput as a compositor runs it: at ordinary priority,
// every device of the seat taken through udev. --verbose puts libinput's own log among the
// events, its "device removed" where it takes the device away.
static void libinputkilled()
{
        if (udevd.pid < 0) {
                fail("no udevd: libinput's run did not get to start it");
                return;
        }
        keyboard k;
        if (startheld(k, {})) {
                std::string out = "/tmp/libinput-killed.out";
                child li = spawn({"libinput", "debug-events", "--verbose", "--show-keycodes"}, out);
                if (waitlines(li, out, "DEVICE_ADDED", 1, keyboardname) &&
                    type(k, consumers::heldtyped) &&
                    waitlines(li, out, "KEYBOARD_KEY", consumers::heldkeys, "pressed")) {
                        long before = killtarvik(k, li);
                        if (waitlines(li, out, "DEVICE_REMOVED", 1, keyboardname))
                                waituntil([&] { return !holds(li.pid, k.node) || over(li); });
                        reportkilled(k, li, before);
                }
                finish(li, SIGINT);
                reportlines("out", out);
        }
        endtarvik(k);
}

static pid_t findprocess(const char *name)
{
        pid_t found = -1;
        DIR *d = opendir("/proc");
        while (dirent *e = d ? readdir(d) : nullptr) {
                std::string comm = readfile(std::string("/proc/") + e->d_name + "/comm");
                if (comm == std::string(name) + "\n")
                        found = static_cast<pid_t>(strtol(e->d_name, nullptr, 10));
        }
        if (d)
                closedir(d);
        return found;
}

// The seat the compositors run on: seatd, and the user's runtime directory for their sockets.
static child seatd;
static const char seatlog[] = "/tmp/seatd.log";

static bool startseat()
{
        if (seatd.pid > 0)
                return !over(seatd);
        seatd = spawn({"seatd", "-g", "video"}, seatlog);
        struct stat st;
        if (seatd.pid < 0)
                return false;
        if (!waituntil([&] { return stat(seatsocket, &st) == 0 || over(seatd); }) || seatd.done) {
                fail("seatd made no socket: " + readfile(seatlog));
                return false;
        }
        std::string id = std::to_string(consumers::userid);
        std::string runtimedir = "/run/user/" + id;
        std::string owner = "mode=0700,uid=" + id + ",gid=" + id;
        mkdir("/run/user", 0755);
        mkdir(runtimedir.c_str(), 0700);
        if (mount("tmpfs", runtimedir.c_str(), "tmpfs", 0, owner.c_str()) != 0)
                syserror("cannot mount " + runtimedir);
        return true;
}

// cage, a kiosk compositor on wlroots, with a headless output and libinput's input, running
// wev, a native Wayland client that prints every event of its wl_keyboard.
struct compositor {
        child cage;
        std::string out = std::string("/tmp/wev-") + consumer + ".out";
        std::string log = std::string("/tmp/cage-") + consumer + ".log";
};

static bool startcage(compositor &c)
{
        if (!startseat())
                return false;
        std::string id = std::to_string(consumers::userid);
        std::string groups = "--groups=" + std::to_string(consumers::inputgroup) + "," +
                             std::to_string(consumers::videogroup);
        // util-linux's setpriv, which busybox's cannot stand for; wev's lines at once through
        // stdbuf; no Xwayland, but cage insists on finding one.
        c.cage = spawn({"setpriv", "--reuid=" + id, "--regid=" + id, groups, "cage", "--", "stdbuf",
                        "-oL", "wev"},
                       c.out, c.log,
                       {"XDG_RUNTIME_DIR=/run/user/" + id, "WLR_BACKENDS=headless,libinput",
                        "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1", "LIBSEAT_BACKEND=seatd",
                        "WLR_XWAYLAND=/bin/true"});
        c.cage.name = "cage";
        return waitlines(c.cage, c.out, "xdg_surface] configure", 1);
}

// The keyboard comes after cage is up, as one plugged in; a key pressed before wev has the
// keyboard's enter would only be listed among enter's held keys.
static bool entered(compositor &c)
{
        double made = now();
        if (!waitlines(c.cage, c.out, "wl_keyboard] enter", 1))
                return false;
        char after[64];
        snprintf(after, sizeof after, "enter %.2f s after the keyboard was made", now() - made);
        report("info", after);
        return true;
}

static void endcage(compositor &c)
{
        // cage ends with its client.
        pid_t wev = findprocess("wev");
        if (wev > 0)
                kill(wev, SIGTERM);
        finish(c.cage, wev > 0 ? 0 : SIGTERM);
        reportlines("out", c.out);
        reportlines("log", c.log);
        reportlines("log", seatlog);
}

static void wayland()
{
        compositor c;
        keyboard k;
        if (startcage(c) && starttarvik(k, {"-buttons", "24", "25"}) && entered(c) && type(k))
                waitlines(c.cage, c.out, "wl_keyboard] key:", consumers::keyevents);
        endcage(c);
        endtarvik(k);
}

// tarvik killed with keys held under cage: wev is to get each release, and cage is to let go
// of the device, which wev is not told of.
static void waylandkilled()
{
        compositor c;
        keyboard k;
        if (startcage(c) && startheld(k, {"-buttons", "24", "25"}) && entered(c) &&
            type(k, consumers::heldtyped) &&
            waitlines(c.cage, c.out, "wl_keyboard] key:", consumers::heldkeys, "pressed")) {
                long before = killtarvik(k, c.cage);
                // Ends as it is, released or not: the host tells which.
                waituntil([&] {
                        return (countlines(c.out, "wl_keyboard] key:", "released") >=
                                    consumers::heldkeys &&
                                !holds(c.cage.pid, k.node)) ||
                               over(c.cage);
                });
                reportkilled(k, c.cage, before);
        }
        endcage(c);
        endtarvik(k);
}

// The plug rule, 70-tarvik.rules among udev's own in /etc/udev/rules.d, on a device made
// through uinput: what joydev makes of it (a joystick node or none), what udev's input_id calls
// it, and what udevadm test, which runs every rule on the node, leaves in its properties.
static constexpr int plugbuttons = 8;
static constexpr int plugaxes = 4;
static constexpr int plugrange = 32767;
struct plugshape {
        const char *name;
        bool buttons;       // the driver test's pad's eight, BTN_GAMEPAD on
        int axes[plugaxes]; // ABS_ codes, -1 for none
        bool accelprop;     // INPUT_PROP_ACCELEROMETER, as today's drivers of accelerometers set it
};
// The driver test's pad; a laptop's accelerometer as older drivers present it, three axes and
// nothing else; and as newer ones do, marked as such.
static const plugshape gamepadshape = {
    "tarvik test pad", true, {ABS_X, ABS_Y, ABS_Z, ABS_RX}, false};
static const plugshape accelshape = {
    "tarvik test accelerometer", false, {ABS_X, ABS_Y, ABS_Z, -1}, false};
static const plugshape accelpropshape = {
    "tarvik test marked accelerometer", false, {ABS_X, ABS_Y, ABS_Z, -1}, true};

static int makeplugdevice(const plugshape &shape, std::string &input)
{
        int fd = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
                syserror("cannot open /dev/uinput");
                return -1;
        }
        bool ok = ioctl(fd, UI_SET_EVBIT, EV_ABS) == 0;
        if (shape.buttons) {
                ok = ok && ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0;
                for (int i = 0; i < plugbuttons; i++)
                        ok = ok && ioctl(fd, UI_SET_KEYBIT, BTN_GAMEPAD + i) == 0;
        }
        for (int code : shape.axes) {
                if (code < 0)
                        continue;
                uinput_abs_setup abs = {};
                abs.code = static_cast<__u16>(code);
                abs.absinfo.minimum = -plugrange;
                abs.absinfo.maximum = plugrange;
                ok =
                    ok && ioctl(fd, UI_SET_ABSBIT, code) == 0 && ioctl(fd, UI_ABS_SETUP, &abs) == 0;
        }
        if (shape.accelprop)
                ok = ok && ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_ACCELEROMETER) == 0;
        uinput_setup setup = {};
        setup.id.bustype = BUS_VIRTUAL;
        snprintf(setup.name, sizeof setup.name, "%s", shape.name);
        char sysname[UINPUT_MAX_NAME_SIZE] = "";
        ok = ok && ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0 &&
             ioctl(fd, UI_GET_SYSNAME(sizeof sysname), sysname) >= 0;
        if (!ok) {
                syserror(std::string("cannot make the device ") + shape.name);
                close(fd);
                return -1;
        }
        input = sysname;
        return fd;
}

// joydev's node is a child of the input device, made as the device is: input7/js1.
static std::string joysticknode(const std::string &input)
{
        std::string js;
        if (DIR *d = opendir(("/sys/class/input/" + input).c_str())) {
                while (dirent *e = readdir(d)) {
                        if (strncmp(e->d_name, "js", 2) == 0)
                                js = e->d_name;
                }
                closedir(d);
        }
        return js;
}

// Runs a udevadm command on a device and reports each line it printed on standard output,
// after a word that says which command it was; its log goes aside.
static void reportudevadm(const char *word, const std::vector<std::string> &argv)
{
        std::string out = std::string("/tmp/") + word + ".out";
        std::string err = std::string("/tmp/") + word + ".err";
        child c = spawn(argv, out, err);
        if (!finish(c))
                return;
        if (c.status != 0)
                fail(argv[1] + " ended with status " + std::to_string(c.status) + ": " +
                     readfile(err));
        for (const std::string &line : linesof(out))
                report("out", std::string(word) + " " + line);
}

static void plug(const plugshape &shape)
{
        std::string input;
        int fd = makeplugdevice(shape, input);
        if (fd < 0)
                return;
        std::string js = joysticknode(input);
        report("out", "js " + (js.empty() ? std::string("-") : js));
        // The INPUT_PROP_ bits the kernel holds for it, in hexadecimal.
        std::string props = readfile("/sys/class/input/" + input + "/properties");
        report("out", "properties " + props.substr(0, props.find('\n')));
        std::string sys = "/sys/class/input/" + (js.empty() ? input : js);
        reportudevadm("input_id", {"udevadm", "test-builtin", "input_id", sys});
        if (!js.empty())
                reportudevadm("rules", {"udevadm", "test", "--action=add", sys});
        if (ioctl(fd, UI_DEV_DESTROY) < 0)
                syserror(std::string("cannot remove the device ") + shape.name);
        close(fd);
}

static void pluggamepad()
{
        plug(gamepadshape);
}

static void plugaccelerometer()
{
        plug(accelshape);
}

static void plugmarkedaccelerometer()
{
        plug(accelpropshape);
}

int main()
{
        std::string uptime = readfile("/proc/uptime");
        report("info", "init after " + uptime.substr(0, uptime.find(' ')) + " s of uptime");
        if (mkfifo(fifo, 0600) != 0)
                syserror(std::string("cannot make ") + fifo);
        static const struct {
                const char *name;
                void (*run)();
        } consumerlist[] = {
            {"udev", classification},
            // Before the compositor's seat, which turns the terminal's keyboard off.
            {"console", console},
            {"libinput", libinput},
            {"libinput-killed", libinputkilled},
            {"wayland", wayland},
            {"wayland-killed", waylandkilled},
            {"plug-gamepad", pluggamepad},
            {"plug-accelerometer", plugaccelerometer},
            {"plug-marked-accelerometer", plugmarkedaccelerometer},
        };
        for (const auto &c : consumerlist) {
                consumer = c.name;
                failed = false;
                report("start");
                double started = now();
                c.run();
                char took[32];
                snprintf(took, sizeof took, "took %.2f s", now() - started);
                report("info", took);
        }
        consumer = "-";
        if (seatd.pid > 0)
                finish(seatd, SIGTERM);
        if (udevd.pid > 0)
                finish(udevd, SIGTERM);
        printf("%s end\n", consumers::marker);
        fflush(stdout);
        return 0;
}
