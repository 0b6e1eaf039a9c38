// Placeholder until this part is written.
#include "protocol/exchange.h"

unsigned char ReplyBuffer[kReplyBufferSize];
int write_and_reply(const unsigned char *, int, unsigned char *, int, int *) { return -1; }
int BSPSetupRead(const unsigned char *, int, unsigned char *, int, int *) { return -1; }
int BSPSetupWrite(const unsigned char *, int, unsigned char *, int, int *) { return -1; }
int BSPStatusRead(const unsigned char *, int, unsigned char *, int, int *) { return -1; }
