// Reads the top-level windows of $DISPLAY and types into one of them as a
// user would, for the window tests to see and answer the launcher's own
// dialogs (which the page cannot see while it waits for them).
//
//   x_windows list               the mapped top-level windows (the programs'
//                                own, inside a window manager's frames), as
//                                one JSON array:
//                                {id, name, transient_for, types, states,
//                                 x, y, width, height}
//   x_windows key ID KEY...      gives window ID the focus and presses each
//                                KEY (an X key name, modifiers joined with
//                                "+": Return, Escape, Control_L+a)
//   x_windows type ID TEXT       gives it the focus and types TEXT (ASCII)
//
// Exit status 0; 1 on a usage or key-name error; 2 when there is no display.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

Display* dpy = nullptr;

// Windows come and go while they are read: a window gone meanwhile is skipped.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string atom_name(Atom a) {
    char* n = XGetAtomName(dpy, a);
    std::string s = n ? n : "";
    if (n) XFree(n);
    return s;
}

std::vector<Atom> atoms(Window w, const char* property) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Atom> out;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, property, False), 0, 64, False, XA_ATOM, &type, &format, &count,
                           &after, &data) == Success &&
        data && format == 32) {
        auto* list = reinterpret_cast<Atom*>(data);
        out.assign(list, list + count);
    }
    if (data) XFree(data);
    return out;
}

std::string name_of(Window w) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 4096, False,
                           XInternAtom(dpy, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
        data && format == 8) {
        name.assign(reinterpret_cast<char*>(data), count);
    } else {
        char* plain = nullptr;
        if (XFetchName(dpy, w, &plain) && plain) {
            name = plain;
            XFree(plain);
        }
    }
    if (data) XFree(data);
    return name;
}

bool has_wm_state(Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(dpy, w, XInternAtom(dpy, "WM_STATE", False), 0, 0, False, AnyPropertyType,
                                          &type, &format, &count, &after, &data) == Success &&
                       type != None;
    if (data) XFree(data);
    return found;
}

// Under a window manager the root's children are its frames: the program's
// own window is the one below that carries WM_STATE. Without one, the
// root's child is the program's window.
Window client_of(Window w, int depth = 0) {
    if (has_wm_state(w)) return w;
    if (depth >= 4) return 0;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(dpy, w, &root, &parent, &children, &n))
        for (unsigned int i = 0; i < n && !found; ++i) found = client_of(children[i], depth + 1);
    if (children) XFree(children);
    return found;
}

int list() {
    Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return 1;
    std::string out = "[";
    bool first = true;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes wa;
        if (!XGetWindowAttributes(dpy, children[i], &wa) || wa.map_state != IsViewable || wa.override_redirect)
            continue;
        const Window client = client_of(children[i]);
        const Window w = client ? client : children[i];
        if (w != children[i] && !XGetWindowAttributes(dpy, w, &wa)) continue;
        Window child = 0;
        XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &wa.x, &wa.y, &child);
        Window owner = 0;
        const bool transient = XGetTransientForHint(dpy, w, &owner) && owner;
        std::string types, states;
        for (Atom a : atoms(w, "_NET_WM_WINDOW_TYPE")) types += (types.empty() ? "" : ",") + quoted(atom_name(a));
        for (Atom a : atoms(w, "_NET_WM_STATE")) states += (states.empty() ? "" : ",") + quoted(atom_name(a));
        char geo[128];
        std::snprintf(geo, sizeof geo, "\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d", wa.x, wa.y, wa.width, wa.height);
        out += std::string(first ? "" : ",") + "{\"id\":" + std::to_string(w) + ",\"name\":" + quoted(name_of(w)) +
               ",\"transient_for\":" + (transient ? std::to_string(owner) : "null") + ",\"types\":[" + types +
               "],\"states\":[" + states + "]," + geo + "}";
        first = false;
    }
    if (children) XFree(children);
    std::printf("%s]\n", out.c_str());
    return 0;
}

// As a window manager would on a click: the window gets the keyboard.
void focus(Window w) {
    XRaiseWindow(dpy, w);
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    XSync(dpy, False);
}

bool press(const std::vector<KeySym>& chord) {
    std::vector<KeyCode> codes;
    for (KeySym k : chord) {
        const KeyCode c = XKeysymToKeycode(dpy, k);
        if (!c) return false;
        codes.push_back(c);
    }
    for (KeyCode c : codes) XTestFakeKeyEvent(dpy, c, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(dpy, *it, False, CurrentTime);
    XSync(dpy, False);
    return true;
}

int keys(Window w, int count, char** names) {
    focus(w);
    for (int i = 0; i < count; ++i) {
        std::vector<KeySym> chord;
        std::string spec = names[i];
        for (size_t start = 0;;) {
            const size_t plus = spec.find('+', start);
            const std::string part = spec.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
            const KeySym k = XStringToKeysym(part.c_str());
            if (k == NoSymbol) {
                std::fprintf(stderr, "x_windows: no key named %s\n", part.c_str());
                return 1;
            }
            chord.push_back(k);
            if (plus == std::string::npos) break;
            start = plus + 1;
        }
        if (!press(chord)) {
            std::fprintf(stderr, "x_windows: key %s is not on the keyboard\n", names[i]);
            return 1;
        }
    }
    return 0;
}

int type(Window w, const char* text) {
    focus(w);
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7e) {
            std::fprintf(stderr, "x_windows: types printable ASCII only\n");
            return 1;
        }
        // Latin-1 key symbols are the characters themselves.
        const KeySym k = c == ' ' ? XK_space : KeySym(c);
        const KeyCode code = XKeysymToKeycode(dpy, k);
        if (!code) return 1;
        std::vector<KeySym> chord;
        if (XkbKeycodeToKeysym(dpy, code, 0, 0) != k) chord.push_back(XK_Shift_L);
        chord.push_back(k);
        if (!press(chord)) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: x_windows list | key ID KEY... | type ID TEXT\n");
        return 1;
    }
    dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "x_windows: cannot open the display\n");
        return 2;
    }
    XSetErrorHandler(ignore_errors);
    const std::string cmd = argv[1];
    int status = 1;
    if (cmd == "list") {
        status = list();
    } else if ((cmd == "key" && argc >= 4) || (cmd == "type" && argc == 4)) {
        char* end = nullptr;
        const Window w = std::strtoul(argv[2], &end, 0);
        if (!end || *end || !w) {
            std::fprintf(stderr, "x_windows: %s is not a window id\n", argv[2]);
        } else {
            status = cmd == "key" ? keys(w, argc - 3, argv + 3) : type(w, argv[3]);
        }
    } else {
        std::fprintf(stderr, "usage: x_windows list | key ID KEY... | type ID TEXT\n");
    }
    XCloseDisplay(dpy);
    return status;
}
