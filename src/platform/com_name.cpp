// COM port names, read in one way by every backend of the OS layer.
#include "platform/com_name.h"

#include <cstring>

namespace {
constexpr size_t kMaxDigits = 9; // 999999999 still fits an int
}

int com_name_number(const char *text, size_t length)
{
    if (text == nullptr || length < 4 || length > 3 + kMaxDigits || std::strncmp(text, "COM", 3) != 0)
        return -1;
    int n = 0;
    for (size_t i = 3; i < length; i++) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

int com_name_number(const char *text) { return text ? com_name_number(text, std::strlen(text)) : -1; }

int com_device_number(const char *name)
{
    if (name == nullptr)
        return -1;
    if (std::strncmp(name, "\\\\.\\", 4) == 0)
        name += 4;
    return com_name_number(name);
}
