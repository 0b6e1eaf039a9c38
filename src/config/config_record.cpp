// The process-wide settings record and its defaults.
#include "config/config_record.h"

#include <cstring>

// All zero at load; the defaults come with the first ResetConfig.
ConfigRecord g_config;

void ResetConfig()
{
    ConfigRecord &c = g_config;
    c.level = 0;
    c.out = 2;
    memset(c.path, 0, sizeof c.path);
    c.path[0] = '.';
    c.maxsize = 1048576; // KiB: a limit of 1 GiB
    c.datename = 0;
    c.maxnum = 100;
    c.extname = 0;
    c.autoconnect = 1;
    c.decodep1 = 0;
    c.state_p1 = 0;
    c.cboffline = 0;
    c.nodelayread = 0;
    c.commonport = 0;
    c.connect_timeout = 0;
    c.checkovt = 5;
    c.hidonly = 0;
}
