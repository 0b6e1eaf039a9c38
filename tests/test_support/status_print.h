// GoogleTest shows a Status by its name and the number a caller sees
// ("kIllegalReply (-7)") instead of its bytes.
#pragma once

#include <ostream>

#include "support/status.h"

inline const char *status_name(Status s)
{
    switch (s) {
    case Status::kOk: return "kOk";
    case Status::kFail: return "kFail";
    case Status::kWriteError: return "kWriteError";
    case Status::kTimeout: return "kTimeout";
    case Status::kReadError: return "kReadError";
    case Status::kInitFail: return "kInitFail";
    case Status::kBusy: return "kBusy";
    case Status::kIllegalReply: return "kIllegalReply";
    case Status::kIoFailed: return "kIoFailed";
    case Status::kOutOfSize: return "kOutOfSize";
    case Status::kNullPointer: return "kNullPointer";
    case Status::kInvalid: return "kInvalid";
    case Status::kImageSize: return "kImageSize";
    case Status::kFileNotFound: return "kFileNotFound";
    case Status::kCrcError: return "kCrcError";
    case Status::kRefused: return "kRefused";
    case Status::kNotOpen: return "kNotOpen";
    case Status::kNoMemory: return "kNoMemory";
    }
    return "(unknown)";
}

inline void PrintTo(Status s, std::ostream *os) { *os << status_name(s) << " (" << status_code(s) << ")"; }
