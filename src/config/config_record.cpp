// The settings record: its keys, their rules and defaults, and the
// process-wide record.
#include "config/config_record.h"

#include <cstring>

#include "log/log.h"
#include "support/locks.h"

const ConfigKey kConfigKeys[kConfigKeyCount] = {
    {"LOG", "path", nullptr, ConfigRule::kPath, 0, "  log_path %s\n"},
    {"LOG", "level", &ConfigRecord::level, ConfigRule::kDigit, 0, "  log lvl %d\n"},
    {"LOG", "out", &ConfigRecord::out, ConfigRule::kDigit, 2, "  out type %d\n"},
    {"LOG", "datename", &ConfigRecord::datename, ConfigRule::kFlag, 0, "  datename %d\n"},
    {"LOG", "maxsize", &ConfigRecord::maxsize, ConfigRule::kSizeKb, 1048576, "  logmaxsize %d kb\n"},
    {"LOG", "maxnum", &ConfigRecord::maxnum, ConfigRule::kCount, 100, "  datelogmax %d kb\n"},
    {"LOG", "extname", &ConfigRecord::extname, ConfigRule::kFlag, 0, "  extname %d\n"},
    {"PARAM", "autoconnect", &ConfigRecord::autoconnect, ConfigRule::kFlag, 1, "  autoconnect %d\n"},
    {"PARAM", "decodep1", &ConfigRecord::decodep1, ConfigRule::kFlag, 0, "  decodep1 %d\n"},
    {"PARAM", nullptr, &ConfigRecord::state_p1, ConfigRule::kNone, 0, "  state_p1 %d\n"},
    {"PARAM", "cboffline", &ConfigRecord::cboffline, ConfigRule::kFlag, 0, "  cboffline %d\n"},
    {"PARAM", "nodelayread", &ConfigRecord::nodelayread, ConfigRule::kFlag, 0, "  nodelayread %d\n"},
    {"PARAM", "checkovt", &ConfigRecord::checkovt, ConfigRule::kRising, 5, "  checkovt %d\n"},
    {"PARAM", "hidonly", &ConfigRecord::hidonly, ConfigRule::kFlag, 0, "  hidonly %d\n"},
    {"PARAM", "commonport", &ConfigRecord::commonport, ConfigRule::kFlag, 0, nullptr},
    {"PARAM", "connect_timeout", &ConfigRecord::connect_timeout, ConfigRule::kPositive, 0, nullptr},
    {"PARAM", "suffix", &ConfigRecord::suffix, ConfigRule::kSuffix, kNoSuffix, nullptr},
};

namespace {
// The "plxm.ini" defaults of the process, as the last load or reset left them.
SpinLock g_config_lock;
ConfigRecord g_config;
} // namespace

void config_reset(ConfigRecord *c)
{
    for (const ConfigKey &k : kConfigKeys) {
        if (k.field != nullptr)
            c->*k.field = k.default_value;
    }
    memset(c->path, 0, sizeof c->path);
    c->path[0] = '.';
}

ConfigRecord config_current()
{
    spin_lock(&g_config_lock);
    ConfigRecord copy = g_config;
    spin_unlock(&g_config_lock);
    return copy;
}

void config_publish(const ConfigRecord &record)
{
    spin_lock(&g_config_lock);
    g_config = record;
    spin_unlock(&g_config_lock);
}

void ResetConfig()
{
    ConfigRecord defaults;
    config_reset(&defaults);
    config_publish(defaults);
}

LogNaming config_log_naming(const ConfigRecord &record)
{
    LogNaming naming;
    naming.datename = record.datename;
    naming.maxsize = record.maxsize;
    naming.maxnum = record.maxnum;
    return naming;
}
