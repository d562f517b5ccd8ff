// SPDX-License-Identifier: MIT
// Profiles: files of command-line words, found in the profile folder by the pad's name or by
// the name given to -config, and read whole into words with the line of each.
#include "tarvik.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static constexpr char suffix[] = ".conf";
static constexpr char padless[] = "default"; // the profile of every pad without one of its own
static constexpr size_t firstsize = 4096;    // a profile's size to start with; more as needed

// $XDG_CONFIG_HOME/tarvik, or ~/.config/tarvik when it is unset or empty; false with no home.
static bool folder(char *dir, size_t size)
{
        const char *config = getenv("XDG_CONFIG_HOME");
        const char *home = getenv("HOME");
        int n;
        if (config && *config)
                n = snprintf(dir, size, "%s/tarvik", config);
        else if (home && *home)
                n = snprintf(dir, size, "%s/.config/tarvik", home);
        else
                return false;
        return n > 0 && static_cast<size_t>(n) < size;
}

// The pad's name as the driver gives it, read from sysfs through the device node's numbers so
// that the device is not opened before its time; a '/' in it, which no file name can hold,
// becomes '_'. False for a file, a pipe, or a node without a name.
static bool padname(const char *device, char *name, size_t size)
{
        struct stat st;
        if (stat(device, &st) != 0 || !S_ISCHR(st.st_mode))
                return false;
        char path[PATH_MAX];
        snprintf(path, sizeof path, "/sys/dev/char/%u:%u/device/name", major(st.st_rdev),
                 minor(st.st_rdev));
        FILE *f = fopen(path, "r");
        if (!f)
                return false;
        bool got = fgets(name, static_cast<int>(size), f) != nullptr;
        fclose(f);
        name[strcspn(name, "\n")] = '\0';
        for (char *p = name; *p; p++) {
                if (*p == '/')
                        *p = '_';
        }
        return got && *name;
}

// The profile folder's file of that name with .conf after it, when it is there.
static bool infolder(const char *name, char *path, size_t size)
{
        char dir[PATH_MAX];
        if (!folder(dir, sizeof dir))
                return false;
        int n = snprintf(path, size, "%s/%s%s", dir, name, suffix);
        return n > 0 && static_cast<size_t>(n) < size && access(path, F_OK) == 0;
}

bool findpadprofile(const char *device, char *path, size_t size)
{
        char name[devicenamesize];
        return (padname(device, name, sizeof name) && infolder(name, path, size)) ||
               infolder(padless, path, size);
}

// FILE as given when it is there; a bare name that is not is looked for in the profile folder,
// as given and with .conf after it. When none is there, the name as given, whose reading then
// says why.
void findconfig(const char *given, char *path, size_t size)
{
        snprintf(path, size, "%s", given);
        if (access(given, F_OK) == 0 || strchr(given, '/'))
                return;
        char dir[PATH_MAX];
        if (!folder(dir, sizeof dir))
                return;
        char there[PATH_MAX];
        for (const char *end : {"", suffix}) {
                int n = snprintf(there, sizeof there, "%s/%s%s", dir, given, end);
                if (n > 0 && static_cast<size_t>(n) < sizeof there && access(there, F_OK) == 0) {
                        snprintf(path, size, "%s", there);
                        return;
                }
        }
}

// The whole file, NUL-terminated, in memory that lives for the run: words point into it.
static char *slurp(const char *path, size_t *length)
{
        FILE *f = fopen(path, "r");
        if (!f)
                return nullptr;
        size_t size = firstsize, n = 0;
        char *text = static_cast<char *>(malloc(size));
        while (text) {
                n += fread(text + n, 1, size - n - 1, f);
                if (n < size - 1)
                        break;
                char *more = static_cast<char *>(realloc(text, size *= 2));
                if (!more)
                        free(text);
                text = more;
        }
        if (text && ferror(f)) {
                free(text);
                text = nullptr;
        } else if (!text) {
                errno = ENOMEM;
        }
        int saved = errno;
        fclose(f);
        errno = saved;
        if (text) {
                text[n] = '\0';
                *length = n;
        }
        return text;
}

static bool isblank(char c)
{
        return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

void freeprofile(wordlist *w)
{
        free(w->words);
        free(w->lines);
        free(w->file);
        free(w->text);
        *w = {};
}

int readprofile(const char *path, wordlist *w, int *nulline)
{
        size_t length = 0;
        w->text = slurp(path, &length);
        if (!w->text)
                return errno ? errno : EIO;
        // No command line can hold a NUL byte, so no word of a file can.
        if (const char *nul = static_cast<const char *>(memchr(w->text, '\0', length))) {
                *nulline = 1;
                for (const char *p = w->text; p < nul; p++)
                        *nulline += *p == '\n';
                freeprofile(w);
                return nulbyte;
        }
        size_t most = length / 2 + 1; // a word and a blank at the least
        w->words = static_cast<char **>(malloc(most * sizeof *w->words));
        w->lines = static_cast<int *>(malloc(most * sizeof *w->lines));
        w->file = strdup(path);
        if (!w->words || !w->lines || !w->file) {
                freeprofile(w);
                return ENOMEM;
        }
        w->count = 0;
        int line = 1;
        for (char *p = w->text; *p;) {
                if (*p == '\n' || isblank(*p)) {
                        line += *p == '\n';
                        *p++ = '\0';
                } else if (*p == '#') {
                        p += strcspn(p, "\n"); // a comment, to the end of its line
                } else {
                        w->words[w->count] = p;
                        w->lines[w->count++] = line;
                        while (*p && *p != '\n' && !isblank(*p))
                                p++;
                }
        }
        return 0;
}
