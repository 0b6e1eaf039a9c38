// "plxm.ini" beside the library file, read with inih into the settings record.
#include "config/config_file.h"

#include <ini.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config_record.h"
#include "log/log.h"
#include "platform/platform.h"

namespace {

enum { kDirCap = 2048 };

// A decimal integer: leading blanks, an optional sign, digits up to the
// first other character; 0 without digits. Clamped to the int range.
int config_number(const char *value)
{
    long v = strtol(value, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_flag(char c) { return c == '0' || c == '1'; }

template <typename T>
void set_digit(T &field, char c)
{
    field = (c - '0');
}

// Copies text into dst when it fits whole; false (dst unchanged) otherwise.
bool copy_whole(char *dst, size_t cap, const char *text)
{
    size_t n = strlen(text);
    if (n >= cap)
        return false;
    memcpy(dst, text, n + 1);
    return true;
}

} // namespace

char *directory_of(const char *path, char *buf, int cap)
{
    if (buf == nullptr || cap <= 0)
        return buf;
    // Windows names a directory with "\\" (and takes "/" too), POSIX with "/":
    // the file name starts after the last of either.
    const char *cut = nullptr;
    for (const char *p = path; p != nullptr && *p != 0; p++) {
        if (*p == '/' || *p == '\\')
            cut = p;
    }
    if (cut != nullptr && cut - path + 2 <= cap) {
        size_t n = (size_t)(cut - path) + 1; // with its separator
        memcpy(buf, path, n);
        buf[n] = 0;
        return buf;
    }
    snprintf(buf, (size_t)cap, "./");
    return buf;
}

char *module_directory(char *buf, int cap)
{
    char full[kDirCap];
    int n = plat_module_path(full, sizeof full);
    if (n <= 0)
        LogUnusablePath("the library's own path cannot be had: plxm.ini is looked for in ./\n");
    return directory_of(n > 0 ? full : "", buf, cap);
}

int ConfigHandler(void *record, const char *section, const char *name, const char *value)
{
    ConfigRecord *c = static_cast<ConfigRecord *>(record);
    if (c == nullptr || section == nullptr || name == nullptr || value == nullptr)
        return 1;
    char first = value[0];
    if (first == 0)
        return 1; // an empty value never changes a field
    bool log = strcmp(section, "LOG") == 0;
    bool param = strcmp(section, "PARAM") == 0;
    if (log) {
        if (strcmp(name, "level") == 0) {
            if (is_digit(first))
                set_digit(c->level, first);
        } else if (strcmp(name, "out") == 0) {
            if (is_digit(first))
                set_digit(c->out, first);
        } else if (strcmp(name, "path") == 0) {
            // A directory that is not there, or does not fit the record, is
            // not taken: the logs stay where they would go without it.
            char dir[sizeof c->path];
            int n = plat_path_import(value, kPathFromFile, dir, sizeof dir);
            if (n < 0 || n >= (int)sizeof dir || !plat_path_exists(dir))
                LogUnusablePath("LOG path %s cannot be used\n", n >= 0 && n < (int)sizeof dir ? dir : value);
            else
                copy_whole(c->path, sizeof c->path, dir);
        } else if (strcmp(name, "datename") == 0) {
            if (is_flag(first))
                set_digit(c->datename, first);
        } else if (strcmp(name, "maxsize") == 0) {
            int n = config_number(value);
            if (n > 0)
                c->maxsize = n < 100 ? 100 : n;
        } else if (strcmp(name, "maxnum") == 0) {
            int n = config_number(value);
            if (n > 0)
                c->maxnum = n > 1000 ? 1000 : n;
        } else if (strcmp(name, "extname") == 0) {
            if (is_flag(first))
                set_digit(c->extname, first);
        }
    } else if (param) {
        if (strcmp(name, "autoconnect") == 0) {
            if (is_flag(first))
                set_digit(c->autoconnect, first);
        } else if (strcmp(name, "decodep1") == 0) {
            if (is_flag(first))
                set_digit(c->decodep1, first);
        } else if (strcmp(name, "cboffline") == 0) {
            if (is_flag(first))
                set_digit(c->cboffline, first);
        } else if (strcmp(name, "commonport") == 0) {
            if (is_flag(first))
                set_digit(c->commonport, first);
        } else if (strcmp(name, "connect_timeout") == 0) {
            int n = config_number(value);
            if (n > 0)
                c->connect_timeout = n;
        } else if (strcmp(name, "nodelayread") == 0) {
            if (is_flag(first))
                set_digit(c->nodelayread, first);
        } else if (strcmp(name, "checkovt") == 0) {
            // Only rises, and stops at 600 (one minute).
            int n = config_number(value);
            if (n > 600)
                c->checkovt = 600;
            else if (n > c->checkovt)
                c->checkovt = n;
        } else if (strcmp(name, "hidonly") == 0) {
            if (is_flag(first))
                set_digit(c->hidonly, first);
        }
    }
    return 1;
}

void LoadConfigFrom(const char *ini_path, const char *module_dir)
{
    ResetConfig();
    // A missing file or bad lines change nothing: the result is not used.
    // The file is opened here (by the library's path text, so any name the
    // system holds) and inih reads the stream.
    if (ini_path != nullptr) {
        FILE *f = plat_open_regular(ini_path, "rb", 1);
        if (f != nullptr) {
            (void)ini_parse_file(f, ConfigHandler, &g_config);
            fclose(f);
        } else {
            LogUnusablePath("settings file %s cannot be read\n", ini_path);
        }
    }
    if (strcmp(g_config.path, ".") == 0) {
        // A directory too long for the record is not cut into another name:
        // the path is left empty, and opening the log then fails cleanly.
        if (module_dir == nullptr || !copy_whole(g_config.path, sizeof g_config.path, module_dir))
            g_config.path[0] = 0;
    }
}

void LoadConfig()
{
    char dir[kDirCap];
    module_directory(dir, sizeof dir);
    char ini[kDirCap + 16];
    snprintf(ini, sizeof ini, "%splxm.ini", dir);
    if (plat_path_exists(ini)) {
        LoadConfigFrom(ini, dir);
        return;
    }
    // Nothing beside the library, whose directory an installed system does
    // not let its users write: the environment may name a settings file
    // (whose own directory then takes the logs) and a log level (written to
    // the console when no file says where).
    const char *named = plat_getenv("PLXM_INI");
    const char *level = plat_getenv("PLXM_LOG_LEVEL");
    bool has_level = level != nullptr && is_digit(level[0]);
    if (named != nullptr && named[0] != 0) {
        char named_dir[kDirCap];
        LoadConfigFrom(named, directory_of(named, named_dir, sizeof named_dir));
    } else {
        LoadConfigFrom(nullptr, dir);
        if (has_level)
            g_config.out = 1;
    }
    if (has_level)
        set_digit(g_config.level, level[0]);
}

void DumpConfig()
{
    const ConfigRecord &c = g_config;
    LogPrint(4, "config ini\n");
    LogPrint(4, "  log_path %s\n", c.path);
    LogPrint(4, "  log lvl %d\n", (int)c.level);
    LogPrint(4, "  out type %d\n", (int)c.out);
    LogPrint(4, "  datename %d\n", (int)c.datename);
    LogPrint(4, "  logmaxsize %d kb\n", (int)c.maxsize);
    LogPrint(4, "  datelogmax %d kb\n", (int)c.maxnum);
    LogPrint(4, "  extname %d\n", (int)c.extname);
    LogPrint(4, "  autoconnect %d\n", (int)c.autoconnect);
    LogPrint(4, "  decodep1 %d\n", (int)c.decodep1);
    LogPrint(4, "  state_p1 %d\n", (int)c.state_p1);
    LogPrint(4, "  cboffline %d\n", (int)c.cboffline);
    LogPrint(4, "  nodelayread %d\n", (int)c.nodelayread);
    LogPrint(4, "  checkovt %d\n", (int)c.checkovt);
    LogPrint(4, "  hidonly %d\n", (int)c.hidonly);
}
