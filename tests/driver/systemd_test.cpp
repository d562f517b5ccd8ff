// SPDX-License-Identifier: MIT
// Plug and play under the real systemd: the host's own root, read-only over 9p with a tmpfs on
// top, boots in a throwaway qemu VM (TCG, no network) into Debian's systemd with udev, dbus and
// logind; the package built with the README's commands is installed there with dpkg and
// switched on as the README says; uinput pads start, keep and stop the units of tarvik in the
// user managers of a user at the seat and of two off it.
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
            "cp /test/* " + root + "/test/\n" + "s=" + root + "/etc/systemd/system\n" +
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

// The README's commands that switch the start at plug on: the administrator's, with sudo doing
// nothing as the guest runs them as root, and each user's.
static bool switchon(cpio &archive, std::string &error)
{
        std::string doc, rules, units, uinput;
        if (!marked("plug-doc", doc, error) || !marked("plug-rules", rules, error) ||
            !marked("plug-units", units, error) || !marked("plug-uinput", uinput, error))
                return false;
        archive.file("test/root.sh", "sudo() { \"$@\"; }\n" + doc + rules);
        archive.file("test/user.sh", doc + units + uinput);
        archive.file("test/xuser.sh", doc + units);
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
            !addmodules(archive, modules, error) || !switchon(archive, error))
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

// The package installed and switched on, a user at the seat and two off it, and logind's
// access to /dev/uinput for the seat's alone.
TEST_F(plugged, setup_gives_uinput_to_the_seat_alone)
{
        const caserun &c = ranclean("setup");
        EXPECT_EQ(c.of("uinput"),
                  (std::vector<std::string>{std::string(plug::seatuser) + " writable",
                                            std::string(plug::otheruser) + " not writable"}));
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
// skipped at its condition, neither running nor failed: with -uinput for want of access to
// /dev/uinput, in the X mode for want of DISPLAY.
TEST_F(plugged, users_off_the_seat_get_no_running_and_no_failed_unit)
{
        const caserun &c = ranclean("offseat");
        std::vector<unitstate> u = units(c);
        ASSERT_EQ(u.size(), 2u);
        EXPECT_EQ(u[0].user, plug::otheruser);
        EXPECT_EQ(u[1].user, plug::xuser);
        for (const unitstate &s : u) {
                SCOPED_TRACE(s.user);
                EXPECT_EQ(s.ran, "ran") << "the want never reached its manager\n" << describe(u);
                EXPECT_EQ(s.active + " " + s.result, "inactive exec-condition") << describe(u);
        }
        EXPECT_EQ(c.of("failed"), (std::vector<std::string>{std::string(plug::otheruser) + " 0",
                                                            std::string(plug::xuser) + " 0"}));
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
