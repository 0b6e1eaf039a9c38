// The Win32 backend's threads, system mutex, events, clock, files and module
// path against the real Win32 calls: the mutex rules (re-entry, a try from
// another thread, a release by a thread that does not own it, an abandoned
// mutex handed to the next taker), the waits, and files handled as bytes.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "platform/platform.h"
#include "support/locks.h"
#include "test_support/program_path.h"
#include "test_support/scratch.h"

namespace {

// Runs f on a thread of the backend and waits for it.
template <typename F>
void on_other_thread(F f)
{
    static F *s_f;
    s_f = &f;
    PlatThread *t = plat_thread_start(
        [](void *) {
            (*s_f)();
            return 0;
        },
        nullptr);
    ASSERT_NE(nullptr, t);
    plat_thread_join(t);
}

TEST(Win32Mutex, OwnerReentersOthersWaitOrAreRefused)
{
    PlatMutex *m = plat_mutex_create();
    ASSERT_NE(nullptr, m);
    ASSERT_EQ(0, plat_mutex_lock(m));
    EXPECT_EQ(0, plat_mutex_trylock(m)); // the owner takes it again
    int tried = -2, released = -2;
    on_other_thread([&] {
        tried = plat_mutex_trylock(m);
        released = plat_mutex_unlock(m);
    });
    EXPECT_EQ(1, tried);                  // held by another thread
    EXPECT_EQ(-1, released);              // not the owner's
    EXPECT_EQ(-1, plat_mutex_destroy(m)); // still held
    EXPECT_EQ(0, plat_mutex_unlock(m));
    int still = -2;
    on_other_thread([&] { still = plat_mutex_trylock(m); });
    EXPECT_EQ(1, still); // taken twice, released once
    EXPECT_EQ(0, plat_mutex_unlock(m));
    EXPECT_EQ(-1, plat_mutex_unlock(m)); // nothing left to release
    EXPECT_EQ(0, plat_mutex_destroy(m));
}

TEST(Win32Mutex, AnAbandonedMutexGoesToTheNextTaker)
{
    PlatMutex *m = plat_mutex_create();
    ASSERT_NE(nullptr, m);
    on_other_thread([&] { EXPECT_EQ(0, plat_mutex_lock(m)); }); // ends holding it
    EXPECT_EQ(0, plat_mutex_trylock(m));
    EXPECT_EQ(0, plat_mutex_lock(m));
    EXPECT_EQ(0, plat_mutex_unlock(m));
    EXPECT_EQ(0, plat_mutex_unlock(m));
    int after = -2;
    on_other_thread([&] {
        after = plat_mutex_trylock(m);
        plat_mutex_unlock(m);
    });
    EXPECT_EQ(0, after); // released for good
    EXPECT_EQ(0, plat_mutex_destroy(m));

    // Through the lock wrappers and their errno results.
    MutexRef ref{};
    ASSERT_EQ(Status::kOk, mutex_init(&ref));
    on_other_thread([&] { EXPECT_EQ(Status::kOk, mutex_lock(&ref)); }); // ends holding it
    EXPECT_EQ(Status::kOk, mutex_lock(&ref));
    EXPECT_EQ(Status::kOk, mutex_unlock(&ref));
    EXPECT_EQ(Status::kFail, mutex_unlock(&ref));
    EXPECT_EQ(Status::kOk, mutex_destroy(&ref));
}

TEST(Win32Events, SetResetAndBoundedWaits)
{
    PlatEvent *e = plat_event_create(false);
    ASSERT_NE(nullptr, e);
    int64_t t0 = plat_monotonic_ms();
    EXPECT_EQ(0, plat_event_wait(e, 30));
    EXPECT_GE(plat_monotonic_ms() - t0, 29);
    plat_event_set(e);
    EXPECT_EQ(1, plat_event_wait(e, 0));
    EXPECT_EQ(1, plat_event_wait(e, 1000)); // manual reset: stays set
    plat_event_reset(e);
    EXPECT_EQ(0, plat_event_wait(e, 0));
    // A set from another thread ends a wait at once.
    PlatThread *t = plat_thread_start(
        [](void *p) {
            plat_sleep_ms(50);
            plat_event_set(static_cast<PlatEvent *>(p));
            return 0;
        },
        e);
    ASSERT_NE(nullptr, t);
    t0 = plat_monotonic_ms();
    EXPECT_EQ(1, plat_event_wait(e, 5000));
    EXPECT_LT(plat_monotonic_ms() - t0, 2000);
    plat_thread_join(t);
    plat_event_destroy(e);
    plat_event_destroy(nullptr);
}

TEST(Win32Clock, MonotonicSleepsAndLocalTime)
{
    int64_t a = plat_monotonic_ms();
    plat_sleep_ms(25);
    int64_t b = plat_monotonic_ms();
    EXPECT_GE(b - a, 24);
    EXPECT_LT(b - a, 1000);
    plat_sleep_ms(0);
    plat_yield();
    EXPECT_GE(plat_monotonic_ms(), b);

    SYSTEMTIME st;
    GetLocalTime(&st);
    PlatLocalTime t;
    plat_local_time(&t);
    EXPECT_EQ(st.wYear, t.year);
    EXPECT_EQ(st.wMonth, t.month);
    EXPECT_EQ(st.wDay, t.day);
    EXPECT_GE(t.millisecond, 0);
    EXPECT_LE(t.millisecond, 999);
}

TEST(Win32Files, BytesAsTheyAreAndExactNameMatches)
{
    logtest::ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string file = dir.file("plxmlib.log");
    EXPECT_EQ(0, plat_append_file(file.c_str(), "one\n", 4));
    EXPECT_EQ(0, plat_append_file(file.c_str(), "two\r\n", 5));
    EXPECT_EQ("one\ntwo\r\n", logtest::read_bytes(file)); // no line end translated
    EXPECT_EQ(1, plat_path_exists(file.c_str()));
    EXPECT_EQ(1, plat_path_exists((dir.path() + "\\").c_str())); // a directory with its separator
    EXPECT_EQ(0, plat_path_exists(dir.file("missing").c_str()));

    // "*.log" of the system would also find "x.logs" by its short name.
    for (const char *name : {"plxmlib-250301.log", "plxmlib-250302.logs", "plxmlib-x.log", "other.log"})
        logtest::write_file(dir.file(name), "x");
    std::set<std::string> names;
    int n = plat_list_dir(
        dir.path().c_str(), "plxmlib-", ".log",
        [](const char *name, void *ctx) {
            static_cast<std::set<std::string> *>(ctx)->insert(name);
            return 1;
        },
        &names);
    EXPECT_EQ(2, n);
    EXPECT_EQ((std::set<std::string>{"plxmlib-250301.log", "plxmlib-x.log"}), names);
    EXPECT_EQ(-1, plat_list_dir(
                      dir.file("missing").c_str(), "", "", [](const char *, void *) { return 1; }, nullptr));

    EXPECT_EQ(0, plat_remove_file(file.c_str()));
    EXPECT_EQ(-1, plat_remove_file(file.c_str()));
}

// The log file kept open between lines: its handle knows whether the name
// still leads to it, and the name can be moved, replaced or deleted while
// it is open.
TEST(Win32Files, AnAppendFileKeptOpenKnowsWhetherItsNameStillLeadsToIt)
{
    logtest::ScratchDir dir;
    std::string file = dir.file("plxmlib.log");
    PlatAppendFile *f = plat_append_open(file.c_str());
    ASSERT_NE(nullptr, f);
    int64_t size = -1;
    EXPECT_EQ(1, plat_append_same(f, file.c_str(), &size));
    EXPECT_EQ(0, size);
    EXPECT_EQ(0, plat_append_write(f, "one\r\n", 5));
    EXPECT_EQ(1, plat_append_same(f, file.c_str(), &size));
    EXPECT_EQ(5, size);
    logtest::write_file(file, "rewritten, the same file\n"); // as a trim does
    EXPECT_EQ(1, plat_append_same(f, file.c_str(), &size));
    EXPECT_EQ(0, plat_append_write(f, "two\n", 4)); // at the end
    EXPECT_EQ("rewritten, the same file\ntwo\n", logtest::read_file(file));

    std::filesystem::rename(file, dir.file("moved.log"));
    EXPECT_EQ(0, plat_append_same(f, file.c_str(), &size));
    logtest::write_file(dir.file("other.log"), "other\n");
    std::filesystem::rename(dir.file("other.log"), file);
    EXPECT_EQ(0, plat_append_same(f, file.c_str(), &size)) << "another file in its place";
    plat_append_close(f);

    f = plat_append_open(file.c_str());
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(1, plat_append_same(f, file.c_str(), &size));
    EXPECT_EQ(6, size);
    // Deleted while open: Windows shows a name pending deletion to nobody
    // (nor does the handle's file then count as its), so a line lets the
    // file go and opens a new one; Wine keeps the name and its file visible
    // until the last handle is closed. Either way the file goes with it.
    EXPECT_EQ(0, plat_remove_file(file.c_str()));
    plat_append_close(f);
    EXPECT_FALSE(std::filesystem::exists(file));

    for (std::string name : {std::string("NUL"), dir.file("COM1.log"), dir.path()})
        EXPECT_EQ(nullptr, plat_append_open(name.c_str())) << name;
    plat_append_close(nullptr);
}

TEST(Win32Files, OnlyRegularFilesAreOpenedByName)
{
    logtest::ScratchDir dir;
    std::string file = dir.file("plxmlib.log");
    // The modes, in both spellings; "w" empties, "a" appends, bytes as they are.
    FILE *f = plat_open_regular(file.c_str(), "wb", 0);
    ASSERT_NE(nullptr, f);
    fputs("one\n", f);
    fclose(f);
    f = plat_open_regular(file.c_str(), "ab", 0);
    ASSERT_NE(nullptr, f);
    fputs("two\n", f);
    fclose(f);
    EXPECT_EQ("one\ntwo\n", logtest::read_file(file));
    f = plat_open_regular(file.c_str(), "rb+", 0);
    ASSERT_NE(nullptr, f);
    fclose(f);
    f = plat_open_regular(file.c_str(), "w+b", 0);
    ASSERT_NE(nullptr, f);
    fclose(f);
    EXPECT_EQ("", logtest::read_file(file));
    EXPECT_EQ(nullptr, plat_open_regular(dir.file("missing").c_str(), "rb", 1));
    EXPECT_EQ(nullptr, plat_open_regular(file.c_str(), "r", 0));  // not a binary mode
    EXPECT_EQ(nullptr, plat_open_regular(file.c_str(), "wt", 0)); // nor this

    // Devices (reserved names, also with a colon, the device namespace, a
    // device reached through the object namespace) and directories are
    // refused and never opened; so is a link unless it is to be followed.
    for (std::string name : {std::string("NUL"), std::string("nul.log"), dir.file("COM1.log"), dir.file("aux"),
                             std::string("NUL:"), std::string("COM1:"), std::string("\\\\.\\COM5"),
                             std::string("//./COM5"), std::string("\\\\?\\GLOBALROOT\\Device\\Null"), dir.path()}) {
        EXPECT_EQ(nullptr, plat_open_regular(name.c_str(), "ab", 1)) << name;
        EXPECT_EQ(-1, plat_append_file(name.c_str(), "x", 1)) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("COM1.log")));
    std::error_code ec;
    std::string link = dir.file("link.log");
    std::filesystem::create_symlink(file, link, ec);
    if (!ec && std::filesystem::is_symlink(std::filesystem::symlink_status(link))) {
        EXPECT_EQ(nullptr, plat_open_regular(link.c_str(), "ab", 0));
        EXPECT_EQ(-1, plat_append_file(link.c_str(), "x", 1));
        f = plat_open_regular(link.c_str(), "ab", 1);
        EXPECT_NE(nullptr, f);
        if (f)
            fclose(f);
        EXPECT_EQ(0, plat_remove_file(link.c_str())); // the link, not its file
        EXPECT_TRUE(std::filesystem::exists(file));
    }
}

TEST(Win32Files, ModulePathIsTheModuleThatHoldsTheCode)
{
    char path[MAX_PATH];
    int n = plat_module_path(path, sizeof path);
    ASSERT_GT(n, 0);
    // Linked into this program: the program's own file, a Windows path.
    EXPECT_EQ(test_support::program_path(), std::string(path, static_cast<size_t>(n)));
    EXPECT_NE(nullptr, strchr(path, '\\'));
    char small[4];
    EXPECT_EQ(0, plat_module_path(small, sizeof small)); // cut short: none
    EXPECT_EQ(0, small[0]);
}

// Paths are UTF-8 text: a name the ANSI code page cannot spell, and a path
// of more than MAX_PATH characters, go through every file function; names
// come back from a listing as UTF-8; the application's ANSI text of a path
// is converted once.
TEST(Win32Files, Utf8NamesAndPathsLongerThanMaxPath)
{
    logtest::ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string japanese = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e-\xc3\xbc.log"; // 日本語-ü.log
    std::string deep = dir.path();
    for (int i = 0; i < 5; i++) {
        deep += "\\" + std::string(60, static_cast<char>('a' + i));
        std::wstring wide = logtest::fs::u8path(deep).wstring();
        for (wchar_t &ch : wide)
            ch = ch == L'/' ? L'\\' : ch;
        ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + wide).c_str(), nullptr));
    }
    struct Case {
        std::string dir, name;
    } cases[] = {{dir.path(), japanese}, {deep, "plxmlib.log"}, {deep, japanese}};
    for (const Case &c : cases) {
        const std::string path = c.dir + "\\" + c.name;
        SCOPED_TRACE(path.size());
        FILE *f = plat_open_regular(path.c_str(), "wb", 0);
        ASSERT_NE(nullptr, f);
        fputs("one\n", f);
        fclose(f);
        EXPECT_EQ(1, plat_path_exists(path.c_str()));
        EXPECT_EQ(1, plat_path_exists(c.dir.c_str()));
        PlatAppendFile *a = plat_append_open(path.c_str());
        ASSERT_NE(nullptr, a);
        int64_t size = 0;
        EXPECT_EQ(1, plat_append_same(a, path.c_str(), &size));
        EXPECT_EQ(4, size);
        EXPECT_EQ(0, plat_append_write(a, "two\n", 4));
        plat_append_close(a);
        std::set<std::string> names;
        EXPECT_EQ(1, plat_list_dir(
                         c.dir.c_str(), "", c.name.c_str(),
                         [](const char *name, void *ctx) {
                             static_cast<std::set<std::string> *>(ctx)->insert(name);
                             return 1;
                         },
                         &names));
        EXPECT_EQ(1u, names.count(c.name));
        EXPECT_EQ(0, plat_remove_file(path.c_str()));
        EXPECT_EQ(0, plat_path_exists(path.c_str()));
    }

    // An export's argument in the ANSI code page (1252 here: 0xFC is ü).
    char out[64];
    if (GetACP() == 1252) {
        EXPECT_EQ(9, plat_path_import("C:\\\xfc.log", kPathFromCaller, out, sizeof out));
        EXPECT_STREQ("C:\\\xc3\xbc.log", out);
        // A value of plxm.ini: UTF-8 stays, other text is taken as ANSI.
        EXPECT_EQ(9, plat_path_import("C:\\\xc3\xbc.log", kPathFromFile, out, sizeof out));
        EXPECT_STREQ("C:\\\xc3\xbc.log", out);
        EXPECT_EQ(9, plat_path_import("C:\\\xfc.log", kPathFromFile, out, sizeof out));
        EXPECT_STREQ("C:\\\xc3\xbc.log", out);
    }
    EXPECT_EQ(6, plat_path_import("abcdef", kPathFromCaller, out, 4)); // cut short, as snprintf
    EXPECT_STREQ("abc", out);
    EXPECT_EQ(-1, plat_path_import(nullptr, kPathFromCaller, out, sizeof out));
}

} // namespace
