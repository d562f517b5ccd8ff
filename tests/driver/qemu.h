// SPDX-License-Identifier: MIT
// Booting Debian's kernel in a throwaway qemu VM (TCG, no network) for the tests that need the
// kernel's own drivers: the kernel and its modules, an initramfs written here, qemu itself.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

constexpr int consolemajor = 5; // /dev/console, which the kernel opens for init
constexpr int consoleminor = 1;

// The newest /boot/vmlinuz-*-amd64 whose modules are installed too.
bool findkernel(std::string &version, std::string &image, std::string &error);

struct module {
        std::string name;
        std::string path;
};

// The modules of names and all they depend on, in an order insmod can load them.
bool modulesfor(const std::string &version, const std::vector<std::string> &names,
                std::vector<module> &order, std::string &error);

// Whether an ELF file asks for no program interpreter: the VM has no dynamic loader.
bool isstatic(const std::string &bytes);

// An initramfs in the cpio "newc" format: a header of hexadecimal fields, the name, the data,
// each padded to four bytes.
class cpio
{
      public:
        void dir(const std::string &name)
        {
                add(name, S_IFDIR | 0755, "");
        }
        void file(const std::string &name, const std::string &data, unsigned perm = 0644)
        {
                add(name, S_IFREG | perm, data);
        }
        void chardev(const std::string &name, unsigned major, unsigned minor)
        {
                add(name, S_IFCHR | 0600, "", major, minor);
        }
        void symlink(const std::string &name, const std::string &target)
        {
                add(name, S_IFLNK | 0777, target);
        }
        bool has(const std::string &name) const
        {
                return names.count(name) != 0;
        }
        std::string finish()
        {
                add("TRAILER!!!", 0, "");
                return bytes;
        }

      private:
        static constexpr int align = 4;
        static constexpr int headersize = 110;
        std::string bytes;
        unsigned inode = 0;
        std::set<std::string> names;

        void pad()
        {
                bytes.append((align - bytes.size() % align) % align, '\0');
        }
        void add(const std::string &name, unsigned mode, const std::string &data,
                 unsigned rdevmajor = 0, unsigned rdevminor = 0)
        {
                names.insert(name);
                char header[headersize + 1];
                unsigned nlink = S_ISDIR(mode) ? 2 : 1;
                snprintf(header, sizeof header,
                         "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X", ++inode,
                         mode, 0, 0, nlink, 0, data.size(), 0, 0, rdevmajor, rdevminor,
                         name.size() + 1, 0);
                bytes += header;
                bytes += name;
                bytes += '\0';
                pad();
                bytes += data;
                pad();
        }
};

// Adds a file or a whole directory tree of the host at the same path, made as the host has it:
// each directory on the way, and each symbolic link on the way with what it points to, so that
// programs find their files where they were built to look.
bool copyfromhost(cpio &archive, const std::string &path, std::string &error);

// A dynamically linked program or library of the host with the shared libraries ldd lists for
// it and its program interpreter, all at their host paths.
bool copyprogram(cpio &archive, const std::string &path, std::string &error);

// Runs qemu with args to its end or for limit_s at most, taking in the serial console with the
// terminal controls left out; returns its exit status.
int runqemu(const std::vector<std::string> &args, int limit_s, std::string &console,
            bool &timedout);

// A program of the host that must be static to run in the VM, added to the archive at name.
bool addstatic(cpio &archive, const std::string &path, const std::string &name,
               const std::string &remedy, std::string &error);
// The modules, each at its host path, where the init script loads them from.
bool addmodules(cpio &archive, const std::vector<module> &modules, std::string &error);

// The VM's init, a busybox script: its applets, the kernel's file systems with the mounts given
// (shell lines), the modules, each that fails to load reported on a line of failline and its
// name, then the lines of then.
std::string initscript(const std::string &path, const std::string &mounts,
                       const std::vector<module> &modules, const std::string &failline,
                       const std::string &then);

// What a boot showed, as every VM test keeps it: why it failed as a whole (empty if it did
// not), the console, and how long it took.
struct booted {
        std::string problem;
        std::string console;
        double seconds = 0;
        bool timedout = false; // killed at its limit
};

// qemu's arguments for the kernel and initramfs with memory_mb of memory: TCG alone (CI
// machines have no KVM), no network device of any kind, the console on the serial port, the
// kernel's command line ending in append.
std::vector<std::string> qemuargs(const std::string &image, const std::string &initramfs,
                                  int memory_mb, const std::string &append = "");

// Runs the VM to its end or the limit, into b; a VM that had to be killed, or whose qemu
// failed, is a problem of the boot.
void runvm(const std::vector<std::string> &args, int limit_s, booted &b);

// One line a guest reported, "MARKER NAME KIND TEXT": what it is about, its kind, and the text
// kept as it is, leading blanks and all.
struct guestreport {
        std::string name;
        std::string kind;
        std::string text;
        std::string line; // the whole line, for messages
};
// The console's reports, in order; end says whether the guest got to its "MARKER end".
std::vector<guestreport> reportsof(const std::string &console, const char *marker, bool &end);

// Prints each line of the console that holds marker, from the marker on, leaving out those
// that hold skip too: what the VM saw, for the log of a run that passed too.
void printreports(const std::string &console, const char *marker, const char *skip = nullptr);

// The fixture of a test that boots its VM once for all its cases: boot fills in the run.
template <class Record, void (*boot)(Record &)> class vmsuite : public testing::Test
{
      protected:
        static inline Record *v = nullptr;

        static void SetUpTestSuite()
        {
                v = new Record;
                boot(*v);
        }
        static void TearDownTestSuite()
        {
                delete v;
                v = nullptr;
        }
};
