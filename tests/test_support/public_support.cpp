#include "test_support/public_support.h"

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "plxm.h"

namespace plxm_test {
namespace {

const char *kEnv = "PLXM_TEST_PRIVATE_LIB";

std::string loaded_library_path()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&PLXM_GetApiVersion), &info) && info.dli_fname)
        return info.dli_fname;
    return std::string();
}

std::vector<std::string> g_cleanup;

void remove_tree(const std::string &dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

void cleanup_all()
{
    for (auto &d : g_cleanup)
        remove_tree(d);
}

// Runs before main(): re-executes the process against a private copy.
__attribute__((constructor)) void use_private_library()
{
    // Set means this is already the second run; without this test the process would execute itself
    // forever.
    if (getenv(kEnv))
        return;
    std::string lib = loaded_library_path();
    if (lib.empty())
        return;
    char tmpl[] = "/tmp/plxm-lib-XXXXXX";
    if (!mkdtemp(tmpl))
        return;
    std::string dir = tmpl;
    std::string cmd = "cp '" + lib + "' '" + dir + "/libplxm.so.1'";
    if (system(cmd.c_str()) != 0)
        return;
    // Only locals are used here, as file-scope objects such as g_cleanup may not be constructed
    // yet.
    std::vector<char *> args;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> parts;
    // Arguments are separated by NUL bytes, so "t\0-x\0" gives "t" and "-x".
    for (size_t i = 0; i < all.size();) {
        size_t end = all.find('\0', i);
        if (end == std::string::npos)
            end = all.size();
        parts.push_back(all.substr(i, end - i));
        i = end + 1;
    }
    // Pointers are taken only once parts is complete, since growing it could move the strings.
    for (auto &p : parts)
        args.push_back(&p[0]);
    args.push_back(nullptr);
    setenv(kEnv, dir.c_str(), 1);
    setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
    execv("/proc/self/exe", args.data());
}

} // namespace

const std::string &library_dir()
{
    static std::string dir = [] {
        const char *d = getenv(kEnv);
        std::string s = d ? d : std::string();
        if (!s.empty()) {
            g_cleanup.push_back(s);
            // Registered after g_cleanup is constructed, so the handler runs before the list is
            // destroyed.
            atexit(cleanup_all);
        }
        return s;
    }();
    return dir;
}

namespace {
// The private copy goes when the process ends, also in a process that never
// asks for it (a test that writes no settings, the test listing of the build).
const bool s_private_copy_removed_at_exit = (library_dir(), true);
} // namespace

void write_ini(const std::string &text)
{
    std::string path = library_dir() + "/plxm.ini";
    if (text.empty()) {
        unlink(path.c_str());
        return;
    }
    // Replaces the old content; the temporary stream closes at the end of this statement, so the
    // text is written out before the return.
    std::ofstream(path) << text;
}

std::string temp_dir(const char *tag)
{
    std::string tmpl = std::string("/tmp/plxm-") + tag + "-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, NUL-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        return std::string();
    std::string dir = buf.data();
    library_dir();
    g_cleanup.push_back(dir);
    return dir;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int threads_now()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

} // namespace plxm_test
