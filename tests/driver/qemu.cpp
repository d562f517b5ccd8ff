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
#include <glob.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

static constexpr int readsize = 65536;
static constexpr int status_cannotrun = 127; // as the shell has it

static std::vector<std::string> globbed(const std::string &pattern)
{
        std::vector<std::string> paths;
        glob_t g;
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
                if (std::filesystem::is_directory("/lib/modules/" + v + "/kernel"))
                        versions.push_back(v);
        }
        if (versions.empty()) {
                error = "no /boot/vmlinuz-*-amd64 with its modules: install linux-image-amd64";
                return false;
        }
        std::sort(versions.begin(), versions.end(), [](const std::string &a, const std::string &b) {
                return strverscmp(a.c_str(), b.c_str()) < 0;
        });
        version = versions.back();
        image = prefix + version;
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
        if (std::find(seen.begin(), seen.end(), name) != seen.end())
                return true;
        seen.push_back(name);
        result depends = runprogram({modinfo(), "-k", version, "-F", "depends", name});
        result file = runprogram({modinfo(), "-k", version, "-n", name});
        if (depends.status != 0 || file.status != 0) {
                error = "modinfo knows no module " + name + " of " + version + ": " + file.err;
                return false;
        }
        std::istringstream list(firstline(depends.out));
        for (std::string dep; std::getline(list, dep, ',');) {
                if (!dep.empty() && !addmodule(version, dep, order, seen, error))
                        return false;
        }
        std::string path = firstline(file.out);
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
        std::vector<std::string> seen;
        for (const std::string &name : names) {
                if (!addmodule(version, name, order, seen, error))
                        return false;
        }
        return true;
}

bool isstatic(const std::string &bytes)
{
        static constexpr size_t at_phoff = 0x20, at_phentsize = 0x36, at_phnum = 0x38;
        static constexpr uint32_t pt_interp = 3;
        auto field = [&bytes](size_t at, size_t size) {
                uint64_t v = 0;
                for (size_t i = 0; i < size && at + i < bytes.size(); i++)
                        v |= uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
                return v;
        };
        static const char magic[] = {0x7f, 'E', 'L', 'F'};
        if (bytes.compare(0, sizeof magic, magic, sizeof magic) != 0)
                return false;
        uint64_t phoff = field(at_phoff, 8), phentsize = field(at_phentsize, 2);
        for (uint64_t i = 0; i < field(at_phnum, 2); i++) {
                if (field(phoff + i * phentsize, 4) == pt_interp)
                        return false;
        }
        return true;
}

// Runs qemu to its end or the limit, taking in the serial console; returns its exit status.
int runqemu(const std::vector<std::string> &args, int limit_s, std::string &console, bool &timedout)
{
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
                return -1;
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
                if (getppid() == parent && devnull >= 0 && dup2(devnull, STDIN_FILENO) >= 0 &&
                    dup2(fds[1], STDOUT_FILENO) >= 0 && dup2(fds[1], STDERR_FILENO) >= 0)
                        execvp(argv[0], argv.data());
                static const char failed[] = "cannot start qemu-system-x86_64\n";
                (void)!write(STDERR_FILENO, failed, sizeof failed - 1);
                _exit(status_cannotrun);
        }
        close(fds[1]);
        if (pid < 0) {
                close(fds[0]);
                console = std::string("cannot fork: ") + strerror(errno);
                return -1;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
        timedout = false;
        for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                pollfd p = {fds[0], POLLIN, 0};
                if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
                        timedout = true;
                        kill(pid, SIGKILL);
                        break;
                }
                char buf[readsize];
                ssize_t n = read(fds[0], buf, sizeof buf);
                if (n < 0 && errno == EINTR)
                        continue;
                if (n <= 0)
                        break;
                // The firmware's terminal controls would reset the terminal the log is shown on.
                for (ssize_t i = 0; i < n; i++) {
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
