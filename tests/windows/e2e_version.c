/* plxm.dll's version resource as Windows reads it (Explorer's Details tab,
 * an installer): GetFileVersionInfoA and VerQueryValueA give the numbers and
 * texts of the library's own version (PLXM_VERSION_* of plxm.h, and what
 * PLXM_GetApiVersion writes), its product name, description and copyright.
 * Run by run-wine.sh --private plxm.dll. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "e2e_support.h"
#include "plxm.h"

static const char *text_of(const void *info, const char *name)
{
    char key[128];
    snprintf(key, sizeof key, "\\StringFileInfo\\040904B0\\%s", name);
    void *value = NULL;
    UINT n = 0;
    if (!VerQueryValueA(info, key, &value, &n) || n == 0)
        return "";
    return (const char *)value;
}

int main(void)
{
    char dll[MAX_PATH];
    join_path(dll, sizeof dll, program_dir(), "plxm.dll");
    section("the fixed part: file and product version");
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(dll, &ignored);
    CHECK(size > 0);
    static char info[8192];
    CHECK(size <= sizeof info && GetFileVersionInfoA(dll, 0, sizeof info, info));
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT n = 0;
    CHECK(VerQueryValueA(info, "\\", (void **)&fixed, &n) && n >= sizeof *fixed);
    if (fixed != NULL) {
        CHECK(fixed->dwSignature == 0xFEEF04BD);
        CHECK(fixed->dwFileVersionMS == MAKELONG(PLXM_VERSION_MINOR, PLXM_VERSION_MAJOR));
        CHECK(fixed->dwFileVersionLS == MAKELONG(PLXM_VERSION_BUILD, PLXM_VERSION_PATCH));
        CHECK(fixed->dwProductVersionMS == fixed->dwFileVersionMS);
        CHECK(fixed->dwProductVersionLS == fixed->dwFileVersionLS);
        CHECK(fixed->dwFileType == VFT_DLL);
    }

    section("the texts, against the library's own version");
    char version[16] = "";
    HMODULE lib = LoadLibraryA(dll);
    int(PLXM_CALL * get_version)(char *);
    *(FARPROC *)&get_version = lib ? GetProcAddress(lib, "PLXM_GetApiVersion") : NULL;
    CHECK(get_version != NULL && get_version(version) == 1);
    CHECK(strcmp(text_of(info, "FileVersion"), version) == 0);
    CHECK(strcmp(text_of(info, "ProductVersion"), PLXM_VERSION_STRING) == 0);
    CHECK(strcmp(text_of(info, "ProductName"), "plxm") == 0);
    CHECK(strcmp(text_of(info, "OriginalFilename"), "plxm.dll") == 0);
    CHECK(strstr(text_of(info, "FileDescription"), "barcode scanner") != NULL);
    CHECK(strncmp(text_of(info, "LegalCopyright"), "Copyright (c) ", 14) == 0);
    printf("  %s %s, %s\n", text_of(info, "ProductName"), text_of(info, "FileVersion"),
           text_of(info, "LegalCopyright"));
    if (lib)
        FreeLibrary(lib);
    return finish("e2e_version");
}
