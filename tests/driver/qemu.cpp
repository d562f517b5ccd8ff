// SPDX-License-Identifier: MIT
// Booting Debian's kernel in a throwaway qemu VM: the kernel and its modules found, the
// initramfs's pieces checked, qemu run under a time limit with its console taken in.
#include "qemu.h"

#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <glob.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// The most taken from the console's pipe in one read; runqemu keeps a buffer of this size on its
// stack.
static constexpr int readsize = 65536;
static constexpr int status_cannotrun = 127; // as the shell has it

static std::vector<std::string> globbed(const std::string &pattern)
{
        std::vector<std::string> paths;
        glob_t g;
        // A pattern that matches nothing makes glob return nonzero, so the caller gets an empty
        // list and not an error.
        if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
                for (size_t i = 0; i < g.gl_pathc; i++)
                        paths.push_back(g.gl_pathv[i]);
        }
        globfree(&g);
        return paths;
}

// The newest Debian kernel whose modules are installed too.
bool findkernel(std::string &version, std::string &image, std::string &error)
{
        static const std::string prefix = "/boot/vmlinuz-";
        std::vector<std::string> versions;
        for (const std::string &path : globbed(prefix + "*-amd64")) {
                std::string v = path.substr(prefix.size());
                // A kernel whose modules are not installed is passed over here, so an older one
                // that has them can still be chosen.
                if (std::filesystem::is_directory("/lib/modules/" + v + "/kernel"))
                        versions.push_back(v);
        }
        if (versions.empty()) {
                error = "no /boot/vmlinuz-*-amd64 with its modules: install linux-image-amd64";
                return false;
        }
        // Plain string order would put 6.1.0-10 before 6.1.0-9; strverscmp compares runs of digits
        // as numbers, so the newest version ends up last.
        std::sort(versions.begin(), versions.end(), [](const std::string &a, const std::string &b) {
                return strverscmp(a.c_str(), b.c_str()) < 0;
        });
        version = versions.back();
        image = prefix + version;
        // The glob only shows that the name exists. Only the newest version is tried: if its image
        // is unreadable the search fails and does not fall back to an older one.
        if (access(image.c_str(), R_OK) != 0) {
                error = "cannot read " + image + ": " + strerror(errno);
                return false;
        }
        return true;
}

// modinfo is in sbin, which a user's PATH may leave out.
static std::string modinfo()
{
        for (const char *dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
                std::string path = std::string(dir) + "/modinfo";
                if (access(path.c_str(), X_OK) == 0)
                        return path;
        }
        // With none of the four places holding it, the bare name is returned, and finding it is
        // left to whoever runs it.
        return "modinfo";
}

static std::string firstline(const std::string &text)
{
        return text.substr(0, text.find('\n'));
}

// Adds name to order after everything it depends on, as modinfo tells.
static bool addmodule(const std::string &version, const std::string &name,
                      std::vector<module> &order, std::vector<std::string> &seen,
                      std::string &error)
{
        // The name is marked as seen before its dependencies are visited, so a module wanted by
        // several others is listed once and a circle of dependencies cannot recurse forever.
        if (std::find(seen.begin(), seen.end(), name) != seen.end())
                return true;
        seen.push_back(name);
        // With -k, modinfo answers for the kernel the VM will boot, which need not be the one
        // running on the host.
        result depends = runprogram({modinfo(), "-k", version, "-F", "depends", name});
        result file = runprogram({modinfo(), "-k", version, "-n", name});
        if (depends.status != 0 || file.status != 0) {
                error = "modinfo knows no module " + name + " of " + version + ": " + file.err;
                return false;
        }
        std::istringstream list(firstline(depends.out));
        // Each dependency goes through the same function before name itself is pushed. If a
        // depends on "b,c" and b on c, the order comes out as c, b, a: c is pushed while b is
        // being handled, and a's own c is then already seen. An empty depends line gives no round
        // of the loop.
        for (std::string dep; std::getline(list, dep, ',');) {
                if (!dep.empty() && !addmodule(version, dep, order, seen, error))
                        return false;
        }
        std::string path = firstline(file.out);
        // The suffix has to be the very end of the path, so a name such as x.ko.xz is refused here
        // and not at insmod time inside the VM.
        if (!path.ends_with(".ko")) {
                error = "module " + path + " is compressed; the VM's insmod takes plain .ko files";
                return false;
        }
        order.push_back({name, path});
        return true;
}

bool modulesfor(const std::string &version, const std::vector<std::string> &names,
                std::vector<module> &order, std::string &error)
{
        // One list serves all the names, so a dependency shared by two of them is not loaded
        // twice. New entries are appended to whatever order already holds.
        std::vector<std::string> seen;
        for (const std::string &name : names) {
                if (!addmodule(version, name, order, seen, error))
                        return false;
        }
        return true;
}

bool isstatic(const std::string &bytes)
{
        // Offsets in the 64-bit ELF header: where the program headers start, the size of one, and
        // how many there are.
        static constexpr size_t at_phoff = 0x20, at_phentsize = 0x36, at_phnum = 0x38;
        static constexpr uint32_t pt_interp = 3;
        // Puts together a little-endian number of size bytes, so the bytes 40 00 give 0x40. Bytes
        // past the end of the string count as zero, which lets a truncated header be read without
        // running off the string.
        auto field = [&bytes](size_t at, size_t size) {
                uint64_t v = 0;
                for (size_t i = 0; i < size && at + i < bytes.size(); i++)
                        v |= uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
                return v;
        };
        static const char magic[] = {0x7f, 'E', 'L', 'F'};
        // Fewer than four bytes compare unequal too, so an empty string is not taken for a static
        // program.
        if (bytes.compare(0, sizeof magic, magic, sizeof magic) != 0)
                return false;
        uint64_t phoff = field(at_phoff, 8), phentsize = field(at_phentsize, 2);
        // A program header's type is its first four bytes. With phoff 64 and phentsize 56 the
        // types are read at 64, 120, 176 and so on; a single interpreter entry settles the answer.
        for (uint64_t i = 0; i < field(at_phnum, 2); i++) {
                if (field(phoff + i * phentsize, 4) == pt_interp)
                        return false;
        }
        return true;
}

// More links than this on one path is a loop, as the kernel's own limit has it.
static constexpr int maxlinks = 40;

// The archive's name of a host path: the same path, relative to the root.
static std::string archivename(const std::filesystem::path &path)
{
        return path.relative_path().string();
}

// Adds one entry that is no symbolic link: a directory (not what is in it) or a file.
static bool addentry(cpio &archive, const std::filesystem::path &at, std::string &error)
{
        std::string name = archivename(at);
        struct stat st;
        // Paths share their leading directories, so the same entry comes up again and again; cpio
        // itself would append it a second time.
        if (archive.has(name))
                return true;
        // lstat does not follow links, so a symbolic link that got this far would end in the last
        // branch as an error; addpath deals with links before calling.
        if (lstat(at.c_str(), &st) != 0) {
                error = "cannot read " + at.string() + ": " + strerror(errno);
                return false;
        }
        if (S_ISDIR(st.st_mode)) {
                archive.dir(name);
        } else if (S_ISREG(st.st_mode)) {
                std::ifstream in(at, std::ios::binary);
                std::stringstream bytes;
                bytes << in.rdbuf();
                // The test is on in, which fails when the file cannot be opened. Copying an empty
                // file sets the fail bit of bytes only, so empty files still go in.
                if (!in) {
                        error = "cannot read " + at.string();
                        return false;
                }
                // Only the permission bits are kept; set-user-ID, set-group-ID and sticky bits are
                // dropped.
                archive.file(name, bytes.str(), st.st_mode & 0777);
        } else {
                error = at.string() + " is neither a file, a directory nor a symbolic link";
                return false;
        }
        return true;
}

// Adds path with every directory and symbolic link on the way; real is where it ends up.
static bool addpath(cpio &archive, const std::filesystem::path &path, int links,
                    std::filesystem::path &real, std::string &error)
{
        namespace fs = std::filesystem;
        // links counts how deeply links are nested, not how many the path holds in all. A link
        // that leads back to itself goes one deeper each time and stops here at 41.
        if (links > maxlinks) {
                error = "too many symbolic links on the way to " + path.string();
                return false;
        }
        // at is the resolved place reached so far. With /lib a link to usr/lib, the path /lib/x
        // first adds the link, then usr and usr/lib through the recursion, which sets at to
        // /usr/lib; the walk goes on with /usr/lib/x.
        fs::path at = "/";
        for (const fs::path &part : path.lexically_normal().relative_path()) {
                if (part.empty())
                        continue; // the end of a path written with a trailing slash
                fs::path next = at / part;
                std::error_code ec;
                fs::file_status status = fs::symlink_status(next, ec);
                if (ec) {
                        error = "cannot read " + next.string() + ": " + ec.message();
                        return false;
                }
                if (!fs::is_symlink(status)) {
                        if (!addentry(archive, next, error))
                                return false;
                        at = next;
                        continue;
                }
                // Joining the target to at covers both kinds of link: an absolute target replaces
                // at altogether, while ../lib/x seen from /usr/bin becomes /usr/lib/x once
                // normalized.
                fs::path target = fs::read_symlink(next, ec);
                if (ec) {
                        error = "cannot read the link " + next.string() + ": " + ec.message();
                        return false;
                }
                if (!archive.has(archivename(next)))
                        archive.symlink(archivename(next), target.string());
                // A relative target is taken from the directory that holds the link.
                if (!addpath(archive, at / target, links + 1, at, error))
                        return false;
        }
        real = at;
        return true;
}

bool copyfromhost(cpio &archive, const std::string &path, std::string &error)
{
        namespace fs = std::filesystem;
        fs::path real;
        if (!addpath(archive, path, 0, real, error))
                return false;
        // The resolved place is tested, so a path that is a link to a directory brings in that
        // directory's contents as well.
        if (!fs::is_directory(real))
                return true;
        std::error_code ec;
        // Each entry is walked again from the root, which adds links together with their targets.
        // The iterator does not descend into linked directories: such a link brings the directory
        // it names, but not what is in it.
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(real, ec)) {
                fs::path ignored;
                if (!addpath(archive, e.path(), 0, ignored, error))
                        return false;
        }
        // If the directory could not be opened, the iterator starts at its end, the loop is
        // skipped and the reason is found here.
        if (ec) {
                error = "cannot list " + real.string() + ": " + ec.message();
                return false;
        }
        return true;
}

// The libraries of an ldd line, "libc.so.6 => /lib/.../libc.so.6 (0x...)", and the
// interpreter's, "/lib64/ld-linux-x86-64.so.2 (0x...)"; the kernel's vDSO has no file.
static bool librarypath(const std::string &line, std::string &path, std::string &error)
{
        static const std::string arrow = "=> ";
        size_t at = line.find(arrow);
        // The line must hold something other than blanks, or substr would throw; copyprogram skips
        // blank lines before calling.
        size_t name = line.find_first_not_of(" \t");
        std::string rest =
            at == std::string::npos ? line.substr(name) : line.substr(at + arrow.size());
        path.clear();
        if (rest.starts_with("not found")) {
                // The name runs from the first non-blank up to the space before the arrow: in a
                // tab followed by "libx.so => not found", name is 1 and at is 9, so seven
                // characters are taken.
                error = "ldd finds no " + line.substr(name, at - name - 1);
                return false;
        }
        // A line that gives no absolute path, such as the vDSO's, leaves path empty and still
        // succeeds; the caller takes that as nothing to copy.
        if (rest.starts_with("/"))
                path = rest.substr(0, rest.find(" ("));
        return true;
}

bool copyprogram(cpio &archive, const std::string &path, std::string &error)
{
        result ldd = runprogram({"ldd", path});
        // ldd also fails for a program that is not dynamically linked, so static programs go
        // through addstatic instead.
        if (ldd.status != 0) {
                error = "ldd cannot list the libraries of " + path + ": " + ldd.out + ldd.err;
                return false;
        }
        if (!copyfromhost(archive, path, error))
                return false;
        std::istringstream lines(ldd.out);
        for (std::string line; std::getline(lines, line);) {
                std::string library;
                if (line.find_first_not_of(" \t") == std::string::npos)
                        continue;
                if (!librarypath(line, library, error))
                        return false;
                if (!library.empty() && !copyfromhost(archive, library, error))
                        return false;
        }
        return true;
}

// Runs qemu to its end or the limit, taking in the serial console; returns its exit status.
int runqemu(const std::vector<std::string> &args, int limit_s, std::string &console, bool &timedout)
{
        int fds[2];
        // Close-on-exec keeps the pipe's own descriptors out of qemu; the copies dup2 makes on
        // stdout and stderr do not inherit the flag and stay open.
        if (pipe2(fds, O_CLOEXEC) != 0)
                return -1;
        // execvp wants pointers to writable characters, so they point into this copy, which must
        // stay unchanged from here until the exec.
        std::vector<std::string> words = args;
        std::vector<char *> argv;
        for (std::string &w : words)
                argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
                // Killed with this test, should it be killed before it can kill qemu itself.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
                // If the parent died before prctl took effect, the death signal would never come;
                // a changed parent id reveals that, and qemu is then not started.
                if (getppid() == parent && devnull >= 0 && dup2(devnull, STDIN_FILENO) >= 0 &&
                    dup2(fds[1], STDOUT_FILENO) >= 0 && dup2(fds[1], STDERR_FILENO) >= 0)
                        execvp(argv[0], argv.data());
                // Reached only when the setup or execvp failed. Once stderr is on the pipe, the
                // message lands in the console text that the caller gets.
                static const char failed[] = "cannot start qemu-system-x86_64\n";
                (void)!write(STDERR_FILENO, failed, sizeof failed - 1);
                // _exit skips the exit handlers and stdio buffers the child inherited from the
                // test process.
                _exit(status_cannotrun);
        }
        // The parent must give up its write end, or read would never report the end of the output
        // after qemu is gone.
        close(fds[1]);
        if (pid < 0) {
                close(fds[0]);
                console = std::string("cannot fork: ") + strerror(errno);
                return -1;
        }
        // One deadline covers the whole run, so a guest that keeps printing does not extend it;
        // the steady clock is unaffected by changes to the system time.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
        timedout = false;
        for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                pollfd p = {fds[0], POLLIN, 0};
                if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
                        timedout = true;
                        // The loop is left without reading further, and the killed process is
                        // still reaped by waitpid below.
                        kill(pid, SIGKILL);
                        break;
                }
                char buf[readsize];
                ssize_t n = read(fds[0], buf, sizeof buf);
                if (n < 0 && errno == EINTR)
                        continue;
                // Zero means that every write end is closed, which is how a normal end of qemu
                // shows.
                if (n <= 0)
                        break;
                // The firmware's terminal controls would reset the terminal the log is shown on.
                for (ssize_t i = 0; i < n; i++) {
                        // Being unsigned keeps UTF-8 bytes of 0x80 and above, which could be
                        // negative as plain char and fail the test. Carriage returns are dropped,
                        // so "\r\n" becomes "\n". Of an escape sequence only the escape byte goes:
                        // its printable rest, such as "[2J", stays.
                        unsigned char ch = buf[i];
                        if (ch >= ' ' || ch == '\n' || ch == '\t')
                                console += static_cast<char>(ch);
                }
        }
        close(fds[0]);
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        return exitstatus(wstatus);
}

bool addstatic(cpio &archive, const std::string &path, const std::string &name,
               const std::string &remedy, std::string &error)
{
        std::string bytes = slurp(path);
        if (!isstatic(bytes)) {
                error = path + " is missing or not static" + remedy;
                return false;
        }
        // The mode is fixed so that the program can be executed in the VM whatever its mode on the
        // host.
        archive.file(name, bytes, 0755);
        return true;
}

bool addmodules(cpio &archive, const std::vector<module> &modules, std::string &error)
{
        for (const module &m : modules) {
                // initscript calls insmod on this same m.path, so the file has to lie in the
                // archive under its host path.
                if (!copyfromhost(archive, m.path, error))
                        return false;
        }
        return true;
}

std::string initscript(const std::string &path, const std::string &mounts,
                       const std::vector<module> &modules, const std::string &failline,
                       const std::string &then)
{
        // The applets are installed and PATH is set first because mount and insmod are looked up
        // through them. The caller's mounts come after /proc, /sys and /dev and may build on them.
        std::string s = "#!/bin/busybox sh\n"
                        "/bin/busybox --install -s /bin\n"
                        "export PATH=" +
                        path +
                        "\n"
                        "mount -t proc proc /proc\n"
                        "mount -t sysfs sysfs /sys\n"
                        "mount -t devtmpfs devtmpfs /dev\n" +
                        mounts;
        // Modules load in the order given, so dependencies must already come first, as modulesfor
        // leaves them. A failed load prints its line and the script goes on. failline stands
        // inside single quotes and so must hold none itself.
        for (const module &m : modules)
                s += "insmod " + m.path + " || echo '" + failline + " " + m.name + "'\n";
        return s + then;
}

std::vector<std::string> qemuargs(const std::string &image, const std::string &initramfs,
                                  int memory_mb, const std::string &append)
{
        std::vector<std::string> args = {"qemu-system-x86_64", "-nodefaults", "-nographic",
                                         "-no-reboot"};
        // With -nodefaults the serial port has to be asked for, and stdio ties it to the pipe
        // runqemu reads. panic=-1 makes a panicking kernel reboot at once, and -no-reboot turns
        // that into qemu's exit, so a panic ends the run well before the limit.
        std::vector<std::pair<std::string, std::string>> options = {
            {"-accel", "tcg"},
            {"-nic", "none"},
            {"-serial", "stdio"},
            {"-m", std::to_string(memory_mb)},
            {"-kernel", image},
            {"-initrd", initramfs},
            {"-append", "console=ttyS0 quiet panic=-1 " + append},
        };
        // Option and value become separate arguments with no shell between, so the blanks in the
        // kernel's command line need no quoting.
        for (const auto &[option, value] : options)
                args.insert(args.end(), {option, value});
        return args;
}

void runvm(const std::vector<std::string> &args, int limit_s, booted &b)
{
        auto started = std::chrono::steady_clock::now();
        int status = runqemu(args, limit_s, b.console, b.timedout);
        b.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The time limit is looked at first because a killed qemu has no successful status either,
        // and one cause should give one message.
        if (b.timedout)
                b.problem += "the VM did not power off within " + std::to_string(limit_s) +
                             " s and was killed\n";
        else if (status != 0)
                b.problem += "qemu exited with status " + std::to_string(status) + "\n";
}

std::vector<guestreport> reportsof(const std::string &console, const char *marker, bool &end)
{
        std::vector<guestreport> reports;
        end = false;
        std::istringstream lines(console);
        for (std::string line; std::getline(lines, line);) {
                // The marker may stand anywhere in the line, so other output printed before it on
                // the same line does not hide a report.
                size_t at = line.find(marker);
                if (at == std::string::npos)
                        continue;
                // A line cut short, by a VM killed at its limit say, may hold nothing more.
                std::string rest = line.substr(at + strlen(marker));
                if (rest.starts_with(" "))
                        rest.erase(0, 1);
                size_t gap = rest.find(' ');
                guestreport r;
                r.line = line;
                r.name = rest.substr(0, gap);
                if (r.name == "end") {
                        // The end line sets the flag and is not itself a report; lines after it
                        // are still read.
                        end = true;
                        continue;
                }
                // Only one blank is removed between fields. With marker "M:", the line "M: pad key
                // x" gives name "pad", kind "key" and text " x", while "M: pad" leaves kind and
                // text empty.
                rest = gap == std::string::npos ? "" : rest.substr(gap + 1);
                gap = rest.find(' ');
                r.kind = rest.substr(0, gap);
                r.text = gap == std::string::npos ? "" : rest.substr(gap + 1);
                reports.push_back(r);
        }
        return reports;
}

void printreports(const std::string &console, const char *marker, const char *skip)
{
        std::istringstream lines(console);
        for (std::string line; std::getline(lines, line);) {
                size_t at = line.find(marker);
                // skip is looked for from the marker on, so the same text earlier in the line does
                // not hide it; a null skip leaves nothing out.
                if (at != std::string::npos && (!skip || line.find(skip, at) == std::string::npos))
                        printf("%s\n", line.c_str() + at);
        }
}
