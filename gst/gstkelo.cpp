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

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, kelo,
                  "Streams of the device's video service", plugin_init, KELO_VERSION, "LGPL",
                  "libkelostream", "libkelostream")
