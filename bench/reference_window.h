/* What the benchmarks' bare windows share: the launcher's window (1280 x 720,
 * undecorated, centred, on its background colour) around a view, and the
 * one-line page they load. */
#ifndef SORVEL_BENCH_REFERENCE_WINDOW_H
#define SORVEL_BENCH_REFERENCE_WINDOW_H

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kReferencePage[] =
    "<!doctype html><body style=\"margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#09090b;color:#fafafa;font:24px sans-serif\">Sorvel Launcher</body>";

/* The window with `view` in it; closing it ends gtk_main(). */
static GtkWidget* reference_window(GtkWidget* view) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    GdkRGBA bg = {9 / 255.0, 9 / 255.0, 11 / 255.0, 1};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_override_background_color(window, GTK_STATE_FLAG_NORMAL, &bg);
    G_GNUC_END_IGNORE_DEPRECATIONS
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    return window;
}

#endif
