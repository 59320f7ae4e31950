/* kelo-settings.cpp: the settings-key table and its checks. */
#include "kelo-settings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

namespace kelo_settings {

namespace {

constexpr std::uint32_t NONE = 0xFFFFFFFF;
// Ranges are kept as doubles for all numeric types. A double holds every 32-bit integer exactly,
// so comparing against these bounds loses nothing.
constexpr double U32_MAX = 4294967295.0;

/* The enumerations' values; NONE (all bits set) stands for "not given". */
constexpr std::uint32_t formats[] = { 0, 1, 2, 3, 6, 7, 8, 9, 10, 11, NONE };
// The table's keys hold spans over these arrays, not copies, so the arrays need static storage for
// as long as the table lives.
constexpr std::uint32_t strategies[] = { 0, 2, 3, 4 };
constexpr std::uint32_t rc_modes[] = { 0, 1, 2, 3, NONE };
constexpr std::uint32_t rc_priorities[] = { 0, 1, 2, 3, NONE };
constexpr std::uint32_t h264_profiles[] = { 0, 1, 2, NONE };
constexpr std::uint32_t two_profiles[] = { 0, 1, NONE };
constexpr std::uint32_t rotations[] = { 0, 90, 180, 270 };
constexpr const char *subformats[] = { "NV12", "Y800" };
constexpr const char *fits[] = { "scale" };

/* The formats' numbers and names, as the enumeration has them. */
constexpr struct
{
  std::uint32_t number;
  const char *name;
} format_names[] = {
  { 0, "H.264" }, { 1, "H.265" }, { 2, "JPEG" },       { 3, "YUV" },  { 6, "raw sensor data" },
  { 7, "RGBA" },  { 8, "RGB" },   { 9, "planar RGB" }, { 10, "AV1" }, { 11, "AVIF" },
};

// Turns a format number into its bit in Key::formats. The number must be below 32, since a larger
// shift is undefined; validate_format() checks this before it calls.
constexpr std::uint32_t
of(std::uint32_t format)
{
  return 1u << format;
}

// No bits set means no restriction. The value is free for this because format 0 already has a bit
// of its own, of(0) = 1.
constexpr std::uint32_t ALL = 0;
constexpr std::uint32_t H264 = of(0), H265 = of(1), JPEG = of(2), YUV = of(3), AV1 = of(10),
                        AVIF = of(11);
// RAW is 8 + 128 + 256 + 512 = 904. Format 6 is in neither RAW nor ENCODED, so keys limited to
// either group refuse it.
constexpr std::uint32_t RAW = YUV | of(7) | of(8) | of(9);
constexpr std::uint32_t ENCODED = H264 | H265 | JPEG | AV1 | AVIF;
constexpr std::uint32_t VIDEO = H264 | H265 | AV1;

constexpr const char *intent_bits[]
    = { "control 0x1", "monitor 0x2", "consume 0x4", "produce 0x8", "read events 0x10" };
constexpr const char *access_bits[]
    = { "CPU read 0x1", "device read 0x2", "CPU write 0x100", "device write 0x200" };
constexpr const char *timestamp_bits[]
    = { "UTC 0x1", "marlo 0x2", "differences 0x4", "capture 0x8", "server 0x10", "client 0x20" };

/* "0 H.264, 1 H.265, ...": what "format" takes, in words. */
const char *
format_meaning()
{
  // Key::meaning is a bare pointer, so the text must outlive the table; the static string is built
  // once and kept. Number 0 doubles as the test for the first entry, which takes a space instead
  // of a comma, so format 0 has to stay first in format_names.
  static const std::string text = [] {
    std::string t = "The format:";
    for (const auto &f : format_names)
      t += std::string(f.number ? ", " : " ") + std::to_string(f.number) + " " + f.name;
    return t + ".";
  }();
  return text.c_str();
}

// This and the helpers below fill Key by position: the empty braces and zeros are the value list,
// flag mask and words that this kind of key lacks, and a field added to Key shifts them all. The
// closing NAN says that the default is known only as text; defaults_to() replaces it.
Key
number(const char *name, Type type, unsigned use, const char *def, double min, double max,
       std::uint32_t formats_, const char *meaning)
{
  return Key{ name, type, use, def, min, max, {}, 0, {}, formats_, meaning, NAN };
}

// The range spans all of uint32 but plays no part, because validate() and accepts() look at a
// non-empty value list first.
Key
one_of(const char *name, unsigned use, const char *def, std::span<const std::uint32_t> values,
       std::uint32_t formats_, const char *meaning)
{
  return Key{ name, Type::UINT32, use, def, 0, U32_MAX, values, 0, {}, formats_, meaning, NAN };
}

// @bits only describes the flags for messages and the page; @mask alone decides what is accepted,
// so the two must be kept in step by hand. A mask of 0 would turn the key into a plain range.
Key
flags(const char *name, unsigned use, const char *def, std::uint32_t mask,
      std::span<const char *const> bits, const char *meaning)
{
  return Key{ name, Type::UINT32, use, def, 0, U32_MAX, {}, mask, bits, ALL, meaning, NAN };
}

// Empty @words means that any string is accepted.
Key
text(const char *name, unsigned use, const char *def, std::span<const char *const> words,
     std::uint32_t formats_, const char *meaning)
{
  return Key{ name, Type::STRING, use, def, 0, 0, {}, 0, words, formats_, meaning, NAN };
}

Key
boolean(const char *name, unsigned use, const char *def, std::uint32_t formats_,
        const char *meaning)
{
  return Key{ name, Type::BOOLEAN, use, def, 0, 0, {}, 0, {}, formats_, meaning, NAN };
}

/* @key with the number the service defaults to; its def then only names
 * that number, and the page shows both. */
Key
defaults_to(double number, Key key)
{
  key.number = number;
  return key;
}

// Most stream keys also apply to snapshots, which find() and the page handle through the two bits.
constexpr unsigned S = STREAM | SNAPSHOT;

// Built on first use and not changed afterwards, so pointers from find() and spans from keys()
// stay valid. Entry order matters: it is the order of the page, and the first match wins in find()
// and in ties of suggest(). A name may occur more than once if the uses differ, as "format" does
// for streams and for resolution queries. Limits that depend on another key or on the channel,
// such as 51 for "qp" with H.264, stand only in the meaning text; the range here covers the widest
// case.
const std::vector<Key> &
table()
{
  static const std::vector<Key> t = {
    /* What the library writes into every stream request. */
    text("identity", S | RESOLUTIONS, "the program's name", {}, ALL,
         "The name of the requesting program; the library adds it."),
    flags("intent", S, "5 (control and consume)", 0x1F, intent_bits,
          "What the stream is for; the library adds control."),
    number("attach.id", Type::UINT32, STREAM, "—", 0, U32_MAX, ALL,
           "The stream to attach to; the library writes it when attaching."),
    Key{ "meta.provider",
         Type::ANY,
         STREAM,
         "absent",
         0,
         0,
         {},
         0,
         {},
         ALL,
         "Present: the stream is global and its client reads its events itself.",
         NAN },
    boolean("privacy", STREAM, "true", ALL, "Whether the privacy mask applies to the images."),
    boolean("sharable", STREAM, "true", ALL,
            "Whether other clients may attach; the library clears it when a device writes the "
            "buffers."),
    flags("buffer.access", S, "0x1, 0x303 for \"analytics\"", 0x303, access_bits,
          "Who touches the buffers."),
    defaults_to(
        4,
        one_of("buffer.strategy", S, "infinite", strategies, ALL,
               "How buffers return: 0 none, 2 external (the application brings them), 3 explicit "
               "(released by request), 4 infinite (sent back on the data socket).")),
    defaults_to(4, number("buffer.count", Type::UINT32, S, "1 for a snapshot", 1, 64, ALL,
                          "How many buffers the stream's pool holds.")),
    number("socket.timeout_ms", Type::INT32, S, "5000", 0, 2147483647, ALL,
           "How long the library waits for each reply, in milliseconds; read by the library."),
    boolean("socket.blocking", S, "true", ALL,
            "Whether reading a frame waits for one; read by the library."),
    text("profile", S, "absent", {}, ALL,
         "The stream profile the settings came from (kelo_channel_get_stream_profile)."),
    /* What the image is. */
    one_of("format", S, "3 (YUV)", formats, ALL, format_meaning()),
    text("subformat", S, "\"NV12\"", subformats, YUV, "The YUV layout."),
    number("channel", Type::UINT32, S, "the first channel", 0, 31, ALL,
           "The channel the stream shows."),
    number("input", Type::UINT32, S, "the first channel's input", 1, 255, ALL,
           "The input whose first channel the stream shows, when no channel is named."),
    Key{ "resolution",
         Type::PAIR,
         S,
         "the channel's largest",
         1,
         65535,
         {},
         0,
         {},
         ALL,
         "Width and height; at most the channel's largest resolution.",
         NAN },
    number("width", Type::UINT32, S, "the channel's largest", 1, 65535, ALL,
           "The width, when no resolution is given."),
    number("height", Type::UINT32, S, "the channel's largest", 1, 65535, ALL,
           "The height, when no resolution is given."),
    number("framerate", Type::DOUBLE, S, "the channel's", 0, 1000, ALL,
           "Frames per second, at most the channel's; 0 sends a frame whenever a buffer is "
           "free."),
    boolean("framerate.auto", S, "false", RAW,
            "Whether the library measures the frame rate from arrivals; never for encoded "
            "formats."),
    text("image.fit", S, "\"scale\"", fits, RAW, "How the channel's image fits the resolution."),
    flags("timestamp.type", S, "0 (none)", 0x3F, timestamp_bits,
          "Which time stamps a frame carries; differences are client minus server (52) and "
          "client minus capture (44)."),
    defaults_to(32, number("data.switch_interval", Type::UINT32, S, "", 0, U32_MAX, ALL,
                           "Frames between switches of the data socket, for streams with two "
                           "(0: never).")),
    boolean("frame.extra_info", S, "false", ALL,
            "Whether each frame carries extra information (sequence number, capture time)."),
    boolean("snapshot", S, "false; true for a snapshot", ALL,
            "Whether the stream sends one frame per start."),
    boolean("frame.chunks", SNAPSHOT, "false", ENCODED,
            "Whether the snapshot maps the frame chunk by chunk; read by the library."),
    /* The encoders. */
    number("gop.length", Type::UINT32, S, "the frame rate, one key frame a second", 0, U32_MAX - 1,
           VIDEO, "Frames from one key frame to the next."),
    number("bitrate", Type::UINT32, S, "by resolution and frame rate", 1, 1e9, VIDEO,
           "The bit rate in bits per second; without a mode it asks for constant bit rate."),
    defaults_to(3,
                one_of("rate.control.mode", S,
                       "ABR; CBR when a bit rate is given, VBR when only a QP is", rc_modes, VIDEO,
                       "0 CBR, 1 VBR, 2 MBR, 3 ABR; fixed once the stream runs, except that "
                       "a QP set on a CBR or ABR stream makes it MBR (a bit rate set on a VBR "
                       "stream has no effect).")),
    defaults_to(3, one_of("rate.control.priority", S, "bit rate", rc_priorities, VIDEO,
                          "What rate control keeps first: 0 frame rate, 1 quality, 2 full frame "
                          "rate, 3 bit rate; under 1 and 3 a picture is left out when even the "
                          "coarsest quantiser would overrun the rate. Fixed once the stream "
                          "runs.")),
    number("qp", Type::UINT32, S, "28, 32 for AV1", 0, 63, VIDEO,
           "The quantiser of VBR and the finest of MBR, unused by CBR and ABR: at most 51 for "
           "H.264 and H.265, 63 for AV1."),
    defaults_to(2, one_of("h264.profile", S, "High", h264_profiles, H264,
                          "0 Baseline, 1 Main, 2 High; fixed once the stream runs.")),
    defaults_to(0, one_of("h265.profile", S, "Main", two_profiles, H265,
                          "0 Main, 1 Main 10; fixed once the stream runs.")),
    defaults_to(0, one_of("av1.profile", S, "Main", two_profiles, AV1,
                          "0 Main, 1 Main 10; fixed once the stream runs.")),
    number("quality", Type::UINT32, S, "85 for JPEG, 60 for AVIF", 1, 100, JPEG | AVIF,
           "Image quality, 100 the best; fixed once the stream runs."),
    /* A channel's settings. */
    number("framerate", Type::DOUBLE, CHANNEL, "the input's", 0, 1000, ALL,
           "The channel's frame rate, above 0 and at most its input's."),
    Key{ "crop",
         Type::QUAD,
         CHANNEL,
         "the whole image",
         0,
         65535,
         {},
         0,
         {},
         ALL,
         "x, y, width and height of the part of the input the channel shows; width and height "
         "at least 1, inside the input's largest resolution.",
         NAN },
    one_of("rotation", CHANNEL, "0", rotations, ALL,
           "Rotation of the pictures in degrees, clockwise; the crop fills the turned picture."),
    boolean("mirror", CHANNEL, "false", ALL,
            "Whether the pictures are mirrored left to right, after the rotation."),
    /* The filter of a resolution query. */
    one_of("format", RESOLUTIONS, "any", formats, ALL, "Only resolutions this format can have."),
    text("subformat", RESOLUTIONS, "any", subformats, YUV,
         "Only resolutions this layout can have."),
    number("min.width", Type::UINT32, RESOLUTIONS, "0", 0, 65535, ALL, "The smallest width."),
    number("min.height", Type::UINT32, RESOLUTIONS, "0", 0, 65535, ALL, "The smallest height."),
    number("max.width", Type::UINT32, RESOLUTIONS, "any", 0, 65535, ALL, "The largest width."),
    number("max.height", Type::UINT32, RESOLUTIONS, "any", 0, 65535, ALL, "The largest height."),
    text("aspect.ratio", RESOLUTIONS, "any", {}, ALL,
         "Only resolutions of this shape, as \"16:9\"."),
  };
  return t;
}

const char *
type_word(Type t)
{
  switch (t) {
    case Type::BOOLEAN:
      return "boolean";
    case Type::UINT32:
      return "uint32";
    case Type::INT32:
      return "int32";
    case Type::DOUBLE:
      return "double";
    case Type::STRING:
      return "string";
    case Type::PAIR:
      return "pair of uint32";
    case Type::QUAD:
      return "quad of uint32";
    default:
      return "any value";
  }
}

// Fifteen significant digits print every 32-bit integer in full, 4294967295 and not 4.29497e+09,
// while 0.1 stays 0.1. The GLib formatter always writes a decimal point, whatever the locale, so
// messages and the page do not vary.
std::string
number_text(double v)
{
  char buf[48];
  g_ascii_formatd(buf, sizeof buf, "%.15g", v);
  return buf;
}

std::string
hex(std::uint32_t v)
{
  char buf[16];
  g_snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

/* The unsigned elements of a pair or quad value, or FALSE. */
bool
elements(GVariant *v, gsize n, std::vector<std::uint32_t> *out)
{
  const char *t = g_variant_get_type_string(v);
  bool array = !std::strcmp(t, "au");
  bool tuple = std::string(t) == (n == 2 ? "(uu)" : "(uuuu)");
  if ((!array && !tuple) || g_variant_n_children(v) != n)
    return false;
  for (gsize i = 0; i < n; i++) {
    // Each child comes with a reference of its own, released at the end of the round.
    g_autoptr(GVariant) c = g_variant_get_child_value(v, i);
    out->push_back(g_variant_get_uint32(c));
  }
  return true;
}

// Edit distance: the fewest single-character insertions, deletions and replacements that turn @a
// into @b. One row of the usual table is kept and overwritten for each character of @a. Swapped
// neighbours count as two edits: "wdith" is 2 away from "width".
std::size_t
distance(std::string_view a, std::string_view b)
{
  std::vector<std::size_t> row(b.size() + 1);
  // Turning an empty @a into the first j characters of @b takes j insertions.
  for (std::size_t j = 0; j <= b.size(); j++)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); i++) {
    // The cell up and to the left is overwritten before it is needed, so its old value is carried
    // along in diag.
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); j++) {
      std::size_t up = row[j];
      // On the right, row[j] is still the previous row's cell, a deletion, and row[j - 1] is
      // already this row's, an insertion; diag plus 0 or 1 keeps or replaces the character.
      row[j] = std::min({ row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1]) });
      diag = up;
    }
  }
  return row[b.size()];
}

// Names each use whose bit is set: STREAM | SNAPSHOT gives "stream, snapshot".
std::string
uses_text(unsigned use)
{
  std::string s;
  const std::pair<unsigned, const char *> names[] = { { STREAM, "stream" },
                                                      { SNAPSHOT, "snapshot" },
                                                      { CHANNEL, "channel" },
                                                      { RESOLUTIONS, "resolutions" } };
  for (const auto &[bit, name] : names)
    if (use & bit)
      s += std::string(s.empty() ? "" : ", ") + name;
  return s;
}

} // namespace

std::span<const Key>
keys()
{
  return table();
}

// An entry matches when it shares at least one bit with @use. If @use has several bits and a name
// has several entries, the earlier one in the table is returned, so callers that mean one kind of
// map should pass only its bit. NULL when nothing matches.
const Key *
find(std::string_view name, unsigned use)
{
  for (const Key &k : table())
    if ((k.use & use) && name == k.name)
      return &k;
  return nullptr;
}

// For keys wrapped in defaults_to() only. Asking for another key is a programming error and ends
// the process: g_error() does not return, which is why k can be used below without a further
// check.
std::uint32_t
default_u32(std::string_view name, unsigned use)
{
  const Key *k = find(name, use);
  // A string_view need not end in a zero byte, so the length is passed along with the pointer.
  if (!k || std::isnan(k->number))
    g_error("settings key '%.*s' has no number as its default", static_cast<int>(name.size()),
            name.data());
  return static_cast<std::uint32_t>(k->number);
}

// The text after "accepts a" in refusals and the type column of the page, so both say the same.
// The cases must follow the order of tests in validate(): value list, then mask, then range.
// Examples: "uint32, one of 0, 2, 3, 4" for buffer.strategy and "uint32 from 1 to 64" for
// buffer.count.
std::string
accepts(const Key &k)
{
  std::string s = type_word(k.type);
  switch (k.type) {
    case Type::UINT32:
      if (!k.values.empty()) {
        s += ", one of ";
        for (std::size_t i = 0; i < k.values.size(); i++)
          s += (i ? ", " : "")
               + (k.values[i] == NONE ? std::string("0xFFFFFFFF (none)")
                                      : number_text(k.values[i]));
      } else if (k.mask) {
        s += ", flags within " + hex(k.mask);
        for (std::size_t i = 0; i < k.words.size(); i++)
          s += std::string(i ? ", " : ": ") + k.words[i];
      } else
        s += " from " + number_text(k.min) + " to " + number_text(k.max);
      break;
    case Type::INT32:
    case Type::DOUBLE:
      s += " from " + number_text(k.min) + " to " + number_text(k.max);
      break;
    case Type::PAIR:
    case Type::QUAD:
      s += ", each from " + number_text(k.min) + " to " + number_text(k.max);
      break;
    case Type::STRING:
      if (!k.words.empty()) {
        s += ", one of";
        for (std::size_t i = 0; i < k.words.size(); i++)
          s += std::string(i ? ", \"" : " \"") + k.words[i] + "\"";
      }
      break;
    default:
      break;
  }
  return s;
}

// NULL for a number without a name, such as 4 or 5; callers have to handle it.
const char *
format_name(std::uint32_t format)
{
  for (const auto &f : format_names)
    if (f.number == format)
      return f.name;
  return nullptr;
}

// Lists the formats in the order of format_names, with "and" before the last: VIDEO gives "H.264,
// H.265 and AV1". A bit without a name there is left out.
std::string
formats_text(std::uint32_t mask)
{
  if (mask == ALL)
    return "all";
  std::vector<const char *> names;
  for (const auto &f : format_names)
    if (mask & of(f.number))
      names.push_back(f.name);
  std::string s;
  for (std::size_t i = 0; i < names.size(); i++)
    s += std::string(i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return s;
}

// A separate step, because validate() and validate_map() do not look at Key::formats; a caller
// that knows the stream's format has to ask here. For "quality" with format 0 the reason reads
// "'quality' is a setting of JPEG and AVIF, not of H.264".
bool
validate_format(const Key &k, std::uint32_t format, std::string *why)
{
  // The test for 32 must come before of(), and it also turns away NONE for keys limited to some
  // formats.
  if (k.formats == ALL || (format < 32 && (k.formats & of(format))))
    return true;
  const char *name = format_name(format);
  *why = std::string("'") + k.name + "' is a setting of " + formats_text(k.formats) + ", not of "
         + (name ? name : "format " + std::to_string(format));
  return false;
}

// Names the type that was received, in the words of type_word() where they overlap. Containers and
// other types show their type string in quotes, such as 'au'.
std::string
type_name(GVariant *v)
{
  switch (g_variant_classify(v)) {
    case G_VARIANT_CLASS_BOOLEAN:
      return "boolean";
    case G_VARIANT_CLASS_BYTE:
      return "byte";
    case G_VARIANT_CLASS_INT16:
      return "int16";
    case G_VARIANT_CLASS_UINT16:
      return "uint16";
    case G_VARIANT_CLASS_INT32:
      return "int32";
    case G_VARIANT_CLASS_UINT32:
      return "uint32";
    case G_VARIANT_CLASS_INT64:
      return "int64";
    case G_VARIANT_CLASS_UINT64:
      return "uint64";
    case G_VARIANT_CLASS_DOUBLE:
      return "double";
    case G_VARIANT_CLASS_STRING:
      return "string";
    default:
      return std::string("'") + g_variant_get_type_string(v) + "'";
  }
}

// Checks one value by itself: first its type, then its value. @why is written only on refusal and
// must not be NULL then.
bool
validate(const Key &k, GVariant *v, std::string *why)
{
  // Always returns false, so the checks below can end in "|| refuse(...)". A buffer.count of 65
  // gives "'buffer.count' accepts a uint32 from 1 to 64, not 65".
  auto refuse = [&](const std::string &got) {
    *why = std::string("'") + k.name + "' accepts a " + accepts(k) + ", not " + got;
    return false;
  };
  auto in_range = [&](double x) { return x >= k.min && x <= k.max; };
  switch (k.type) {
    case Type::ANY:
      return true;
    case Type::BOOLEAN:
      return g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) || refuse(type_name(v));
    case Type::STRING: {
      if (!g_variant_is_of_type(v, G_VARIANT_TYPE_STRING))
        return refuse(type_name(v));
      const char *s = g_variant_get_string(v, nullptr);
      // The comparison is exact, including case: "nv12" is refused where "NV12" is listed.
      if (k.words.empty() || std::find_if(k.words.begin(), k.words.end(), [&](const char *w) {
                               return !std::strcmp(w, s);
                             }) != k.words.end())
        return true;
      return refuse(std::string("\"") + s + "\"");
    }
    case Type::DOUBLE: {
      if (!g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE))
        return refuse(type_name(v));
      double d = g_variant_get_double(v);
      // NaN and the infinities are refused here whatever the range.
      return (std::isfinite(d) && in_range(d)) || refuse(number_text(d));
    }
    case Type::INT32: {
      if (!g_variant_is_of_type(v, G_VARIANT_TYPE_INT32))
        return refuse(type_name(v));
      double d = g_variant_get_int32(v);
      return in_range(d) || refuse(number_text(d));
    }
    case Type::UINT32: {
      std::uint32_t n;
      // A uint16 is widened and then held to the same rules; an int32 is refused even when its
      // value would fit.
      if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32))
        n = g_variant_get_uint32(v);
      else if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT16))
        n = g_variant_get_uint16(v);
      else
        return refuse(type_name(v));
      if (!k.values.empty())
        return std::find(k.values.begin(), k.values.end(), n) != k.values.end()
               || refuse(number_text(n));
      // Any combination of bits within the mask passes, 0 included. With mask 0x1F, 0x20 leaves a
      // bit over and is refused.
      if (k.mask)
        return !(n & ~k.mask) || refuse(hex(n));
      return in_range(n) || refuse(number_text(n));
    }
    case Type::PAIR:
    case Type::QUAD: {
      std::vector<std::uint32_t> e;
      if (!elements(v, k.type == Type::PAIR ? 2 : 4, &e))
        return refuse(type_name(v));
      // One element out of range refuses the whole value, and the message shows all of it: a
      // resolution of (0, 480) is printed as "(0, 480)", not just the 0.
      for (std::uint32_t x : e)
        if (!in_range(x)) {
          g_autofree char *shown = g_variant_print(v, FALSE);
          return refuse(shown);
        }
      return true;
    }
  }
  return true;
}

// Only keys that fit @use are offered. The comparison with best_d is strict, so of several equally
// close names the first in the table is kept; NULL when none is within two edits.
const char *
suggest(std::string_view name, unsigned use)
{
  const char *best = nullptr;
  std::size_t best_d = 3; /* further than two edits is no misspelling */
  for (const Key &k : table()) {
    if (!(k.use & use))
      continue;
    std::size_t d = distance(name, k.name);
    if (d < best_d) {
      best_d = d;
      best = k.name;
    }
  }
  return best;
}

// Checks an "a{sv}" entry by entry and stops at the first failure. With @unknown given, unknown
// keys are collected there and do not fail the map; without it the first one does. Names collected
// before a later failure stay in @unknown.
bool
validate_map(GVariant *dict, unsigned use, std::vector<std::string> *unknown, std::string *why)
{
  GVariantIter it;
  const char *name;
  GVariant *boxed;
  g_variant_iter_init(&it, dict);
  // The "&" borrows the name from @dict, so it must not be freed. The value is a new reference,
  // and handing it to an autoptr at once releases it on every way out of the round, continue and
  // return included.
  while (g_variant_iter_next(&it, "{&sv}", &name, &boxed)) {
    g_autoptr(GVariant) value = boxed;
    const Key *k = find(name, use);
    if (!k) {
      if (unknown) {
        unknown->push_back(name);
        continue;
      }
      *why = std::string("Unknown key '") + name + "'";
      // "wdith" in a stream map is answered with "did you mean 'width'?"; a name close to nothing
      // gets the kinds of keys and the reference instead.
      if (const char *s = suggest(name, use))
        *why += std::string(" (did you mean '") + s + "'?)";
      else
        *why += " (" + uses_text(use)
                + " keys: see the settings-key reference, " KELO_SETTINGS_PAGE ")";
      return false;
    }
    if (!validate(*k, value, why))
      return false;
  }
  return true;
}

std::string
reference_page()
{
  std::ostringstream o;
  o << "Title: Settings keys\n\n"
       "# Settings keys\n\n"
       "Every key that the video service understands in a settings map, with its type, "
       "default, range and meaning, and the formats that use it. The stand-in service "
       "`kelo-sim` refuses any other key, a value of another type and a value outside its "
       "range, naming the key and what it accepts. This page is printed from the same table "
       "that `kelo-sim` checks against.\n\n"
       "Types are those of the map's setters: `uint32` is `kelo_map_set_uint32` "
       "(`kelo_map_set_uint16` is widened), a pair is `kelo_map_set_pair32u`, a quad "
       "`kelo_map_set_quad32u`. Enumerations are stored as `uint32`; 0xFFFFFFFF stands for "
       "\"none given\".\n";
  const std::pair<unsigned, const char *> sections[] = {
    { STREAM, "Streams: `kelo_stream_new` and `kelo_stream_attach`, and stream settings" },
    { SNAPSHOT, "Snapshots: `kelo_stream_snapshot`, on top of the stream keys" },
    { CHANNEL, "Channels: `kelo_channel_set_settings` and `kelo_channel_set_framerate`" },
    { RESOLUTIONS, "Resolution filters: `kelo_channel_get_resolutions`" },
  };
  // Each section filters the whole table, so a key with several uses, such as "identity", is
  // printed in each section it belongs to.
  for (const auto &[use, title] : sections) {
    o << "\n## " << title << "\n\n"
      << "| Key | Type and range | Default | Formats | Meaning |\n"
      << "|---|---|---|---|---|\n";
    for (const Key &k : table()) {
      // Snapshot keys that are also stream keys were printed in the stream section, which leaves
      // "frame.chunks" for this one.
      if (!(k.use & use) || (use == SNAPSHOT && (k.use & STREAM)))
        continue;
      std::string def = k.def;
      // The number comes first and the text follows in brackets: 4 with "infinite" becomes "4
      // (infinite)", while data.switch_interval, whose text is empty, shows just "32".
      if (!std::isnan(k.number))
        def = number_text(k.number) + (def.empty() ? "" : " (" + def + ")");
      o << "| \"" << k.name << "\" | " << accepts(k) << " | " << def << " | "
        << formats_text(k.formats) << " | " << k.meaning << " |\n";
    }
  }
  return o.str();
}

} // namespace kelo_settings
