// The calling thread's link tag, kept in the thread's one value of the OS
// layer: the tag's address, with bit 0 set on the library's own threads.
#include "support/link_tag.h"

#include "platform/platform.h"

namespace {
constexpr uintptr_t kOwnThread = 1;
constexpr uintptr_t kInSink = 2;
constexpr uintptr_t kInExport = 4;
constexpr uintptr_t kFlags = kOwnThread | kInSink | kInExport;
static_assert(alignof(LinkTag) >= 8, "bits 0 to 2 of a tag's address are free");
} // namespace

void link_tag_enter(const LinkTag *tag)
{
    plat_set_thread_value(reinterpret_cast<uintptr_t>(tag) | (plat_thread_value() & kFlags));
}

const LinkTag *link_tag_current() { return reinterpret_cast<const LinkTag *>(plat_thread_value() & ~kFlags); }

bool link_tag_own_thread(const LinkTag *tag)
{
    uintptr_t v = plat_thread_value();
    return (v & kOwnThread) != 0 && tag != nullptr && reinterpret_cast<const LinkTag *>(v & ~kFlags) == tag;
}

namespace {
void set_flag(uintptr_t flag, bool on)
{
    uintptr_t v = plat_thread_value() & ~flag;
    plat_set_thread_value(on ? (v | flag) : v);
}
} // namespace

void link_tag_own(bool own) { set_flag(kOwnThread, own); }

bool link_tag_library_thread() { return (plat_thread_value() & kOwnThread) != 0; }

void link_tag_set_in_export(bool inside) { set_flag(kInExport, inside); }

bool link_tag_in_export() { return (plat_thread_value() & kInExport) != 0; }

void log_sink_enter(bool inside) { set_flag(kInSink, inside); }

bool log_in_sink() { return (plat_thread_value() & kInSink) != 0; }
