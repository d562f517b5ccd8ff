// SPDX-License-Identifier: MIT
// Booting Debian's kernel in a throwaway qemu VM (TCG, no network) for the tests that need the
// kernel's own drivers: the kernel and its modules, an initramfs written here, qemu itself.
#pragma once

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
