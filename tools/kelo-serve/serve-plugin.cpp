/* serve-plugin.cpp: the plugins' folder beside the installed program. */
#include "serve-plugin.h"

#include <gst/gst.h>

#include <string>

void
serve_plugin_scan_installed()
{
  /* The folder as the build knows it: absolute, or relative to the
   * program's own folder like its run path. */
  std::string dir = KELO_SERVE_PLUGIN_DIR;
  static constexpr char origin[] = "$ORIGIN";
  if (dir.starts_with(origin)) {
    g_autofree char *exe = g_file_read_link("/proc/self/exe", nullptr);
    if (!exe)
      return;
    g_autofree char *bin = g_path_get_dirname(exe);
    dir = bin + dir.substr(sizeof origin - 1);
  }
  if (g_file_test(dir.c_str(), G_FILE_TEST_IS_DIR))
    gst_registry_scan_path(gst_registry_get(), dir.c_str());
}
