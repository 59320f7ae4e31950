/* serve-request.cpp: strict parsing of a client's path and query. */
#include "serve-request.h"

#include <glib.h>

#include <cstring>
#include <string_view>

#include "kelo-settings.h"

namespace {

// Turns the path and query of a client's request into a ServeRequest or ServeSnapshotRequest. The
// path parsers settle channel and format first; the query then goes through for_each_parameter,
// which hands decoded pairs to apply or, for snapshots, to a lambda that accepts only a
// resolution. Numbers must pass a limit here and then the service's own check in check_setting.
// The first refusal ends the parse, and values gather in a local request that is copied out only
// on success, so a refused query leaves the caller's request as it was.
constexpr std::uint32_t MAX_BITRATE_KBPS = 1000000; /* 1 Gbit/s */
constexpr std::uint32_t MAX_GOP_LENGTH = 10000;
constexpr std::int32_t MAX_QP = 51;
constexpr std::size_t MAX_QUOTED = 32;

const char *const rate_controls[] = { "cbr", "vbr", "mbr", "abr" };

/* Client text as it may appear in a reason: letters, digits and the
 * punctuation of numbers and lists (".-_+,:=/") kept, so that the reason
 * shows what was sent; anything else (quotes, markup, line breaks) a '?',
 * at most MAX_QUOTED characters. */
std::string
quoted(std::string_view s)
{
  std::string out = "'";
  for (std::size_t i = 0; i < s.size() && i < MAX_QUOTED; i++) {
    char ch = s[i];
    out += g_ascii_isalnum(ch) || std::strchr(".-_+,:=/", ch) ? ch : '?';
  }
  if (s.size() > MAX_QUOTED)
    out += "...";
  return out + "'";
}

ServeVerdict
bad(std::string reason)
{
  return { ServeStatus::BadRequest, std::move(reason) };
}

/* A whole number of at most nine digits, no sign, no spaces. */
bool
parse_number(std::string_view s, std::uint32_t *out)
{
  // Nine digits reach at most 999999999, which fits 32 bits, so the loop below needs no overflow
  // check. Leading zeros pass: "007" gives 7.
  if (s.empty() || s.size() > 9)
    return false;
  std::uint32_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9')
      return false;
    v = v * 10 + static_cast<std::uint32_t>(ch - '0');
  }
  *out = v;
  return true;
}

bool
parse_resolution(std::string_view s, ServeResolution *out)
{
  std::size_t x = s.find('x');
  // The split is at the first 'x'; in "1920x1080x2" the second half is "1080x2", which
  // parse_number refuses. The width may already be written when the height fails, so callers must
  // ignore the result on false.
  return x != std::string_view::npos && parse_number(s.substr(0, x), &out->width)
         && parse_number(s.substr(x + 1), &out->height);
}

std::string
list_resolutions(const std::vector<ServeResolution> &list)
{
  std::string s;
  for (const ServeResolution &r : list)
    s += (s.empty() ? "" : ", ") + std::to_string(r.width) + "x" + std::to_string(r.height);
  return s;
}

/* Holds the stream setting @key that parameter @name stands for to the
 * service's own table of settings, so that what a client may ask for can
 * never drift from what the service accepts. Takes @value. */
ServeVerdict
check_setting(const std::string &name, const char *key, GVariant *value)
{
  // The g_variant_new_* callers pass a floating reference; sinking it makes this function the
  // owner, and the value is released on every return path.
  g_autoptr(GVariant) v = g_variant_ref_sink(value);
  const kelo_settings::Key *k = kelo_settings::find(key, kelo_settings::STREAM);
  std::string why;
  if (!k)
    return bad(name + " has no stream setting on this service");
  if (!kelo_settings::validate(*k, v, &why))
    return bad(name + ": " + why);
  return {};
}

/* The resolution @value names, when @offered has it. */
ServeVerdict
pick_resolution(const ServeChannel &channel, const std::vector<ServeResolution> &offered,
                const char *format, const std::string &value, ServeResolution *out)
{
  ServeResolution res;
  if (!parse_resolution(value, &res))
    return bad("resolution " + quoted(value) + " is not WIDTHxHEIGHT");
  // Only an exact match with a catalog entry counts; nothing is rounded to the nearest size. A
  // match must still pass the service's table, so the catalog alone cannot let a size through.
  for (const ServeResolution &o : offered)
    if (o == res) {
      *out = res;
      return check_setting("resolution", "resolution",
                           g_variant_new("(uu)", res.width, res.height));
    }
  return bad("resolution " + quoted(value) + " is not offered by channel " + channel.name + " for "
             + format + " (offered: " + list_resolutions(offered) + ")");
}

/* Hands each parameter of @query, unescaped, to @take, in order. A
 * trailing '&', as URL builders leave, separates nothing. */
template <typename Take>
ServeVerdict
for_each_parameter(const char *query, Take take)
{
  // No query at all is a success: the defaults the caller has set stand.
  if (!query || !*query)
    return {};
  g_auto(GStrv) parts = g_strsplit(query, "&", -1);
  for (char **p = parts; *p; p++) {
    // "a=1&" splits into "a=1" and "", and the empty last part ends the loop. An empty part with
    // another after it, as in "a=1&&b=2", falls through and is refused for having no '='.
    if (!**p && !p[1])
      break;
    const char *eq = std::strchr(*p, '=');
    if (!eq)
      return bad("parameter " + quoted(*p) + " has no value");
    // Splitting comes before unescaping, so an escaped '&' or '=' (%26, %3D) stays part of its
    // name or value instead of acting as a separator.
    std::string raw_name(*p, eq - *p);
    g_autofree char *name = g_uri_unescape_string(raw_name.c_str(), nullptr);
    g_autofree char *value = g_uri_unescape_string(eq + 1, nullptr);
    if (!name || !value)
      return bad("parameter " + quoted(raw_name) + " is not properly escaped");
    if (!*value)
      return bad("parameter " + quoted(name) + " has no value");
    if (ServeVerdict v = take(std::string(name), std::string(value)); !v)
      return v;
  }
  return {};
}

bool
is_video(ServeFormat f)
{
  return f == ServeFormat::H264 || f == ServeFormat::H265;
}

/* Applies one decoded parameter. @seen is a bit per known name. */
ServeVerdict
apply(const ServeChannel &channel, ServeFormat format, const std::string &name,
      const std::string &value, unsigned *seen, ServeRequest *r)
{
  // The position in this table is also the switch case below and the bit in the seen mask, and
  // entries from index 2 on are for video only. Reordering or inserting a name means changing all
  // of these together.
  static const char *const names[]
      = { "resolution", "framerate", "bitrate", "gop-length", "qp", "rate-control", "profile" };
  int which = -1;
  for (int i = 0; i < static_cast<int>(G_N_ELEMENTS(names)); i++)
    if (name == names[i])
      which = i;
  if (which < 0)
    return bad("unknown parameter " + quoted(name)
               + " (known: resolution, framerate, bitrate, gop-length, qp, rate-control, profile)");
  // The mask belongs to the caller and lasts for the whole query. A repeat is refused even with
  // the same value, so neither the first nor the last silently wins.
  if (*seen & (1u << which))
    return bad("parameter " + name + " given twice");
  *seen |= 1u << which;
  // Indexes 0 and 1, resolution and framerate, are the ones JPEG streams accept too.
  if (which >= 2 && !is_video(format))
    return bad(name + " applies to h264 and h265 only");

  std::uint32_t n = 0;
  switch (which) {
    case 0:
      return pick_resolution(channel, channel.offered(format), serve_format_name(format), value,
                             &r->resolution);
    case 1: {
      auto max = static_cast<std::uint32_t>(channel.framerate_max);
      if (!parse_number(value, &n) || n < 1 || n > max)
        return bad("framerate " + quoted(value) + " is not a whole number from 1 to "
                   + std::to_string(max));
      /* The channel's own rate asked for explicitly is the default: the
       * same stream, shared with those who did not ask. */
      r->framerate = n == channel.framerate ? 0 : n;
      // The requested rate is checked even when 0 was stored for it, so asking for the channel's
      // own rate can still be refused.
      return check_setting(name, "framerate", g_variant_new_double(n));
    }
    case 2:
      if (!parse_number(value, &n) || n < 1 || n > MAX_BITRATE_KBPS)
        return bad("bitrate " + quoted(value) + " is not a number of kbit/s from 1 to "
                   + std::to_string(MAX_BITRATE_KBPS));
      r->bitrate = n;
      // The request keeps kbit/s while the service's setting gets a thousand times that: 4000
      // becomes 4000000. The limit above keeps the product at 1000000000 or less, within 32 bits.
      return check_setting(name, "bitrate", g_variant_new_uint32(n * 1000));
    case 3:
      if (!parse_number(value, &n) || n < 1 || n > MAX_GOP_LENGTH)
        return bad("gop-length " + quoted(value) + " is not a number of frames from 1 to "
                   + std::to_string(MAX_GOP_LENGTH));
      r->gop_length = n;
      return check_setting(name, "gop.length", g_variant_new_uint32(n));
    case 4:
      // No lower bound is needed because the number is unsigned. 0 is a real value here, which is
      // why "not given" is -1 for qp and not 0.
      if (!parse_number(value, &n) || n > static_cast<std::uint32_t>(MAX_QP))
        return bad("qp " + quoted(value) + " is not a number from 0 to " + std::to_string(MAX_QP));
      r->qp = static_cast<std::int32_t>(n);
      return check_setting(name, "qp", g_variant_new_uint32(n));
    case 6:
      // Only the shape is checked, with no check_setting call: a made-up name such as "foo" passes
      // and ends up in the request.
      if (value.empty() || value.size() > MAX_QUOTED
          || value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
        return bad("profile " + quoted(value) + " is not a profile name such as high or main");
      r->profile = value;
      return {};
    default:
      /* The service numbers the modes in this order. */
      for (std::uint32_t i = 0; i < G_N_ELEMENTS(rate_controls); i++)
        if (value == rate_controls[i]) {
          // Stores the table's own string, not the client's text, so the pointer stays valid after
          // the decoded value is freed. "vbr" is found at index 1, and 1 is the mode number
          // checked.
          r->rate_control = rate_controls[i];
          return check_setting(name, "rate.control.mode", g_variant_new_uint32(i));
        }
      return bad("rate-control " + quoted(value) + " is not one of cbr, vbr, mbr, abr");
  }
}

} // namespace

std::string
ServeRequest::key() const
{
  // Unset values are written as their defaults: channel "0", h264 at 1920x1080 with no parameters
  // gives "0/h264/1920x1080/0/0/0/-1//". A new field that changes the stream must be added here,
  // or requests that differ in it would share one key. The channel must be set.
  return channel->name + "/" + serve_format_name(format) + "/" + std::to_string(resolution.width)
         + "x" + std::to_string(resolution.height) + "/" + std::to_string(framerate) + "/"
         + std::to_string(bitrate) + "/" + std::to_string(gop_length) + "/" + std::to_string(qp)
         + "/" + (rate_control ? rate_control : "") + "/" + profile;
}

ServeVerdict
serve_request_parse_query(const ServeChannel &channel, ServeFormat format, const char *query,
                          ServeRequest *out)
{
  const std::vector<ServeResolution> &offered = channel.offered(format);
  // Refused before front() is called below, which needs a non-empty list.
  if (offered.empty())
    return { ServeStatus::NotFound,
             "channel " + channel.name + " does not offer " + serve_format_name(format) };
  ServeRequest r;
  // The request borrows the catalog's channel, so the catalog must outlive it.
  r.channel = &channel;
  r.format = format;
  // The first resolution offered is the default; naming it explicitly gives the same key as
  // leaving it out.
  r.resolution = offered.front();
  unsigned seen = 0;
  ServeVerdict v
      = for_each_parameter(query, [&](const std::string &name, const std::string &value) {
          return apply(channel, format, name, value, &seen, &r);
        });
  if (!v)
    return v;
  *out = r;
  return {};
}

ServeVerdict
serve_request_find_channel(const ServeCatalog &catalog, const char *name, const ServeChannel **out)
{
  *out = catalog.find(name);
  if (!*out)
    return { ServeStatus::NotFound,
             "no channel " + quoted(name) + "; channels: " + catalog.names() };
  return {};
}

ServeVerdict
serve_request_parse(const ServeCatalog &catalog, const char *path, const char *query,
                    ServeRequest *out)
{
  // The leading slash yields an empty first part: "/channel/0/h264" gives four parts and a control
  // path five. An empty path gives none and is refused by the count before parts[0] is read. The
  // text after "stream=" is not looked at.
  g_auto(GStrv) parts = g_strsplit(path, "/", -1);
  guint n = g_strv_length(parts);
  /* "", "channel", id, format [, "stream=N"] */
  bool control = n == 5 && g_str_has_prefix(parts[4], "stream=");
  if ((n != 4 && !control) || *parts[0] || std::strcmp(parts[1], "channel"))
    return { ServeStatus::NotFound, "no such path; streams are at /channel/<id>/<format>" };
  const ServeChannel *channel;
  if (ServeVerdict v = serve_request_find_channel(catalog, parts[2], &channel); !v)
    return v;
  ServeFormat format;
  if (!serve_format_from_name(parts[3], &format))
    return { ServeStatus::NotFound,
             "no format " + quoted(parts[3]) + "; formats: h264, h265, jpeg" };
  return serve_request_parse_query(*channel, format, query, out);
}

ServeVerdict
serve_request_parse_live(const ServeCatalog &catalog, const char *path, const char *query,
                         ServeRequest *out)
{
  static const char prefix[] = "/live/";
  // The prefix test comes first, so the search for a further slash starts inside the path.
  if (!g_str_has_prefix(path, prefix) || std::strchr(path + strlen(prefix), '/'))
    return { ServeStatus::NotFound, "no such path; live pictures are at /live/<id>" };
  const ServeChannel *channel;
  if (ServeVerdict v = serve_request_find_channel(catalog, path + strlen(prefix), &channel); !v)
    return v;
  return serve_request_parse_query(*channel, ServeFormat::Jpeg, query, out);
}

ServeVerdict
serve_request_parse_snapshot(const ServeCatalog &catalog, const char *path, const char *query,
                             ServeSnapshotRequest *out)
{
  static const char prefix[] = "/snapshot/";
  const char *name = path + strlen(prefix);
  const char *dot = std::strrchr(name, '.');
  if (!g_str_has_prefix(path, prefix) || std::strchr(name, '/') || !dot)
    return { ServeStatus::NotFound,
             "no such path; snapshots are at /snapshot/<id>.jpg and /snapshot/<id>.avif" };
  // The split is at the last dot, so a channel id may contain dots: "yard.2.jpg" asks for channel
  // "yard.2".
  std::string channel_name(name, dot - name);
  ServeSnapshotRequest r;
  // The channel is looked up before the image type, so a request wrong in both is told about the
  // channel.
  if (ServeVerdict v = serve_request_find_channel(catalog, channel_name.c_str(), &r.channel); !v)
    return v;
  if (!std::strcmp(dot, ".avif"))
    r.avif = true;
  else if (std::strcmp(dot, ".jpg"))
    return { ServeStatus::NotFound, "no image type " + quoted(dot + 1) + "; types: jpg, avif" };
  // AVIF sizes have a list of their own on the channel, so one image type may be offered without
  // the other, and the default size may differ between them.
  const std::vector<ServeResolution> &offered
      = r.avif ? r.channel->avif : r.channel->offered(ServeFormat::Jpeg);
  const char *format = r.avif ? "avif" : "jpeg";
  if (offered.empty())
    return { ServeStatus::NotFound,
             "channel " + r.channel->name + " does not offer " + format + " images" };
  r.resolution = offered.front();
  bool seen = false;
  ServeVerdict v = for_each_parameter(query, [&](const std::string &key, const std::string &value) {
    if (key != "resolution")
      return bad("unknown parameter " + quoted(key) + " (known: resolution)");
    // One flag is enough where apply needs a mask, since resolution is the only name that gets
    // this far.
    if (seen)
      return bad("parameter resolution given twice");
    seen = true;
    return pick_resolution(*r.channel, offered, format, value, &r.resolution);
  });
  if (!v)
    return v;
  *out = r;
  return {};
}
