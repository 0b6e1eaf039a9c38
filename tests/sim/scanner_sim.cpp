// The simulator: one thread that serves the scanner model over a device.
//
// The thread owns the device's reads and writes; every shared field is
// guarded by mu_, which the thread drops only while it waits in poll().
// Requests are cut from the byte stream by a short quiet gap (the library
// writes each frame in one go and then waits for the reply), by the model's
// exact piece sizes during a download, and by message ends on HID links.
#include "sim/scanner_sim.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <unistd.h>

namespace sim {

namespace {

// The library's scan-control commands '2' 'u' x are three bytes long.
bool is_scan_control(const Bytes &b) { return b.size() >= 3 && b[0] == '2' && b[1] == 'u'; }

} // namespace

ScannerSim::ScannerSim(int com, const std::string &com_dir) : factory_(open_pty_device), com_(com), com_dir_(com_dir)
{
    start();
}

ScannerSim::ScannerSim(DeviceFactory factory, int com, const std::string &com_dir)
    : factory_(std::move(factory)), com_(com), com_dir_(com_dir)
{
    start();
}

// Both constructors end here. The device is plugged before the thread exists, so ok() and
// device_path() give their answer as soon as the constructor returns.
void ScannerSim::start()
{
    // A fresh directory is made just when a COM entry is wanted and the caller named no place for
    // it. own_dir_ records this, so that the destructor leaves a caller's directory alone.
    if (com_ > 0 && com_dir_.empty()) {
        char tmpl[] = "/tmp/plxm-sim-XXXXXX";
        if (mkdtemp(tmpl)) {
            com_dir_ = tmpl;
            own_dir_ = true;
        }
    }
    // Non-blocking on both ends: the loop drains the pipe until read() finds nothing, and wake()
    // must not stall on a full pipe while its caller holds mu_. If this fails, the -1 makes ok()
    // false and poll() skips the entry.
    if (pipe2(wake_fd_, O_NONBLOCK | O_CLOEXEC) != 0)
        wake_fd_[0] = wake_fd_[1] = -1;
    {
        std::lock_guard<std::mutex> lk(mu_);
        plug_locked();
    }
    thread_ = std::thread(&ScannerSim::loop, this);
}

// The order matters: the thread is joined before the device and the pipe it polls are closed, and
// the COM entry is unlinked before rmdir(), which removes only an empty directory.
ScannerSim::~ScannerSim()
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    wake();
    if (thread_.joinable())
        thread_.join();
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (plugged_)
            unplug_locked();
    }
    if (own_dir_)
        ::rmdir(com_dir_.c_str());
    if (wake_fd_[0] >= 0)
        ::close(wake_fd_[0]);
    if (wake_fd_[1] >= 0)
        ::close(wake_fd_[1]);
}

bool ScannerSim::ok() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return plugged_ && wake_fd_[0] >= 0 && (com_ <= 0 || !com_dir_.empty());
}

std::string ScannerSim::com_entry() const { return com_dir_ + "/COM" + std::to_string(com_); }

std::string ScannerSim::device_path() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return plugged_ ? dev_->path() : std::string();
}

void ScannerSim::set_env() const { setenv("PLXM_COM_DIR", com_dir_.c_str(), 1); }

// Needs mu_ held. On failure plugged_ stays false and no device is kept, so replug() can simply be
// tried again.
bool ScannerSim::plug_locked()
{
    dev_ = factory_ ? factory_() : nullptr;
    if (!dev_)
        return false;
    std::string path = dev_->path();
    if (com_ > 0 && !path.empty() && !com_dir_.empty()) {
        // symlink() fails when the name already exists, so an entry left from an earlier run is
        // cleared first.
        std::string entry = com_entry();
        ::unlink(entry.c_str());
        if (::symlink(path.c_str(), entry.c_str()) != 0) {
            dev_.reset();
            return false;
        }
    }
    plugged_ = true;
    gen_++;
    pending_.clear();
    return true;
}

// Needs mu_ held. Queued output is dropped, so a caller in wait_sent() is released with true
// although those bytes did not go out. Scripts, records and the model's settings survive for the
// next replug().
void ScannerSim::unplug_locked()
{
    if (com_ > 0 && !com_dir_.empty())
        ::unlink(com_entry().c_str());
    dev_.reset();
    plugged_ = false;
    gen_++;
    pending_.clear();
    out_.clear();
    out_offset_ = 0;
    model_.power_cycle();
    cv_.notify_all();
}

void ScannerSim::wake()
{
    if (wake_fd_[1] >= 0) {
        char c = 1;
        ssize_t r = ::write(wake_fd_[1], &c, 1);
        (void)r; // a full pipe already wakes the loop
    }
}

// ---- the loop ------------------------------------------------------------------

void ScannerSim::loop()
{
    std::unique_lock<std::mutex> lk(mu_);
    uint8_t buf[4096];
    while (!stop_) {
        if (unplug_request_) {
            if (plugged_)
                unplug_locked();
            unplug_request_ = false;
            cv_.notify_all();
        }
        double t = now_ms();
        long timeout_us = -1;
        auto bound_us = [&timeout_us](double left_us) {
            long us = left_us <= 0 ? 0 : long(std::ceil(left_us));
            if (timeout_us < 0 || us < timeout_us)
                timeout_us = us;
        };
        // The waits of the request cut and the downloads count in whole
        // milliseconds; outputs go out at their due time to the microsecond,
        // and so do the bytes of a paced line.
        auto bound = [&bound_us](double left_ms) { bound_us(left_ms <= 0 ? 0 : std::ceil(left_ms) * 1000); };
        // Without a gap a request ends when the line has nothing more for now,
        // except a download piece, which ends at its size.
        bool sized = gap_ms_ == 0 && model_.segment_limit() > 0;
        if (plugged_ && !pending_.empty() && !dev_->framed() && !sized) {
            double left = last_byte_t_ + gap_ms_ - t;
            if (left <= 0)
                end_request(t);
            else
                bound(left);
        }
        if (plugged_ && pending_.empty() && model_.download_can_be_abandoned() && model_.abandon_ms > 0) {
            double left = last_byte_t_ + model_.abandon_ms - t;
            if (left <= 0)
                model_.abandon_download();
            else
                bound(left);
        }
        if (plugged_ && pending_.empty() && model_.firmware_waits_for_quiet()) {
            double left = last_byte_t_ + model_.firmware_quiet_ms - t;
            if (left <= 0)
                queue_reply(model_.finish_firmware(), Action(), t);
            else
                bound(left);
        }
        bool want_out = false;
        double next = flush_out(now_ms());
        if (next == -2)
            want_out = true;
        else if (next >= 0)
            bound_us(next * 1000);

        struct pollfd fds[2];
        int nfds = 0;
        fds[nfds++] = {wake_fd_[0], POLLIN, 0};
        int dev_fd = plugged_ ? dev_->poll_fd() : -1;
        if (dev_fd >= 0)
            fds[nfds++] = {dev_fd, short(POLLIN | (want_out ? POLLOUT : 0)), 0};
        unsigned gen = gen_;
        struct timespec wait = {timeout_us / 1000000, (timeout_us % 1000000) * 1000};
        lk.unlock();
        ::ppoll(fds, nfds_t(nfds), timeout_us < 0 ? nullptr : &wait, nullptr);
        lk.lock();
        if (fds[0].revents & POLLIN) {
            char junk[64];
            while (::read(wake_fd_[0], junk, sizeof junk) > 0) {
            }
        }
        if (nfds < 2 || gen != gen_ || !plugged_)
            continue;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            for (;;) {
                bool end = false;
                int n = dev_->read(buf, int(sizeof buf), &end);
                if (n < 0) { // the far side is gone
                    unplug_locked();
                    break;
                }
                if (n == 0)
                    break;
                on_bytes(buf, n, end, now_ms());
                if (!plugged_)
                    break;
            }
        }
    }
}

void ScannerSim::on_bytes(const uint8_t *p, int n, bool message_end, double t)
{
    if (keep_download_bytes_ || !model_.in_download())
        received_.insert(received_.end(), p, p + n);
    while (n > 0 && plugged_) {
        if (pending_.empty())
            pending_t_ = t;
        int lim = model_.segment_limit();
        int take = n;
        if (lim > 0 && take > lim - int(pending_.size()))
            take = lim - int(pending_.size());
        pending_.insert(pending_.end(), p, p + take);
        p += take;
        n -= take;
        if (lim > 0 && int(pending_.size()) >= lim)
            end_request(t);
    }
    last_byte_t_ = t;
    if (message_end && !pending_.empty())
        end_request(t);
    cv_.notify_all();
}

void ScannerSim::end_request(double t)
{
    Bytes req;
    req.swap(pending_);
    // A control command sent without waiting for its reply (always for 'u' 01,
    // 03 and 04, any with no_reply_control) may be followed at once by the
    // next frame: cut a scan-control command off by its known length.
    while (!model_.in_download() && is_scan_control(req) && req.size() > 3) {
        Bytes head(req.begin(), req.begin() + 3);
        req.erase(req.begin(), req.begin() + 3);
        requests_.push_back(Request{head, pending_t_});
        dispatch(head, pending_t_);
        if (!plugged_)
            return;
    }
    if (keep_download_bytes_ || !model_.in_download())
        requests_.push_back(Request{req, pending_t_});
    dispatch(req, pending_t_);
    cv_.notify_all();
    (void)t;
}

// One-shot actions come first, then the rules from newest to oldest. A rule with times = 2 serves
// two requests and is then skipped, so an older match or the model takes over; a negative count is
// not used up.
Action ScannerSim::choose(const Bytes &req)
{
    if (!next_.empty()) {
        Action a = next_.front();
        next_.pop_front();
        return a;
    }
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        if (it->times == 0)
            continue;
        // The length test must come first, as std::equal would read past the end of a request
        // shorter than the prefix.
        if (req.size() < it->prefix.size() || !std::equal(it->prefix.begin(), it->prefix.end(), req.begin()))
            continue;
        if (it->times > 0)
            it->times--;
        return it->action;
    }
    return Action();
}

void ScannerSim::dispatch(const Bytes &req, double t)
{
    // Sampled before handle(), which can enter or leave a download. The prepare command therefore
    // still counts as a command that scripts can catch, and the last block still counts as part of
    // the download.
    bool was_download = model_.in_download();
    // Scripts apply to commands; the pieces of a download go to the model.
    Action a = was_download ? Action() : choose(req);
    Bytes reply;
    switch (a.kind) {
    case Action::Kind::Model: reply = model_.handle(req, t); break;
    case Action::Kind::Reply: reply = a.bytes; break;
    case Action::Kind::Silent: break;
    }
    // Tested after the model took the piece, so the n-th block is stored but its reply is not
    // sent. Zeroing the count makes this happen once.
    if (was_download && unplug_after_blocks_ > 0 && model_.blocks_received() >= unplug_after_blocks_) {
        unplug_after_blocks_ = 0;
        unplug_locked();
        return;
    }
    queue_reply(reply, a, now_ms());
}

// Outputs go out in the order they are due, so a reply is not held back
// behind unasked data scheduled for later (a scanner answers at once). An
// output already being written stays first.
void ScannerSim::enqueue_locked(Out o)
{
    auto at = out_.end();
    while (at != out_.begin()) {
        auto before = std::prev(at);
        // Stopping at an equal due time keeps outputs in the order they were queued, which holds
        // the pieces of a reply together when their gap is 0. With outputs due at 10 and 50, a new
        // one due at 20 goes between them.
        if (before->due_ms <= o.due_ms || (before == out_.begin() && out_offset_ > 0))
            break;
        at = before;
    }
    out_.insert(at, std::move(o));
}

void ScannerSim::queue_reply(const Bytes &reply, const Action &a, double t)
{
    double due = t + a.delay_ms;
    const double first = due;
    if (!a.lead.empty())
        enqueue_locked(Out{a.lead, due, false});
    size_t at = 0;
    for (int piece : a.pieces) {
        if (at >= reply.size())
            break;
        size_t k = piece < 0 ? 0 : size_t(piece);
        if (k > reply.size() - at)
            k = reply.size() - at;
        enqueue_locked(Out{Bytes(reply.begin() + long(at), reply.begin() + long(at + k)), due, false});
        at += k;
        due += a.gap_ms;
    }
    if (at < reply.size())
        enqueue_locked(Out{Bytes(reply.begin() + long(at), reply.end()), due, a.unplug_after});
    else if (a.unplug_after)
        enqueue_locked(Out{Bytes(), due, true});
    // Unasked data behind the reply goes out after it, even at offset 0.
    for (const Action::Unasked &u : a.behind)
        enqueue_locked(Out{u.bytes, first + u.offset_ms, false});
}

// How many more bytes of o a paced line has carried by t (the output at the
// front, out_offset_ of it written); when none, *wait_ms says how long until
// the next one has.
int ScannerSim::line_bytes_due(const Out &o, double t, double *wait_ms) const
{
    double start = out_offset_ == 0 ? std::max(o.due_ms, line_free_ms_) : line_start_ms_;
    double carried = std::floor((t - start) / byte_ms_);
    size_t n = carried <= 0 ? 0 : std::min(o.bytes.size(), size_t(carried));
    if (n > out_offset_)
        return int(n - out_offset_);
    *wait_ms = start + double(out_offset_ + 1) * byte_ms_ - t;
    return 0;
}

double ScannerSim::flush_out(double t)
{
    if (!plugged_) {
        out_.clear();
        out_offset_ = 0;
        return -1;
    }
    while (!out_.empty()) {
        Out &o = out_.front();
        if (o.due_ms > t)
            return o.due_ms - t;
        size_t end = o.bytes.size(); // written up to here now
        bool paced = byte_ms_ > 0 && !dev_->framed();
        if (paced && out_offset_ < end) {
            double wait = 0;
            int due = line_bytes_due(o, t, &wait);
            if (due == 0)
                return wait;
            if (out_offset_ == 0)
                line_start_ms_ = std::max(o.due_ms, line_free_ms_);
            end = out_offset_ + size_t(due);
        }
        bool dropped = false;
        while (out_offset_ < end) {
            int w = dev_->write(o.bytes.data() + out_offset_, int(end - out_offset_));
            if (w < 0) {
                unplug_locked();
                return -1;
            }
            if (w == 0 && o.drop_when_full) {
                dropped = true; // a line nobody reads loses what it cannot take, the rest of a piece too
                break;
            }
            if (w == 0)
                return -2; // no room: wait for POLLOUT
            sent_.insert(sent_.end(), o.bytes.data() + out_offset_, o.bytes.data() + out_offset_ + w);
            out_offset_ += size_t(w);
        }
        if (dropped) {
            out_.pop_front();
            out_offset_ = 0;
            cv_.notify_all();
            t = now_ms();
            continue;
        }
        if (out_offset_ < o.bytes.size()) { // a paced line carries the rest later
            t = now_ms();
            continue;
        }
        if (paced)
            line_free_ms_ = line_start_ms_ + double(o.bytes.size()) * byte_ms_;
        bool unplug = o.unplug_after;
        out_.pop_front();
        out_offset_ = 0;
        cv_.notify_all();
        if (unplug) {
            unplug_locked();
            return -1;
        }
        t = now_ms();
    }
    return -1;
}

// ---- the model -------------------------------------------------------------------

void ScannerSim::with_model(const std::function<void(ScannerModel &)> &f)
{
    std::lock_guard<std::mutex> lk(mu_);
    // f runs with mu_ held and the mutex is not recursive: calling a locking method of the
    // simulator from f would deadlock. The wake makes the loop recompute its deadlines, for
    // instance after a change of firmware_quiet_ms.
    f(model_);
    wake();
}

void ScannerSim::set_probe_byte(uint8_t b)
{
    with_model([b](ScannerModel &m) { m.probe_byte = b; });
}
void ScannerSim::set_version(const std::string &v)
{
    with_model([&v](ScannerModel &m) { m.version = v; });
}
void ScannerSim::set_write_status(uint8_t s)
{
    with_model([s](ScannerModel &m) { m.write_status = s; });
}
void ScannerSim::set_setup(uint8_t g, uint8_t i, Bytes v)
{
    with_model([&](ScannerModel &m) { m.set_setup(g, i, std::move(v)); });
}
void ScannerSim::set_status(uint8_t g, uint8_t i, Bytes v)
{
    with_model([&](ScannerModel &m) { m.set_status(g, i, std::move(v)); });
}
void ScannerSim::set_image(int w, int h, Bytes pixels)
{
    with_model([&](ScannerModel &m) { m.set_image(w, h, std::move(pixels)); });
}
void ScannerSim::set_user_area(int area, Bytes data)
{
    // An area outside 0 to 2 makes at() throw std::out_of_range; a negative one turns into a huge
    // index and ends the same way.
    with_model([&](ScannerModel &m) { m.user_area.at(size_t(area)) = std::move(data); });
}
Bytes ScannerSim::user_area(int area)
{
    std::lock_guard<std::mutex> lk(mu_);
    return model_.user_area.at(size_t(area));
}
ImageDownload ScannerSim::image_download()
{
    std::lock_guard<std::mutex> lk(mu_);
    return model_.image_download;
}
FirmwareDownload ScannerSim::firmware()
{
    std::lock_guard<std::mutex> lk(mu_);
    return model_.firmware;
}

// ---- scripting -------------------------------------------------------------------

void ScannerSim::script_next(Action a)
{
    std::lock_guard<std::mutex> lk(mu_);
    next_.push_back(std::move(a));
}

void ScannerSim::script_match(Bytes prefix, Action a, int times)
{
    std::lock_guard<std::mutex> lk(mu_);
    rules_.push_back(Rule{std::move(prefix), std::move(a), times});
}

void ScannerSim::clear_script()
{
    // Replies already queued by an earlier action still go out; only future requests are affected.
    std::lock_guard<std::mutex> lk(mu_);
    next_.clear();
    rules_.clear();
    unplug_after_blocks_ = 0;
}

void ScannerSim::unplug_after_blocks(int n)
{
    std::lock_guard<std::mutex> lk(mu_);
    unplug_after_blocks_ = n;
}

void ScannerSim::set_request_gap_ms(int ms)
{
    std::lock_guard<std::mutex> lk(mu_);
    gap_ms_ = ms < 0 ? 0 : ms;
}

void ScannerSim::set_line_rate(int baud)
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        byte_ms_ = baud > 0 ? 10 * 1000.0 / baud : 0;
        line_free_ms_ = 0;
    }
    wake();
}

void ScannerSim::keep_download_bytes(bool keep)
{
    std::lock_guard<std::mutex> lk(mu_);
    keep_download_bytes_ = keep;
    model_.keep_firmware = keep;
}

// ---- unasked data ------------------------------------------------------------------

void ScannerSim::send_raw(Bytes b, int delay_ms)
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!plugged_ || b.empty())
            return;
        enqueue_locked(Out{std::move(b), now_ms() + delay_ms, false});
    }
    wake();
}

void ScannerSim::send_raw_or_drop(Bytes b)
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!plugged_ || b.empty())
            return;
        Out o{std::move(b), now_ms(), false};
        o.drop_when_full = true;
        enqueue_locked(std::move(o));
    }
    wake();
}

void ScannerSim::send_barcodes(const std::vector<Bytes> &codes, bool framed, double interval_ms)
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!plugged_)
            return;
        double due = now_ms();
        // Joined into a single output so that no reply can slip in between two codes. With an
        // interval, each code is its own output: three codes at 10 ms are due at 0, 10 and 20, and
        // replies may go between them.
        if (interval_ms <= 0) { // back to back: one stream
            Bytes all;
            for (const Bytes &c : codes) {
                Bytes f = framed ? decode_frame(c) : c;
                all.insert(all.end(), f.begin(), f.end());
            }
            if (!all.empty())
                enqueue_locked(Out{std::move(all), due, false});
        } else {
            for (const Bytes &c : codes) {
                enqueue_locked(Out{framed ? decode_frame(c) : c, due, false});
                due += interval_ms;
            }
        }
    }
    wake();
}

void ScannerSim::send_trickle(const Bytes &b, double interval_ms, int delay_ms)
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!plugged_)
            return;
        double due = now_ms() + delay_ms;
        for (uint8_t c : b) {
            enqueue_locked(Out{Bytes{c}, due, false});
            due += interval_ms;
        }
    }
    wake();
}

bool ScannerSim::wait_sent(int timeout_ms)
{
    std::unique_lock<std::mutex> lk(mu_);
    // True means the device took the bytes, not that the library has read them.
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return out_.empty(); });
}

// ---- records -------------------------------------------------------------------------

Bytes ScannerSim::received()
{
    std::lock_guard<std::mutex> lk(mu_);
    return received_;
}

std::vector<Request> ScannerSim::requests()
{
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
}

size_t ScannerSim::request_count()
{
    std::lock_guard<std::mutex> lk(mu_);
    return requests_.size();
}

double ScannerSim::last_request_ms(const Bytes &prefix)
{
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
        if (it->bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), it->bytes.begin()))
            return it->t_ms;
    return -1;
}

double ScannerSim::last_byte_ms()
{
    std::lock_guard<std::mutex> lk(mu_);
    return received_.empty() ? -1 : last_byte_t_;
}

Bytes ScannerSim::last_request()
{
    std::lock_guard<std::mutex> lk(mu_);
    return requests_.empty() ? Bytes() : requests_.back().bytes;
}

Bytes ScannerSim::sent()
{
    std::lock_guard<std::mutex> lk(mu_);
    return sent_;
}

void ScannerSim::clear_records()
{
    // pending_ is left alone, so a request that is half received is still recorded when it ends.
    // The wait functions count from this point.
    std::lock_guard<std::mutex> lk(mu_);
    received_.clear();
    sent_.clear();
    requests_.clear();
}

bool ScannerSim::wait_for_requests(size_t n, int timeout_ms)
{
    std::unique_lock<std::mutex> lk(mu_);
    // n is the total since the last clear_records(), not the number of new requests from now on.
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
}

bool ScannerSim::wait_for_bytes(size_t n, int timeout_ms)
{
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return received_.size() >= n; });
}

bool ScannerSim::wait_until(const std::function<bool(const ScannerModel &)> &pred, int timeout_ms)
{
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return pred(model_); });
}

// ---- presence --------------------------------------------------------------------------

void ScannerSim::unplug()
{
    std::unique_lock<std::mutex> lk(mu_);
    if (!plugged_)
        return;
    // Without a running thread nobody would answer the request flag, so the work is done here.
    if (!thread_.joinable()) {
        unplug_locked();
        return;
    }
    unplug_request_ = true;
    wake();
    // Waiting for the loop means that the device is closed and the COM entry gone on return.
    cv_.wait(lk, [this] { return !unplug_request_; });
}

bool ScannerSim::replug()
{
    bool ok;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (plugged_)
            return true;
        ok = plug_locked();
    }
    // While unplugged the loop polls just the wake pipe, so it must be roused to take up the new
    // descriptor.
    wake();
    return ok;
}

bool ScannerSim::is_plugged()
{
    std::lock_guard<std::mutex> lk(mu_);
    return plugged_;
}

int ScannerSim::port_users(double *last_open_ms)
{
    std::lock_guard<std::mutex> lk(mu_);
    if (!plugged_) {
        *last_open_ms = -1;
        return 0;
    }
    return dev_->opened_by_others(last_open_ms);
}

} // namespace sim
