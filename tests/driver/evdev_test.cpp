// SPDX-License-Identifier: MIT
// tarvik on the pad's event device against tarvik on its joystick device: Debian's kernel boots
// in a throwaway qemu VM (TCG, no network) where uinput pads play streams that runs of tarvik
// read at the same time through js0, through -evdev, through the event node given and through
// links to either, each typing on a virtual keyboard that a reader there watches, or printing
// -show; -grab and what the pad's other readers see; the refusals; the benchmark of -evdev; and
// in a boot of its own with two CPUs, the bursts that make joydev lose a release.
#include "evdev_cases.h"
#include "harness.h"
#include "qemu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <linux/input.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

static constexpr int vmlimit_s = 200; // a hang must fail the run, not block it
static constexpr int vmmemory_mb = 256;
static constexpr int status_signalled = 128;

// uinput for the pads and for -uinput, joydev and evdev for their nodes.
static const char *const wantedmodules[] = {"uinput", "joydev", "evdev"};

static bool makeinitramfs(const std::string &path, const std::string &version, std::string &error)
{
        std::vector<module> modules;
        if (!modulesfor(version, {std::begin(wantedmodules), std::end(wantedmodules)}, modules,
                        error))
                return false;
        cpio archive;
        // tarvik as built, with its shared libraries, and the layouts in which -uinput looks up
        // key names, each at its host path; first, so that /lib and /lib64 are as on the host.
        if (!copyprogram(archive, TARVIK_PATH, error) ||
            !copyfromhost(archive, "/usr/share/X11/xkb", error))
                return false;
        for (const char *d : {"bin", "dev", "proc", "sys", "tmp"}) {
                if (!archive.has(d))
                        archive.dir(d);
        }
        // Run from a copy of its own: a build may be under /tmp, where the guest keeps its files.
        archive.file("bin/tarvik", slurp(TARVIK_PATH), 0755);
        archive.chardev("dev/console", consolemajor, consoleminor);
        if (!addstatic(archive, "/bin/busybox", "bin/busybox", ": install busybox-static", error) ||
            !addstatic(archive, EVDEV_GUEST_PATH, "bin/guest", "", error) ||
            !addmodules(archive, modules, error))
                return false;
        archive.file("init",
                     initscript("/bin", "", modules,
                                std::string(evdevvm::marker) + " - error insmod",
                                "/bin/guest\npoweroff -f\n"),
                     0755);
        std::ofstream(path, std::ios::binary) << archive.finish();
        return true;
}

// What the guest reported, by the name of what it was about and the kind of each line.
struct vmrun : booted {
        std::map<std::string, std::map<std::string, std::vector<std::string>>> of;
        const std::vector<std::string> &lines(const std::string &name, const char *kind) const
        {
                static const std::vector<std::string> none;
                auto n = of.find(name);
                if (n == of.end())
                        return none;
                auto k = n->second.find(kind);
                return k == n->second.end() ? none : k->second;
        }
        std::string first(const std::string &name, const char *kind) const
        {
                const std::vector<std::string> &l = lines(name, kind);
                return l.empty() ? "" : l[0];
        }
};

static void bootwith(vmrun &v, const std::string &append, int cpus)
{
        std::string version, image;
        std::string initramfs = tempdir() + "/evdev.cpio";
        if (!findkernel(version, image, v.problem) || !makeinitramfs(initramfs, version, v.problem))
                return;
        std::vector<std::string> args =
            qemuargs(image, initramfs, vmmemory_mb, "rdinit=/init " + append);
        if (cpus > 1) {
                // The CPUs run at the same time, each on a thread of its own, as real ones do:
                // one that took turns with the other could not overrun a read under way.
                for (std::string &a : args) {
                        if (a == "tcg")
                                a = "tcg,thread=multi";
                }
                args.insert(args.end(), {"-smp", std::to_string(cpus)});
        }
        runvm(args, vmlimit_s, v);
        std::filesystem::remove(initramfs);
        bool end;
        for (const guestreport &r : reportsof(v.console, evdevvm::marker, end))
                v.of[r.name][r.kind].push_back(r.text);
        if (!end && !v.timedout)
                v.problem += "the VM did not get to its end\n";
        for (const std::string &e : v.lines("-", "error"))
                v.problem += "the VM: " + e + "\n";
}

static void boot(vmrun &v)
{
        bootwith(v, "", 1);
}

// One boot for every suite of the main run, the tables' among them: each suite would boot
// its own under vmsuite.
class evdev : public testing::Test
{
      protected:
        static inline vmrun *v = nullptr;

        static void SetUpTestSuite()
        {
                if (!v) {
                        v = new vmrun;
                        boot(*v);
                }
        }

        // A run of the guest's ended as it should: no fault reported, the status given, and
        // nothing on its standard error.
        static void ranclean(const std::string &name, int status = 0)
        {
                ASSERT_TRUE(v->of.count(name)) << name << " never ran; see the boot test's console";
                for (const std::string &e : v->lines(name, "error"))
                        ADD_FAILURE() << name << ": the VM: " << e;
                EXPECT_EQ(v->first(name, "status"), std::to_string(status))
                    << name << ": tarvik's exit status";
                EXPECT_EQ(v->lines(name, "stderr"), std::vector<std::string>{}) << name;
        }
};

TEST_F(evdev, boots_plays_every_stream_and_powers_off)
{
        EXPECT_EQ(v->problem, "") << "console:\n" << v->console;
        // Every fault the guest saw, each test's own among them.
        for (const auto &[name, kinds] : v->of) {
                auto errors = kinds.find("error");
                for (const std::string &e :
                     errors == kinds.end() ? std::vector<std::string>{} : errors->second)
                        ADD_FAILURE() << name << ": the VM: " << e;
        }
        printf("one boot with every stream: %.1f s\n", v->seconds);
        printreports(v->console, evdevvm::marker, " event ");
}

// One event of a virtual keyboard as its reader got it.
struct inputevent {
        int type;
        int code;
        int value;
        bool operator==(const inputevent &o) const = default;
        bool operator<(const inputevent &o) const
        {
                return std::tie(type, code, value) < std::tie(o.type, o.code, o.value);
        }
};
static void PrintTo(const inputevent &e, std::ostream *os)
{
        if (e.type == EV_KEY)
                *os << "key(" << e.code << "," << e.value << ")";
        else if (e.type == EV_SYN && e.code == SYN_REPORT)
                *os << "syn(" << e.value << ")";
        else
                *os << "event(" << e.type << "," << e.code << "," << e.value << ")";
}

// A run's events, split where the pad was unplugged: what it typed before, and after. The
// kernel's autorepeat, a key of value 2 in a frame of its own, which a VM slowed to a crawl
// brings about in a run that holds a key a while, is left out.
struct typedkeys {
        bool marked = false;
        std::vector<inputevent> before;
        std::vector<inputevent> after;
};
static typedkeys keysof(const vmrun &v, const std::string &name)
{
        typedkeys t;
        long mark = -1, lines;
        t.marked = sscanf(v.first(name, "mark").c_str(), "%ld %ld", &mark, &lines) == 2;
        std::vector<inputevent> all;
        for (const std::string &line : v.lines(name, "event")) {
                inputevent e = {};
                if (sscanf(line.c_str(), "%d %d %d", &e.type, &e.code, &e.value) == 3)
                        all.push_back(e);
        }
        for (size_t i = 0; i < all.size(); i++) {
                bool repeat = all[i].type == EV_KEY && all[i].value == 2;
                if (repeat && i + 1 < all.size() && all[i + 1].type == EV_SYN)
                        i++;
                else if (!repeat)
                        (static_cast<long>(i) < mark ? t.before : t.after).push_back(all[i]);
        }
        return t;
}

// What a reader must see of keys typed on the virtual keyboard: each key its own EV_KEY, then
// the SYN_REPORT that ends its frame; one the kernel makes of its own as the keyboard goes, of
// the keys still held, ends with a SYN_REPORT of value 1.
static std::vector<inputevent> typed(std::initializer_list<std::pair<int, int>> keys)
{
        std::vector<inputevent> events;
        for (auto [code, value] : keys) {
                events.push_back({EV_KEY, code, value});
                events.push_back({EV_SYN, SYN_REPORT, 0});
        }
        return events;
}

// A run's lines on its standard output, split the same way.
static std::pair<std::vector<std::string>, std::vector<std::string>>
linesof(const vmrun &v, const std::string &name)
{
        long events, mark = -1;
        sscanf(v.first(name, "mark").c_str(), "%ld %ld", &events, &mark);
        const std::vector<std::string> &all = v.lines(name, "line");
        size_t at = std::min(all.size(), static_cast<size_t>(std::max(mark, 0L)));
        return {{all.begin(), all.begin() + static_cast<long>(at)},
                {all.begin() + static_cast<long>(at), all.end()}};
}

static std::vector<const evdevvm::variant *> variantsof(const evdevvm::stream &s, bool show)
{
        std::vector<const evdevvm::variant *> found;
        for (const evdevvm::variant &v : evdevvm::variants) {
                if ((s.all || evdevvm::few(v)) && v.show == show)
                        found.push_back(&v);
        }
        return found;
}

static std::string runname(const evdevvm::stream &s, const evdevvm::variant &v)
{
        return std::string(s.name) + "/" + v.name;
}

static std::vector<evdevvm::stream> samestreams()
{
        std::vector<evdevvm::stream> found;
        for (const evdevvm::stream &s : evdevvm::streams) {
                if (s.same)
                        found.push_back(s);
        }
        return found;
}

namespace evdevvm
{
static void PrintTo(const stream &s, std::ostream *os)
{
        *os << s.name;
}
static void PrintTo(const refusal &f, std::ostream *os)
{
        *os << f.name;
}
} // namespace evdevvm

class stream : public evdev, public testing::WithParamInterface<evdevvm::stream>
{
};

// Every run of the stream types what the run of js0 types, key event by key event, up to the
// unplug; the releases after it, the kernel's or tarvik's own as it ends, as a set. Each run
// releases every key itself before its keyboard goes.
TEST_P(stream, types_the_keys_of_js0_through_each_node)
{
        const evdevvm::stream &s = GetParam();
        std::string js = std::string(s.name) + "/js";
        ASSERT_NO_FATAL_FAILURE(ranclean(js));
        typedkeys want = keysof(*v, js);
        ASSERT_TRUE(want.marked) << js << " reported no mark at the unplug";
        EXPECT_TRUE(std::any_of(want.before.begin(), want.before.end(),
                                [](const inputevent &e) { return e.type == EV_KEY; }))
            << js << " typed nothing";
        std::multiset<inputevent> released(want.after.begin(), want.after.end());
        for (const evdevvm::variant *var : variantsof(s, false)) {
                std::string name = runname(s, *var);
                ASSERT_NO_FATAL_FAILURE(ranclean(name));
                EXPECT_TRUE(v->first(name, "reader") == "ENODEV" ||
                            v->first(name, "reader") == "eof")
                    << name << ": the reader's last read ended with " << v->first(name, "reader");
                typedkeys got = keysof(*v, name);
                ASSERT_TRUE(got.marked) << name << " reported no mark at the unplug";
                EXPECT_EQ(got.before, want.before) << name << " against " << js;
                EXPECT_EQ(std::multiset<inputevent>(got.after.begin(), got.after.end()), released)
                    << name << " against " << js << ": the releases at the unplug";
                std::map<int, int> down;
                for (const std::vector<inputevent> *part : {&got.before, &got.after}) {
                        for (const inputevent &e : *part) {
                                if (e.type == EV_KEY)
                                        down[e.code] = e.value;
                                EXPECT_FALSE(e.type == EV_SYN && e.code == SYN_REPORT && e.value)
                                    << name << ": the kernel released a key tarvik held";
                        }
                }
                for (auto [code, value] : down)
                        EXPECT_EQ(value, 0) << name << ": key " << code << " held at the end";
        }
}

// Their status lines too, one a record: the same records, up to the unplug.
TEST_P(stream, prints_the_status_lines_of_js0)
{
        const evdevvm::stream &s = GetParam();
        auto want = linesof(*v, std::string(s.name) + "/js").first;
        EXPECT_FALSE(want.empty());
        for (const evdevvm::variant *var : variantsof(s, false))
                EXPECT_EQ(linesof(*v, runname(s, *var)).first, want) << runname(s, *var);
}

// -show: the device line names the node read and the same pad; the initial-state lines are
// the same set, whatever their order; then the same records, line by line, up to the unplug;
// after it only releases, those the kernel makes of the buttons still held.
TEST_P(stream, shows_the_records_of_js0)
{
        const evdevvm::stream &s = GetParam();
        std::istringstream nodes(v->first(s.name, "nodes"));
        std::string jsnode, eventnode;
        nodes >> jsnode >> eventnode;
        ASSERT_FALSE(eventnode.empty()) << s.name << " reported no nodes";
        std::string pad;
        std::multiset<std::string> initial;
        std::vector<std::string> records;
        for (const evdevvm::variant *var : variantsof(s, true)) {
                std::string name = runname(s, *var);
                ASSERT_NO_FATAL_FAILURE(ranclean(name));
                auto [lines, after] = linesof(*v, name);
                ASSERT_FALSE(lines.empty()) << name << " printed nothing";
                std::smatch m;
                std::string node =
                    var->evdev || var->device != evdevvm::node::js ? eventnode : jsnode;
                ASSERT_TRUE(std::regex_match(lines[0], m, std::regex("device (\\S+): (.*)")))
                    << lines[0];
                EXPECT_EQ(m[1], node) << name << ": the node read";
                ASSERT_GT(lines.size(), 1u) << name;
                EXPECT_EQ(lines[1], "profile none") << name;
                auto first = lines.begin() + 2;
                auto last = std::find_if(first, lines.end(), [](const std::string &l) {
                        return !l.ends_with(" initial");
                });
                std::multiset<std::string> i(first, last);
                std::vector<std::string> r(last, lines.end());
                if (pad.empty()) {
                        pad = m[2];
                        initial = i;
                        records = r;
                        EXPECT_FALSE(records.empty()) << name << " showed no record";
                } else {
                        EXPECT_EQ(m[2], pad) << name;
                        EXPECT_EQ(i, initial) << name << ": the initial state";
                        EXPECT_EQ(r, records) << name << ": the records";
                }
                for (const std::string &l : after)
                        EXPECT_TRUE(std::regex_match(l, std::regex("button [0-9]+ 0 BTN_\\w+")))
                            << name << ": after the unplug: " << l;
        }
}

INSTANTIATE_TEST_SUITE_P(table, stream, testing::ValuesIn(samestreams()),
                         [](const auto &info) { return std::string(info.param.name); });

static const evdevvm::stream &streamof(const char *name)
{
        for (const evdevvm::stream &s : evdevvm::streams) {
                if (strcmp(s.name, name) == 0)
                        return s;
        }
        throw std::invalid_argument(name);
}

// The flight stick's -show through joydev and through -evdev: the numbers and the corrected
// values are joydev's own, and the values are those worked out by hand in the host's test of
// the correction (tests/evdevmap_test.cpp). Buttons from BTN_JOYSTICK up come first, then those
// from BTN_MISC; KEY_A has no number; a move within the flat, or of an axis whose flat is half
// its span or whose range wraps, is no record.
TEST_F(evdev, flight_stick_numbers_and_values_are_joydevs)
{
        std::multiset<std::string> initial = {"button 0 0 BTN_TRIGGER initial",
                                              "button 1 1 BTN_THUMB initial",
                                              "button 2 0 BTN_BASE initial",
                                              "button 3 0 BTN_TRIGGER_HAPPY1 initial",
                                              "button 4 0 BTN_0 initial",
                                              "button 5 0 BTN_9 initial",
                                              "axis 0 0 ABS_X initial",
                                              "axis 1 0 ABS_Y initial",
                                              "axis 2 -32767 ABS_THROTTLE initial",
                                              "axis 3 32767 ABS_RUDDER initial",
                                              "axis 4 0 ABS_WHEEL initial",
                                              "axis 5 5 ABS_GAS initial",
                                              "axis 6 0 ABS_BRAKE initial",
                                              "axis 7 0 ABS_HAT0X initial",
                                              "axis 8 0 ABS_HAT0Y initial"};
        std::vector<std::string> records = {
            // ABS_Y, a flat of 128: 128 is within it
            "axis 1 1 ABS_Y", "axis 1 -2 ABS_Y", "axis 1 878 ABS_Y", "axis 1 0 ABS_Y",
            // ABS_X, a flat of 4000: 4000 and -4000 are within it
            "axis 0 1 ABS_X", "axis 0 31751 ABS_X", "axis 0 32766 ABS_X", "axis 0 32767 ABS_X",
            "axis 0 -32767 ABS_X", "axis 0 0 ABS_X",
            // the throttle from 0 to 1023
            "axis 2 0 ABS_THROTTLE", "axis 2 64 ABS_THROTTLE", "axis 2 16416 ABS_THROTTLE",
            "axis 2 32767 ABS_THROTTLE", "axis 2 -32767 ABS_THROTTLE",
            // the pedals from 0 to 255
            "axis 3 0 ABS_RUDDER", "axis 3 258 ABS_RUDDER", "axis 3 18835 ABS_RUDDER",
            "axis 3 32767 ABS_RUDDER", "axis 3 -32767 ABS_RUDDER", "axis 3 0 ABS_RUDDER",
            // minimum and maximum the same: only clamped
            "axis 5 32767 ABS_GAS", "axis 5 -7 ABS_GAS", "axis 5 -32767 ABS_GAS",
            "axis 5 5 ABS_GAS",
            // the hat
            "axis 7 -32767 ABS_HAT0X", "axis 7 32767 ABS_HAT0X", "axis 7 0 ABS_HAT0X",
            "axis 8 32767 ABS_HAT0Y", "axis 8 0 ABS_HAT0Y",
            // the buttons; KEY_A none
            "button 1 0 BTN_THUMB", "button 0 1 BTN_TRIGGER", "button 0 0 BTN_TRIGGER",
            "button 4 1 BTN_0", "button 4 0 BTN_0", "button 3 1 BTN_TRIGGER_HAPPY1",
            "button 3 0 BTN_TRIGGER_HAPPY1", "button 1 1 BTN_THUMB", "button 1 0 BTN_THUMB",
            // held at the unplug
            "button 2 1 BTN_BASE", "button 5 1 BTN_9", "axis 2 32767 ABS_THROTTLE",
            "axis 0 -32767 ABS_X"};
        const evdevvm::stream &s = streamof("flight");
        for (const evdevvm::variant *var : variantsof(s, true)) {
                std::string name = runname(s, *var);
                ASSERT_NO_FATAL_FAILURE(ranclean(name));
                std::vector<std::string> lines = linesof(*v, name).first;
                ASSERT_FALSE(lines.empty()) << name;
                EXPECT_TRUE(lines[0].ends_with(": tarvik test flight stick, 9 axes, 6 buttons"))
                    << name << ": " << lines[0];
                // After the device's line and the profile's, none in the VM.
                size_t n = std::min(lines.size(), initial.size() + 2);
                ASSERT_GT(n, 2u) << name;
                EXPECT_EQ(lines[1], "profile none") << name;
                EXPECT_EQ(std::multiset<std::string>(lines.begin() + 2, lines.begin() + n), initial)
                    << name;
                EXPECT_EQ(std::vector<std::string>(lines.begin() + n, lines.end()), records)
                    << name;
        }
}

// -dpad finds the Xbox pad's hat and the PlayStation 3 pad's D-pad buttons on the event device
// as on the joystick device: each play begins with the D-pad up, which types the up arrow, and
// no run says it found no D-pad.
TEST_F(evdev, dpad_found_on_the_event_device)
{
        for (const char *pad : {"xbox", "ps3"}) {
                for (const char *run : {"js", "evdev"}) {
                        std::string name = std::string(pad) + "/" + run;
                        ASSERT_NO_FATAL_FAILURE(ranclean(name));
                        std::vector<inputevent> before = keysof(*v, name).before;
                        ASSERT_FALSE(before.empty()) << name << " typed nothing";
                        EXPECT_EQ(before[0], (inputevent{EV_KEY, KEY_UP, 1})) << name;
                }
        }
}

// Button 0 held; while every run was stopped the pad wrote more than any queue holds, button 0
// let go of and button 3 pressed among it; then axis 3 moved, and button 1 pressed and let go
// of. js0 loses every record of the drop and sends its whole state afresh, whose records
// release but never press: button 0's key comes up, button 3's never goes down. -evdev gets
// the changes libevdev finds, in the order of their codes: button 0 let go of, button 3
// pressed, whose key is released at the unplug.
TEST_F(evdev, overflow_js0_releases_and_evdev_applies_the_changes)
{
        using k = std::pair<int, int>;
        ASSERT_NO_FATAL_FAILURE(ranclean("overflow/js"));
        ASSERT_NO_FATAL_FAILURE(ranclean("overflow/evdev"));
        typedkeys js = keysof(*v, "overflow/js"), ev = keysof(*v, "overflow/evdev");
        EXPECT_EQ(js.before, typed({k{KEY_1, 1}, k{KEY_1, 0}, k{KEY_2, 1}, k{KEY_2, 0}}));
        EXPECT_EQ(js.after, std::vector<inputevent>{});
        EXPECT_EQ(ev.before,
                  typed({k{KEY_1, 1}, k{KEY_1, 0}, k{KEY_4, 1}, k{KEY_2, 1}, k{KEY_2, 0}}));
        EXPECT_EQ(ev.after, typed({k{KEY_4, 0}}));
        std::vector<std::string> shown = linesof(*v, "overflow/showevdev").first;
        // The device's line, the profile's and the initial state's twelve, then the records.
        ASSERT_GT(shown.size(), 14u);
        EXPECT_EQ(std::vector<std::string>(shown.begin() + 14, shown.end()),
                  (std::vector<std::string>{"button 0 1 BTN_SOUTH", "button 0 0 BTN_SOUTH",
                                            "button 3 1 BTN_NORTH", "axis 3 25000 ABS_RX",
                                            "button 1 1 BTN_EAST", "button 1 0 BTN_EAST"}));
}

// The same, as soon as -evdev has read what there is after the drop, before the pad moves on:
// its keyboard holds button 3's key and no longer button 0's. libevdev reads the kernel's
// queue to its end before it asks for the state, and tarvik reads the node without blocking
// for that: a read that blocked would hold the changes back until the pad's next event.
TEST_F(evdev, overflow_evdev_applies_the_changes_at_once)
{
        EXPECT_EQ(v->first("overflow/js", "held"), "");
        EXPECT_EQ(v->first("overflow/evdev", "held"), " " + std::to_string(KEY_4))
            << "the keys held once -evdev had read what there was after the drop";
}

class grab : public evdev, public testing::WithParamInterface<const char *>
{
};

// tarvik -grab on the test pad, by each end: while it runs it types the pad's keys and the pad's
// other readers, of js0 and of the event node, get no record of its moves; after SIGTERM or
// kill -9 they get each record again; at the unplug their reads end with the device.
TEST_P(grab, others_see_nothing_while_it_runs)
{
        std::string how = GetParam(), name = "grab_" + how;
        int status = how == "sigterm" ? status_signalled + SIGTERM
                     : how == "kill"  ? status_signalled + SIGKILL
                                      : 0;
        ASSERT_NO_FATAL_FAILURE(ranclean(name, status));
        EXPECT_EQ(v->first(name, "initial"), "12 0") << "joydev's state at open: 8 buttons, 4 axes";
        EXPECT_EQ(v->first(name, "during"), "0 0") << "records of js0, events of the event node";
        EXPECT_EQ(v->first(name, "after"), how == "unplug" ? "ENODEV ENODEV" : "3 6")
            << "records of js0, events of the event node";
        using k = std::pair<int, int>;
        std::vector<inputevent> want =
            typed({k{KEY_1, 1}, k{KEY_1, 0}, k{KEY_UP, 1}, k{KEY_UP, 0}, k{KEY_3, 1}});
        // kill -9 leaves button 2's key to the kernel, which releases it as the keyboard goes.
        if (how == "kill")
                want.insert(want.end(), {{EV_KEY, KEY_3, 0}, {EV_SYN, SYN_REPORT, 1}});
        else
                want.insert(want.end(), {{EV_KEY, KEY_3, 0}, {EV_SYN, SYN_REPORT, 0}});
        typedkeys got = keysof(*v, name);
        got.before.insert(got.before.end(), got.after.begin(), got.after.end());
        EXPECT_EQ(got.before, want);
}

INSTANTIATE_TEST_SUITE_P(ends, grab, testing::ValuesIn(evdevvm::grabends),
                         [](const auto &info) { return std::string(info.param); });

class refused : public evdev, public testing::WithParamInterface<evdevvm::refusal>
{
};

// One line naming the device as given, status 3, nothing typed or printed: a keyboard read as
// a pad, a file with -evdev, a pad that tarvik -grab or another program has grabbed.
TEST_P(refused, with_one_line_and_status_3)
{
        const evdevvm::refusal &f = GetParam();
        std::string name = std::string("refusal_") + f.name;
        ASSERT_TRUE(v->of.count(name)) << name << " never ran";
        for (const std::string &e : v->lines(name, "error"))
                ADD_FAILURE() << "the VM: " << e;
        std::string line = f.line;
        std::istringstream names(v->first("refusals", "names"));
        for (std::string pair; names >> pair;) {
                std::string from = pair.substr(0, pair.find('=')),
                            to = pair.substr(from.size() + 1);
                std::string matched =
                    std::regex_replace(line, std::regex("\\b" + from + "\\b"), to);
                line = matched;
        }
        EXPECT_EQ(v->first(name, "status"), "3");
        EXPECT_EQ(v->lines(name, "stderr"), std::vector<std::string>{line});
        EXPECT_EQ(v->lines(name, "stdout"), std::vector<std::string>{});
        // The grab the refusals ran beside ended by SIGTERM.
        EXPECT_EQ(v->lines("refusals", "error"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(table, refused, testing::ValuesIn(evdevvm::refusals),
                         [](const auto &info) { return std::string(info.param.name); });

// The benchmark's row, for the log and docs/benchmark.md: only a run that went wrong fails.
TEST_F(evdev, benchmark_prints_its_row)
{
        for (const std::string &e : v->lines("bench", "error"))
                ADD_FAILURE() << "the VM's benchmark: " << e;
        for (const char *run : {"bench/js", "bench/evdev"}) {
                ASSERT_NO_FATAL_FAILURE(ranclean(run));
                long keys = -1, drops = -1;
                sscanf(v->first(run, "drained").c_str(), "%ld %ld", &keys, &drops);
                printf("%s: its keyboard's drain got %ld key events, %ld drops\n", run, keys,
                       drops);
        }
        for (const std::string &r : v->lines("bench", "round"))
                printf("round %s\n", r.c_str());
        ASSERT_FALSE(v->first("bench", "row").empty());
        printf("-evdev %s\n", v->first("bench", "row").c_str());
}

// The bursts, in a boot of their own with two CPUs, as evdev_cases.h says.
static void burstboot(vmrun &v)
{
        bootwith(v, evdevvm::burstsboot, evdevvm::burstcpus);
}

class bursts : public vmsuite<vmrun, burstboot>
{
};

// Whether a list of key codes, each after a space, holds code.
static bool holdskey(const std::string &held, int code)
{
        std::istringstream codes(held);
        std::string word;
        codes >> word; // pressed, released
        for (int c; codes >> c;) {
                if (c == code)
                        return true;
        }
        return false;
}

// The pad writes far more than any queue holds, burst after burst, each with a button pressed
// at its start and let go of half-way, while both runs fall behind on the other CPU. Both run
// through every burst, type the key of a button after them and end at the unplug. How often a
// key was left held after a burst through each device is printed.
TEST_F(bursts, both_run_through_every_burst)
{
        EXPECT_EQ(v->problem, "") << "console:\n" << v->console;
        printreports(v->console, evdevvm::marker);
        for (const std::string &e : v->lines("bursts", "error"))
                ADD_FAILURE() << "the VM: " << e;
        EXPECT_EQ(v->first("bursts", "cpus"), std::to_string(evdevvm::burstcpus));
        int through = -1;
        double seconds = 0;
        sscanf(v->first("bursts", "through").c_str(), "%d %lf", &through, &seconds);
        EXPECT_EQ(through, evdevvm::bursts) << "the bursts both runs went through";
        for (const char *run : {"bursts/js", "bursts/evdev"}) {
                for (const std::string &e : v->lines(run, "error"))
                        ADD_FAILURE() << run << ": the VM: " << e;
                EXPECT_EQ(v->first(run, "status"), "0") << run << ": tarvik's exit status";
                EXPECT_EQ(v->lines(run, "stderr"), std::vector<std::string>{}) << run;
                const std::vector<std::string> &later = v->lines(run, "later");
                ASSERT_EQ(later.size(), 2u) << run;
                EXPECT_TRUE(holdskey(later[0], KEY_6)) << run << ": " << later[0];
                EXPECT_FALSE(holdskey(later[1], KEY_6)) << run << ": " << later[1];
        }
        // Every frame read types a key event or two: two for each swing of the stick.
        long most = 2L * evdevvm::burstrecords * evdevvm::bursts;
        printf("%d bursts of %d records, %d CPUs, in %.1f s of the VM's clock (the boot %.1f s): "
               "the keyboard held a key after %s bursts through js0, after %s through -evdev; "
               "key events typed %s through js0, %s through -evdev, of some %ld for every "
               "record\n",
               evdevvm::bursts, evdevvm::burstrecords, evdevvm::burstcpus, seconds, v->seconds,
               v->first("bursts/js", "kept").c_str(), v->first("bursts/evdev", "kept").c_str(),
               v->first("bursts/js", "writes").c_str(), v->first("bursts/evdev", "writes").c_str(),
               most);
}

// Through -evdev no key is held after any burst: libevdev hands over the changes that evdev
// dropped, the release among them.
TEST_F(bursts, evdev_holds_no_key_after_any_burst)
{
        EXPECT_EQ(v->first("bursts/evdev", "kept"), "0")
            << "bursts after which the keyboard of -evdev held a key";
}
