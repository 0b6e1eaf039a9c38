// The table of open links, process-wide by nature: the default link of the
// legacy exports, the links of the handle API with the handles that name
// them, and which link holds which port. A handle names a slot of the table
// and the slot's generation, so that a handle that was closed (or never
// given out) is told apart from a live one without touching memory.
#pragma once

#include "plxm.h"
#include "support/status.h"
#include "transport/transport.h"

struct Link;

// The default link (made at its first use; it lives until the library goes).
Link *default_link();

// The claims of ports through the table.
PortClaims link_table_claims();

// Makes a link for the handle API and opens it. kOk with *scanner set.
Status link_table_open(const ScannerOptions *options, PlxmScanner **scanner);
// The link a handle names, held for the call (link_table_leave gives it
// back), or null with *why: kNullPointer for a null handle, kInvalid for a
// handle that is not open.
Link *link_table_enter(PlxmScanner *scanner, Status *why);
void link_table_leave(Link *link);
// Closes a handle's link and frees it; on one of the link's own threads
// (inside its callback) the close is done on a thread of its own as soon as
// the callback returns. kOk, or why the handle names no open link.
Status link_table_close(PlxmScanner *scanner);

// Links connected now (the default one counted while it is open).
int link_table_open_count();

// Called where the close must not wait (api_defer_close: inside a
// callback): no callback of the link comes any more, and the close (of the
// default link, or of a handle's link, which it then frees) runs on a thread
// of its own as soon as the callback returns. Returns at once: true, or
// false when no thread could be had for the close (the link then stays as
// it is, without its callbacks; a level-1 line says so).
bool link_close_later(Link *link, bool legacy);
// Waits until a deferred close of the link (of the default link) is done.
void link_wait_deferred_close(Link *link);
