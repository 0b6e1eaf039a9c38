// "plxm.ini" beside the library file: sections [LOG] and [PARAM].
#pragma once

#include <cstdint>

struct ConfigRecord;

// The directory of the library's own file with its trailing separator ("/"
// or "\\"), or "./". Writes at most cap-1 characters; returns buf.
char *module_directory(char *buf, int cap);
// The directory part of a file's path, cut after its last "/" or "\\", or "./"
// when it has none (or it does not fit cap). Returns buf.
char *directory_of(const char *path, char *buf, int cap);

// The defaults into record, then "<module directory>plxm.ini" read into it; a
// path left at "." becomes the module directory. Only a regular file (or a
// link to one) is read; a FIFO, device or directory in its place counts as
// no file and is never waited on. When there is no such file: the file that
// $PLXM_INI names (a path left at "." becomes that
// file's directory), and $PLXM_LOG_LEVEL (a digit) sets the level, with
// console output when no file was named. Without either, the defaults. The
// process-wide record is not touched.
void LoadConfig(ConfigRecord *record);
// Loads from an explicit file instead (tests); same rules as LoadConfig.
void LoadConfigFrom(const char *ini_path, const char *module_dir, ConfigRecord *record);
// Applies one name/value pair to the ConfigRecord at record by the rule of
// its key in kConfigKeys; unknown sections and keys change nothing. Always
// returns 1 (the reader goes on).
int ConfigHandler(void *record, const char *section, const char *name, const char *value);
// The suffix of a [PARAM] suffix value: "none" (kNoSuffix), "cr", "lf",
// "crlf" (any case), or one byte as 0xNN or a decimal number up to 255.
// false for anything else (*suffix untouched).
bool config_suffix(const char *value, int32_t *suffix);
// Writes the record at level 4.
void DumpConfig(const ConfigRecord &record);
