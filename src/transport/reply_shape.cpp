// The lengths of the replies whose form fixes them, and where a reply lies.
#include "transport/reply_shape.h"

#include <climits>

int reply_length(const ReplyShape &shape, const unsigned char *head, int have)
{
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
        return 5 + ((head[3] << 8) | head[4]);
    }
    case ReplyLength::kSizedHead: {
        if (have < kSizedHead)
            return -1;
        long long size = (long long)head[7] << 24 | head[8] << 16 | head[9] << 8 | head[10];
        long long total = size + kSizedHead;
        return total > INT_MAX ? INT_MAX : (int)total;
    }
    case ReplyLength::kCounted: {
        if (have < shape.count_at + 2 || have < shape.lead_count)
            return -1;
        int n = head[shape.count_at] << 8 | head[shape.count_at + 1];
        return shape.fixed + n + shape.tail;
    }
    case ReplyLength::kTerminated: return -1; // told by locate_reply, from all the bytes
    }
    return 0;
}

bool reply_shape_known(const ReplyShape &shape)
{
    return shape.length != ReplyLength::kUntilQuiet || (shape.anywhere && shape.lead_count > 0);
}

ReplyPlace locate_reply(const ReplyShape &shape, const RingView &bytes)
{
    ReplyPlace at;
    const int n = bytes.count;
    if (n <= 0)
        return at;
    if (!shape.anywhere) {
        at.start = 0;
    } else {
        for (int off = 0; off < n && at.start < 0; ++off) {
            int k = 0;
            while (k < shape.lead_count && off + k < n && bytes.at(off + k) == shape.lead[k])
                ++k;
            if (k == shape.lead_count || off + k == n)
                at.start = off;
        }
        if (at.start < 0)
            return at;
    }
    if (shape.length == ReplyLength::kTerminated) {
        at.length = -1;
        for (int i = at.start; i + shape.end_count <= n; ++i) {
            bool ends = true;
            for (int k = 0; k < shape.end_count && ends; ++k)
                ends = bytes.at(i + k) == shape.end[k];
            if (ends) {
                at.length = i + shape.end_count - at.start;
                break;
            }
        }
        return at;
    }
    unsigned char head[kReplyHeadMax];
    int have = n - at.start < kReplyHeadMax ? n - at.start : kReplyHeadMax;
    for (int i = 0; i < have; ++i)
        head[i] = bytes.at(at.start + i);
    at.length = reply_length(shape, head, have);
    return at;
}

ReplyShape reply_led_by(const unsigned char *lead, int lead_count, ReplyLength length, int fixed)
{
    ReplyShape shape;
    shape.length = length;
    shape.anywhere = true;
    shape.lead_count = static_cast<uint8_t>(lead_count < 0 ? 0 : (lead_count > 5 ? 5 : lead_count));
    for (int i = 0; i < shape.lead_count; ++i)
        shape.lead[i] = lead[i];
    shape.fixed = static_cast<uint16_t>(fixed);
    return shape;
}
