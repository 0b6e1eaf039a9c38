/* plxm.dll as a Windows application uses it when it loads the library at
 * run time: LoadLibraryA, GetProcAddress for every export, and the scanner
 * (the native simulator) on COM5 through Wine's serial port. Covers the open
 * by COM number, both searches, exchanges, barcodes in both delivery modes,
 * an image fetch, an image and a firmware download, unplug and replug, the
 * log and plxm.ini beside the DLL, and FreeLibrary without PLXM_Close.
 * Run by run-wine.sh --sim --private plxm.dll. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "e2e_support.h"
#include "plxm.h"
#include "sim_client.h"

/* ---- The exports, by name ------------------------------------------------ */

static const char *const kExports[] = {"PLXM_Close",
                                       "PLXM_CloseLog",
                                       "PLXM_ControlCmd",
                                       "PLXM_DownloadImage",
                                       "PLXM_GetApiVersion",
                                       "PLXM_GetDevice",
                                       "PLXM_GetLastImage",
                                       "PLXM_GetLastImageSize",
                                       "PLXM_GetLastPic",
                                       "PLXM_GetNumParam",
                                       "PLXM_GetStrParam",
                                       "PLXM_InitLog",
                                       "PLXM_InitScan",
                                       "PLXM_Led",
                                       "PLXM_ListPorts",
                                       "PLXM_LocationLed",
                                       "PLXM_Open",
                                       "PLXM_Open2",
                                       "PLXM_Open3",
                                       "PLXM_OutDataMode",
                                       "PLXM_ReadDecode",
                                       "PLXM_ReadUserStore",
                                       "PLXM_ResultText",
                                       "PLXM_ScanMode",
                                       "PLXM_SetNumParam",
                                       "PLXM_SetProgressCallback",
                                       "PLXM_SetStrParam",
                                       "PLXM_SetupRead",
                                       "PLXM_SetupWrite",
                                       "PLXM_StartScan",
                                       "PLXM_StatusRead",
                                       "PLXM_StopScan",
                                       "PLXM_UninitScan",
                                       "PLXM_UpdateBarcode",
                                       "PLXM_WriteDeviceInfo",
                                       "PLXM_WriteUserStore"};

/* The exports this run calls. Each member is named after its export without the PLXM_ prefix, and
   RESOLVE builds the lookup name from it, so renaming a member changes which export is looked up.
   The pointers hold only while the DLL stays loaded. */
struct Api {
    HMODULE dll;
    int (*GetApiVersion)(char *);
    ResultCode (*Open)(const PortSetting *, DecodeCallback, void *);
    ResultCode (*Open2)(int, int, DecodeCallback, void *);
    ResultCode (*Close)(void);
    ResultCode (*StatusRead)(const unsigned char *, int, unsigned char *, unsigned int, int *);
    ResultCode (*Led)(int);
    ResultCode (*WriteUserStore)(unsigned int, const unsigned char *, int);
    ResultCode (*ReadUserStore)(unsigned int, unsigned char *, int, int *);
    int (*GetLastImageSize)(void);
    ResultCode (*GetLastImage)(unsigned char *, int *, int *, int *);
    ResultCode (*GetLastPic)(int, const char *);
    ResultCode (*DownloadImage)(const char *);
    ResultCode (*UpdateBarcode)(const char *);
    int (*ReadDecode)(int, unsigned char *, unsigned int, unsigned int *);
    int (*GetDevice)(void);
    int (*ListPorts)(PortInfo *, int);
    ResultCode (*SetProgressCallback)(ProgressCallback, void *);
    const char *(*ResultText)(int);
};

/* Filled in by main before the first load. The module checks at the end use the same path. */
static char s_dll_path[MAX_PATH];

/* Looks up one export, stores it and yields whether it was found: RESOLVE(api, Open) asks for
   PLXM_Open and fills api->Open. The member is written through a FARPROC pointer because each one
   has a different function type. */
#define RESOLVE(api, name) (*(FARPROC *)&(api)->name = GetProcAddress((api)->dll, "PLXM_" #name)) != NULL

/* Returns 1 only when the DLL and all the listed exports were found. The chain ends at the first
   missing one, and the members after it stay NULL from the memset. Each successful LoadLibraryA
   takes a reference that the caller gives back with FreeLibrary. */
static int load(struct Api *api)
{
    memset(api, 0, sizeof *api);
    api->dll = LoadLibraryA(s_dll_path);
    if (!api->dll)
        return 0;
    return RESOLVE(api, GetApiVersion) && RESOLVE(api, Open) && RESOLVE(api, Open2) && RESOLVE(api, Close) &&
           RESOLVE(api, StatusRead) && RESOLVE(api, Led) && RESOLVE(api, WriteUserStore) &&
           RESOLVE(api, ReadUserStore) && RESOLVE(api, GetLastImageSize) && RESOLVE(api, GetLastImage) &&
           RESOLVE(api, GetLastPic) && RESOLVE(api, DownloadImage) && RESOLVE(api, UpdateBarcode) &&
           RESOLVE(api, ReadDecode) && RESOLVE(api, GetDevice) && RESOLVE(api, ListPorts) &&
           RESOLVE(api, SetProgressCallback) && RESOLVE(api, ResultText);
}

/* ---- What the callback receives ------------------------------------------ */

static CRITICAL_SECTION s_lock;
/* The last barcode piece, guarded by s_lock together with its length. It has no terminator, so
   s_last_length alone says where it ends. */
static char s_last[4096];
static int s_last_length;
/* Raised with interlocked increments and read without the lock. They are never set back, so a
   section takes the value before it acts and waits for one more. */
static volatile long s_pieces, s_offline, s_online;

/* Sorts what the library delivers: the two link markers only raise their own counters and leave
   the last piece and s_pieces alone, so an unplug cannot pass for a barcode. */
static int on_data(const char *data, int length, void *user)
{
    (void)user;
    if (length == 9 && memcmp(data, "[offline]", 9) == 0) {
        InterlockedIncrement(&s_offline);
        return 0;
    }
    if (length == 8 && memcmp(data, "[online]", 8) == 0) {
        InterlockedIncrement(&s_online);
        return 0;
    }
    EnterCriticalSection(&s_lock);
    /* A piece longer than the buffer is cut to 4096 bytes, and the stored length is the cut one. */
    if (length > (int)sizeof s_last)
        length = sizeof s_last;
    memcpy(s_last, data, (size_t)length);
    s_last_length = length;
    LeaveCriticalSection(&s_lock);
    /* Counted only after the piece is stored, so whoever sees the new count finds this piece, or a
       later one, in s_last. */
    InterlockedIncrement(&s_pieces);
    return 0;
}

/* The lengths are compared first, so memcmp runs only when both are equal and stays within the
   text. */
static int last_piece_is(const char *text)
{
    EnterCriticalSection(&s_lock);
    int same = s_last_length == (int)strlen(text) && memcmp(s_last, text, (size_t)s_last_length) == 0;
    LeaveCriticalSection(&s_lock);
    return same;
}

/* ---- Helpers ------------------------------------------------------------- */

static char s_log_dir[MAX_PATH], s_log_file[MAX_PATH];

/* plxm.ini beside the DLL: a level-4 file log in the run's log directory. */
static void settings(const char *param)
{
    /* The whole file is written anew each time, so a parameter from an earlier section is gone
       unless it is passed again: settings("") drops decodep1=1. Each caller does this just before
       an open. */
    char ini[4096], path[MAX_PATH];
    snprintf(ini, sizeof ini, "[LOG]\nlevel=4\nout=2\npath=%s\n[PARAM]\n%s", s_log_dir, param);
    write_file(join_path(path, sizeof path, program_dir(), "plxm.ini"), ini, strlen(ini));
}

/* One static megabyte, too large for the stack. log_text() returns this buffer, so its result is
   overwritten by the next call, including one made through logged(). */
static char s_log[1 << 20];

static const char *log_text(void)
{
    /* A log that cannot be read counts as empty, so a check for a line in it fails. */
    if (read_file(s_log_file, s_log, sizeof s_log) < 0)
        s_log[0] = 0;
    return s_log;
}

/* Whether the log holds the line; its "\n" is looked for as the CR LF that
 * ends every line of a log file on Windows. */
static int logged(const char *line)
{
    char crlf[512];
    size_t n = 0;
    for (; *line && n + 3 < sizeof crlf; line++) {
        if (*line == '\n')
            crlf[n++] = '\r';
        crlf[n++] = *line;
    }
    crlf[n] = 0;
    return strstr(log_text(), crlf) != NULL;
}

/* Every LF of the text has its CR before it, and every CR its LF after it. */
static int all_crlf(const char *text)
{
    for (const char *p = text; *p; p++)
        if ((*p == '\n' && (p == text || p[-1] != '\r')) || (*p == '\r' && p[1] != '\n'))
            return 0;
    return 1;
}

/* A 16-bit CRC with polynomial 0x8005, high bit first, starting from 0 and with no final step; no
   bytes give 0. For the single byte 0x01 the register starts at 0x0100, seven shifts make it
   0x8000, and the eighth drops the top bit and leaves 0x8005. The simulator's answers are compared
   with it. */
static unsigned crc16(const unsigned char *p, size_t n)
{
    unsigned crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= (unsigned)p[i] << 8;
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x8005) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return crc;
}

/* Thread entry for the unload, so that the caller can wait for it with a limit instead of hanging
   in FreeLibrary itself. */
static DWORD WINAPI free_library(LPVOID dll)
{
    FreeLibrary((HMODULE)dll);
    return 0;
}

/* ---- The run ------------------------------------------------------------- */

static void exports_and_version(void)
{
    section("exports and version");
    struct Api api;
    CHECK(load(&api));
    /* Goes through the full list of names, while load() resolves only the exports that the run
       calls. */
    for (size_t i = 0; i < sizeof kExports / sizeof kExports[0]; i++)
        if (!CHECK(GetProcAddress(api.dll, kExports[i]) != NULL))
            printf("  missing %s\n", kExports[i]);
    /* Both names lead to one function. */
    CHECK(GetProcAddress(api.dll, "PLXM_InitScan") == GetProcAddress(api.dll, "PLXM_Open3"));
    CHECK(GetProcAddress(api.dll, "_PLXM_Open") == NULL); /* undecorated names only */
    char version[16] = "";
    CHECK(api.GetApiVersion(version) == 1);
    CHECK(strcmp(version, "1.3.26.3") == 0);
    CHECK(strcmp(api.ResultText(PLXM_INIT_FAIL), "INIT_FAIL") == 0);

    section("port list");
    /* COM5 from SERIALCOMM, known by the registered USB serial device. */
    PortInfo ports[16];
    int n = api.ListPorts(ports, 16);
    CHECK(n >= 1);
    int found = 0;
    /* Stops at the 16 entries of the array even if n is larger. */
    for (int i = 0; i < n && i < 16; i++) {
        if (ports[i].port != 5)
            continue;
        /* Counted instead of stopping at the first hit, so COM5 listed twice fails the check
           below. */
        found++;
        CHECK(ports[i].known == 1);
        CHECK(ports[i].vendor_id == 0x0525 && ports[i].product_id == 0xA4A7);
        CHECK(strcmp(ports[i].path, "\\\\.\\COM5") == 0);
        CHECK(strcmp(ports[i].serial, "SIM0001") == 0);
        CHECK(strcmp(ports[i].product, "Scanner simulator") == 0);
    }
    CHECK(found == 1);
    /* Gives back the reference taken by load(); main loads the DLL again for the other sections. */
    FreeLibrary(api.dll);
}

static volatile long s_progress_calls;
static int s_progress_last_done, s_progress_total;

static void on_progress(int done, int total, void *user)
{
    (void)user;
    /* Both values are stored before the call is counted. They are read after UpdateBarcode has
       returned. */
    s_progress_last_done = done;
    s_progress_total = total;
    InterlockedIncrement(&s_progress_calls);
}

static void open_by_number_and_exchanges(struct Api *api, int com)
{
    section("open by COM number, log and plxm.ini beside the DLL, exchanges");
    sim_command(NULL, 0, "version E2E-SCANNER 2.0");
    settings("cboffline=1\n");
    CHECK(api->Open2(com, 115200, on_data, NULL) == PLXM_SUCCESS);
    /* The log named in plxm.ini starts with the header; every line of it
     * ends in CR LF. */
    const char *text = log_text();
    CHECK(strncmp(text, "PLXM/E2E-SCANNER 2.0/1.3.26.3\r\n", 31) == 0);
    CHECK(all_crlf(text));
    CHECK(logged("CheckPortOpen success port 5\n"));
    CHECK(logged("DEV_VERION E2E-SCANNER 2.0\n"));

    unsigned char cmd[2] = {0x02, 0xC2}, reply[100];
    int length = 0;
    CHECK(api->StatusRead(cmd, 2, reply, sizeof reply, &length) == PLXM_SUCCESS);
    CHECK(length == 4 + 15 && memcmp(reply + 4, "E2E-SCANNER 2.0", 15) == 0);
    CHECK(api->Led(1) == PLXM_SUCCESS);
    unsigned char store[300], back[300];
    for (int i = 0; i < (int)sizeof store; i++)
        store[i] = (unsigned char)(i * 3);
    CHECK(api->WriteUserStore(1, store, sizeof store) == PLXM_SUCCESS);
    length = 0;
    CHECK(api->ReadUserStore(1, back, sizeof back, &length) == PLXM_SUCCESS);
    CHECK(length == (int)sizeof store && memcmp(back, store, sizeof store) == 0);
    CHECK(api->GetDevice() == 1); /* the registered USB serial device */
}

static void barcodes_direct(void)
{
    section("barcodes, direct mode");
    /* Taken before the send, because the piece may arrive before the next statement runs. */
    long before = s_pieces;
    CHECK(sim_send("CODE-128 direct\r\n", 17, 0));
    CHECK(wait_count(&s_pieces, before + 1, 3000));
    /* The CR and LF belong to the piece: 15 characters of text and 2 of line end make the 17 sent. */
    CHECK(last_piece_is("CODE-128 direct\r\n"));
}

static void image_fetch_and_downloads(struct Api *api)
{
    section("image fetch");
    CHECK(sim_command(NULL, 0, "image 64 48"));
    CHECK(api->GetLastImageSize() == 64 * 48);
    static unsigned char pixels[64 * 48];
    /* size goes in as the room in the buffer and comes back as the number of bytes of the image,
       64 * 48 = 3072. */
    int size = sizeof pixels, w = 0, h = 0;
    CHECK(api->GetLastImage(pixels, &size, &w, &h) == PLXM_SUCCESS);
    CHECK(size == 64 * 48 && w == 64 && h == 48);
    /* The expected value differs along rows and columns, so swapped axes or flipped rows fail. The
       last pixel, x 63 and y 47, is 441 + 611 = 1052, which is 28 in a byte. */
    int same = 1;
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 64; x++)
            same = same && pixels[y * 64 + x] == (unsigned char)(x * 7 + y * 13);
    CHECK(same);
    char bmp[MAX_PATH];
    join_path(bmp, sizeof bmp, run_dir(), "last.bmp");
    CHECK(api->GetLastPic(0, bmp) == PLXM_SUCCESS);
    /* The 2048 spare bytes hold what precedes the pixels in the bitmap, 1078 bytes, for a file of
       4150 bytes. */
    static char file[64 * 48 + 2048];
    CHECK(read_file(bmp, file, sizeof file) == 1078 + 64 * 48 && file[0] == 'B' && file[1] == 'M');

    section("image download");
    /* Sends back the bitmap just saved, so this step depends on the fetch above having worked. */
    CHECK(api->DownloadImage(bmp) == PLXM_SUCCESS);
    char answer[128];
    int complete = 0, dw = 0, dh = 0;
    unsigned crc = 0;
    CHECK(sim_command(answer, sizeof answer, "image-download"));
    /* Four conversions mean that the answer began with ok and held every number; any other answer
       fails here. */
    CHECK(sscanf(answer, "ok %d %d %d %u", &complete, &dw, &dh, &crc) == 4);
    CHECK(complete == 1 && dw == 64 && dh == 48);
    /* The CRC depends on byte order, so a match means that the simulator got the pixels in the
       same row order as the fetched image. */
    CHECK(crc == crc16(pixels, sizeof pixels));

    section("firmware download");
    static unsigned char fw[5000];
    for (int i = 0; i < (int)sizeof fw; i++)
        fw[i] = (unsigned char)(i * 9 + 1);
    char fw_path[MAX_PATH];
    CHECK(write_file(join_path(fw_path, sizeof fw_path, run_dir(), "fw.bin"), fw, sizeof fw));
    /* Registered before the download, and taken out again after it so that later calls report to
       nobody. */
    CHECK(api->SetProgressCallback(on_progress, NULL) == 1);
    CHECK(api->UpdateBarcode(fw_path) == PLXM_SUCCESS);
    CHECK(s_progress_calls >= 3 && s_progress_last_done == 5000 && s_progress_total == 5000);
    CHECK(api->SetProgressCallback(NULL, NULL) == 1);
    int bytes = 0, blocks = 0;
    CHECK(sim_command(answer, sizeof answer, "firmware"));
    CHECK(sscanf(answer, "ok %d %d %d %u", &complete, &bytes, &blocks, &crc) == 4);
    /* The simulator counts 3 blocks for the 5000 bytes, which fits the three or more progress
       calls asked for above. The CRC shows that the blocks were put together in order. */
    CHECK(complete == 1 && bytes == 5000 && blocks == 3 && crc == crc16(fw, sizeof fw));
    CHECK(logged("Update success!\n"));
}

static void unplug_and_replug(struct Api *api)
{
    section("unplug and replug");
    /* The link is still the one opened with cboffline=1, and the counts start from whatever it has
       reported so far. */
    long offline = s_offline, online = s_online;
    double t0 = now_ms();
    CHECK(sim_command(NULL, 0, "unplug"));
    CHECK(wait_count(&s_offline, offline + 1, 3000));
    printf("  offline reported after %.0f ms\n", now_ms() - t0);
    /* Leaves the port away for a while before it comes back. */
    Sleep(300);
    CHECK(sim_command(NULL, 0, "replug"));
    CHECK(wait_count(&s_online, online + 1, 5000));
    unsigned char cmd[2] = {0x02, 0xC2}, reply[100];
    int length = 0;
    CHECK(api->StatusRead(cmd, 2, reply, sizeof reply, &length) == PLXM_SUCCESS);
    /* Exactly one report of each kind, checked only after an exchange has worked on the returned
       link, so a repeated marker that has arrived by then fails. */
    CHECK(s_offline == offline + 1 && s_online == online + 1);
}

static void barcodes_handed_off(struct Api *api, int com)
{
    section("barcodes, hand-off mode (decodep1)");
    /* The link of the earlier sections ends here, so the next open starts with decodep1=1 in
       plxm.ini. */
    CHECK(api->Close() == 1);
    settings("decodep1=1\n");
    CHECK(api->Open2(com, 115200, on_data, NULL) == PLXM_SUCCESS);
    long before = s_pieces;
    CHECK(sim_send("HANDED-OFF 42", 13, 1));
    CHECK(wait_count(&s_pieces, before + 1, 3000));
    CHECK(last_piece_is("HANDED-OFF 42"));
    CHECK(api->Close() == 1);
}

static void searches(struct Api *api)
{
    section("search among the known USB serial devices (SetupAPI)");
    settings("");
    /* No COM number is given, so the log has to show that one candidate was found and that it was
       port 5. */
    CHECK(api->Open2(-10, 115200, on_data, NULL) == PLXM_SUCCESS);
    CHECK(logged("Com num 1\n"));
    CHECK(logged("FindAndOpenAsyn success port 5\n"));
    CHECK(api->Close() == 1);

    section("search over every listed COM port (SERIALCOMM), after HID");
    settings("");
    PortSetting any = {-2, 9600};
    CHECK(api->Open(&any, on_data, NULL) == PLXM_SUCCESS);
    /* This line shows that HID was tried and gave nothing before the COM port was opened. */
    CHECK(logged("No HID Scanner port\n"));
    CHECK(logged("FindAndOpenAsyn success port 5\n"));
    long before = s_pieces;
    CHECK(sim_send("AFTER SEARCH", 12, 0));
    CHECK(wait_count(&s_pieces, before + 1, 3000));
    CHECK(api->Close() == 1);
}

static void free_library_without_close(int com)
{
    section("FreeLibrary without PLXM_Close");
    /* An Api of its own: main has given back its reference and the searches closed their link, so
       the FreeLibrary below gives back the last reference this program holds. */
    struct Api api;
    CHECK(load(&api));
    settings("");
    CHECK(api.Open2(com, 115200, on_data, NULL) == PLXM_SUCCESS);
    /* The unload must return; a hang here would never end. */
    HANDLE t = CreateThread(NULL, 0, free_library, api.dll, 0, NULL);
    DWORD waited = WaitForSingleObject(t, 5000);
    CHECK(waited == WAIT_OBJECT_0);
    /* A stuck unload cannot be undone, so the results are reported and the process ends with code
       1. */
    if (waited != WAIT_OBJECT_0) {
        finish("e2e_loadlibrary");
        ExitProcess(1);
    }
    CloseHandle(t);
    /* The DLL stays loaded while its threads run; they still deliver. */
    CHECK(GetModuleHandleA(s_dll_path) != NULL);
    long before = s_pieces;
    CHECK(sim_send("AFTER FREELIBRARY", 17, 0));
    CHECK(wait_count(&s_pieces, before + 1, 3000));
    /* Loaded again, it is the same open link; its close lets it go for good. */
    struct Api again;
    /* The first handle has been given back, so the close needs pointers from a new load. */
    CHECK(load(&again));
    CHECK(again.Close() == 1);
    CHECK(FreeLibrary(again.dll));
    /* GetModuleHandleA takes no reference, so asking does not itself keep the DLL loaded. */
    CHECK(GetModuleHandleA(s_dll_path) == NULL);
}

int main(void)
{
    /* Must come before the first open, because on_data enters this lock from then on. */
    InitializeCriticalSection(&s_lock);
    join_path(s_dll_path, sizeof s_dll_path, program_dir(), "plxm.dll");
    join_path(s_log_dir, sizeof s_log_dir, run_dir(), "logs");
    /* The result is not checked, so a directory left by an earlier run does no harm. */
    CreateDirectoryA(s_log_dir, NULL);
    join_path(s_log_file, sizeof s_log_file, run_dir(), "logs\\plxmlib.log");
    int com = sim_com();
    CHECK(sim_connect() && com > 0);

    exports_and_version();
    struct Api api;
    /* The sections share one link and depend on their order: the first opens it, the next three
       use it, and barcodes_handed_off closes it. If the DLL does not load they are all skipped. */
    if (CHECK(load(&api))) {
        open_by_number_and_exchanges(&api, com);
        barcodes_direct();
        image_fetch_and_downloads(&api);
        unplug_and_replug(&api);
        barcodes_handed_off(&api, com);
        searches(&api);
        /* Has to come before the last section, which expects the DLL to be gone after its own
           final FreeLibrary. */
        FreeLibrary(api.dll);
    }
    free_library_without_close(com);
    return finish("e2e_loadlibrary");
}
