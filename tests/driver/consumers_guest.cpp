// SPDX-License-Identifier: MIT
// The VM's side of the consumers test, run by its init: one tarvik -uinput for each consumer of
// input devices (udev's classification, the text console, libinput, a Wayland compositor with a
// client), its joystick records written to a FIFO once the consumer is ready, and what the
// consumer made of the keys reported on the console, line by line; then libinput and the
// compositor again, with tarvik killed by kill -9 while it holds keys; last, the plug rule on
// the joystick nodes of a gamepad and of devices of an accelerometer's shape.
#include "consumers_cases.h"
#include "vmguest.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <span>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace guest;

static constexpr int consumerswait_ms = 15000; // each step; the host's limit covers the whole boot
static constexpr int consumerspoll_us = 2000;
static constexpr int readsize = 4096;
static const char tarvikpath[] = "/test/tarvik";
static const char fifo[] = "/tmp/js.fifo";
static const char tty[] = "/dev/tty1";
static const char seatsocket[] = "/run/seatd.sock";

static const char *consumer = "-";

// Passes a file's lines on to the host: a consumer's output, or a log, for a failed consumer.
static void reportlines(const char *kind, const std::string &path)
{
        if (strcmp(kind, "log") == 0 && !failed)
                return;
        for (const std::string &line : linesof(path))
                report(kind, line);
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
        std::string mouseinput; // with the mouse on the command line, its device and node
        std::string mousenode;
};
static std::vector<std::string> used; // the input devices of the keyboards before this one

static bool findkeyboard(keyboard &k)
{
        for (const virtualkeyboard &found : keyboards()) {
                bool old = false;
                for (const std::string &u : used)
                        old = old || u == found.input;
                if (old)
                        continue;
                k.input = found.input;
                k.node = found.node;
        }
        struct stat st;
        return !k.node.empty() && stat(k.node.c_str(), &st) == 0;
}

// The one virtual mouse there is, with its event node.
static bool findmouse(keyboard &k)
{
        std::vector<virtualkeyboard> found = keyboards(mousename);
        struct stat st;
        if (found.size() != 1 || stat(found[0].node.c_str(), &st) != 0)
                return false;
        k.mouseinput = found[0].input;
        k.mousenode = found[0].node;
        return true;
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
        // The mouse, where there is one, is made after the keyboard and before the open, in
        // which tarvik waits for the FIFO's writer.
        if (!waituntil([&] {
                    return proc(k.tarvik.pid, "wchan") == "wait_for_partner" || over(k.tarvik);
            }) ||
            k.tarvik.done) {
                fail("tarvik never waited in its open of " + std::string(fifo));
                return false;
        }
        if (keyboards(mousename).empty())
                return true;
        if (!findmouse(k)) {
                fail("tarvik made no mouse with an event node, or more than one");
                return false;
        }
        report("info", "mouse " + k.mouseinput + " " + k.mousenode);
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
        for (const consumers::control &c : records)
                bytes += jsrecord(++time, c.value, c.type, c.number);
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

// tarvik's arguments with the mouse on its command line.
static std::vector<std::string> withmouse()
{
        return {std::begin(consumers::mouseargs), std::end(consumers::mouseargs)};
}

// udev's own test of what kind of input device it is, as its rules import it.
static void classification()
{
        keyboard k;
        if (starttarvik(k, {})) {
                std::string out = "/tmp/input_id.out";
                if (runtoend({"udevadm", "test-builtin", "input_id", "/sys/class/input/" + k.input},
                             out))
                        reportlines("out", out);
        }
        endtarvik(k);
}

// The same of the two devices of a command line that uses the mouse, each line after the
// word keyboard or mouse.
static void mouseclassification()
{
        keyboard k;
        if (starttarvik(k, withmouse())) {
                if (k.mousenode.empty())
                        fail("tarvik made no mouse");
                for (const auto &[word, input] :
                     {std::pair{"keyboard", k.input}, {"mouse", k.mouseinput}}) {
                        std::string out = std::string("/tmp/input_id-") + word + ".out";
                        if (!input.empty() && runtoend({"udevadm", "test-builtin", "input_id",
                                                        "/sys/class/input/" + input},
                                                       out)) {
                                for (const std::string &line : linesof(out))
                                        report("out", std::string(word) + " " + line);
                        }
                }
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
        return starttarvik(k, args) &&
               runtoend({"udevadm", "wait", timeout, k.node}, "/tmp/wait.out");
}

// Started for libinput and kept for the compositor, whose libinput finds keyboards through it.
static child udevd;

static void libinput()
{
        udevd = spawn({"systemd-udevd"}, "/tmp/udevd.log");
        if (udevd.pid < 0 ||
            !runtoend({"udevadm", "trigger", "--action=add"}, "/tmp/trigger.out") ||
            !runtoend({"udevadm", "settle"}, "/tmp/settle.out"))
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

// The mouse under libinput, once udev has seen to it: what udev's database holds of it, as
// "udevadm info" lines, then libinput's events of the pointer's motion, the left button's
// click and the wheel, each after the records that bring it.
static void libinputmouse()
{
        if (udevd.pid < 0) {
                fail("no udevd: libinput's run did not get to start it");
                return;
        }
        keyboard k;
        std::string timeout = "--timeout=" + std::to_string(waitlimit_ms / 1000);
        if (startseen(k, withmouse()) && !k.mousenode.empty() &&
            runtoend({"udevadm", "wait", timeout, k.mousenode}, "/tmp/wait.out")) {
                std::string info = "/tmp/udevadm-info.out";
                if (runtoend({"udevadm", "info", k.mousenode}, info)) {
                        for (const std::string &line : linesof(info))
                                report("out", "info " + line);
                }
                std::string out = "/tmp/libinput-mouse.out";
                child li = spawn({"libinput", "debug-events", "--device", k.mousenode}, out);
                if (waitlines(li, out, "DEVICE_ADDED", 1) && type(k, consumers::pointerright) &&
                    waitlines(li, out, "POINTER_MOTION", consumers::motions) &&
                    type(k, consumers::clickandscroll) &&
                    waitlines(li, out, "POINTER_SCROLL_WHEEL", consumers::scrolls))
                        type(k, consumers::wheelback);
                finish(li, SIGINT);
                reportlines("out", out);
        } else {
                fail("no mouse for libinput");
        }
        endtarvik(k);
}

// What a process has read so far, in bytes, by read() and the like: the count takes in the
// reads of an event node, and leaves out recvmsg(), udev's and Wayland's way of reading.
static long bytesread(pid_t pid)
{
        return iocount(pid, "rchar:");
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

// The mouse under cage: its cursor, which libinput moves, crosses wev's window, and wev gets the
// motion, the click and the wheel of its wl_pointer.
static void waylandmouse()
{
        compositor c;
        keyboard k;
        if (startcage(c) && starttarvik(k, withmouse()) && type(k, consumers::pointerright) &&
            waitlines(c.cage, c.out, "wl_pointer] motion:", consumers::motions) &&
            type(k, consumers::clickandscroll) &&
            waitlines(c.cage, c.out, "wl_pointer] axis:", consumers::scrolls))
                type(k, consumers::wheelback);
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
// The driver test's pad; a laptop's accelerometer as older drivers present it, three axes and
// nothing else; and as newer ones do, marked as such.
static const device markedaccelerometer = {
    "tarvik test marked accelerometer",
    {{ABS_X, -padrange, padrange}, {ABS_Y, -padrange, padrange}, {ABS_Z, -padrange, padrange}},
    {},
    BUS_VIRTUAL,
    0,
    0,
    true};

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

static void plug(const device &shape)
{
        pad p;
        if (!makedevice(p, shape))
                return;
        // joydev's node is a child of the input device, made as the device is: input7/js1.
        std::string js = p.js.substr(p.js.rfind('/') + 1);
        report("out", "js " + (js.empty() ? std::string("-") : js));
        // The INPUT_PROP_ bits the kernel holds for it, in hexadecimal.
        std::string props = readfile("/sys/class/input/" + p.input + "/properties");
        report("out", "properties " + props.substr(0, props.find('\n')));
        std::string sys = "/sys/class/input/" + (js.empty() ? p.input : js);
        reportudevadm("input_id", {"udevadm", "test-builtin", "input_id", sys});
        if (!js.empty())
                reportudevadm("rules", {"udevadm", "test", "--action=add", sys});
        unplug(p);
}

static void pluggamepad()
{
        plug(testpad);
}

static void plugaccelerometer()
{
        plug(accelerometer);
}

static void plugmarkedaccelerometer()
{
        plug(markedaccelerometer);
}

int main()
{
        waitlimit_ms = consumerswait_ms;
        pollstep_us = consumerspoll_us;
        prefix = std::string(consumers::marker) + " " + consumer;
        std::string uptime = readfile("/proc/uptime");
        report("info", "init after " + uptime.substr(0, uptime.find(' ')) + " s of uptime");
        if (mkfifo(fifo, 0600) != 0)
                syserror(std::string("cannot make ") + fifo);
        static const struct {
                const char *name;
                void (*run)();
        } consumerlist[] = {
            {"udev", classification},
            {"udev-mouse", mouseclassification},
            // Before the compositor's seat, which turns the terminal's keyboard off.
            {"console", console},
            {"libinput", libinput},
            {"libinput-killed", libinputkilled},
            {"libinput-mouse", libinputmouse},
            {"wayland", wayland},
            {"wayland-killed", waylandkilled},
            {"wayland-mouse", waylandmouse},
            {"plug-gamepad", pluggamepad},
            {"plug-accelerometer", plugaccelerometer},
            {"plug-marked-accelerometer", plugmarkedaccelerometer},
        };
        for (const auto &c : consumerlist) {
                consumer = c.name;
                prefix = std::string(consumers::marker) + " " + consumer;
                failed = false;
                report("start");
                double started = now();
                c.run();
                char took[32];
                snprintf(took, sizeof took, "took %.2f s", now() - started);
                report("info", took);
        }
        consumer = "-";
        prefix = std::string(consumers::marker) + " " + consumer;
        if (seatd.pid > 0)
                finish(seatd, SIGTERM);
        if (udevd.pid > 0)
                finish(udevd, SIGTERM);
        printf("%s end\n", consumers::marker);
        fflush(stdout);
        return 0;
}
