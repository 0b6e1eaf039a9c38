// What the download exports do to a file before it goes to the scanner.
#pragma once

// A firmware file may begin with a text header that the scanner is not
// sent: 'v' '=' 'b' '=' and 4 more bytes (8 in all), or 's' '=' 't' '=',
// 2 bytes, 'v' '=' 'b' '=' and 4 more bytes (14 in all). A header is taken
// only when the file holds it whole. Moves what follows it to the front of
// data and returns the length left; any other file stays as it is (n).
long strip_firmware_header(unsigned char *data, long n);
