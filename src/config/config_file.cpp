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

bool config_suffix(const char *value, int32_t *suffix)
{
    struct Name {
        const char *text;
        int32_t bytes;
    };
    static const Name names[] = {{"none", kNoSuffix}, {"cr", 0x0D}, {"lf", 0x0A}, {"crlf", 0x0D0A}};
    for (const Name &n : names) {
        size_t i = 0;
        while (n.text[i] != 0 && (value[i] | 0x20) == n.text[i])
            ++i;
        if (n.text[i] == 0 && value[i] == 0) {
            *suffix = n.bytes;
            return true;
        }
    }
    // One byte: 0xNN or a decimal number up to 255.
    const bool hex = value[0] == '0' && (value[1] | 0x20) == 'x';
    const char *p = hex ? value + 2 : value;
    long v = 0;
    int digits = 0;
    for (; *p != 0; ++p, ++digits) {
        int d = *p >= '0' && *p <= '9' ? *p - '0' : -1;
        if (hex && d < 0 && (*p | 0x20) >= 'a' && (*p | 0x20) <= 'f')
            d = (*p | 0x20) - 'a' + 10;
        if (d < 0 || digits >= 3)
            return false;
        v = v * (hex ? 16 : 10) + d;
    }
    if (digits == 0 || v > 0xFF)
        return false;
    *suffix = static_cast<int32_t>(v);
    return true;
}

namespace {

// Applies value to the key's field by its rule.
void apply(ConfigRecord *c, const ConfigKey &k, const char *value)
{
    char first = value[0];
    if (k.rule == ConfigRule::kPath) {
        // A directory that is not there, or does not fit the record, is not
        // taken: the logs stay where they would go without it.
        char dir[sizeof c->path];
        int n = plat_path_import(value, kPathFromFile, dir, sizeof dir);
        if (n < 0 || n >= (int)sizeof dir || !plat_path_exists(dir))
            LogUnusablePath("LOG path %s cannot be used\n", n >= 0 && n < (int)sizeof dir ? dir : value);
        else
            copy_whole(c->path, sizeof c->path, dir);
        return;
    }
    int32_t &field = c->*k.field;
    switch (k.rule) {
    case ConfigRule::kDigit:
        if (is_digit(first))
            field = first - '0';
        break;
    case ConfigRule::kFlag:
        if (is_flag(first))
            field = first - '0';
        break;
    case ConfigRule::kSizeKb: {
        int n = config_number(value);
        if (n > 0)
            field = n < 100 ? 100 : n;
        break;
    }
    case ConfigRule::kCount: {
        int n = config_number(value);
        if (n > 0)
            field = n > 1000 ? 1000 : n;
        break;
    }
    case ConfigRule::kPositive: {
        int n = config_number(value);
        if (n > 0)
            field = n;
        break;
    }
    case ConfigRule::kRising: {
        // Only rises, and stops at 600 (one minute for the probe).
        int n = config_number(value);
        if (n > 600)
            field = 600;
        else if (n > field)
            field = n;
        break;
    }
    case ConfigRule::kSuffix: {
        int32_t suffix = 0;
        if (config_suffix(value, &suffix))
            field = suffix;
        else
            LogPrint(1, "plxm.ini: suffix %s is none of none, cr, lf, crlf or a byte\n", value);
        break;
    }
    case ConfigRule::kPath:
    case ConfigRule::kNone: break;
    }
}

} // namespace

int ConfigHandler(void *record, const char *section, const char *name, const char *value)
{
    ConfigRecord *c = static_cast<ConfigRecord *>(record);
    if (c == nullptr || section == nullptr || name == nullptr || value == nullptr)
        return 1;
    if (value[0] == 0)
        return 1; // an empty value never changes a field
    for (const ConfigKey &k : kConfigKeys) {
        if (k.name != nullptr && strcmp(section, k.section) == 0 && strcmp(name, k.name) == 0) {
            apply(c, k, value);
            break;
        }
    }
    return 1;
}

void LoadConfigFrom(const char *ini_path, const char *module_dir, ConfigRecord *record)
{
    config_reset(record);
    // A missing file or bad lines change nothing: the result is not used. Only
    // a regular file is read: a FIFO or device in its place is never waited on.
    if (ini_path != nullptr) {
        FILE *f = plat_open_regular(ini_path, "rb", 1);
        if (f != nullptr) {
            (void)ini_parse_file(f, ConfigHandler, record);
            fclose(f);
        } else {
            LogUnusablePath("settings file %s cannot be read\n", ini_path);
        }
    }
    if (strcmp(record->path, ".") == 0) {
        // A directory too long for the record is not cut into another name:
        // the path is left empty, and opening the log then fails cleanly.
        if (module_dir == nullptr || !copy_whole(record->path, sizeof record->path, module_dir))
            record->path[0] = 0;
    }
}

void LoadConfig(ConfigRecord *record)
{
    char dir[kDirCap];
    module_directory(dir, sizeof dir);
    char ini[kDirCap + 16];
    snprintf(ini, sizeof ini, "%splxm.ini", dir);
    // Only a regular file (or a link to one) counts as the file beside the
    // library; anything else in its place is as if there were none.
    if (FILE *f = plat_open_regular(ini, "rb", 1)) {
        fclose(f);
        LoadConfigFrom(ini, dir, record);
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
        LoadConfigFrom(named, directory_of(named, named_dir, sizeof named_dir), record);
    } else {
        LoadConfigFrom(nullptr, dir, record);
        if (has_level)
            record->out = 1;
    }
    if (has_level)
        record->level = level[0] - '0';
}

void DumpConfig(const ConfigRecord &c)
{
    LogPrint(4, "config ini\n");
    for (const ConfigKey &k : kConfigKeys) {
        if (k.dump == nullptr)
            continue;
        if (k.field == nullptr)
            LogPrint(4, k.dump, c.path);
        else
            LogPrint(4, k.dump, (int)(c.*k.field));
    }
}
