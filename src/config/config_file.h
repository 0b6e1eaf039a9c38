// "plxm.ini" beside the library file: sections [LOG] and [PARAM].
#pragma once

struct ConfigRecord;

// The directory of the library's own file with its trailing separator ("/"
// or "\\"), or "./". Writes at most cap-1 characters; returns buf.
char *module_directory(char *buf, int cap);
// The directory part of a file's path, cut after its last "/" or "\\", or "./"
// when it has none (or it does not fit cap). Returns buf.
char *directory_of(const char *path, char *buf, int cap);

// The defaults into record, then "<module directory>plxm.ini" read into it; a
// path left at "." becomes the module directory. When that file does not
// exist: the file that $PLXM_INI names (a path left at "." becomes that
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
// Writes the record at level 4.
void DumpConfig(const ConfigRecord &record);
