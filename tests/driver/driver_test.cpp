// tarvik against the kernel's own joystick driver: Debian's kernel boots in a throwaway qemu VM
// (TCG, no network) from an initramfs made here; a uinput gamepad there plays through joydev
// to a static tarvik, whose X connection comes over virtio-serial to this binary's Xvfb.
#include "cases.h"
#include "harness.h"
#include "qemu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <glob.h>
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
// console driver, whose ports carry the X connections; uinput for the pad; joydev.
static const char *const wantedmodules[] = {"virtio_pci", "virtio_console", "uinput", "joydev"};

// The VM's init: the file systems, the modules, the cases, and off, whatever they did.
static std::string initscript(const std::vector<module> &modules)
{
        std::string s = "#!/bin/busybox sh\n"
                        "/bin/busybox --install -s /bin\n"
                        "export PATH=/bin\n"
                        "mount -t proc proc /proc\n"
                        "mount -t sysfs sysfs /sys\n"
                        "mount -t devtmpfs devtmpfs /dev\n";
        for (const module &m : modules)
                s += "insmod /lib/modules/" + m.name + ".ko || echo '" + vm::marker +
                     " error insmod " + m.name + "'\n";
        s += "/bin/guest\n"
             "poweroff -f\n";
        return s;
}

static bool makeinitramfs(const std::string &path, const std::string &version, std::string &error)
{
        std::vector<module> modules;
        if (!modulesfor(version, {std::begin(wantedmodules), std::end(wantedmodules)}, modules,
                        error))
                return false;
        cpio archive;
        for (const char *d : {"bin", "dev", "proc", "sys", "tmp", "lib", "lib/modules"})
                archive.dir(d);
        // The kernel opens the console for init before devtmpfs is mounted.
        archive.chardev("dev/console", consolemajor, consoleminor);
        const struct {
                const char *from;
                const char *to;
                const char *remedy;
        } programs[] = {
            {"/bin/busybox", "bin/busybox", ": install busybox-static"},
            {TARVIK_STATIC_PATH, "bin/tarvik", ""},
            {DRIVER_GUEST_PATH, "bin/guest", ""},
        };
        for (const auto &p : programs) {
                std::string bytes = slurp(p.from);
                if (!isstatic(bytes)) {
                        error = std::string(p.from) + " is missing or not static" + p.remedy;
                        return false;
                }
                archive.file(p.to, bytes, 0755);
        }
        for (const module &m : modules)
                archive.file("lib/modules/" + m.name + ".ko", slurp(m.path));
        archive.file("init", initscript(modules), 0755);
        std::ofstream(path, std::ios::binary) << archive.finish();
        return true;
}

// What one boot showed: the console, the VM's reports, and the keys the window received.
struct caserun {
        bool started = false;
        int status = -1; // tarvik's exit status, -1 if none was reported
        std::vector<std::string> errors;
        std::vector<key> keys;
};
struct vmrun {
        std::string problem; // why the boot as a whole failed, empty if it did not
        std::string console;
        double seconds = 0;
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

static const vm::keycodes &codesof(const char *name)
{
        for (const vm::padcase &c : vm::cases) {
                if (strcmp(name, c.name) == 0)
                        return c.codes;
        }
        throw std::invalid_argument(name);
}

static int caseof(const std::string &name)
{
        for (int c = 0; c < vm::ncases; c++) {
                if (name == vm::cases[c].name)
                        return c;
        }
        return -1;
}

// Takes in the VM's lines: "tarvik-vm: case NAME start|status N|error TEXT", "tarvik-vm: end".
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
                std::string sent = vm::cases[owner].xtest ? "0" : "1";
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

        // TCG alone: CI machines have no KVM. No network device of any kind; the console on
        // the serial port; each case's X connection on a virtio port of its own.
        std::vector<std::string> args = {"qemu-system-x86_64", "-nodefaults", "-nographic",
                                         "-no-reboot"};
        std::vector<std::pair<std::string, std::string>> options = {
            {"-accel", "tcg"},
            {"-nic", "none"},
            {"-serial", "stdio"},
            {"-m", std::to_string(vmmemory_mb)},
            {"-kernel", image},
            {"-initrd", initramfs},
            {"-append", "console=ttyS0 quiet panic=-1 rdinit=/init"},
            {"-device", "virtio-serial-pci"},
        };
        for (int c = 0; c < vm::ncases; c++) {
                std::string id = "x" + std::to_string(c);
                options.push_back({"-chardev", "socket,id=" + id + ",path=" + xsocket});
                options.push_back(
                    {"-device", "virtserialport,chardev=" + id + ",name=" + vm::portname(c)});
        }
        for (const auto &[option, value] : options)
                args.insert(args.end(), {option, value});

        recorder r;
        startrecorder(r);
        auto started = std::chrono::steady_clock::now();
        bool timedout = false;
        int status = runqemu(args, vmlimit_s, v.console, timedout);
        v.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::vector<event> events = stoprecorder(r);
        v.down = keysdown();
        std::filesystem::remove(initramfs);

        if (timedout)
                v.problem += "the VM did not power off within " + std::to_string(vmlimit_s) +
                             " s and was killed\n";
        else if (status != 0)
                v.problem += "qemu exited with status " + std::to_string(status) + "\n";
        if (!readreports(v) && !timedout)
                v.problem += "the VM did not get to the end of its cases\n";
        sharekeys(v, events, r.window);
}

class joydev : public testing::Test
{
      protected:
        static vmrun *v;

        static void SetUpTestSuite()
        {
                v = new vmrun;
                boot(*v);
        }
        static void TearDownTestSuite()
        {
                delete v;
                v = nullptr;
        }

        // A case ran to its end: tarvik exited 0 and the VM saw nothing go wrong.
        static void ranclean(const caserun &c)
        {
                ASSERT_TRUE(c.started) << "the case never began; see the boot test's console";
                for (const std::string &e : c.errors)
                        ADD_FAILURE() << "the VM: " << e;
                EXPECT_EQ(c.status, 0) << "tarvik's exit status (-1: none)";
        }
};
vmrun *joydev::v;

TEST_F(joydev, boots_runs_every_case_and_powers_off)
{
        EXPECT_EQ(v->problem, "") << "console:\n" << v->console;
        printf("one boot with every case: %.1f s\n", v->seconds);
        // What the VM saw, for the log of a run that passed too.
        std::istringstream lines(v->console);
        for (std::string line; std::getline(lines, line);) {
                size_t at = line.find(vm::marker);
                if (at != std::string::npos)
                        printf("%s\n", line.c_str() + at);
        }
        for (int c = 0; c < vm::ncases; c++)
                printf("%s: %s\n", vm::cases[c].name,
                       testing::PrintToString(v->cases[c].keys).c_str());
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

TEST_F(joydev, session)
{
        const caserun &c = v->of("session");
        ASSERT_NO_FATAL_FAILURE(ranclean(c));
        EXPECT_EQ(c.keys, sessionkeys(codesof("session")));
}

// The same typed through XTEST, which the static tarvik carries too: the server then holds
// the keys, and must hold none once tarvik has ended.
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
