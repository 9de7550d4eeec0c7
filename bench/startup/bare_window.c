/* The reference for the start-up benchmark: a bare GTK 3 window of the
 * launcher's size with a WebKitGTK 4.1 view that loads a one-line page,
 * shown at once, on the launcher's background colour, with the rendering
 * settings the launcher applies to itself (src/lib/run.cpp). */
#include <stdlib.h>

#include "../reference_window.h"

int main(int argc, char** argv) {
    setenv("GDK_GL", "disable", 0);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    if (!gtk_init_check(&argc, &argv)) return 101;
    GtkWidget* view = webkit_web_view_new();
    GtkWidget* window = reference_window(view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kReferencePage, NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
