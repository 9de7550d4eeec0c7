/* A tiny Windows console program that stands in for the game under the
 * real Wine: it records its command line and WINEDLLOVERRIDES in
 * "tiny_game.json" in its working folder, asks the game address it was
 * given (second argument: Wine passes the server id, the address, the token
 * and the user id) for "/User/GetPermanentSession", and ends with
 * the status written in "exit_code.txt" (0 without that file). */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void put_json_string(FILE* f, const char* s) {
    fputc('"', f);
    for (; *s; ++s) {
        if (*s == '"' || *s == '\\') fputc('\\', f);
        fputc(*s, f);
    }
    fputc('"', f);
}

/* GET <address>/User/GetPermanentSession; gives the status code or -1. */
static int ask(const char* address) {
    char host[256] = {0}, port[16] = "80", path[1024];
    const char* p = strstr(address, "://");
    if (!p) return -1;
    p += 3;
    const char* slash = strchr(p, '/');
    const char* colon = strchr(p, ':');
    size_t hl = colon && (!slash || colon < slash) ? (size_t)(colon - p) : (slash ? (size_t)(slash - p) : strlen(p));
    if (hl >= sizeof host) return -1;
    memcpy(host, p, hl);
    if (colon && (!slash || colon < slash)) {
        size_t pl = slash ? (size_t)(slash - colon - 1) : strlen(colon + 1);
        if (pl >= sizeof port) return -1;
        memcpy(port, colon + 1, pl);
        port[pl] = 0;
    }
    const char* base = slash ? slash : "/";
    size_t bl = strlen(base);
    while (bl > 0 && base[bl - 1] == '/') --bl;
    snprintf(path, sizeof path, "%.*s/User/GetPermanentSession", (int)bl, base);

    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return -1;
    struct addrinfo hints = {0}, *res = NULL;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, port, &hints, &res) != 0) return -1;
    SOCKET s = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    if (s == INVALID_SOCKET || connect(s, res->ai_addr, (int)res->ai_addrlen) != 0) return -1;
    char req[2048];
    int n = snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: %s:%s\r\nConnection: close\r\n\r\n", path, host, port);
    if (send(s, req, n, 0) != n) return -1;
    char buf[64] = {0};
    int got = 0, r;
    while (got < 12 && (r = recv(s, buf + got, (int)sizeof buf - 1 - got, 0)) > 0) got += r;
    closesocket(s);
    freeaddrinfo(res);
    if (got < 12 || strncmp(buf, "HTTP/1.", 7) != 0) return -1;
    return atoi(buf + 9);
}

int main(int argc, char** argv) {
    int status = argc > 2 ? ask(argv[2]) : -1;
    FILE* f = fopen("tiny_game.json", "w");
    if (f) {
        fputs("{\"args\":[", f);
        for (int i = 1; i < argc; ++i) {
            if (i > 1) fputc(',', f);
            put_json_string(f, argv[i]);
        }
        const char* o = getenv("WINEDLLOVERRIDES");
        fputs("],\"WINEDLLOVERRIDES\":", f);
        put_json_string(f, o ? o : "");
        fprintf(f, ",\"status\":%d}", status);
        fclose(f);
    }
    int code = 0;
    FILE* c = fopen("exit_code.txt", "r");
    if (c) {
        if (fscanf(c, "%d", &code) != 1) code = 0;
        fclose(c);
    }
    return code;
}
