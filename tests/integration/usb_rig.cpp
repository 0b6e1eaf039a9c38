/*
 * Plugs and unplugs the rig's gadgets by writing their UDC files, then polls sysfs until the host
 * side agrees. A gadget's host node is found by climbing from each class device to its USB device
 * and comparing ids, so node numbers may change between plugs. The simulator gets a factory that
 * binds the gadget and opens its near end, wrapped in a device whose destruction unbinds it again.
 * Decoded items reach the tests through a list guarded by one mutex.
 */
#include "usb_rig.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace rig {
namespace {

struct GadgetInfo {
    const char *dir_env, *udc_env;
    const char *ids;    // idVendor:idProduct as sysfs shows them
    const char *cls;    // host-side class in /sys/class
    const char *prefix; // host-side node prefix
};

const GadgetInfo &info(Gadget g)
{
    static const GadgetInfo acm{"RIG_ACM_GADGET", "RIG_ACM_UDC", "0525:a4a7", "tty", "ttyACM"};
    static const GadgetInfo hid{"RIG_HID_GADGET", "RIG_HID_UDC", "0525:a4ac", "hidraw", "hidraw"};
    return g == Gadget::Acm ? acm : hid;
}

// An unset variable reads as "", so callers need only one emptiness test and no std::string is
// built from a null pointer.
std::string env(const char *name)
{
    const char *v = getenv(name);
    return v ? v : "";
}

// Takes the first line without its newline, so ids and UDC names compare directly. A file that
// cannot be opened also gives "", which makes plugged() report false for a missing gadget
// directory.
std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

bool write_text(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The newline matters for unplug(), which passes "": the write still carries one byte, so the
    // UDC file receives a store instead of an empty write.
    std::string line = text + "\n";
    bool ok = write(fd, line.data(), line.size()) == ssize_t(line.size());
    close(fd);
    return ok;
}

// sysfs directory of the USB device above a class device.
std::string usb_parent(const std::string &class_dev)
{
    // realpath resolves the class link into the physical device tree, where cutting off the last
    // component leads to the real parent. For an ACM port, .../1-1/1-1:1.0 is the interface and
    // .../1-1 holds idVendor.
    char buf[PATH_MAX];
    if (!realpath((class_dev + "/device").c_str(), buf))
        return "";
    std::string d = buf;
    while (!d.empty() && d != "/") {
        struct stat st;
        if (stat((d + "/idVendor").c_str(), &st) == 0)
            return d;
        // From "/sys" the last slash is at 0, so d becomes empty and the loop ends.
        d = d.substr(0, d.rfind('/'));
    }
    return "";
}

// The predicate is tested before the clock, so a zero timeout still gets one look and a change
// during the last sleep still counts.
bool wait_until(const std::function<bool()> &pred, int timeout_ms)
{
    double end = now_ms() + timeout_ms;
    for (;;) {
        if (pred())
            return true;
        if (now_ms() > end)
            return false;
        sleep_ms(20);
    }
}

std::string gadget_dir(Gadget g) { return env(info(g).dir_env); }

// The gadget side: forwards to the simulator's device and unplugs the gadget
// when the simulator drops the device.
class GadgetDevice : public sim::Device {
public:
    GadgetDevice(Gadget g, std::unique_ptr<sim::Device> inner) : g_(g), inner_(std::move(inner)) {}
    ~GadgetDevice() override
    {
        // Members are normally destroyed after this body, so the inner device is reset explicitly
        // to be gone before the gadget is unbound.
        inner_.reset();
        // Does not wait for the host node to vanish; open_gadget_side() does that before the next
        // bind.
        unplug(g_, false);
    }
    int poll_fd() const override { return inner_->poll_fd(); }
    int read(uint8_t *buf, int cap, bool *message_end) override { return inner_->read(buf, cap, message_end); }
    int write(const uint8_t *data, int n) override { return inner_->write(data, n); }
    bool framed() const override { return inner_->framed(); }

private:
    Gadget g_;
    std::unique_ptr<sim::Device> inner_;
};

std::unique_ptr<sim::Device> open_gadget_side(Gadget g)
{
    // A node left from the last plug must be gone before the next bind.
    if (!plugged(g) && !wait_until([g] { return host_node(g).empty(); }, 10000))
        return nullptr;
    if (!replug(g, true))
        return nullptr;
    if (g == Gadget::Acm) {
        // The ACM function reports which ttyGS number it was given; 0 is assumed when the file
        // yields nothing.
        std::string port = read_text(gadget_dir(g) + "/functions/acm.usb0/port_num");
        std::string path = "/dev/ttyGS" + (port.empty() ? std::string("0") : port);
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        termios t;
        if (tcgetattr(fd, &t) == 0) { // bytes pass unchanged: no echo, no line editing
            cfmakeraw(&t);
            t.c_cflag |= CLOCAL | CREAD;
            tcsetattr(fd, TCSANOW, &t);
        }
        // Drops bytes queued in either direction before the simulator takes over the port.
        tcflush(fd, TCIOFLUSH);
        return std::unique_ptr<sim::Device>(new GadgetDevice(g, sim::fd_device(fd, true)));
    }
    int fd = open("/dev/hidg0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<sim::Device>(new GadgetDevice(g, sim::hid_gadget_device(fd, true)));
}

} // namespace

const char *name(Gadget g) { return g == Gadget::Acm ? "acm" : "hid"; }

bool in_rig() { return !gadget_dir(Gadget::Acm).empty() && !gadget_dir(Gadget::Hid).empty(); }

bool plugged(Gadget g) { return !read_text(gadget_dir(g) + "/UDC").empty(); }

bool unplug(Gadget g, bool wait)
{
    // An unbound gadget is not written again, so a repeated unplug succeeds, yet the wait for the
    // node still applies.
    if (plugged(g) && !write_text(gadget_dir(g) + "/UDC", ""))
        return false;
    return !wait || wait_until([g] { return host_node(g).empty(); }, 10000);
}

bool replug(Gadget g, bool wait)
{
    if (!plugged(g) && !write_text(gadget_dir(g) + "/UDC", env(info(g).udc_env)))
        return false;
    return !wait || wait_until(
                        [g] {
                            std::string n = host_node(g);
                            // The sysfs entry can appear before the /dev node is usable, so access
                            // is checked too.
                            return !n.empty() && access(n.c_str(), R_OK | W_OK) == 0;
                        },
                        10000);
}

std::string host_node(Gadget g)
{
    const GadgetInfo &gi = info(g);
    std::string base = std::string("/sys/class/") + gi.cls;
    DIR *d = opendir(base.c_str());
    if (!d)
        return "";
    std::string found;
    while (dirent *e = readdir(d)) {
        if (strncmp(e->d_name, gi.prefix, strlen(gi.prefix)) != 0)
            continue;
        std::string p = usb_parent(base + "/" + e->d_name);
        if (p.empty())
            continue;
        // sysfs prints the ids as lowercase hex, so the table's ids must be lowercase as well:
        // "0525:a4a7" matches, "0525:A4A7" would not.
        if (read_text(p + "/idVendor") + ":" + read_text(p + "/idProduct") == gi.ids) {
            found = std::string("/dev/") + e->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

std::unique_ptr<sim::ScannerSim> start_sim(Gadget g)
{
    // The lambda runs whenever the simulator plugs its device, after this function may have
    // returned, so it holds g by value.
    auto s = std::unique_ptr<sim::ScannerSim>(new sim::ScannerSim([g] { return open_gadget_side(g); }, 0));
    if (!s->ok())
        return nullptr;
    return s;
}

// ---- Recorder --------------------------------------------------------------------

int Recorder::callback(const char *data, int length, void *user)
{
    // user must be the Recorder itself, and it must outlive the registration of the callback.
    Recorder *r = static_cast<Recorder *>(user);
    std::lock_guard<std::mutex> lk(r->mu_);
    // A zero or negative length is recorded as an empty string, so it still counts as an item.
    r->items_.emplace_back(data, size_t(length > 0 ? length : 0));
    r->cv_.notify_all();
    return 0;
}

std::vector<std::string> Recorder::items()
{
    std::lock_guard<std::mutex> lk(mu_);
    return items_;
}

void Recorder::clear()
{
    std::lock_guard<std::mutex> lk(mu_);
    items_.clear();
}

int Recorder::count(const std::string &item)
{
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (auto &i : items_)
        n += i == item;
    return n;
}

bool Recorder::wait_for(const std::string &item, int timeout_ms, int n)
{
    std::unique_lock<std::mutex> lk(mu_);
    // Recounts the whole list on each wake, so items that arrived before the call count as well;
    // call clear() first to wait for new ones only.
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
        int k = 0;
        for (auto &i : items_)
            k += i == item;
        return k >= n;
    });
}

bool Recorder::wait_items(size_t n, int timeout_ms)
{
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return items_.size() >= n; });
}

// ---- logs ---------------------------------------------------------------------------

std::string log_dir(const std::string &test)
{
    std::string dir = "/tmp/plxm-it-logs/" + test;
    // Removes what an earlier run left, so the directory starts empty.
    std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        return "/tmp";
    return dir;
}

std::string log_tail(const std::string &dir, size_t max_bytes)
{
    std::string all;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return "";
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        all += "---- " + std::string(e->d_name) + "\n" + ss.str();
    }
    closedir(d);
    // Cuts from the front: with 7000 bytes and a limit of 6000, the first 1000 go and "..." marks
    // the gap. The cut may take file headings with it.
    return all.size() > max_bytes ? "...\n" + all.substr(all.size() - max_bytes) : all;
}

void keep_logs(const std::string &dir, const std::string &test)
{
    std::string share = env("RIG_SHARE");
    if (share.empty())
        return;
    // "/." copies the directory's content rather than the directory itself.
    std::string cmd = "mkdir -p '" + share + "/logs/" + test + "' && cp -r '" + dir + "'/. '" + share + "/logs/" +
                      test + "/' 2>/dev/null";
    // The result is consumed but ignored: a failed copy must not fail the test.
    if (system(cmd.c_str()) != 0) {
    }
}

double now_ms()
{
    using namespace std::chrono;
    // The steady clock keeps timeouts unaffected by changes to the system time.
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace rig
