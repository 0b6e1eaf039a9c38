// What the files of the Win32 backend share among themselves.
#pragma once

// Frees what the port listing keeps for the calling thread; called by every
// thread of the library as it ends.
void win32_ports_thread_end();
