/* gstkelo-encoder.cpp: the encoder settings that kelosrc's properties
 * ask. */
#include "gstkelo-encoder.h"

void
gst_kelo_encoder_add_settings(KeloMap *settings, const GstKeloEncoderValues *values, gint mode)
{
  /* A default (0 or -1) is left to the service. */
  if (values->bitrate)
    kelo_map_set_uint32(settings, "bitrate", values->bitrate * 1000);
  if (values->gop_length)
    kelo_map_set_uint32(settings, "gop.length", values->gop_length);
  if (values->qp >= 0)
    kelo_map_set_uint32(settings, "qp", (guint32)values->qp);
  if (mode >= 0)
    kelo_map_set_uint32(settings, "rate.control.mode", (guint32)mode);
}

gboolean
gst_kelo_encoder_keeps_quantiser(KeloStream *stream)
{
  g_autoptr(KeloMap) now = kelo_stream_get_settings(stream, nullptr);
  return now
         && kelo_map_get_uint32(now, "rate.control.mode", G_MAXUINT32)
                == KELO_RATE_CONTROL_MODE_VBR;
}

gboolean
gst_kelo_encoder_change(KeloStream *stream, guint changed, const GstKeloEncoderValues *wanted,
                        GError **error)
{
  g_autoptr(KeloMap) update = kelo_map_new();
  /* A bit rate or quantiser back at its default asks nothing: a live
   * encoder keeps what it has. */
  if ((changed & GST_KELO_ENCODER_BITRATE) && wanted->bitrate)
    kelo_map_set_uint32(update, "bitrate", wanted->bitrate * 1000);
  if (changed & GST_KELO_ENCODER_GOP_LENGTH)
    kelo_map_set_uint32(update, "gop.length", wanted->gop_length);
  if ((changed & GST_KELO_ENCODER_QP) && wanted->qp >= 0)
    kelo_map_set_uint32(update, "qp", (guint32)wanted->qp);
  return kelo_map_empty(update) || kelo_stream_set_settings(stream, update, error);
}
