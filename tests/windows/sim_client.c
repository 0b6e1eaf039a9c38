/*
 * Text commands go to the simulator over one loopback TCP connection, a line out and a line back
 * in strict turn. sim_send turns its bytes into hex and passes them to sim_command, which connects
 * when needed and keeps the socket in s_socket for later calls. That socket has no lock, so
 * commands must not overlap.
 */
#include "sim_client.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static SOCKET s_socket = INVALID_SOCKET;

int sim_com(void)
{
    const char *com = getenv("PLXM_SIM_COM");
    return com ? atoi(com) : -1;
}

int sim_connect(void)
{
    if (s_socket != INVALID_SOCKET)
        return 1;
    const char *port = getenv("PLXM_SIM_CONTROL");
    if (!port)
        return 0;
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return 0;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return 0;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)atoi(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr *)&addr, sizeof addr) != 0) {
        closesocket(s);
        return 0;
    }
    s_socket = s;
    return 1;
}

void sim_disconnect(void)
{
    if (s_socket != INVALID_SOCKET)
        closesocket(s_socket);
    /* Marks the channel as closed, so that the next command connects anew. */
    s_socket = INVALID_SOCKET;
}

int sim_command(char *reply, int cap, const char *format, ...)
{
    char line[8192];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    /* Checked before connecting, so a cut command is never sent. At most 8190 characters pass,
       which leaves room for the line end. */
    if (n < 0 || n >= (int)sizeof line - 1 || !sim_connect())
        return 0;
    line[n++] = '\n';
    /* send may take only part of the line; the loop goes on behind what was taken. */
    for (int sent = 0; sent < n;) {
        int r = send(s_socket, line + sent, n - sent, 0);
        if (r <= 0)
            return 0;
        sent += r;
    }
    /* The answer up to its line end; what does not fit is read and dropped,
     * so that the next answer starts where it should. */
    char answer[8192];
    int got = 0, whole = 1;
    for (;;) {
        char c;
        int r = recv(s_socket, &c, 1, 0);
        if (r <= 0)
            return 0;
        if (c == '\n')
            break;
        if (got < (int)sizeof answer - 1)
            answer[got++] = c;
        else
            whole = 0;
    }
    answer[got] = 0;
    /* An answer of more than 8191 characters fails even if it begins with "ok", and reply stays
       untouched. */
    if (!whole)
        return 0;
    /* Refusals are copied too, so the caller can read them; a small reply buffer cuts only the
       copy. */
    if (reply && cap > 0)
        snprintf(reply, (size_t)cap, "%s", answer);
    return strncmp(answer, "ok", 2) == 0;
}

int sim_send(const void *bytes, int n, int framed)
{
    static const char digits[] = "0123456789ABCDEF";
    char hex[4096 * 2 + 1];
    if (n <= 0 || n > 4096)
        return 0;
    const unsigned char *b = (const unsigned char *)bytes;
    for (int i = 0; i < n; i++) {
        /* High half first: 0x1B becomes "1", then "B". */
        hex[2 * i] = digits[b[i] >> 4];
        hex[2 * i + 1] = digits[b[i] & 15];
    }
    hex[2 * n] = 0;
    return sim_command(NULL, 0, "%s %s", framed ? "frame" : "send", hex);
}
