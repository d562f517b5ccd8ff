// SPDX-License-Identifier: MIT
// Real programs that read their keys their own way, a GTK 3 dialog and xterm: keys typed with
// -xtest reach them, keys sent with XSendEvent do not.
#include "harness.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <set>
#include <sstream>
// Debian 12's glibc declares it without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

// Xvfb's evdev keymap.
static constexpr int key_1 = 10;
static constexpr int key_2 = 11;
static constexpr int key_return = 36;
// Room for a GTK program to start, or to end, on a machine busy with the rest of the suite.
static constexpr int patience_s = 60;
static constexpr int askinterval_ms = 1; // between looks at X state that no event announces

static const std::vector<std::string> buttonkeys = {
    "-buttons", std::to_string(key_1), std::to_string(key_2), std::to_string(key_return)};
// Buttons 0, 1 and 2 each pressed and let go: "12" and Return.
static const std::vector<record> type12 = {button(0, 1), button(0, 0), button(1, 1),
                                           button(1, 0), button(2, 1), button(2, 0)};
static const std::vector<record> typereturn = {button(2, 1), button(2, 0)};

// No desktop here: no accessibility bus, no input method server, no session bus to start.
static const std::vector<std::string> gtkenv = {"NO_AT_BRIDGE=1", "GDK_BACKEND=x11",
                                                "GTK_IM_MODULE=gtk-im-context-simple"};

using steady = std::chrono::steady_clock;

// The windows of the program under test may go at any moment, between an event naming one and
// a request about it; an error about a window that is gone must not end the test binary.
static int xerrors;
static int counterror(Display *, XErrorEvent *)
{
        xerrors++;
        return 0;
}

static int msleft(steady::time_point deadline)
{
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

class programs : public testing::Test
{
      protected:
        Display *d = nullptr;
        Window root = None;
        Atom wmpid = None;
        XErrorHandler previous = nullptr;

        pid_t pid = -1;
        int pidfd = -1;
        std::string outfile;
        std::string errfile;
        Window window = None; // the program's top-level window once it has the focus
        // The top-level windows created since the test began and not yet destroyed.
        std::set<Window> toplevels;

        void SetUp() override
        {
                d = XOpenDisplay(nullptr);
                ASSERT_TRUE(d) << "cannot open the display";
                previous = XSetErrorHandler(counterror);
                root = DefaultRootWindow(d);
                wmpid = XInternAtom(d, "_NET_WM_PID", False);
                // Before the program starts, so that none of its windows goes unseen.
                XSelectInput(d, root, SubstructureNotifyMask);
                XSync(d, False);
        }

        void TearDown() override
        {
                if (pid > 0) {
                        kill(pid, SIGKILL);
                        waitpid(pid, nullptr, 0);
                }
                if (pidfd >= 0)
                        close(pidfd);
                if (d) {
                        // The server destroys a client's windows when its connection closes,
                        // which it notices some time after the process has gone.
                        auto deadline = steady::now() + std::chrono::seconds(patience_s);
                        XEvent ev;
                        while (!toplevels.empty() && next(ev, deadline, false)) {
                        }
                        EXPECT_TRUE(toplevels.empty())
                            << toplevels.size() << " windows of the program left on the server";
                        XSetErrorHandler(previous);
                        XCloseDisplay(d);
                }
        }

        void track(const XEvent &ev)
        {
                if (ev.type == CreateNotify && ev.xcreatewindow.parent == root)
                        toplevels.insert(ev.xcreatewindow.window);
                else if (ev.type == DestroyNotify && ev.xdestroywindow.event == root)
                        toplevels.erase(ev.xdestroywindow.window);
        }

        // The next event, or false once the deadline has passed or, with whilerunning, once
        // the program has ended and all it did has been seen.
        bool next(XEvent &ev, steady::time_point deadline, bool whilerunning)
        {
                for (;;) {
                        if (XPending(d)) {
                                XNextEvent(d, &ev);
                                track(ev);
                                return true;
                        }
                        pollfd fds[] = {{ConnectionNumber(d), POLLIN, 0}, {pidfd, POLLIN, 0}};
                        int wait = msleft(deadline);
                        if (wait == 0 || poll(fds, whilerunning ? 2 : 1, wait) < 0)
                                return false;
                        // Its last requests may still be unread: they come first.
                        if (fds[1].revents && !fds[0].revents && !XPending(d))
                                return false;
                }
        }

        long pidof(Window w)
        {
                Atom type;
                int format;
                unsigned long n, after;
                unsigned char *data = nullptr;
                long found = -1;
                if (XGetWindowProperty(d, w, wmpid, 0, 1, False, XA_CARDINAL, &type, &format, &n,
                                       &after, &data) == Success &&
                    data && format == 32 && n == 1)
                        found = *reinterpret_cast<long *>(data);
                if (data)
                        XFree(data);
                return found;
        }

        // Starts the program with env added to its environment, waits for its top-level
        // window and gives that the focus, as a click into it would.
        void start(const std::vector<std::string> &argv, const std::vector<std::string> &env)
        {
                child c = spawnprogram(argv, env);
                pid = c.pid;
                outfile = c.outfile;
                errfile = c.errfile;
                ASSERT_GT(pid, 0) << "cannot start " << argv[0];
                pidfd = pidfd_open(pid, 0);
                ASSERT_GE(pidfd, 0) << "pidfd_open: " << strerror(errno);

                // Found by its _NET_WM_PID; in case a program sets it only after the map, its
                // later changes are watched too. Helper windows of GTK's are override-redirect.
                auto deadline = steady::now() + std::chrono::seconds(patience_s);
                std::set<Window> mapped;
                XWindowAttributes a;
                XEvent ev;
                while (window == None && next(ev, deadline, true)) {
                        Window w = None;
                        if (ev.type == MapNotify && ev.xmap.event == root &&
                            !ev.xmap.override_redirect) {
                                w = ev.xmap.window;
                                mapped.insert(w);
                                XSelectInput(d, w, PropertyChangeMask);
                        } else if (ev.type == PropertyNotify && ev.xproperty.atom == wmpid &&
                                   mapped.contains(ev.xproperty.window)) {
                                w = ev.xproperty.window;
                        } else if (ev.type == UnmapNotify && ev.xunmap.event == root) {
                                mapped.erase(ev.xunmap.window);
                        }
                        // Viewable, since only a viewable window can take the focus.
                        if (w != None && pidof(w) == pid && XGetWindowAttributes(d, w, &a) &&
                            a.map_state == IsViewable)
                                window = w;
                }
                ASSERT_NE(window, None) << argv[0] << " showed no window; it said:\n"
                                        << slurp(errfile);
                // With the pointer in the window the keys would reach it even without the
                // focus, through PointerRoot: outside it, only the focus brings them.
                ASSERT_NO_FATAL_FAILURE(pointeroutside(a));
                // No window manager: the focus stays where it is put. PointerRoot as the
                // fallback, as the server starts out.
                XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
                ASSERT_NO_FATAL_FAILURE(expectfocus());
        }

        void pointeroutside(const XWindowAttributes &a)
        {
                int width = DisplayWidth(d, DefaultScreen(d));
                int height = DisplayHeight(d, DefaultScreen(d));
                int right = a.x + a.width + 2 * a.border_width;
                int bottom = a.y + a.height + 2 * a.border_width;
                for (int x : {0, width - 1}) {
                        for (int y : {0, height - 1}) {
                                if (x < a.x || x >= right || y < a.y || y >= bottom) {
                                        XWarpPointer(d, None, root, 0, 0, 0, 0, x, y);
                                        Window on, in;
                                        int rx, ry, wx, wy;
                                        unsigned mask;
                                        XQueryPointer(d, root, &on, &in, &rx, &ry, &wx, &wy, &mask);
                                        ASSERT_EQ(in, None) << "the pointer is in a window";
                                        return;
                                }
                        }
                }
                FAIL() << "the window covers the whole screen";
        }

        void expectfocus()
        {
                // A round trip: the server has handled the focus change when it returns, and
                // queued the program's FocusIn ahead of any key tarvik brings after it.
                int before = xerrors;
                XSync(d, False);
                Window focus;
                int revert;
                XGetInputFocus(d, &focus, &revert);
                ASSERT_EQ(focus, window) << xerrors - before << " X errors on the way";
        }

        // tarvik plays the records into the focus window; a key it typed and left down would
        // stay down in the server for every later test.
        void play(const std::vector<record> &records, bool typed,
                  const std::vector<std::string> &keys = buttonkeys)
        {
                std::vector<std::string> args = {"-device", tempfile(encode(records))};
                args.insert(args.end(), keys.begin(), keys.end());
                if (typed)
                        args.push_back("-xtest");
                result r = runtarvik(args);
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(::keysdown(), std::vector<int>{});
        }

        // The program's exit status once it has ended, or -1 if it has not within the deadline.
        int finish()
        {
                pollfd fd = {pidfd, POLLIN, 0};
                if (poll(&fd, 1, patience_s * 1000) != 1)
                        return -1;
                int wstatus;
                waitpid(pid, &wstatus, 0);
                pid = -1;
                return exitstatus(wstatus);
        }

        // The GTK dialog that prints the line in its entry when Return comes, and ends. GTK
        // takes its keys through XInput 2, which it selects as it creates the window, before the
        // map: no other client can see that selection, and once the window is mapped none needs to.
        void startentry()
        {
                start({"zenity", "--entry", "--text", "tarvik"}, gtkenv);
        }

        // xterm selects KeyRelease on its top-level window when it creates it, but KeyPress only
        // after the map, tens of milliseconds later on a busy machine. With the focus there and
        // the pointer outside, that window is where the keys go: a press typed meanwhile is lost
        // and only its release arrives. Every client's selection on a window is there for all to
        // see, but no event tells of a change: so it is asked for until it holds.
        void waitkeypresses()
        {
                auto deadline = steady::now() + std::chrono::seconds(patience_s);
                XWindowAttributes a = {};
                pollfd ended = {pidfd, POLLIN, 0};
                while (XGetWindowAttributes(d, window, &a) && !(a.all_event_masks & KeyPressMask) &&
                       msleft(deadline) > 0 && poll(&ended, 1, askinterval_ms) == 0) {
                }
                ASSERT_TRUE(a.all_event_masks & KeyPressMask)
                    << "xterm never selected KeyPress on its window:\n"
                    << slurp(errfile);
        }

        // A terminal whose shell reads one line, writes it to the file line and ends, and xterm
        // with it. The file is made only then, and with a newline: an empty line is told from
        // none.
        void startterminal(bool allowsendevents, std::string &line)
        {
                line = tempfile("");
                ASSERT_EQ(unlink(line.c_str()), 0) << strerror(errno);
                std::string resource =
                    std::string("XTerm*allowSendEvents: ") + (allowsendevents ? "true" : "false");
                ASSERT_NO_FATAL_FAILURE(
                    start({"xterm", "-xrm", resource, "-e", "sh", "-c",
                           "read -r line && printf '%s\\n' \"$line\" >\"$1\"", "sh", line},
                          {}));
                // The keys it takes before its shell runs wait in the terminal.
                ASSERT_NO_FATAL_FAILURE(waitkeypresses());
        }
};

TEST_F(programs, gtkEntryTakesTypedKeys)
{
        ASSERT_NO_FATAL_FAILURE(startentry());
        play(type12, true);
        ASSERT_EQ(finish(), 0) << slurp(errfile);
        EXPECT_EQ(slurp(outfile), "12\n");
}

// A combination is its keys held together, as typed: select all, then what replaces it.
TEST_F(programs, gtkEntryTakesACombination)
{
        ASSERT_NO_FATAL_FAILURE(startentry());
        std::vector<record> records;
        for (int b = 0; b < 6; b++)
                records.insert(records.end(), {button(b, 1), button(b, 0)});
        play(records, true, {"-buttons", "a", "b", "c", "Control_L+a", "x", "Return"});
        ASSERT_EQ(finish(), 0) << slurp(errfile);
        EXPECT_EQ(slurp(outfile), "x\n");
}

// Had the sent Return arrived, the dialog would have ended with "12" before the typed one.
TEST_F(programs, gtkEntryIgnoresSentKeys)
{
        ASSERT_NO_FATAL_FAILURE(startentry());
        play(type12, false);
        ASSERT_NO_FATAL_FAILURE(expectfocus());
        play(typereturn, true);
        ASSERT_EQ(finish(), 0) << slurp(errfile);
        EXPECT_EQ(slurp(outfile), "\n");
}

TEST_F(programs, xtermTakesTypedKeys)
{
        std::string line;
        ASSERT_NO_FATAL_FAILURE(startterminal(false, line));
        play(type12, true);
        ASSERT_EQ(finish(), 0) << slurp(errfile);
        EXPECT_EQ(slurp(line), "12\n");
}

TEST_F(programs, xtermIgnoresSentKeys)
{
        std::string line;
        ASSERT_NO_FATAL_FAILURE(startterminal(false, line));
        play(type12, false);
        ASSERT_NO_FATAL_FAILURE(expectfocus());
        play(typereturn, true);
        ASSERT_EQ(finish(), 0) << slurp(errfile);
        EXPECT_EQ(slurp(line), "\n");
}

// The other side of the test above: the sent keys do reach the window, only xterm drops them.
TEST_F(programs, xtermAllowingSentEventsTakesSentKeys)
{
        std::string line;
        ASSERT_NO_FATAL_FAILURE(startterminal(true, line));
        play(type12, false);
        ASSERT_EQ(finish(), 0) << slurp(errfile);
        EXPECT_EQ(slurp(line), "12\n");
}
