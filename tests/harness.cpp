// SPDX-License-Identifier: MIT
// The test bench: see harness.h. Also the tests' main, which starts and stops the Xvfb.
#include "harness.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs tarvik against an X server of its own and collects what came out. main registers an
// environment that makes the work directory, starts Xvfb and sets DISPLAY, and the helpers depend
// on these three being there. A replay writes joystick records to a file, starts a recorder
// client, runs tarvik on the file to its end, stops the recorder and turns its lines into events
// and keys, then asks the server which keys are still down. Programs under test start through one
// spawn function with their output in numbered files, and waittarvik reaps them and reads those
// files back.
extern char **environ;

// Empty until SetUp has made the directory, so nothing that builds a path from it may run earlier,
// such as the initializer of a static object.
static std::string workdir;
// One counter for input, output, error and log files alike, so no two names in the work directory
// clash.
static int filecount;
static pid_t xvfb;

static constexpr int displayfd = 3; // where Xvfb writes its display number once it listens
static constexpr int status_signalled = 128;
// The size XQueryKeymap fills in: 32 * 8 = 256 bits, one for each key code an X server can have.
static constexpr int keymapbytes = 32;

std::string tempdir()
{
        return workdir;
}

std::string tempfile(const std::string &bytes)
{
        std::string path = workdir + "/f" + std::to_string(++filecount);
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete by the time its path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string &path)
{
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
}

std::string usageof(const std::string &name)
{
        return "usage: " + name +
               " [-display display] [-devicefilename filename] [-verbose] [-up keycode] "
               "[-down keycode] [-left keycode] [-right keycode] [-buttons keycode keycode ...] "
               "[-turbo button]\n";
}

bool writeall(int fd, const std::string &bytes)
{
        for (size_t at = 0; at < bytes.size();) {
                ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
                // main ignores SIGPIPE, so a pipe whose reader has gone shows up here as a failed
                // write and gives false.
                if (n <= 0)
                        return false;
                at += n;
        }
        return true;
}

std::string encode(const std::vector<record> &records)
{
        std::string bytes;
        // Times start at 1000 and go up by 10 a record, so the second one carries 1010, stored
        // lowest byte first as f2 03 00 00.
        uint32_t time = 1000;
        for (const record &r : records) {
                uint16_t v = static_cast<uint16_t>(r.value);
                char b[8] = {char(time),     char(time >> 8), char(time >> 16), char(time >> 24),
                             char(v & 0xff), char(v >> 8),    char(r.type),     char(r.number)};
                bytes.append(b, sizeof b);
                time += 10;
        }
        return bytes;
}

// GoogleTest calls this for its messages, so a failed comparison of keys shows press(38)
// release(38). 2 and 3 are the X protocol's numbers for KeyPress and KeyRelease.
void PrintTo(const key &k, std::ostream *os)
{
        *os << (k.kind == 2 ? "press(" : k.kind == 3 ? "release(" : "kind?(") << k.keycode << ")";
}

std::vector<key> typed(const std::vector<int> &codes)
{
        std::vector<key> keys;
        for (int code : codes) {
                keys.push_back(press(code));
                keys.push_back(release(code));
        }
        return keys;
}

std::vector<key> keysof(const std::vector<event> &events)
{
        std::vector<key> keys;
        // Whatever is not a KeyPress is taken for a release. at throws when an event has no type
        // or keycode, so a malformed line ends the test and not with a made-up key.
        for (const event &e : events)
                keys.push_back({e.at("type") == "KeyPress" ? 2 : 3, std::stoi(e.at("keycode"))});
        return keys;
}

// The pointers lead into words, which must outlive their use and must not be changed meanwhile.
// The null at the end is what exec needs to find the end of the list.
std::vector<char *> cstrings(std::vector<std::string> &words)
{
        std::vector<char *> v;
        for (std::string &w : words)
                v.push_back(w.data());
        v.push_back(nullptr);
        return v;
}

int exitstatus(int wstatus)
{
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : status_signalled + WTERMSIG(wstatus);
}

// environ with the entries of env in place of those of the same names; a bare NAME removes it.
std::vector<std::string> environment(const std::vector<std::string> &env)
{
        std::vector<std::string> words;
        for (char **e = environ; *e; e++) {
                std::string entry = *e;
                std::string name = entry.substr(0, entry.find('='));
                bool replaced = false;
                // Just the part before '=' is compared. A bare NAME has no '=', so find gives npos
                // and the whole word is the name.
                for (const std::string &o : env)
                        replaced |= o.substr(0, o.find('=')) == name;
                if (!replaced)
                        words.push_back(entry);
        }
        for (const std::string &o : env) {
                // "HOME=" sets an empty value and is added, while a bare "HOME" has done its work
                // by keeping the inherited entry out.
                if (o.find('=') != std::string::npos)
                        words.push_back(o);
        }
        return words;
}

void startrecorder(recorder &r, const std::vector<std::string> &args, const std::string &display)
{
        int in[2], out[2];
        // O_CLOEXEC keeps these ends out of programs started later: one holding a copy of in[1]
        // would keep the recorder's input open after finish closes it. The copies that dup2 makes
        // for the recorder do not carry the flag.
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC))
                FAIL() << "pipe: " << strerror(errno);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        std::vector<std::string> words = {KEYRECORDER_PATH};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv = cstrings(words);
        std::vector<std::string> envwords = environment(
            display.empty() ? std::vector<std::string>{} : std::vector{"DISPLAY=" + display});
        std::vector<char *> envp = cstrings(envwords);
        int err = posix_spawn(&r.pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        // With this process's copy of the write end gone, the recorder's exit ends the stream,
        // which is what stops the loop below and the reader thread.
        close(out[1]);
        ASSERT_EQ(err, 0) << "cannot start keyrecorder";
        r.in = in[1];
        r.out = out[0];
        // Byte by byte, so that nothing after the line is taken from the reader thread.
        std::string ready;
        char c;
        // If the recorder exits before its first line, read returns 0, the line is left short and
        // the check below fails with what there was.
        while (read(r.out, &c, 1) == 1 && c != '\n')
                ready += c;
        // Each %63s leaves room for the null in its 64 bytes.
        char window[64] = "", root[64] = "", child[64] = "";
        ASSERT_EQ(
            sscanf(ready.c_str(), "ready window=%63s root=%63s child=%63s", window, root, child), 3)
            << "keyrecorder did not get ready: " << ready;
        r.window = window;
        r.root = root;
        r.child = child;
        r.text.clear();
        // The line that said it was ready is not counted, so lines and text hold just what the
        // recorder writes from here on.
        r.lines = 0;
        // Drained all along, so that the recorder never stalls on a full pipe.
        r.reader = std::thread([&r] {
                char buf[65536];
                ssize_t n;
                // Ends when the recorder has closed its output. The thread works on r by
                // reference, so r must stay in place until finish has joined it.
                while ((n = read(r.out, buf, sizeof buf)) > 0) {
                        // Text and line count change under one lock, so a waiter never sees the
                        // count ahead of the text.
                        std::lock_guard<std::mutex> hold(r.lock);
                        r.text.append(buf, n);
                        for (ssize_t i = 0; i < n; i++)
                                r.lines += buf[i] == '\n';
                        r.grew.notify_all();
                }
        });
}

bool waitevents(recorder &r, size_t n, int seconds)
{
        std::unique_lock<std::mutex> hold(r.lock);
        // n counts from the recorder's start, not from the last call: to wait for two more lines
        // after five, ask for 7. It returns at once if they are there, and false when the time
        // runs out first.
        return r.grew.wait_for(hold, std::chrono::seconds(seconds), [&] { return r.lines >= n; });
}

static std::string finish(recorder &r)
{
        // The end of its input tells the recorder to finish. The thread is joined next, while
        // r.out is still open for it to read to the end. After that nobody else touches r.text, so
        // it is read without the lock.
        close(r.in);
        r.reader.join();
        close(r.out);
        int wstatus;
        waitpid(r.pid, &wstatus, 0);
        EXPECT_EQ(exitstatus(wstatus), 0) << "keyrecorder failed";
        return r.text;
}

counts stopcounting(recorder &r)
{
        counts c = {-1, -1};
        std::string text = finish(r);
        // This fits a recorder whose output begins with its end line, which is the case when it
        // was told to count and not to list. If the line does not match, the test fails and a
        // count not read stays -1.
        EXPECT_EQ(sscanf(text.c_str(), "end presses=%ld releases=%ld", &c.presses, &c.releases), 2)
            << text;
        return c;
}

std::vector<event> stoprecorder(recorder &r)
{
        std::vector<event> events;
        std::istringstream lines(finish(r));
        bool ended = false;
        for (std::string line; std::getline(lines, line);) {
                std::istringstream words(line);
                std::string word;
                words >> word;
                if (word == "end") {
                        // The last line, no event itself, proves the list complete: without it a
                        // recorder that died halfway would pass for one that saw fewer events.
                        ended = true;
                        continue;
                }
                event e;
                e["type"] = word;
                while (words >> word) {
                        size_t eq = word.find('=');
                        // "KeyPress keycode=38" becomes type KeyPress and keycode 38. The split is
                        // at the first '=', so a value may contain more of them.
                        e[word.substr(0, eq)] = word.substr(eq + 1);
                }
                events.push_back(e);
        }
        EXPECT_TRUE(ended) << "keyrecorder output incomplete";
        return events;
}

// Standard output goes to the file outpath; without one, to the descriptor outfd, or nowhere
// (closed) when outfd is closedout. The standard descriptors in closed are closed whatever else
// is said of them.
static child spawn(const char *program, const std::vector<std::string> &args,
                   const std::string &argv0, const std::vector<std::string> &env,
                   const std::string &cwd, const std::string &outpath, int outfd = closedout,
                   const std::vector<int> &closed = {})
{
        // The pid is -1 until the program runs. outfile is empty when standard output goes to a
        // descriptor or nowhere, which tells waittarvik that there is no file to read.
        child c{-1, outpath, workdir + "/err" + std::to_string(++filecount)};
        std::vector<std::string> words = {argv0};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv = cstrings(words);

        std::vector<std::string> envwords = environment(env);
        std::vector<char *> envp = cstrings(envwords);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (!outpath.empty())
                posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, c.outfile.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0600);
        else if (outfd >= 0)
                posix_spawn_file_actions_adddup2(&fa, outfd, STDOUT_FILENO);
        else
                posix_spawn_file_actions_addclose(&fa, STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, c.errfile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Added after the redirections, since the actions run in order: an earlier close would be
        // undone by the open that follows it.
        for (int fd : closed)
                posix_spawn_file_actions_addclose(&fa, fd);
        // Done last, just before the program is executed, so a relative program path that has a
        // slash is looked up from cwd. The output files have absolute paths and are not affected.
        if (!cwd.empty())
                posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        // This process ignores SIGPIPE, and an ignored signal stays ignored across exec: the
        // child gets the default action, as a shell gives it.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        // Without this flag the set of signals given above is ignored.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        // A name without a slash is searched for on this process's PATH, not on one given in env.
        int err = posix_spawnp(&c.pid, program, &fa, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(err, 0) << "cannot start " << program;
        return c;
}

child spawntarvik(const std::vector<std::string> &args, const std::string &argv0,
                  const std::vector<std::string> &env, const std::string &cwd)
{
        return spawn(TARVIK_PATH, args, argv0, env, cwd,
                     workdir + "/out" + std::to_string(++filecount));
}

child spawntarvikto(const std::vector<std::string> &args, int outfd)
{
        // No output file, so the result's output is empty and the caller reads the other end of
        // outfd. It must close its own copy if it wants to see the end of the output there.
        return spawn(TARVIK_PATH, args, "tarvik", {}, "", "", outfd);
}

child spawntarvikclosed(const std::vector<std::string> &args, const std::vector<int> &closed,
                        const std::vector<std::string> &env)
{
        return spawn(TARVIK_PATH, args, "tarvik", env, "",
                     workdir + "/out" + std::to_string(++filecount), closedout, closed);
}

// A /dev of its own for tarvik, in a mount namespace of its own; with /dev/null bound on
// /dev/uinput when the first word says so, through a file outside /dev that holds it meanwhile.
// bash for exec -a: the messages then begin with "tarvik".
static const char privatedev[] = R"(
set -e
there=$1 keep=$2
shift 2
if [ "$there" = devnull ]; then mount --bind /dev/null "$keep"; fi
mount -t tmpfs tarvik /dev
if [ "$there" = devnull ]; then touch /dev/uinput; mount --bind "$keep" /dev/uinput; fi
exec -a tarvik "$@"
)";

bool canprivatedev()
{
        // Tried out once and remembered. Being root is not enough, as a container may still refuse
        // a new mount namespace, so unshare is run for real. That writes to the work directory, so
        // SetUp must have run.
        static const bool can =
            geteuid() == 0 && runprogram({"unshare", "--mount", "true"}).status == 0;
        return can;
}

child spawnprivatedev(devuinput there, const std::vector<std::string> &args,
                      const std::vector<std::string> &env)
{
        // The word after the script is bash's $0; then come $1, devnull or absent, and $2, the
        // file that holds /dev/null meanwhile. shift 2 leaves tarvik's path and arguments. unshare
        // and bash each exec the next program, so the child's pid ends up as tarvik's own.
        std::vector<std::string> words = {"unshare",
                                          "--mount",
                                          "bash",
                                          "-c",
                                          privatedev,
                                          "bash",
                                          there == devnull ? "devnull" : "absent",
                                          tempfile(""),
                                          TARVIK_PATH};
        words.insert(words.end(), args.begin(), args.end());
        return spawnprogram(words, env);
}

result waittarvik(const child &c)
{
        int wstatus = 0;
        rusage use = {};
        if (c.pid <= 0)
                return {-1, "", "", 0}; // it never started, and wait4(-1) would take any child
        // Blocks without a time limit and reaps the child, so it may be called once for each.
        // wait4 in place of waitpid because it also gives the processor time, returned below as
        // user and system time together in seconds.
        wait4(c.pid, &wstatus, 0, &use);
        auto seconds = [](timeval t) { return t.tv_sec + t.tv_usec / 1e6; };
        // Read after the wait, when the program has written all it will.
        return {exitstatus(wstatus), c.outfile.empty() ? "" : slurp(c.outfile), slurp(c.errfile),
                seconds(use.ru_utime) + seconds(use.ru_stime)};
}

child spawnprogram(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
        // argv must hold at least the program's name, which serves both to find it on PATH and as
        // its argv[0].
        std::vector<std::string> args(argv.begin() + 1, argv.end());
        return spawn(argv[0].c_str(), args, argv[0], env, "",
                     workdir + "/out" + std::to_string(++filecount));
}

result runprogram(const std::vector<std::string> &argv)
{
        return waittarvik(spawnprogram(argv));
}

uint64_t testseed()
{
        const char *s = getenv("TARVIK_SEED");
        // Base 0 takes the seed as it is written: 16, 0x10 and 020 are all the same. Without the
        // variable each call gives a new seed, so a test should keep and print the one it uses.
        return s ? strtoull(s, nullptr, 0) : std::random_device{}();
}

bool ended(pid_t pid)
{
        siginfo_t info = {};
        // WNOWAIT leaves the ended child to be reaped, so waittarvik still gets its status
        // afterwards. While it runs waitid also returns 0, but with si_pid left at 0, hence the
        // second test.
        return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Where in the kernel pid sleeps, such as pipe_read (anon_pipe_read on newer kernels).
static std::string wchan(pid_t pid)
{
        std::ifstream f("/proc/" + std::to_string(pid) + "/wchan");
        std::string name;
        f >> name;
        return name;
}

bool asleepinread(pid_t pid, int seconds)
{
        // The ending fits both names, pipe_read and anon_pipe_read. A process that is gone or not
        // asleep gives some other text or none.
        auto reading = [pid] { return wchan(pid).ends_with("pipe_read"); };
        // poll without descriptors is a sleep of one millisecond. The steps are counted and not
        // the clock, so the wait lasts at least the given seconds and longer on a loaded machine.
        // With 0 seconds it is a single look.
        for (int ms = 0; ms < seconds * 1000 && !reading(); ms++)
                poll(nullptr, 0, 1);
        return reading();
}

result runtarvik(const std::vector<std::string> &args, const std::string &argv0,
                 const std::vector<std::string> &env, const std::string &cwd)
{
        return waittarvik(spawntarvik(args, argv0, env, cwd));
}

session replaybytes(const std::string &bytes, const std::vector<std::string> &args)
{
        session s;
        recorder r;
        // The recorder is up before tarvik starts, so the first key is not missed, and its windows
        // are noted before it is stopped.
        startrecorder(r);
        s.window = r.window;
        s.root = r.root;
        std::vector<std::string> words = {"-device", tempfile(bytes)};
        words.insert(words.end(), args.begin(), args.end());
        s.run = runtarvik(words);
        s.events = stoprecorder(r);
        s.keys = keysof(s.events);
        // Asked after tarvik has ended, so a key it pressed and did not release shows here.
        s.down = keysdown();
        return s;
}

session replay(const std::vector<record> &records, const std::vector<std::string> &args)
{
        return replaybytes(encode(records), args);
}

void setautorepeat(const std::string &display, bool on)
{
        Display *d = XOpenDisplay(display.c_str());
        ASSERT_TRUE(d) << "cannot open " << display;
        if (on)
                XAutoRepeatOn(d);
        else
                XAutoRepeatOff(d);
        // Closing the connection also sends the request, which Xlib may have kept in its buffer
        // until now. The setting belongs to the server and stays when this client has left.
        XCloseDisplay(d);
}

std::vector<int> keysdown(const std::string &display)
{
        std::vector<int> down;
        // A null name makes Xlib take DISPLAY, which SetUp has pointed at the test server.
        Display *d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
        if (!d) {
                ADD_FAILURE() << "cannot open " << display;
                return down;
        }
        char keys[keymapbytes]; // one bit per key code
        XQueryKeymap(d, keys);
        for (int code = 0; code < keymapbytes * CHAR_BIT; code++) {
                // Key code 38 is bit 6 of byte 4. The codes come out in ascending order, so the
                // list can be compared directly.
                if (keys[code / CHAR_BIT] & (1 << code % CHAR_BIT))
                        down.push_back(code);
        }
        XCloseDisplay(d);
        return down;
}

pid_t startxvfb(std::string &display, const std::vector<std::string> &extra)
{
        pid_t pid = -1;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
                return -1;
        std::string log = workdir + "/xvfb" + std::to_string(++filecount) + ".log";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The copy on descriptor 3 stays open across exec, whereas the pipe's own ends close
        // there.
        posix_spawn_file_actions_adddup2(&fa, fds[1], displayfd);
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
        // -noreset: the server would otherwise reset each time its last client leaves.
        std::vector<std::string> words = {"Xvfb",      "-displayfd", std::to_string(displayfd),
                                          "-nolisten", "tcp",        "-noreset",
                                          "-screen",   "0",          "640x480x24"};
        words.insert(words.end(), extra.begin(), extra.end());
        std::vector<char *> argv = cstrings(words);
        int err = posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // Closed here so that the server alone holds the write end: if it dies before it has
        // written a number, the read below ends and does not hang.
        close(fds[1]);
        std::string number;
        char c;
        // The server writes its number and a newline once it takes connections, so there is no
        // need to poll for it. If it could not be started, err keeps this from reading at all.
        while (err == 0 && read(fds[0], &c, 1) == 1 && c != '\n')
                number += c;
        close(fds[0]);
        if (err != 0 || number.empty()) {
                ADD_FAILURE() << "Xvfb did not start: " << strerror(err) << "\n" << slurp(log);
                return -1;
        }
        display = ":" + number;
        // Tests hold keys for as long as a loaded machine makes them: no presses of the
        // server's own may come between.
        setautorepeat(display, false);
        return pid;
}

// One Xvfb for the whole test binary, on a display number it picks itself.
class xserver : public testing::Environment
{
      public:
        void SetUp() override
        {
                const char *tmp = getenv("TMPDIR");
                std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvik-test.XXXXXX";
                ASSERT_TRUE(mkdtemp(dir.data())) << dir << ": " << strerror(errno);
                workdir = dir;

                std::string display;
                xvfb = startxvfb(display);
                ASSERT_GT(xvfb, 0);
                setenv("DISPLAY", display.c_str(), 1);
                // No profile of the machine's user reaches a test's tarvik: its profile folder
                // is one of the test's own, empty but where a test writes one.
                setenv("XDG_CONFIG_HOME", (workdir + "/config").c_str(), 1);
        }

        void TearDown() override
        {
                // Checked because kill with a pid of -1 would signal every process this one may
                // signal.
                if (xvfb > 0) {
                        kill(xvfb, SIGTERM);
                        waitpid(xvfb, nullptr, 0);
                }
                std::error_code ec;
                std::filesystem::remove_all(workdir, ec);
        }
};

int main(int argc, char **argv)
{
        // A write to a pipe whose reader has gone must fail the test, not kill it.
        signal(SIGPIPE, SIG_IGN);
        testing::InitGoogleTest(&argc, argv);
        // GoogleTest takes ownership of the object and deletes it. It has to be registered before
        // the tests run for SetUp to come first.
        testing::AddGlobalTestEnvironment(new xserver);
        return RUN_ALL_TESTS();
}

void expecttranslation(const translation &t, mode m)
{
        std::vector<std::string> args = modeargs(m);
        args.insert(args.end(), t.args.begin(), t.args.end());
        session got = replay(t.records, args);
        // EXPECT and not ASSERT throughout, so a failed run still shows its messages, the keys
        // that came and those left down.
        EXPECT_EQ(got.run.status, 0) << got.run.err;
        EXPECT_EQ(got.run.err, "");
        // && binds tighter than ?:, so typedkeys replaces the expected keys just when the mode is
        // viaxtest and the translation has such a list. In other cases keys is what must come.
        EXPECT_EQ(got.keys, m == viaxtest && t.typedkeys ? *t.typedkeys : t.keys);
        EXPECT_EQ(got.down, std::vector<int>{}) << "keys left down in the server";
}
