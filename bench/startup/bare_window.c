/* The reference for the start-up benchmark: a bare GTK 3 window of the
 * launcher's size with a WebKitGTK 4.1 view that loads a one-line page,
 * shown at once, on the launcher's background colour, with the rendering
 * settings the launcher applies to itself (src/lib/run.cpp). */
#include <stdlib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><body style=\"margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#09090b;color:#fafafa;font:24px sans-serif\">Sorvel Launcher</body>";

int main(int argc, char** argv) {
    setenv("GDK_GL", "disable", 0);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    if (!gtk_init_check(&argc, &argv)) return 101;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    GdkRGBA bg = {9 / 255.0, 9 / 255.0, 11 / 255.0, 1};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_override_background_color(window, GTK_STATE_FLAG_NORMAL, &bg);
    G_GNUC_END_IGNORE_DEPRECATIONS
    GtkWidget* view = webkit_web_view_new();
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
