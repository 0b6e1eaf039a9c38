// Placeholder until this part is written.
#include "protocol/bulk.h"

unsigned char ImageBuffer[kImageBufferSize];
int write_and_replay_bigdata(const unsigned char *, int, unsigned char *, int, int *) { return -1; }
int write_bigdata_and_reply(BulkDescriptor *) { return -1; }
int BSPGetLastImage(int, int, int, unsigned char *, int *, int *, int *) { return -1; }
int BSPDownloadImage(const unsigned char *, int, int) { return -1; }
int BSPUpdateBarcode(const unsigned char *, int) { return -1; }
