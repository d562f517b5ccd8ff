// SPDX-License-Identifier: MIT
// bench: measures tarvik against bareclient, the floor of the X requests each key event
// needs, on the X server named by DISPLAY, and prints one line per figure beside its target;
// then what the pad as a mouse costs through XTEST. Run it through tools/bench, which builds it
// and starts a server of its own.
#include <X11/Xlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

static constexpr int rounds = 7;
// Two runs of tarvik that differ by a comparison or a lookup a record: more rounds, for a
// steadier median.
static constexpr int closerounds = 21;
static constexpr int startups = 41;
static constexpr int latencysamples = 1000;
static constexpr int latencygap_ms = 2;
static constexpr int idle_s = 2;
static constexpr int recordsize = 8;
static constexpr int pipebytes = 1 << 20; // Linux's largest pipe for an unprivileged user
static constexpr int16_t pushed = 900;    // the stick past its dead zone
static constexpr int16_t full = 32767;    // a trigger pressed all the way, a hat pushed
static constexpr int padaxes = 8;         // an Xbox pad's: two sticks, two triggers, the hat
static constexpr long us_per_s = 1000000;
static constexpr double ms_per_s = 1e3;
// The mouse: a full push held this long, at a speed of one count a report so that the pointer
// stays on the 640 pixels of tools/bench's screen; the pushes of the latency's samples.
static constexpr int motion_s = 2;
static constexpr const char *motionspeed = "250";
static constexpr int motionstartx = 50, motionstarty = 240;
static constexpr int motionsamples = 200;

static std::string tmp;

static double now()
{
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
}

static double median(std::vector<double> v)
{
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
}

static double percentile(std::vector<double> v, double p)
{
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// Starts a program with standard input from in and standard output to out (-1: /dev/null).
static pid_t spawn(std::vector<std::string> words, int in = -1, int out = -1)
{
        std::vector<char *> argv;
        for (std::string &w : words)
                argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (in >= 0)
                posix_spawn_file_actions_adddup2(&fa, in, STDIN_FILENO);
        else
                posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (out >= 0)
                posix_spawn_file_actions_adddup2(&fa, out, STDOUT_FILENO);
        else
                posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
                fprintf(stderr, "bench: cannot start %s\n", argv[0]);
                exit(1);
        }
        posix_spawn_file_actions_destroy(&fa);
        return pid;
}

// Waits for pid to end; with cpu, the seconds it spent on a CPU, in user and system time.
static int finish(pid_t pid, double *cpu = nullptr)
{
        int status = 0;
        rusage usage = {};
        wait4(pid, &status, 0, &usage);
        if (cpu)
                *cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / double(us_per_s);
        return status;
}

static std::string readall(int fd)
{
        std::string text;
        char buf[65536];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
                text.append(buf, n);
        return text;
}

// The recording window, started and ready; stop() returns what it printed.
struct recorder {
        pid_t pid;
        int in;
        int out;
};

static recorder startrecorder(const char *option)
{
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC))
                exit(1);
        // Room for all it prints while nobody reads: a recorder that blocks on a full pipe
        // stamps its keys late.
        fcntl(out[1], F_SETPIPE_SZ, pipebytes);
        recorder r = {spawn({KEYRECORDER_PATH, option}, in[0], out[1]), in[1], out[0]};
        close(in[0]);
        close(out[1]);
        for (char c; read(r.out, &c, 1) == 1 && c != '\n';)
                ;
        return r;
}

static std::string stop(recorder &r)
{
        close(r.in);
        std::string text = readall(r.out);
        close(r.out);
        finish(r.pid);
        return text;
}

// n records that each type one key event: button 0 pressed, released, pressed...
static std::string records(long n)
{
        std::string bytes;
        for (long i = 0; i < n; i++) {
                char r[recordsize] = {0, 0, 0, 0, char(i % 2 == 0), 0, 1, 0};
                bytes.append(r, sizeof r);
        }
        return bytes;
}

// n records of the stick that each type one key event: right, centre, right...
static std::string stickrecords(long n)
{
        std::string bytes;
        for (long i = 0; i < n; i++) {
                int16_t v = i % 2 == 0 ? pushed : 0;
                char r[recordsize] = {0, 0, 0, 0, char(v & 0xff), char(v >> 8), 2, 0};
                bytes.append(r, sizeof r);
        }
        return bytes;
}

// n records of the eight axes of an Xbox-shaped pad, a frame of one record an axis: every axis
// pushed (the sticks past the dead zone, the triggers from rest to full, the hat to one side),
// then every axis back. Each record crosses its axis's dead zone once: with every axis given
// keys, each types one key event; without -axis only those of axes 0 and 1 do.
static std::string padrecords(long n)
{
        std::string bytes;
        for (long i = 0; i < n; i++) {
                int axis = i % padaxes;
                bool out = i / padaxes % 2 == 0;
                bool trigger = axis == 2 || axis == 5;
                bool hat = axis >= 6;
                int16_t v = trigger ? (out ? full : -full) : !out ? 0 : hat ? full : pushed;
                char r[recordsize] = {0, 0, 0, 0, char(v & 0xff), char(v >> 8), 2, char(axis)};
                bytes.append(r, sizeof r);
        }
        return bytes;
}

// n records of axis 2 that type no key and change the status line: the value alternates.
static std::string axis2records(long n)
{
        std::string bytes;
        for (long i = 0; i < n; i++) {
                int16_t v = i % 2 == 0 ? pushed : -pushed;
                char r[recordsize] = {0, 0, 0, 0, char(v & 0xff), char(v >> 8), 2, 2};
                bytes.append(r, sizeof r);
        }
        return bytes;
}

static std::string writefile(const std::string &name, const std::string &bytes)
{
        std::string path = tmp + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
}

static std::string procfile(pid_t pid, const char *name)
{
        std::ifstream f("/proc/" + std::to_string(pid) + "/" + name);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
}

// Waits until pid sleeps in a read of an empty pipe.
static void awaitread(pid_t pid)
{
        while (!procfile(pid, "wchan").ends_with("pipe_read"))
                poll(nullptr, 0, 1);
}

static long peakkb(pid_t pid)
{
        std::string status = procfile(pid, "status");
        size_t at = status.find("VmHWM:");
        return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// Time on a CPU so far, from the scheduler's own count in nanoseconds.
static double cpuseconds(pid_t pid)
{
        return atof(procfile(pid, "schedstat").c_str()) / 1e9;
}

// tarvik reading a fresh pipe; returns its pid and the pipe's writing end in fd.
static pid_t tarvikonpipe(int &fd, const std::string &name, bool xtest = false)
{
        std::string fifo = tmp + "/" + name;
        mkfifo(fifo.c_str(), 0600);
        std::vector<std::string> words = {TARVIK_PATH, "-device", fifo};
        if (xtest)
                words.push_back("-xtest");
        pid_t pid = spawn(words);
        fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        return pid;
}

static void writeall(int fd, const std::string &bytes)
{
        for (size_t at = 0; at < bytes.size();) {
                ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
                if (n <= 0)
                        exit(1);
                at += n;
        }
}

// One record of an axis.
static std::string axisrecord(int axis, int16_t value)
{
        char r[recordsize] = {0, 0, 0, 0, char(value & 0xff), char(value >> 8), 2, char(axis)};
        return std::string(r, sizeof r);
}

// The context switches of a process so far, voluntary and not.
static long switches(pid_t pid)
{
        std::istringstream lines(procfile(pid, "status"));
        long total = 0;
        for (std::string line; std::getline(lines, line);) {
                if (line.starts_with("voluntary_ctxt_switches:") ||
                    line.starts_with("nonvoluntary_ctxt_switches:"))
                        total += atol(line.c_str() + line.find(':') + 1);
        }
        return total;
}

// A client of the bench's own that sees the pointer's motion on the root window, the pointer put
// where the motion starts.
struct pointerwatch {
        Display *d;
        Window root;
};
static pointerwatch watchpointer()
{
        pointerwatch w;
        w.d = XOpenDisplay(nullptr);
        if (!w.d) {
                fprintf(stderr, "bench: cannot open the display\n");
                exit(1);
        }
        w.root = DefaultRootWindow(w.d);
        XSelectInput(w.d, w.root, PointerMotionMask);
        XWarpPointer(w.d, None, w.root, 0, 0, 0, 0, motionstartx, motionstarty);
        XSync(w.d, True);
        return w;
}
// Waits up to ms for the next MotionNotify; its arrival on the bench's clock, or -1.
static double nextmotion(pointerwatch &w, int ms)
{
        pollfd p = {ConnectionNumber(w.d), POLLIN, 0};
        for (;;) {
                while (XPending(w.d)) {
                        XEvent ev;
                        XNextEvent(w.d, &ev);
                        if (ev.type == MotionNotify)
                                return now();
                }
                if (poll(&p, 1, ms) <= 0)
                        return -1;
        }
}
// The MotionNotify events that have come, dropped.
static long dropmotions(pointerwatch &w)
{
        XSync(w.d, False);
        long n = 0;
        while (XPending(w.d)) {
                XEvent ev;
                XNextEvent(w.d, &ev);
                n += ev.type == MotionNotify;
        }
        return n;
}

// The floor of a report's cost: a child that does nothing but wait in a poll of a pipe and a
// timer of tarvik's period and read the timer, for as many ticks as a push of motion_s brings.
// Its CPU time a tick, in seconds.
static double tickfloor()
{
        int out[2], idle[2];
        if (pipe2(out, O_CLOEXEC) || pipe2(idle, O_CLOEXEC))
                exit(1);
        pid_t pid = fork();
        if (pid == 0) {
                int t = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
                itimerspec period = {};
                period.it_interval.tv_nsec = period.it_value.tv_nsec = 1000000000 / 250;
                timerfd_settime(t, 0, &period, nullptr);
                double before = cpuseconds(getpid());
                for (int ticks = 0; ticks < motion_s * 250;) {
                        pollfd fds[] = {{idle[0], POLLIN, 0}, {t, POLLIN, 0}};
                        uint64_t n;
                        if (poll(fds, 2, -1) > 0 && read(t, &n, sizeof n) > 0)
                                ticks++;
                }
                double each = (cpuseconds(getpid()) - before) / (motion_s * 250);
                (void)!write(out[1], &each, sizeof each);
                _exit(0);
        }
        close(out[1]);
        double each = -1;
        (void)!read(out[0], &each, sizeof each);
        close(out[0]);
        close(idle[0]);
        close(idle[1]);
        finish(pid);
        return each;
}

// The pad as a mouse through XTEST: tarvik's CPU time while a full push moves the pointer, a
// report a tick; the time from the record that pushes the stick from rest to the root window's
// first MotionNotify; and, centred again, the idle figure with the mouse on the command line.
static void mouse()
{
        pointerwatch w = watchpointer();
        std::string fifo = tmp + "/mouse";
        mkfifo(fifo.c_str(), 0600);
        pid_t pid = spawn({TARVIK_PATH, "-xtest", "-device", fifo, "-pointer", "0", "1", "-wheel",
                           "3", "4", "-button", "0", "BTN_LEFT", "-speed", motionspeed});
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        awaitread(pid);

        double cpu0 = cpuseconds(pid), t0 = now();
        writeall(fd, axisrecord(0, full));
        poll(nullptr, 0, motion_s * 1000);
        writeall(fd, axisrecord(0, 0));
        double cpu = cpuseconds(pid) - cpu0, t = now() - t0;
        awaitread(pid);
        long motions = dropmotions(w);
        printf("mouse -xtest, a full push for %d s: tarvik's CPU %.2f ms a second of motion, %.1f "
               "us a report; the root window saw %ld motions, %.1f a second (the steady rate "
               "250); a bare wait in a poll for a timer of the same period, %.1f us a tick\n",
               motion_s, cpu / t * ms_per_s, cpu / static_cast<double>(motions) * us_per_s, motions,
               static_cast<double>(motions) / t, tickfloor() * us_per_s);

        // Pushed right and left in turn, so that the pointer stays on the screen.
        std::vector<double> latency;
        for (int i = 0; i < motionsamples; i++) {
                double sent = now();
                writeall(fd, axisrecord(0, i % 2 ? -full : full));
                double arrived = nextmotion(w, 1000);
                writeall(fd, axisrecord(0, 0));
                awaitread(pid);
                dropmotions(w);
                if (arrived >= 0)
                        latency.push_back(arrived - sent);
        }
        printf("mouse -xtest, %zu of %d pushes from rest: the record to the root window's first "
               "MotionNotify p50 %.0f us, p99 %.0f us\n",
               latency.size(), motionsamples, percentile(latency, 0.5) * 1e6,
               percentile(latency, 0.99) * 1e6);

        // Centred after the pushes: nothing is to wake it.
        double idlecpu = cpuseconds(pid);
        long idleswitches = switches(pid);
        poll(nullptr, 0, idle_s * 1000);
        printf("mouse -xtest, idle for %d s centred after a push: cpu %.6f s, %ld context "
               "switches (target 0 and 0)\n",
               idle_s, cpuseconds(pid) - idlecpu, switches(pid) - idleswitches);
        close(fd);
        finish(pid);
        XCloseDisplay(w.d);
}

// Seconds from the start of a run to its end, with the key events counted at the window;
// with printed, its standard output goes into a pipe that is read as it comes, and ends up
// there; with cpu, the run's own time on a CPU.
static double timed(std::vector<std::string> words, long expected, std::string *printed = nullptr,
                    double *cpu = nullptr)
{
        recorder r = startrecorder("-count");
        double t0 = now();
        if (printed) {
                int out[2];
                if (pipe2(out, O_CLOEXEC))
                        exit(1);
                pid_t pid = spawn(words, -1, out[1]);
                close(out[1]);
                *printed = readall(out[0]);
                close(out[0]);
                finish(pid, cpu);
        } else {
                finish(spawn(words), cpu);
        }
        double t = now() - t0;
        long presses = 0, releases = 0;
        sscanf(stop(r).c_str(), "end presses=%ld releases=%ld", &presses, &releases);
        if (presses + releases != expected)
                fprintf(stderr, "bench: %s: %ld key events arrived, not %ld\n", words[0].c_str(),
                        presses + releases, expected);
        return t;
}

// Events per second of tarvik and of the bare client, the median of the rounds each, and the
// median of the rounds' ratios; the two alternate, so that neither gets the warmer server.
static std::vector<double> throughput(const std::vector<std::string> &tarvikwords,
                                      const std::vector<std::string> &barewords, long n,
                                      int times = rounds)
{
        std::vector<double> ratios, tarvik, bare;
        for (int i = 0; i < times; i++) {
                double t, b;
                if (i % 2 == 0) {
                        t = timed(tarvikwords, n);
                        b = timed(barewords, n);
                } else {
                        b = timed(barewords, n);
                        t = timed(tarvikwords, n);
                }
                tarvik.push_back(t);
                bare.push_back(b);
                ratios.push_back(t / b);
        }
        return {n / median(tarvik), n / median(bare), median(ratios)};
}

// The cost of a key event in two runs of tarvik on the same records with different options,
// each typing its own number of key events: each round times a run that types nothing on the
// same records too, the floor of reading and translating them, and takes it from both, so that
// what is compared is what a key event costs and not what the records around it cost. The
// three take turns. Both in time from start to end and in tarvik's own time on a CPU: with
// -xtest nothing waits for the server, which then works while tarvik reads the records that
// type nothing, so only the CPU's time adds up record by record. Returns the medians of each
// cost in seconds, of the floor, and of the rounds' ratios.
struct keycost {
        double a, b, floor, ratio;
};
struct keycosts {
        keycost wall, cpu;
};
static keycosts perkeyevent(const std::vector<std::string> &a, long aevents,
                            const std::vector<std::string> &b, long bevents,
                            const std::vector<std::string> &floorwords, int times)
{
        std::vector<double> costs[2][4]; // wall, cpu: a, b, floor, ratio
        for (int i = 0; i < times; i++) {
                double t[3][2] = {}; // a, b, floor: wall, cpu
                for (int k = 0; k < 3; k++) {
                        int which = (i + k) % 3;
                        const std::vector<std::string> &words = which == 0   ? a
                                                                : which == 1 ? b
                                                                             : floorwords;
                        long events = which == 0 ? aevents : which == 1 ? bevents : 0;
                        t[which][0] = timed(words, events, nullptr, &t[which][1]);
                }
                for (int m = 0; m < 2; m++) {
                        double ca = (t[0][m] - t[2][m]) / aevents;
                        double cb = (t[1][m] - t[2][m]) / bevents;
                        costs[m][0].push_back(ca);
                        costs[m][1].push_back(cb);
                        costs[m][2].push_back(t[2][m]);
                        costs[m][3].push_back(ca / cb);
                }
        }
        keycost k[2];
        for (int m = 0; m < 2; m++)
                k[m] = {median(costs[m][0]), median(costs[m][1]), median(costs[m][2]),
                        median(costs[m][3])};
        return {k[0], k[1]};
}

// tarvik -verbose into a pipe, line-buffered, against before, a tarvik that buffers its status
// lines in blocks, on the same records: each round both, in turn, read as they print. Returns
// the records per second of each, the median of the rounds' ratios of their times, and whether
// every run printed the same bytes, into printed.
static std::vector<double> piped(std::vector<std::string> current, std::vector<std::string> before,
                                 long n, long events, std::string &printed, bool &same)
{
        std::vector<double> tnow, tbefore, ratios;
        same = true;
        for (int i = 0; i < rounds; i++) {
                std::string pnow, pbefore;
                double a, b;
                if (i % 2 == 0) {
                        a = timed(current, events, &pnow);
                        b = timed(before, events, &pbefore);
                } else {
                        b = timed(before, events, &pbefore);
                        a = timed(current, events, &pnow);
                }
                if (i == 0)
                        printed = pnow;
                same = same && pnow == printed && pbefore == printed;
                tnow.push_back(a);
                tbefore.push_back(b);
                ratios.push_back(a / b);
        }
        return {n / median(tnow), n / median(tbefore), median(ratios)};
}

// Seconds from the write of each record to its key's arrival at the window.
static std::vector<double> latencies(bool xtest)
{
        recorder r = startrecorder("-clock");
        int fd;
        pid_t pid = tarvikonpipe(fd, xtest ? "latency-xtest" : "latency", xtest);
        std::vector<double> sent;
        std::string one = records(latencysamples);
        for (int i = 0; i < latencysamples; i++) {
                sent.push_back(now());
                writeall(fd, one.substr(i * recordsize, recordsize));
                poll(nullptr, 0, latencygap_ms);
        }
        close(fd);
        finish(pid);
        std::istringstream lines(stop(r));
        std::vector<double> latency;
        for (std::string line; std::getline(lines, line);) {
                size_t at = line.find(" at_us=");
                if (at != std::string::npos && latency.size() < sent.size())
                        latency.push_back(atof(line.c_str() + at + 7) / 1e6 - sent[latency.size()]);
        }
        if (latency.size() != sent.size())
                fprintf(stderr, "bench: %zu of %zu keys arrived\n", latency.size(), sent.size());
        return latency;
}

int main(int argc, char **argv)
{
        long n = argc > 1 ? atol(argv[1]) : 20000;
        const char *blocked = argc > 2 ? argv[2] : nullptr; // a tarvik that buffers in blocks
        char dir[] = "/tmp/tarvik-bench.XXXXXX";
        if (!mkdtemp(dir)) {
                perror("bench");
                return 1;
        }
        tmp = dir;
        std::string stream = records(n);
        std::string file = writefile("stream", stream);

        // 1. Throughput, in both modes.
        std::vector<double> sent =
            throughput({TARVIK_PATH, "-device", file}, {BARECLIENT_PATH, std::to_string(n)}, n);
        printf("throughput, %ld events, median of %d rounds: tarvik %.0f events/s, bare %.0f "
               "events/s, ratio %.3f (target <= 1.05)\n",
               n, rounds, sent[0], sent[1], sent[2]);
        std::vector<double> typed = throughput({TARVIK_PATH, "-xtest", "-device", file},
                                               {BARECLIENT_PATH, "-xtest", file}, n);
        printf("throughput -xtest, %ld events, median of %d rounds: tarvik %.0f events/s, bare "
               "%.0f events/s, ratio %.3f (target <= 1.05), %.1f times the default mode\n",
               n, rounds, typed[0], typed[1], typed[2], typed[0] / sent[0]);

        // 1b. What -dpad costs the stick's records: tarvik with it against tarvik without it,
        // in both modes; -xtest's is the one a cost per record would show in.
        std::string stick = writefile("stick", stickrecords(n));
        for (bool xtest : {false, true}) {
                std::vector<std::string> without = {TARVIK_PATH, "-device", stick};
                if (xtest)
                        without.push_back("-xtest");
                std::vector<std::string> with = without;
                with.push_back("-dpad");
                std::vector<double> dpad = throughput(with, without, n, closerounds);
                printf("throughput%s of stick records with -dpad, %ld events, median of %d rounds: "
                       "with %.0f events/s, without %.0f events/s, ratio %.3f (target <= 1.02)\n",
                       xtest ? " -xtest" : "", n, closerounds, dpad[0], dpad[1], dpad[2]);
        }

        // 1c. Every axis of an Xbox pad given keys, against no -axis, where only the stick's
        // axes type keys: what a key event costs beyond reading the records, in both.
        std::string pad = writefile("pad", padrecords(n));
        for (bool xtest : {false, true}) {
                std::vector<std::string> stick = {TARVIK_PATH, "-device", pad};
                if (xtest)
                        stick.push_back("-xtest");
                std::vector<std::string> mapped = stick;
                for (const char *w :
                     {"-axis", "2", "none", "z", "-axis", "5", "none", "x", "-axis", "3", "a", "d",
                      "-axis", "4", "w",    "s", "-axis", "6", "j",    "l", "-axis", "7", "i", "k"})
                        mapped.push_back(w);
                std::vector<std::string> silent = stick;
                for (const char *w : {"-axis", "0", "none", "none", "-axis", "1", "none", "none"})
                        silent.push_back(w);
                long stickevents = n / (padaxes / 2); // two axes of the eight
                keycosts c = perkeyevent(mapped, n, stick, stickevents, silent, closerounds);
                for (bool cpu : {false, true}) {
                        const keycost &k = cpu ? c.cpu : c.wall;
                        printf("every axis given keys%s, %ld records of eight axes, median of %d "
                               "rounds, %s per key event beyond the %.1f ms of the records typing "
                               "nothing: %ld key events, %.2f us each; without -axis %ld, %.2f "
                               "us each; ratio %.3f (target <= 1.02)\n",
                               xtest ? " -xtest" : "", n, closerounds,
                               cpu ? "tarvik's CPU time" : "time", k.floor * ms_per_s, n,
                               k.a * us_per_s, stickevents, k.b * us_per_s, k.ratio);
                }
        }

        // 1d. A button's key a combination of two, against a single key, on the same button
        // records: the cost of each key event, beyond reading the records.
        for (bool xtest : {false, true}) {
                std::vector<std::string> single = {TARVIK_PATH, "-device", file};
                if (xtest)
                        single.push_back("-xtest");
                std::vector<std::string> combined = single, silent = single;
                single.insert(single.end(), {"-buttons", "s"});
                combined.insert(combined.end(), {"-buttons", "Control_L+s"});
                silent.insert(silent.end(), {"-buttons", "none"});
                keycosts c = perkeyevent(combined, 2 * n, single, n, silent, rounds);
                for (bool cpu : {false, true}) {
                        const keycost &k = cpu ? c.cpu : c.wall;
                        printf("combinations%s, %ld button records, median of %d rounds, %s per "
                               "key event beyond the %.1f ms of the records typing nothing: "
                               "Control_L+s %ld key events, %.2f us each; s %ld, %.2f us each; "
                               "ratio %.3f (target <= 1.05)\n",
                               xtest ? " -xtest" : "", n, rounds,
                               cpu ? "tarvik's CPU time" : "time", k.floor * ms_per_s, 2 * n,
                               k.a * us_per_s, n, k.b * us_per_s, k.ratio);
                }
        }

        // 1e. -verbose into a pipe: each status line written as it is printed, against the
        // blocks of a tarvik that buffers them, on the same records, which print the same
        // bytes; records that type a key, in both modes, and records that type none.
        if (blocked) {
                std::string still = writefile("axis2", axis2records(n));
                static const struct {
                        const char *what;
                        bool xtest;
                        bool keys;
                } cases[] = {
                    {"records of a button, a key each", false, true},
                    {"records of a button, a key each, -xtest", true, true},
                    {"records of axis 2, no key", false, false},
                };
                for (const auto &c : cases) {
                        std::vector<std::string> current = {TARVIK_PATH, "-device",
                                                            c.keys ? file : still};
                        if (c.xtest)
                                current.push_back("-xtest");
                        std::vector<std::string> old = current;
                        old[0] = blocked;
                        long events = c.keys ? n : 0;
                        // The two binaries without -verbose, for what differs between them
                        // besides the buffering.
                        std::vector<double> quiet = throughput(current, old, events, rounds);
                        current.push_back("-verbose");
                        old.push_back("-verbose");
                        std::string printed;
                        bool same;
                        std::vector<double> v = piped(current, old, n, events, printed, same);
                        printf("-verbose into a pipe, %ld %s, median of %d rounds: line-buffered "
                               "%.0f records/s, in blocks %.0f records/s, ratio %.3f (without "
                               "-verbose %.3f; no target, the cost of each line as it comes); "
                               "%zu bytes, %s\n",
                               n, c.what, rounds, v[0], v[1], v[2], quiet[2], printed.size(),
                               same ? "the same in every run" : "NOT the same in every run");
                }
        } else {
                printf("-verbose into a pipe: no tarvik that buffers in blocks to compare with "
                       "(tools/bench events revision)\n");
        }

        // 2. Peak memory, both read at the end of their work, before the display closes.
        recorder r = startrecorder("-count");
        int fd;
        pid_t pid = tarvikonpipe(fd, "memory");
        writeall(fd, stream);
        awaitread(pid);
        long tarvikkb = peakkb(pid);
        close(fd);
        finish(pid);
        int out[2];
        if (pipe2(out, O_CLOEXEC))
                return 1;
        pid = spawn({BARECLIENT_PATH, std::to_string(n)}, -1, out[1]);
        close(out[1]);
        long barekb = -1;
        sscanf(readall(out[0]).c_str(), "peak_kb=%ld", &barekb);
        close(out[0]);
        finish(pid);
        stop(r);
        printf("peak resident set: tarvik %ld kB, bare %ld kB, ratio %.3f (target <= 1.15)\n",
               tarvikkb, barekb, double(tarvikkb) / barekb);

        // 3. CPU while idle: blocked on a pipe that brings nothing.
        pid = tarvikonpipe(fd, "idle");
        awaitread(pid);
        double before = cpuseconds(pid);
        poll(nullptr, 0, idle_s * 1000);
        double used = cpuseconds(pid) - before;
        close(fd);
        finish(pid);
        printf("cpu while idle for %d s: %.6f s (target 0)\n", idle_s, used);

        // 4. Latency: from the write of one record to the key's arrival at the window.
        for (bool xtest : {false, true}) {
                std::vector<double> latency = latencies(xtest);
                printf("latency%s, %zu records %d ms apart: p50 %.0f us, p99 %.0f us (target p99 "
                       "< 1000 us)\n",
                       xtest ? " -xtest" : "", latency.size(), latencygap_ms,
                       percentile(latency, 0.5) * 1e6, percentile(latency, 0.99) * 1e6);
        }

        // 5. Start-up: tarvik on an empty device against opening and closing the display.
        std::string empty = writefile("empty", "");
        std::vector<double> tstart, bstart;
        for (int i = 0; i < startups; i++) {
                double t0 = now();
                finish(spawn({TARVIK_PATH, "-device", empty}));
                double t1 = now();
                finish(spawn({BARECLIENT_PATH, "0"}));
                double t2 = now();
                tstart.push_back(t1 - t0);
                bstart.push_back(t2 - t1);
        }
        printf("start-up, median of %d: tarvik %.2f ms, bare %.2f ms, ratio %.3f (target <= "
               "1.10)\n",
               startups, median(tstart) * 1e3, median(bstart) * 1e3,
               median(tstart) / median(bstart));

        // 6. The pad as a mouse.
        mouse();

        std::string cleanup = "rm -rf " + tmp;
        return system(cleanup.c_str()) == 0 ? 0 : 1;
}
