// The strip of a firmware file's text header, against the table of the
// two headers: 'v' '=' 'b' '=' and 4 bytes (8 removed), or 's' '=' 't' '=',
// 2 bytes, 'v' '=' 'b' '=' and 4 bytes (14 removed); any other file, and a
// file too short for its header, is sent whole. What is left is exactly the
// file's tail, and nothing outside the file's bytes is touched.
#include <cstring>
#include <memory>

#include "api/download.h"
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    long n = long(size);
    std::unique_ptr<unsigned char[]> file(new unsigned char[size > 0 ? size : 1]);
    if (size > 0)
        std::memcpy(file.get(), data, size);
    long header = 0;
    if (n >= 8 && std::memcmp(data, "v=b=", 4) == 0)
        header = 8;
    else if (n >= 14 && std::memcmp(data, "s=t=", 4) == 0 && std::memcmp(data + 6, "v=b=", 4) == 0)
        header = 14;
    long left = strip_firmware_header(file.get(), n);
    FUZZ_CHECK(left == n - header);
    FUZZ_CHECK(left == 0 || std::memcmp(file.get(), data + header, size_t(left)) == 0);
    return 0;
}
