// The table of open links.
#include "api/link_table.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "api/api_frame.h"
#include "api/link.h"
#include "log/log.h"
#include "platform/platform.h"
#include "support/link_tag.h"
#include "support/locks.h"

namespace {

constexpr int kSlots = 64;
constexpr int kClaims = 128;
constexpr int kClosers = 32;
constexpr int kClaimKey = 288;

struct Slot {
    Link *link = nullptr;
    uint32_t generation = 1; // never 0; moves on at every close
};

struct Claim {
    const void *holder = nullptr;
    char key[kClaimKey] = {0};
};

// A close that runs on a thread of its own, joined once it has ended.
struct Closer {
    PlatThread *thread = nullptr;
    std::atomic<int32_t> done{0};
    int (*fn)(void *) = nullptr;
    void *arg = nullptr;
};

struct LinkTable {
    SpinLock lock; // the slots, the claims, the closers
    Slot slots[kSlots];
    Claim claims[kClaims];
    Closer closers[kClosers];
    std::atomic<Link *> default_link{nullptr};
    SpinLock default_lock; // the default link's making

    // At unload: a default link that is closed goes with the library; one
    // still open (an application that never closed) is left to the end of
    // the process with its threads, as is every handle's link still open.
    // The closes that ran on threads of their own and have done their work
    // are let go of (joined where the unload allows it).
    ~LinkTable()
    {
        for (Closer &c : closers)
            if (c.thread != nullptr && c.done.load() == 1)
                plat_thread_release_at_unload(c.thread);
        Link *d = default_link.load();
        if (d != nullptr && !link_is_open(d) && d->reader.thread == nullptr && d->monitor.thread == nullptr)
            delete d;
    }
};

LinkTable g_table;

// A handle: slot index + 1 in the low 8 bits, the slot's generation above.
PlxmScanner *handle_of(int index, uint32_t generation)
{
    return reinterpret_cast<PlxmScanner *>(static_cast<uintptr_t>(generation) << 8 | static_cast<uintptr_t>(index + 1));
}

// The slot a handle names, or -1 (table lock held).
int slot_of(PlxmScanner *scanner)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(scanner);
    int index = static_cast<int>(v & 0xFF) - 1;
    uint32_t generation = static_cast<uint32_t>(v >> 8);
    if (index < 0 || index >= kSlots)
        return -1;
    const Slot &s = g_table.slots[index];
    if (s.link == nullptr || s.generation != generation)
        return -1;
    return index;
}

void next_generation(Slot *s)
{
    uint32_t g = s->generation + 1;
    // The generation fits the handle's bits above the index on every system.
    if (g == 0 || static_cast<uintptr_t>(g) > (UINTPTR_MAX >> 8))
        g = 1;
    s->generation = g;
}

// ---- Claims of ports --------------------------------------------------------

int find_claim(const char *key)
{
    for (int i = 0; i < kClaims; ++i)
        if (g_table.claims[i].holder != nullptr && strcmp(g_table.claims[i].key, key) == 0)
            return i;
    return -1;
}

bool claim_port(void *, const void *holder, const char *key)
{
    spin_lock(&g_table.lock);
    int at = find_claim(key);
    bool ok = true;
    if (at >= 0) {
        ok = g_table.claims[at].holder == holder;
    } else {
        for (Claim &c : g_table.claims) {
            if (c.holder == nullptr) {
                c.holder = holder;
                snprintf(c.key, sizeof c.key, "%s", key);
                break;
            }
        }
    }
    spin_unlock(&g_table.lock);
    return ok;
}

void release_ports(void *, const void *holder)
{
    spin_lock(&g_table.lock);
    for (Claim &c : g_table.claims)
        if (c.holder == holder)
            c.holder = nullptr;
    spin_unlock(&g_table.lock);
}

bool port_held(void *, const void *holder, const char *key)
{
    spin_lock(&g_table.lock);
    int at = find_claim(key);
    bool held = at >= 0 && g_table.claims[at].holder != holder;
    spin_unlock(&g_table.lock);
    return held;
}

// ---- Closes on threads of their own -----------------------------------------

int closer_entry(void *arg)
{
    Closer *c = static_cast<Closer *>(arg);
    c->fn(c->arg);
    c->done.store(1);
    return 0;
}

void finish_close(Link *link);

// Joins the closers that have ended (table lock not held).
void reap_closers()
{
    for (Closer &c : g_table.closers) {
        PlatThread *done = nullptr;
        spin_lock(&g_table.lock);
        if (c.thread != nullptr && c.done.load() == 1) {
            done = c.thread;
            c.thread = nullptr;
            c.fn = nullptr;
        }
        spin_unlock(&g_table.lock);
        if (done != nullptr)
            plat_thread_join(done);
    }
}

} // namespace

Link *default_link()
{
    Link *link = g_table.default_link.load(std::memory_order_acquire);
    if (link != nullptr)
        return link;
    spin_lock(&g_table.default_lock);
    link = g_table.default_link.load(std::memory_order_acquire);
    if (link == nullptr) {
        link = new Link(kSystemLinkKinds, link_table_claims());
        g_table.default_link.store(link, std::memory_order_release);
    }
    spin_unlock(&g_table.default_lock);
    return link;
}

PortClaims link_table_claims()
{
    PortClaims c;
    c.claim = claim_port;
    c.release = release_ports;
    c.held = port_held;
    return c;
}

int link_table_open_count()
{
    int n = 0;
    Link *d = g_table.default_link.load(std::memory_order_acquire);
    if (d != nullptr && link_is_open(d))
        ++n;
    spin_lock(&g_table.lock);
    for (const Slot &s : g_table.slots)
        if (s.link != nullptr && link_is_open(s.link))
            ++n;
    spin_unlock(&g_table.lock);
    return n;
}

Status link_table_open(const ScannerOptions *options, PlxmScanner **scanner)
{
    reap_closers();
    Link *link = new (std::nothrow) Link(kSystemLinkKinds, link_table_claims());
    if (link == nullptr)
        return Status::kNoMemory;
    int index = -1;
    spin_lock(&g_table.lock);
    for (int i = 0; i < kSlots && index < 0; ++i) {
        if (g_table.slots[i].link == nullptr) {
            index = i;
            g_table.slots[i].link = link;
            link->handle = handle_of(i, g_table.slots[i].generation);
        }
    }
    spin_unlock(&g_table.lock);
    if (index < 0) {
        delete link;
        LogPrint(1, "PLXM_ScannerOpen: %d scanners are open, no more can be\n", kSlots);
        return Status::kFail;
    }
    const bool first = link_table_open_count() == 0;
    Status rc = api_frame(link, "PLXM_ScannerOpen", Status::kFail, [&] { return scanner_open(link, options, first); });
    if (rc != Status::kOk) {
        spin_lock(&g_table.lock);
        g_table.slots[index].link = nullptr;
        next_generation(&g_table.slots[index]);
        spin_unlock(&g_table.lock);
        delete link;
        return rc;
    }
    *scanner = link->handle;
    return Status::kOk;
}

Link *link_table_enter(PlxmScanner *scanner, Status *why)
{
    if (scanner == nullptr) {
        *why = Status::kNullPointer;
        return nullptr;
    }
    Link *link = nullptr;
    spin_lock(&g_table.lock);
    int index = slot_of(scanner);
    if (index >= 0 && g_table.slots[index].link->closed.load() == 0) {
        link = g_table.slots[index].link;
        link->refs.fetch_add(1);
    }
    spin_unlock(&g_table.lock);
    if (link == nullptr)
        *why = Status::kInvalid;
    return link;
}

void link_table_leave(Link *link)
{
    if (link->refs.fetch_sub(1) == 1)
        plat_word_wake(&link->refs);
}

Status link_table_close(PlxmScanner *scanner)
{
    if (scanner == nullptr)
        return Status::kNullPointer;
    reap_closers();
    Link *link = nullptr;
    spin_lock(&g_table.lock);
    int index = slot_of(scanner);
    if (index >= 0) {
        // From here on the handle names nothing: every later call is refused.
        link = g_table.slots[index].link;
        g_table.slots[index].link = nullptr;
        next_generation(&g_table.slots[index]);
    }
    spin_unlock(&g_table.lock);
    if (link == nullptr)
        return Status::kInvalid;
    if (api_defer_close())
        return link_close_later(link, false) ? Status::kOk : Status::kFail;
    finish_close(link);
    return Status::kOk;
}

namespace {

// The close of a handle's link; frees the link.
void finish_close(Link *link)
{
    bool ended = false;
    {
        LinkTagScope scope(&link->tag);
        LogPrint(3, "PLXM_ScannerClose {{{\n");
        ended = link_close(link, false);
        LogPrint(3, " }}} 1(SUCCESS)\n");
    }
    // The calls that were on their way in when the close began have seen
    // that the link is closed; the last one out wakes this wait.
    for (int32_t n = link->refs.load(); n != 0; n = link->refs.load())
        plat_word_wait(&link->refs, n, 100);
    // A thread of the link that did not end (a callback that never returns)
    // still uses it: the link is left to the end of the process.
    if (ended)
        delete link;
    else
        LogPrint(1, "close: a thread of the scanner did not end; its link is kept\n");
}

bool start_closer(int (*fn)(void *), void *arg)
{
    reap_closers();
    Closer *free_one = nullptr;
    spin_lock(&g_table.lock);
    for (Closer &c : g_table.closers) {
        if (c.thread == nullptr && c.fn == nullptr) {
            free_one = &c;
            c.fn = fn; // taken
            break;
        }
    }
    spin_unlock(&g_table.lock);
    if (free_one == nullptr)
        return false;
    free_one->arg = arg;
    free_one->done.store(0);
    PlatThread *t = plat_thread_start(closer_entry, free_one);
    spin_lock(&g_table.lock);
    free_one->thread = t;
    if (t == nullptr)
        free_one->fn = nullptr;
    spin_unlock(&g_table.lock);
    return t != nullptr;
}

struct CloseLater {
    Link *link;
    bool legacy;
};

int closer_thread(void *arg)
{
    CloseLater *job = static_cast<CloseLater *>(arg);
    Link *link = job->link;
    if (job->legacy) {
        {
            LinkTagScope scope(&link->tag);
            link_close(link, true);
        }
        // An open that waited for this close goes on.
        link->close_pending.store(0);
        plat_word_wake(&link->close_pending);
    } else {
        finish_close(link); // frees the link
    }
    delete job;
    return 0;
}

} // namespace

bool link_close_later(Link *link, bool legacy)
{
    link_close_begin(link);
    if (legacy)
        link->close_pending.store(1);
    CloseLater *job = new (std::nothrow) CloseLater{link, legacy};
    if (job == nullptr || !start_closer(closer_thread, job)) {
        // Without a thread of its own the close cannot wait for this one:
        // the link stays as it is, its callbacks gone.
        LogPrint(1, "close: no thread for the close\n");
        delete job;
        link->closing.store(0);
        link->close_pending.store(0);
        plat_word_wake(&link->close_pending);
        return false;
    }
    return true;
}

void link_wait_deferred_close(Link *link)
{
    for (int32_t n = link->close_pending.load(); n != 0; n = link->close_pending.load())
        plat_word_wait(&link->close_pending, n, 100);
}
