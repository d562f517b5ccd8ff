// SPDX-License-Identifier: MIT
// The VM's side of the driver test, run by its init: a gamepad made through uinput, which the
// kernel's joydev turns into a joystick device; tarvik reading it; a relay that carries
// tarvik's X connection to the host over a virtio port, or with -uinput a reader of its virtual
// keyboard's event node, tarvik run under strace for the faults it injects. Plays the cases, then
// the benchmark of -uinput; reports on the console.
#include "cases.h"

#include "vmguest.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <linux/joystick.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace guest;

static constexpr int recordsize = 8; // struct js_event
static constexpr int queuesize = 64; // joydev's records per reader; a full queue is dropped
static constexpr int overflowmoves = queuesize + 8;
static constexpr int pushed = 25000;
static constexpr int deadzone = 100; // tarvik's: |value| up to this is centred
static constexpr int driverwait_ms = 30000;
static constexpr int relaybuffer = 65536;
static constexpr int namesize = UINPUT_MAX_NAME_SIZE;
static constexpr int readerbatch = 64; // events per read: as many as evdev's buffer holds
static constexpr int eventsperkey = 2; // EV_KEY, then SYN_REPORT
static const char xsocketdir[] = "/tmp/.X11-unix";
static const char xsocket[] = "/tmp/.X11-unix/X0"; // DISPLAY=:0
static_assert(vm::padbuttons == guest::padbuttons && vm::padaxes == guest::padaxes);

static const char *casename = "-";

// A report of the case in play, formatted as printf formats.
static void reportf(const char *fmt, ...)
{
        va_list ap;
        va_start(ap, fmt);
        char *line = nullptr;
        if (vasprintf(&line, fmt, ap) >= 0) {
                say(line);
                free(line);
        }
        va_end(ap);
}

// One tarvik with its relay or its reader, and how much of the devices each has read.
struct run {
        pid_t tarvik = -1;
        pid_t relay = -1;
        std::string js;
        long base = 0; // rchar when it first waited for the pad
        pid_t reader = -1;
        std::string node; // the event node of tarvik's virtual keyboard
        long readerbase = 0;
        long writesbase = 0;    // syscw when it first waited for the pad
        pid_t tracer = -1;      // strace, whose child tarvik then is
        pid_t trap = -1;        // with -uinput, what listens where DISPLAY points
        pid_t mousereader = -1; // with the mouse, the reader of its event node
        std::string mousenode;
        long mousebase = 0;
};

// The X connection goes over recvmsg, which rchar leaves out: it counts the device's bytes.
static long rchar(pid_t pid)
{
        return iocount(pid, "rchar:");
}

// The write system calls made, whatever they wrote to.
static long syscw(pid_t pid)
{
        return iocount(pid, "syscw:");
}

// Waits until tarvik has read this many records since it first waited, has acted on them and
// waits in its read again. Playing on while tarvik is behind is safe with fewer records
// outstanding than the driver's queue holds; unplugging is not, since the driver then fails
// the read even with records still queued.
static bool waitread(run &r, long records)
{
        long want = r.base + records * recordsize;
        bool ok = waituntil([&] {
                return state(r.tarvik) == 'Z' ||
                       (rchar(r.tarvik) >= want && blockedinread(r.tarvik, r.js));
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
        reportf("info X connection on %s", port.c_str());
        pid_t pid = fork();
        if (pid == 0)
                relay(listener, portfd);
        close(listener);
        close(portfd);
        return pid;
}

// Where a traced tarvik's standard error and output go, both in the one file, so that it shows
// in which order its messages and its status lines were written; and strace's log of its reads
// and writes.
static std::string errpath()
{
        return std::string("/tmp/stderr-") + casename;
}
static std::string tracepath()
{
        return std::string("/tmp/trace-") + casename;
}

// strace's child once it has become tarvik.
static pid_t tracee(pid_t tracer)
{
        std::string t = std::to_string(tracer);
        pid_t pid = static_cast<pid_t>(
            strtol(proc(tracer, ("task/" + t + "/children").c_str()).c_str(), nullptr, 10));
        char target[PATH_MAX];
        std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        ssize_t n = pid > 0 ? readlink(exe.c_str(), target, sizeof target - 1) : -1;
        return n > 0 && std::string(target, n) == vm::tarvikpath ? pid : -1;
}

static bool starttarvik(run &r, const vm::padcase &c)
{
        std::vector<std::string> words = {"tarvik", "-device", r.js};
        for (const std::string &a : vm::tarvikargs(c))
                words.push_back(a);
        const char *program = vm::tarvikpath;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (c.injected) {
                // strace runs tarvik by its path, which is then tarvik's argv[0]. Its log shows
                // every read and write on the pad and the keyboard, so that the host can count
                // the calls before the one that failed; the loader's reads of the libraries and
                // the writes of messages and status lines are neither shown nor counted.
                words[0] = vm::tarvikpath;
                std::string inject =
                    std::string("inject=") + c.injected + ":when=" + std::to_string(c.injectedat);
                if (c.injectedcalls > 1)
                        inject += ".." + std::to_string(c.injectedat + c.injectedcalls - 1);
                words.insert(words.begin(),
                             {vm::stracepath, "-o", tracepath(), "-qq", "-xx", "-s", "64", "-P",
                              r.js, "-P", "/dev/uinput", "-e", "trace=read,write", "-e", inject});
                program = vm::stracepath;
                posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errpath().c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
                posix_spawn_file_actions_adddup2(&fa, STDERR_FILENO, STDOUT_FILENO);
        }
        std::vector<char *> argv;
        for (std::string &w : words)
                argv.push_back(w.data());
        argv.push_back(nullptr);
        // With -uinput, DISPLAY names a display where only the trap listens: it must open none.
        char display[] = "DISPLAY=:0", home[] = "HOME=/";
        std::string layout = std::string("XKB_DEFAULT_LAYOUT=") + (c.layout ? c.layout : "");
        char *envp[] = {display, home, c.layout ? layout.data() : nullptr, nullptr};
        pid_t pid = -1;
        int spawned = posix_spawn(&pid, program, &fa, nullptr, argv.data(), envp);
        posix_spawn_file_actions_destroy(&fa);
        if (spawned != 0) {
                fail(std::string("cannot start ") + program);
                return false;
        }
        if (c.injected) {
                r.tracer = pid;
                if (!waituntil([&] { return (pid = tracee(r.tracer)) > 0 || over(r.tracer); }) ||
                    pid <= 0) {
                        fail("strace never started tarvik");
                        return false;
                }
        }
        r.tarvik = pid;
        // It has read the driver's initial-state records once it waits: only then does the
        // driver queue what the pad does.
        if (!waituntil([&] { return over(r.tarvik) || blockedinread(r.tarvik, r.js); }) ||
            over(r.tarvik)) {
                fail("tarvik never waited in a read of " + r.js);
                return false;
        }
        r.base = rchar(r.tarvik);
        r.writesbase = syscw(r.tarvik);
        return true;
}

// With -uinput, a listener where DISPLAY=:0 points, in a child that reports every connection:
// tarvik must make none in a whole session. A connection is closed at once, so that a tarvik
// that opened the display anyway would not hang in it.
static pid_t starttrap()
{
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", xsocket);
        mkdir(xsocketdir, 01777);
        unlink(xsocket);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(listener, 1) != 0) {
                syserror("cannot listen on " + std::string(xsocket));
                return -1;
        }
        pid_t pid = fork();
        if (pid == 0) {
                for (;;) {
                        int conn = accept(listener, nullptr, nullptr);
                        if (conn < 0 && errno != EINTR)
                                _exit(0);
                        if (conn >= 0) {
                                fail("tarvik -uinput connected to display :0");
                                close(conn);
                        }
                }
        }
        close(listener);
        return pid;
}

static void stoptrap(run &r)
{
        if (r.trap <= 0)
                return;
        kill(r.trap, SIGKILL);
        waitpid(r.trap, nullptr, 0);
        unlink(xsocket);
}

// A traced tarvik's standard error, and strace's log, line by line, for the host to judge.
static void reporttraced()
{
        for (const auto &[kind, path] : {std::pair{"stderr", errpath()}, {"trace", tracepath()}}) {
                std::string text;
                if (!readfile(path, text)) {
                        syserror("cannot read " + path);
                        continue;
                }
                std::istringstream lines(text);
                for (std::string line; std::getline(lines, line);)
                        reportf("%s %s", kind, line.c_str());
        }
}

// Opens the event node of the one virtual keyboard there is, or of the one virtual mouse,
// checking its name with evdev too; -1 with the fault reported if there is none, or more than
// one.
static int openkeyboard(std::string &node, const char *devicename = keyboardname)
{
        std::vector<virtualkeyboard> found = keyboards(devicename);
        if (found.size() != 1) {
                fail("found " + std::to_string(found.size()) + " devices named \"" + devicename +
                     "\", not one");
                return -1;
        }
        node = found[0].node;
        struct stat st;
        if (!waituntil([&] { return stat(node.c_str(), &st) == 0; })) {
                fail("devtmpfs made no " + node);
                return -1;
        }
        int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
        char name[namesize] = "";
        if (fd < 0 || ioctl(fd, EVIOCGNAME(sizeof name), name) < 0) {
                syserror("cannot open " + node + " and ask its name");
        } else if (strcmp(name, devicename) != 0) {
                fail(node + " calls itself \"" + name + "\"");
        } else {
                return fd;
        }
        if (fd >= 0)
                close(fd);
        return -1;
}

// The reader: every event of the keyboard as it comes, with the kernel's time stamp, to the
// end of the device; the mouse's reader reports its own as "mouse event".
[[noreturn]] static void readevents(int fd, const char *word = "event")
{
        static input_event ev[readerbatch];
        for (;;) {
                ssize_t n = read(fd, ev, sizeof ev);
                if (n < 0 && errno == EINTR)
                        continue;
                if (n <= 0) {
                        reportf("%s end %s", strcmp(word, "event") == 0 ? "reader" : "mousereader",
                                n == 0 ? "eof" : strerrorname_np(errno));
                        _exit(0);
                }
                for (size_t i = 0; i < n / sizeof *ev; i++)
                        reportf("%s %u %u %d %ld %06ld", word, ev[i].type, ev[i].code, ev[i].value,
                                static_cast<long>(ev[i].input_event_sec),
                                static_cast<long>(ev[i].input_event_usec));
        }
}

// The bits of a capability, as "1-255" or "0-1 20": each run of set bits from its first to its
// last.
static std::string bitruns(const unsigned long *bits, int count)
{
        auto set = [bits](int b) { return (bits[b / LONG_BIT] >> (b % LONG_BIT) & 1) != 0; };
        std::string runs;
        for (int b = 0; b < count; b++) {
                if (!set(b))
                        continue;
                int first = b;
                while (b + 1 < count && set(b + 1))
                        b++;
                if (!runs.empty())
                        runs += ' ';
                runs += std::to_string(first);
                if (b > first)
                        runs += '-' + std::to_string(b);
        }
        return runs;
}

// What the keyboard announces of itself, as evdev hands it to every reader: its id, its name, the
// keys it has and the event types, after the word given; the mouse also its relative axes and
// its properties.
static void reportannounced(int fd, const char *word = "announce", bool mouse = false)
{
        input_id id = {};
        char name[namesize] = "";
        unsigned long keys[KEY_CNT / LONG_BIT + 1] = {}, types[EV_CNT / LONG_BIT + 1] = {};
        unsigned long rels[REL_CNT / LONG_BIT + 1] = {}, props[INPUT_PROP_CNT / LONG_BIT + 1] = {};
        if (ioctl(fd, EVIOCGID, &id) < 0 || ioctl(fd, EVIOCGNAME(sizeof name), name) < 0 ||
            ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys) < 0 ||
            ioctl(fd, EVIOCGBIT(0, sizeof types), types) < 0 ||
            ioctl(fd, EVIOCGBIT(EV_REL, sizeof rels), rels) < 0 ||
            ioctl(fd, EVIOCGPROP(sizeof props), props) < 0) {
                syserror(std::string("cannot ask the ") + (mouse ? "mouse" : "keyboard") +
                         " what it is");
                return;
        }
        reportf("%s bus %u", word, id.bustype);
        reportf("%s name %s", word, name);
        reportf("%s keys %s", word, bitruns(keys, KEY_CNT).c_str());
        reportf("%s types %s", word, bitruns(types, EV_CNT).c_str());
        if (mouse) {
                reportf("%s rels %s", word, bitruns(rels, REL_CNT).c_str());
                reportf("%s props %s", word, bitruns(props, INPUT_PROP_CNT).c_str());
        }
}

// A reader of the event node open as fd, at node, in a child that runs first; its pid once it
// waits in its read, or -1 with the fault reported.
static pid_t forkreader(pad &p, int fd, const std::string &node, const char *word)
{
        pid_t pid = fork();
        if (pid == 0) {
                close(p.fd);
                if (!runfirst())
                        syserror("the reader cannot run first");
                readevents(fd, word);
        }
        close(fd);
        if (pid < 0) {
                syserror("cannot start the reader");
                return -1;
        }
        if (!waituntil([&] { return blockedinread(pid, node); })) {
                fail("the reader never waited in a read of " + node);
                return -1;
        }
        return pid;
}

// The reader of tarvik's keyboard, started once tarvik waits for the pad (it makes its devices
// first) and waiting itself before the pad plays, so that it sees every event; where the case
// uses the mouse, a reader of the mouse too. How many mice there are is reported for every case.
static bool startreader(run &r, pad &p, const vm::padcase &c)
{
        reportf("mice %zu", keyboards(mousename).size());
        int fd = openkeyboard(r.node);
        if (fd < 0)
                return false;
        reportf("info keyboard %s", r.node.c_str());
        // Once, and once more beside a mouse: every case's keyboard is made by the same code,
        // which is to make the same keyboard whether the mouse is made too or not.
        static bool announced[2];
        if (!announced[c.mouse])
                reportannounced(fd);
        announced[c.mouse] = true;
        if ((r.reader = forkreader(p, fd, r.node, "event")) < 0)
                return false;
        r.readerbase = rchar(r.reader);
        if (!c.mouse)
                return true;
        if ((fd = openkeyboard(r.mousenode, mousename)) < 0)
                return false;
        reportf("info mouse %s", r.mousenode.c_str());
        static bool mouseannounced;
        if (!mouseannounced)
                reportannounced(fd, "mouseannounce", true);
        mouseannounced = true;
        if ((r.mousereader = forkreader(p, fd, r.mousenode, "mouse event")) < 0)
                return false;
        r.mousebase = rchar(r.mousereader);
        return true;
}

// Waits until the reader has read this many events and waits in its read again.
static bool waitreader(run &r, long events)
{
        long want = r.readerbase + events * static_cast<long>(sizeof(input_event));
        bool ok = waituntil([&] {
                return state(r.reader) == 'Z' ||
                       (rchar(r.reader) >= want && blockedinread(r.reader, r.node));
        });
        if (!ok || state(r.reader) == 'Z') {
                fail("the reader did not wait for the keyboard, having read " +
                     std::to_string((rchar(r.reader) - r.readerbase) /
                                    static_cast<long>(sizeof(input_event))) +
                     " of " + std::to_string(events) + " events");
                return false;
        }
        return true;
}

// While the pointer or the wheel moves tarvik waits in a poll of the pad and its timer, not in
// its read: only the count of what it read tells that it has read this many records since it
// first waited. false, with the fault reported, if it ended or did not within the limit.
static bool waitrecords(run &r, long records)
{
        long want = r.base + records * recordsize;
        if (!waituntil([&] { return over(r.tarvik) || rchar(r.tarvik) >= want; }) ||
            over(r.tarvik)) {
                fail("tarvik did not read " + std::to_string(records) + " records");
                return false;
        }
        return true;
}

// Waits until the mouse's reader has read at least this many events: reports keep coming while
// the pointer moves, so it need not wait again.
static bool waitmouse(run &r, long events)
{
        long want = r.mousebase + events * static_cast<long>(sizeof(input_event));
        if (!waituntil([&] { return over(r.mousereader) || rchar(r.mousereader) >= want; }) ||
            over(r.mousereader)) {
                fail("the mouse's reader did not read " + std::to_string(events) + " events");
                return false;
        }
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
        n += frame(p, {axis(2, padrange), axis(3, -padrange)});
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
        // With -uinput, its write calls: one for each key event, the key and its report together.
        if (r.reader > 0)
                reportf("writes %ld", syscw(r.tarvik) - r.writesbase);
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
        reportf("info read %ld records after SIGCONT", (rchar(r.tarvik) - r.base) / recordsize - 1);
        n += frame(p, {button(1, true)});
        n += frame(p, {button(1, false)});
        waitread(r, n);
        unplug(p);
}

// Keys held when SIGTERM comes: tarvik releases them on its keyboard before it unmakes it.
// Waited for as a zombie, so that the pad's unplugging cannot end the run first.
static void sigterm(pad &p, run &r)
{
        int n = frame(p, {axis(0, -pushed), axis(1, pushed)});
        n += frame(p, {button(2, true)});
        if (!waitread(r, n))
                return;
        kill(r.tarvik, SIGTERM);
        if (!waituntil([&] { return state(r.tarvik) == 'Z'; }))
                fail("tarvik did not end on SIGTERM");
}

// A key held when kill -9 comes: tarvik can release nothing, and the kernel releases it as it
// takes the keyboard away, to the reader already waiting in its read for more.
static void killed(pad &p, run &r)
{
        int n = frame(p, {button(4, true)});
        if (!waitread(r, n) || !waitreader(r, eventsperkey))
                return;
        kill(r.tarvik, SIGKILL);
        if (!waituntil([&] { return state(r.tarvik) == 'Z'; }))
                fail("tarvik did not end on SIGKILL");
}

// The kernel's autorepeat, which EV_REP asks for: button 0 released as soon as tarvik has
// pressed its key, button 1 held until the kernel has repeated it several times.
static void repeat(pad &p, run &r)
{
        int n = frame(p, {button(0, true)});
        if (!waitread(r, n))
                return;
        n += frame(p, {button(0, false)});
        if (!waitread(r, n))
                return;
        n += frame(p, {button(1, true)});
        if (!waitread(r, n) || !waitreader(r, (3 + vm::heldrepeats) * eventsperkey))
                return;
        n += frame(p, {button(1, false)});
        waitread(r, n);
        unplug(p);
}

// Under strace, which fails the third write: the stick up and button 0 (writes 1 and 2), then in
// one frame, all queued before tarvik reads the first, button 1 (write 3), button 0 released and
// button 2. With EIO the run ends there; with EINTR it goes on, and all is released at the end.
static void faulted(pad &p, run &r)
{
        int n = frame(p, {axis(1, -pushed)});
        if (!waitread(r, n))
                return;
        n += frame(p, {button(0, true)});
        if (!waitread(r, n))
                return;
        n += frame(p, {button(1, true), button(0, false), button(2, true)});
        long want = r.base + n * recordsize;
        if (!waituntil([&] {
                    return over(r.tarvik) ||
                           (rchar(r.tarvik) >= want && blockedinread(r.tarvik, r.js));
            })) {
                fail("tarvik neither ended nor waited for the pad after the failed write");
                return;
        }
        if (over(r.tarvik))
                return;
        n += frame(p, {axis(1, 0), button(2, false), button(1, false)});
        waitread(r, n);
        unplug(p);
}

// The keys of the named cases: the stick up and back, then each named button pressed and
// released in turn.
static void typenames(pad &p, run &r)
{
        int n = frame(p, {axis(1, -pushed)});
        n += frame(p, {axis(1, 0)});
        for (int b = 0; b < vm::namedbuttons; b++) {
                n += frame(p, {button(b, true)});
                n += frame(p, {button(b, false)});
        }
        waitread(r, n);
        unplug(p);
}

// Under strace, which fails the third write: the stick up and left (writes 1 and 2), then the
// pad unplugged, and the first of the releases at the end fails. No button is held, whose
// release the driver might pass on first.
static void heldatend(pad &p, run &r)
{
        int n = frame(p, {axis(0, -pushed), axis(1, -pushed)});
        waitread(r, n);
        unplug(p);
}

// As waitread, for a run that may end early: false, with the fault reported, if tarvik ended
// before it had read the records and waited again, or did neither.
static bool readon(run &r, long records)
{
        long want = r.base + records * recordsize;
        if (!waituntil([&] {
                    return over(r.tarvik) ||
                           (rchar(r.tarvik) >= want && blockedinread(r.tarvik, r.js));
            })) {
                fail("tarvik neither ended nor waited for the pad after " +
                     std::to_string(records) + " records");
                return false;
        }
        if (over(r.tarvik)) {
                fail("tarvik ended before it had read " + std::to_string(records) +
                     " records, with the pad still there");
                return false;
        }
        return true;
}

// Under strace, which makes the read after the stick up and button 0 return 0 bytes, as
// joydev's read does when a burst overruns its queue at the wrong moment. Then button 1, both
// buttons let go of, the stick left too, and the pad unplugged with the stick held up and left.
static void zeroread(pad &p, run &r)
{
        int n = frame(p, {axis(1, -pushed)});
        if (!readon(r, n))
                return;
        n += frame(p, {button(0, true)});
        if (!readon(r, n))
                return;
        n += frame(p, {button(1, true)});
        if (!readon(r, n))
                return;
        n += frame(p, {button(0, false), button(1, false)});
        n += frame(p, {axis(0, -pushed)});
        if (readon(r, n))
                unplug(p);
}

// Under strace, which makes the two reads after the stick up and button 0 return 0 bytes: tarvik
// ends by itself, the pad still there, and its keys are released as at any end of input.
static void zeroreads(pad &p, run &r)
{
        int n = frame(p, {axis(1, -pushed)});
        if (!readon(r, n))
                return;
        frame(p, {button(0, true)});
        if (!waituntil([&] { return over(r.tarvik); }))
                fail("tarvik read on after two reads of 0 in a row");
}

// The gamepads of -dpad: vmguest's Xbox 360 pad, whose D-pad is a hat, and PlayStation 3 pad,
// whose D-pad is four buttons; and a pad of a stick and a hat alone. Each is played through its
// own codes, not the test pad's numbers.
static const device stickandhat = {
    "tarvik test pad with a hat",
    {{ABS_X, 0, hidmax, 0, hidflat, hidcentre},
     {ABS_Y, 0, hidmax, 0, hidflat, hidcentre},
     {ABS_HAT0X, hatleft, hatright, 0, 0, 0},
     {ABS_HAT0Y, hatleft, hatright, 0, 0, 0}},
    {},
    BUS_USB,
};

// What joydev reports of a gamepad, as a reader of its own sees it beside tarvik: the maps
// (each number's evdev code), the initial-state records, and then every record of the play.
static int watchjoydev(const std::string &js)
{
        int fd = open(js.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        __u8 axes = 0, buttons = 0;
        __u8 axmap[ABS_CNT] = {};
        __u16 btnmap[KEY_MAX - BTN_MISC + 1] = {};
        if (fd < 0 || ioctl(fd, JSIOCGAXES, &axes) < 0 || ioctl(fd, JSIOCGAXMAP, axmap) < 0 ||
            ioctl(fd, JSIOCGBUTTONS, &buttons) < 0 || ioctl(fd, JSIOCGBTNMAP, btnmap) < 0) {
                syserror("cannot read the maps of " + js);
                if (fd >= 0)
                        close(fd);
                return -1;
        }
        std::string line = "joydev axes " + std::to_string(axes) + ":";
        for (int i = 0; i < axes; i++)
                line += ' ' + std::to_string(axmap[i]);
        reportf("%s", line.c_str());
        line = "joydev buttons " + std::to_string(buttons) + ":";
        for (int i = 0; i < buttons; i++)
                line += ' ' + std::to_string(btnmap[i]);
        reportf("%s", line.c_str());
        js_event ev;
        int initial = 0;
        while (read(fd, &ev, sizeof ev) == sizeof ev)
                initial += (ev.type & JS_EVENT_INIT) != 0;
        reportf("joydev initial %d", initial);
        return fd;
}

// The records the play brought, all queued by now: joydev queues them as the pad writes.
static void reportjoydev(int fd)
{
        js_event ev;
        while (read(fd, &ev, sizeof ev) == sizeof ev)
                reportf("joydev record %u %u %d", ev.type, ev.number, ev.value);
        close(fd);
}

// The Xbox 360 pad's hat: each direction, a swing over, a diagonal in one frame, the stick and
// the hat the same way in both orders, the triggers, a button; then unplugged with the hat
// right and a button held.
static void hatsession(pad &p, run &r)
{
        int watch = watchjoydev(p.js);
        int n = 0;
        n += frame(p, {absolute(ABS_HAT0Y, hatleft)});
        n += frame(p, {absolute(ABS_HAT0Y, 0)});
        n += frame(p, {absolute(ABS_HAT0Y, hatright)});
        n += frame(p, {absolute(ABS_HAT0Y, 0)});
        n += frame(p, {absolute(ABS_HAT0X, hatleft)});
        n += frame(p, {absolute(ABS_HAT0X, hatright)});
        n += frame(p, {absolute(ABS_HAT0X, 0)});
        n += frame(p, {absolute(ABS_HAT0X, hatleft), absolute(ABS_HAT0Y, hatleft)});
        n += frame(p, {absolute(ABS_HAT0X, 0), absolute(ABS_HAT0Y, 0)});
        n += frame(p, {absolute(ABS_X, -pushed)});
        n += frame(p, {absolute(ABS_HAT0X, hatleft)});
        n += frame(p, {absolute(ABS_X, 0)});
        n += frame(p, {absolute(ABS_HAT0X, 0)});
        n += frame(p, {absolute(ABS_HAT0Y, hatright)});
        n += frame(p, {absolute(ABS_Y, pushed)});
        n += frame(p, {absolute(ABS_HAT0Y, 0)});
        n += frame(p, {absolute(ABS_Y, 0)});
        n += frame(p, {absolute(ABS_Z, xpadtrigger), absolute(ABS_RZ, xpadtrigger)});
        n += frame(p, {absolute(ABS_Z, 0), absolute(ABS_RZ, 0)});
        n += frame(p, {key(BTN_A, true)});
        n += frame(p, {key(BTN_A, false)});
        n += frame(p, {absolute(ABS_HAT0X, hatright), key(BTN_B, true)});
        if (n >= queuesize)
                fail("the session is longer than the driver's queue");
        if (waitread(r, n) && watch >= 0)
                reportjoydev(watch);
        unplug(p);
}

// The hat alone beside a stick: at axes 2 and 3, so axis 2 on the status line is the hat's.
// Unplugged with the hat up.
static void stickhatsession(pad &p, run &r)
{
        int watch = watchjoydev(p.js);
        int n = 0;
        n += frame(p, {absolute(ABS_HAT0X, hatleft)});
        n += frame(p, {absolute(ABS_HAT0X, 0)});
        n += frame(p, {absolute(ABS_HAT0Y, hatleft)});
        n += frame(p, {absolute(ABS_HAT0Y, hatright)});
        n += frame(p, {absolute(ABS_HAT0Y, 0)});
        n += frame(p, {absolute(ABS_HAT0X, hatright)});
        n += frame(p, {absolute(ABS_X, hidmax)});
        n += frame(p, {absolute(ABS_HAT0X, 0)});
        n += frame(p, {absolute(ABS_X, hidcentre)});
        n += frame(p, {absolute(ABS_HAT0Y, hatleft)});
        if (waitread(r, n) && watch >= 0)
                reportjoydev(watch);
        unplug(p);
}

// The PlayStation 3 pad's D-pad buttons, numbered 13 to 16 after its thirteen others: each
// direction, a diagonal, the stick and the D-pad the same way in both orders, a D-pad button
// while the turbo button (1) is held, the buttons of its first numbers; then unplugged with
// the D-pad held left.
static void dpadbuttonsession(pad &p, run &r)
{
        int watch = watchjoydev(p.js);
        int n = 0;
        n += frame(p, {key(BTN_DPAD_UP, true)});
        n += frame(p, {key(BTN_DPAD_UP, false)});
        n += frame(p, {key(BTN_DPAD_DOWN, true)});
        n += frame(p, {key(BTN_DPAD_DOWN, false)});
        n += frame(p, {key(BTN_DPAD_LEFT, true)});
        n += frame(p, {key(BTN_DPAD_LEFT, false)});
        n += frame(p, {key(BTN_DPAD_RIGHT, true)});
        n += frame(p, {key(BTN_DPAD_RIGHT, false)});
        n += frame(p, {key(BTN_DPAD_UP, true), key(BTN_DPAD_LEFT, true)});
        n += frame(p, {key(BTN_DPAD_UP, false), key(BTN_DPAD_LEFT, false)});
        n += frame(p, {absolute(ABS_X, 0)});
        n += frame(p, {key(BTN_DPAD_LEFT, true)});
        n += frame(p, {absolute(ABS_X, hidcentre)});
        n += frame(p, {key(BTN_DPAD_LEFT, false)});
        n += frame(p, {key(BTN_DPAD_DOWN, true)});
        n += frame(p, {absolute(ABS_Y, hidmax)});
        n += frame(p, {key(BTN_DPAD_DOWN, false)});
        n += frame(p, {absolute(ABS_Y, hidcentre)});
        n += frame(p, {key(BTN_EAST, true)});
        n += frame(p, {key(BTN_DPAD_UP, true)});
        n += frame(p, {key(BTN_DPAD_UP, false)});
        n += frame(p, {key(BTN_EAST, false)});
        n += frame(p, {key(BTN_SOUTH, true)});
        n += frame(p, {key(BTN_SOUTH, false)});
        n += frame(p, {key(BTN_DPAD_LEFT, true)});
        if (waitread(r, n) && watch >= 0)
                reportjoydev(watch);
        unplug(p);
}

// The PlayStation 3 pad with its D-pad held up as tarvik starts. Its D-pad left, then while
// tarvik is stopped more than the driver's queue holds, the D-pad let go of left and pushed down
// at the end; tarvik continued, button 0 pressed and released, the D-pad let go of. The
// initial-state records, at the start and after the overflow, press no direction, and release
// the one let go of meanwhile.
static void dpadupheld(pad &p)
{
        frame(p, {key(BTN_DPAD_UP, true)});
}
static void dpadinitialsession(pad &p, run &r)
{
        long n = frame(p, {key(BTN_DPAD_LEFT, true)});
        if (!waitread(r, n))
                return;
        kill(r.tarvik, SIGSTOP);
        if (!waituntil([&] { return state(r.tarvik) == 'T'; })) {
                fail("tarvik did not stop");
                return;
        }
        for (int i = 0; i < overflowmoves; i++)
                frame(p, {absolute(ABS_X, i % 2 ? hidmax : 0)});
        frame(p, {absolute(ABS_X, hidcentre)});
        frame(p, {key(BTN_DPAD_LEFT, false), key(BTN_DPAD_DOWN, true)});
        kill(r.tarvik, SIGCONT);
        n += static_cast<long>(ps3pad.axes.size() + ps3pad.buttons.size());
        if (!waitread(r, n))
                return;
        n += frame(p, {key(BTN_SOUTH, true)});
        n += frame(p, {key(BTN_SOUTH, false)});
        n += frame(p, {key(BTN_DPAD_UP, false), key(BTN_DPAD_DOWN, false)});
        waitread(r, n);
        unplug(p);
}

// Every control of the Xbox 360 pad with keys of its own, the same frames on each output: the
// left trigger half-way (joydev's centre) and just past it, both triggers held across each
// other, the right stick's sides with a diagonal and a swing over, both sticks held at once, the
// hat's horizontal (keys of its own) and vertical (the D-pad's); then unplugged with the right
// stick down and the right trigger held, which tarvik releases in the order of the axes.
static int axesplay(pad &p)
{
        int n = 0;
        n += frame(p, {absolute(ABS_Z, xpadtrigger / 2)});
        n += frame(p, {absolute(ABS_Z, xpadtrigger / 2 + 1)});
        n += frame(p, {absolute(ABS_Z, xpadtrigger)});
        n += frame(p, {absolute(ABS_RZ, xpadtrigger)});
        n += frame(p, {absolute(ABS_Z, 0)});
        n += frame(p, {absolute(ABS_RZ, 0)});
        n += frame(p, {absolute(ABS_RX, pushed)});
        n += frame(p, {absolute(ABS_RY, -pushed)});
        n += frame(p, {absolute(ABS_RX, -pushed)});
        n += frame(p, {absolute(ABS_RX, 0), absolute(ABS_RY, 0)});
        n += frame(p, {absolute(ABS_X, -pushed)});
        n += frame(p, {absolute(ABS_RX, -pushed)});
        n += frame(p, {absolute(ABS_X, 0)});
        n += frame(p, {absolute(ABS_RX, 0)});
        n += frame(p, {absolute(ABS_HAT0X, hatleft)});
        n += frame(p, {absolute(ABS_HAT0Y, hatleft)});
        n += frame(p, {absolute(ABS_HAT0X, 0), absolute(ABS_HAT0Y, 0)});
        n += frame(p, {absolute(ABS_HAT0X, hatright)});
        n += frame(p, {absolute(ABS_HAT0X, 0)});
        n += frame(p, {absolute(ABS_RY, pushed), absolute(ABS_RZ, xpadtrigger)});
        if (n >= queuesize)
                fail("the session is longer than the driver's queue");
        return n;
}

// Over the relay, with a reader of the pad's own that reports what joydev made of the triggers.
static void axessession(pad &p, run &r)
{
        int watch = watchjoydev(p.js);
        int n = axesplay(p);
        if (waitread(r, n) && watch >= 0)
                reportjoydev(watch);
        unplug(p);
}

// With -uinput, and tarvik -show beside it on the same pad, DISPLAY pointing where the trap
// listens: its lines are reported as "show LINE", and any status but 0 as a fault.
static void axesshowsession(pad &p, run &r)
{
        std::string out = std::string("/tmp/show-") + casename;
        child show = spawn({vm::tarvikpath, "-show", "-device", p.js}, out, "", {"DISPLAY=:0"});
        if (!waituntil([&] { return over(show) || blockedinread(show.pid, p.js); }) || over(show)) {
                fail("tarvik -show never waited in a read of " + p.js);
                unplug(p);
                return;
        }
        long base = rchar(show.pid);
        int n = axesplay(p);
        waitread(r, n);
        if (!waituntil([&] {
                    return over(show) || (rchar(show.pid) >= base + n * recordsize &&
                                          blockedinread(show.pid, p.js));
            }))
                fail("tarvik -show did not read the whole session");
        unplug(p);
        if (finish(show) && show.status != 0)
                fail("tarvik -show ended with status " + std::to_string(show.status));
        for (const std::string &line : linesof(out))
                reportf("show %s", line.c_str());
}

// The PlayStation 3 pad's button 16, the D-pad's right, given a combination of its own: pressed
// and released under the D-pad's up, the D-pad's left between; then held when kill -9 comes, and
// the kernel releases its keys as it takes the keyboard away.
static constexpr int chordkeys = 2;
static void chordsession(pad &p, run &r)
{
        int n = 0;
        n += frame(p, {key(BTN_DPAD_UP, true)});
        n += frame(p, {key(BTN_DPAD_RIGHT, true)});
        n += frame(p, {key(BTN_DPAD_RIGHT, false)});
        n += frame(p, {key(BTN_DPAD_UP, false)});
        n += frame(p, {key(BTN_DPAD_LEFT, true)});
        n += frame(p, {key(BTN_DPAD_LEFT, false)});
        n += frame(p, {key(BTN_DPAD_RIGHT, true)});
        // The up and the left, each pressed and released, and the combination twice down, once up.
        long keys = 2 * 2 + 3 * chordkeys;
        if (!waitread(r, n) || !waitreader(r, keys * eventsperkey))
                return;
        kill(r.tarvik, SIGKILL);
        if (!waituntil([&] { return state(r.tarvik) == 'Z'; }))
                fail("tarvik did not end on SIGKILL");
}

// The mouse. Two axes pushed in one frame, the first all the way and the second half-way, held
// until the mouse's reader has had its reports (each at most eventsperreport events: an axis or
// two, with the wheels their notches too, and the SYN_REPORT), let back one after the other, the
// second first; at rest tarvik waits in its read again, not in a poll. Then the pad is unplugged
// at rest.
static constexpr int leastreport = 3; // a wheel step's: both resolutions and the SYN_REPORT
static void twoaxes(pad &p, run &r, int full, int fullvalue, int half, int halfvalue,
                    int eventsperreport)
{
        int n = frame(p, {axis(full, fullvalue), axis(half, halfvalue)});
        if (!waitrecords(r, n) || !waitmouse(r, vm::heldreports * eventsperreport))
                return;
        n += frame(p, {axis(half, 0)});
        if (!waitrecords(r, n))
                return;
        n += frame(p, {axis(full, 0)});
        waitread(r, n);
        unplug(p);
}

// The pointer full right and half up.
static void mousemotion(pad &p, run &r)
{
        twoaxes(p, r, 0, vm::fullpush, 1, -vm::halfpush, 3);
}

// The wheel up and down full up, the one across half left.
static void mousewheel(pad &p, run &r)
{
        twoaxes(p, r, 3, -vm::fullpush, 2, -vm::halfpush, 5);
}

// Each button pressed and released in turn: the mouse's five, the two steps of the wheel and the
// key; then the left and side buttons held and the pointer pushed down, and the pad unplugged
// once a few reports of the motion have come.
static constexpr long buttonevents = 2 * 2 * std::size(vm::mousebuttoncodes) + 2 * leastreport;
static constexpr long someframes = 10;
static void mousebuttons(pad &p, run &r)
{
        int n = 0;
        for (int b = 0; b <= vm::keybutton; b++) {
                n += frame(p, {button(b, true)});
                n += frame(p, {button(b, false)});
        }
        if (!waitread(r, n))
                return;
        for (int b : vm::unplugheld)
                n += frame(p, {button(b, true)});
        n += frame(p, {axis(1, vm::fullpush)});
        long held = 2 * static_cast<long>(std::size(vm::unplugheld));
        // A report of the pointer alone is two events.
        if (waitrecords(r, n) && waitmouse(r, buttonevents + held + someframes * 2))
                unplug(p);
}

// Button 1, the middle button, held and the wheel turning up when SIGTERM comes: tarvik releases
// it before it takes the mouse away.
static void mousesigterm(pad &p, run &r)
{
        int n = frame(p, {button(1, true)});
        n += frame(p, {axis(3, -vm::fullpush)});
        if (!waitrecords(r, n) || !waitmouse(r, 2 + someframes * leastreport))
                return;
        kill(r.tarvik, SIGTERM);
        if (!waituntil([&] { return state(r.tarvik) == 'Z'; }))
                fail("tarvik did not end on SIGTERM");
}

// Buttons 0 and 1, the left and the right button, held and the pointer pushed left when kill -9
// comes: the kernel releases both as it takes the mouse away.
static void mousekilled(pad &p, run &r)
{
        int n = frame(p, {button(0, true)});
        n += frame(p, {button(1, true)});
        n += frame(p, {axis(0, -vm::fullpush)});
        if (!waitrecords(r, n) || !waitmouse(r, 2 * 2 + someframes * 2))
                return;
        kill(r.tarvik, SIGKILL);
        if (!waituntil([&] { return state(r.tarvik) == 'Z'; }))
                fail("tarvik did not end on SIGKILL");
}

// Each case's play and the pad it plays on, by the case's name: the test pad, or a gamepad
// with a D-pad; and what the pad holds as tarvik starts, if anything.
struct play {
        const char *name;
        void (*session)(pad &, run &);
        const device *shape = &testpad;
        void (*held)(pad &) = nullptr;
};
static const play plays[] = {
    {"session", session},
    {"session_xtest", session},
    {"unplug", unplugheld},
    {"overflow", overflow},
    {"uinput_session", session},
    {"uinput_codes", session},
    {"uinput_unplug", unplugheld},
    {"uinput_sigterm", sigterm},
    {"uinput_kill", killed},
    {"uinput_repeat", repeat},
    {"uinput_names_us", typenames},
    {"uinput_names_de", typenames},
    {"uinput_eio", faulted},
    {"uinput_eintr", faulted},
    {"uinput_eio_release", heldatend},
    {"uinput_short_write", faulted},
    {"uinput_eio_verbose", faulted},
    {"uinput_zero_read", zeroread},
    {"uinput_zero_reads", zeroreads},
    {"dpad_xbox", hatsession, &xboxpad},
    {"dpad_xbox_uinput", hatsession, &xboxpad},
    {"dpad_hat", stickhatsession, &stickandhat},
    {"dpad_buttons", dpadbuttonsession, &ps3pad},
    {"dpad_buttons_initial", dpadinitialsession, &ps3pad, dpadupheld},
    {"dpad_none", session},
    {"axes_xbox", axessession, &xboxpad},
    {"axes_xbox_uinput", axesshowsession, &xboxpad},
    {"chord_ps3", chordsession, &ps3pad},
    {"mouse_motion", mousemotion},
    {"mouse_wheel", mousewheel},
    {"mouse_buttons", mousebuttons},
    {"mouse_sigterm", mousesigterm},
    {"mouse_kill", mousekilled},
};
static_assert(std::size(plays) == vm::ncases);

static const play *playof(const char *name)
{
        for (const play &p : plays) {
                if (strcmp(p.name, name) == 0)
                        return &p;
        }
        return nullptr;
}

// The benchmark: tarvik -uinput against the bare client, which reads each record with a read
// of its own and types through tarvik's own key sender, both fed the same records through a
// FIFO while a reader drains the keyboard's event node. Only figures: nothing here can fail a
// test on a number, only on a run that went wrong.
static constexpr int benchrecords = 5000; // some 1 s a run under TCG
static constexpr int benchrounds = 7;
static const char benchfeed[] = "/tmp/feed";
static const char bareclientpath[] = "/bin/bareclient";

// What a drain of the event node counted: presses and releases, and SYN_DROPPED, the mark of
// a reader that fell behind (evdev then drops events rather than stall the writer).
struct drained {
        long keys;
        long drops;
};

[[noreturn]] static void drain(int fd, int out)
{
        static input_event ev[readerbatch];
        drained d = {};
        for (;;) {
                ssize_t n = read(fd, ev, sizeof ev);
                if (n < 0 && errno == EINTR)
                        continue;
                if (n <= 0)
                        break;
                for (size_t i = 0; i < n / sizeof *ev; i++) {
                        d.keys += ev[i].type == EV_KEY && ev[i].value != 2;
                        d.drops += ev[i].type == EV_SYN && ev[i].code == SYN_DROPPED;
                }
        }
        (void)!write(out, &d, sizeof d);
        _exit(0);
}

// One run of a program on the feed: the seconds from the first record written to its end, and
// its own time on the CPU, which leaves out the reader's and the feed's share of the VM's one.
struct measured {
        double seconds;
        double cpu;
        drained d;
};

static bool benchrun(std::vector<std::string> words, const std::string &records, measured &m)
{
        unlink(benchfeed);
        if (mkfifo(benchfeed, 0600) != 0) {
                reportf("error cannot make %s: %s", benchfeed, strerror(errno));
                return false;
        }
        std::vector<char *> argv;
        for (std::string &w : words)
                argv.push_back(w.data());
        argv.push_back(nullptr);
        char home[] = "HOME=/";
        char *envp[] = {home, nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp);
        posix_spawn_file_actions_destroy(&fa);
        if (spawned != 0) {
                reportf("error cannot start %s", argv[0]);
                return false;
        }
        // Its keyboard made, it waits for the FIFO's writer: the drain can begin.
        std::string node;
        int fd = -1, counts[2] = {-1, -1};
        if (!waituntil([&] {
                    return state(pid) == 'Z' || (blockedinopen(pid) && !keyboards().empty());
            }) ||
            state(pid) == 'Z' || (fd = openkeyboard(node)) < 0 || pipe2(counts, O_CLOEXEC) != 0) {
                reportf("error %s made no keyboard to drain", argv[0]);
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                return false;
        }
        // The drain runs first too: one that the scheduler lets fall behind loses a varying
        // share of the events, and the program's cost of waking it varies with that.
        pid_t drainer = fork();
        if (drainer == 0) {
                if (!runfirst())
                        reportf("error the drain cannot run first: %s", strerror(errno));
                drain(fd, counts[1]);
        }
        close(fd);
        close(counts[1]);
        waituntil([&] { return blockedinread(drainer, node); });

        double started = now();
        int feed = open(benchfeed, O_WRONLY | O_CLOEXEC);
        bool fed =
            feed >= 0 && writeall(feed, records.data(), static_cast<ssize_t>(records.size()));
        if (feed >= 0)
                close(feed);
        int wstatus = 0;
        rusage usage = {};
        wait4(pid, &wstatus, 0, &usage);
        m.seconds = now() - started;
        m.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;

        int status = -1;
        bool drainended = waituntil([&] { return ended(drainer, status); });
        if (!drainended) {
                kill(drainer, SIGKILL);
                waitpid(drainer, nullptr, 0);
        }
        drained &d = m.d;
        d = {-1, -1};
        bool counted = read(counts[0], &d, sizeof d) == sizeof d;
        close(counts[0]);
        if (!fed || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0 || !drainended || !counted) {
                reportf("error %s: fed %s, wait status %#x, drain %s", argv[0],
                        fed ? "all" : "not all", wstatus,
                        drainended ? "ended" : "never saw the keyboard go");
                return false;
        }
        if (d.drops == 0 && d.keys != benchrecords) {
                reportf("error %s: %ld key events reached the event node, not %d", argv[0], d.keys,
                        benchrecords);
                return false;
        }
        return true;
}

static double median(std::vector<double> v)
{
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
}

static void bench()
{
        std::string records;
        for (int i = 0; i < benchrecords; i++) {
                // Button 0 pressed, released, pressed ...: each record one key event.
                char r[recordsize] = {0, 0, 0, 0, static_cast<char>(i % 2 == 0), 0, 1, 0};
                records.append(r, sizeof r);
        }
        std::vector<std::string> tarvik = {vm::tarvikpath, "-uinput", "-device", benchfeed};
        std::vector<std::string> bare = {bareclientpath, "-uinput", benchfeed};
        std::vector<double> t, b, ratios, tcpu, bcpu, cpuratios;
        double began = now();
        for (int round = 0; round < benchrounds; round++) {
                measured tm, bm;
                // Alternated, so that neither has the warmer caches every time.
                bool ok = round % 2 == 0
                              ? benchrun(tarvik, records, tm) && benchrun(bare, records, bm)
                              : benchrun(bare, records, bm) && benchrun(tarvik, records, tm);
                if (!ok)
                        return;
                t.push_back(tm.seconds);
                b.push_back(bm.seconds);
                ratios.push_back(tm.seconds / bm.seconds);
                tcpu.push_back(tm.cpu);
                bcpu.push_back(bm.cpu);
                cpuratios.push_back(tm.cpu / bm.cpu);
                reportf("round %d: tarvik %.0f events/s, %.1f us CPU each (the reader got %ld, "
                        "%ld drops), bare %.0f events/s, %.1f us (%ld, %ld drops), ratio %.3f",
                        round + 1, benchrecords / tm.seconds, tm.cpu / benchrecords * 1e6,
                        tm.d.keys, tm.d.drops, benchrecords / bm.seconds,
                        bm.cpu / benchrecords * 1e6, bm.d.keys, bm.d.drops,
                        tm.seconds / bm.seconds);
        }
        reportf("-uinput throughput, %d events, median of %d rounds: tarvik %.0f events/s, "
                "bare %.0f events/s, ratio %.3f (target <= 1.05)",
                benchrecords, benchrounds, benchrecords / median(t), benchrecords / median(b),
                median(ratios));
        reportf("-uinput CPU of the program alone, median of %d rounds: tarvik %.1f us an "
                "event, bare %.1f us, ratio %.3f",
                benchrounds, median(tcpu) / benchrecords * 1e6, median(bcpu) / benchrecords * 1e6,
                median(cpuratios));
        reportf("took %.1f s of the VM's clock", now() - began);
}

// The mouse's rows: tarvik -uinput with the pointer on the stick, fed through the FIFO, and its
// mouse read here, the time stamps of its events on the same clock as this process's. tarvik's
// own CPU time while a full push moves the pointer, a report a tick; the time from the write of
// the record that pushes the stick from rest to the kernel's time stamp of the first report;
// and, centred, its context switches while idle. Only figures, as the rows above.
static constexpr int mousebench_s = 2;
static constexpr int mouselatencies = 50;
static constexpr int mouseidle_s = 2;

static double oncpu_s(pid_t pid)
{
        return atof(proc(pid, "schedstat").c_str()) / 1e9;
}

static long contextswitches(pid_t pid)
{
        long total = 0;
        for (const char *field : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
                std::string status = proc(pid, "status");
                size_t at = status.find(field);
                if (at != std::string::npos)
                        total += atol(status.c_str() + at + strlen(field));
        }
        return total;
}

// The next event of the mouse within ms, or false.
static bool nextevent(int fd, input_event &ev, int ms)
{
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0 && read(fd, &ev, sizeof ev) == sizeof ev;
}

static void mousebench()
{
        unlink(benchfeed);
        if (mkfifo(benchfeed, 0600) != 0) {
                reportf("error cannot make %s: %s", benchfeed, strerror(errno));
                return;
        }
        child t = spawn({vm::tarvikpath, "-uinput", "-device", benchfeed, "-pointer", "0", "1"},
                        "/dev/null");
        std::string node;
        int fd = -1, feed = -1;
        if (t.pid < 0 ||
            !waituntil([&] { return over(t) || proc(t.pid, "wchan") == "wait_for_partner"; }) ||
            t.done || (fd = openkeyboard(node, mousename)) < 0) {
                reportf("error tarvik -uinput -pointer made no mouse to read");
                finish(t, SIGKILL);
                return;
        }
        int monotonic = CLOCK_MONOTONIC;
        if (ioctl(fd, EVIOCSCLOCKID, &monotonic) != 0 ||
            (feed = open(benchfeed, O_WRONLY | O_CLOEXEC)) < 0 ||
            !waituntil([&] { return blockedinread(t.pid, benchfeed); })) {
                reportf("error cannot feed tarvik -uinput -pointer and read its mouse");
                close(fd);
                if (feed >= 0)
                        close(feed);
                finish(t, SIGKILL);
                return;
        }
        // Back at rest: tarvik waits in its read again, and what it sent before is read.
        auto centre = [&] {
                std::string r = jsrecord(0, 0, JS_EVENT_AXIS, 0);
                writeall(feed, r.data(), static_cast<ssize_t>(r.size()));
                waituntil([&] { return blockedinread(t.pid, benchfeed); });
                input_event ev;
                while (nextevent(fd, ev, 0))
                        ;
        };
        std::string push = jsrecord(0, 32767, JS_EVENT_AXIS, 0);
        double cpu0 = oncpu_s(t.pid), t0 = now();
        writeall(feed, push.data(), static_cast<ssize_t>(push.size()));
        long reports = 0;
        input_event ev;
        while (now() - t0 < mousebench_s && nextevent(fd, ev, 1000))
                reports += ev.type == EV_SYN;
        double cpu = oncpu_s(t.pid) - cpu0, span = now() - t0;
        centre();
        reportf("mouse -uinput, a full push for %d s of the VM's clock: tarvik's CPU %.1f ms a "
                "second of motion, %.1f us a report; %ld reports read, %.1f a second (the steady "
                "rate 250)",
                mousebench_s, cpu / span * 1e3, cpu / static_cast<double>(reports) * 1e6, reports,
                static_cast<double>(reports) / span);

        std::vector<double> latency;
        for (int i = 0; i < mouselatencies; i++) {
                std::string r = jsrecord(0, i % 2 ? -32767 : 32767, JS_EVENT_AXIS, 0);
                double sent = now();
                writeall(feed, r.data(), static_cast<ssize_t>(r.size()));
                if (nextevent(fd, ev, 1000))
                        latency.push_back(static_cast<double>(ev.input_event_sec) +
                                          static_cast<double>(ev.input_event_usec) / 1e6 - sent);
                centre();
        }
        std::sort(latency.begin(), latency.end());
        if (!latency.empty())
                reportf("mouse -uinput, %zu of %d pushes from rest: the record's write to the "
                        "first report's time stamp, p50 %.0f us, p90 %.0f us, in the VM under TCG",
                        latency.size(), mouselatencies, latency[latency.size() / 2] * 1e6,
                        latency[latency.size() * 9 / 10] * 1e6);

        double idlecpu = oncpu_s(t.pid);
        long idleswitches = contextswitches(t.pid);
        usleep(mouseidle_s * 1000000); // the time measured, not a wait for anything
        reportf("mouse -uinput, idle for %d s centred after the pushes: cpu %.6f s, %ld context "
                "switches",
                mouseidle_s, oncpu_s(t.pid) - idlecpu, contextswitches(t.pid) - idleswitches);
        close(feed);
        close(fd);
        if (!finish(t) || t.status != 0)
                reportf("error tarvik -uinput -pointer ended with status %d", t.status);
}

// The bursts' boot. This process, the pad's writer, runs on the first CPU; tarvik -uinput and a
// plain reader of the pad, which reads one record at a time as tarvik does and counts the reads
// that bring 0 bytes, on the second. Each burst is one write of the stick pushed left and right
// in turn, ending at the centre; once tarvik and the plain reader wait again, the next. Then
// the key of a button, pressed and released, which the keyboard must hold and then not, and the
// pad unplugged. What tarvik ran through, what the keyboard held and what the plain reader
// counted are reported.
static bool oncpu(pid_t pid, int cpu)
{
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        return sched_setaffinity(pid, sizeof set, &set) == 0;
}

[[noreturn]] static void plainreader(int fd)
{
        long reads = 0, zeros = 0;
        js_event ev;
        for (;;) {
                ssize_t n = read(fd, &ev, sizeof ev);
                if (n < 0 && errno == EINTR)
                        continue;
                if (n < 0)
                        break;
                reads++;
                zeros += n == 0;
        }
        reportf("plain %ld %ld %s", zeros, reads, strerrorname_np(errno));
        _exit(0);
}

// Waits until tarvik has read at least the bytes given and waits in its read again; false if it
// ended or did neither.
static bool caughtup(run &r, long bytes)
{
        return waituntil([&] {
                       return over(r.tarvik) ||
                              (rchar(r.tarvik) >= bytes && blockedinread(r.tarvik, r.js));
               }) &&
               !over(r.tarvik);
}

static void burstplay(pad &p, run &r, int keyboard, pid_t plain)
{
        std::vector<input_event> burst;
        for (int i = 0; i <= vm::burstrecords; i++) {
                input_event ev = {};
                ev.type = EV_ABS;
                ev.code = ABS_X;
                ev.value = i == vm::burstrecords ? 0 : i % 2 ? pushed : -pushed;
                burst.push_back(ev);
                input_event syn = {};
                syn.type = EV_SYN;
                syn.code = SYN_REPORT;
                burst.push_back(syn);
        }
        auto bytes = static_cast<ssize_t>(burst.size() * sizeof(input_event));
        int through = 0, keptdown = 0;
        double began = now();
        for (int b = 0; b < vm::bursts; b++) {
                if (!writeall(p.fd, reinterpret_cast<const char *>(burst.data()), bytes)) {
                        syserror("cannot write a burst to the pad");
                        return;
                }
                bool ran = caughtup(r, 0);
                if (!waituntil([&] { return blockedinread(plain, r.js); }))
                        fail("the plain reader did not wait for the pad again");
                if (!ran)
                        break;
                through++;
                // A key the driver's dropped records left down; tarvik holds what it was told.
                std::string held;
                if (keysheld(keyboard, held) && !held.empty())
                        keptdown++;
        }
        reportf("bursts %d %d %d %.1f", through, vm::bursts, keptdown, now() - began);
        if (through < vm::bursts) {
                fail("tarvik ended during burst " + std::to_string(through + 1) + " of " +
                     std::to_string(vm::bursts) + ", the pad still there");
                return;
        }
        for (bool down : {true, false}) {
                long read = rchar(r.tarvik);
                frame(p, {button(vm::burstbutton, down)});
                std::string held;
                if (!caughtup(r, read + recordsize) || !keysheld(keyboard, held)) {
                        fail("tarvik did not type the key of a button after the bursts");
                        return;
                }
                reportf("later %s%s", down ? "pressed" : "released", held.c_str());
        }
}

static void bursts()
{
        casename = vm::burstcase.name;
        prefix = std::string(vm::marker) + " case " + casename;
        reportf("start");
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        reportf("info %ld CPUs", cpus);
        if (cpus < vm::burstcpus || !oncpu(0, 0)) {
                fail("the bursts need " + std::to_string(vm::burstcpus) + " CPUs to run on");
                return;
        }
        pad p;
        run r;
        pid_t plain = -1;
        int keyboard = -1;
        r.trap = starttrap();
        if (r.trap > 0 && makepad(p)) {
                r.js = p.js;
                int fd = -1;
                if (starttarvik(r, vm::burstcase) && oncpu(r.tarvik, 1) &&
                    (keyboard = openkeyboard(r.node)) >= 0 &&
                    (fd = open(r.js.c_str(), O_RDONLY | O_CLOEXEC)) >= 0) {
                        plain = fork();
                        if (plain == 0) {
                                close(p.fd);
                                if (!oncpu(0, 1))
                                        syserror("the plain reader cannot run on the second CPU");
                                plainreader(fd);
                        }
                        close(fd);
                        if (plain > 0 && waituntil([&] { return blockedinread(plain, r.js); }))
                                burstplay(p, r, keyboard, plain);
                        else
                                fail("the plain reader never waited in a read of " + r.js);
                } else {
                        syserror("cannot start tarvik, its keyboard and a reader on two CPUs");
                }
        }
        unplug(p);
        if (keyboard >= 0)
                close(keyboard);
        int status = -1;
        if (r.tarvik > 0) {
                if (!waituntil([&] { return ended(r.tarvik, status); })) {
                        fail("tarvik did not end once the pad had gone");
                        kill(r.tarvik, SIGKILL);
                        waitpid(r.tarvik, nullptr, 0);
                }
                reportf("status %d", status);
        }
        int plainstatus;
        if (plain > 0 && !waituntil([&] { return ended(plain, plainstatus); })) {
                fail("the plain reader did not see the pad go");
                kill(plain, SIGKILL);
                waitpid(plain, nullptr, 0);
        }
        stoptrap(r);
}

int main()
{
        waitlimit_ms = driverwait_ms;
        if (readfile("/proc/cmdline").find(vm::burstsboot) != std::string::npos) {
                bursts();
                printf("%s end\n", vm::marker);
                fflush(stdout);
                return 0;
        }
        for (int c = 0; c < vm::ncases; c++) {
                const vm::padcase &pc = vm::cases[c];
                bool x = pc.out != vm::output::uinput;
                casename = pc.name;
                prefix = std::string(vm::marker) + " case " + casename;
                reportf("start");
                const play *play = playof(pc.name);
                pad p;
                run r;
                // The relay or the trap first, so that no child holds a copy of the pad's
                // descriptor.
                if (x)
                        r.relay = startrelay(vm::portname(c));
                else
                        r.trap = starttrap();
                if (!play)
                        fail("the VM has no play for this case");
                else if ((x ? r.relay : r.trap) > 0 && makepad(p, *play->shape)) {
                        r.js = p.js;
                        reportf("info pad %s", p.js.c_str());
                        if (play->held)
                                play->held(p);
                        if (starttarvik(r, pc) && (x || startreader(r, p, pc)))
                                play->session(p, r);
                }
                unplug(p);
                int status = -1;
                // strace ends with its tracee's status, or by its signal.
                pid_t child = r.tracer > 0 ? r.tracer : r.tarvik;
                if (child > 0) {
                        // A stopped tarvik would never see its device go.
                        if (r.tarvik > 0)
                                kill(r.tarvik, SIGCONT);
                        if (!waituntil([&] { return ended(child, status); })) {
                                fail("tarvik did not end once the pad had gone");
                                kill(child, SIGKILL);
                                if (r.tarvik > 0)
                                        kill(r.tarvik, SIGKILL);
                                waitpid(child, nullptr, 0);
                        }
                        reportf("status %d", status);
                }
                if (r.tracer > 0)
                        reporttraced();
                stoptrap(r);
                // Every request of tarvik's has reached the server once it has ended: it waits
                // for a reply to the last of them before it closes the display.
                if (r.relay > 0) {
                        kill(r.relay, SIGKILL);
                        waitpid(r.relay, nullptr, 0);
                }
                // The keyboard goes with tarvik, and the reader sees it go.
                int readerstatus;
                if (r.reader > 0 && !waituntil([&] { return ended(r.reader, readerstatus); })) {
                        fail("the reader did not see the keyboard go");
                        kill(r.reader, SIGKILL);
                        waitpid(r.reader, nullptr, 0);
                }
                if (r.mousereader > 0 &&
                    !waituntil([&] { return ended(r.mousereader, readerstatus); })) {
                        fail("the reader did not see the mouse go");
                        kill(r.mousereader, SIGKILL);
                        waitpid(r.mousereader, nullptr, 0);
                }
        }
        casename = "-";
        prefix = std::string(vm::marker) + " bench";
        bench();
        mousebench();
        printf("%s end\n", vm::marker);
        fflush(stdout);
        return 0;
}
