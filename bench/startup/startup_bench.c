/* Start-up and footprint of the launcher against a bare WebKitGTK window,
 * measured side by side in one run under an X server (DISPLAY).
 *
 *   startup_bench --launcher PATH --bare PATH [--rounds N] [--idle S]
 *
 * Each round starts both programs one after the other (in alternating order)
 * with a fresh profile and the same environment. Each applies the launcher's
 * rendering settings to itself; the bench compares the environments their
 * web processes were started with and stops when they differ. It takes:
 *   - the time from exec to the first frame that shows page content: the first
 *     screen image in which at least 20 pixels of the region around the screen
 *     centre are bright (a channel above 64); both pages are dark with light
 *     text there, and both windows start on the same dark colour;
 *   - the PSS of the program and all its descendants (web and network
 *     processes), after S seconds (10) of idling from that frame, in all and
 *     per process.
 * Prints every round, the best of all rounds with the ratios, and the medians. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_TREE 64

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void sleep_s(double s) {
    struct timespec ts = {(time_t)s, (long)((s - (time_t)s) * 1e9)};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

static int parent_of(int pid) {
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    char* close = strrchr(buf, ')');
    int ppid = -1;
    if (close) sscanf(close + 2, "%*c %d", &ppid);
    return ppid;
}

/* The process and all its descendants. */
static int tree(int root, int* out) {
    int n = 0;
    out[n++] = root;
    for (int grew = 1; grew;) {
        grew = 0;
        DIR* d = opendir("/proc");
        struct dirent* e;
        while (d && (e = readdir(d))) {
            int pid = atoi(e->d_name);
            if (pid <= 0) continue;
            int known = 0;
            for (int i = 0; i < n; i++) known |= out[i] == pid;
            if (known) continue;
            int ppid = parent_of(pid);
            for (int i = 0; i < n && n < MAX_TREE; i++)
                if (out[i] == ppid) {
                    out[n++] = pid;
                    grew = 1;
                    break;
                }
        }
        if (d) closedir(d);
    }
    return n;
}

/* PSS in all, and the part of it that is not file pages (anonymous and
 * shared memory), which does not depend on what else maps the same files. */
static long pss_kb(int pid, long* own_kb) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
    *own_kb = 0;
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    long kb = 0;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "Pss:", 4) == 0) kb = atol(line + 4);
        if (strncmp(line, "Pss_Anon:", 9) == 0 || strncmp(line, "Pss_Shmem:", 10) == 0)
            *own_kb += atol(strchr(line, ':') + 1);
    }
    fclose(f);
    return kb;
}

static void comm_of(int pid, char* out, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    out[0] = 0;
    FILE* f = fopen(path, "r");
    if (!f) return;
    if (fgets(out, (int)size, f)) out[strcspn(out, "\n")] = 0;
    fclose(f);
}

/* The environment a process was started with, NUL-separated; the profile
 * folders, which differ on purpose, are left out. */
#define ENV_MAX 65536
static size_t environment_of(int pid, char* out) {
    char path[64], raw[ENV_MAX];
    snprintf(path, sizeof path, "/proc/%d/environ", pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    size_t n = fread(raw, 1, sizeof raw, f), len = 0;
    fclose(f);
    for (size_t i = 0; i < n;) {
        const char* entry = raw + i;
        size_t l = strnlen(entry, n - i);
        if (strncmp(entry, "XDG_DATA_HOME=", 14) && strncmp(entry, "XDG_CONFIG_HOME=", 16) &&
            strncmp(entry, "XDG_CACHE_HOME=", 15) && len + l + 1 <= ENV_MAX) {
            memcpy(out + len, entry, l);
            out[len + l] = 0;
            len += l + 1;
        }
        i += l + 1;
    }
    return len;
}

static int has_entry(const char* env, size_t len, const char* entry) {
    for (size_t i = 0; i < len; i += strlen(env + i) + 1)
        if (!strcmp(env + i, entry)) return 1;
    return 0;
}

/* Prints what one environment has and the other lacks; 0 when they match. */
static int environment_differs(const char* a, size_t alen, const char* an, const char* b, size_t blen,
                               const char* bn) {
    int differs = 0;
    for (size_t i = 0; i < alen; i += strlen(a + i) + 1)
        if (!has_entry(b, blen, a + i)) {
            fprintf(stderr, "  only the %s's web process has %s\n", an, a + i);
            differs = 1;
        }
    for (size_t i = 0; i < blen; i += strlen(b + i) + 1)
        if (!has_entry(a, alen, b + i)) {
            fprintf(stderr, "  only the %s's web process has %s\n", bn, b + i);
            differs = 1;
        }
    return differs;
}

static int bright_pixels(Display* dpy, int x, int y, int w, int h) {
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, w, h, AllPlanes, ZPixmap);
    if (!img) return 0;
    int count = 0;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            unsigned long p = XGetPixel(img, i, j);
            unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
            if (r > 64 || g > 64 || b > 64) count++;
        }
    XDestroyImage(img);
    return count;
}

static int by_value(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double median(double* v, int n) {
    qsort(v, n, sizeof *v, by_value);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct result {
    double first_frame;
    long pss_kb;
    long own_kb; /* of it not file pages */
    int processes;
    char detail[512]; /* PSS per process */
    char env[ENV_MAX]; /* of the web process */
    size_t env_len;
};

static int run_once(Display* dpy, const char* program, double idle, struct result* r) {
    char profile[] = "/tmp/sorvel-startup-XXXXXX";
    if (!mkdtemp(profile)) return -1;
    char data[300], config[300], cache[300];
    snprintf(data, sizeof data, "%s/data", profile);
    snprintf(config, sizeof config, "%s/config", profile);
    snprintf(cache, sizeof cache, "%s/cache", profile);
    mkdir(data, 0700);
    mkdir(config, 0700);
    mkdir(cache, 0700);

    int sw = DisplayWidth(dpy, DefaultScreen(dpy)), sh = DisplayHeight(dpy, DefaultScreen(dpy));
    int rw = 600, rh = 200, rx = (sw - rw) / 2, ry = (sh - rh) / 2;
    while (bright_pixels(dpy, rx, ry, rw, rh) > 0) sleep_s(0.05); /* the previous window is gone */

    double t0 = now_s();
    pid_t pid = fork();
    if (pid == 0) {
        setenv("XDG_DATA_HOME", data, 1);
        setenv("XDG_CONFIG_HOME", config, 1);
        setenv("XDG_CACHE_HOME", cache, 1);
        execl(program, program, (char*)NULL);
        _exit(127);
    }
    if (pid < 0) return -1;
    r->first_frame = -1;
    while (now_s() - t0 < 60) {
        if (bright_pixels(dpy, rx, ry, rw, rh) >= 20) {
            r->first_frame = now_s() - t0;
            break;
        }
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        sleep_s(0.002);
    }
    if (r->first_frame >= 0) sleep_s(idle);
    int pids[MAX_TREE];
    int n = tree(pid, pids);
    r->processes = n;
    r->pss_kb = 0;
    r->own_kb = 0;
    r->detail[0] = 0;
    r->env_len = 0;
    for (int i = 0; i < n; i++) {
        long own;
        long kb = pss_kb(pids[i], &own);
        r->own_kb += own;
        char comm[32];
        comm_of(pids[i], comm, sizeof comm);
        size_t used = strlen(r->detail);
        snprintf(r->detail + used, sizeof r->detail - used, "%s%s %.1f", i ? ", " : "", i ? comm : "main", kb / 1024.0);
        r->pss_kb += kb;
        if (!strcmp(comm, "WebKitWebProces")) r->env_len = environment_of(pids[i], r->env);
    }
    kill(pid, SIGTERM);
    double t1 = now_s();
    int status;
    while (waitpid(pid, &status, WNOHANG) == 0 && now_s() - t1 < 10) sleep_s(0.02);
    for (int i = 0; i < n; i++) kill(pids[i], SIGKILL);
    waitpid(pid, &status, 0);
    char cmd[400];
    snprintf(cmd, sizeof cmd, "rm -rf '%s'", profile);
    if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", profile);
    return r->first_frame >= 0 ? 0 : -1;
}

int main(int argc, char** argv) {
    const char *launcher = NULL, *bare = NULL;
    int rounds = 5;
    double idle = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--launcher")) launcher = argv[i + 1];
        else if (!strcmp(argv[i], "--bare")) bare = argv[i + 1];
        else if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--idle")) idle = atof(argv[i + 1]);
    }
    if (!launcher || !bare || rounds < 1) {
        fprintf(stderr, "usage: %s --launcher PATH --bare PATH [--rounds N] [--idle S]\n", argv[0]);
        return 2;
    }
    Display* dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "no X display (DISPLAY)\n");
        return 2;
    }
    /* Both start with WebKit's defaults and apply the launcher's rendering
     * settings (software GL off, no DMA-BUF renderer) themselves. */
    unsetenv("GDK_GL");
    unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    struct result best[2] = {{1e9, 1L << 40, 1L << 40, 0, "", "", 0}, {1e9, 1L << 40, 1L << 40, 0, "", "", 0}};
    static struct result last[2];
    double* frames[2] = {calloc(rounds, sizeof(double)), calloc(rounds, sizeof(double))};
    double* pss[2] = {calloc(rounds, sizeof(double)), calloc(rounds, sizeof(double))};
    double* own[2] = {calloc(rounds, sizeof(double)), calloc(rounds, sizeof(double))};
    const char* names[2] = {"bare window", "launcher"};
    const char* programs[2] = {bare, launcher};
    double load0[3];
    if (getloadavg(load0, 3) == 3) printf("load average at the start: %.2f %.2f %.2f\n", load0[0], load0[1], load0[2]);
    for (int round = 1; round <= rounds; round++) {
        for (int k = 0; k < 2; k++) {
            int which = (round % 2) ? k : 1 - k;
            struct result* r = &last[which];
            if (run_once(dpy, programs[which], idle, r) != 0) {
                fprintf(stderr, "round %d: %s showed no page content\n", round, names[which]);
                return 1;
            }
            printf("round %d  %-12s first frame %6.3f s   PSS %6.1f MiB, not file %6.1f   (%d processes: %s)\n", round,
                   names[which], r->first_frame, r->pss_kb / 1024.0, r->own_kb / 1024.0, r->processes, r->detail);
            fflush(stdout);
            if (round == 1 && k == 1) {
                if (!last[0].env_len || !last[1].env_len) {
                    fprintf(stderr, "round 1: no web process found to compare the environments\n");
                    return 1;
                }
                if (environment_differs(last[0].env, last[0].env_len, names[0], last[1].env, last[1].env_len,
                                        names[1])) {
                    fprintf(stderr, "the reference does not run with the launcher's environment\n");
                    return 1;
                }
            }
            frames[which][round - 1] = r->first_frame;
            pss[which][round - 1] = r->pss_kb / 1024.0;
            if (r->first_frame < best[which].first_frame) best[which].first_frame = r->first_frame;
            if (r->pss_kb < best[which].pss_kb) best[which].pss_kb = r->pss_kb;
            if (r->own_kb < best[which].own_kb) best[which].own_kb = r->own_kb;
            own[which][round - 1] = r->own_kb / 1024.0;
        }
    }
    printf("\nbest of %d        exec to first frame   PSS after %.0f s idle   of it not file pages\n", rounds, idle);
    for (int k = 0; k < 2; k++)
        printf("%-16s %8.3f s %16.1f MiB %16.1f MiB\n", names[k], best[k].first_frame, best[k].pss_kb / 1024.0,
               best[k].own_kb / 1024.0);
    printf("launcher / bare  %8.2fx %17.2fx %17.2fx   (goals: at most 1.10x for the first two)\n",
           best[1].first_frame / best[0].first_frame, (double)best[1].pss_kb / best[0].pss_kb,
           (double)best[1].own_kb / best[0].own_kb);
    /* PSS shares file pages with every other process that maps them, so a
     * round run beside other WebKit programs reads low: the medians and the
     * spread show that, and the part that is not file pages does not move. */
    printf("\nmedian of %d      exec to first frame   PSS after %.0f s idle   of it not file pages\n", rounds, idle);
    double mf[2], mp[2], mo[2], lo[2][3], hi[2][3];
    for (int k = 0; k < 2; k++) {
        mf[k] = median(frames[k], rounds);
        mp[k] = median(pss[k], rounds);
        mo[k] = median(own[k], rounds);
        double* v[3] = {frames[k], pss[k], own[k]}; /* sorted by median() */
        for (int m = 0; m < 3; m++) {
            lo[k][m] = v[m][0];
            hi[k][m] = v[m][rounds - 1];
        }
        printf("%-16s %8.3f s %16.1f MiB %16.1f MiB\n", names[k], mf[k], mp[k], mo[k]);
    }
    printf("launcher / bare  %8.2fx %17.2fx %17.2fx\n", mf[1] / mf[0], mp[1] / mp[0], mo[1] / mo[0]);
    printf("\nspread (lowest to highest of %d rounds)\n", rounds);
    for (int k = 0; k < 2; k++)
        printf("%-16s %.3f-%.3f s   %.1f-%.1f MiB   %.1f-%.1f MiB\n", names[k], lo[k][0], hi[k][0], lo[k][1], hi[k][1],
               lo[k][2], hi[k][2]);
    double load[3];
    if (getloadavg(load, 3) == 3) printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    XCloseDisplay(dpy);
    return 0;
}
