// Opening and closing: the legacy exports on the default link, and the
// handles of the handle API.
#include "api/exports.h"
#include "log/log.h"

namespace {

// The port of a legacy open, as PLXM_Open2 gives it.
PortSetting setting_of(int port, int baudrate)
{
    PortSetting setting;
    setting.port = static_cast<short>(port & 0xFFFF);
    setting.baudrate = baudrate;
    return setting;
}

// An open on one of the default link's own threads (inside its callback)
// would release the link that runs the callback: it is refused.
int legacy_open(const char *name, const PortSetting *setting, DecodeCallback callback, void *user)
{
    Link *link = default_link();
    if (api_inside_link(link)) {
        LinkTagScope scope(&link->tag);
        LogPrint(1, "%s refused: called from a callback of the scanner\n", name);
        return PLXM_DEVICE_BUSY;
    }
    // A close asked for inside a callback is done before this open begins.
    link_wait_deferred_close(link);
    return legacy_call(name, 0, [&](Link *l) { return plxm_open(l, setting, callback, user); });
}

} // namespace

extern "C" {

PLXM_API ResultCode PLXM_CALL PLXM_Open(const PortSetting *setting, DecodeCallback callback, void *user)
{
    return legacy_open("PLXM_Open", setting, callback, user);
}

PLXM_API ResultCode PLXM_CALL PLXM_Open2(int port, int baudrate, DecodeCallback callback, void *user)
{
    PortSetting setting = setting_of(port, baudrate);
    return legacy_open("PLXM_Open2", &setting, callback, user);
}

PLXM_API ResultCode PLXM_CALL PLXM_Close(void)
{
    Link *link = default_link();
    if (api_defer_close()) {
        link_close_later(link, true);
        return 1;
    }
    LinkTagScope scope(&link->tag);
    link_close(link, true);
    return 1;
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerOptionsInit(ScannerOptions *options)
{
    if (options == nullptr)
        return PLXM_PARAM_POINT_NULL;
    ScannerOptions defaults;
    defaults.size = static_cast<int>(sizeof defaults);
    defaults.port = -1;
    defaults.baudrate = 115200;
    defaults.decode_mode = PLXM_DECODE_DEFAULT;
    defaults.on_decode = nullptr;
    defaults.on_state = nullptr;
    defaults.on_progress = nullptr;
    defaults.user = nullptr;
    *options = defaults;
    return PLXM_SUCCESS;
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerOpen(const ScannerOptions *options, PlxmScanner **scanner)
{
    if (scanner == nullptr)
        return PLXM_PARAM_POINT_NULL;
    *scanner = nullptr;
    ScannerOptions opened;
    PLXM_ScannerOptionsInit(&opened);
    if (options != nullptr) {
        if (options->size != static_cast<int>(sizeof(ScannerOptions)))
            return PLXM_PARAM_INVALID;
        opened = *options;
    }
    if (!port_number_valid(opened.port) || opened.baudrate <= 0 || opened.decode_mode < PLXM_DECODE_DEFAULT ||
        opened.decode_mode > PLXM_DECODE_FRAMED)
        return PLXM_PARAM_INVALID;
    return status_code(link_table_open(&opened, scanner));
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerClose(PlxmScanner *scanner) { return status_code(link_table_close(scanner)); }

PLXM_API ResultCode PLXM_CALL PLXM_ScannerPort(PlxmScanner *scanner, int *port)
{
    return scanner_call(scanner, "PLXM_ScannerPort", [&](Link *link) {
        if (port == nullptr)
            return Status::kNullPointer;
        *port = link->port.number.load();
        return Status::kOk;
    });
}

} // extern "C"
