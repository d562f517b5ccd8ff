// SPDX-License-Identifier: MIT
// Plug and play under the real systemd: the host's own root, read-only over 9p with a tmpfs on
// top, boots in a throwaway qemu VM (TCG, no network) into Debian's systemd with udev, dbus and
// logind; the package built with the README's commands is installed there with dpkg, the uinput
// rule given and profiles written as the README says; uinput pads start, keep and stop the units
// of tarvik in the user managers of users at the seat and off it, and of a user who has 0.2.0's
// units of its own.
#include "harness.h"
#include "qemu.h"
#include "systemd_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

static constexpr int vmlimit_s = 480; // a hang must fail the run, not block it
static constexpr int vmmemory_mb = 1024;

// virtio's PCI transport and 9p over it for the root, overlay for the tmpfs on top; the rest
// the guest's udev loads from the host's /lib/modules.
static const char *const wantedmodules[] = {"virtio_pci", "9pnet_virtio", "9p", "overlay"};

// The host's units that would compete for the console and the first virtual terminal, or that
// do nothing here but take time: masked in the guest.
static const char *const masked[] = {
    "getty@tty1.service",      "serial-getty@ttyS0.service",
    "console-getty.service",   "systemd-timesyncd.service",
    "e2scrub_reap.service",    "apt-daily.timer",
    "apt-daily-upgrade.timer", "man-db.timer",
    "e2scrub_all.timer",       "fstrim.timer",
    "dpkg-db-backup.timer",    "postgresql.service",
    "seatd.service",
};

// The guest's cases, a system service once logind is up, on the serial console.
static const char testunit[] = "[Unit]\n"
                               "Description=tarvik's plug test\n"
                               "After=systemd-logind.service systemd-user-sessions.service\n"
                               "[Service]\n"
                               "Type=exec\n"
                               "ExecStart=/test/guest\n"
                               "StandardOutput=tty\n"
                               "StandardError=tty\n"
                               "TTYPath=/dev/ttyS0\n";

// The init of the initramfs: the host's root under a tmpfs, the guest's files and units put
// into it, then systemd. Logout stops a user's manager at once, not after 10 s.
static std::string init(const std::vector<module> &modules)
{
        std::string root = "/newroot";
        std::string then =
            "mkdir -p /lower /rw /newroot\n"
            "mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000 root /lower\n"
            "mount -t tmpfs -o mode=0755 tmpfs /rw\n"
            "mkdir -p /rw/upper /rw/work\n"
            "mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work overlay " +
            root +
            "\n"
            // systemd would take the container's marker for a container of its own.
            "rm -f " +
            root + "/.dockerenv\n" + "mount -t tmpfs tmpfs " + root + "/tmp\n" +
            "mount -t tmpfs tmpfs " + root + "/var/tmp\n" + "mkdir -p " + root + "/test\n" +
            "cp -r /test/. " + root + "/test/\n" + "s=" + root + "/etc/systemd/system\n" +
            "mkdir -p $s/multi-user.target.wants " + root + "/etc/systemd/logind.conf.d\n" +
            "printf '[Login]\\nUserStopDelaySec=0\\n' > " + root +
            "/etc/systemd/logind.conf.d/tarvik-vm.conf\n" + "cp /test/tarvik-vm.service $s/\n" +
            "ln -s ../tarvik-vm.service $s/multi-user.target.wants/\n";
        for (const char *unit : masked)
                then += std::string("ln -sf /dev/null $s/") + unit + "\n";
        then += "umount /proc /sys\n"
                "mount --move /dev " +
                root +
                "/dev\n"
                "exec switch_root " +
                root + " /lib/systemd/systemd\n";
        return initscript("/bin", "", modules, std::string(plug::marker) + " - error insmod", then);
}

// The README's commands of a name: the ```sh block after its line <!-- install test: NAME -->,
// so that what the test runs is what the README says.
static bool marked(const std::string &name, std::string &commands, std::string &error)
{
        std::istringstream lines(slurp(std::string(TARVIK_SOURCE_DIR) + "/README.md"));
        std::string mark = "<!-- install test: " + name + " -->";
        int found = 0;
        commands.clear();
        for (std::string line; std::getline(lines, line);) {
                if (found == 0 && line == mark)
                        found = 1;
                else if (found == 1 && line == "```sh")
                        found = 2;
                else if (found == 2 && line == "```")
                        return true;
                else if (found == 2)
                        commands += line + "\n";
                else if (found == 1)
                        break;
        }
        error = "README.md has no sh block marked '" + mark + "'\n";
        return false;
}

// The package as the README makes it, its build and package commands run at the top of a copy
// of the source tree, with sudo doing nothing and apt taking the package aside.
static bool makepackage(const std::string &dir, const std::string &deb, std::string &error)
{
        std::string build, package;
        if (!marked("build", build, error) || !marked("package", package, error))
                return false;
        std::string copy = dir + "/source";
        std::string standins = "sudo() { \"$@\"; }\n"
                               "apt() { [ \"$1\" = install ] && cp \"$2\" '" +
                               deb + "'; }\n";
        std::string script = "mkdir '" + copy +
                             "' && tar -C '" TARVIK_SOURCE_DIR
                             "' --exclude='./build*' --exclude=./.git -cf - . | tar -C '" +
                             copy + "' -xf - && cd '" + copy + "'\n" + standins + build + package;
        result r = runprogram({"bash", "-euo", "pipefail", "-c", script});
        if (r.status != 0 || access(deb.c_str(), R_OK) != 0) {
                error = "the README's build and package commands made no package: " + r.out +
                        r.err + "\n";
                return false;
        }
        return true;
}

// The files of 0.2.0's per-user install, kept as it was released, and its README's commands.
static const char *const oldfiles[] = {"tarvik@.service", "tarvik-login.service",
                                       "tarvik@.service.d/uinput.conf", "install.sh"};

// The README's commands of starting at plug, each in a script for the guest: the administrator's,
// with sudo doing nothing as the guest runs them as root, and each user's; a profile of the X
// mode, the test's own; and the files of 0.2.0's per-user install.
static bool plugfiles(cpio &archive, std::string &error)
{
        std::string rules, reload, profile, pad, start;
        if (!marked("plug-rules", rules, error) || !marked("plug-reload", reload, error) ||
            !marked("plug-profile", profile, error) || !marked("plug-pad", pad, error) ||
            !marked("plug-start", start, error))
                return false;
        archive.file("test/root.sh", "sudo() { \"$@\"; }\n" + rules);
        archive.file("test/reload.sh", reload);
        archive.file("test/profile.sh", profile);
        archive.file("test/pad.sh", pad);
        archive.file("test/start.sh", start);
        archive.file("test/xprofile.sh",
                     "mkdir -p ~/.config/tarvik\necho -xtest >~/.config/tarvik/default.conf\n");
        archive.dir("test/0.2.0");
        archive.dir("test/0.2.0/tarvik@.service.d");
        for (const char *f : oldfiles) {
                std::string path = std::string(TARVIK_SOURCE_DIR "/tests/driver/plug-0.2.0/") + f;
                std::string text = slurp(path);
                if (text.empty()) {
                        error = "no file " + path + "\n";
                        return false;
                }
                archive.file(std::string("test/0.2.0/") + f, text);
        }
        return true;
}

static bool makeinitramfs(const std::string &path, const std::string &version,
                          const std::string &deb, std::string &error)
{
        std::vector<module> modules;
        if (!modulesfor(version, {std::begin(wantedmodules), std::end(wantedmodules)}, modules,
                        error))
                return false;
        cpio archive;
        for (const char *d : {"bin", "dev", "proc", "sys", "test"})
                archive.dir(d);
        archive.chardev("dev/console", consolemajor, consoleminor);
        if (!addstatic(archive, "/bin/busybox", "bin/busybox", ": install busybox-static", error) ||
            !addstatic(archive, SYSTEMD_GUEST_PATH, "test/guest", "", error) ||
            !addmodules(archive, modules, error) || !plugfiles(archive, error))
                return false;
        archive.file("test/tarvik.deb", slurp(deb));
        archive.file("test/tarvik-vm.service", testunit);
        archive.file("init", init(modules), 0755);
        std::ofstream(path, std::ios::binary) << archive.finish();
        return true;
}

// What one case showed: the guest's reports of it.
struct caserun {
        bool started = false;
        std::vector<std::string> errors;
        std::map<std::string, std::vector<std::string>> reports; // by kind, in order
        const std::vector<std::string> &of(const std::string &kind) const
        {
                static const std::vector<std::string> none;
                auto r = reports.find(kind);
                return r == reports.end() ? none : r->second;
        }
};
struct vmrun : booted {
        std::map<std::string, caserun> cases;
};

// Takes in the guest's lines: "tarvik-systemd: CASE KIND TEXT", "tarvik-systemd: end".
static bool readreports(vmrun &v)
{
        bool end;
        for (const guestreport &r : reportsof(v.console, plug::marker, end)) {
                caserun &c = v.cases[r.name];
                if (r.kind == "start")
                        c.started = true;
                else if (r.kind == "error")
                        c.errors.push_back(r.text);
                else
                        c.reports[r.kind].push_back(r.text);
        }
        if (v.cases.count("-")) {
                for (const std::string &e : v.cases["-"].errors)
                        v.problem += "the VM: " + e + "\n";
        }
        return end;
}

static void boot(vmrun &v)
{
        std::string version, image;
        std::string dir = tempdir();
        std::string initramfs = dir + "/initramfs.cpio";
        std::string deb = dir + "/tarvik.deb";
        if (!findkernel(version, image, v.problem) || !makepackage(dir, deb, v.problem) ||
            !makeinitramfs(initramfs, version, deb, v.problem))
                return;
        std::vector<std::string> args =
            qemuargs(image, initramfs, vmmemory_mb, "rdinit=/init systemd.show_status=false");
        // The host's root, read-only: the guest writes only into its tmpfs.
        args.insert(args.end(), {"-virtfs", "local,path=/,mount_tag=root,security_model=none,"
                                            "readonly=on,multidevs=remap"});
        runvm(args, vmlimit_s, v);
        std::filesystem::remove_all(dir + "/source");
        std::filesystem::remove(deb);
        std::filesystem::remove(initramfs);
        if (!readreports(v) && !v.timedout)
                v.problem += "the VM did not get to the end of its cases\n";
}

class plugged : public vmsuite<vmrun, boot>
{
      protected:
        // A case ran to its end and the guest saw nothing go wrong in it.
        static const caserun &ranclean(const std::string &name)
        {
                auto c = v->cases.find(name);
                if (c == v->cases.end() || !c->second.started)
                        throw std::runtime_error(name + " never began; see the boot test");
                for (const std::string &e : c->second.errors)
                        ADD_FAILURE() << name << ": the VM: " << e;
                return c->second;
        }
};

// A unit as the guest reported it: "USER UNIT ACTIVE SUB RESULT PID ran|never".
struct unitstate {
        std::string user, name, active, sub, result, pid, ran;
};
static std::vector<unitstate> units(const caserun &c)
{
        std::vector<unitstate> all;
        for (const std::string &line : c.of("unit")) {
                std::istringstream words(line);
                unitstate u;
                words >> u.user >> u.name >> u.active >> u.sub >> u.result >> u.pid >> u.ran;
                all.push_back(u);
        }
        return all;
}
static std::string describe(const std::vector<unitstate> &all)
{
        std::string s;
        for (const unitstate &u : all)
                s += u.user + " " + u.name + " " + u.active + "/" + u.sub + " " + u.result +
                     " pid " + u.pid + " " + u.ran + "\n";
        return s;
}

// The keys a reader got, as "code value" words, and the same of presses and releases wanted.
static std::string keysof(const caserun &c, const std::string &reader)
{
        for (const std::string &line : c.of("keys")) {
                if (line.starts_with(reader))
                        return line.substr(reader.size());
        }
        return "(none reported)";
}
static std::string typed(std::initializer_list<std::pair<int, int>> keys)
{
        std::string s;
        for (const auto &[code, value] : keys)
                s += ' ' + std::to_string(code) + " " + std::to_string(value);
        return s;
}

TEST_F(plugged, boots_runs_every_case_and_powers_off)
{
        EXPECT_EQ(v->problem, "") << "console:\n" << v->console;
        printf("one boot of the host's systemd with every case: %.1f s\n", v->seconds);
        printreports(v->console, plug::marker);
}

static std::string of(const char *user, const std::string &what)
{
        return std::string(user) + " " + what;
}

// The package installed, users at the seat and off it; then the uinput rule given, and logind's
// access to /dev/uinput for the seat's active session alone: not for 0.2.0's user, whose session
// on seat 0 is in the background.
TEST_F(plugged, uinput_rule_gives_uinput_to_the_seat_alone)
{
        ranclean("setup");
        const caserun &c = ranclean("written");
        EXPECT_EQ(c.of("uinput"), (std::vector<std::string>{of(plug::seatuser, "writable"),
                                                            of(plug::otheruser, "not writable"),
                                                            of(plug::olduser, "not writable")}));
}

// A pad plugged for a user at the seat with no profile, with udev's rules as the package's install
// left them: the unit is wanted, started and skipped at its condition, which says there is no
// profile; every other user's is skipped too, and no keyboard is made.
TEST_F(plugged, user_without_a_profile_gets_the_unit_skipped_and_nothing_typed)
{
        const caserun &c = ranclean("noprofile");
        std::vector<unitstate> u = units(c);
        ASSERT_EQ(u.size(), 4u);
        EXPECT_EQ(u[0].user, plug::seatuser);
        for (const unitstate &s : u) {
                SCOPED_TRACE(s.user);
                EXPECT_EQ(s.ran, "ran") << "the want never reached its manager\n" << describe(u);
                EXPECT_EQ(s.active + " " + s.result, "inactive exec-condition") << describe(u);
        }
        std::vector<std::string> said = c.of("said");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_TRUE(said[0].starts_with(of(plug::seatuser, "tarvik: no profile for /dev/input/js")))
            << said[0];
        EXPECT_EQ(c.of("failed"), std::vector<std::string>{of(plug::seatuser, "0")});
        EXPECT_EQ(c.of("keyboards"), std::vector<std::string>{"0"});
}

// The README's profile written with the pad plugged in, then its command for such a pad: the
// login unit starts the pad's unit, which types.
TEST_F(plugged, profile_written_with_the_pad_plugged_in_types_after_the_login_unit)
{
        const caserun &c = ranclean("written");
        std::vector<unitstate> u = units(c);
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].active + " " + u[0].sub, "active running") << describe(u);
        EXPECT_EQ(keysof(c, "zero"), typed({{plug::firstkey, 1}, {plug::firstkey, 0}}));
}

// The pad plugged: the seat user's unit runs tarvik -uinput, whose keys reach a reader of its
// keyboard; the figure is from the pad's creation to its first key.
TEST_F(plugged, unit_starts_on_plug_and_types)
{
        const caserun &c = ranclean("plug");
        std::vector<unitstate> u = units(c);
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].user, plug::seatuser);
        EXPECT_EQ(u[0].active + " " + u[0].sub, "active running") << describe(u);
        for (const std::string &f : c.of("figure"))
                printf("%s\n", f.c_str());
        const caserun &end = ranclean("unplug");
        EXPECT_EQ(keysof(end, "first"), typed({{plug::firstkey, 1}, {plug::firstkey, 0}}));
}

// The users off the seat have the unit too and their managers are asked for it: started,
// skipped at its condition, neither running nor failed: with a profile of -uinput for want of
// access to /dev/uinput, with one of the X mode for want of DISPLAY, as the condition says;
// 0.2.0's user at its own unit's condition.
TEST_F(plugged, users_off_the_seat_get_no_running_and_no_failed_unit)
{
        const caserun &c = ranclean("offseat");
        std::vector<unitstate> u = units(c);
        ASSERT_EQ(u.size(), 3u);
        EXPECT_EQ(u[0].user, plug::otheruser);
        EXPECT_EQ(u[1].user, plug::xuser);
        EXPECT_EQ(u[2].user, plug::olduser);
        for (const unitstate &s : u) {
                SCOPED_TRACE(s.user);
                EXPECT_EQ(s.ran, "ran") << "the want never reached its manager\n" << describe(u);
                EXPECT_EQ(s.active + " " + s.result, "inactive exec-condition") << describe(u);
        }
        EXPECT_EQ(c.of("said"),
                  (std::vector<std::string>{
                      of(plug::otheruser, "tarvik: /dev/uinput: Permission denied"),
                      of(plug::xuser, "tarvik: DISPLAY is not set and no -display was given")}));
        EXPECT_EQ(c.of("failed"),
                  (std::vector<std::string>{of(plug::otheruser, "0"), of(plug::xuser, "0"),
                                            of(plug::olduser, "0")}));
}

// udevadm trigger's change event on the js node leaves the running unit running, with the
// same process, once the manager has handled it.
TEST_F(plugged, change_event_keeps_the_same_process)
{
        const caserun &c = ranclean("change");
        std::vector<unitstate> u = units(c);
        ASSERT_EQ(u.size(), 2u);
        EXPECT_EQ(u[1].active + " " + u[1].sub, "active running") << describe(u);
        std::vector<std::string> pids = c.of("pids");
        ASSERT_EQ(pids.size(), 1u);
        std::istringstream words(pids[0]);
        std::string before, after;
        words >> before >> after;
        EXPECT_NE(before, "0");
        EXPECT_EQ(before, after) << describe(u);
}

// Two pads: two units, each with its own tarvik and keyboard.
TEST_F(plugged, two_pads_two_units)
{
        const caserun &c = ranclean("twopads");
        std::vector<unitstate> u = units(c);
        ASSERT_EQ(u.size(), 2u);
        EXPECT_NE(u[0].name, u[1].name);
        EXPECT_NE(u[0].pid, u[1].pid);
        for (const unitstate &s : u)
                EXPECT_EQ(s.active + " " + s.sub, "active running") << describe(u);
}

// The second pad unplugged with button 1 held: the key released, the unit inactive, not
// failed; then the first, and no failed unit is left.
TEST_F(plugged, unplug_releases_the_key_and_stops_the_unit)
{
        const caserun &c = ranclean("unplug");
        EXPECT_EQ(keysof(c, "second"), typed({{plug::firstkey, 1},
                                              {plug::firstkey, 0},
                                              {plug::secondkey, 1},
                                              {plug::secondkey, 0}}));
        std::vector<unitstate> u = units(c);
        ASSERT_EQ(u.size(), 2u);
        for (const unitstate &s : u) {
                EXPECT_EQ(s.active, "inactive") << describe(u);
                EXPECT_EQ(s.result, "success") << describe(u);
        }
        EXPECT_EQ(c.of("failed"), std::vector<std::string>{std::string(plug::seatuser) + " 0"});
}

// Two pads of other names: the one with a '/' in its name given its profile by the README's
// command, as NAME.conf with '_', the other a profile of its own; each types its profile's key,
// from the package's unit.
TEST_F(plugged, pads_of_other_names_type_their_own_profiles)
{
        const caserun &c = ranclean("names");
        std::vector<unitstate> u = units(c);
        ASSERT_EQ(u.size(), 2u);
        for (const unitstate &s : u)
                EXPECT_EQ(s.active + " " + s.sub, "active running") << describe(u);
        EXPECT_EQ(keysof(c, "slashed"), typed({{plug::slashedkey, 1}, {plug::slashedkey, 0}}));
        EXPECT_EQ(keysof(c, "racing"), typed({{plug::racingkey, 1}, {plug::racingkey, 0}}));
        std::string package = of(plug::seatuser, "/usr/lib/systemd/user/tarvik@.service");
        EXPECT_EQ(c.of("fragment"), (std::vector<std::string>{package, package}));
}

// 0.2.0's user, its session made the seat's active one: its own units, which win over the
// package's, type on its pad with no profile; the seat's user, in the background, is skipped for
// want of /dev/uinput, and has it again once its session is the active one.
TEST_F(plugged, per_user_install_of_0_2_0_types_beside_the_package)
{
        const caserun &c = ranclean("old");
        EXPECT_EQ(c.of("uinput"), (std::vector<std::string>{of(plug::olduser, "writable"),
                                                            of(plug::seatuser, "not writable"),
                                                            of(plug::seatuser, "writable")}));
        EXPECT_EQ(keysof(c, "old"), typed({{plug::firstkey, 1}, {plug::firstkey, 0}}));
        std::vector<unitstate> u = units(c);
        ASSERT_EQ(u.size(), 2u);
        EXPECT_EQ(u[0].user, plug::olduser);
        EXPECT_EQ(u[0].active + " " + u[0].sub, "active running") << describe(u);
        EXPECT_EQ(u[1].user, plug::seatuser);
        EXPECT_EQ(u[1].active + " " + u[1].result, "inactive exec-condition") << describe(u);
        std::vector<std::string> fragment = c.of("fragment");
        ASSERT_EQ(fragment.size(), 1u);
        EXPECT_TRUE(fragment[0].starts_with(of(plug::olduser, "/home/")) &&
                    fragment[0].ends_with("/.config/systemd/user/tarvik@.service"))
            << fragment[0];
        EXPECT_EQ(c.of("said"), std::vector<std::string>{
                                    of(plug::seatuser, "tarvik: /dev/uinput: Permission denied")});
        EXPECT_EQ(c.of("failed"), std::vector<std::string>{of(plug::olduser, "0")});
}

// A pad unplugged while its tarvik is stopped and cannot see it go: systemd stops the unit bound
// to the device all the same, and the process is gone.
TEST_F(plugged, unit_stops_with_its_device_while_tarvik_is_stopped)
{
        const caserun &c = ranclean("stopped");
        std::vector<unitstate> u = units(c);
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].active + " " + u[0].result, "inactive success") << describe(u);
        EXPECT_EQ(c.of("tarvik"), std::vector<std::string>{"gone"});
}

// A js node of an accelerometer's shape: its unit never started, though a pad plugged after it
// got its own.
TEST_F(plugged, accelerometer_starts_nothing)
{
        const caserun &c = ranclean("accelerometer");
        std::vector<unitstate> u = units(c);
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].ran, "never") << describe(u);
        EXPECT_EQ(c.of("readers"), std::vector<std::string>{"0"})
            << "tarvik processes that have the accelerometer's js node open";
}

// graphical-session.target started by the desktop with a pad's unit running, and another rule
// wanting a unit of its own on the js node: the target comes up, and the login unit runs to its
// end with success, having started the tarvik unit alone and without waiting for it. The unit
// runs on with the same process. At login, with that rule still in place, the same.
TEST_F(plugged, login_unit_succeeds_with_the_graphical_session_and_another_rules_wants)
{
        const caserun &c = ranclean("desktop");
        EXPECT_EQ(c.of("login"),
                  std::vector<std::string>{std::string(plug::seatuser) + " inactive success"});
        std::vector<unitstate> u = units(c);
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].active + " " + u[0].sub, "active running") << describe(u);
        std::vector<std::string> pids = c.of("pids");
        ASSERT_EQ(pids.size(), 1u);
        std::istringstream words(pids[0]);
        std::string before, after;
        words >> before >> after;
        EXPECT_EQ(before, after) << describe(u);
        EXPECT_EQ(c.of("failed"), std::vector<std::string>{std::string(plug::seatuser) + " 0"});
        EXPECT_EQ(ranclean("login").of("login"),
                  std::vector<std::string>{std::string(plug::seatuser) + " inactive success"});
}

// /dev/uinput as at boot, its module not loaded yet: the seat user who logs in may open it, and
// the open loads the module.
TEST_F(plugged, seat_user_opens_uinput_before_its_module_is_loaded)
{
        const caserun &c = ranclean("boot");
        EXPECT_EQ(c.of("module"), (std::vector<std::string>{"not loaded", "loaded"}));
        EXPECT_EQ(c.of("uinput"),
                  std::vector<std::string>{std::string(plug::seatuser) + " opened"});
}

// A pad plugged while the seat's user is logged out, the manager gone: the unit starts when the
// user logs in, and types.
TEST_F(plugged, pad_plugged_before_login_gets_its_unit_at_login)
{
        const caserun &c = ranclean("login");
        std::vector<unitstate> u = units(c);
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].active + " " + u[0].sub, "active running") << describe(u);
        EXPECT_EQ(keysof(c, "late"), typed({{plug::firstkey, 1}, {plug::firstkey, 0}}));
        for (const std::string &f : c.of("figure"))
                printf("%s\n", f.c_str());
}
