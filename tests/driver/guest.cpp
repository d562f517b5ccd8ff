// The VM's side of the driver test, run by its init: a gamepad made through uinput, which the
// kernel's joydev turns into a joystick device; tarvik reading it; a relay that carries
// tarvik's X connection to the host over a virtio port. Plays the cases, reports on the console.
#include "cases.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <linux/uinput.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

static constexpr int axisrange = 32767; // with no flat and no fuzz joydev passes values as they are
static constexpr int recordsize = 8;    // struct js_event
static constexpr int queuesize = 64;    // joydev's records per reader; a full queue is dropped
static constexpr int overflowmoves = queuesize + 8;
static constexpr int pushed = 25000;
static constexpr int deadzone = 100; // tarvik's: |value| up to this is centred
static constexpr int waitlimit_ms = 30000;
static constexpr int pollstep_us = 1000;
static constexpr int sysnamesize = 64;
static constexpr int relaybuffer = 65536;
static constexpr long syscall_read = 0; // x86_64
static constexpr int status_signalled = 128;
static const char tarvikpath[] = "/bin/tarvik";
static const char xsocketdir[] = "/tmp/.X11-unix";
static const char xsocket[] = "/tmp/.X11-unix/X0"; // DISPLAY=:0
static const int abscodes[vm::padaxes] = {ABS_X, ABS_Y, ABS_Z, ABS_RX};

static const char *casename = "-";

static void report(const char *fmt, ...)
{
        va_list ap;
        va_start(ap, fmt);
        printf("%s case %s ", vm::marker, casename);
        vprintf(fmt, ap);
        putchar('\n');
        fflush(stdout);
        va_end(ap);
}

// The host fails the case on any such line; the run goes on, so that one fault shows them all.
static void fail(const std::string &what)
{
        report("error %s", what.c_str());
}

static void syserror(const std::string &what)
{
        fail(what + ": " + strerror(errno));
}

static bool readfile(const std::string &path, std::string &text)
{
        std::ifstream in(path);
        if (!in)
                return false;
        std::stringstream s;
        s << in.rdbuf();
        text = s.str();
        return true;
}

// Polls observable state in short steps; false if it did not hold within the limit.
template <class F> static bool waituntil(F holds)
{
        for (int waited = 0; waited < waitlimit_ms * 1000; waited += pollstep_us) {
                if (holds())
                        return true;
                usleep(pollstep_us);
        }
        return holds();
}

// One change of a control, as the pad's events name it.
struct change {
        bool isaxis;
        int number;
        int value;
};
static change axis(int number, int value)
{
        return {true, number, value};
}
static change button(int number, bool down)
{
        return {false, number, down ? 1 : 0};
}

struct pad {
        int fd = -1;
        std::string js; // the joystick device joydev made of it
        int axis[vm::padaxes] = {};
        int button[vm::padbuttons] = {};
};

static bool makepad(pad &p)
{
        p = pad();
        p.fd = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
        if (p.fd < 0) {
                syserror("cannot open /dev/uinput");
                return false;
        }
        bool ok = ioctl(p.fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(p.fd, UI_SET_EVBIT, EV_ABS) == 0;
        // joydev numbers buttons in code order from BTN_JOYSTICK on: these are 0 to 7.
        for (int i = 0; i < vm::padbuttons; i++)
                ok = ok && ioctl(p.fd, UI_SET_KEYBIT, BTN_GAMEPAD + i) == 0;
        for (int code : abscodes) {
                uinput_abs_setup abs = {};
                abs.code = static_cast<__u16>(code);
                abs.absinfo.minimum = -axisrange;
                abs.absinfo.maximum = axisrange;
                ok = ok && ioctl(p.fd, UI_SET_ABSBIT, code) == 0 &&
                     ioctl(p.fd, UI_ABS_SETUP, &abs) == 0;
        }
        uinput_setup setup = {};
        setup.id.bustype = BUS_VIRTUAL;
        snprintf(setup.name, sizeof setup.name, "tarvik test pad");
        ok = ok && ioctl(p.fd, UI_DEV_SETUP, &setup) == 0 && ioctl(p.fd, UI_DEV_CREATE) == 0;
        char sysname[sysnamesize] = "";
        if (!ok || ioctl(p.fd, UI_GET_SYSNAME(sizeof sysname), sysname) < 0) {
                syserror("cannot create the pad");
                return false;
        }
        // joydev's device is a child of the input device: input5/js0.
        std::string dir = std::string("/sys/class/input/") + sysname;
        if (DIR *d = opendir(dir.c_str())) {
                while (dirent *e = readdir(d)) {
                        if (strncmp(e->d_name, "js", 2) == 0)
                                p.js = std::string("/dev/input/") + e->d_name;
                }
                closedir(d);
        }
        struct stat st;
        if (p.js.empty() || !waituntil([&] { return stat(p.js.c_str(), &st) == 0; })) {
                fail("joydev made no joystick device of the pad");
                return false;
        }
        return true;
}

// Writes the changes as one frame of the pad; returns how many joystick records they bring:
// joydev makes one of every value that changed.
static int frame(pad &p, std::initializer_list<change> changes)
{
        std::vector<input_event> events;
        int records = 0;
        for (const change &c : changes) {
                input_event ev = {};
                int &last = c.isaxis ? p.axis[c.number] : p.button[c.number];
                ev.type = c.isaxis ? EV_ABS : EV_KEY;
                ev.code =
                    static_cast<__u16>(c.isaxis ? abscodes[c.number] : BTN_GAMEPAD + c.number);
                ev.value = c.value;
                events.push_back(ev);
                records += last != c.value;
                last = c.value;
        }
        input_event syn = {};
        syn.type = EV_SYN;
        syn.code = SYN_REPORT;
        events.push_back(syn);
        size_t size = events.size() * sizeof(input_event);
        if (write(p.fd, events.data(), size) != static_cast<ssize_t>(size))
                syserror("cannot write to the pad");
        return records;
}

static void unplug(pad &p)
{
        if (p.fd < 0)
                return;
        if (ioctl(p.fd, UI_DEV_DESTROY) < 0)
                syserror("cannot destroy the pad");
        close(p.fd);
        p.fd = -1;
}

// One tarvik with its relay, and how much of the joystick device it has read.
struct run {
        pid_t tarvik = -1;
        pid_t relay = -1;
        std::string js;
        long base = 0; // rchar when it first waited for the pad
};

static std::string proc(pid_t pid, const char *what)
{
        std::string text;
        readfile("/proc/" + std::to_string(pid) + "/" + what, text);
        return text;
}

// The X connection goes over recvmsg, which rchar leaves out: it counts the device's bytes.
static long rchar(pid_t pid)
{
        std::string io = proc(pid, "io");
        size_t at = io.find("rchar:");
        return at == std::string::npos ? -1
                                       : strtol(io.c_str() + at + strlen("rchar:"), nullptr, 10);
}

static char state(pid_t pid)
{
        // The state follows the command name, which is in parentheses and may hold anything.
        std::string stat = proc(pid, "stat");
        size_t at = stat.rfind(')');
        return at == std::string::npos || at + 2 >= stat.size() ? '?' : stat[at + 2];
}

// Asleep in a read of the joystick device: the syscall's number, then its first argument.
static bool blockedinread(const run &r)
{
        std::istringstream words(proc(r.tarvik, "syscall"));
        std::string number, fd;
        if (!(words >> number >> fd) || number != std::to_string(syscall_read))
                return false;
        std::string link = "/proc/" + std::to_string(r.tarvik) + "/fd/" +
                           std::to_string(strtol(fd.c_str(), nullptr, 16));
        char target[PATH_MAX];
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        return n > 0 && std::string(target, n) == r.js;
}

// Waits until tarvik has read this many records since it first waited, has acted on them and
// waits in its read again. Playing on while tarvik is behind is safe with fewer records
// outstanding than the driver's queue holds; unplugging is not, since the driver then fails
// the read even with records still queued.
static bool waitread(run &r, long records)
{
        long want = r.base + records * recordsize;
        bool ok = waituntil([&] {
                return state(r.tarvik) == 'Z' || (rchar(r.tarvik) >= want && blockedinread(r));
        });
        if (!ok || state(r.tarvik) == 'Z') {
                fail("tarvik did not wait for the pad, having read " +
                     std::to_string((rchar(r.tarvik) - r.base) / recordsize) + " of " +
                     std::to_string(records) + " records");
                return false;
        }
        return true;
}

// The device of a virtio port: the host names its ports, and the names are in sysfs.
static std::string findport(const std::string &name)
{
        std::string found;
        waituntil([&] {
                DIR *d = opendir("/sys/class/virtio-ports");
                if (!d)
                        return false;
                while (dirent *e = readdir(d)) {
                        std::string text;
                        std::string dir = std::string("/sys/class/virtio-ports/") + e->d_name;
                        if (e->d_name[0] != '.' && readfile(dir + "/name", text) &&
                            text.substr(0, text.find('\n')) == name)
                                found = std::string("/dev/") + e->d_name;
                }
                closedir(d);
                return !found.empty();
        });
        return found;
}

static bool writeall(int fd, const char *bytes, ssize_t size)
{
        while (size > 0) {
                ssize_t n = write(fd, bytes, size);
                if (n <= 0)
                        return false;
                bytes += n;
                size -= n;
        }
        return true;
}

// The relay: a listening socket where tarvik looks for display :0, and a child that carries
// the one connection it accepts to the virtio port and back, until tarvik closes it.
[[noreturn]] static void relay(int listener, int port)
{
        int conn = accept(listener, nullptr, nullptr);
        close(listener);
        pollfd fds[] = {{conn, POLLIN, 0}, {port, POLLIN, 0}};
        static char buf[relaybuffer];
        while (conn >= 0 && poll(fds, 2, -1) > 0) {
                for (int i = 0; i < 2; i++) {
                        if (!fds[i].revents)
                                continue;
                        ssize_t n = read(fds[i].fd, buf, sizeof buf);
                        if (n <= 0 || !writeall(fds[1 - i].fd, buf, n))
                                _exit(0);
                }
        }
        _exit(0);
}

static pid_t startrelay(const std::string &portname)
{
        std::string port = findport(portname);
        if (port.empty()) {
                fail("no virtio port named " + portname);
                return -1;
        }
        int portfd = open(port.c_str(), O_RDWR | O_CLOEXEC);
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", xsocket);
        mkdir(xsocketdir, 01777);
        unlink(xsocket);
        if (portfd < 0 || listener < 0 ||
            bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(listener, 1) != 0) {
                syserror("cannot set up the relay on " + port);
                return -1;
        }
        report("info X connection on %s", port.c_str());
        pid_t pid = fork();
        if (pid == 0)
                relay(listener, portfd);
        close(listener);
        close(portfd);
        return pid;
}

static bool starttarvik(run &r, const vm::padcase &c)
{
        std::vector<std::string> words = {"tarvik", "-device", r.js};
        for (const std::string &a : vm::tarvikargs(c))
                words.push_back(a);
        std::vector<char *> argv;
        for (std::string &w : words)
                argv.push_back(w.data());
        argv.push_back(nullptr);
        char display[] = "DISPLAY=:0", home[] = "HOME=/";
        char *envp[] = {display, home, nullptr};
        if (posix_spawn(&r.tarvik, tarvikpath, nullptr, nullptr, argv.data(), envp) != 0) {
                fail("cannot start tarvik");
                return false;
        }
        // It has read the driver's initial-state records once it waits: only then does the
        // driver queue what the pad does.
        if (!waituntil([&] { return state(r.tarvik) == 'Z' || blockedinread(r); }) ||
            state(r.tarvik) == 'Z') {
                fail("tarvik never waited in a read of " + r.js);
                return false;
        }
        r.base = rchar(r.tarvik);
        return true;
}

static bool ended(pid_t pid, int &status)
{
        int wstatus;
        if (waitpid(pid, &wstatus, WNOHANG) != pid)
                return false;
        status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : status_signalled + WTERMSIG(wstatus);
        return true;
}

// Moves of both axes, a diagonal, moves that stay inside the dead zone or just leave it, the
// axes that hold no keys, and buttons held across each other. The pad is then unplugged at rest.
static void session(pad &p, run &r)
{
        int n = 0;
        n += frame(p, {axis(0, pushed)});
        n += frame(p, {axis(0, deadzone / 2)});
        n += frame(p, {axis(0, -deadzone + 20)});
        n += frame(p, {axis(1, -pushed)});
        n += frame(p, {axis(1, pushed)});
        n += frame(p, {axis(1, 0)});
        n += frame(p, {axis(0, -pushed), axis(1, -pushed)});
        n += frame(p, {axis(0, 0), axis(1, 0)});
        n += frame(p, {axis(0, deadzone)});
        n += frame(p, {axis(0, -deadzone)});
        n += frame(p, {axis(1, deadzone)});
        n += frame(p, {axis(1, -deadzone)});
        n += frame(p, {axis(0, deadzone + 1)});
        n += frame(p, {axis(0, -deadzone - 1)});
        n += frame(p, {axis(0, 0), axis(1, 0)});
        n += frame(p, {axis(2, axisrange), axis(3, -axisrange)});
        n += frame(p, {axis(2, 0), axis(3, 0)});
        n += frame(p, {button(0, true)});
        n += frame(p, {button(3, true)});
        n += frame(p, {button(0, false)});
        n += frame(p, {button(3, false)});
        n += frame(p, {button(7, true)});
        n += frame(p, {button(7, false)});
        if (n >= queuesize)
                fail("the session is longer than the driver's queue");
        waitread(r, n);
        unplug(p);
}

// Unplugged with the stick pushed and a button held: the driver gives up the device without
// centring the axes, so tarvik must release what it holds when its read fails.
static void unplugheld(pad &p, run &r)
{
        int n = frame(p, {axis(0, -pushed), axis(1, pushed)});
        n += frame(p, {button(2, true)});
        waitread(r, n);
        unplug(p);
}

// More than the driver's queue holds while tarvik is stopped, the held button released among
// it: the driver drops the queue and hands out the whole state afresh in initial-state records,
// the only place where the release is to be seen.
static void overflow(pad &p, run &r)
{
        long n = frame(p, {button(0, true)});
        if (!waitread(r, n))
                return;
        kill(r.tarvik, SIGSTOP);
        if (!waituntil([&] { return state(r.tarvik) == 'T'; })) {
                fail("tarvik did not stop");
                return;
        }
        for (int i = 0; i < overflowmoves; i++)
                frame(p, {axis(0, i % 2 ? pushed : -pushed)});
        frame(p, {axis(0, 0)});
        frame(p, {button(0, false)});
        kill(r.tarvik, SIGCONT);
        n += vm::padbuttons + vm::padaxes;
        if (!waitread(r, n))
                return;
        report("info read %ld records after SIGCONT", (rchar(r.tarvik) - r.base) / recordsize - 1);
        n += frame(p, {button(1, true)});
        n += frame(p, {button(1, false)});
        waitread(r, n);
        unplug(p);
}

static void (*const plays[])(pad &, run &) = {session, session, unplugheld, overflow};
static_assert(std::size(plays) == vm::ncases);

int main()
{
        for (int c = 0; c < vm::ncases; c++) {
                casename = vm::cases[c].name;
                report("start");
                pad p;
                run r;
                // The relay first, so that no child holds a copy of the pad's descriptor.
                r.relay = startrelay(vm::portname(c));
                if (r.relay > 0 && makepad(p)) {
                        r.js = p.js;
                        report("info pad %s", p.js.c_str());
                        if (starttarvik(r, vm::cases[c]))
                                plays[c](p, r);
                }
                unplug(p);
                int status = -1;
                if (r.tarvik > 0) {
                        // A stopped tarvik would never see its device go.
                        kill(r.tarvik, SIGCONT);
                        if (!waituntil([&] { return ended(r.tarvik, status); })) {
                                fail("tarvik did not end once the pad had gone");
                                kill(r.tarvik, SIGKILL);
                                waitpid(r.tarvik, nullptr, 0);
                        }
                        report("status %d", status);
                }
                // Every request of tarvik's has reached the server once it has ended: it waits
                // for a reply to the last of them before it closes the display.
                if (r.relay > 0) {
                        kill(r.relay, SIGKILL);
                        waitpid(r.relay, nullptr, 0);
                }
        }
        printf("%s end\n", vm::marker);
        fflush(stdout);
        return 0;
}
