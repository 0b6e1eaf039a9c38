/* An application that loads and unloads plxm.dll again and again (a plug-in
 * host, a script engine): every LoadLibraryA/FreeLibrary cycle, and every
 * cycle with an open and a close of the scanner inside, gives back what it
 * took, so that the process's handle count stays where it was. Prints the
 * handle counts and the committed memory before and after, which the README
 * quotes. Run by run-wine.sh --sim --private plxm.dll. */
#include <windows.h>

#include <psapi.h>
#include <stdio.h>

#include "e2e_support.h"
#include "plxm.h"
#include "sim_client.h"

typedef ResultCode(PLXM_CALL *OpenFn)(int, int, DecodeCallback, void *);
typedef ResultCode(PLXM_CALL *CloseFn)(void);
typedef int(PLXM_CALL *VersionFn)(char *);

static char s_dll[MAX_PATH];

/* The process's handle count: GetProcessHandleCount, or, where that gives
 * no count (Wine 8 answers 0), the process's entries in the system's handle
 * table (NtQuerySystemInformation, SystemHandleInformation), which is what
 * the count counts. */
typedef LONG(WINAPI *QueryFn)(ULONG, PVOID, ULONG, PULONG);
struct HandleEntry {
    USHORT pid, creator;
    UCHAR type, flags;
    USHORT handle;
    PVOID object;
    ULONG access;
};

static const char *s_counted_by = "GetProcessHandleCount";

static DWORD handles(void)
{
    DWORD n = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &n) && n > 0)
        return n;
    s_counted_by = "the system handle table";
    QueryFn query;
    *(FARPROC *)&query = GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation");
    static unsigned char table[4 << 20];
    ULONG got = 0;
    if (query == NULL || query(16 /* SystemHandleInformation */, table, sizeof table, &got) != 0)
        return 0;
    ULONG entries = *(ULONG *)table;
    const struct HandleEntry *e = (const struct HandleEntry *)(table + sizeof(ULONG_PTR));
    for (ULONG i = 0; i < entries; i++)
        n += e[i].pid == (USHORT)GetCurrentProcessId();
    return n;
}

static double private_kb(void)
{
    PROCESS_MEMORY_COUNTERS m;
    m.cb = sizeof m;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &m, sizeof m))
        return 0;
    return (double)m.PagefileUsage / 1024.0; /* the commit charge */
}

/* One cycle: load, call into the library (an open and close when com > 0),
 * unload. 1 when every step worked and the DLL is gone afterwards. */
static int cycle(int com)
{
    HMODULE dll = LoadLibraryA(s_dll);
    if (dll == NULL)
        return 0;
    VersionFn version;
    OpenFn open;
    CloseFn close;
    *(FARPROC *)&version = GetProcAddress(dll, "PLXM_GetApiVersion");
    *(FARPROC *)&open = GetProcAddress(dll, "PLXM_Open2");
    *(FARPROC *)&close = GetProcAddress(dll, "PLXM_Close");
    int ok = version != NULL && open != NULL && close != NULL;
    char text[16];
    ok = ok && version(text) == 1;
    if (ok && com > 0)
        ok = open(com, 115200, NULL, NULL) == PLXM_SUCCESS && close() == 1;
    ok = FreeLibrary(dll) && ok;
    return ok && GetModuleHandleA(s_dll) == NULL;
}

static void cycles(const char *what, int count, int com)
{
    section(what);
    /* The first cycle loads the system DLLs that plxm.dll imports for good
     * (and they keep their own handles): the count starts after it. */
    CHECK(cycle(com));
    DWORD before = handles();
    double kb_before = private_kb();
    int failed = 0;
    for (int i = 0; i < count; i++)
        failed += !cycle(com);
    DWORD after = handles();
    double kb_after = private_kb();
    CHECK(failed == 0);
    printf("  %d cycles: handles %lu -> %lu (%s), committed %.0f KB -> %.0f KB (%.1f KB a cycle)\n", count,
           (unsigned long)before, (unsigned long)after, s_counted_by, kb_before, kb_after,
           (kb_after - kb_before) / count);
    CHECK(before > 0);
    CHECK(after <= before + 4);
}

int main(void)
{
    join_path(s_dll, sizeof s_dll, program_dir(), "plxm.dll");
    int com = sim_com();
    CHECK(sim_connect() && com > 0);
    cycles("LoadLibrary and FreeLibrary", 100, 0);
    cycles("LoadLibrary, open, close and FreeLibrary", 30, com);
    return finish("e2e_load_cycles");
}
