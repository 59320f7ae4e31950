/* gstkelo-caps.cpp: a channel's offer as caps, and caps as stream settings.
 *
 * The offer is read format by format: a format belongs to the caps when the
 * channel lists resolutions for it, so a format the device cannot encode,
 * or a size an encoder refuses, never shows. */
#include "gstkelo-caps.h"

#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "kelo-channel-name.h"
#include "kelo-channel-offer.h"
#include "kelo-raw-layout.h"

namespace {

struct RawFormat
{
  GstVideoFormat video;
  guint32 format;
  const char *subformat;
};

/* In the order of preference; the service draws YUV as NV12 or Y800 only. */
const RawFormat raw_formats[] = {
  { GST_VIDEO_FORMAT_NV12, KELO_FORMAT_YUV, "NV12" },
  { GST_VIDEO_FORMAT_GRAY8, KELO_FORMAT_YUV, "Y800" },
  { GST_VIDEO_FORMAT_RGBA, KELO_FORMAT_RGBA, nullptr },
  { GST_VIDEO_FORMAT_RGB, KELO_FORMAT_RGB, nullptr },
  /* Stored R, G, B, the order that RGBP names. */
  { GST_VIDEO_FORMAT_RGBP, KELO_FORMAT_PLANAR_RGB, nullptr },
};

struct Profile
{
  const char *name;
  guint32 value;
};

struct EncodedFormat
{
  const char *media;
  guint32 format;
  const char *stream_format; /* NULL: no such field */
  const char *alignment;
  const char *profile_key; /* settings key of the profile, NULL: none */
  Profile profiles[3];     /* the first is the default; name NULL ends */
};

const EncodedFormat encoded_formats[] = {
  { "video/x-h264",
    KELO_FORMAT_H264,
    "byte-stream",
    "au",
    "h264.profile",
    { { "high", KELO_H264_PROFILE_HIGH },
      { "main", KELO_H264_PROFILE_MAIN },
      { "constrained-baseline", KELO_H264_PROFILE_BASELINE } } },
  { "video/x-h265",
    KELO_FORMAT_H265,
    "byte-stream",
    "au",
    "h265.profile",
    { { "main", KELO_H265_PROFILE_MAIN }, { "main-10", KELO_H265_PROFILE_MAIN_10 }, {} } },
  { "video/x-av1", KELO_FORMAT_AV1, "obu-stream", "tu", nullptr, { { "main", 0 }, {}, {} } },
  { "image/jpeg", KELO_FORMAT_JPEG, nullptr, nullptr, nullptr, { {}, {}, {} } },
};

/* The formats asked of the service: the raw ones, then the encoded ones. */
constexpr gsize n_formats = G_N_ELEMENTS(raw_formats) + G_N_ELEMENTS(encoded_formats);

using Resolutions = std::vector<KeloResolution>;

bool
has_resolution(const Resolutions &set, guint w, guint h)
{
  for (const KeloResolution &r : set)
    if (r.width == w && r.height == h)
      return true;
  return false;
}

void
set_framerate_range(GstStructure *s, gdouble max)
{
  gint n, d;
  gst_util_double_to_fraction(max > 0 ? max : 1, &n, &d);
  /* 0/1 is a free-running stream: a frame as soon as a buffer is free. */
  gst_structure_set(s, "framerate", GST_TYPE_FRACTION_RANGE, 0, 1, n, d, nullptr);
}

void
add_raw(GstCaps *caps, std::span<const Resolutions> sets, gdouble max_fps)
{
  /* One structure per size, with every raw format that has that size, in
   * the order the channel lists them (its default first). */
  g_autoptr(GArray) seen = g_array_new(FALSE, FALSE, sizeof(KeloResolution));
  for (const Resolutions &set : sets) {
    for (const KeloResolution &r : set) {
      bool known = false;
      for (guint k = 0; k < seen->len && !known; k++) {
        const KeloResolution &o = g_array_index(seen, KeloResolution, k);
        known = o.width == r.width && o.height == r.height;
      }
      if (known)
        continue;
      g_array_append_val(seen, r);
      GValue list = G_VALUE_INIT;
      gst_value_list_init(&list, G_N_ELEMENTS(raw_formats));
      for (gsize f = 0; f < G_N_ELEMENTS(raw_formats); f++) {
        if (!has_resolution(sets[f], r.width, r.height))
          continue;
        GValue v = G_VALUE_INIT;
        g_value_init(&v, G_TYPE_STRING);
        g_value_set_static_string(&v, gst_video_format_to_string(raw_formats[f].video));
        gst_value_list_append_and_take_value(&list, &v);
      }
      GstStructure *s = gst_structure_new("video/x-raw", "width", G_TYPE_INT, (gint)r.width,
                                          "height", G_TYPE_INT, (gint)r.height, nullptr);
      if (gst_value_list_get_size(&list) == 1)
        gst_structure_set_value(s, "format", gst_value_list_get_value(&list, 0));
      else
        gst_structure_set_value(s, "format", &list);
      g_value_unset(&list);
      set_framerate_range(s, max_fps);
      gst_caps_append_structure(caps, s);
    }
  }
}

void
add_encoded(GstCaps *caps, const EncodedFormat &e, const Resolutions &set, gdouble max_fps)
{
  for (const KeloResolution &r : set) {
    GstStructure *s = gst_structure_new(e.media, "width", G_TYPE_INT, (gint)r.width, "height",
                                        G_TYPE_INT, (gint)r.height, nullptr);
    if (e.stream_format)
      gst_structure_set(s, "stream-format", G_TYPE_STRING, e.stream_format, "alignment",
                        G_TYPE_STRING, e.alignment, nullptr);
    if (e.profiles[0].name) {
      GValue list = G_VALUE_INIT;
      gst_value_list_init(&list, 3);
      for (const Profile &p : e.profiles) {
        if (!p.name)
          break;
        GValue v = G_VALUE_INIT;
        g_value_init(&v, G_TYPE_STRING);
        g_value_set_static_string(&v, p.name);
        gst_value_list_append_and_take_value(&list, &v);
      }
      if (gst_value_list_get_size(&list) == 1)
        gst_structure_set_value(s, "profile", gst_value_list_get_value(&list, 0));
      else
        gst_structure_set_value(s, "profile", &list);
      g_value_unset(&list);
    }
    set_framerate_range(s, max_fps);
    gst_caps_append_structure(caps, s);
  }
}

} // namespace

GstKeloOffer *
gst_kelo_offer_query(const gchar *name, GError **error)
{
  g_autoptr(KeloChannel) channel = kelo_channel_name::find(name, error);
  if (!channel)
    return nullptr;
  kelo_channel_offer::Format formats[n_formats];
  gsize n = 0;
  for (const RawFormat &r : raw_formats)
    formats[n++] = { r.format, r.subformat };
  for (const EncodedFormat &e : encoded_formats)
    formats[n++] = { e.format, nullptr };
  kelo_channel_offer::Offer read;
  if (!kelo_channel_offer::read(channel, formats, &read, error))
    return nullptr;

  g_autoptr(GstKeloOffer) offer = g_new0(GstKeloOffer, 1);
  offer->id = kelo_channel_get_id(channel);
  offer->channel = static_cast<KeloChannel *>(g_steal_pointer(&channel));
  offer->name = g_strdup(read.name.c_str());
  offer->description = read.label.empty() ? nullptr : g_strdup(read.label.c_str());
  offer->default_width = read.width;
  offer->default_height = read.height;
  /* A channel that states no frame rate is taken to run at the usual one. */
  offer->default_framerate = read.framerate > 0 ? read.framerate : 30;
  offer->max_framerate = read.framerate_max > 0 ? read.framerate_max : offer->default_framerate;

  offer->caps = gst_caps_new_empty();
  std::span<const Resolutions> sets(read.resolutions);
  add_raw(offer->caps, sets.first(G_N_ELEMENTS(raw_formats)), offer->max_framerate);
  for (gsize i = 0; i < G_N_ELEMENTS(encoded_formats); i++)
    add_encoded(offer->caps, encoded_formats[i], sets[G_N_ELEMENTS(raw_formats) + i],
                offer->max_framerate);
  if (gst_caps_is_empty(offer->caps)) {
    g_set_error(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
                "Channel %s offers no format that this element streams", offer->name);
    return nullptr;
  }
  return static_cast<GstKeloOffer *>(g_steal_pointer(&offer));
}

void
gst_kelo_offer_free(GstKeloOffer *offer)
{
  if (!offer)
    return;
  g_clear_object(&offer->channel);
  g_free(offer->name);
  g_free(offer->description);
  gst_clear_caps(&offer->caps);
  g_free(offer);
}

gboolean
gst_kelo_caps_is_raw(const GstStructure *s)
{
  return gst_structure_has_name(s, "video/x-raw");
}

KeloMap *
gst_kelo_caps_to_settings(const GstStructure *s, GError **error)
{
  gint width = 0, height = 0, fps_n = 0, fps_d = 1;
  if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height)
      || width <= 0 || height <= 0) {
    g_set_error(error, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION,
                "Caps without a fixed width and height: %" GST_PTR_FORMAT, s);
    return nullptr;
  }
  if (!gst_structure_get_fraction(s, "framerate", &fps_n, &fps_d) || fps_d <= 0 || fps_n < 0) {
    g_set_error(error, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION,
                "Caps without a fixed frame rate: %" GST_PTR_FORMAT, s);
    return nullptr;
  }
  g_autoptr(KeloMap) m = kelo_map_new();
  kelo_map_set_pair32u(m, "resolution", KeloPair32u{ { (guint32)width, (guint32)height } });
  kelo_map_set_double(m, "framerate", (gdouble)fps_n / fps_d);

  if (gst_kelo_caps_is_raw(s)) {
    GstVideoFormat f = gst_video_format_from_string(gst_structure_get_string(s, "format"));
    for (const RawFormat &r : raw_formats)
      if (r.video == f) {
        kelo_map_set_uint32(m, "format", r.format);
        if (r.subformat)
          kelo_map_set_string(m, "subformat", r.subformat);
        return static_cast<KeloMap *>(g_steal_pointer(&m));
      }
    g_set_error(error, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION, "Unsupported raw format %s",
                gst_structure_get_string(s, "format"));
    return nullptr;
  }
  for (const EncodedFormat &e : encoded_formats) {
    if (!gst_structure_has_name(s, e.media))
      continue;
    kelo_map_set_uint32(m, "format", e.format);
    const gchar *profile = gst_structure_get_string(s, "profile");
    if (e.profile_key && profile)
      for (const Profile &p : e.profiles)
        if (p.name && !std::strcmp(p.name, profile))
          kelo_map_set_uint32(m, e.profile_key, p.value);
    return static_cast<KeloMap *>(g_steal_pointer(&m));
  }
  g_set_error(error, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION, "Unsupported caps %s",
              gst_structure_get_name(s));
  return nullptr;
}

gboolean
gst_kelo_raw_layout(GstVideoFormat format, guint width, guint height,
                    gsize offset[GST_VIDEO_MAX_PLANES], gint stride[GST_VIDEO_MAX_PLANES],
                    guint *n_planes, gsize *size, GError **error)
{
  const RawFormat *raw = nullptr;
  for (const RawFormat &r : raw_formats)
    if (r.video == format)
      raw = &r;
  if (!raw) {
    g_set_error(error, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION,
                "The service draws no raw format %s", gst_video_format_to_string(format));
    return FALSE;
  }
  KeloRawLayout layout;
  std::string why;
  if (!kelo_raw_layout_make(raw->format, raw->subformat, width, height, &layout, &why)) {
    g_set_error_literal(error, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION, why.c_str());
    return FALSE;
  }
  /* Every format named is one whose planes GStreamer orders as the
   * service stores them. */
  for (guint p = 0; p < layout.n_planes; p++) {
    offset[p] = layout.offset[p];
    stride[p] = (gint)layout.stride[p];
  }
  *n_planes = layout.n_planes;
  *size = layout.size;
  return TRUE;
}
