/* gstkelodeviceprovider.h: the channels of the video service as devices. */
#pragma once

#include <gst/gst.h>

/* Declares the provider that lists the service's channels, the device type that stands for one of
   them, and the registration function that plugin_init calls. */
G_BEGIN_DECLS

#define GST_TYPE_KELO_DEVICE_PROVIDER (gst_kelo_device_provider_get_type())
G_DECLARE_FINAL_TYPE(GstKeloDeviceProvider, gst_kelo_device_provider, GST, KELO_DEVICE_PROVIDER,
                     GstDeviceProvider)

#define GST_TYPE_KELO_DEVICE (gst_kelo_device_get_type())
G_DECLARE_FINAL_TYPE(GstKeloDevice, gst_kelo_device, GST, KELO_DEVICE, GstDevice)

GST_DEVICE_PROVIDER_REGISTER_DECLARE(kelodeviceprovider);

G_END_DECLS
