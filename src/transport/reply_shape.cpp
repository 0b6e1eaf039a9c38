// The lengths of the replies whose form fixes them.
#include "transport/reply_shape.h"

#include <climits>

// Rejects a wrong lead first, then derives the length from the shape's kind and, where needed,
// from size bytes in the head.
int reply_length(const ReplyShape &shape, const unsigned char *head, int have)
{
    // Compares only the bytes present, so a mismatch shows before the whole lead is in.
    for (int i = 0; i < shape.lead_count && i < have; ++i)
        if (head[i] != shape.lead[i])
            return 0;
    switch (shape.length) {
    case ReplyLength::kUntilQuiet: return 0;
    case ReplyLength::kFixed: return have < shape.lead_count ? -1 : shape.fixed;
    case ReplyLength::kItemWidth: {
        if (have < 3 || have < shape.lead_count)
            return -1;
        int width_class = head[2] >> 6;
        if (width_class == 2)
            return 5;
        if (width_class < 2)
            return 4;
        if (have < 5)
            return -1;
        // Bytes 3 and 4 of 0x01 0x02 give 5 + 258 = 263.
        return 5 + ((head[3] << 8) | head[4]);
    }
    case ReplyLength::kSizedHead: {
        if (have < kSizedHead)
            return -1;
        // The cast keeps a top byte of 0x80 or more from turning the size negative.
        long long size = (long long)head[7] << 24 | head[8] << 16 | head[9] << 8 | head[10];
        long long total = size + kSizedHead;
        return total > INT_MAX ? INT_MAX : (int)total;
    }
    }
    return 0;
}

bool reply_shape_known(const ReplyShape &shape) { return shape.length != ReplyLength::kUntilQuiet; }
