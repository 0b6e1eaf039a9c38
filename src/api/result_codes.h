// The names of the result codes.
#pragma once

// The name text of a result code ("SUCCESS", "ILLEGAL_REPLY", ...), or
// "UNKNOWN".
const char *ResultCodeName(int code);
