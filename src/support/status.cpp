// The numbers of the outcomes.
#include "support/status.h"

namespace {

struct Pair {
    Status status;
    int code;
};

// The numbers are those of the public result codes.
constexpr Pair kCodes[] = {
    {Status::kOk, 1},          {Status::kFail, 0},           {Status::kWriteError, -1},   {Status::kTimeout, -2},
    {Status::kReadError, -3},  {Status::kInitFail, -4},      {Status::kBusy, -6},         {Status::kIllegalReply, -7},
    {Status::kIoFailed, -8},   {Status::kOutOfSize, -9},     {Status::kNullPointer, -10}, {Status::kInvalid, -11},
    {Status::kImageSize, -12}, {Status::kFileNotFound, -13}, {Status::kCrcError, -14},    {Status::kRefused, -15},
    {Status::kNotOpen, -1},    {Status::kNoMemory, 0},
};

} // namespace

int status_code(Status status)
{
    for (const Pair &p : kCodes)
        if (p.status == status)
            return p.code;
    return 0;
}

Status status_of_code(int code)
{
    for (const Pair &p : kCodes)
        if (p.code == code)
            return p.status;
    return Status::kFail;
}
