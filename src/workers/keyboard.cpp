// Placeholder until this part is written.
#include "workers/keyboard.h"

const KeyMapEntry KeyMap[kKeyMapSize] = {};
void keyboard_set_sink(const KeySink *) {}
int type_decoded_data(const unsigned char *, int, int) { return 0; }
int classify_digit_code(const unsigned char *, int, int) { return -1; }
void type_alt_code(unsigned char, unsigned char) {}
