// Placeholder until this part is written.
#include "protocol/commands.h"

int BSPControlCmd(const unsigned char *, int, unsigned char *, int, int *) { return -1; }
int BSPRawExchange(const unsigned char *, int, int, unsigned char *, int, int *) { return -1; }
int bsp_crc16(const unsigned char *, int) { return 0; }
int BSPSetupParam(unsigned char, unsigned char, unsigned char, unsigned char *, int, int *) { return -1; }
int BSPStatusParam(unsigned char, unsigned char, unsigned char *, int, int *) { return -1; }
