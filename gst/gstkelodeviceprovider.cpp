/* gstkelodeviceprovider.cpp: every channel the service publishes, with the
 * caps it offers, as a "Video/Source" device that makes a kelosrc. */
#include "gstkelodeviceprovider.h"

#include <kelostream.h>

#include "gstkelo-caps.h"
#include "kelo-channel-name.h"

// Lists the video service's channels as GStreamer devices and turns a chosen device into a
// kelosrc. A probe fetches the channel objects and asks each for its info and then its offer,
// which supply the device's name, caps and properties. A channel that fails either question is
// logged and left out, so the others are still listed. Afterwards a device holds only the
// channel's name, which it sets on the element it creates or reconfigures.
GST_DEBUG_CATEGORY_STATIC(gst_kelo_device_provider_debug);
#define GST_CAT_DEFAULT gst_kelo_device_provider_debug

struct _GstKeloDeviceProvider
{
  GstDeviceProvider parent;
};

struct _GstKeloDevice
{
  GstDevice parent;
  // Owned by the device; set by device_of() after construction and freed in finalize.
  gchar *channel;
};

G_DEFINE_TYPE(GstKeloDeviceProvider, gst_kelo_device_provider, GST_TYPE_DEVICE_PROVIDER);
G_DEFINE_TYPE(GstKeloDevice, gst_kelo_device, GST_TYPE_DEVICE);
GST_DEVICE_PROVIDER_REGISTER_DEFINE(kelodeviceprovider, "kelodeviceprovider", GST_RANK_PRIMARY,
                                    GST_TYPE_KELO_DEVICE_PROVIDER);

namespace {

// Returns a floating reference, which the probe sinks, or NULL for a channel to be skipped. The
// error is consumed here either way.
GstDevice *
device_of(KeloChannel *channel)
{
  GError *error = nullptr;
  g_autoptr(KeloMap) info = kelo_channel_get_info(channel, &error);
  if (!info) {
    GST_INFO("channel %u skipped: %s", kelo_channel_get_id(channel), error->message);
    g_clear_error(&error);
    return nullptr;
  }
  std::string text = kelo_channel_name::of(info, kelo_channel_get_id(channel));
  // Points into text, which ends with this function: whatever outlives the call needs a copy.
  const gchar *name = text.c_str();
  // Asked by name, as kelosrc does on its way to READY, so the device shows the caps that the
  // element would start from.
  g_autoptr(GstKeloOffer) offer = gst_kelo_offer_query(name, &error);
  if (!offer) {
    GST_INFO("channel %s skipped: %s", name, error->message);
    g_clear_error(&error);
    return nullptr;
  }
  g_autofree gchar *display
      = offer->description ? g_strdup_printf("Video channel %s (%s)", name, offer->description)
                           : g_strdup_printf("Video channel %s", name);
  GstStructure *props
      = gst_structure_new("kelo-device", "device.api", G_TYPE_STRING, "kelo", "channel",
                          G_TYPE_STRING, name, "channel.id", G_TYPE_UINT, offer->id, nullptr);
  GstKeloDevice *device = GST_KELO_DEVICE(
      g_object_new(GST_TYPE_KELO_DEVICE, "display-name", display, "device-class", "Video/Source",
                   "caps", offer->caps, "properties", props, nullptr));
  // The device took its own copy of the structure, so this one is still ours to free.
  gst_structure_free(props);
  device->channel = g_strdup(name);
  return GST_DEVICE(device);
}

// Runs anew on each call and keeps nothing between calls; the caller owns the list and a reference
// to each device in it.
GList *
gst_kelo_device_provider_probe(GstDeviceProvider *)
{
  GError *error = nullptr;
  /* An empty key matches every channel object, views and warps too. */
  g_autoptr(KeloMap) filter = kelo_map_new();
  kelo_map_set_string(filter, "key", "");
  GList *channels = kelo_channel_get_filtered(filter, &error);
  // The error decides, not the list: a NULL list without an error is simply a service with no
  // channels, and gives no warning.
  if (error) {
    GST_WARNING("Cannot list the channels of the video service: %s", error->message);
    g_clear_error(&error);
    return nullptr;
  }
  GList *devices = nullptr;
  for (GList *l = channels; l; l = l->next)
    if (GstDevice *d = device_of(KELO_CHANNEL(l->data)))
      devices = g_list_prepend(devices, gst_object_ref_sink(d));
  // The devices keep no pointer to the channel objects, so these can go now.
  g_list_free_full(channels, g_object_unref);
  // Prepending built the list backwards: channels a, b, c became c, b, a, and this restores the
  // service's order.
  return g_list_reverse(devices);
}

GstElement *
gst_kelo_device_create_element(GstDevice *device, const gchar *name)
{
  // NULL when the kelosrc factory cannot be found or made; the caller then gets that NULL.
  GstElement *e = gst_element_factory_make("kelosrc", name);
  if (e)
    g_object_set(e, "channel", GST_KELO_DEVICE(device)->channel, nullptr);
  return e;
}

gboolean
gst_kelo_device_reconfigure_element(GstDevice *device, GstElement *element)
{
  // Only stores the name: kelosrc compares it with its offer on the way from READY to PAUSED and
  // asks for a new offer when they differ.
  g_object_set(element, "channel", GST_KELO_DEVICE(device)->channel, nullptr);
  return TRUE;
}

void
gst_kelo_device_finalize(GObject *object)
{
  g_free(GST_KELO_DEVICE(object)->channel);
  G_OBJECT_CLASS(gst_kelo_device_parent_class)->finalize(object);
}

} // namespace

static void
gst_kelo_device_provider_class_init(GstKeloDeviceProviderClass *klass)
{
  GstDeviceProviderClass *provider_class = GST_DEVICE_PROVIDER_CLASS(klass);
  // Must come before the first log line; the probe is reached through this class, so its messages
  // find the category ready.
  GST_DEBUG_CATEGORY_INIT(gst_kelo_device_provider_debug, "kelodeviceprovider", 0,
                          "video service channels");
  // No start or stop is installed: channels are listed on request, and their coming and going is
  // not watched.
  provider_class->probe = gst_kelo_device_provider_probe;
  gst_device_provider_class_set_static_metadata(
      provider_class, "Video service channels", "Source/Video",
      "Lists the channels of the device's video service", "libkelostream");
}

static void
gst_kelo_device_provider_init(GstKeloDeviceProvider *)
{
}

static void
gst_kelo_device_class_init(GstKeloDeviceClass *klass)
{
  GstDeviceClass *device_class = GST_DEVICE_CLASS(klass);
  G_OBJECT_CLASS(klass)->finalize = gst_kelo_device_finalize;
  device_class->create_element = gst_kelo_device_create_element;
  device_class->reconfigure_element = gst_kelo_device_reconfigure_element;
}

static void
gst_kelo_device_init(GstKeloDevice *)
{
}
