// Prints the text on the desktop clipboard (the X CLIPBOARD selection of
// $DISPLAY), for the window tests to read back what the page copied.
//
//   clipboard_read        exit 0 and the text on stdout; 1 when there is no
//                         text; 2 when there is no display
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "clipboard_read: cannot open the display\n");
        return 2;
    }
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (!text) return 1;
    std::fwrite(text, 1, std::strlen(text), stdout);
    g_free(text);
    return 0;
}
