// SPDX-License-Identifier: MIT
// The X requests tarvik makes, with and without -xtest, as counted by a proxy of the test's own
// that sits between tarvik and the test's Xvfb.
#include "harness.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Core opcodes, and the minor opcodes of XTEST's and XKEYBOARD's requests.
constexpr int op_sendevent = 25;
constexpr int op_getinputfocus = 43;
constexpr int op_queryextension = 98;
constexpr int op_getkeyboardmapping = 101;
constexpr int firstextension = 128; // the major opcodes from here on are the extensions
constexpr int xtest_getversion = 0;
constexpr int xtest_fakeinput = 2;
constexpr int xkb_getmap = 8;

// What a client writes: the connection setup, then requests.
constexpr size_t setup_size = 12; // byte order, unused, version, two lengths, unused
constexpr size_t at_namelength = 6;
constexpr size_t at_datalength = 8;
constexpr size_t unit = 4; // lengths count 4-byte units, and the setup's strings are padded to one
constexpr size_t request_size = 4;    // opcode, data byte, 16-bit length
constexpr size_t bigrequest_size = 8; // a length of 0 there, then BIG-REQUESTS' 32-bit one
constexpr size_t at_length = 2;
constexpr size_t at_biglength = 4;
constexpr size_t queryname_at = 4; // after QueryExtension's name length and 2 unused bytes
constexpr unsigned char lsbfirst = 'l';
constexpr unsigned char msbfirst = 'B';
constexpr int bits_per_byte = 8;

// Where local X servers listen; libxcb tries the abstract name before the file.
static const std::string socketprefix = "/tmp/.X11-unix/X";
// Xvfb -displayfd takes the lowest free number, so the proxy looks far above.
constexpr int firstdisplay = 1000;
constexpr int displaytries = 1000;
constexpr size_t relaysize = 65536;
constexpr int patience_s = 10;

// What the proxy saw the client ask for.
struct tally {
        std::map<int, long> major;
        std::map<int, long> xtest;                    // XTEST's requests by minor opcode
        std::map<int, std::map<int, long>> extension; // every extension's, by major and minor
        std::map<std::string, long> queried;          // QueryExtension's by name
        bool setup = false;
        std::string fault; // what went wrong in the proxy; empty if nothing did
};

static long countof(const std::map<int, long> &counts, int opcode)
{
        auto at = counts.find(opcode);
        return at == counts.end() ? 0 : at->second;
}

template <class K> static std::string describe(const std::map<K, long> &counts)
{
        std::ostringstream s;
        for (const auto &[what, n] : counts)
                s << " " << what << ":" << n;
        return s.str();
}

static std::string describe(const tally &t)
{
        std::string extensions;
        for (const auto &[major, minors] : t.extension)
                extensions += ' ' + std::to_string(major) + " {" + describe(minors) + " }";
        return "requests" + describe(t.major) + ", XTEST" + describe(t.xtest) + ", extensions" +
               extensions + ", queried" + describe(t.queried) +
               (t.fault.empty() ? "" : ", proxy: " + t.fault);
}

// a minus b, without the opcodes whose counts are equal.
static std::map<int, long> difference(const std::map<int, long> &a, const std::map<int, long> &b)
{
        std::map<int, long> d = a;
        for (auto [opcode, n] : b)
                d[opcode] -= n;
        std::erase_if(d, [](const auto &entry) { return entry.second == 0; });
        return d;
}

// Splits the client's byte stream into requests wherever the reads happen to cut it.
class requestreader
{
      public:
        explicit requestreader(int xtestmajor) : xtestmajor(xtestmajor)
        {
        }

        void feed(const char *bytes, size_t n, tally &t)
        {
                while (n > 0 && t.fault.empty()) {
                        if (skip > 0) {
                                size_t k = std::min(skip, n);
                                skip -= k;
                                bytes += k;
                                n -= k;
                                continue;
                        }
                        size_t need = wanted();
                        size_t k = std::min(need - head.size(), n);
                        head.append(bytes, k);
                        bytes += k;
                        n -= k;
                        if (head.size() < need || wanted() > need)
                                continue;
                        if (!setupdone)
                                takesetup(t);
                        else if (whole == 0)
                                takerequest(t);
                        else
                                takename(t);
                        if (whole == 0)
                                head.clear();
                }
        }

      private:
        int xtestmajor;
        std::string head; // what is kept of the setup or of the current request
        size_t skip = 0;  // what is left of it that is not kept
        size_t whole = 0; // the size of a request kept whole, once its length is known
        size_t fixed = 0; // and where its own fields begin
        bool setupdone = false;
        bool msb = false;

        unsigned byte(size_t at) const
        {
                return static_cast<unsigned char>(head[at]);
        }
        unsigned card16(size_t at) const
        {
                return msb ? byte(at) << bits_per_byte | byte(at + 1)
                           : byte(at + 1) << bits_per_byte | byte(at);
        }
        uint32_t card32(size_t at) const
        {
                return msb ? uint32_t(card16(at)) << 2 * bits_per_byte | card16(at + 2)
                           : uint32_t(card16(at + 2)) << 2 * bits_per_byte | card16(at);
        }
        static size_t padded(size_t n)
        {
                return (n + unit - 1) / unit * unit;
        }
        // How much of the current piece must be in hand before the next step.
        size_t wanted() const
        {
                if (!setupdone)
                        return setup_size;
                if (whole > 0)
                        return whole;
                if (head.size() >= request_size && card16(at_length) == 0)
                        return bigrequest_size;
                return request_size;
        }

        void takesetup(tally &t)
        {
                if (byte(0) != lsbfirst && byte(0) != msbfirst) {
                        t.fault = "byte order byte " + std::to_string(byte(0));
                        return;
                }
                msb = byte(0) == msbfirst;
                skip = padded(card16(at_namelength)) + padded(card16(at_datalength));
                setupdone = t.setup = true;
        }

        void takerequest(tally &t)
        {
                size_t length = card16(at_length);
                if (length == 0)
                        length = card32(at_biglength);
                length *= unit;
                if (length < head.size()) {
                        t.fault = "request " + std::to_string(byte(0)) + " of length " +
                                  std::to_string(length);
                        return;
                }
                int major = static_cast<int>(byte(0));
                t.major[major]++;
                if (major == xtestmajor)
                        t.xtest[static_cast<int>(byte(1))]++;
                if (major >= firstextension)
                        t.extension[major][static_cast<int>(byte(1))]++;
                if (major == op_queryextension && length > head.size()) {
                        // Kept whole for the name: which extension a library looked for.
                        fixed = head.size();
                        whole = length;
                } else {
                        skip = length - head.size();
                }
        }

        void takename(tally &t)
        {
                size_t length = card16(fixed);
                whole = 0;
                if (fixed + queryname_at + length > head.size()) {
                        t.fault = "QueryExtension with a name of " + std::to_string(length);
                        return;
                }
                t.queried[head.substr(fixed + queryname_at, length)]++;
        }
};

// Fills addr with a local X server's socket address, the abstract one or the file; its length.
static socklen_t socketaddress(sockaddr_un &addr, int number, bool abstract)
{
        std::string path = socketprefix + std::to_string(number);
        addr = {};
        addr.sun_family = AF_UNIX;
        // libxcb names the abstract socket without a terminating NUL, and so must the proxy.
        size_t at = abstract ? 1 : 0;
        memcpy(addr.sun_path + at, path.data(), path.size());
        return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() +
                                      (abstract ? 0 : 1));
}

static int connectserver(int number)
{
        for (bool abstract : {true, false}) {
                int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0)
                        return -1;
                sockaddr_un addr;
                socklen_t length = socketaddress(addr, number, abstract);
                if (connect(fd, reinterpret_cast<sockaddr *>(&addr), length) == 0)
                        return fd;
                close(fd);
        }
        return -1;
}

// The number of the display that DISPLAY names, as in :12 or :12.0; -1 if it names none.
static int displaynumber(const char *display)
{
        const char *colon = display ? strrchr(display, ':') : nullptr;
        if (!colon || colon[1] < '0' || colon[1] > '9')
                return -1;
        return atoi(colon + 1);
}

static int majorof(const char *extension)
{
        Display *d = XOpenDisplay(nullptr);
        if (!d)
                return -1;
        int major = -1, event, error;
        if (!XQueryExtension(d, extension, &major, &event, &error))
                major = -1;
        XCloseDisplay(d);
        return major;
}

static int xtestmajor()
{
        return majorof("XTEST");
}

// A display of its own for one client, relayed to the test's Xvfb, counting its requests.
class proxy
{
      public:
        explicit proxy(int xtestmajor)
            : server(displaynumber(getenv("DISPLAY"))), reader(xtestmajor)
        {
                listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                for (int n = firstdisplay; listener >= 0 && n < firstdisplay + displaytries; n++) {
                        sockaddr_un addr;
                        socklen_t length = socketaddress(addr, n, true);
                        if (bind(listener, reinterpret_cast<sockaddr *>(&addr), length) == 0) {
                                number = n;
                                break;
                        }
                }
                if (number < 0 || listen(listener, 1) != 0 || pipe2(stop, O_CLOEXEC) != 0) {
                        counted.fault = std::string("cannot listen: ") + strerror(errno);
                        return;
                }
                worker = std::thread([this] { relay(); });
        }

        ~proxy()
        {
                finish();
                for (int fd : {listener, stop[0], stop[1]}) {
                        if (fd >= 0)
                                close(fd);
                }
        }

        bool listening() const
        {
                return worker.joinable();
        }

        std::string display() const
        {
                std::string name = ":";
                return name += std::to_string(number);
        }

        // Waits until what was counted so far satisfies done; false if it did not in time.
        bool waituntil(const std::function<bool(const tally &)> &done)
        {
                std::unique_lock<std::mutex> hold(lock);
                return grew.wait_for(hold, std::chrono::seconds(patience_s),
                                     [&] { return done(counted); });
        }

        // Once the client has ended: everything it asked for. The relay itself runs on until
        // the client's end of the connection closes, so it is never cut short.
        tally finish()
        {
                if (worker.joinable()) {
                        char go = 0;
                        if (write(stop[1], &go, 1) != 1)
                                fail("cannot stop the relay");
                        worker.join();
                }
                return counted;
        }

      private:
        int server; // the display number of the real server
        int listener = -1;
        int number = -1;
        int stop[2] = {-1, -1}; // written once the client has ended
        requestreader reader;
        std::thread worker;
        std::mutex lock; // guards counted while the worker runs
        std::condition_variable grew;
        tally counted;

        void fail(const std::string &what)
        {
                std::lock_guard<std::mutex> hold(lock);
                counted.fault = what + ": " + strerror(errno);
        }

        // One connection, from accept to either side's end.
        void relay()
        {
                int client = -1;
                while (client < 0) {
                        pollfd fds[] = {{listener, POLLIN, 0}, {stop[0], POLLIN, 0}};
                        if (poll(fds, std::size(fds), -1) < 0) {
                                if (errno == EINTR)
                                        continue;
                                return fail("poll");
                        }
                        // A client that connected and ended is still waiting to be accepted:
                        // so before the stop.
                        if (fds[0].revents) {
                                client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                                if (client < 0)
                                        return fail("accept");
                        } else if (fds[1].revents) {
                                return;
                        }
                }
                int upstream = connectserver(server);
                if (upstream < 0) {
                        fail("cannot reach display " + std::to_string(server));
                        close(client);
                        return;
                }
                std::vector<char> buffer(relaysize);
                // False once the client takes no more replies: what it sent is still read.
                bool clientreads = true;
                for (;;) {
                        pollfd fds[] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
                        if (poll(fds, std::size(fds), -1) < 0) {
                                if (errno == EINTR)
                                        continue;
                                fail("poll");
                                break;
                        }
                        if (fds[0].revents) {
                                ssize_t n = read(client, buffer.data(), buffer.size());
                                if (n <= 0)
                                        break;
                                {
                                        std::lock_guard<std::mutex> hold(lock);
                                        reader.feed(buffer.data(), n, counted);
                                        grew.notify_all();
                                }
                                if (!writeall(upstream, std::string(buffer.data(), n))) {
                                        fail("write to the server");
                                        break;
                                }
                        }
                        if (fds[1].revents) {
                                ssize_t n = read(upstream, buffer.data(), buffer.size());
                                if (n <= 0)
                                        break;
                                if (clientreads)
                                        clientreads =
                                            writeall(client, std::string(buffer.data(), n));
                        }
                }
                close(client);
                close(upstream);
        }
};

// Stick and button records with no-ops among them, 20 key events with the releases at the end.
static const std::vector<record> tour = {
    axis(0, 900),   // right
    axis(0, 50),    // right up
    axis(0, -900),  // left
    axis(0, 900),   // left up, right
    axis(1, -900),  // up
    axis(1, 900),   // up up, down
    button(0, 1),   // button 0
    button(0, 1),   // nothing
    button(3, 1),   // button 3
    button(0, 0),   // button 0 up
    axis(2, 30000), // nothing
    button(16, 1),  // nothing
    button(3, 0),   // button 3 up
    axis(1, 0),     // down up
    button(5, 1),   // button 5
    button(7, 1),   // button 7
    axis(0, 0),     // right up
    button(5, 0),   // button 5 up
    axis(1, -900),  // up; at the end up up, button 7 up
    axis(0, 80),    // nothing
};
constexpr long tourkeys = 20;

struct run {
        result out;
        tally counts;
        size_t keys = 0; // as the focused window received them
};

// Waits for a run to end, and kills it if it has not within the proxy's patience: one that wrote
// text into its X connection waits for ever for a reply, the server taking the text for the
// start of a long request. The test then fails on the status instead of hanging.
static result waitorkill(const child &c)
{
        for (int ms = 0; ms < patience_s * 1000 && !ended(c.pid); ms++)
                poll(nullptr, 0, 1);
        if (!ended(c.pid))
                kill(c.pid, SIGKILL);
        return waittarvik(c);
}

// closed: the standard descriptors that tarvik starts with closed.
static run runthrough(bool typed, const std::string &device, int xtest,
                      const std::vector<std::string> &extra = {},
                      const std::vector<int> &closed = {})
{
        run r{};
        proxy p(xtest);
        if (!p.listening()) {
                r.counts = p.finish();
                return r;
        }
        recorder window;
        startrecorder(window);
        if (testing::Test::HasFatalFailure())
                return r;
        std::vector<std::string> args = {"-device", device};
        if (typed)
                args.push_back("-xtest");
        args.insert(args.end(), extra.begin(), extra.end());
        r.out = waitorkill(spawntarvikclosed(args, closed, {"DISPLAY=" + p.display()}));
        r.counts = p.finish();
        r.keys = keysof(stoprecorder(window)).size();
        return r;
}

class requests : public testing::TestWithParam<bool>
{
};

TEST_P(requests, onlyTheKeyRequestsGrowWithTheKeys)
{
        bool typed = GetParam();
        int xtest = xtestmajor();
        ASSERT_GT(xtest, 0) << "the test's server has no XTEST";
        run none = runthrough(typed, tempfile(""), xtest);
        run keys = runthrough(typed, tempfile(encode(tour)), xtest);
        for (const run *r : {&none, &keys}) {
                ASSERT_TRUE(r->counts.setup && r->counts.fault.empty()) << describe(r->counts);
                ASSERT_EQ(r->out.status, 0) << r->out.err;
        }
        ASSERT_EQ(none.keys, 0u);
        ASSERT_EQ(keys.keys, size_t(tourkeys)) << "the tour has another number of keys";

        // Xlib's own requests, such as the GetInputFocus of the XSync in XCloseDisplay, are in
        // both runs alike.
        std::map<int, long> major, minor;
        if (typed) {
                major = {{xtest, tourkeys}};
                minor = {{xtest_fakeinput, tourkeys}};
        } else {
                major = {{op_getinputfocus, tourkeys}, {op_sendevent, tourkeys}};
        }
        EXPECT_EQ(difference(keys.counts.major, none.counts.major), major)
            << "empty device: " << describe(none.counts) << "\nkeys: " << describe(keys.counts);
        EXPECT_EQ(difference(keys.counts.xtest, none.counts.xtest), minor)
            << "empty device: " << describe(none.counts) << "\nkeys: " << describe(keys.counts);
        if (typed) {
                EXPECT_EQ(countof(keys.counts.major, op_sendevent), 0) << describe(keys.counts);
        } else {
                EXPECT_EQ(countof(keys.counts.major, xtest), 0) << describe(keys.counts);
        }
}

TEST_P(requests, eachKeyLeavesBeforeTheNextRecord)
{
        bool typed = GetParam();
        int xtest = xtestmajor();
        ASSERT_GT(xtest, 0) << "the test's server has no XTEST";
        proxy p(xtest);
        ASSERT_TRUE(p.listening()) << describe(p.finish());
        auto keyrequests = [typed](const tally &t) {
                return typed ? countof(t.xtest, xtest_fakeinput) : countof(t.major, op_sendevent);
        };
        // A pipe of the test's, which tarvik opens as /dev/fd/N of its own.
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(fds[0], F_SETFD, 0), 0);
        std::vector<std::string> args = {"-device", "/dev/fd/" + std::to_string(fds[0])};
        if (typed)
                args.push_back("-xtest");
        child c = spawntarvik(args, "tarvik", {"DISPLAY=" + p.display()});
        close(fds[0]);

        // Nothing after a record would push its key out of Xlib's buffer: tarvik waits in the
        // read of the next one, which is written only once the key has arrived.
        const std::vector<record> presses = {axis(0, 900), button(0, 1)};
        bool arrived = true;
        for (size_t i = 0; i < presses.size() && arrived; i++) {
                long want = static_cast<long>(i) + 1;
                arrived = writeall(fds[1], encode({presses[i]})) &&
                          p.waituntil([&](const tally &t) { return keyrequests(t) >= want; });
                EXPECT_TRUE(arrived) << "key " << want << " was not sent while tarvik waited";
        }
        if (!arrived)
                kill(c.pid, SIGKILL);
        close(fds[1]);
        result r = waittarvik(c);
        tally t = p.finish();
        ASSERT_TRUE(t.setup && t.fault.empty()) << describe(t);
        if (arrived) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(keyrequests(t), 2 * long(presses.size())) << describe(t);
        }
}

// The default arrows cost one look at the server's map, the whole of it in one round trip,
// and only when some direction is left to its default. Xlib reads the map with the core
// GetKeyboardMapping, or with XKEYBOARD's GetMap where the server has that, as Xvfb has.
TEST_P(requests, oneMapLookupForTheDefaultArrows)
{
        bool typed = GetParam();
        int xtest = xtestmajor();
        ASSERT_GT(xtest, 0) << "the test's server has no XTEST";
        int xkb = majorof("XKEYBOARD");
        auto lookups = [xkb](const tally &t) {
                auto at = t.extension.find(xkb);
                return countof(t.major, op_getkeyboardmapping) +
                       (at == t.extension.end() ? 0 : countof(at->second, xkb_getmap));
        };
        std::string empty = tempfile("");
        const struct {
                std::vector<std::string> args;
                long lookups;
        } runs[] = {
            {{}, 1},
            {{"-up", "111", "-down", "116", "-left", "113"}, 1},
            {{"-up", "111", "-down", "116", "-left", "113", "-right", "114"}, 0},
        };
        for (const auto &c : runs) {
                run r = runthrough(typed, empty, xtest, c.args);
                ASSERT_TRUE(r.counts.setup && r.counts.fault.empty()) << describe(r.counts);
                ASSERT_EQ(r.out.status, 0) << r.out.err;
                EXPECT_EQ(lookups(r.counts), c.lookups)
                    << c.args.size() / 2 << " directions given: " << describe(r.counts);
        }
}

INSTANTIATE_TEST_SUITE_P(modes, requests, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                                 return std::string(info.param ? "xtest" : "sent");
                         });

TEST(startup, xtestAddsItsCheckAndNothingElse)
{
        int xtest = xtestmajor();
        ASSERT_GT(xtest, 0) << "the test's server has no XTEST";
        std::string empty = tempfile("");
        run sent = runthrough(false, empty, xtest);
        run typed = runthrough(true, empty, xtest);
        for (const run *r : {&sent, &typed}) {
                ASSERT_TRUE(r->counts.setup && r->counts.fault.empty()) << describe(r->counts);
                ASSERT_EQ(r->out.status, 0) << r->out.err;
        }
        std::string both = "sent: " + describe(sent.counts) + "\nxtest: " + describe(typed.counts);
        EXPECT_EQ(countof(sent.counts.major, xtest), 0) << both;
        EXPECT_EQ(sent.counts.queried.count("XTEST"), 0u) << both;
        EXPECT_EQ(typed.counts.queried.count("XTEST"), 1u) << both;
        EXPECT_EQ(typed.counts.xtest, (std::map<int, long>{{xtest_getversion, 1}})) << both;
        // The key code range comes with the connection setup: beyond the extensions that the
        // libraries look up, no core request is added. (Sent keys need the modifier map, which
        // typed ones leave to the server.)
        for (auto [opcode, n] : difference(typed.counts.major, sent.counts.major))
                EXPECT_TRUE(n < 0 || opcode >= firstextension || opcode == op_queryextension)
                    << n << " more of core request " << opcode << "\n"
                    << both;
}

// Standard descriptors closed by the caller, alone and together: the display's socket must not
// take one of their numbers, or the status lines, or a message, would go into the X connection.
struct closing {
        const char *name;
        std::vector<int> fds;
};
static const closing closings[] = {
    {"stdin", {0}},
    {"stdout", {1}},
    {"stderr", {2}},
    {"stdin and stdout", {0, 1}},
    {"stdout and stderr", {1, 2}},
    {"all three", {0, 1, 2}},
};

static void PrintTo(const closing &c, std::ostream *os)
{
        *os << c.name;
}

class closedstdio : public testing::TestWithParam<std::tuple<closing, mode>>
{
};

// The server got the same requests from a run with descriptors closed as from the one without.
static void expectsamerequests(const run &open, const run &closed, const char *openname,
                               const char *closedname)
{
        std::string both = std::string(openname) + ": " + describe(open.counts) + "\n" +
                           closedname + " closed: " + describe(closed.counts);
        EXPECT_EQ(closed.counts.major, open.counts.major) << both;
        EXPECT_EQ(closed.counts.extension, open.counts.extension) << both;
}

// Records of axis 2 alone, each a status line of 8 bytes and no key: stdio writes the lines out
// several times before the tour's keys, not only as the program exits, when the display has
// been closed.
constexpr int quietrecords = 1500;

// With -verbose, a status line after every record: the server must get the requests of a run
// with nothing closed, and no more.
TEST_P(closedstdio, onlyTheKeysReachTheServer)
{
        const auto &[c, m] = GetParam();
        bool typed = m == viaxtest;
        int xtest = xtestmajor();
        ASSERT_GT(xtest, 0) << "the test's server has no XTEST";
        std::vector<record> records(quietrecords, axis(2, -30000));
        records.insert(records.end(), tour.begin(), tour.end());
        std::string device = tempfile(encode(records));
        run open = runthrough(typed, device, xtest, {"-verbose"});
        run closed = runthrough(typed, device, xtest, {"-verbose"}, c.fds);
        for (const run *r : {&open, &closed}) {
                ASSERT_TRUE(r->counts.setup && r->counts.fault.empty()) << describe(r->counts);
                EXPECT_EQ(r->out.status, 0) << r->out.err;
                EXPECT_EQ(r->keys, size_t(tourkeys));
        }
        expectsamerequests(open, closed, "nothing closed", c.name);
}

// With -xtest a code outside the server's range is refused once the display is open: with
// stderr closed the line has nowhere to go, and the connection must not be it.
class closedstderr : public testing::TestWithParam<closing>
{
};

TEST_P(closedstderr, aMessageAfterTheDisplayIsOpenStaysOut)
{
        const closing &c = GetParam();
        int xtest = xtestmajor();
        ASSERT_GT(xtest, 0) << "the test's server has no XTEST";
        std::string device = tempfile(encode(tour));
        const std::vector<std::string> outside = {"-up", "7"};
        run open = runthrough(true, device, xtest, outside);
        run closed = runthrough(true, device, xtest, outside, c.fds);
        EXPECT_EQ(open.out.err, "tarvik: key code 7 is outside the X server's range 8 to 255\n");
        for (const run *r : {&open, &closed}) {
                ASSERT_TRUE(r->counts.setup && r->counts.fault.empty()) << describe(r->counts);
                EXPECT_EQ(r->out.status, 1);
                EXPECT_EQ(r->keys, 0u);
        }
        expectsamerequests(open, closed, "stderr open", c.name);
}

INSTANTIATE_TEST_SUITE_P(table, closedstdio,
                         testing::Combine(testing::ValuesIn(closings),
                                          testing::Values(viasend, viaxtest)),
                         bynameandmode());

static std::vector<closing> withstderr()
{
        std::vector<closing> some;
        std::copy_if(std::begin(closings), std::end(closings), std::back_inserter(some),
                     [](const closing &c) { return std::ranges::count(c.fds, STDERR_FILENO) > 0; });
        return some;
}
INSTANTIATE_TEST_SUITE_P(table, closedstderr, testing::ValuesIn(withstderr()), byname());

// -uinput needs no display and opens none, with DISPLAY or -display naming a live one: its
// start-up errors at /dev/uinput come without a connection to the server.
TEST(startup, uinputConnectsToNoDisplay)
{
        if (!canprivatedev())
                GTEST_SKIP() << "needs root and unshare --mount for a /dev of its own";
        int xtest = xtestmajor();
        ASSERT_GT(xtest, 0) << "the test's server has no XTEST";
        const struct {
                devuinput there;
                bool option; // the display named by -display, else by DISPLAY
                std::string err;
        } runs[] = {
            {absent, false, "tarvik: cannot open /dev/uinput: No such file or directory\n"},
            {absent, true, "tarvik: cannot open /dev/uinput: No such file or directory\n"},
            {devnull, false,
             "tarvik: cannot make the virtual keyboard on /dev/uinput: Inappropriate ioctl for "
             "device\n"},
        };
        for (const auto &c : runs) {
                proxy p(xtest);
                ASSERT_TRUE(p.listening()) << describe(p.finish());
                std::vector<std::string> args = {"-uinput", "-device", tempdir() + "/nojoystick"};
                if (c.option)
                        args.insert(args.end(), {"-display", p.display()});
                result r = waitorkill(spawnprivatedev(
                    c.there, args, {c.option ? "DISPLAY" : "DISPLAY=" + p.display()}));
                tally t = p.finish();
                EXPECT_EQ(r.status, 2) << r.err;
                EXPECT_EQ(r.err, c.err);
                EXPECT_FALSE(t.setup) << "a connection to the display: " << describe(t);
                EXPECT_TRUE(t.fault.empty()) << describe(t);
        }
}
