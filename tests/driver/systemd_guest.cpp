// SPDX-License-Identifier: MIT
// The VM's side of the plug test under the real systemd, run as a system service once logind is
// up: the package installed with dpkg, the uinput rule given and profiles written as the README
// says, users logged in on seat 0 and off it, one of them with 0.2.0's units of its own, uinput
// pads plugged and unplugged; what the user managers make of them, and the keys at a reader of
// each tarvik's keyboard, reported on the console.
#include "systemd_cases.h"
#include "vmguest.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/vt.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace guest;

static constexpr int guestwait_ms = 60000; // dpkg, or a unit's start in a user manager, under TCG
static const char package[] = "/test/tarvik.deb";
static const char work[] = "/run/tarvik-vm";

// The README's commands, as the host took them from it: the administrator's, run as root; a user's
// logged in as the package is installed; each user's profile of -uinput; the profile of a pad's
// own, for js0; the start of the login unit for the pads plugged in before the profile.
static const char rootcommands[] = "/test/root.sh";
static const char reloadcommands[] = "/test/reload.sh";
static const char profilecommands[] = "/test/profile.sh";
static const char padcommands[] = "/test/pad.sh";
static const char startcommands[] = "/test/start.sh";
// The X mode's profile, and the per-user install of 0.2.0 from its files in the folder.
static const char xprofilecommands[] = "/test/xprofile.sh";
static const char oldinstall[] = "/test/0.2.0/install.sh";
static const char oldfiles[] = "/test/0.2.0";

struct user {
        std::string name;
        uid_t uid = 0;
        gid_t gid = 0;
        std::string home;
        std::string session; // the system unit that holds its session open, empty if none
        int logins = 0;
};
static user seat, other, xuser, old;

static std::string runtimedir(const user &u)
{
        return "/run/user/" + std::to_string(u.uid);
}

// argv as the user, within reach of its user manager.
static std::vector<std::string> asuser(const user &u, const std::vector<std::string> &argv)
{
        std::vector<std::string> words = {"setpriv",
                                          "--reuid=" + std::to_string(u.uid),
                                          "--regid=" + std::to_string(u.gid),
                                          "--init-groups",
                                          "env",
                                          "HOME=" + u.home,
                                          "XDG_RUNTIME_DIR=" + runtimedir(u)};
        words.insert(words.end(), argv.begin(), argv.end());
        return words;
}

static std::string out(const char *what)
{
        return std::string(work) + "/" + what + ".out";
}

// A session through PAM as login makes one, held open by a process of the user's: on seat 0 at
// virtual terminal vt (the first is the seat's active one), or off any seat with vt 0.
// pam_systemd starts the user's manager with the first session.
static bool login(user &u, int vt)
{
        u.session = "session-" + u.name + "-" + std::to_string(++u.logins);
        std::vector<std::string> argv = {
            "systemd-run", "--unit=" + u.session, "-p", "PAMName=login", "-p", "User=" + u.name};
        if (vt > 0)
                argv.insert(argv.end(), {"-p", "TTYPath=/dev/tty" + std::to_string(vt)});
        argv.insert(argv.end(), {"sleep", "infinity"});
        std::string socket = runtimedir(u) + "/systemd/private";
        struct stat st;
        if (!runtoend(argv, out("login")))
                return false;
        if (!waituntil([&] { return stat(socket.c_str(), &st) == 0; })) {
                fail("the user manager of " + u.name + " made no " + socket);
                return false;
        }
        return true;
}

// The session closed, and the user's manager gone with it: logind removes the runtime
// directory once the manager has stopped.
static bool logout(user &u)
{
        std::string dir = runtimedir(u);
        struct stat st;
        if (!runtoend({"systemctl", "stop", u.session}, out("logout")))
                return false;
        u.session.clear();
        if (!waituntil([&] { return stat(dir.c_str(), &st) != 0; })) {
                fail("the user manager of " + u.name + " did not stop at logout");
                return false;
        }
        return true;
}

// What the user's manager says of a unit.
using properties = std::map<std::string, std::string>;
static properties unit(const user &u, const std::string &name)
{
        properties p;
        if (!runtoend(asuser(u, {"systemctl", "--user", "show", "-p", "ActiveState", "-p",
                                 "SubState", "-p", "Result", "-p", "MainPID", "-p",
                                 "InactiveExitTimestampMonotonic", "-p", "FragmentPath", name}),
                      out("show")))
                return p;
        for (const std::string &line : linesof(out("show"))) {
                size_t eq = line.find('=');
                if (eq != std::string::npos)
                        p[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return p;
}

static std::string unitname(const pad &p)
{
        return "tarvik@" + p.js.substr(p.js.rfind('/') + 1) + ".service";
}

// Reports what the user's manager says of the pad's unit: its state, its result, its main
// process and whether it ever left the inactive state (0 if it never did).
static properties reportunit(const user &u, const pad &p)
{
        properties s = unit(u, unitname(p));
        report("unit", u.name + " " + unitname(p) + " " + s["ActiveState"] + " " + s["SubState"] +
                           " " + s["Result"] + " " + s["MainPID"] + " " +
                           (s["InactiveExitTimestampMonotonic"] == "0" ? "never" : "ran"));
        return s;
}

static bool waitunit(const user &u, const pad &p, const char *state)
{
        bool ok = waituntil([&] { return unit(u, unitname(p))["ActiveState"] == state; });
        if (!ok)
                fail(unitname(p) + " of " + u.name + " is not " + state);
        return ok;
}

// Waits until the user's manager has had the pad's unit wanted, started and ended, as a unit
// skipped at its condition is, and reports it.
static void reportended(const user &u, const pad &p)
{
        waituntil([&] {
                properties s = unit(u, unitname(p));
                return s["InactiveExitTimestampMonotonic"] != "0" &&
                       (s["ActiveState"] == "inactive" || s["ActiveState"] == "failed");
        });
        reportunit(u, p);
}

// The file of the pad's unit in the user's manager, which the user's own install would win.
static void reportfragment(const user &u, const pad &p)
{
        report("fragment", u.name + " " + unit(u, unitname(p))["FragmentPath"]);
}

// Where the journal ends now: what was logged after it is read with tarvik's messages.
static std::string journalend()
{
        if (!runtoend({"journalctl", "--no-pager", "-o", "cat", "-n", "1", "--show-cursor"},
                      out("cursor")))
                return "";
        for (const std::string &line : linesof(out("cursor"))) {
                if (line.starts_with("-- cursor: "))
                        return line.substr(strlen("-- cursor: "));
        }
        fail("journalctl showed no cursor");
        return "";
}

// What tarvik said on standard error in the user's units since the journal ended at mark: why a
// unit was skipped at its condition, tarvik -profile's one line. Waited for, as the journal may
// take in the line after the manager has seen the condition's end; each line reported.
static void reportsaid(const user &u, const std::string &mark)
{
        std::vector<std::string> said;
        waituntil([&] {
                said.clear();
                if (!runtoend({"journalctl", "--no-pager", "-o", "cat", "--after-cursor=" + mark,
                               "_UID=" + std::to_string(u.uid)},
                              out("said")))
                        return true;
                for (const std::string &line : linesof(out("said"))) {
                        if (line.starts_with("tarvik: "))
                                said.push_back(line);
                }
                return !said.empty();
        });
        for (const std::string &line : said)
                report("said", u.name + " " + line);
}

// Whether the user may open /dev/uinput for writing, as tarvik -uinput does.
static bool canwriteuinput(const user &u)
{
        child c = spawn(asuser(u, {"test", "-w", "/dev/uinput"}), out("access"));
        finish(c);
        return c.status == 0;
}

static void reportuinput(const user &u)
{
        report("uinput", u.name + " " + (canwriteuinput(u) ? "writable" : "not writable"));
}

// A script of the host's run by the user, with words of it replaced first, as js0 by the node
// of the pad at hand.
static bool runasuser(const user &u, const char *script,
                      const std::vector<std::pair<std::string, std::string>> &replaced = {},
                      const std::vector<std::string> &args = {})
{
        std::string text = readfile(script), path = script;
        if (!replaced.empty()) {
                for (const auto &[from, to] : replaced) {
                        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos;
                             at += to.size())
                                text.replace(at, from.size(), to);
                }
                path = std::string(work) + "/script.sh";
                int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                bool written =
                    fd >= 0 && writeall(fd, text.data(), static_cast<ssize_t>(text.size()));
                if (fd >= 0)
                        close(fd);
                if (!written) {
                        syserror("cannot write " + path);
                        return false;
                }
        }
        std::vector<std::string> argv = {"sh", "-e", path};
        argv.insert(argv.end(), args.begin(), args.end());
        return runtoend(asuser(u, argv), out("user"));
}

// The user's failed units, each reported; none is the answer wanted.
static void reportfailed(const user &u)
{
        if (!runtoend(asuser(u, {"systemctl", "--user", "list-units", "--failed", "--plain",
                                 "--no-legend"}),
                      out("failed")))
                return;
        std::vector<std::string> lines = linesof(out("failed"));
        report("failed", u.name + " " + std::to_string(lines.size()));
        for (const std::string &line : lines)
                report("info", "failed: " + line);
}

// What the journal holds of the user's manager and its units, for a case that failed.
static void reportjournal(const user &u)
{
        if (!failed)
                return;
        child c = spawn({"journalctl", "-b", "--no-pager", "-o", "short-monotonic",
                         "_UID=" + std::to_string(u.uid)},
                        out("journal"));
        finish(c);
        for (const std::string &line : linesof(out("journal")))
                report("info", "journal: " + line);
}

// A reader of a tarvik keyboard's event node, each event it reads kept in a file, with the
// kernel's time stamps on the clock of now().
struct reader {
        pid_t pid = -1;
        std::string node;
        std::string log;
};
// The input devices of the keyboards seen: their numbers grow, the event nodes' are reused.
static std::set<std::string> seenkeyboards;

[[noreturn]] static void readevents(int fd, int log)
{
        input_event ev[64];
        for (;;) {
                ssize_t n = read(fd, ev, sizeof ev);
                if (n < 0 && errno == EINTR)
                        continue;
                if (n <= 0)
                        _exit(0);
                (void)!write(log, ev, n);
        }
}

// Waits for a keyboard no reader has had yet, the one the unit's tarvik makes as it starts,
// and reads it before the others run, so that the release the kernel makes of a held key as
// the keyboard goes is read too.
static bool startreader(reader &r)
{
        virtualkeyboard found;
        struct stat st;
        bool ok = waituntil([&] {
                for (const virtualkeyboard &k : keyboards()) {
                        if (!seenkeyboards.count(k.input) && stat(k.node.c_str(), &st) == 0) {
                                found = k;
                                return true;
                        }
                }
                return false;
        });
        if (!ok) {
                fail("no new tarvik keyboard appeared");
                return false;
        }
        seenkeyboards.insert(found.input);
        r.node = found.node;
        r.log = std::string(work) + "/" + found.input + ".events";
        int fd = open(r.node.c_str(), O_RDONLY | O_CLOEXEC);
        int log = open(r.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        int clock = CLOCK_MONOTONIC;
        if (fd < 0 || log < 0 || ioctl(fd, EVIOCSCLOCKID, &clock) < 0) {
                syserror("cannot read " + r.node);
                return false;
        }
        r.pid = fork();
        if (r.pid == 0) {
                runfirst();
                readevents(fd, log);
        }
        close(fd);
        close(log);
        if (!waituntil([&] { return blockedinread(r.pid, r.node); })) {
                fail("the reader never waited in a read of " + r.node);
                return false;
        }
        report("info", "keyboard " + r.node);
        return true;
}

// The keys the reader got, as "code value" each.
static std::vector<std::string> keysread(const reader &r)
{
        std::vector<std::string> keys;
        std::string bytes = readfile(r.log);
        for (size_t at = 0; at + sizeof(input_event) <= bytes.size(); at += sizeof(input_event)) {
                input_event ev;
                memcpy(&ev, bytes.data() + at, sizeof ev);
                if (ev.type == EV_KEY)
                        keys.push_back(std::to_string(ev.code) + " " + std::to_string(ev.value));
        }
        return keys;
}

// The time stamp of the reader's first event, on the clock of now(); 0 if none.
static double firstevent(const reader &r)
{
        std::string bytes = readfile(r.log);
        if (bytes.size() < sizeof(input_event))
                return 0;
        input_event ev;
        memcpy(&ev, bytes.data(), sizeof ev);
        return static_cast<double>(ev.input_event_sec) +
               static_cast<double>(ev.input_event_usec) / 1e6;
}

static bool waitkeys(const reader &r, size_t n)
{
        if (!waituntil([&] { return keysread(r).size() >= n; })) {
                fail("the reader of " + r.node + " got " + std::to_string(keysread(r).size()) +
                     " key events, not " + std::to_string(n));
                return false;
        }
        return true;
}

// Ends the reader once its keyboard has gone, and reports what it read.
static void endreader(reader &r, const char *which)
{
        int status;
        if (r.pid > 0 && !waituntil([&] { return ended(r.pid, status); })) {
                fail("the reader of " + r.node + " did not see the keyboard go");
                kill(r.pid, SIGKILL);
                waitpid(r.pid, nullptr, 0);
        }
        r.pid = -1;
        std::string keys;
        for (const std::string &k : keysread(r))
                keys += " " + k;
        report("keys", std::string(which) + keys);
}

// The unit's tarvik, once it waits in a read of the pad's joystick node: it has read the
// initial state, and the next change of a button is a key.
static pid_t tarvikreading(const pad &p)
{
        pid_t found = -1;
        waituntil([&] {
                for (pid_t pid : processes("tarvik")) {
                        if (blockedinread(pid, p.js))
                                found = pid;
                }
                return found > 0;
        });
        if (found < 0)
                fail("no tarvik waited in a read of " + p.js);
        return found;
}

// A button pressed and released once tarvik reads the pad: its key at the reader.
static bool typebutton(pad &p, reader &r, int number, size_t before)
{
        if (tarvikreading(p) < 0)
                return false;
        frame(p, {button(number, true)});
        frame(p, {button(number, false)});
        return waitkeys(r, before + 2);
}

static pad zero, first, second, third, slashed, racing, oldpad, late, tilted, halted, desk;
static reader zerokeys, firstkeys, secondkeys, slashedkeys, racingkeys, oldkeys, latekeys;
// Where the journal ended as the plug case's pad was made: the off-seat users' reasons follow.
static std::string plugmark;

// The test's pad under another name.
static device named(const char *name)
{
        device d = testpad;
        d.name = name;
        return d;
}

// The user's line of /etc/passwd, read here: the static guest has no NSS of its own.
static bool finduser(user &u)
{
        for (const std::string &line : linesof("/etc/passwd")) {
                std::vector<std::string> fields;
                std::istringstream s(line);
                for (std::string f; std::getline(s, f, ':');)
                        fields.push_back(f);
                if (fields.size() >= 6 && fields[0] == u.name) {
                        u.uid = static_cast<uid_t>(std::stoul(fields[2]));
                        u.gid = static_cast<gid_t>(std::stoul(fields[3]));
                        u.home = fields[5];
                        return true;
                }
        }
        return false;
}

static void setup()
{
        mkdir(work, 0755);
        // man-db's trigger would index every manual page of the host.
        unlink("/var/lib/man-db/auto-update");
        // joydev as udev would load it for the first joystick, before the test's pads need it.
        if (!runtoend({"modprobe", "joydev"}, out("modprobe")))
                return;
        for (user *u : {&seat, &other, &xuser, &old}) {
                if (!runtoend({"useradd", "-m", u->name}, out("useradd")))
                        return;
                if (!finduser(*u)) {
                        fail("no user " + u->name + " in /etc/passwd after useradd");
                        return;
                }
        }
        // The seat's user logged in as the package is installed, the others after. The uinput
        // rule waits for the next case, so that no reload of udev's rules comes between the
        // package's install and its first pad.
        if (!login(seat, 1) || !runtoend({"dpkg", "-i", package}, out("dpkg")) ||
            !runasuser(seat, reloadcommands) || !login(other, 0) || !login(xuser, 0) ||
            !login(old, 2) || !runasuser(other, profilecommands) ||
            !runasuser(xuser, xprofilecommands) || !runasuser(old, oldinstall, {}, {oldfiles}))
                return;
}

// A pad plugged for the seat's user, who has no profile, udev's rules as the package's install
// left them: its unit is wanted and skipped at the condition, which says why, and none of the
// users' units makes a keyboard. The pad stays for the next case.
static void noprofile()
{
        std::string mark = journalend();
        if (!makepad(zero))
                return;
        for (const user *u : {&seat, &other, &xuser, &old})
                reportended(*u, zero);
        reportsaid(seat, mark);
        reportfailed(seat);
        report("keyboards", std::to_string(keyboards().size()));
}

// The administrator gives /dev/uinput with the README's commands, to the seat's active session
// alone; the seat's user writes the README's profile and starts the login unit as the README
// says, for the pad plugged in before: it types.
static void written()
{
        if (!runtoend({"sh", "-e", rootcommands}, out("root")))
                return;
        for (const user *u : {&seat, &other, &old})
                reportuinput(*u);
        if (zero.js.empty() || !runasuser(seat, profilecommands) ||
            !runasuser(seat, startcommands) || !startreader(zerokeys) ||
            !typebutton(zero, zerokeys, 0, 0))
                return;
        reportunit(seat, zero);
        unplug(zero);
        endreader(zerokeys, "zero");
        waitunit(seat, zero, "inactive");
}

// From the pad's creation to its first key at the reader, which waits for tarvik's keyboard
// and presses the button as soon as tarvik reads the pad.
static void plugged()
{
        plugmark = journalend();
        double made = now();
        if (!makepad(first) || !startreader(firstkeys))
                return;
        double keyboard = now();
        if (!typebutton(first, firstkeys, 0, 0))
                return;
        char figure[160];
        snprintf(figure, sizeof figure,
                 "plugged to first key %.2f s (its keyboard after %.2f s), under TCG",
                 firstevent(firstkeys) - made, keyboard - made);
        report("figure", figure);
        reportunit(seat, first);
}

// The users off the seat: the unit wanted of their managers too, started, and skipped at its
// condition: for want of /dev/uinput, of DISPLAY, and for 0.2.0's user of /dev/uinput at its
// own unit's condition.
static void offseat()
{
        if (first.js.empty())
                return;
        for (const user *u : {&other, &xuser, &old}) {
                reportended(*u, first);
                reportfailed(*u);
        }
        for (const user *u : {&other, &xuser})
                reportsaid(*u, plugmark);
}

// The change event, then the next pad: the manager handles udev's events in order, so once the
// second pad's unit has started the change has been handled, and a unit it stopped would be
// stopping or gone.
static void changed()
{
        if (first.js.empty())
                return;
        properties before = reportunit(seat, first);
        std::string js = first.js.substr(first.js.rfind('/') + 1);
        if (!runtoend(
                {"udevadm", "trigger", "--action=change", "--settle", "/sys/class/input/" + js},
                out("trigger")) ||
            !makepad(second) || !waitunit(seat, second, "active"))
                return;
        properties after = reportunit(seat, first);
        report("pids", before["MainPID"] + " " + after["MainPID"]);
}

static void twopads()
{
        if (second.js.empty() || !startreader(secondkeys) || !typebutton(second, secondkeys, 0, 0))
                return;
        reportunit(seat, first);
        reportunit(seat, second);
}

// Button 1 held as the second pad goes: released by tarvik, or by the kernel with its keyboard.
static void unplugged()
{
        if (second.js.empty() || tarvikreading(second) < 0)
                return;
        size_t before = keysread(secondkeys).size();
        frame(second, {button(1, true)});
        if (!waitkeys(secondkeys, before + 1))
                return;
        unplug(second);
        endreader(secondkeys, "second");
        waitunit(seat, second, "inactive");
        reportunit(seat, second);
        unplug(first);
        endreader(firstkeys, "first");
        waitunit(seat, first, "inactive");
        reportunit(seat, first);
        reportfailed(seat);
}

// Two pads of other names, the one's profile written with the README's command once it is
// plugged, the other's before: from its next plug the first types its profile's key, and so does
// the second, from the same unit.
static void names()
{
        if (!makepad(slashed, named(plug::slashedname)) || !waitunit(seat, slashed, "active") ||
            tarvikreading(slashed) < 0)
                return;
        std::string js = slashed.js.substr(slashed.js.rfind('/') + 1);
        std::string racingconf = seat.home + "/.config/tarvik/" + plug::racingname + ".conf";
        if (!runasuser(seat, padcommands, {{"/js0/", "/" + js + "/"}}))
                return;
        unplug(slashed);
        if (!waitunit(seat, slashed, "inactive") ||
            !runtoend(asuser(seat, {"sh", "-c", "echo \"$1\" >\"$2\"", "-", plug::racingprofile,
                                    racingconf}),
                      out("racing")) ||
            !makepad(slashed, named(plug::slashedname)) || !startreader(slashedkeys) ||
            !typebutton(slashed, slashedkeys, 0, 0) || !makepad(racing, named(plug::racingname)) ||
            !startreader(racingkeys) || !typebutton(racing, racingkeys, 0, 0))
                return;
        for (const pad *p : {&slashed, &racing}) {
                reportunit(seat, *p);
                reportfragment(seat, *p);
        }
        unplug(slashed);
        endreader(slashedkeys, "slashed");
        unplug(racing);
        endreader(racingkeys, "racing");
        waitunit(seat, slashed, "inactive");
        waitunit(seat, racing, "inactive");
}

// Makes virtual terminal vt the foreground one, as a switch of users at the seat does, and waits
// until logind has given /dev/uinput to the user of the session there.
static bool switchto(int vt, const user &u)
{
        int fd = open("/dev/tty0", O_RDWR | O_CLOEXEC);
        bool ok = fd >= 0 && ioctl(fd, VT_ACTIVATE, vt) == 0 && ioctl(fd, VT_WAITACTIVE, vt) == 0;
        if (fd >= 0)
                close(fd);
        if (!ok) {
                syserror("cannot switch to virtual terminal " + std::to_string(vt));
                return false;
        }
        if (!waituntil([&] { return canwriteuinput(u); })) {
                fail(u.name + " did not get /dev/uinput at virtual terminal " + std::to_string(vt));
                return false;
        }
        return true;
}

// A pad plugged with 0.2.0's user at the seat's active session: it starts that user's own units,
// which win over the package's and type with no profile; the seat's user, now in the
// background, is skipped.
static void oldplugged()
{
        std::string mark = journalend();
        if (!makepad(oldpad) || !startreader(oldkeys) || !typebutton(oldpad, oldkeys, 0, 0))
                return;
        reportunit(old, oldpad);
        reportfragment(old, oldpad);
        reportended(seat, oldpad);
        reportsaid(seat, mark);
        unplug(oldpad);
        endreader(oldkeys, "old");
        waitunit(old, oldpad, "inactive");
        reportfailed(old);
}

// 0.2.0's user made the seat's active one by a switch of virtual terminal, then the seat's user
// again, whatever came in between; then 0.2.0's user logs out.
static void oldunits()
{
        if (switchto(2, old)) {
                for (const user *u : {&old, &seat})
                        reportuinput(*u);
                oldplugged();
        }
        unplug(oldpad);
        if (switchto(1, seat))
                reportuinput(seat);
        logout(old);
}

// A pad unplugged while its tarvik is stopped, as by SIGSTOP, and so cannot see the device go:
// systemd stops the unit bound to the device, and tarvik, continued to take the SIGTERM, ends.
static void stoppedunplugged()
{
        if (!makepad(halted) || !waitunit(seat, halted, "active"))
                return;
        pid_t pid = tarvikreading(halted);
        if (pid < 0)
                return;
        kill(pid, SIGSTOP);
        if (!waituntil([&] { return state(pid) == 'T'; })) {
                fail("tarvik did not stop");
                return;
        }
        unplug(halted);
        bool stopped = waitunit(seat, halted, "inactive");
        reportunit(seat, halted);
        report("tarvik", state(pid) == '?' ? "gone" : std::string("in state ") + state(pid));
        if (!stopped) {
                // Continued, it finds the device gone and ends, for the cases after this one.
                kill(pid, SIGCONT);
                waitunit(seat, halted, "inactive");
        }
}

// The accelerometer's js node, then a pad: once the pad's unit has started, the events before
// it have been handled.
static void accelerometerplugged()
{
        if (!makedevice(tilted, accelerometer))
                return;
        report("info", "accelerometer " + (tilted.js.empty() ? "-" : tilted.js));
        if (tilted.js.empty()) {
                fail("joydev made no js node of the accelerometer");
                return;
        }
        if (!makepad(third) || !waitunit(seat, third, "active"))
                return;
        reportunit(seat, tilted);
        int readers = 0;
        for (pid_t pid : processes("tarvik"))
                readers += holds(pid, tilted.js);
        report("readers", std::to_string(readers));
        unplug(third);
        unplug(tilted);
        waitunit(seat, third, "inactive");
}

static bool writefile(const std::string &path, const std::string &text)
{
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool written = fd >= 0 && writeall(fd, text.data(), static_cast<ssize_t>(text.size()));
        if (fd >= 0)
                close(fd);
        if (!written)
                syserror("cannot write " + path);
        return written;
}

// Another package's rule, which wants a unit of its own on every js node: these users have none.
static const char otherrule[] = "/etc/udev/rules.d/75-tarvik-vm-other.rules";
static const char otherrules[] = "ACTION!=\"remove\", SUBSYSTEM==\"input\", KERNEL==\"js[0-9]*\", "
                                 "TAG+=\"systemd\", "
                                 "ENV{SYSTEMD_USER_WANTS}+=\"tarvik-vm-other.service\"\n";
// What a desktop such as GNOME starts graphical-session.target through, which refuses a start
// of its own.
static const char desktopunit[] = "tarvik-vm-desktop.target";
static const char desktoptarget[] = "[Unit]\n"
                                    "Description=The test's desktop session\n"
                                    "BindsTo=graphical-session.target\n";

// Waits until the user's login unit has run since its start at before (its
// InactiveExitTimestampMonotonic then) and ended, and reports its state and result.
static void reportlogin(const user &u, const std::string &before)
{
        properties s;
        if (!waituntil([&] {
                    s = unit(u, "tarvik-login.service");
                    return s["InactiveExitTimestampMonotonic"] != before &&
                           (s["ActiveState"] == "inactive" || s["ActiveState"] == "failed");
            }))
                fail("tarvik-login.service of " + u.name +
                     " did not run to its end: " + s["ActiveState"]);
        report("login", u.name + " " + s["ActiveState"] + " " + s["Result"]);
}

// The desktop starts graphical-session.target with a pad plugged, its unit running, and the
// other rule in place, which stays for the cases after. The target wants the login unit and is
// ordered after it; the tarvik unit is ordered after the target, so that the login unit must
// not wait for the start it asks for.
static void desktop()
{
        if (!writefile(otherrule, otherrules) ||
            !writefile(std::string("/etc/systemd/user/") + desktopunit, desktoptarget) ||
            !runtoend({"udevadm", "control", "--reload"}, out("reload")) ||
            !runtoend(asuser(seat, {"systemctl", "--user", "daemon-reload"}), out("reload")) ||
            !makepad(desk) || !waitunit(seat, desk, "active") || tarvikreading(desk) < 0)
                return;
        properties running = unit(seat, unitname(desk));
        std::string before = unit(seat, "tarvik-login.service")["InactiveExitTimestampMonotonic"];
        if (!runtoend(asuser(seat, {"systemctl", "--user", "start", "--no-block", desktopunit}),
                      out("desktop")))
                return;
        bool up = waituntil(
            [&] { return unit(seat, "graphical-session.target")["ActiveState"] == "active"; });
        if (!up)
                fail("graphical-session.target of " + seat.name + " did not start");
        reportlogin(seat, before);
        properties after = reportunit(seat, desk);
        report("pids", running["MainPID"] + " " + after["MainPID"]);
        reportfailed(seat);
        // Jobs that wait on each other for ever are cancelled, for the cases after this one.
        if (!up)
                runtoend(asuser(seat, {"systemctl", "--user", "cancel"}), out("cancel"));
        runtoend(asuser(seat, {"systemctl", "--user", "stop", desktopunit}), out("desktop"));
        unplug(desk);
        waitunit(seat, desk, "inactive");
}

// /dev/uinput as a boot leaves it: its module not loaded, the node made by systemd-tmpfiles from
// the modules' static nodes, udev started with the rules in place, then the seat user's login.
// The user may open the node, which loads the module.
static void boot()
{
        if (!logout(seat) || !runtoend({"modprobe", "-r", "uinput"}, out("modprobe")))
                return;
        // A node of its own, without the access of the sessions before.
        unlink("/dev/uinput");
        if (!runtoend({"systemd-tmpfiles", "--prefix=/dev", "--create", "--boot"},
                      out("tmpfiles")) ||
            !runtoend({"systemctl", "restart", "systemd-udevd"}, out("udevd")) || !login(seat, 1))
                return;
        struct stat st;
        report("module", stat("/sys/module/uinput", &st) == 0 ? "loaded" : "not loaded");
        child c = spawn(asuser(seat, {"sh", "-c", "exec 3>/dev/uinput"}), out("access"));
        finish(c);
        report("uinput", seat.name + " " + (c.status == 0 ? "opened" : "not opened"));
        report("module", stat("/sys/module/uinput", &st) == 0 ? "loaded" : "not loaded");
}

// The pad plugged while the seat's user is logged out, its manager gone; then the user logs in.
static void atlogin()
{
        if (!logout(seat) || !makepad(late) || !runtoend({"udevadm", "settle"}, out("settle")) ||
            !login(seat, 1))
                return;
        double in = now();
        if (!startreader(latekeys) || !typebutton(late, latekeys, 0, 0)) {
                reportjournal(seat);
                return;
        }
        char figure[160];
        snprintf(figure, sizeof figure, "logged in to first key %.2f s, under TCG",
                 firstevent(latekeys) - in);
        report("figure", figure);
        reportunit(seat, late);
        reportlogin(seat, "0");
        unplug(late);
        endreader(latekeys, "late");
}

int main()
{
        waitlimit_ms = guestwait_ms;
        seat.name = plug::seatuser;
        other.name = plug::otheruser;
        xuser.name = plug::xuser;
        old.name = plug::olduser;
        static void (*const sessions[])() = {
            setup,   noprofile, written, plugged,  offseat,          changed,
            twopads, unplugged, names,   oldunits, stoppedunplugged, accelerometerplugged,
            desktop, boot,      atlogin};
        static_assert(std::size(sessions) == plug::ncases);
        std::string uptime = readfile("/proc/uptime");
        prefix = std::string(plug::marker) + " -";
        report("info",
               "the cases start after " + uptime.substr(0, uptime.find(' ')) + " s of uptime");
        for (int c = 0; c < plug::ncases; c++) {
                prefix = std::string(plug::marker) + " " + plug::cases[c];
                report("start");
                double started = now();
                sessions[c]();
                char took[32];
                snprintf(took, sizeof took, "took %.2f s", now() - started);
                report("info", took);
        }
        printf("%s end\n", plug::marker);
        fflush(stdout);
        sync();
        reboot(RB_POWER_OFF);
        return 0;
}
