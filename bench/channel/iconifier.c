/* Stands in for a window manager's minimise on a bare X server: a window
 * that asks to be iconified (the WM_CHANGE_STATE message that
 * gtk_window_iconify sends to the root window) is unmapped, as a window
 * manager would. A line "restore" on standard input maps the last such
 * window again, as a click on its task-bar entry would.
 * Prints "ready" once it listens, "iconified" and "restored" as it acts. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

int main(void) {
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "iconifier: cannot open the display\n");
        return 1;
    }
    Window root = DefaultRootWindow(d);
    Atom change_state = XInternAtom(d, "WM_CHANGE_STATE", False);
    Atom wm_state = XInternAtom(d, "WM_STATE", False);
    Window last = None;
    XSelectInput(d, root, SubstructureNotifyMask);
    XSync(d, False);
    printf("ready\n");
    fflush(stdout);
    const int xfd = ConnectionNumber(d);
    for (;;) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type != ClientMessage || e.xclient.message_type != change_state || e.xclient.data.l[0] != IconicState)
                continue;
            long state[2] = {IconicState, None};
            last = e.xclient.window;
            XChangeProperty(d, last, wm_state, wm_state, 32, PropModeReplace, (unsigned char*)state, 2);
            XUnmapWindow(d, last);
            XFlush(d);
            printf("iconified\n");
            fflush(stdout);
        }
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(xfd, &fds);
        FD_SET(0, &fds);
        if (select(xfd + 1, &fds, NULL, NULL, NULL) < 0) return 1;
        if (FD_ISSET(0, &fds)) {
            char line[64];
            if (!fgets(line, sizeof line, stdin)) return 0;
            if (strncmp(line, "restore", 7) == 0 && last != None) {
                long state[2] = {NormalState, None};
                XChangeProperty(d, last, wm_state, wm_state, 32, PropModeReplace, (unsigned char*)state, 2);
                XMapWindow(d, last);
                XFlush(d);
                printf("restored\n");
                fflush(stdout);
            }
        }
    }
}
