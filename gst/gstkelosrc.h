/* gstkelosrc.h: kelosrc, a live source of one channel of the video service. */
#pragma once

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_KELO_SRC (gst_kelo_src_get_type())
G_DECLARE_FINAL_TYPE(GstKeloSrc, gst_kelo_src, GST, KELO_SRC, GstPushSrc)

/* Encoder rate control as the "rate-control" property names it. */
typedef enum
{
  GST_KELO_RATE_CONTROL_DEFAULT = 0,
  GST_KELO_RATE_CONTROL_CBR = 1,
  GST_KELO_RATE_CONTROL_VBR = 2,
  GST_KELO_RATE_CONTROL_MBR = 3,
  GST_KELO_RATE_CONTROL_ABR = 4,
} GstKeloRateControl;

#define GST_TYPE_KELO_RATE_CONTROL (gst_kelo_rate_control_get_type())
GType gst_kelo_rate_control_get_type(void);

GST_ELEMENT_REGISTER_DECLARE(kelosrc);

G_END_DECLS
