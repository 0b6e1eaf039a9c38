// Serial port names and lists on Linux.
//
// COM<n> is the entry "COM<n>" of the port directory ($PLXM_COM_DIR, default
// /dev/plxm; a symlink to the device), else by a fixed rule COM1-32 are
// /dev/ttyS0-31, COM33-64 /dev/ttyUSB0-31 and COM65-96 /dev/ttyACM0-31.
//
// The system's list of serial ports: every entry of the port directory whose
// target exists, and every tty under /sys/class/tty with hardware behind it
// (a "device" link; 8250 placeholder ports, whose "type" is 0, left out).
//
// The Ports devices: every tty with a USB device among its sysfs ancestors,
// with the ids, serial and product of that USB device and the tty's own COM
// number.
//
// Everything is read from /sys and /dev as they are; nothing is allocated.
#include "platform/platform.h"

#include "platform/com_name.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kClassTty = "/sys/class/tty";
constexpr int kPath = 512;
constexpr int kMaxTtys = 512;
constexpr int kName = 64;

// Text joins that report an overlong result instead of cutting it.
bool join(char *out, size_t cap, const char *a, const char *b, const char *c = "")
{
    size_t la = strlen(a), lb = strlen(b), lc = strlen(c);
    if (la + lb + lc + 1 > cap) {
        out[0] = 0;
        return false;
    }
    memcpy(out, a, la);
    memcpy(out + la, b, lb);
    memcpy(out + la + lb, c, lc + 1);
    return true;
}

// Copies src, cut to cap - 1 characters.
void copy_text(char *out, size_t cap, const char *src)
{
    size_t n = strlen(src);
    if (n >= cap)
        n = cap - 1;
    memcpy(out, src, n);
    out[n] = 0;
}

// The variable names the devices the library opens: a process running with
// rights it was not started with ignores it, as every variable of ours.
const char *com_dir()
{
    const char *d = plat_getenv("PLXM_COM_DIR");
    return (d != nullptr && d[0] != 0) ? d : "/dev/plxm";
}

bool is_digits(const char *s)
{
    if (s == nullptr || *s == 0)
        return false;
    for (; *s != 0; s++) {
        if (*s < '0' || *s > '9')
            return false;
    }
    return true;
}

// A small whole-file read of a sysfs attribute, without the line end.
bool read_attr(const char *path, char *out, size_t cap)
{
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return false;
    size_t n = fread(out, 1, cap - 1, f);
    fclose(f);
    out[n] = 0;
    while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r' || out[n - 1] == ' '))
        out[--n] = 0;
    return true;
}

// Removes "." and ".." parts and doubled slashes from an absolute path.
void normalize(char *path)
{
    char out[kPath];
    size_t o = 0;
    const char *p = path;
    while (*p != 0) {
        while (*p == '/')
            p++;
        if (*p == 0)
            break;
        const char *e = strchr(p, '/');
        size_t len = e != nullptr ? static_cast<size_t>(e - p) : strlen(p);
        if (len == 1 && p[0] == '.') {
            // nothing
        } else if (len == 2 && p[0] == '.' && p[1] == '.') {
            while (o > 0 && out[o - 1] != '/')
                o--;
            if (o > 0)
                o--;
        } else if (o + 1 + len < sizeof out) {
            out[o++] = '/';
            memcpy(out + o, p, len);
            o += len;
        }
        p += len;
    }
    if (o == 0)
        out[o++] = '/';
    out[o] = 0;
    memcpy(path, out, o + 1);
}

// The target of a symlink at link_path, as an absolute normalized path.
bool link_target(const char *link_path, char *out, size_t cap)
{
    char target[kPath];
    ssize_t n = readlink(link_path, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = 0;
    if (target[0] == '/') {
        copy_text(out, cap, target);
    } else {
        char dir[kPath];
        copy_text(dir, sizeof dir, link_path);
        char *slash = strrchr(dir, '/');
        if (slash == nullptr)
            return false;
        *slash = 0;
        if (!join(out, cap, dir, "/", target))
            return false;
    }
    normalize(out);
    return true;
}

// True when the symlink chain from path (at most 8 links) passes through
// node; each hop is compared, so a node that is itself a link still counts.
bool leads_to(const char *path, const char *node)
{
    char at[kPath];
    copy_text(at, sizeof at, path);
    for (int i = 0; i < 8; i++) {
        char next[kPath];
        if (!link_target(at, next, sizeof next))
            return false;
        if (strcmp(next, node) == 0)
            return true;
        copy_text(at, sizeof at, next);
    }
    return false;
}

struct TtyList {
    char names[kMaxTtys][kName];
    int count;
};

int compare_names(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// The tty names under /sys/class/tty, sorted. false when it cannot be read.
bool list_ttys(TtyList *list)
{
    list->count = 0;
    DIR *d = opendir(kClassTty);
    if (d == nullptr)
        return false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || strlen(e->d_name) >= kName)
            continue;
        if (list->count >= kMaxTtys)
            break;
        copy_text(list->names[list->count++], kName, e->d_name);
    }
    closedir(d);
    qsort(list->names, static_cast<size_t>(list->count), kName, compare_names);
    return true;
}

// The sysfs directory of the USB device above tty `name`; false when the tty
// has no USB parent.
bool usb_parent(const char *name, char *out, size_t cap)
{
    char entry[kPath];
    if (!join(entry, sizeof entry, kClassTty, "/", name))
        return false;
    char dir[kPath];
    if (!link_target(entry, dir, sizeof dir))
        return false;
    if (strncmp(dir, "/sys/devices/", 13) != 0 || strstr(dir, "/virtual/") != nullptr)
        return false;
    for (;;) {
        char *slash = strrchr(dir, '/');
        if (slash == nullptr || slash - dir <= 12)
            return false; // reached /sys/devices
        *slash = 0;
        char vendor[kPath], product[kPath];
        join(vendor, sizeof vendor, dir, "/idVendor");
        join(product, sizeof product, dir, "/idProduct");
        if (access(vendor, F_OK) == 0 && access(product, F_OK) == 0) {
            copy_text(out, cap, dir);
            return true;
        }
    }
}

// The COM number under which tty `name` is reached: the lowest port
// directory entry leading to /dev/<name>, else the fixed rule; -1 for none.
int com_number_of_tty(const char *name)
{
    char node[kPath];
    join(node, sizeof node, "/dev/", name);
    int best = -1;
    const char *dir = com_dir();
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d)) {
            int n = com_name_number(e->d_name);
            if (n < 0 || (best >= 0 && n >= best))
                continue;
            char entry[kPath];
            join(entry, sizeof entry, dir, "/", e->d_name);
            if (leads_to(entry, node))
                best = n;
        }
        closedir(d);
    }
    return best >= 0 ? best : plat_com_number_of(node);
}

bool has_hardware(const char *name)
{
    char dir[kPath], path[kPath];
    if (!join(dir, sizeof dir, kClassTty, "/", name))
        return false;
    if (!join(path, sizeof path, dir, "/device") || access(path, F_OK) != 0)
        return false;
    char type[32];
    join(path, sizeof path, dir, "/type");
    if (read_attr(path, type, sizeof type) && strcmp(type, "0") == 0)
        return false;
    return true;
}

} // namespace

int plat_com_path(int com, char *buf, int cap)
{
    if (com < 0 || buf == nullptr || cap <= 0)
        return 0;
    char path[kPath];
    int n = snprintf(path, sizeof path, "%s/COM%d", com_dir(), com);
    struct stat st;
    if (n < 0 || static_cast<size_t>(n) >= sizeof path || lstat(path, &st) != 0) {
        if (com >= 1 && com <= 32) {
            snprintf(path, sizeof path, "/dev/ttyS%d", com - 1);
        } else if (com >= 33 && com <= 64) {
            snprintf(path, sizeof path, "/dev/ttyUSB%d", com - 33);
        } else if (com >= 65 && com <= 96) {
            snprintf(path, sizeof path, "/dev/ttyACM%d", com - 65);
        } else {
            return 0;
        }
    }
    if (strlen(path) >= static_cast<size_t>(cap))
        return 0;
    memcpy(buf, path, strlen(path) + 1);
    return 1;
}

int plat_com_number_of(const char *dev_path)
{
    if (dev_path == nullptr)
        return -1;
    int com = com_device_number(dev_path);
    if (com >= 0)
        return com;
    const char *name = strrchr(dev_path, '/');
    name = name != nullptr ? name + 1 : dev_path;
    struct Rule {
        const char *prefix;
        int first;
    };
    static const Rule rules[] = {{"ttyUSB", 33}, {"ttyACM", 65}, {"ttyS", 1}};
    for (const Rule &r : rules) {
        size_t len = strlen(r.prefix);
        if (strncmp(name, r.prefix, len) != 0)
            continue;
        const char *digits = name + len;
        if (!is_digits(digits) || strlen(digits) > 2)
            return -1;
        int k = atoi(digits);
        return k < 32 ? r.first + k : -1;
    }
    return -1;
}

int plat_list_serial_ports(int (*fn)(int com, void *ctx), void *ctx)
{
    if (fn == nullptr)
        return -1;
    bool listed = false;
    int count = 0;
    int seen[64];
    int seen_count = 0;

    const char *dir = com_dir();
    if (DIR *d = opendir(dir)) {
        listed = true;
        bool go = true;
        while (go) {
            dirent *e = readdir(d);
            if (e == nullptr)
                break;
            int n = com_name_number(e->d_name);
            if (n < 0)
                continue; // not a COM name
            char entry[kPath];
            join(entry, sizeof entry, dir, "/", e->d_name);
            if (access(entry, F_OK) != 0)
                continue; // target gone
            if (seen_count < 64)
                seen[seen_count++] = n;
            count++;
            go = fn(n, ctx) != 0;
        }
        closedir(d);
        if (!go)
            return count;
    }

    static_assert(sizeof(TtyList) < 64 * 1024, "tty list stays small");
    TtyList ttys;
    if (list_ttys(&ttys)) {
        listed = true;
        for (int i = 0; i < ttys.count; i++) {
            const char *name = ttys.names[i];
            if (!has_hardware(name))
                continue;
            // A tty that a port directory entry leads to was listed as that entry.
            int n = com_number_of_tty(name);
            if (n < 0)
                continue; // no COM number
            bool dup = false;
            for (int k = 0; k < seen_count; k++)
                dup = dup || seen[k] == n;
            if (dup)
                continue;
            count++;
            if (fn(n, ctx) == 0)
                break;
        }
    }
    return listed ? count : -1;
}

int plat_port_device(int index, PlatPortDevice *out)
{
    if (out == nullptr || index < 0)
        return -1;
    TtyList ttys;
    if (!list_ttys(&ttys))
        return -1;
    int k = 0;
    for (int i = 0; i < ttys.count; i++) {
        const char *name = ttys.names[i];
        char usb[kPath];
        if (!usb_parent(name, usb, sizeof usb))
            continue;
        if (k++ != index)
            continue;

        char path[kPath], text[256];
        unsigned vid = 0, pid = 0;
        join(path, sizeof path, usb, "/idVendor");
        if (read_attr(path, text, sizeof text))
            vid = static_cast<unsigned>(strtoul(text, nullptr, 16));
        join(path, sizeof path, usb, "/idProduct");
        if (read_attr(path, text, sizeof text))
            pid = static_cast<unsigned>(strtoul(text, nullptr, 16));
        out->vendor_id = static_cast<uint16_t>(vid & 0xFFFF);
        out->product_id = static_cast<uint16_t>(pid & 0xFFFF);

        join(path, sizeof path, usb, "/serial");
        if (!read_attr(path, out->serial, sizeof out->serial) || out->serial[0] == 0) {
            // No serial number: the device's place on the bus names it.
            const char *slash = strrchr(usb, '/');
            copy_text(out->serial, sizeof out->serial, slash != nullptr ? slash + 1 : usb);
        }
        join(path, sizeof path, usb, "/product");
        if (!read_attr(path, out->product, sizeof out->product) || out->product[0] == 0)
            copy_text(out->product, sizeof out->product, "USB Serial Device");
        out->com = com_number_of_tty(name);
        out->has_name = 1;
        join(out->device, sizeof out->device, "/dev/", name);
        return 1;
    }
    return 0;
}
