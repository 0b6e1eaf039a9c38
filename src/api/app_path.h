// The text of a path that the application hands to an export, converted once
// into the library's own path text (plat_path_import: from the ANSI code page
// on Windows). A null path stays null, for the export's own check; text that
// cannot be converted becomes "", which names no file.
#pragma once

#include <string>

#include "platform/platform.h"

class AppPath {
public:
    explicit AppPath(const char *text) : null_(text == nullptr)
    {
        if (null_)
            return;
        int n = plat_path_import(text, kPathFromCaller, nullptr, 0);
        if (n > 0) {
            text_.resize(static_cast<size_t>(n) + 1);
            if (plat_path_import(text, kPathFromCaller, &text_[0], n + 1) != n)
                n = -1;
        }
        text_.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    const char *get() const { return null_ ? nullptr : text_.c_str(); }

private:
    bool null_;
    std::string text_;
};
