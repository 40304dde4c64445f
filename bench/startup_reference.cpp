// The reference for the start-up benchmark: the smallest GTK 3 + WebKitGTK program that shows a
// static page in a window of Velmora's size, with every setting at its default.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* PAGE =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Reference</title></head>"
    "<body style=\"margin:0;background:#1e1815;color:#f2e3c4;font-family:sans-serif\">"
    "<main style=\"padding:14px\"><h1>Reference page</h1><p>A static page.</p></main>"
    "</body></html>";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Reference");
  GtkWidget* view = webkit_web_view_new();
  gtk_widget_set_size_request(view, 820, 820);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), PAGE, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
