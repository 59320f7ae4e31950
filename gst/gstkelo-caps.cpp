/* gstkelo-caps.cpp: a channel's offer as caps, and caps as stream settings.
 *
 * The offer is read format by format: a format belongs to the caps when the
 * channel lists resolutions for it, so a format the device cannot encode,
 * or a size an encoder refuses, never shows. */
#include "gstkelo-caps.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "kelo-channel-name.h"
#include "kelo-channel-offer.h"
#include "kelo-raw-layout.h"

namespace {

// Turns what a channel offers into GStreamer caps, and a fixed caps structure back into stream
// settings. Both directions read the same two constant tables, so a format is offered and
// requested under one number. A query asks about the raw rows and then the encoded rows, and the
// resolutions that come back are matched to the rows by position alone. The offer then carries the
// channel, its defaults and its caps, which later calls describe or use to filter a structure.
struct RawFormat
{
  GstVideoFormat video;
  guint32 format;
  const char *subformat;
  const char *colorimetry; /* of the device's YUV and of its RGB */
};

/* In the order of preference; the service draws YUV as NV12 or Y800 only. */
const RawFormat raw_formats[] = {
  { GST_VIDEO_FORMAT_NV12, KELO_FORMAT_YUV, "NV12", "bt709" },
  { GST_VIDEO_FORMAT_GRAY8, KELO_FORMAT_YUV, "Y800", "bt709" },
  { GST_VIDEO_FORMAT_RGBA, KELO_FORMAT_RGBA, nullptr, "sRGB" },
  { GST_VIDEO_FORMAT_RGB, KELO_FORMAT_RGB, nullptr, "sRGB" },
  /* Stored R, G, B, the order that RGBP names. */
  { GST_VIDEO_FORMAT_RGBP, KELO_FORMAT_PLANAR_RGB, nullptr, "sRGB" },
};

// One choice of a caps "profile" field, with the number that goes into the settings under the
// format's profile_key.
struct Profile
{
  const char *name;
  guint32 value;
};

// Strings left NULL here drop the matching caps field or setting, so a format without profiles or
// a stream format needs no code of its own.
struct EncodedFormat
{
  const char *media;
  guint32 format;
  const char *stream_format; /* NULL: no such field */
  const char *alignment;
  const char *profile_key; /* settings key of the profile, NULL: none */
  Profile profiles[3];     /* the first is the default; name NULL ends */
};

// The position of a row matters: row i takes the resolution set that follows the raw sets at index
// i. H.264 fills all three profile slots and so has no NULL name at the end, which is why loops
// over the profiles are bounded by the array as well as by the name.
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

// Matches width and height exactly; an empty set, that of a format the channel does not stream,
// matches nothing.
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
  // A highest rate of zero or less becomes 1, because the range needs an upper end above its lower
  // end of 0/1. A rate of 30 gives the range from 0/1 to 30/1.
  gst_util_double_to_fraction(max > 0 ? max : 1, &n, &d);
  /* 0/1 is a free-running stream: a frame as soon as a buffer is free. */
  gst_structure_set(s, "framerate", GST_TYPE_FRACTION_RANGE, 0, 1, n, d, nullptr);
}

/* What the device's frames are, whatever a caps filter would like: square
 * pixels, whole frames. */
void
set_picture_fields(GstStructure *s, bool video)
{
  gst_structure_set(s, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
  if (video)
    gst_structure_set(s, "interlace-mode", G_TYPE_STRING, "progressive", nullptr);
}

/* The raw structures of one size: one for each colorimetry, with the
 * formats of that size in their order. */
void
add_raw_size(GstCaps *caps, std::span<const Resolutions> sets, const KeloResolution &r,
             gdouble max_fps)
{
  const char *done[G_N_ELEMENTS(raw_formats)] = {};
  for (gsize first = 0; first < G_N_ELEMENTS(raw_formats); first++) {
    const char *colorimetry = raw_formats[first].colorimetry;
    if (std::find(std::begin(done), std::end(done), colorimetry) != std::end(done))
      continue;
    done[first] = colorimetry;
    GValue list = G_VALUE_INIT;
    gst_value_list_init(&list, G_N_ELEMENTS(raw_formats));
    for (gsize f = first; f < G_N_ELEMENTS(raw_formats); f++) {
      if (raw_formats[f].colorimetry != colorimetry || !has_resolution(sets[f], r.width, r.height))
        continue;
      GValue v = G_VALUE_INIT;
      g_value_init(&v, G_TYPE_STRING);
      g_value_set_static_string(&v, gst_video_format_to_string(raw_formats[f].video));
      // The list takes over the contents of v, so v must not be unset afterwards.
      gst_value_list_append_and_take_value(&list, &v);
    }
    // No format of this colorimetry may list the size; then no structure is added, since one with
    // an empty format list could match nothing.
    if (gst_value_list_get_size(&list) > 0) {
      GstStructure *s = gst_structure_new("video/x-raw", "width", G_TYPE_INT, (gint)r.width,
                                          "height", G_TYPE_INT, (gint)r.height, nullptr);
      // A single format is stored as a plain string, so the structure is already fixed in that
      // field. Readers of the offer must therefore accept both a string and a list.
      if (gst_value_list_get_size(&list) == 1)
        gst_structure_set_value(s, "format", gst_value_list_get_value(&list, 0));
      else
        gst_structure_set_value(s, "format", &list);
      set_framerate_range(s, max_fps);
      set_picture_fields(s, true);
      gst_structure_set(s, "colorimetry", G_TYPE_STRING, colorimetry, nullptr);
      gst_caps_append_structure(caps, s);
    }
    // The structure holds its own copy of the value, so the list is released here whether or not a
    // structure was made.
    g_value_unset(&list);
  }
}

void
add_raw(GstCaps *caps, std::span<const Resolutions> sets, gdouble max_fps)
{
  /* The structures of each size, the sizes in the order the channel lists
   * them (its default first). */
  g_autoptr(GArray) seen = g_array_new(FALSE, FALSE, sizeof(KeloResolution));
  // A size is handled once, at its first appearance in any set, because add_raw_size itself looks
  // through all the sets for it. With 1920x1080 and 1280x720 for NV12, and 1280x720 and 640x480
  // for RGBA, the order is 1920x1080, 1280x720, 640x480, and NV12 and RGBA are both considered for
  // 1280x720.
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
      add_raw_size(caps, sets, r, max_fps);
    }
  }
}

// Adds one structure for each resolution in the set, in the set's order; an empty set adds
// nothing, which keeps an unsupported encoding out of the caps.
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
      // The profiles keep their table order, so the default comes first in the list.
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
    // JPEG structures get no interlace-mode field; the pixel aspect ratio is set for them all the
    // same.
    set_picture_fields(s, e.format != KELO_FORMAT_JPEG);
    gst_caps_append_structure(caps, s);
  }
}

// Filter callback: returning FALSE removes the field. Only the presence of the field in some
// offered structure counts; its value is not compared.
gboolean
field_offered(GQuark field, GValue *, gpointer data)
{
  auto *offered = static_cast<const std::vector<const GstStructure *> *>(data);
  for (const GstStructure *o : *offered)
    if (gst_structure_id_has_field(o, field))
      return TRUE;
  return FALSE;
}

} // namespace

// Raw structures contribute the names in their "format" field, encoded ones their media type. NV12
// and H.264 at two sizes read as "NV12, video/x-h264 at 1920x1080, 1280x720, up to 60 frames/s".
gchar *
gst_kelo_offer_describe(const GstKeloOffer *offer)
{
  std::vector<std::string> formats, sizes;
  // Keeps the first appearance of each item, as the same format comes back in the structure of
  // every size.
  auto note = [](std::vector<std::string> &list, std::string item) {
    if (std::find(list.begin(), list.end(), item) == list.end())
      list.push_back(std::move(item));
  };
  for (guint i = 0; i < gst_caps_get_size(offer->caps); i++) {
    const GstStructure *s = gst_caps_get_structure(offer->caps, i);
    const GValue *format = gst_structure_get_value(s, "format");
    if (!format)
      note(formats, gst_structure_get_name(s));
    else if (GST_VALUE_HOLDS_LIST(format))
      for (guint k = 0; k < gst_value_list_get_size(format); k++)
        note(formats, g_value_get_string(gst_value_list_get_value(format, k)));
    else
      note(formats, g_value_get_string(format));
    gint w = 0, h = 0;
    if (gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h))
      note(sizes, std::to_string(w) + "x" + std::to_string(h));
  }
  std::string text;
  for (const std::string &f : formats)
    text += (text.empty() ? "" : ", ") + f;
  text += " at";
  for (size_t i = 0; i < sizes.size(); i++)
    text += (i ? ", " : " ") + sizes[i];
  return g_strdup_printf("%s, up to %g frames/s", text.c_str(), offer->max_framerate);
}

void
gst_kelo_caps_keep_offered_fields(const GstCaps *offer, GstStructure *s)
{
  // These pointers are borrowed from the offer's caps and last only for this call. If no structure
  // has the media type of s, the list stays empty and the filter removes every field.
  std::vector<const GstStructure *> offered;
  for (guint i = 0; i < gst_caps_get_size(offer); i++) {
    const GstStructure *o = gst_caps_get_structure(offer, i);
    if (gst_structure_has_name(o, gst_structure_get_name(s)))
      offered.push_back(o);
  }
  gst_structure_filter_and_map_in_place(s, field_offered, &offered);
}

// Returns a string of the table, which the caller must not free. Raw video and JPEG both give
// NULL.
const gchar *
gst_kelo_caps_default_profile(const GstStructure *s)
{
  for (const EncodedFormat &e : encoded_formats)
    if (gst_structure_has_name(s, e.media))
      return e.profiles[0].name;
  return nullptr;
}

GstKeloOffer *
gst_kelo_offer_query(const gchar *name, GError **error)
{
  g_autoptr(KeloChannel) channel = kelo_channel_name::find(name, error);
  if (!channel)
    return nullptr;
  // The order of filling fixes the index of each answer: the five raw formats take 0 to 4 and the
  // four encoded ones 5 to 8.
  kelo_channel_offer::Format formats[n_formats];
  gsize n = 0;
  for (const RawFormat &r : raw_formats)
    formats[n++] = { r.format, r.subformat };
  for (const EncodedFormat &e : encoded_formats)
    formats[n++] = { e.format, nullptr };
  kelo_channel_offer::Offer read;
  if (!kelo_channel_offer::read(channel, formats, &read, error))
    return nullptr;

  // From here on a return without stealing the pointer frees the whole offer, the channel
  // included.
  g_autoptr(GstKeloOffer) offer = g_new0(GstKeloOffer, 1);
  offer->id = kelo_channel_get_id(channel);
  // Ownership moves to the offer and leaves the local pointer NULL, so the id has to be read
  // before this line.
  offer->channel = static_cast<KeloChannel *>(g_steal_pointer(&channel));
  offer->name = g_strdup(read.name.c_str());
  offer->description = read.label.empty() ? nullptr : g_strdup(read.label.c_str());
  offer->default_width = read.width;
  offer->default_height = read.height;
  /* A channel that states no frame rate is taken to run at the usual one. */
  offer->default_framerate = read.framerate > 0 ? read.framerate : 30;
  // Without a stated maximum, the default rate is also the highest. A channel that states neither
  // gets 30 for both.
  offer->max_framerate = read.framerate_max > 0 ? read.framerate_max : offer->default_framerate;

  offer->caps = gst_caps_new_empty();
  // This is only a view of the local answer, so nothing that outlives the function may keep it;
  // the caps hold copies of the numbers.
  std::span<const Resolutions> sets(read.resolutions);
  add_raw(offer->caps, sets.first(G_N_ELEMENTS(raw_formats)), offer->max_framerate);
  for (gsize i = 0; i < G_N_ELEMENTS(encoded_formats); i++)
    add_encoded(offer->caps, encoded_formats[i], sets[G_N_ELEMENTS(raw_formats) + i],
                offer->max_framerate);
  // Keeps the promise that an offer's caps are never empty. The message is formatted from the name
  // before the offer is freed on return.
  if (gst_caps_is_empty(offer->caps)) {
    g_set_error(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
                "Channel %s offers no format that this element streams", offer->name);
    return nullptr;
  }
  return static_cast<GstKeloOffer *>(g_steal_pointer(&offer));
}

// Accepts NULL, and also serves as the automatic cleanup of the offer pointer in
// gst_kelo_offer_query.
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

// The result belongs to the caller. The values are not checked against a channel's offer, only
// against the format tables.
KeloMap *
gst_kelo_caps_to_settings(const GstStructure *s, GError **error)
{
  gint width = 0, height = 0, fps_n = 0, fps_d = 1;
  // Reading an integer fails on a range or a list as well as on a missing field, so caps that are
  // not fixed yet end here.
  if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height)
      || width <= 0 || height <= 0) {
    g_set_error(error, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION,
                "Caps without a fixed width and height: %" GST_PTR_FORMAT, s);
    return nullptr;
  }
  // 0/1 passes and becomes a rate of 0, the free-running stream. A framerate range is not a
  // fraction and is refused.
  if (!gst_structure_get_fraction(s, "framerate", &fps_n, &fps_d) || fps_d <= 0 || fps_n < 0) {
    g_set_error(error, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION,
                "Caps without a fixed frame rate: %" GST_PTR_FORMAT, s);
    return nullptr;
  }
  g_autoptr(KeloMap) m = kelo_map_new();
  kelo_map_set_pair32u(m, "resolution", KeloPair32u{ { (guint32)width, (guint32)height } });
  // The division is done in floating point, so 30000/1001 becomes about 29.97 and not 29.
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
    // AV1 has a profile name but no settings key, so its profile is never sent. For H.264 and
    // H.265, a missing profile or one outside the table leaves the key out of the settings.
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

// The outputs are written only on success, and only the first n_planes entries of the two arrays;
// the rest keep what the caller had there.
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
  // The row's subformat goes along because NV12 and Y800 share one format number and differ only
  // in that string.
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
