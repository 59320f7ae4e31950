/* gstkelo.cpp: the plugin: the kelosrc element and the device provider. */
#include <gst/gst.h>

#include "gstkelodeviceprovider.h"
#include "gstkelosrc.h"

static gboolean
plugin_init(GstPlugin *plugin)
{
  gboolean ok = GST_ELEMENT_REGISTER(kelosrc, plugin);
  ok |= GST_DEVICE_PROVIDER_REGISTER(kelodeviceprovider, plugin);
  return ok;
}

/* The origin is where the package comes from, a URL; the project publishes
 * none, and GStreamer refuses an empty one: it says so in GStreamer's own
 * words rather than naming the package again. */
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, kelo,
                  "Streams of the device's video service", plugin_init, KELO_VERSION, "LGPL",
                  "libkelostream", "Unknown package origin")
