/* The reference for the window's start-up benchmark: a bare GTK window with
 * one WebKit view, nothing else. It logs the same marks as the program's main
 * window (page load stages and the first paint after the load is committed,
 * in milliseconds since the process started) so bench/startup_window.py
 * reads both alike.
 *
 * It paints the way the program is told to: the program draws its pages
 * without WebKit's compositor where no GPU render node can be opened, and a
 * composited window holds each layer's tiles twice on a CPU-only machine, so
 * a reference that composites is neither as fast nor as large as one that
 * paints the same way.
 *   build/bench/bench_bare_webkit_window [--plain] [--size WxH] [--background RRGGBB] [--page FILE]
 *     --plain       WebKit's compositor off (the program's mode without a GPU)
 *     --size        the window's size (the program's main window is 1540x880)
 *     --background  the view's colour before the page draws
 *     --page        an HTML file to show instead of the small built-in page */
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

static void usage(void) {
  fprintf(stderr, "usage: bench_bare_webkit_window [--plain] [--size WxH] [--background RRGGBB] [--page FILE]\n");
  exit(2);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  int plain = 0, width = 1200, height = 800;
  const char* background = NULL;
  char* page = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--plain") == 0) {
      plain = 1;
    } else if (strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      if (sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width < 1 || height < 1) usage();
    } else if (strcmp(argv[i], "--background") == 0 && i + 1 < argc) {
      background = argv[++i];
    } else if (strcmp(argv[i], "--page") == 0 && i + 1 < argc) {
      GError* error = NULL;
      if (!g_file_get_contents(argv[++i], &page, NULL, &error)) {
        fprintf(stderr, "bench_bare_webkit_window: %s\n", error->message);
        return 2;
      }
    } else {
      usage();
    }
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  WebKitSettings* settings = webkit_settings_new();
  if (plain) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = webkit_web_view_new_with_settings(settings);
  if (background) {
    GdkRGBA rgba;
    char spec[16];
    snprintf(spec, sizeof spec, "#%s", background);
    if (!gdk_rgba_parse(&rgba, spec)) usage();
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &rgba);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page ? page : kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  g_free(page);
  return 0;
}
