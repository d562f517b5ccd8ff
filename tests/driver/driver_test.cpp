// SPDX-License-Identifier: MIT
// tarvik against the kernel's own joystick driver: Debian's kernel boots in a throwaway qemu VM
// (TCG, no network) from an initramfs made here; a uinput gamepad there plays through joydev
// to tarvik, whose X connection comes over virtio-serial to this binary's Xvfb, or whose
// -uinput keyboard a reader in the VM watches through evdev; with Debian's strace there, the
// faults it injects into tarvik's writes.
#include "cases.h"
#include "harness.h"
#include "qemu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <glob.h>
#include <linux/input.h>
#include <map>
#include <regex>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static constexpr int vmlimit_s = 120; // a hang must fail the run, not block it
static constexpr int vmmemory_mb = 256;

// The modules the VM loads, with what they depend on: the PCI transport of virtio and the
// console driver, whose ports carry the X connections; uinput for the pad and for -uinput;
// joydev; evdev, through which the reader watches the virtual keyboard.
static const char *const wantedmodules[] = {"virtio_pci", "virtio_console", "uinput", "joydev",
                                            "evdev"};

static bool makeinitramfs(const std::string &path, const std::string &version, std::string &error)
{
        std::vector<module> modules;
        if (!modulesfor(version, {std::begin(wantedmodules), std::end(wantedmodules)}, modules,
                        error))
                return false;
        cpio archive;
        // tarvik and the bare client as built, with their shared libraries, and the layouts in
        // which -uinput looks up key names, each at its host path. First, so that /lib and
        // /lib64 are as on the host: links into /usr where it is merged, which the loader's
        // own links go through.
        if (!copyprogram(archive, TARVIK_PATH, error) ||
            !copyprogram(archive, BARECLIENT_PATH, error) ||
            !copyfromhost(archive, "/usr/share/X11/xkb", error))
                return false;
        for (const char *d : {"bin", "dev", "proc", "sys", "tmp"}) {
                if (!archive.has(d))
                        archive.dir(d);
        }
        // Run from copies of their own, not from the host paths: a build may be under /tmp,
        // where the guest's programs keep their files.
        archive.file("bin/tarvik", slurp(TARVIK_PATH), 0755);
        archive.file("bin/bareclient", slurp(BARECLIENT_PATH), 0755);
        // The kernel opens the console for init before devtmpfs is mounted.
        archive.chardev("dev/console", consolemajor, consoleminor);
        if (!addstatic(archive, "/bin/busybox", "bin/busybox", ": install busybox-static", error) ||
            !addstatic(archive, DRIVER_GUEST_PATH, "bin/guest", "", error) ||
            !addmodules(archive, modules, error))
                return false;
        // Debian's strace, for the faults it injects into tarvik's writes.
        if (access(vm::stracepath, X_OK) != 0) {
                error = std::string("no ") + vm::stracepath + ": install strace";
                return false;
        }
        if (!copyprogram(archive, vm::stracepath, error))
                return false;
        // The file systems, the modules, the cases, and off, whatever they did.
        archive.file("init",
                     initscript("/bin", "", modules, std::string(vm::marker) + " error insmod",
                                "/bin/guest\npoweroff -f\n"),
                     0755);
        std::ofstream(path, std::ios::binary) << archive.finish();
        return true;
}

// One event of the virtual keyboard as the VM's reader got it; the time stamp, the kernel's,
// is left out of comparisons.
struct inputevent {
        int type;
        int code;
        int value;
        double at = 0; // seconds
        bool operator==(const inputevent &o) const
        {
                return type == o.type && code == o.code && value == o.value;
        }
};
static void PrintTo(const inputevent &e, std::ostream *os)
{
        if (e.type == EV_KEY)
                *os << "key(" << e.code << "," << e.value << ")";
        else if (e.type == EV_SYN && e.code == SYN_REPORT && e.value == 0)
                *os << "syn";
        else if (e.type == EV_SYN && e.code == SYN_REPORT)
                *os << "syn(" << e.value << ")";
        else if (e.type == EV_SYN && e.code == SYN_DROPPED)
                *os << "dropped";
        else
                *os << "event(" << e.type << "," << e.code << "," << e.value << ")";
}

// What one boot showed: the console, the VM's reports, and the keys the window received or the
// events the reader got.
struct caserun {
        bool started = false;
        int status = -1; // tarvik's exit status, -1 if none was reported
        std::vector<std::string> errors;
        std::vector<key> keys;
        std::vector<inputevent> events;
        std::string readerend; // how the reader's last read ended: ENODEV, eof ...
        long writes = -1;      // with -uinput, tarvik's write calls in its session
        std::map<std::string, std::string> announced; // what its keyboard says it is, by kind
        std::vector<std::string> stderrlines;         // under strace: tarvik's messages
        std::vector<std::string> trace;               // and strace's log of its reads and writes
        std::vector<std::string> joydev; // what a reader of the pad's own saw of joydev
        std::vector<std::string> shown;  // what a tarvik -show beside it printed
        int mice = -1;                   // with -uinput, the virtual mice there were
        std::vector<inputevent> mouse;   // what the reader of the virtual mouse got
        std::string mouseend;
        std::map<std::string, std::string> mouseannounced;
};
struct vmrun : booted {
        caserun cases[vm::ncases];
        std::vector<int> down; // the keys the server holds down after the run
        const caserun &of(const char *name) const
        {
                for (int c = 0; c < vm::ncases; c++) {
                        if (strcmp(name, vm::cases[c].name) == 0)
                                return cases[c];
                }
                throw std::invalid_argument(name);
        }
};

static const vm::padcase &caseofname(const char *name)
{
        for (const vm::padcase &c : vm::cases) {
                if (strcmp(name, c.name) == 0)
                        return c;
        }
        throw std::invalid_argument(name);
}
static const vm::keycodes &codesof(const char *name)
{
        return caseofname(name).codes;
}
static const vm::keycodes &kernelof(const char *name)
{
        return caseofname(name).kernel;
}

static int caseof(const std::string &name)
{
        for (int c = 0; c < vm::ncases; c++) {
                if (name == vm::cases[c].name)
                        return c;
        }
        return -1;
}

// Takes in the VM's lines: "tarvik-vm: case NAME start|status N|error TEXT|event TYPE CODE
// VALUE SEC USEC|reader end HOW", "tarvik-vm: bench TEXT", "tarvik-vm: end".
static bool readreports(vmrun &v)
{
        bool end = false;
        std::istringstream lines(v.console);
        for (std::string line; std::getline(lines, line);) {
                size_t at = line.find(vm::marker);
                if (at == std::string::npos)
                        continue;
                std::istringstream words(line.substr(at + strlen(vm::marker)));
                std::string word, name, what;
                words >> word;
                if (word == "end") {
                        end = true;
                        continue;
                }
                // The benchmark's figures are for the log alone; a run of it that went wrong is
                // not.
                if (word == "bench") {
                        std::string rest;
                        std::getline(words >> std::ws, rest);
                        if (rest.starts_with("error"))
                                v.problem += "the VM's benchmark: " + line + "\n";
                        continue;
                }
                words >> name >> what;
                int c = caseof(name);
                std::string rest;
                std::getline(words >> std::ws, rest);
                if (word == "error" && c < 0) {
                        v.problem += "the VM: " + line + "\n";
                } else if (c < 0) {
                        v.problem += "a report of no known case: " + line + "\n";
                } else if (what == "start") {
                        v.cases[c].started = true;
                } else if (what == "status") {
                        v.cases[c].status = static_cast<int>(strtol(rest.c_str(), nullptr, 10));
                } else if (what == "error") {
                        v.cases[c].errors.push_back(rest);
                } else if (what == "event" || what == "mouse") {
                        // "mouse event TYPE ...", so that the log can leave out both alike.
                        std::istringstream fields(rest.starts_with("event ") ? rest.substr(6)
                                                                             : rest);
                        inputevent e;
                        long sec, usec;
                        if (fields >> e.type >> e.code >> e.value >> sec >> usec) {
                                e.at = static_cast<double>(sec) + static_cast<double>(usec) / 1e6;
                                (what == "event" ? v.cases[c].events : v.cases[c].mouse)
                                    .push_back(e);
                        } else {
                                v.problem += "an event line that does not parse: " + line + "\n";
                        }
                } else if (what == "reader") {
                        v.cases[c].readerend = rest.substr(rest.find(' ') + 1);
                } else if (what == "mousereader") {
                        v.cases[c].mouseend = rest.substr(rest.find(' ') + 1);
                } else if (what == "mice") {
                        v.cases[c].mice = static_cast<int>(strtol(rest.c_str(), nullptr, 10));
                } else if (what == "mouseannounce") {
                        size_t gap = rest.find(' ');
                        v.cases[c].mouseannounced[rest.substr(0, gap)] =
                            gap == std::string::npos ? "" : rest.substr(gap + 1);
                } else if (what == "joydev") {
                        v.cases[c].joydev.push_back(rest);
                } else if (what == "show") {
                        v.cases[c].shown.push_back(rest);
                } else if (what == "writes") {
                        v.cases[c].writes = strtol(rest.c_str(), nullptr, 10);
                } else if (what == "announce") {
                        size_t gap = rest.find(' ');
                        v.cases[c].announced[rest.substr(0, gap)] =
                            gap == std::string::npos ? "" : rest.substr(gap + 1);
                } else if (what == "stderr") {
                        v.cases[c].stderrlines.push_back(rest);
                } else if (what == "trace") {
                        v.cases[c].trace.push_back(rest);
                }
        }
        return end;
}

// Shares the keys out among the cases by their codes, which no two cases have in common.
static void sharekeys(vmrun &v, const std::vector<event> &events, const std::string &window)
{
        int last = 0;
        for (const event &e : events) {
                key k = keysof({e})[0];
                int owner = -1;
                for (int c = 0; c < vm::ncases; c++) {
                        if (vm::cases[c].out == vm::output::uinput)
                                continue; // its keys stay in the VM
                        const vm::keycodes &codes = vm::cases[c].codes;
                        bool has = k.keycode == codes.up || k.keycode == codes.down ||
                                   k.keycode == codes.left || k.keycode == codes.right ||
                                   std::count(std::begin(codes.buttons), std::end(codes.buttons),
                                              k.keycode);
                        if (has)
                                owner = c;
                }
                if (owner < 0) {
                        v.problem +=
                            "a key of no case arrived: keycode " + std::to_string(k.keycode) + "\n";
                        continue;
                }
                if (owner < last)
                        v.problem += std::string("a key of the ") + vm::cases[owner].name +
                                     " case arrived after the " + vm::cases[last].name +
                                     " case had begun\n";
                last = std::max(last, owner);
                // Sent to the focus window, or typed: then the server's own event.
                std::string sent = vm::cases[owner].out == vm::output::xtest ? "0" : "1";
                if (e.at("window") != window || e.at("send_event") != sent)
                        v.problem += "a key of the " + std::string(vm::cases[owner].name) +
                                     " case for window=" + e.at("window") +
                                     " with send_event=" + e.at("send_event") + "\n";
                v.cases[owner].keys.push_back(k);
        }
}

static void boot(vmrun &v)
{
        std::string version, image;
        std::string initramfs = tempdir() + "/initramfs.cpio";
        if (!findkernel(version, image, v.problem) || !makeinitramfs(initramfs, version, v.problem))
                return;
        const char *display = getenv("DISPLAY");
        std::string xsocket = std::string("/tmp/.X11-unix/X") + (display ? display + 1 : "");

        // The X connection of each case that has one on a virtio port of its own.
        std::vector<std::string> args = qemuargs(image, initramfs, vmmemory_mb, "rdinit=/init");
        std::vector<std::pair<std::string, std::string>> options = {
            {"-device", "virtio-serial-pci"},
        };
        for (int c = 0; c < vm::ncases; c++) {
                if (vm::cases[c].out == vm::output::uinput)
                        continue;
                std::string id = "x" + std::to_string(c);
                options.push_back({"-chardev", "socket,id=" + id + ",path=" + xsocket});
                options.push_back(
                    {"-device", "virtserialport,chardev=" + id + ",name=" + vm::portname(c)});
        }
        for (const auto &[option, value] : options)
                args.insert(args.end(), {option, value});

        recorder r;
        startrecorder(r);
        runvm(args, vmlimit_s, v);
        std::vector<event> events = stoprecorder(r);
        v.down = keysdown();
        std::filesystem::remove(initramfs);
        if (!readreports(v) && !v.timedout)
                v.problem += "the VM did not get to the end of its cases\n";
        sharekeys(v, events, r.window);
}

class joydev : public vmsuite<vmrun, boot>
{
      protected:
        // A case ran to its end: tarvik exited with status and the VM saw nothing go wrong.
        static void ranclean(const caserun &c, int status = 0)
        {
                ASSERT_TRUE(c.started) << "the case never began; see the boot test's console";
                for (const std::string &e : c.errors)
                        ADD_FAILURE() << "the VM: " << e;
                EXPECT_EQ(c.status, status) << "tarvik's exit status (-1: none)";
        }
        // The same for a case of -uinput, whose keyboard must also have gone from under the
        // reader at the end.
        static void ranclean_uinput(const caserun &c, int status = 0)
        {
                ASSERT_NO_FATAL_FAILURE(ranclean(c, status));
                EXPECT_TRUE(c.readerend == "ENODEV" || c.readerend == "eof")
                    << "the reader's last read ended with \"" << c.readerend
                    << "\", not with the keyboard's removal";
        }
        // And for a case of the mouse, whose mouse must have gone too.
        static void ranclean_mouse(const caserun &c, int status = 0)
        {
                ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c, status));
                EXPECT_TRUE(c.mouseend == "ENODEV" || c.mouseend == "eof")
                    << "the mouse's reader's last read ended with \"" << c.mouseend
                    << "\", not with the mouse's removal";
        }
};

// The events with their times in milliseconds from the first, for the log and for messages.
static std::string timeline(const std::vector<inputevent> &events)
{
        std::string s;
        for (const inputevent &e : events) {
                char at[32];
                snprintf(at, sizeof at, "@%.1f ", (e.at - events.front().at) * 1e3);
                s += testing::PrintToString(e) + at;
        }
        return s;
}

TEST_F(joydev, boots_runs_every_case_and_powers_off)
{
        EXPECT_EQ(v->problem, "") << "console:\n" << v->console;
        printf("one boot with every case: %.1f s\n", v->seconds);
        // The reader's events once each, below, with their times.
        printreports(v->console, vm::marker, " event ");
        for (int c = 0; c < vm::ncases; c++) {
                if (vm::cases[c].out == vm::output::uinput)
                        printf("%s: %zu events: %s\n", vm::cases[c].name, v->cases[c].events.size(),
                               timeline(v->cases[c].events).c_str());
                if (vm::cases[c].mouse)
                        printf("%s: %zu events of the mouse\n", vm::cases[c].name,
                               v->cases[c].mouse.size());
                else
                        printf("%s: %s\n", vm::cases[c].name,
                               testing::PrintToString(v->cases[c].keys).c_str());
        }
}

// What holds a key in a case: a direction, or a button by its number.
enum direction { up = -4, down, left, right };
static int codeof(const vm::keycodes &k, int control)
{
        switch (control) {
        case up:
                return k.up;
        case down:
                return k.down;
        case left:
                return k.left;
        case right:
                return k.right;
        default:
                return k.buttons[control];
        }
}

// The keys of the pad's session, in the order of its frames; the moves inside the dead zone,
// those of axes 2 and 3 and the returns to the centre from a centred side bring none.
static std::vector<key> sessionkeys(const vm::keycodes &k)
{
        auto p = [&k](int control) { return press(codeof(k, control)); };
        auto r = [&k](int control) { return release(codeof(k, control)); };
        return {
            p(right), r(right),                   // pushed, back into the dead zone
            p(up),    r(up),    p(down), r(down), // up, straight over to down, centre
            p(left),  p(up),    r(left), r(up),   // the diagonal and back in one frame each
            p(right), r(right), p(left), r(left), // just past +100, just past -100, centre
            p(0),     p(3),     r(0),    r(3),    // buttons held across each other
            p(7),     r(7),
        };
}

// Without key options: the directions are the arrows of the host server's map, which tarvik
// looks up over the relay.
TEST_F(joydev, session)
{
        const caserun &c = v->of("session");
        ASSERT_NO_FATAL_FAILURE(ranclean(c));
        EXPECT_EQ(c.keys, sessionkeys(codesof("session")));
}

// The same typed through XTEST: the server then holds the keys, and must hold none once tarvik
// has ended.
TEST_F(joydev, session_xtest)
{
        const caserun &c = v->of("session_xtest");
        ASSERT_NO_FATAL_FAILURE(ranclean(c));
        EXPECT_EQ(c.keys, sessionkeys(codesof("session_xtest")));
        EXPECT_EQ(v->down, std::vector<int>{});
}

// Unplugged with the stick at down-left and button 2 held. The driver may pass on the
// button's release before it fails the read, or fail it at once; tarvik then releases what it
// still holds, the directions before the buttons.
TEST_F(joydev, unplug_releases_what_is_held)
{
        const caserun &c = v->of("unplug");
        ASSERT_NO_FATAL_FAILURE(ranclean(c));
        const vm::keycodes &k = codesof("unplug");
        auto p = [&k](int control) { return press(codeof(k, control)); };
        auto r = [&k](int control) { return release(codeof(k, control)); };
        std::vector<key> driverfirst = {p(left), p(down), p(2), r(2), r(down), r(left)};
        std::vector<key> tarvikonly = {p(left), p(down), p(2), r(down), r(left), r(2)};
        EXPECT_TRUE(c.keys == driverfirst || c.keys == tarvikonly)
            << "got      " << testing::PrintToString(c.keys) << "\nexpected "
            << testing::PrintToString(driverfirst) << "\n      or "
            << testing::PrintToString(tarvikonly);
}

// Button 0 held, tarvik stopped, more than the driver's queue of stick moves and button 0's
// release; tarvik continued, button 1 pressed and released. The driver dropped the queue, and
// only its initial-state records tell that button 0 is up: the release must come from them,
// before button 1's press, and not only when tarvik ends.
TEST_F(joydev, overflow_release_comes_from_initial_state)
{
        const caserun &c = v->of("overflow");
        ASSERT_NO_FATAL_FAILURE(ranclean(c));
        const vm::keycodes &k = codesof("overflow");
        auto p = [&k](int control) { return press(codeof(k, control)); };
        auto r = [&k](int control) { return release(codeof(k, control)); };
        EXPECT_EQ(c.keys, (std::vector<key>{p(0), r(0), p(1), r(1)}))
            << "button 0's release must arrive before button 1's press";
}

// What the reader must see of keys typed on the virtual keyboard: each key its own EV_KEY (1
// press, 0 release), then the SYN_REPORT that ends its frame.
static std::vector<inputevent> typed(const std::vector<key> &keys)
{
        std::vector<inputevent> events;
        for (const key &k : keys) {
                events.push_back({EV_KEY, k.keycode, k.kind == press(k.keycode).kind ? 1 : 0});
                events.push_back({EV_SYN, SYN_REPORT, 0});
        }
        return events;
}

// A frame the kernel makes of its own, a repeat or the release of a key held when the device
// goes: its SYN_REPORT has the value 1, where a writer's through uinput has what it wrote.
static std::vector<inputevent> kernelframe(int code, int value)
{
        return {{EV_KEY, code, value}, {EV_SYN, SYN_REPORT, 1}};
}

// Why events differ where they hold a value 2: the kernel repeats a key held longer than its
// delay, which a VM slowed to a crawl can bring about in a case that holds keys only briefly.
static std::string repeatnote(const std::vector<inputevent> &events)
{
        for (const inputevent &e : events) {
                if (e.type == EV_KEY && e.value == 2)
                        return "\n(value 2 is the kernel's autorepeat: the VM held a key longer "
                               "than its delay, see the times)";
        }
        return "";
}

// The session of the X cases through -uinput: every key its own frame, and nothing else; each
// key one write, the key and its SYN_REPORT together.
static void uinputsession(const caserun &c, const vm::keycodes &kernel)
{
        EXPECT_EQ(c.events, typed(sessionkeys(kernel)))
            << timeline(c.events) << repeatnote(c.events);
        EXPECT_EQ(c.writes, static_cast<long>(sessionkeys(kernel).size()))
            << "tarvik's write calls (syscw) in the session of " << sessionkeys(kernel).size()
            << " key events";
}

// With no key options: the kernel's arrow keys, then 1 to 8.
TEST_F(joydev, uinput_session)
{
        const caserun &c = v->of("uinput_session");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c));
        uinputsession(c, vm::kerneldefaults);
}

// With given codes: each less 8, down to 9 (KEY_ESC) and up to 255.
TEST_F(joydev, uinput_given_codes)
{
        const caserun &c = v->of("uinput_codes");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c));
        uinputsession(c, kernelof("uinput_codes"));
}

// The pad unplugged with the stick at down-left and button 2 held: as with X, the driver may
// pass on the button's release first. tarvik releases the rest itself, one frame each, before
// it unmakes the keyboard; the kernel's own releases at that point would be one frame for all,
// in the order of the codes, its SYN_REPORT of value 1.
TEST_F(joydev, uinput_unplug_releases_then_the_keyboard_goes)
{
        const caserun &c = v->of("uinput_unplug");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c));
        const vm::keycodes &k = kernelof("uinput_unplug");
        auto p = [&k](int control) { return press(codeof(k, control)); };
        auto r = [&k](int control) { return release(codeof(k, control)); };
        std::vector<inputevent> driverfirst =
            typed({p(left), p(down), p(2), r(2), r(down), r(left)});
        std::vector<inputevent> tarvikonly =
            typed({p(left), p(down), p(2), r(down), r(left), r(2)});
        EXPECT_TRUE(c.events == driverfirst || c.events == tarvikonly)
            << "got      " << testing::PrintToString(c.events) << "\nexpected "
            << testing::PrintToString(driverfirst) << "\n      or "
            << testing::PrintToString(tarvikonly) << "\n"
            << timeline(c.events) << repeatnote(c.events);
}

// SIGTERM with the same keys held: tarvik releases them, directions before buttons, and ends by
// the signal.
TEST_F(joydev, uinput_sigterm_releases_then_the_keyboard_goes)
{
        const caserun &c = v->of("uinput_sigterm");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c, 128 + SIGTERM));
        const vm::keycodes &k = kernelof("uinput_sigterm");
        auto p = [&k](int control) { return press(codeof(k, control)); };
        auto r = [&k](int control) { return release(codeof(k, control)); };
        EXPECT_EQ(c.events, typed({p(left), p(down), p(2), r(down), r(left), r(2)}))
            << timeline(c.events) << repeatnote(c.events);
}

// kill -9 with button 4 held: tarvik releases nothing, and the kernel's release as it removes
// the keyboard (a frame of its own making) reaches the reader, which waited in its read,
// before the device goes.
TEST_F(joydev, uinput_kill_the_kernel_releases_the_held_key)
{
        const caserun &c = v->of("uinput_kill");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c, 128 + SIGKILL));
        const vm::keycodes &k = kernelof("uinput_kill");
        std::vector<inputevent> expected = typed({press(k.buttons[4])});
        for (const inputevent &e : kernelframe(k.buttons[4], 0))
                expected.push_back(e);
        EXPECT_EQ(c.events, expected) << timeline(c.events) << repeatnote(c.events);
}

// The kernel's autorepeat (250 ms, then every 33 ms), judged by its own time stamps, since TCG
// makes the VM's pace loose: the kernel counts in jiffies, so either figure may come up to a
// jiffy (10 ms at HZ 100) short, never more.
static constexpr double repeatdelay_s = 0.250;
static constexpr double repeatperiod_s = 0.033;
static constexpr double jiffy_s = 0.010;
static constexpr double shorthold_s = 0.200; // well inside the delay
static constexpr double periodslack = 2;     // how much later than the period a median step may be

// Button 0 released as soon as tarvik had pressed its key: no repeat. Button 1 held until the
// kernel had repeated it several times: every repeat a frame of its own, none before the delay,
// then at steps of the period.
TEST_F(joydev, uinput_repeat_only_after_the_delay)
{
        const caserun &c = v->of("uinput_repeat");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c));
        const vm::keycodes &k = kernelof("uinput_repeat");
        int shortkey = k.buttons[0], longkey = k.buttons[1];
        std::vector<inputevent> repeats;
        for (const inputevent &e : c.events) {
                if (e.type == EV_KEY && e.value == 2)
                        repeats.push_back(e);
        }
        std::vector<inputevent> expected =
            typed({press(shortkey), release(shortkey), press(longkey)});
        for (size_t i = 0; i < repeats.size(); i++)
                for (const inputevent &e : kernelframe(longkey, 2))
                        expected.push_back(e);
        for (const inputevent &e : typed({release(longkey)}))
                expected.push_back(e);
        ASSERT_EQ(c.events, expected) << timeline(c.events);

        double shortheld = c.events[2].at - c.events[0].at;
        EXPECT_LT(shortheld, shorthold_s)
            << "the short key was held " << shortheld * 1e3
            << " ms by the kernel's clock: too long to show that a short hold brings no repeat";

        double pressed = c.events[4].at;
        double held = c.events[c.events.size() - 2].at - pressed;
        EXPECT_GE(static_cast<int>(repeats.size()), vm::heldrepeats)
            << "the long key was held " << held * 1e3 << " ms; " << timeline(c.events);
        std::vector<double> steps;
        for (size_t i = 0; i < repeats.size(); i++) {
                double after = repeats[i].at - (i == 0 ? pressed : repeats[i - 1].at);
                double least = (i == 0 ? repeatdelay_s : repeatperiod_s) - jiffy_s;
                EXPECT_GE(after, least) << "repeat " << i << " came " << after * 1e3 << " ms after "
                                        << (i == 0 ? "the press" : "the repeat before");
                if (i > 0)
                        steps.push_back(after);
        }
        ASSERT_FALSE(steps.empty());
        std::sort(steps.begin(), steps.end());
        double median = steps[steps.size() / 2];
        EXPECT_LE(median, repeatperiod_s * periodslack)
            << "the repeats came " << median * 1e3 << " ms apart, the median; "
            << timeline(c.events);
        printf("short key held %.1f ms, no repeat; long key held %.1f ms, %zu repeats, the first "
               "%.1f ms after the press, then every %.1f ms (median)\n",
               shortheld * 1e3, held * 1e3, repeats.size(), (repeats[0].at - pressed) * 1e3,
               median * 1e3);
}

// Keys by name with -uinput, looked up in the layout's keymap: the stick up, then each named
// button, every key its own frame.
static std::vector<key> namedkeys(const vm::keycodes &k)
{
        std::vector<key> keys = {press(k.up), release(k.up)};
        for (int b = 0; b < vm::namedbuttons; b++)
                keys.insert(keys.end(), {press(k.buttons[b]), release(k.buttons[b])});
        return keys;
}

// Without XKB_DEFAULT_LAYOUT, libxkbcommon's default layout, us.
TEST_F(joydev, uinput_names_in_the_default_layout)
{
        const caserun &c = v->of("uinput_names_us");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c));
        EXPECT_EQ(c.events, typed(namedkeys(kernelof("uinput_names_us"))))
            << timeline(c.events) << repeatnote(c.events);
}

// With XKB_DEFAULT_LAYOUT=de: the same words, z and y on each other's keys.
TEST_F(joydev, uinput_names_in_the_german_layout)
{
        const caserun &c = v->of("uinput_names_de");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c));
        EXPECT_EQ(c.events, typed(namedkeys(kernelof("uinput_names_de"))))
            << timeline(c.events) << repeatnote(c.events);
}

// What the virtual keyboard says it is, to every reader of its event node: a virtual bus, its
// name, every key from 1 to 255 (udev's keyboard test wants the usual keys) and no other, and
// keys, their reports and the kernel's repeat as its event types.
TEST_F(joydev, uinput_keyboard_announces_itself)
{
        const caserun &c = v->of("uinput_session");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c));
        EXPECT_EQ(c.announced, (std::map<std::string, std::string>{
                                   {"bus", std::to_string(BUS_VIRTUAL)},
                                   {"name", "tarvik virtual keyboard"},
                                   {"keys", "1-255"},
                                   {"types", std::to_string(EV_SYN) + "-" + std::to_string(EV_KEY) +
                                                 " " + std::to_string(EV_REP)},
                               }));
}

// One read or write of strace's log: "write(5, "\x01...", 48) = 48", or "= -1 EIO (...)
// (INJECTED)" where strace failed it; a failed read shows the buffer's address.
struct tracedcall {
        std::string name;
        int fd;
        std::string bytes; // what the buffer held, as far as strace shows it
        long result;
        std::string error; // EIO, EINTR ...; empty when it succeeded
        bool injected;
};
static void PrintTo(const tracedcall &s, std::ostream *os)
{
        *os << s.name << "(" << s.fd << ", " << s.bytes.size() << " bytes) = " << s.result
            << (s.error.empty() ? "" : " " + s.error) << (s.injected ? " injected" : "");
}

static std::vector<tracedcall> syscalls(const std::vector<std::string> &trace, std::string &problem)
{
        static const std::regex line(
            R"re(^(read|write)\((\d+), (?:"((?:\\x[0-9a-f]{2})*)"(?:\.\.\.)?|0x[0-9a-f]+), \d+\) += (-?\d+)(?: (E[A-Z]+) \([^)]*\))?( \(INJECTED\))?$)re");
        std::vector<tracedcall> calls;
        for (const std::string &l : trace) {
                std::smatch m;
                if (l.starts_with("--- ")) // a signal that came, SIGCONT from the guest
                        continue;
                if (!std::regex_match(l, m, line)) {
                        problem += "a line of strace's log that does not parse: " + l + "\n";
                        continue;
                }
                tracedcall s = {m[1], std::stoi(m[2]), "", std::stol(m[4]), m[5], m[6].matched};
                std::string hex = m[3];
                for (size_t at = 0; at + 4 <= hex.size(); at += 4)
                        s.bytes += static_cast<char>(std::stoi(hex.substr(at + 2, 2), nullptr, 16));
                calls.push_back(s);
        }
        return calls;
}

// The writes of a traced tarvik on its keyboard, each with the key event it carried; its writes
// of messages, to standard error, left out.
struct keywrite {
        inputevent key;
        tracedcall call;
        bool whole; // the key, then its SYN_REPORT, in the one write
};
static std::vector<keywrite> keywrites(const std::vector<tracedcall> &calls)
{
        std::vector<keywrite> writes;
        for (const tracedcall &s : calls) {
                if (s.name != "write" || s.fd == STDERR_FILENO)
                        continue;
                input_event ev[2] = {};
                memcpy(ev, s.bytes.data(), std::min(s.bytes.size(), sizeof ev));
                writes.push_back({{ev[0].type, ev[0].code, ev[0].value},
                                  s,
                                  s.bytes.size() == sizeof ev && ev[1].type == EV_SYN &&
                                      ev[1].code == SYN_REPORT});
        }
        return writes;
}

// The calls of a traced case, each line of strace's log read.
static std::vector<tracedcall> tracedcalls(const caserun &c)
{
        std::string problem;
        std::vector<tracedcall> calls = syscalls(c.trace, problem);
        EXPECT_EQ(problem, "");
        return calls;
}

// What a traced case's calls show: the writes before the failed one each of a key and
// successful, and the failed one the key given, with the error given, and no other failed.
// Returns the index of the first call after the failed write.
static size_t checkfault(const std::vector<tracedcall> &calls, const std::string &error,
                         const inputevent &key)
{
        std::vector<keywrite> writes = keywrites(calls);
        std::string log = testing::PrintToString(calls);
        EXPECT_GE(writes.size(), size_t(vm::faultedwrite)) << log;
        if (writes.size() < size_t(vm::faultedwrite))
                return calls.size();
        for (int i = 0; i < vm::faultedwrite; i++) {
                const keywrite &w = writes[i];
                bool failing = i == vm::faultedwrite - 1;
                EXPECT_TRUE(w.whole) << "write " << i + 1 << " is not a key and its report\n"
                                     << log;
                EXPECT_EQ(w.call.injected, failing) << "write " << i + 1 << "\n" << log;
                EXPECT_EQ(w.call.error, failing ? error : "") << "write " << i + 1 << "\n" << log;
        }
        EXPECT_EQ(writes[vm::faultedwrite - 1].key, key) << "the failed write is another key's\n"
                                                         << log;
        size_t injected = 0, after = calls.size();
        for (size_t i = 0; i < calls.size(); i++) {
                if (calls[i].injected) {
                        injected++;
                        after = i + 1;
                }
        }
        EXPECT_EQ(injected, 1u) << log;
        return after;
}

// A key's write fails with EIO in the middle of a session: the run ends there, reading no more
// records, with one line and status 2, and the keys held are released, the writes of the
// releases going through. The key that failed was never down, and the kernel drops its release.
TEST_F(joydev, uinput_write_error_ends_the_run)
{
        const caserun &c = v->of("uinput_eio");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c, 2));
        const vm::keycodes &k = kernelof("uinput_eio");
        auto p = [&k](int control) { return press(codeof(k, control)); };
        auto r = [&k](int control) { return release(codeof(k, control)); };
        EXPECT_EQ(c.events, typed({p(up), p(0), r(up), r(0)}))
            << timeline(c.events) << repeatnote(c.events);
        EXPECT_EQ(c.stderrlines, std::vector<std::string>{std::string(vm::tarvikpath) +
                                                          ": cannot type on the virtual "
                                                          "keyboard: Input/output error"});
        std::vector<tracedcall> calls = tracedcalls(c);
        size_t after = checkfault(calls, "EIO", {EV_KEY, codeof(k, 1), 1});
        for (size_t i = after; i < calls.size(); i++)
                EXPECT_NE(calls[i].name, "read") << "a record read after the failed write\n"
                                                 << testing::PrintToString(calls);
}

// The same write interrupted, as by a stop signal while it waits on the device's lock: made
// again, so that the key arrives once, and the session goes on to its end.
TEST_F(joydev, uinput_interrupted_write_is_made_again)
{
        const caserun &c = v->of("uinput_eintr");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c));
        const vm::keycodes &k = kernelof("uinput_eintr");
        auto p = [&k](int control) { return press(codeof(k, control)); };
        auto r = [&k](int control) { return release(codeof(k, control)); };
        EXPECT_EQ(c.events, typed({p(up), p(0), p(1), r(0), p(2), r(up), r(2), r(1)}))
            << timeline(c.events) << repeatnote(c.events);
        EXPECT_EQ(c.stderrlines, std::vector<std::string>{});
        std::vector<tracedcall> calls = tracedcalls(c);
        size_t after = checkfault(calls, "EINTR", {EV_KEY, codeof(k, 1), 1});
        ASSERT_LT(after, calls.size());
        EXPECT_EQ(calls[after].name, "write") << testing::PrintToString(calls);
        EXPECT_EQ(calls[after].bytes, calls[after - 1].bytes)
            << "the write after the interrupted one is not the same key\n"
            << testing::PrintToString(calls);
}

// The first release at the end fails: status 2 and one line; the other held key is still
// released by tarvik, and the one that failed by the kernel as the keyboard goes.
TEST_F(joydev, uinput_write_error_in_the_releases_at_the_end)
{
        const caserun &c = v->of("uinput_eio_release");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c, 2));
        const vm::keycodes &k = kernelof("uinput_eio_release");
        auto p = [&k](int control) { return press(codeof(k, control)); };
        auto r = [&k](int control) { return release(codeof(k, control)); };
        std::vector<inputevent> expected = typed({p(left), p(up), r(left)});
        for (const inputevent &e : kernelframe(k.up, 0))
                expected.push_back(e);
        EXPECT_EQ(c.events, expected) << timeline(c.events) << repeatnote(c.events);
        EXPECT_EQ(c.stderrlines, std::vector<std::string>{std::string(vm::tarvikpath) +
                                                          ": cannot type on the virtual "
                                                          "keyboard: Input/output error"});
        checkfault(tracedcalls(c), "EIO", {EV_KEY, k.up, 0});
}

// What tarvik says when a key cannot be typed on its keyboard: "Input/output error".
static const std::string cannottype =
    std::string(vm::tarvikpath) + ": cannot type on the virtual keyboard: Input/output error";

// A key's write takes the key's event and not its report: a failed write as any other, which
// ends the run with one line and status 2, reading no more records.
TEST_F(joydev, uinput_short_write_ends_the_run)
{
        const caserun &c = v->of("uinput_short_write");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c, 2));
        const vm::keycodes &k = kernelof("uinput_short_write");
        auto p = [&k](int control) { return press(codeof(k, control)); };
        auto r = [&k](int control) { return release(codeof(k, control)); };
        EXPECT_EQ(c.events, typed({p(up), p(0), r(up), r(0)}))
            << timeline(c.events) << repeatnote(c.events);
        EXPECT_EQ(c.stderrlines, std::vector<std::string>{cannottype});
        std::vector<tracedcall> calls = tracedcalls(c);
        size_t after = checkfault(calls, "", {EV_KEY, codeof(k, 1), 1});
        ASSERT_GT(after, 0u);
        EXPECT_EQ(calls[after - 1].result, static_cast<long>(sizeof(input_event)))
            << testing::PrintToString(calls);
        for (size_t i = after; i < calls.size(); i++)
                EXPECT_NE(calls[i].name, "read") << "a record read after the short write\n"
                                                 << testing::PrintToString(calls);
}

// With -verbose, standard output and error in one file: a status line after each record read,
// the initial state's and the three of the session, the last that of the key that failed, and
// only then the message.
TEST_F(joydev, uinput_status_lines_come_before_the_fault_message)
{
        const caserun &c = v->of("uinput_eio_verbose");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c, 2));
        const vm::keycodes &k = kernelof("uinput_eio_verbose");
        auto p = [&k](int control) { return press(codeof(k, control)); };
        auto r = [&k](int control) { return release(codeof(k, control)); };
        EXPECT_EQ(c.events, typed({p(up), p(0), r(up), r(0)}))
            << timeline(c.events) << repeatnote(c.events);
        std::vector<std::string> expected(vm::padbuttons + vm::padaxes, "0 ");
        expected.insert(expected.end(), {"0 UP ", "0 UP B0 "});
        std::vector<std::string> got = c.stderrlines;
        std::string all = testing::PrintToString(got);
        ASSERT_EQ(got.size(), expected.size() + 2) << all;
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + expected.size()), expected)
            << all;
        EXPECT_TRUE(std::regex_match(got[expected.size()],
                                     std::regex("-?[0-9]+ ((UP|DOWN|LEFT|RIGHT|B[0-9]+) )*")))
            << "the status line of the record whose key failed: " << all;
        EXPECT_EQ(got.back(), cannottype) << all;
}

// A read of the pad returns 0 bytes, the pad still there, as joydev's read does when a burst
// overruns its queue between the read's wait and its copy: tarvik reads again, and the run
// goes on to the unplug, which ends it with status 0 and the held keys released.
TEST_F(joydev, uinput_zero_read_from_the_pad_is_read_again)
{
        const caserun &c = v->of("uinput_zero_read");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c));
        const vm::keycodes &k = kernelof("uinput_zero_read");
        auto p = [&k](int control) { return press(codeof(k, control)); };
        auto r = [&k](int control) { return release(codeof(k, control)); };
        EXPECT_EQ(c.events, typed({p(up), p(0), p(1), r(0), r(1), p(left), r(up), r(left)}))
            << timeline(c.events) << repeatnote(c.events);
        EXPECT_EQ(c.stderrlines, std::vector<std::string>{});
        std::vector<tracedcall> reads;
        for (const tracedcall &call : tracedcalls(c)) {
                if (call.name == "read")
                        reads.push_back(call);
        }
        std::string log = testing::PrintToString(reads);
        ASSERT_GT(reads.size(), size_t(vm::zeroread)) << log;
        for (size_t i = 0; i < reads.size(); i++)
                EXPECT_EQ(reads[i].injected, i == vm::zeroread - 1) << "read " << i + 1 << "\n"
                                                                    << log;
        EXPECT_EQ(reads[vm::zeroread - 1].result, 0) << log;
        EXPECT_EQ(reads[vm::zeroread].result, 8) << "the read after it brings button 1\n" << log;
}

// The read made again brings 0 bytes too: the end of the input, as at once from a file. tarvik
// ends with status 0, the pad still there, its keys released, and reads nothing more.
TEST_F(joydev, uinput_two_zero_reads_in_a_row_end_the_run)
{
        const caserun &c = v->of("uinput_zero_reads");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c));
        const vm::keycodes &k = kernelof("uinput_zero_reads");
        auto p = [&k](int control) { return press(codeof(k, control)); };
        auto r = [&k](int control) { return release(codeof(k, control)); };
        EXPECT_EQ(c.events, typed({p(up), p(0), r(up), r(0)}))
            << timeline(c.events) << repeatnote(c.events);
        EXPECT_EQ(c.stderrlines, std::vector<std::string>{});
        std::vector<tracedcall> reads;
        for (const tracedcall &call : tracedcalls(c)) {
                if (call.name == "read")
                        reads.push_back(call);
        }
        std::string log = testing::PrintToString(reads);
        ASSERT_EQ(reads.size(), size_t(vm::zeroread + 1)) << "the last read is the second of 0\n"
                                                          << log;
        for (size_t i = 0; i < reads.size(); i++)
                EXPECT_EQ(reads[i].injected, i >= size_t(vm::zeroread - 1))
                    << "read " << i + 1 << "\n"
                    << log;
        EXPECT_EQ(reads[vm::zeroread - 1].result, 0) << log;
        EXPECT_EQ(reads[vm::zeroread].result, 0) << log;
}

// -dpad. What joydev made of each gamepad with a D-pad, as a reader of the test's own beside
// tarvik saw it: each number's evdev code, the initial-state records, and the records of the
// D-pad's numbers during the play, as type number value.
struct joydevview {
        const char *casename;
        std::string axes;
        std::string buttons;
        int initial;
        std::vector<int> dpadnumbers;
        std::vector<std::string> dpadrecords;
};

static const joydevview joydevviews[] = {
    // jstest: "8 axes (X, Y, Z, Rx, Ry, Rz, Hat0X, Hat0Y) and 11 buttons".
    {"dpad_xbox",
     "8: 0 1 2 3 4 5 16 17",
     "11: 304 305 307 308 310 311 314 315 316 317 318",
     19,
     {6, 7},
     {"2 7 -32767", "2 7 0", "2 7 32767", "2 7 0", "2 6 -32767", "2 6 32767", "2 6 0", "2 6 -32767",
      "2 7 -32767", "2 6 0", "2 7 0", "2 6 -32767", "2 6 0", "2 7 32767", "2 7 0", "2 6 32767"}},
    {"dpad_hat",
     "4: 0 1 16 17",
     "0:",
     4,
     {2, 3},
     {"2 2 -32767", "2 2 0", "2 3 -32767", "2 3 32767", "2 3 0", "2 2 32767", "2 2 0",
      "2 3 -32767"}},
    // The D-pad after the thirteen other buttons, the last of it beyond tarvik's sixteen.
    {"dpad_buttons",
     "6: 0 1 2 3 4 5",
     "17: 304 305 307 308 310 311 312 313 314 315 316 317 318 544 545 546 547",
     23,
     {13, 14, 15, 16},
     {"1 13 1", "1 13 0", "1 14 1", "1 14 0", "1 15 1", "1 15 0", "1 16 1", "1 16 0", "1 13 1",
      "1 15 1", "1 13 0", "1 15 0", "1 15 1", "1 15 0", "1 14 1", "1 14 0", "1 13 1", "1 13 0",
      "1 15 1"}},
};

TEST_F(joydev, dpad_what_joydev_makes_of_each_gamepad)
{
        for (const joydevview &w : joydevviews) {
                SCOPED_TRACE(w.casename);
                const caserun &c = v->of(w.casename);
                ASSERT_NO_FATAL_FAILURE(ranclean(c));
                std::vector<std::string> maps, records;
                for (const std::string &line : c.joydev) {
                        std::istringstream words(line);
                        std::string what, rest;
                        words >> what;
                        std::getline(words >> std::ws, rest);
                        if (what != "record") {
                                maps.push_back(what + " " + rest);
                                continue;
                        }
                        std::istringstream fields(rest);
                        int type, number;
                        if (fields >> type >> number &&
                            std::count(w.dpadnumbers.begin(), w.dpadnumbers.end(), number))
                                records.push_back(rest);
                }
                EXPECT_EQ(maps, (std::vector<std::string>{"axes " + w.axes, "buttons " + w.buttons,
                                                          "initial " + std::to_string(w.initial)}));
                EXPECT_EQ(records, w.dpadrecords);
        }
}

// The lines of a case's run that are not the VM's reports: tarvik's own, on the console they
// share.
static std::vector<std::string> tarviklines(const vmrun &v, const char *name)
{
        std::vector<std::string> lines;
        bool in = false;
        std::istringstream console(v.console);
        for (std::string line; std::getline(console, line);) {
                size_t at = line.find(vm::marker);
                if (at != std::string::npos) {
                        std::istringstream words(line.substr(at + strlen(vm::marker)));
                        std::string word, casename, what;
                        words >> word >> casename >> what;
                        // From its start to tarvik's end, when the VM reports its status.
                        if (word == "case" && what == "start")
                                in = casename == name;
                        else if (word == "case" && what == "status")
                                in = false;
                        continue;
                }
                if (in && !line.empty())
                        lines.push_back(line);
        }
        return lines;
}

// The status lines among them.
static std::vector<std::string> statuslines(const vmrun &v, const char *name)
{
        static const std::regex status("-?[0-9]+ ((UP|DOWN|LEFT|RIGHT|B[0-9]+) )*");
        std::vector<std::string> lines;
        for (const std::string &line : tarviklines(v, name)) {
                if (std::regex_match(line, status))
                        lines.push_back(line);
        }
        return lines;
}

// The Xbox 360 pad's hat session, whatever the output: the key of each direction, the
// diagonal, the swing over releasing first, the stick and the hat the same way one press in
// either order; then the hat right and button 1 held at the unplug, released by tarvik or
// button 1 first by the driver.
static std::vector<key> hatkeys(const vm::keycodes &k, bool driverfirst)
{
        auto p = [&k](int control) { return press(codeof(k, control)); };
        auto r = [&k](int control) { return release(codeof(k, control)); };
        std::vector<key> keys = {
            p(up),
            r(up),
            p(down),
            r(down),
            p(left),
            r(left),
            p(right),
            r(right),
            p(left),
            p(up),
            r(left),
            r(up), // the diagonal, in and out in one frame
                   // each
            p(left),
            r(left), // the stick, then the hat, left
            p(down),
            r(down), // the hat, then the stick, down
            p(0),
            r(0),
            p(right),
            p(1),
        };
        std::vector<key> end =
            driverfirst ? std::vector<key>{r(1), r(right)} : std::vector<key>{r(right), r(1)};
        keys.insert(keys.end(), end.begin(), end.end());
        return keys;
}

TEST_F(joydev, dpad_xbox_hat_over_the_relay)
{
        const caserun &c = v->of("dpad_xbox");
        ASSERT_NO_FATAL_FAILURE(ranclean(c));
        const vm::keycodes &k = codesof("dpad_xbox");
        EXPECT_TRUE(c.keys == hatkeys(k, true) || c.keys == hatkeys(k, false))
            << "got      " << testing::PrintToString(c.keys) << "\nexpected "
            << testing::PrintToString(hatkeys(k, false)) << "\n or with 1 released first";
        EXPECT_EQ(tarviklines(*v, "dpad_xbox"), std::vector<std::string>{});
}

TEST_F(joydev, dpad_xbox_hat_on_the_virtual_keyboard)
{
        const caserun &c = v->of("dpad_xbox_uinput");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c));
        const vm::keycodes &k = kernelof("dpad_xbox_uinput");
        EXPECT_TRUE(c.events == typed(hatkeys(k, true)) || c.events == typed(hatkeys(k, false)))
            << "got      " << testing::PrintToString(c.events) << "\nexpected "
            << testing::PrintToString(typed(hatkeys(k, false))) << "\n or with 1 released first\n"
            << timeline(c.events) << repeatnote(c.events);
}

// A stick and a hat alone: the hat is axes 2 and 3, and the status line shows axis 2, the
// hat's horizontal, as it shows axis 2 on any pad. Unplugged with the hat up.
TEST_F(joydev, dpad_hat_at_axes_2_and_3_with_axis_2_shown)
{
        const caserun &c = v->of("dpad_hat");
        ASSERT_NO_FATAL_FAILURE(ranclean(c));
        const vm::keycodes &k = codesof("dpad_hat");
        auto p = [&k](int control) { return press(codeof(k, control)); };
        auto r = [&k](int control) { return release(codeof(k, control)); };
        EXPECT_EQ(c.keys, (std::vector<key>{p(left), r(left), p(up), r(up), p(down), r(down),
                                            p(right), r(right), p(up), r(up)}));
        // One line for each of the four initial-state records, each record, and the end.
        std::vector<std::string> expected(4, "0 ");
        for (const char *line : {"-32767 LEFT ", "0 ", "0 UP ", "0 DOWN ", "0 ", "32767 RIGHT ",
                                 "32767 RIGHT ", "0 RIGHT ", "0 ", "0 UP ", "0 UP "})
                expected.push_back(line);
        EXPECT_EQ(statuslines(*v, "dpad_hat"), expected);
}

// The PlayStation 3 pad's D-pad buttons hold the directions and type no button key of their
// own (13 to 15 would be R, T and Y), show on the status line as directions only, and are no
// keystrokes of turbo (button 1) while it is held. Unplugged with the D-pad held left, which
// the driver may release first.
TEST_F(joydev, dpad_buttons_type_directions_only)
{
        const caserun &c = v->of("dpad_buttons");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c));
        const vm::keycodes &k = kernelof("dpad_buttons");
        auto p = [&k](int control) { return press(codeof(k, control)); };
        auto r = [&k](int control) { return release(codeof(k, control)); };
        EXPECT_EQ(c.events, typed({p(up), r(up), p(down), r(down), p(left), r(left), p(right),
                                   r(right), p(up), p(left), r(up), r(left), p(left), r(left),
                                   p(down), r(down), p(1), p(up), r(up),
                                   // turbo's keystroke of button 1 on its release: the press of a
                                   // key that is down is dropped, the release is not
                                   r(1), p(0), r(0), p(left), r(left)}))
            << timeline(c.events) << repeatnote(c.events);

        std::vector<std::string> expected(23, "0 "); // the initial-state records
        for (const char *line :
             {"0 UP ",    "0 ",    "0 DOWN ",    "0 ",      "0 LEFT ", "0 ",      "0 RIGHT ",
              "0 ",       "0 UP ", "0 UP LEFT ", "0 LEFT ", "0 ",      "0 LEFT ", "0 LEFT ",
              "0 LEFT ",  "0 ",    "0 DOWN ",    "0 DOWN ", "0 DOWN ", "0 ",      "0 B1 ",
              "0 UP B1 ", "0 B1 ", "0 ",         "0 B0 ",   "0 ",      "0 LEFT "})
                expected.push_back(line);
        std::vector<std::string> tarvikfirst = expected, driverfirst = expected;
        tarvikfirst.push_back("0 LEFT ");
        driverfirst.insert(driverfirst.end(), {"0 ", "0 "});
        std::vector<std::string> got = statuslines(*v, "dpad_buttons");
        EXPECT_TRUE(got == tarvikfirst || got == driverfirst)
            << "got      " << testing::PrintToString(got) << "\nexpected "
            << testing::PrintToString(tarvikfirst) << "\n or the D-pad's release read first";
}

// The PlayStation 3 pad's D-pad held up as tarvik starts, then left; while tarvik was stopped
// and the driver dropped its queue, let go of left and pushed down. The initial-state records
// press no direction, neither the one held at the start nor the one pushed during the
// overflow, and release left before button 0 is typed, not only as tarvik ends.
TEST_F(joydev, dpad_buttons_in_the_initial_state_release_and_press_nothing)
{
        const caserun &c = v->of("dpad_buttons_initial");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c));
        const vm::keycodes &k = kernelof("dpad_buttons_initial");
        auto p = [&k](int control) { return press(codeof(k, control)); };
        auto r = [&k](int control) { return release(codeof(k, control)); };
        EXPECT_EQ(c.events, typed({p(left), r(left), p(0), r(0)}))
            << timeline(c.events) << repeatnote(c.events);
}

// The test pad has no D-pad: tarvik -dpad says so in one line and plays the stick as without it.
TEST_F(joydev, dpad_none_says_so_and_runs_on)
{
        const caserun &c = v->of("dpad_none");
        ASSERT_NO_FATAL_FAILURE(ranclean(c));
        EXPECT_EQ(c.keys, sessionkeys(codesof("dpad_none")));
        std::vector<std::string> lines = tarviklines(*v, "dpad_none");
        ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
        EXPECT_TRUE(std::regex_match(
            lines[0],
            std::regex(
                "tarvik: /dev/input/js[0-9]+ has no D-pad, only the stick holds the directions")))
            << lines[0];
}

// Every axis of the Xbox 360 pad with keys of its own, as the guest's axesplay moves them:
// the trigger half-way is joydev's centre and types nothing, just past it its key; the right
// stick, the left stick and the hat each their own keys, the hat's vertical the D-pad's; held
// at the unplug, the right stick's down, then the right trigger, released in the order of the
// axes.
static std::vector<key> axeskeys(const vm::keycodes &k)
{
        using enum vm::axiskey;
        auto p = [&k](int control) { return press(codeof(k, control)); };
        auto r = [&k](int control) { return release(codeof(k, control)); };
        return {
            p(ltrigger),    p(rtrigger),    r(ltrigger),    r(rtrigger),
            p(rstickright), p(rstickup),    r(rstickright), p(rstickleft), // a swing over
            r(rstickleft),  r(rstickup),                                   // back in one frame
            p(left),        p(rstickleft),  r(left),        r(rstickleft), // both sticks at once
            p(hatleftkey),  p(up),          r(hatleftkey),  r(up), // the hat: own and D-pad's
            p(hatrightkey), r(hatrightkey), p(rstickdown),  p(rtrigger),
            r(rstickdown),  r(rtrigger),
        };
}

TEST_F(joydev, axes_xbox_every_axis_types_its_keys_over_the_relay)
{
        const caserun &c = v->of("axes_xbox");
        ASSERT_NO_FATAL_FAILURE(ranclean(c));
        EXPECT_EQ(c.keys, axeskeys(codesof("axes_xbox")));
        EXPECT_EQ(tarviklines(*v, "axes_xbox"), std::vector<std::string>{});
}

TEST_F(joydev, axes_xbox_every_axis_types_its_keys_on_the_virtual_keyboard)
{
        const caserun &c = v->of("axes_xbox_uinput");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c));
        EXPECT_EQ(c.events, typed(axeskeys(kernelof("axes_xbox_uinput"))))
            << timeline(c.events) << repeatnote(c.events);
}

// What joydev makes of xpad's triggers, 0 to 255: at rest -32767, half-way (127) 0, one more
// 258, which is past the dead zone, pressed all the way 32767.
TEST_F(joydev, axes_xbox_triggers_as_joydev_reports_them)
{
        const caserun &c = v->of("axes_xbox");
        std::vector<std::string> triggers;
        for (const std::string &line : c.joydev) {
                if (line.starts_with("record 2 2 ") || line.starts_with("record 2 5 "))
                        triggers.push_back(line.substr(strlen("record ")));
        }
        EXPECT_EQ(triggers, (std::vector<std::string>{"2 2 0", "2 2 258", "2 2 32767", "2 5 32767",
                                                      "2 2 -32767", "2 5 -32767", "2 5 32767"}));
}

// tarvik -show beside the -uinput case on the same pad: the device's name and counts, the
// profile it read (none in the VM), each control of the initial state by the name libevdev gives
// its evdev code (the buttons first, as joydev sends them), then each record of the play as it
// came. xpad's stick at 25000 reads 25067 through joydev's correction, at -25000 -25068.
TEST_F(joydev, show_names_every_control_of_the_xbox_pad)
{
        const caserun &c = v->of("axes_xbox_uinput");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c));
        ASSERT_FALSE(c.shown.empty());
        EXPECT_TRUE(std::regex_match(
            c.shown[0],
            std::regex("device /dev/input/js[0-9]+: Microsoft X-Box 360 pad, 8 axes, 11 buttons")))
            << c.shown[0];
        std::vector<std::string> expected = {"profile none"};
        int number = 0;
        for (const char *name :
             {"BTN_SOUTH", "BTN_EAST", "BTN_NORTH", "BTN_WEST", "BTN_TL", "BTN_TR", "BTN_SELECT",
              "BTN_START", "BTN_MODE", "BTN_THUMBL", "BTN_THUMBR"})
                expected.push_back("button " + std::to_string(number++) + " 0 " + name +
                                   " initial");
        for (const char *line :
             {"axis 0 0 ABS_X initial", "axis 1 0 ABS_Y initial", "axis 2 -32767 ABS_Z initial",
              "axis 3 0 ABS_RX initial", "axis 4 0 ABS_RY initial", "axis 5 -32767 ABS_RZ initial",
              "axis 6 0 ABS_HAT0X initial", "axis 7 0 ABS_HAT0Y initial",
              // the play
              "axis 2 0 ABS_Z", "axis 2 258 ABS_Z", "axis 2 32767 ABS_Z", "axis 5 32767 ABS_RZ",
              "axis 2 -32767 ABS_Z", "axis 5 -32767 ABS_RZ", "axis 3 25067 ABS_RX",
              "axis 4 -25068 ABS_RY", "axis 3 -25068 ABS_RX", "axis 3 0 ABS_RX", "axis 4 0 ABS_RY",
              "axis 0 -25068 ABS_X", "axis 3 -25068 ABS_RX", "axis 0 0 ABS_X", "axis 3 0 ABS_RX",
              "axis 6 -32767 ABS_HAT0X", "axis 7 -32767 ABS_HAT0Y", "axis 6 0 ABS_HAT0X",
              "axis 7 0 ABS_HAT0Y", "axis 6 32767 ABS_HAT0X", "axis 6 0 ABS_HAT0X",
              "axis 4 25067 ABS_RY", "axis 5 32767 ABS_RZ"})
                expected.push_back(line);
        EXPECT_EQ(std::vector<std::string>(c.shown.begin() + 1, c.shown.end()), expected);
}

// The PlayStation 3 pad's button 16, the D-pad's right, given Control_L+s under -dpad: a button
// again, no direction, while the rest of the D-pad holds the directions. Its keys go down in
// order and come up in reverse, each its own frame; held when kill -9 comes, both are released
// by the kernel in the one frame of its own, in the order of the codes.
TEST_F(joydev, chord_on_button_16_in_order_and_released_by_the_kernel_after_kill)
{
        const caserun &c = v->of("chord_ps3");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c, 128 + SIGKILL));
        const vm::keycodes &k = kernelof("chord_ps3");
        auto p = [&k](int control) { return press(codeof(k, control)); };
        auto r = [&k](int control) { return release(codeof(k, control)); };
        std::vector<inputevent> expected =
            typed({p(up), press(KEY_LEFTCTRL), press(KEY_S), release(KEY_S), release(KEY_LEFTCTRL),
                   r(up), p(left), r(left), press(KEY_LEFTCTRL), press(KEY_S)});
        expected.insert(expected.end(),
                        {{EV_KEY, KEY_LEFTCTRL, 0}, {EV_KEY, KEY_S, 0}, {EV_SYN, SYN_REPORT, 1}});
        EXPECT_EQ(c.events, expected) << timeline(c.events) << repeatnote(c.events);
}

// Its status lines show button 16 as B16, and the D-pad's other buttons as directions.
TEST_F(joydev, chord_button_16_on_the_status_line)
{
        const caserun &c = v->of("chord_ps3");
        ASSERT_NO_FATAL_FAILURE(ranclean_uinput(c, 128 + SIGKILL));
        std::vector<std::string> expected(23, "0 "); // the initial-state records
        for (const char *line : {"0 UP ", "0 UP B16 ", "0 UP ", "0 ", "0 LEFT ", "0 ", "0 B16 "})
                expected.push_back(line);
        EXPECT_EQ(statuslines(*v, "chord_ps3"), expected);
}

// The mouse. Each case of -uinput finds a virtual mouse where its options use the mouse and none
// where they do not; the keyboard beside a mouse is the keyboard made alone, and what the mouse
// announces is a wheel mouse's with the high-resolution wheels, its five buttons, and a pointer.
TEST_F(joydev, mouse_made_only_where_the_options_use_it)
{
        for (const vm::padcase &pc : vm::cases) {
                if (pc.out != vm::output::uinput)
                        continue;
                const caserun &c = v->of(pc.name);
                if (!c.started)
                        continue; // the case's own test says so
                EXPECT_EQ(c.mice, pc.mouse ? 1 : 0) << pc.name;
        }
        const caserun &alone = v->of("uinput_session"), &beside = v->of("mouse_motion");
        ASSERT_NO_FATAL_FAILURE(ranclean_mouse(beside));
        EXPECT_FALSE(beside.announced.empty());
        EXPECT_EQ(beside.announced, alone.announced) << "the keyboard beside a mouse";
        auto runs = [](std::initializer_list<int> codes) {
                std::string s;
                for (int c : codes)
                        s += (s.empty() ? "" : " ") + std::to_string(c);
                return s;
        };
        EXPECT_EQ(beside.mouseannounced,
                  (std::map<std::string, std::string>{
                      {"bus", std::to_string(BUS_VIRTUAL)},
                      {"name", "tarvik virtual mouse"},
                      {"keys", std::to_string(BTN_LEFT) + "-" + std::to_string(BTN_EXTRA)},
                      {"types", std::to_string(EV_SYN) + "-" + std::to_string(EV_REL)},
                      {"rels", std::to_string(REL_X) + "-" + std::to_string(REL_Y) + " " +
                                   runs({REL_HWHEEL, REL_WHEEL}) + " " +
                                   std::to_string(REL_WHEEL_HI_RES) + "-" +
                                   std::to_string(REL_HWHEEL_HI_RES)},
                      {"props", std::to_string(INPUT_PROP_POINTER)},
                  }));
}

// The mouse's events as reports: what each SYN_REPORT ends, each relative axis's value (0 where
// the report has none) and the other events in order, with the SYN_REPORT's own value and the
// kernel's time stamp.
struct mousereport {
        std::map<int, int> rel;
        std::vector<inputevent> others;
        int syn = 0;
        double at = 0;
        bool moves() const
        {
                return !rel.empty();
        }
};
static std::vector<mousereport> reportsof(const std::vector<inputevent> &events, bool &whole)
{
        std::vector<mousereport> reports(1);
        for (const inputevent &e : events) {
                mousereport &r = reports.back();
                if (e.type == EV_SYN && e.code == SYN_REPORT) {
                        r.syn = e.value;
                        r.at = e.at;
                        reports.emplace_back();
                } else if (e.type == EV_REL) {
                        r.rel[e.code] += e.value;
                } else {
                        r.others.push_back(e);
                }
        }
        whole = reports.back().rel.empty() && reports.back().others.empty();
        reports.pop_back();
        return reports;
}

// A steady push as the reports must carry it. The first report leaves with the record that
// pushed, and each after it carries the ticks that came since the one before, one or more: the
// lead axis (at least one count a tick) has moved, after the k ticks of the reports so far, the
// whole part of k times its motion a tick, its fractions carried. That tells k whatever the
// pace of the ticks. The second axis, pushed in the same frame and read a record later, has
// moved the same way with the ticks since it was read, one fewer or, where ticks came between
// the two records (the ticks go first), a few more fewer, until it is let back; then it stays.
// Judged by the counts, not the clock, so a loaded VM cannot fail it.
struct steadypush {
        int lead;
        double leadrate; // the formula's motion a tick
        int second;
        double secondrate;
};
struct pushseen {
        std::vector<long> ticks; // after each report
        size_t secondmoving = 0; // the reports while the second axis moved
        int lag = 0;             // its ticks fewer than the lead's
        int latereports = 0;     // reports that carried more than one tick
        std::string problem;
};
static bool wholeof(long sum, double exact)
{
        constexpr double eps = 1e-6; // the floating point of the carried sums
        return sum == static_cast<long>(std::trunc(exact - eps)) ||
               sum == static_cast<long>(std::trunc(exact + eps));
}
static pushseen judgepush(const std::vector<mousereport> &reports, const steadypush &p)
{
        pushseen s;
        long lead = 0, last = 0;
        std::vector<long> second;
        long sum = 0;
        for (size_t j = 0; j < reports.size(); j++) {
                const mousereport &r = reports[j];
                auto get = [&r](int code) {
                        auto it = r.rel.find(code);
                        return it == r.rel.end() ? 0 : it->second;
                };
                lead += get(p.lead);
                sum += get(p.second);
                second.push_back(sum);
                long k = std::lround(lead / p.leadrate);
                if (!wholeof(lead, k * p.leadrate) || k <= last || (j == 0 && k != 1)) {
                        s.problem += "report " + std::to_string(j + 1) + ": the lead axis at " +
                                     std::to_string(lead) + " after " + std::to_string(last) +
                                     " ticks\n";
                        return s;
                }
                s.latereports += k > last + 1;
                s.ticks.push_back(k);
                last = k;
        }
        // The lag that fits the most reports from the first.
        constexpr int mostlag = 16;
        for (int lag = 1; lag <= mostlag; lag++) {
                size_t m = 0;
                while (m < reports.size() &&
                       wholeof(second[m], std::max(0L, s.ticks[m] - lag) * p.secondrate))
                        m++;
                if (m > s.secondmoving) {
                        s.secondmoving = m;
                        s.lag = lag;
                }
        }
        if (s.secondmoving == 0) {
                s.problem += "the second axis moved by the formula in no report\n";
                return s;
        }
        for (size_t j = s.secondmoving; j < reports.size(); j++) {
                if (second[j] != second[s.secondmoving - 1]) {
                        s.problem += "report " + std::to_string(j + 1) + ": the second axis at " +
                                     std::to_string(second[j]) + " after " +
                                     std::to_string(s.ticks[j]) + " ticks, neither " +
                                     std::to_string(second[s.secondmoving - 1]) +
                                     " where it stopped nor what the ticks move it\n";
                        break;
                }
        }
        return s;
}

static constexpr double tick_s = 0.004;
static constexpr double rate_hz = 1 / tick_s;

// The rate and the sums a second that the reports show, for the log: by the ticks they carried,
// and by the kernel's time stamps.
static void printpush(const char *what, const std::vector<mousereport> &reports, const pushseen &s,
                      long leadsum, long secondsum)
{
        double span = reports.back().at - reports.front().at;
        double ticks = static_cast<double>(s.ticks.back());
        printf("%s: %zu reports carrying %ld ticks (%d carried more than one), %.1f reports a "
               "second by the kernel's clock (the steady rate %.0f); %ld and %ld in all, %.1f "
               "and %.1f a second of the ticks, %.1f and %.1f a second of the kernel's clock\n",
               what, reports.size(), s.ticks.back(), s.latereports,
               (static_cast<double>(reports.size()) - 1) / span, rate_hz, leadsum, secondsum,
               static_cast<double>(leadsum) / (ticks * tick_s),
               static_cast<double>(secondsum) / ((ticks - s.lag) * tick_s),
               static_cast<double>(leadsum) / (span + tick_s),
               static_cast<double>(secondsum) / (span + tick_s));
}

static long sumof(const std::vector<mousereport> &reports, int code)
{
        long sum = 0;
        for (const mousereport &r : reports) {
                auto it = r.rel.find(code);
                sum += it == r.rel.end() ? 0 : it->second;
        }
        return sum;
}

// The pointer full right and half up, at -speed 625 along the default curve 2: 2.5 counts a tick
// across, 625 a second, and a quarter of that up; every report whole, the SYN_REPORT its own.
TEST_F(joydev, mouse_motion_follows_the_formula_report_by_report)
{
        const caserun &c = v->of("mouse_motion");
        ASSERT_NO_FATAL_FAILURE(ranclean_mouse(c));
        EXPECT_EQ(c.events, std::vector<inputevent>{}) << "the keyboard typed";
        bool whole;
        std::vector<mousereport> reports = reportsof(c.mouse, whole);
        EXPECT_TRUE(whole) << "events after the last SYN_REPORT";
        ASSERT_GE(reports.size(), size_t(vm::heldreports));
        for (const mousereport &r : reports) {
                ASSERT_TRUE(r.others.empty());
                ASSERT_EQ(r.syn, 0);
                for (const auto &[code, value] : r.rel)
                        ASSERT_TRUE(code == REL_X || code == REL_Y) << code;
        }
        double across = vm::pointerspeed * tick_s, up = -across * 0.25;
        pushseen s = judgepush(reports, {REL_X, across, REL_Y, up});
        ASSERT_EQ(s.problem, "");
        ASSERT_FALSE(s.ticks.empty());
        EXPECT_GE(s.secondmoving, size_t(vm::heldreports))
            << "the reports that moved up by the formula, of " << reports.size();
        // One tick a report: 2 or 3 counts across, never more apart.
        for (size_t j = 1; j < reports.size(); j++) {
                if (s.ticks[j] == s.ticks[j - 1] + 1) {
                        int x = reports[j].rel.at(REL_X);
                        EXPECT_TRUE(x == 2 || x == 3) << "report " << j + 1 << ": " << x;
                }
        }
        long x = sumof(reports, REL_X), y = sumof(reports, REL_Y);
        EXPECT_TRUE(wholeof(x, static_cast<double>(s.ticks.back()) * across)) << x;
        printpush("the pointer across and up", reports, s, x, y);
}

// The wheels: up and down full up at -wheelspeed 30, 14.4 of 120 a tick (30 notches a second),
// and across half left, a quarter of that the other way. The fine wheels carry their fractions;
// each report that completes a notch brings the classic wheel's event with it, and only such a
// report, so that the classic wheel's count is always the whole notches of the fine one's.
TEST_F(joydev, mouse_wheel_fractions_and_a_notch_each_120)
{
        const caserun &c = v->of("mouse_wheel");
        ASSERT_NO_FATAL_FAILURE(ranclean_mouse(c));
        bool whole;
        std::vector<mousereport> reports = reportsof(c.mouse, whole);
        EXPECT_TRUE(whole) << "events after the last SYN_REPORT";
        ASSERT_GE(reports.size(), size_t(vm::heldreports));
        double updown = vm::wheelspeed * 120 * tick_s, across = -updown * 0.25;
        pushseen s = judgepush(reports, {REL_WHEEL_HI_RES, updown, REL_HWHEEL_HI_RES, across});
        ASSERT_EQ(s.problem, "");
        EXPECT_GE(s.secondmoving, size_t(vm::heldreports));
        long fine[2] = {}, notches[2] = {};
        int notchreports = 0;
        for (size_t j = 0; j < reports.size(); j++) {
                const mousereport &r = reports[j];
                EXPECT_TRUE(r.others.empty());
                EXPECT_EQ(r.rel.count(REL_X) + r.rel.count(REL_Y), 0u);
                int w = 0;
                for (auto [hires, classic] :
                     {std::pair{REL_WHEEL_HI_RES, REL_WHEEL}, {REL_HWHEEL_HI_RES, REL_HWHEEL}}) {
                        fine[w] += r.rel.count(hires) ? r.rel.at(hires) : 0;
                        long before = notches[w];
                        notches[w] += r.rel.count(classic) ? r.rel.at(classic) : 0;
                        EXPECT_EQ(notches[w], fine[w] / 120)
                            << "report " << j + 1 << ": " << classic << " after " << fine[w]
                            << " of " << hires;
                        notchreports += notches[w] != before;
                        w++;
                }
        }
        EXPECT_GE(notches[0], 10) << "whole notches up";
        EXPECT_LE(notches[1], -2) << "whole notches left";
        printpush("the wheels up and left, in 120ths", reports, s, fine[0], fine[1]);
        printf("%ld and %ld notches of the classic wheels, in %d reports\n", notches[0], notches[1],
               notchreports);
}

// A frame of the mouse's: the events, then the SYN_REPORT, 1 where the kernel made it.
static std::vector<inputevent> mouseframe(std::initializer_list<inputevent> events, int syn = 0)
{
        std::vector<inputevent> f = events;
        f.push_back({EV_SYN, SYN_REPORT, syn});
        return f;
}

// The buttons of the mouse by -buttons, each pressed and released its own frame; WHEEL_UP and
// WHEEL_RIGHT a whole notch each, in both resolutions; the key of button 7 on the keyboard. Held
// at the unplug with the pointer moving down (4 counts a tick at the default speed), the left
// and the side buttons are released, each its own frame, before the mouse goes: by tarvik as
// the driver passes on their releases, or as its read fails. Until that read the stick is still
// pushed, as far as tarvik can know, and the pointer may move between the releases and after.
TEST_F(joydev, mouse_buttons_wheel_steps_and_releases_at_the_unplug)
{
        const caserun &c = v->of("mouse_buttons");
        ASSERT_NO_FATAL_FAILURE(ranclean_mouse(c));
        EXPECT_EQ(c.events, typed({press(KEY_8), release(KEY_8)}));
        std::vector<inputevent> expected;
        auto add = [&expected](const std::vector<inputevent> &f) {
                expected.insert(expected.end(), f.begin(), f.end());
        };
        for (int code : vm::mousebuttoncodes) {
                add(mouseframe({{EV_KEY, code, 1}}));
                add(mouseframe({{EV_KEY, code, 0}}));
        }
        add(mouseframe({{EV_REL, REL_WHEEL_HI_RES, 120}, {EV_REL, REL_WHEEL, 1}}));
        add(mouseframe({{EV_REL, REL_HWHEEL_HI_RES, 120}, {EV_REL, REL_HWHEEL, 1}}));
        for (int b : vm::unplugheld)
                add(mouseframe({{EV_KEY, vm::mousebuttoncodes[b], 1}}));
        size_t before = expected.size();
        for (int b : vm::unplugheld)
                add(mouseframe({{EV_KEY, vm::mousebuttoncodes[b], 0}}));
        // The motion's reports between, each REL_Y alone, 4 counts a tick.
        std::vector<inputevent> got, motion;
        for (size_t i = 0; i < c.mouse.size(); i++) {
                const inputevent &e = c.mouse[i];
                if (e.type == EV_REL && e.code == REL_Y && i + 1 < c.mouse.size() &&
                    c.mouse[i + 1] == inputevent{EV_SYN, SYN_REPORT, 0}) {
                        motion.push_back(e);
                        i++;
                        continue;
                }
                got.push_back(e);
        }
        EXPECT_EQ(got, expected) << timeline(c.mouse);
        EXPECT_GE(motion.size(), size_t(10));
        for (const inputevent &m : motion)
                EXPECT_TRUE(m.value > 0 && m.value % 4 == 0) << m.value;
        // The motion only once both buttons were down.
        size_t firstmotion = 0;
        while (firstmotion < c.mouse.size() &&
               !(c.mouse[firstmotion].type == EV_REL && c.mouse[firstmotion].code == REL_Y))
                firstmotion++;
        EXPECT_EQ(firstmotion, before) << timeline(c.mouse);
}

// The reports of the mouse between its first frames, head, and its last, tail, each of which
// must be as given: the motion while the buttons were held.
static std::vector<mousereport> reportsbetween(const std::vector<inputevent> &mouse,
                                               const std::vector<inputevent> &head,
                                               const std::vector<inputevent> &tail)
{
        if (mouse.size() < head.size() + tail.size()) {
                ADD_FAILURE() << "fewer events than the first and last frames\n" << timeline(mouse);
                return {};
        }
        EXPECT_EQ(std::vector<inputevent>(mouse.begin(), mouse.begin() + head.size()), head);
        EXPECT_EQ(std::vector<inputevent>(mouse.end() - tail.size(), mouse.end()), tail)
            << timeline(mouse);
        bool whole;
        std::vector<mousereport> reports = reportsof(
            std::vector<inputevent>(mouse.begin() + head.size(), mouse.end() - tail.size()), whole);
        EXPECT_TRUE(whole);
        EXPECT_GE(reports.size(), size_t(10));
        return reports;
}

// SIGTERM with the middle button held and the wheel turning up: tarvik releases the button in a
// frame of its own, not the kernel, and nothing comes after it.
TEST_F(joydev, mouse_sigterm_releases_the_button_then_the_mouse_goes)
{
        const caserun &c = v->of("mouse_sigterm");
        ASSERT_NO_FATAL_FAILURE(ranclean_mouse(c, 128 + SIGTERM));
        std::vector<mousereport> reports = reportsbetween(
            c.mouse, mouseframe({{EV_KEY, BTN_MIDDLE, 1}}), mouseframe({{EV_KEY, BTN_MIDDLE, 0}}));
        for (const mousereport &r : reports)
                EXPECT_TRUE(r.others.empty() && r.rel.count(REL_WHEEL_HI_RES) &&
                            r.rel.at(REL_WHEEL_HI_RES) > 0)
                    << timeline(c.mouse);
}

// kill -9 with the left and the right button held and the pointer moving left: tarvik releases
// nothing, and the kernel releases both in one frame of its own as it takes the mouse away.
TEST_F(joydev, mouse_kill_the_kernel_releases_the_buttons)
{
        const caserun &c = v->of("mouse_kill");
        ASSERT_NO_FATAL_FAILURE(ranclean_mouse(c, 128 + SIGKILL));
        std::vector<inputevent> head = mouseframe({{EV_KEY, BTN_LEFT, 1}});
        for (const inputevent &e : mouseframe({{EV_KEY, BTN_RIGHT, 1}}))
                head.push_back(e);
        std::vector<mousereport> reports = reportsbetween(
            c.mouse, head, mouseframe({{EV_KEY, BTN_LEFT, 0}, {EV_KEY, BTN_RIGHT, 0}}, 1));
        for (const mousereport &r : reports)
                EXPECT_TRUE(r.others.empty() && r.rel.size() == 1 && r.rel.count(REL_X) &&
                            r.rel.at(REL_X) < 0 && r.rel.at(REL_X) % 4 == 0);
}

// The bursts, in a boot of their own with two CPUs, as cases.h says: what the VM reported.
struct burstrun : booted {
        bool started = false;
        int status = -1; // tarvik's exit status, -1 if none was reported
        std::vector<std::string> errors;
        long cpus = -1;
        int through = -1;  // the bursts tarvik ran through
        int keptdown = -1; // the bursts after which the keyboard held a key
        double burstseconds = 0;
        long zeroreads = -1; // the plain reader's reads that brought 0 bytes, of all its reads
        long plainreads = -1;
        std::string plainend;                     // how its last read ended
        std::map<std::string, std::string> later; // the keys held once the button was pressed
                                                  // and once released, each after a space
};

// Takes in "tarvik-vm: case bursts start|info N CPUs|error TEXT|bursts THROUGH OF KEPTDOWN
// SECONDS|later pressed|released KEYS|plain ZEROS READS HOW|status N" and "tarvik-vm: end".
static bool readbursts(burstrun &v)
{
        bool end = false;
        std::istringstream lines(v.console);
        for (std::string line; std::getline(lines, line);) {
                size_t at = line.find(vm::marker);
                if (at == std::string::npos)
                        continue;
                std::istringstream words(line.substr(at + strlen(vm::marker)));
                std::string word, name, what, rest;
                words >> word;
                if (word == "end") {
                        end = true;
                        continue;
                }
                words >> name >> what;
                std::getline(words, rest);
                std::istringstream fields(rest);
                if (word != "case" || name != vm::burstcase.name) {
                        v.problem += "a report of no known case: " + line + "\n";
                } else if (what == "start") {
                        v.started = true;
                } else if (what == "error") {
                        v.errors.push_back(rest);
                } else if (what == "info") {
                        std::string cpus;
                        if (fields >> cpus && rest.ends_with(" CPUs"))
                                v.cpus = strtol(cpus.c_str(), nullptr, 10);
                } else if (what == "bursts") {
                        int of;
                        fields >> v.through >> of >> v.keptdown >> v.burstseconds;
                } else if (what == "later") {
                        std::string which;
                        fields >> which;
                        std::getline(fields, v.later[which]);
                } else if (what == "plain") {
                        fields >> v.zeroreads >> v.plainreads >> v.plainend;
                } else if (what == "status") {
                        fields >> v.status;
                }
        }
        return end;
}

static void burstboot(burstrun &v)
{
        std::string version, image;
        std::string initramfs = tempdir() + "/bursts.cpio";
        if (!findkernel(version, image, v.problem) || !makeinitramfs(initramfs, version, v.problem))
                return;
        std::vector<std::string> args =
            qemuargs(image, initramfs, vmmemory_mb, std::string("rdinit=/init ") + vm::burstsboot);
        // The CPUs run at the same time, each on a thread of its own, as real ones do: one that
        // took turns with the other could not overrun a read under way.
        for (std::string &a : args) {
                if (a == "tcg")
                        a = "tcg,thread=multi";
        }
        args.insert(args.end(), {"-smp", std::to_string(vm::burstcpus)});
        runvm(args, vmlimit_s, v);
        std::filesystem::remove(initramfs);
        if (!readbursts(v) && !v.timedout)
                v.problem += "the VM did not get to the end of the bursts\n";
}

class bursts : public vmsuite<burstrun, burstboot>
{
};

// Whether a list of key codes, each after a space, holds code.
static bool holdskey(const std::string &held, int code)
{
        std::istringstream codes(held);
        for (int c; codes >> c;) {
                if (c == code)
                        return true;
        }
        return false;
}

// The pad writes far more than the driver's queue holds, burst after burst, while tarvik falls
// behind on the other CPU: the driver overruns some of its reads under way and they bring 0
// bytes, as the plain reader beside it counts. tarvik runs through every burst, types the key
// of a button after them and ends at the unplug.
TEST_F(bursts, tarvik_runs_through_every_burst)
{
        EXPECT_EQ(v->problem, "") << "console:\n" << v->console;
        printreports(v->console, vm::marker);
        ASSERT_TRUE(v->started) << "the bursts never began; console:\n" << v->console;
        for (const std::string &e : v->errors)
                ADD_FAILURE() << "the VM: " << e;
        EXPECT_EQ(v->cpus, vm::burstcpus);
        EXPECT_EQ(v->through, vm::bursts) << "the bursts tarvik ran through";
        int later = vm::burstcase.kernel.buttons[vm::burstbutton];
        EXPECT_TRUE(holdskey(v->later["pressed"], later))
            << "held once the button was pressed:" << v->later["pressed"];
        EXPECT_FALSE(holdskey(v->later["released"], later))
            << "held once it was released:" << v->later["released"];
        EXPECT_EQ(v->status, 0) << "tarvik's exit status (-1: none)";
        EXPECT_EQ(v->plainend, "ENODEV") << "how the plain reader's last read ended";
        printf("%d bursts of %d records, %d CPUs, in %.1f s of the VM's clock (the boot %.1f s): "
               "tarvik ran through %d; the plain reader's reads of 0 bytes %ld, of %ld reads; the "
               "keyboard held a key after %d bursts\n",
               vm::bursts, vm::burstrecords, vm::burstcpus, v->burstseconds, v->seconds, v->through,
               v->zeroreads, v->plainreads, v->keptdown);
        if (v->zeroreads == 0)
                printf("The driver overran none of the plain reader's reads this time: the run "
                       "shows nothing of the reads of 0 bytes.\n");
}
