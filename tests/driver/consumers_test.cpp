// SPDX-License-Identifier: MIT
// tarvik -uinput against the programs that take input devices on a real system: Debian's kernel
// boots in a throwaway qemu VM (TCG, no network) with udev, libinput, the text console and a
// Wayland compositor with a native client, all Debian's own, copied in with their libraries;
// the keys they get, and what they are left with when tarvik is killed by kill -9; and the plug
// rule of contrib/ on a gamepad and on devices of an accelerometer's shape.
#include "consumers_cases.h"
#include "harness.h"
#include "qemu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <linux/input.h>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

static constexpr int vmlimit_s = 180; // a hang must fail the run, not block it
static constexpr int vmmemory_mb = 1024;
static constexpr int status_signalled = 128;
static constexpr int status_killed = status_signalled + SIGKILL;
// The kernel's release of the held keys as it removes the device: an EV_KEY each, a SYN_REPORT.
static constexpr long kernelframe = (consumers::heldkeys + 1) * sizeof(input_event);

// uinput for tarvik's keyboard, evdev for the event nodes that udev, libinput and seatd open,
// joydev for the joystick nodes of the plug rule's cases.
static const char *const wantedmodules[] = {"uinput", "evdev", "joydev"};

// What the VM takes from the host, the first of the paths that is there, with the package
// that brings it; each at its host path, so that each program finds its files where it looks.
struct hostfile {
        std::vector<const char *> paths;
        const char *package;
        bool program; // copied with the libraries ldd lists
};
static const hostfile hostfiles[] = {
    {{"/usr/bin/udevadm", "/bin/udevadm"}, "udev", true},
    // A link to udevadm, which looks at the name it was started by.
    {{"/usr/lib/systemd/systemd-udevd", "/lib/systemd/systemd-udevd"}, "udev", true},
    {{"/usr/lib/udev/rules.d", "/lib/udev/rules.d"}, "udev", false},
    {{"/usr/bin/libinput"}, "libinput-tools", true},
    {{"/usr/libexec/libinput/libinput-debug-events", "/usr/lib/libinput/libinput-debug-events"},
     "libinput-tools",
     true},
    {{"/usr/share/libinput"}, "libinput-bin", false},
    {{"/usr/bin/cage"}, "cage", true},
    {{"/usr/bin/wev"}, "wev", true},
    {{"/usr/sbin/seatd", "/usr/bin/seatd"}, "seatd", true},
    {{"/usr/bin/setpriv", "/bin/setpriv"}, "util-linux", true},
    {{"/usr/bin/stdbuf", "/bin/stdbuf"}, "coreutils", true},
    {{"/usr/libexec/coreutils/libstdbuf.so", "/usr/lib/coreutils/libstdbuf.so"}, "coreutils", true},
    {{"/usr/share/X11/xkb"}, "xkb-data", false},
};

static const char *const hwdbs[] = {"/etc/udev/hwdb.bin", "/usr/lib/udev/hwdb.bin",
                                    "/lib/udev/hwdb.bin"};
static const char *const hwdbsources[] = {"/usr/lib/udev/hwdb.d", "/lib/udev/hwdb.d",
                                          "/etc/udev/hwdb.d"};

// udev's hardware database; a host that has none compiled gets one compiled for the VM alone.
static bool addhwdb(cpio &archive, std::string &error)
{
        namespace fs = std::filesystem;
        for (const char *path : hwdbs) {
                if (fs::exists(path))
                        return copyfromhost(archive, path, error);
        }
        std::string root = tempdir() + "/hwdb";
        std::error_code ec;
        for (const char *dir : hwdbsources) {
                if (!fs::is_directory(dir))
                        continue;
                fs::create_directories(root + dir, ec);
                fs::copy(dir, root + dir,
                         fs::copy_options::recursive | fs::copy_options::skip_existing, ec);
        }
        result update = runprogram({"systemd-hwdb", "update", "--root=" + root});
        std::string compiled = root + "/etc/udev/hwdb.bin";
        if (update.status != 0 || !fs::exists(compiled)) {
                error = "no hwdb.bin, and systemd-hwdb update could not make one: " + update.err;
                return false;
        }
        for (const char *dir : {"etc", "etc/udev"}) {
                if (!archive.has(dir))
                        archive.dir(dir);
        }
        archive.file("etc/udev/hwdb.bin", slurp(compiled));
        fs::remove_all(root, ec);
        return true;
}

// The plug rule, installed as the README says, where udev reads the administrator's rules.
static void addplugrule(cpio &archive)
{
        for (const char *dir : {"etc", "etc/udev", "etc/udev/rules.d"}) {
                if (!archive.has(dir))
                        archive.dir(dir);
        }
        archive.file("etc/udev/rules.d/70-tarvik.rules", slurp(TARVIK_PLUG_RULE_PATH));
}

static bool makeinitramfs(const std::string &path, const std::string &version, size_t &size,
                          std::string &error)
{
        std::vector<module> modules;
        if (!modulesfor(version, {std::begin(wantedmodules), std::end(wantedmodules)}, modules,
                        error))
                return false;
        cpio archive;
        // busybox: the shell of init, and mount, insmod and poweroff.
        if (!isstatic(slurp("/bin/busybox"))) {
                error = "/bin/busybox is missing or not static: install busybox-static";
                return false;
        }
        if (!copyfromhost(archive, "/bin/busybox", error))
                return false;
        for (const char *d : {"dev", "proc", "sys", "tmp", "run", "etc", "test"}) {
                if (!archive.has(d))
                        archive.dir(d);
        }
        // The kernel opens the console for init before devtmpfs is mounted.
        archive.chardev("dev/console", consolemajor, consoleminor);
        if (!addstatic(archive, CONSUMERS_GUEST_PATH, "test/guest", "", error))
                return false;
        // tarvik as built, with its shared libraries at their host paths; run from a copy of its
        // own, since a build under /tmp would be hidden by the guest's own /tmp.
        if (!copyprogram(archive, TARVIK_PATH, error))
                return false;
        archive.file("test/tarvik", slurp(TARVIK_PATH), 0755);
        for (const hostfile &f : hostfiles) {
                auto at = std::find_if(f.paths.begin(), f.paths.end(),
                                       [](const char *p) { return access(p, F_OK) == 0; });
                if (at == f.paths.end()) {
                        error = std::string("no ") + f.paths[0] + ": install " + f.package;
                        return false;
                }
                if (!(f.program ? copyprogram(archive, *at, error)
                                : copyfromhost(archive, *at, error)))
                        return false;
        }
        if (!addhwdb(archive, error))
                return false;
        addplugrule(archive);
        if (!addmodules(archive, modules, error))
                return false;
        std::string user = std::to_string(consumers::userid);
        std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
        passwd += "user:x:" + user + ":" + user + ":user:/tmp:/bin/sh\n";
        std::string group = "root:x:0:\n";
        group += "input:x:" + std::to_string(consumers::inputgroup) + ":user\n";
        group += "video:x:" + std::to_string(consumers::videogroup) + ":user\n";
        group += "user:x:" + user + ":\n";
        archive.file("etc/passwd", passwd);
        archive.file("etc/group", group);
        // The file systems, the modules, the consumers, and off, whatever they did.
        archive.file("init",
                     initscript("/usr/bin:/usr/sbin:/bin:/sbin:/usr/lib/systemd:/lib/systemd",
                                // Open to all, as the compositor's user makes its sockets there.
                                "mount -t tmpfs tmpfs /tmp\n"
                                "mkdir -p /dev/pts /dev/shm\n"
                                "mount -t devpts devpts /dev/pts\n"
                                "mount -t tmpfs tmpfs /dev/shm\n",
                                modules, std::string(consumers::marker) + " - error insmod",
                                "/test/guest\npoweroff -f\n"),
                     0755);
        std::string bytes = archive.finish();
        size = bytes.size();
        std::ofstream(path, std::ios::binary) << bytes;
        return true;
}

// What one consumer showed: the guest's reports, the consumer's own output.
struct consumerrun {
        bool started = false;
        int status = -1; // tarvik's exit status, -1 if none was reported
        std::vector<std::string> errors;
        std::vector<std::string> out; // what the consumer printed, line by line
        std::string bytes;            // the console's: what tty1 gave, in hexadecimal
        bool heldreported = false;
        std::string held; // the key codes the keyboard held once typed, or as kill -9 came
        long read = -1;   // after kill -9: the bytes the consumer read from then to the removal
        int gone = -1;    // after kill -9: 1 if the consumer had let go of the device, -1 untold
};
struct vmrun : booted {
        size_t size = 0; // the initramfs's
        std::map<std::string, consumerrun> consumers;
        const consumerrun &of(const std::string &name) const
        {
                auto c = consumers.find(name);
                if (c == consumers.end())
                        throw std::invalid_argument(name);
                return c->second;
        }
};

// Takes in the guest's lines: "tarvik-consumers: NAME KIND TEXT", "tarvik-consumers: end".
// The text is kept as it is, leading blanks and all: those of wev's lines are its own.
static bool readreports(vmrun &v)
{
        bool end;
        for (const guestreport &r : reportsof(v.console, consumers::marker, end)) {
                const std::string &kind = r.kind, &text = r.text, &line = r.line;
                consumerrun &c = v.consumers[r.name];
                if (kind == "start") {
                        c.started = true;
                } else if (kind == "status") {
                        c.status = static_cast<int>(strtol(text.c_str(), nullptr, 10));
                } else if (kind == "error") {
                        c.errors.push_back(text);
                } else if (kind == "out") {
                        c.out.push_back(text);
                } else if (kind == "bytes") {
                        c.bytes = text;
                } else if (kind == "held") {
                        c.heldreported = true;
                        c.held = text;
                } else if (kind == "read") {
                        c.read = strtol(text.c_str(), nullptr, 10);
                } else if (kind == "gone") {
                        c.gone = static_cast<int>(strtol(text.c_str(), nullptr, 10));
                } else if (kind != "info" && kind != "log") {
                        v.problem += "a report of no known kind: " + line + "\n";
                }
        }
        for (auto &[name, c] : v.consumers) {
                if (name == "-") {
                        for (const std::string &e : c.errors)
                                v.problem += "the VM: " + e + "\n";
                }
        }
        return end;
}

static void boot(vmrun &v)
{
        std::string version, image;
        std::string initramfs = tempdir() + "/initramfs.cpio";
        if (!findkernel(version, image, v.problem) ||
            !makeinitramfs(initramfs, version, v.size, v.problem))
                return;
        // No display: the virtual terminals on the dummy console.
        runvm(qemuargs(image, initramfs, vmmemory_mb, "rdinit=/init"), vmlimit_s, v);
        std::filesystem::remove(initramfs);
        if (!readreports(v) && !v.timedout)
                v.problem += "the VM did not get to the end of its consumers\n";
}

// A key event as a consumer printed it: the key's name or code, and "pressed" or "released".
using keyevents = std::vector<std::string>;

// The keys still down at the end of a consumer's events: each press must have its release.
static std::vector<std::string> held(const keyevents &events)
{
        std::map<std::string, bool> down;
        for (const std::string &e : events) {
                size_t gap = e.rfind(' ');
                down[e.substr(0, gap)] = e.substr(gap + 1) == "pressed";
        }
        std::vector<std::string> keys;
        for (const auto &[k, d] : down) {
                if (d)
                        keys.push_back(k);
        }
        return keys;
}

class consumer : public vmsuite<vmrun, boot>
{
      protected:
        // A consumer ran to its end: the guest saw nothing go wrong and tarvik exited with status.
        static void ranclean(const std::string &name, int status = 0)
        {
                auto c = v->consumers.find(name);
                ASSERT_TRUE(c != v->consumers.end() && c->second.started)
                    << name << " never began; see the boot test's console";
                for (const std::string &e : c->second.errors)
                        ADD_FAILURE() << "the VM: " << e;
                EXPECT_EQ(c->second.status, status) << "tarvik's exit status (-1: none)";
        }
};

TEST_F(consumer, boots_runs_each_consumer_and_powers_off)
{
        EXPECT_EQ(v->problem, "") << "console:\n" << v->console;
        printf("one boot with every consumer: %.1f s, initramfs %.1f MB\n", v->seconds,
               v->size / 1e6);
        printreports(v->console, consumers::marker);
}

// udev's own test of the device, the one its rules import: the keys of a keyboard make it one,
// and only a device it calls a keyboard is taken as one by libinput and the compositors.
TEST_F(consumer, udev_calls_it_a_keyboard)
{
        ASSERT_NO_FATAL_FAILURE(ranclean("udev"));
        const std::vector<std::string> &out = v->of("udev").out;
        for (const char *property : {"ID_INPUT=1", "ID_INPUT_KEY=1", "ID_INPUT_KEYBOARD=1"})
                EXPECT_TRUE(std::find(out.begin(), out.end(), property) != out.end())
                    << "udevadm test-builtin input_id printed no " << property << ":\n"
                    << testing::PrintToString(out);
}

// The kernel's keyboard handler feeds the foreground virtual terminal as from a real keyboard:
// the cursor key as its escape sequence, the letters of the keys -buttons 24 25 gives.
TEST_F(consumer, console_reads_the_cursor_key_and_the_letters)
{
        ASSERT_NO_FATAL_FAILURE(ranclean("console"));
        const consumerrun &c = v->of("console");
        std::string want;
        for (const char *p = consumers::consoletext; *p; p++) {
                char two[3];
                snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(*p));
                want += two;
        }
        EXPECT_EQ(c.bytes, want) << "what tty1 gave, in hexadecimal: ESC [ A q w expected";
        EXPECT_TRUE(c.heldreported) << "the guest did not look at the keys held";
        EXPECT_EQ(c.held, "") << "key codes held down after the last record";
}

// libinput, the library under every Wayland compositor and X's libinput driver: a keyboard,
// and each key of the default buttons and the stick, pressed and released in order.
TEST_F(consumer, libinput_takes_a_keyboard_and_each_key)
{
        ASSERT_NO_FATAL_FAILURE(ranclean("libinput"));
        const std::vector<std::string> &out = v->of("libinput").out;
        static const std::regex added(R"(DEVICE_ADDED\s+tarvik virtual keyboard\s.*\s(\S+)$)");
        static const std::regex keyline(
            R"(KEYBOARD_KEY\s+\S+\s+(KEY_\w+) \(\d+\) (pressed|released)$)");
        std::vector<std::string> capabilities;
        keyevents keys;
        for (const std::string &line : out) {
                std::smatch m;
                if (std::regex_search(line, m, added))
                        capabilities.push_back(m[1]);
                else if (std::regex_search(line, m, keyline))
                        keys.push_back(m[1].str() + " " + m[2].str());
        }
        EXPECT_EQ(capabilities, std::vector<std::string>{"cap:k"})
            << "the DEVICE_ADDED line's capabilities: a keyboard alone\n"
            << testing::PrintToString(out);
        EXPECT_EQ(keys, (keyevents{"KEY_UP pressed", "KEY_UP released", "KEY_1 pressed",
                                   "KEY_2 pressed", "KEY_1 released", "KEY_2 released"}));
        EXPECT_EQ(held(keys), std::vector<std::string>{}) << "keys left pressed";
}

// What wev printed of its wl_keyboard: each key as the xkb code, its keysym and its state.
struct wevkeys {
        keyevents keys;
        bool entered = false;
        bool keybeforeenter = false;
};
static wevkeys readwev(const std::vector<std::string> &out)
{
        static const std::regex keyline(
            R"(wl_keyboard\] key: serial: \d+; time: \d+; key: (\d+); state: \d \((pressed|released)\))");
        static const std::regex symline(R"(^\s+sym: (\S+))");
        wevkeys w;
        for (size_t i = 0; i < out.size(); i++) {
                std::smatch m, s;
                if (out[i].find("wl_keyboard] enter:") != std::string::npos)
                        w.entered = true;
                if (!std::regex_search(out[i], m, keyline))
                        continue;
                w.keybeforeenter = w.keybeforeenter || !w.entered;
                // wev prints the keysym on the line after.
                std::string sym = i + 1 < out.size() && std::regex_search(out[i + 1], s, symline)
                                      ? s[1].str()
                                      : "?";
                w.keys.push_back(m[1].str() + " " + sym + " " + m[2].str());
        }
        return w;
}

// cage on wlroots, its input through libinput and udev's hotplug, its seat from seatd; wev, a
// native Wayland client, gets each key as the xkb code (kernel code + 8) and its keysym.
TEST_F(consumer, wayland_client_gets_each_key)
{
        ASSERT_NO_FATAL_FAILURE(ranclean("wayland"));
        const std::vector<std::string> &out = v->of("wayland").out;
        wevkeys w = readwev(out);
        EXPECT_TRUE(w.entered) << "wev never had the keyboard's enter\n"
                               << testing::PrintToString(out);
        EXPECT_FALSE(w.keybeforeenter);
        EXPECT_EQ(w.keys, (keyevents{"111 Up pressed", "111 Up released", "24 q pressed",
                                     "25 w pressed", "24 q released", "25 w released"}));
        EXPECT_EQ(held(w.keys), std::vector<std::string>{}) << "keys left pressed";
}

// The mouse. A command line that uses it makes two devices, and udev calls the one a keyboard
// and the other a mouse, neither both.
TEST_F(consumer, udev_calls_the_mouse_a_mouse_and_the_keyboard_beside_it_a_keyboard)
{
        ASSERT_NO_FATAL_FAILURE(ranclean("udev-mouse"));
        const std::vector<std::string> &out = v->of("udev-mouse").out;
        auto has = [&out](const std::string &line) {
                return std::find(out.begin(), out.end(), line) != out.end();
        };
        for (const char *line : {"keyboard ID_INPUT=1", "keyboard ID_INPUT_KEYBOARD=1",
                                 "mouse ID_INPUT=1", "mouse ID_INPUT_MOUSE=1"})
                EXPECT_TRUE(has(line)) << "no " << line << ":\n" << testing::PrintToString(out);
        for (const char *line : {"keyboard ID_INPUT_MOUSE=1", "mouse ID_INPUT_KEY=1",
                                 "mouse ID_INPUT_KEYBOARD=1", "mouse ID_INPUT_JOYSTICK=1"})
                EXPECT_FALSE(has(line)) << line;
}

// Under libinput, with udev's database: udevadm info shows the mouse as one, libinput takes it
// as a pointer, and reports its motion to the right (before its acceleration, 4 counts a
// report at the default speed), the left button's click, and the wheel's scrolling up.
TEST_F(consumer, libinput_moves_clicks_and_scrolls_the_mouse)
{
        ASSERT_NO_FATAL_FAILURE(ranclean("libinput-mouse"));
        const std::vector<std::string> &out = v->of("libinput-mouse").out;
        EXPECT_TRUE(std::find(out.begin(), out.end(), "info E: ID_INPUT_MOUSE=1") != out.end())
            << testing::PrintToString(out);
        static const std::regex added(R"(DEVICE_ADDED\s+tarvik virtual mouse\s.*\s(cap:\S+))");
        static const std::regex motion(
            R"(POINTER_MOTION\s+\S+\s+\S+/\s*\S+ \(\s*([-+]\d+\.\d+)/\s*([-+]\d+\.\d+)\)$)");
        static const std::regex button(R"(POINTER_BUTTON\s+\S+\s+(BTN_\w+) \(\d+\) (\w+),)");
        static const std::regex wheel(R"(POINTER_SCROLL_WHEEL\s+\S+\s+vert (-?\d+\.\d+)/)");
        std::vector<std::string> capabilities, buttons;
        int motions = 0, scrolls = 0;
        for (const std::string &line : out) {
                std::smatch m;
                if (std::regex_search(line, m, added)) {
                        capabilities.push_back(m[1]);
                } else if (std::regex_search(line, m, motion)) {
                        motions++;
                        EXPECT_GT(std::stod(m[1]), 0) << line;
                        EXPECT_EQ(std::stod(m[2]), 0) << line;
                } else if (std::regex_search(line, m, button)) {
                        buttons.push_back(m[1].str() + " " + m[2].str());
                } else if (std::regex_search(line, m, wheel)) {
                        scrolls++;
                        EXPECT_LT(std::stod(m[1]), 0) << "up is negative: " << line;
                }
        }
        EXPECT_EQ(capabilities, std::vector<std::string>{"cap:p"}) << testing::PrintToString(out);
        EXPECT_GE(motions, consumers::motions);
        EXPECT_EQ(buttons, (std::vector<std::string>{"BTN_LEFT pressed", "BTN_LEFT released"}));
        EXPECT_GE(scrolls, consumers::scrolls);
}

// Under cage, the cursor of the compositor itself: libinput moves it, it crosses wev's window
// to the right (up to the output's edge), and wev's wl_pointer gets the motion, the click and
// the wheel's scrolling up.
TEST_F(consumer, wayland_cursor_moves_over_the_client_clicks_and_scrolls)
{
        ASSERT_NO_FATAL_FAILURE(ranclean("wayland-mouse"));
        const std::vector<std::string> &out = v->of("wayland-mouse").out;
        static const std::regex at(
            R"(wl_pointer\] (enter|motion): .*x, y: (-?\d+\.\d+), (-?\d+\.\d+)$)");
        static const std::regex button(
            R"(wl_pointer\] button: .*button: (\d+) \(\w+\), state: \d \((\w+)\))");
        static const std::regex axis(R"(wl_pointer\] axis: .*axis: 0 \(vertical\), value: (\S+))");
        std::vector<std::string> buttons;
        std::vector<double> xs;
        double y = -1;
        bool entered = false;
        int motions = 0, scrolls = 0;
        for (const std::string &line : out) {
                std::smatch m;
                if (std::regex_search(line, m, at)) {
                        entered = entered || m[1] == "enter";
                        motions += m[1] == "motion";
                        // At the output's right edge the cursor stops.
                        if (!xs.empty()) {
                                EXPECT_GE(std::stod(m[2]), xs.back()) << line;
                        }
                        xs.push_back(std::stod(m[2]));
                        if (y >= 0) {
                                EXPECT_EQ(std::stod(m[3]), y) << line;
                        }
                        y = std::stod(m[3]);
                } else if (std::regex_search(line, m, button)) {
                        buttons.push_back(m[1].str() + " " + m[2].str());
                } else if (std::regex_search(line, m, axis)) {
                        scrolls++;
                        EXPECT_LT(std::stod(m[1]), 0) << "up is negative: " << line;
                }
        }
        EXPECT_TRUE(entered) << "the cursor never entered wev's window\n"
                             << testing::PrintToString(out);
        EXPECT_GE(motions, consumers::motions);
        EXPECT_TRUE(!xs.empty() && xs.back() > xs.front()) << "the cursor did not move right";
        EXPECT_EQ(buttons, (std::vector<std::string>{"272 pressed", "272 released"}));
        EXPECT_GE(scrolls, consumers::scrolls);
        if (!xs.empty())
                printf("the cursor moved from x %.1f to %.1f over wev's window in %d motions\n",
                       xs.front(), xs.back(), motions);
}

// Who released the held keys after kill -9, told by what the consumer read from the kill on:
// the kernel's frame of releases, or nothing, evdev having failed the read as the device had
// gone, and the releases the consumer's own as it took the device away. Which it is depends on
// whether the consumer ran between the kernel's release and the removal: a figure for the log,
// not a test; what the desktop is left with is.
static std::string releasedby(long read)
{
        if (read == kernelframe)
                return "the kernel's frame (its " + std::to_string(read) + " bytes read)";
        if (read == 0)
                return "the consumer itself as the device went (nothing read after the kill)";
        return "unclear, " + std::to_string(read) + " bytes read after the kill";
}

// kill -9 with the stick up and button 0 held, under libinput as a compositor runs it (every
// device of the seat through udev, at ordinary priority): each key released once, in the order
// of the key codes as the kernel and libinput alike release them, then the device removed.
TEST_F(consumer, libinput_is_left_with_no_key_held_after_kill_9)
{
        ASSERT_NO_FATAL_FAILURE(ranclean("libinput-killed", status_killed));
        const consumerrun &c = v->of("libinput-killed");
        EXPECT_TRUE(c.heldreported) << "the guest did not look at the keys held";
        EXPECT_EQ(c.held, " 2 103") << "key codes down as kill -9 came: KEY_1 and KEY_UP";
        static const std::regex added(R"(^-(event\d+)\s+DEVICE_ADDED\s+tarvik virtual keyboard\s)");
        static const std::regex keyline(
            R"(^ (event\d+)\s+KEYBOARD_KEY\s+\S+\s+(KEY_\w+) \(\d+\) (pressed|released)$)");
        static const std::regex removed(
            R"(^ (event\d+)\s+DEVICE_REMOVED\s+tarvik virtual keyboard\s)");
        // The seat's other keyboards are listed too: tarvik's lines are those of its node.
        std::string node;
        for (const std::string &line : c.out) {
                std::smatch m;
                if (node.empty() && std::regex_search(line, m, added))
                        node = m[1];
        }
        ASSERT_NE(node, "") << "libinput never added tarvik's keyboard\n"
                            << testing::PrintToString(c.out);
        // libinput's log line as it takes the device away, before its own releases if any.
        std::string removing = node + "  - tarvik virtual keyboard: device removed";
        keyevents keys;
        size_t firstrelease = std::string::npos, logged = std::string::npos,
               listed = std::string::npos;
        bool keyafterremoval = false;
        for (size_t i = 0; i < c.out.size(); i++) {
                std::smatch m;
                if (std::regex_search(c.out[i], m, keyline) && m[1] == node) {
                        keys.push_back(m[2].str() + " " + m[3].str());
                        if (m[3] == "released" && firstrelease == std::string::npos)
                                firstrelease = i;
                        keyafterremoval = keyafterremoval || listed != std::string::npos;
                } else if (std::regex_search(c.out[i], m, removed) && m[1] == node) {
                        listed = i;
                } else if (c.out[i] == removing) {
                        logged = i;
                }
        }
        EXPECT_EQ(keys, (keyevents{"KEY_UP pressed", "KEY_1 pressed", "KEY_1 released",
                                   "KEY_UP released"}))
            << testing::PrintToString(c.out);
        EXPECT_NE(listed, std::string::npos) << "no DEVICE_REMOVED of tarvik's keyboard";
        EXPECT_FALSE(keyafterremoval) << "a key event after DEVICE_REMOVED";
        EXPECT_EQ(c.gone, 1) << "libinput still has the event node open (-1: not told)";
        std::string order = firstrelease == std::string::npos ? "no release came"
                            : logged == std::string::npos
                                ? "libinput logged no 'device removed'"
                                : std::string("the first release came ") +
                                      (firstrelease < logged ? "before" : "after") +
                                      " libinput's 'device removed'";
        printf("libinput after kill -9: released by %s; %s\n", releasedby(c.read).c_str(),
               order.c_str());
}

// The same under cage: wev gets each release, and cage lets go of the device; wev is told
// nothing of the device's going, the seat keeping its keyboard.
TEST_F(consumer, wayland_client_is_left_with_no_key_held_after_kill_9)
{
        ASSERT_NO_FATAL_FAILURE(ranclean("wayland-killed", status_killed));
        const consumerrun &c = v->of("wayland-killed");
        EXPECT_TRUE(c.heldreported) << "the guest did not look at the keys held";
        EXPECT_EQ(c.held, " 16 103") << "key codes down as kill -9 came: KEY_Q and KEY_UP";
        wevkeys w = readwev(c.out);
        EXPECT_TRUE(w.entered) << "wev never had the keyboard's enter\n"
                               << testing::PrintToString(c.out);
        EXPECT_FALSE(w.keybeforeenter);
        EXPECT_EQ(w.keys,
                  (keyevents{"111 Up pressed", "24 q pressed", "24 q released", "111 Up released"}))
            << testing::PrintToString(c.out);
        EXPECT_EQ(c.gone, 1) << "cage still has the event node open (-1: not told)";
        printf("wev under cage after kill -9: released by %s\n", releasedby(c.read).c_str());
}

// What joydev and udev make of a device, and whether the plug rule starts tarvik for it:
// joydev's node, input_id's properties, and what udevadm test leaves after every rule.
struct plugcase {
        const char *consumer;
        const char *properties; // the device's INPUT_PROP_ bits, as the kernel shows them
        const char *kind;       // the ID_INPUT_ property input_id gives it
        bool starts;            // whether the rule starts tarvik@.service for its node
};
// joydev makes a joystick node of each, the accelerometers too, marked as one (bit 6,
// INPUT_PROP_ACCELEROMETER) or not: udev's input_id alone tells them apart.
static const plugcase plugcases[] = {
    {"plug-gamepad", "0", "ID_INPUT_JOYSTICK=1", true},
    {"plug-accelerometer", "0", "ID_INPUT_ACCELEROMETER=1", false},
    {"plug-marked-accelerometer", "40", "ID_INPUT_ACCELEROMETER=1", false},
};

// The lines of out that begin with word, the word taken off.
static std::vector<std::string> after(const std::vector<std::string> &out, const std::string &word)
{
        std::vector<std::string> lines;
        for (const std::string &line : out) {
                if (line.starts_with(word + " "))
                        lines.push_back(line.substr(word.size() + 1));
        }
        return lines;
}

static bool has(const std::vector<std::string> &lines, const std::string &line)
{
        return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(consumer, plug_rule_starts_tarvik_for_joysticks_alone)
{
        for (const plugcase &p : plugcases) {
                SCOPED_TRACE(p.consumer);
                auto c = v->consumers.find(p.consumer);
                ASSERT_TRUE(c != v->consumers.end() && c->second.started)
                    << p.consumer << " never began; see the boot test's console";
                for (const std::string &e : c->second.errors)
                        ADD_FAILURE() << "the VM: " << e;
                const std::vector<std::string> &out = c->second.out;
                EXPECT_EQ(after(out, "properties"), std::vector<std::string>{p.properties});
                std::vector<std::string> js = after(out, "js");
                ASSERT_EQ(js.size(), 1u) << testing::PrintToString(out);
                ASSERT_NE(js[0], "-") << "joydev made no joystick node of it";
                std::vector<std::string> id = after(out, "input_id");
                EXPECT_TRUE(has(id, p.kind)) << testing::PrintToString(id);
                EXPECT_EQ(has(id, "ID_INPUT_JOYSTICK=1"), p.starts) << testing::PrintToString(id);
                std::vector<std::string> rules = after(out, "rules");
                std::string wants = "SYSTEMD_USER_WANTS=tarvik@" + js[0] + ".service";
                EXPECT_EQ(has(rules, wants), p.starts) << testing::PrintToString(rules);
                // systemd follows only the nodes udev tags for it: the unit's BindsTo= needs it.
                bool tagged = std::any_of(rules.begin(), rules.end(), [](const std::string &l) {
                        return l.starts_with("CURRENT_TAGS=") && l.find(":systemd:") != l.npos;
                });
                EXPECT_EQ(tagged, p.starts) << testing::PrintToString(rules);
                printf("%s: %s, %s, %s\n", p.consumer, js[0].c_str(), p.kind,
                       has(rules, wants) ? wants.c_str() : "no SYSTEMD_USER_WANTS");
        }
}
