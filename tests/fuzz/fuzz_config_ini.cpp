// The configuration handler fed by the real inih parser from any ini text
// (the input up to its first zero byte). Every name/value pair inih hands
// over goes to ConfigHandler and to a model of its rules; afterwards the
// record and the model agree field by field, and every field lies within
// its range.
#include <ini.h>
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string>

#include "config/config_file.h"
#include "config/config_record.h"
#include "fuzz/harness.h"

namespace {

// The initial values must equal what ResetConfig leaves in the record: an input without a usable
// pair compares the two untouched.
struct Model {
    int level = 0, out = 2, maxsize = 1048576, maxnum = 100, checkovt = 5, connect_timeout = 0;
    int datename = 0, extname = 0, autoconnect = 1, decodep1 = 0, cboffline = 0, commonport = 0;
    int nodelayread = 0, hidonly = 0;
    std::string path = ".";
};

// Decimal with leading white space and a sign, saturated to int; 0 without
// digits.
long long number(const char *v)
{
    while (std::isspace(static_cast<unsigned char>(*v)))
        v++;
    bool minus = *v == '-';
    if (*v == '-' || *v == '+')
        v++;
    long long n = 0;
    for (; *v >= '0' && *v <= '9'; v++) {
        n = n * 10 + (*v - '0');
        // Capping at every digit keeps n from overflowing on long digit strings. The cap is one
        // above INT_MAX so that "-2147483648" still reaches INT_MIN; without the minus sign the
        // last line cuts it to INT_MAX.
        if (n > (long long)INT_MAX + 1)
            n = (long long)INT_MAX + 1;
    }
    n = minus ? -n : n;
    return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : n;
}

// Applies one pair to the model. An empty value, an unknown name or a refused value leaves the
// field as it was, so the last accepted pair wins.
void apply(Model &m, const char *section, const char *name, const char *value)
{
    char c = value[0];
    if (c == 0)
        return;
    // Digit and flag settings look at the first character only: "12" sets level to 1, and "1x"
    // switches a flag on.
    bool digit = c >= '0' && c <= '9';
    bool flag = c == '0' || c == '1';
    auto is = [&](const char *s, const char *n) { return std::strcmp(section, s) == 0 && std::strcmp(name, n) == 0; };
    // The settings that use n take the whole number. For maxsize, "50" becomes 100 while "0" and
    // "-5" are refused. checkovt can only rise, up to 600: after "30", a "10" changes nothing and
    // "700" gives 600.
    long long n = number(value);
    if (is("LOG", "level") && digit)
        m.level = c - '0';
    else if (is("LOG", "out") && digit)
        m.out = c - '0';
    else if (is("LOG", "path")) {
        struct stat st;
        // Whatever stat finds is accepted, a plain file too, provided the text and its closing
        // zero fit the record's array.
        if (stat(value, &st) == 0 && std::strlen(value) < sizeof(ConfigRecord::path))
            m.path = value;
    } else if (is("LOG", "datename") && flag)
        m.datename = c - '0';
    else if (is("LOG", "maxsize") && n > 0)
        m.maxsize = n < 100 ? 100 : int(n);
    else if (is("LOG", "maxnum") && n > 0)
        m.maxnum = n > 1000 ? 1000 : int(n);
    else if (is("LOG", "extname") && flag)
        m.extname = c - '0';
    else if (is("PARAM", "autoconnect") && flag)
        m.autoconnect = c - '0';
    else if (is("PARAM", "decodep1") && flag)
        m.decodep1 = c - '0';
    else if (is("PARAM", "cboffline") && flag)
        m.cboffline = c - '0';
    else if (is("PARAM", "commonport") && flag)
        m.commonport = c - '0';
    else if (is("PARAM", "connect_timeout") && n > 0)
        m.connect_timeout = int(n);
    else if (is("PARAM", "nodelayread") && flag)
        m.nodelayread = c - '0';
    else if (is("PARAM", "checkovt"))
        m.checkovt = n > 600 ? 600 : n > m.checkovt ? int(n) : m.checkovt;
    else if (is("PARAM", "hidonly") && flag)
        m.hidonly = c - '0';
}

Model s_model;

// Gives model and handler the same pair. The handler must return 1 even for pairs it ignores,
// since inih takes 0 as an error.
int both(void *record, const char *section, const char *name, const char *value)
{
    apply(s_model, section, name, value);
    FUZZ_CHECK(ConfigHandler(record, section, name, value) == 1);
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    ConfigRecord c;
    config_reset(&c);
    s_model = Model();
    (void)ini_parse_string(text.c_str(), both, &c);

    const Model &m = s_model;
    FUZZ_CHECK(c.level == m.level && c.out == m.out && c.maxsize == m.maxsize && c.maxnum == m.maxnum);
    FUZZ_CHECK(c.datename == m.datename && c.extname == m.extname && c.autoconnect == m.autoconnect);
    FUZZ_CHECK(c.decodep1 == m.decodep1 && c.cboffline == m.cboffline && c.commonport == m.commonport);
    FUZZ_CHECK(c.connect_timeout == m.connect_timeout && c.nodelayread == m.nodelayread && c.hidonly == m.hidonly);
    FUZZ_CHECK(c.checkovt == m.checkovt && m.path == c.path);
    // The ranges the rules keep every field in.
    FUZZ_CHECK(c.level >= 0 && c.level <= 9 && c.out >= 0 && c.out <= 9);
    FUZZ_CHECK(c.maxsize >= 100 && c.maxnum >= 1 && c.maxnum <= 1000 && c.checkovt >= 5 && c.checkovt <= 600);
    FUZZ_CHECK(std::memchr(c.path, 0, sizeof c.path) != nullptr);
    return 0;
}
