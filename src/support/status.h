// The one outcome type inside the library. Every internal operation that can
// fail answers with a Status; the exports turn it into their result code at
// the boundary, and the log lines that show an outcome show status_code().
#pragma once

#include <cstdint>

enum class Status : int8_t {
    kOk,           // done
    kFail,         // failed, with no more to say
    kWriteError,   // the request could not be written
    kTimeout,      // nothing came in time
    kReadError,    // the read failed (the link went offline during it)
    kInitFail,     // no scanner could be connected
    kBusy,         // the link (or a lock) is held by another thread
    kIllegalReply, // the reply did not have the expected form
    kIoFailed,     // the scanner went away before or during the call
    kOutOfSize,    // a buffer or value is too large for its room
    kNullPointer,  // a required pointer is null
    kInvalid,      // an argument is outside its values
    kImageSize,    // the image is larger than the scanner takes
    kFileNotFound, // a file or directory cannot be opened
    kCrcError,     // a checksum does not match
    kRefused,      // the scanner refused a write
    kNotOpen,      // no link is open
    kNoMemory,     // a system resource (memory, a mutex) could not be had
};

// The number a caller sees for the outcome: 1 for kOk, 0 for kFail, the
// negative code of the failure otherwise. kNotOpen is a write error (-1);
// kNoMemory counts as a failure (0).
int status_code(Status status);

// The outcome a result code stands for (the inverse of status_code for the
// codes it gives; kFail for any other number).
Status status_of_code(int code);
