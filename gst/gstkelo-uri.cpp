/* gstkelo-uri.cpp: kelosrc's URIs. */
#include "gstkelo-uri.h"

#include <cstring>

#include "kelo-channel-name.h"

namespace {

constexpr char SCHEME[] = "kelo";

struct UriFormat
{
  // Handed out by gst_kelo_uri_parse() without a copy, and kept by the element: it must stay a
  // static string.
  const char *name;
  const char *caps;
};

const UriFormat uri_formats[] = {
  { "raw", "video/x-raw" },
  { "nv12", "video/x-raw,format=NV12" },
  { "gray8", "video/x-raw,format=GRAY8" },
  { "rgba", "video/x-raw,format=RGBA" },
  { "rgb", "video/x-raw,format=RGB" },
  { "rgbp", "video/x-raw,format=RGBP" },
  { "h264", "video/x-h264" },
  { "h265", "video/x-h265" },
  { "av1", "video/x-av1" },
  { "jpeg", "image/jpeg" },
};

gboolean
refuse(GError **error, const gchar *uri, const gchar *why)
{
  g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "Cannot stream '%s': %s", uri, why);
  return FALSE;
}

/* The format of the query @query ("format=h264"); NULL with @error set. */
const UriFormat *
format_of_query(const gchar *uri, const gchar *query, GError **error)
{
  const UriFormat *format = nullptr;
  g_auto(GStrv) pairs = g_strsplit(query, "&", -1);
  for (gchar **p = pairs; *p; p++) {
    // A second pair is refused even when it repeats the first: "format=h264&format=h264" fails on
    // its second round, where format is already set.
    if (!g_str_has_prefix(*p, "format=") || format) {
      refuse(error, uri, "the only query it takes is one format=FORMAT");
      return nullptr;
    }
    const gchar *name = *p + std::strlen("format=");
    // Case is ignored, but the table's spelling is what goes out: "format=H264" comes back as
    // "h264".
    for (const UriFormat &f : uri_formats)
      if (!g_ascii_strcasecmp(f.name, name))
        format = &f;
    if (!format) {
      // The names are written out by hand here: a row added to uri_formats needs its name added
      // too.
      refuse(error, uri,
             "its format is none of raw, nv12, gray8, rgba, rgb, rgbp, h264, h265, av1, jpeg");
      return nullptr;
    }
  }
  return format;
}

} // namespace

// The results are written only after the last check, because gst_kelo_src_uri_set_uri() passes
// uninitialised variables and reads them on TRUE alone.
gboolean
gst_kelo_uri_parse(const gchar *uri, gchar **channel, const gchar **format, GstCaps **caps,
                   GError **error)
{
  g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed || g_ascii_strcasecmp(g_uri_get_scheme(parsed), SCHEME))
    return refuse(error, uri, "a kelosrc URI is kelo://CHANNEL[?format=FORMAT]");
  const gchar *host = g_uri_get_host(parsed);
  const gchar *path = g_uri_get_path(parsed);
  kelo_channel_name::Parsed name;
  if (!host || !kelo_channel_name::parse(host, &name) || (*path && std::strcmp(path, "/")))
    return refuse(error, uri, "it names no channel such as 0, view0, warp1 or input1");
  const UriFormat *f = nullptr;
  if (const gchar *query = g_uri_get_query(parsed)) {
    f = format_of_query(uri, query, error);
    if (!f)
      return FALSE;
  }
  *channel = g_strdup(host);
  *format = f ? f->name : nullptr;
  *caps = f ? gst_caps_from_string(f->caps) : nullptr;
  return TRUE;
}

gchar *
gst_kelo_uri_make(const gchar *channel, const gchar *format)
{
  return format ? g_strdup_printf("%s://%s?format=%s", SCHEME, channel, format)
                : g_strdup_printf("%s://%s", SCHEME, channel);
}
