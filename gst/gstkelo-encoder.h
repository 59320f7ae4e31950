/* gstkelo-encoder.h: the service's encoder as kelosrc's properties drive
 * it: the values a stream starts with, the changes made while it runs,
 * which the service takes all or none of, and whether a bit rate can take
 * effect at all. */
#pragma once

#include <gst/gst.h>
#include <kelostream.h>

G_BEGIN_DECLS

/* What the properties ask of the encoder, or what it was last given. */
typedef struct
{
  guint bitrate;    /* kbit/s, 0: the service's default */
  guint gop_length; /* 0: the service's default */
  gint qp;          /* -1: the service's default */
} GstKeloEncoderValues;

/* Which of the values a change names. */
typedef enum
{
  GST_KELO_ENCODER_BITRATE = 1,
  GST_KELO_ENCODER_GOP_LENGTH = 2,
  GST_KELO_ENCODER_QP = 4,
} GstKeloEncoderChange;

/* Adds @values, and @mode unless it is -1 (a KeloRateControlMode), to the
 * settings of a new stream. */
void gst_kelo_encoder_add_settings(KeloMap *settings, const GstKeloEncoderValues *values,
                                   gint mode);

/* Whether the encoder of @stream keeps a fixed quantiser, which no bit
 * rate changes, as the service reports the stream's settings; FALSE when
 * it cannot be asked. */
gboolean gst_kelo_encoder_keeps_quantiser(KeloStream *stream);

/* Asks the live encoder of @stream for the values in @changed (a set of
 * GstKeloEncoderChange) of @wanted; FALSE with the service's reason in
 * @error when it refuses, and then nothing changed. */
gboolean gst_kelo_encoder_change(KeloStream *stream, guint changed,
                                 const GstKeloEncoderValues *wanted, GError **error);

G_END_DECLS
