/* serve-plugin.h: the GStreamer plugin installed with kelo-serve. */
#pragma once

/* Adds the plugins' folder of kelo-serve's own installation to
 * GStreamer's registry, so that an installation below any prefix finds
 * kelosrc without the environment's help. Nothing when that folder does
 * not exist, as in the build tree. */
void serve_plugin_scan_installed();
