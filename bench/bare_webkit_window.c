/* The reference for the window's start-up benchmark: a bare GTK window with
 * one WebKit view loading a small page, nothing else. It logs the same marks
 * as the program's main window (page load stages and the first paint after
 * the load is committed, in milliseconds since the process started) so
 * bench/startup_window.py reads both alike.
 *   build/bench/bench_bare_webkit_window */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare</title></head>"
    "<body style=\"font-family:sans-serif\"><h1>A small page</h1><p>One heading, one paragraph and a list.</p>"
    "<ul><li>one</li><li>two</li><li>three</li></ul></body></html>";

static int committed = 0, painted = 0;

static double ms_since_process_start(void) {
  char stat[4096];
  FILE* f = fopen("/proc/self/stat", "r");
  if (!f) return -1;
  size_t n = fread(stat, 1, sizeof stat - 1, f);
  fclose(f);
  stat[n] = 0;
  const char* p = strrchr(stat, ')');
  if (!p) return -1;
  p += 2;
  /* After the command name: field 3 (state) onwards; the start time is field 22. */
  for (int field = 3; field < 22 && p; ++field) {
    p = strchr(p, ' ');
    if (p) ++p;
  }
  if (!p) return -1;
  unsigned long long start_ticks = strtoull(p, NULL, 10);
  struct timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6 - start_ticks * 1000.0 / (double)sysconf(_SC_CLK_TCK);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_COMMITTED) committed = 1;
  const char* what = event == WEBKIT_LOAD_STARTED     ? "load-started"
                     : event == WEBKIT_LOAD_COMMITTED ? "load-committed"
                     : event == WEBKIT_LOAD_FINISHED  ? "load-finished"
                                                      : "load-redirected";
  fprintf(stderr, "[bench] window=main %s ms_since_process_start=%.1f\n", what, ms_since_process_start());
}

static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  (void)widget;
  (void)cr;
  (void)data;
  if (painted || !committed) return FALSE;
  painted = 1;
  fprintf(stderr, "[bench] window=main first-paint ms_since_process_start=%.1f\n", ms_since_process_start());
  return FALSE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
