// Support for the suites that use only libplxm.so and the public header.
//
// Settings are read from "plxm.ini" beside the library file, so suites that
// run in parallel would share one file. Every public test process therefore
// runs against its own copy of the library in a private directory: before
// main() the process copies libplxm.so.1 there and re-executes itself with
// LD_LIBRARY_PATH pointing at it. write_ini() then writes that copy's file.
#pragma once

#include <string>

namespace plxm_test {

// The private directory holding this process's libplxm.so.1.
const std::string &library_dir();
// Writes <library_dir>/plxm.ini (an empty text removes it).
void write_ini(const std::string &text);
// A fresh empty directory under /tmp, removed with its files at exit.
std::string temp_dir(const char *tag);
// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::string &path);
// The threads of this process now.
int threads_now();

} // namespace plxm_test
