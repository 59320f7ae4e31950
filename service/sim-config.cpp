/* sim-config.cpp: the device description of kelo-sim. */
#include "sim-config.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kelo-dbus.h"
#include "sim-chunks.h"

// Turns a key file, or this embedded text when no path is given, into a SimConfig. sim_config_load
// goes over the groups once, reading device, profiles and inputs and only noting the channels,
// then gives each channel an id and lets read_channel fill it from its input's values and its own
// keys. The read helpers leave a value alone when its key is absent, so defaults are set before
// them. Bad values end in fail, which finds the line through source. A failed load does not touch
// the caller's SimConfig.
const char sim_config_default[] = R"(# kelo-sim's embedded device
[device]
max-streams=16

[input 1]
resolutions=1920x1080;1280x720;960x540;640x360;480x270;320x180
framerate=30

[channel 0]
source=1
[channel 1]
source=1
[channel 2]
source=1
crop=480,270,960,540

[view 0]
source=1
crop=0,0,960,540
[view 1]
source=1
crop=960,540,960,540

[profile default]
resolution=1280x720
framerate=30
buffer-count=4
[profile low]
resolution=640x360
framerate=15
buffer-count=2
)";

namespace {

// One [input N] group. Its first resolution is the largest and, with its frame rate, bounds every
// channel that draws from it.
struct InputDef
{
  std::uint32_t number;
  std::vector<SimResolution> resolutions;
  double framerate;
};

/* The file being read, for errors that name where they are. */
struct Source
{
  std::string name; /* the path, or "the embedded device" */
  std::string text;

  /* The line of @key in [@group], or of the group when @key is NULL; 0
   * when neither is found. */
  unsigned line_of(const char *group, const char *key) const
  {
    // GKeyFile does not tell line numbers, so the text is searched again. A key that is not found
    // gives the line of its group's first header.
    unsigned n = 0, group_line = 0;
    bool inside = false;
    const std::string header = std::string("[") + group + "]";
    for (std::size_t pos = 0; pos <= text.size();) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos)
        end = text.size();
      g_autofree char *line = g_strstrip(g_strndup(text.data() + pos, end - pos));
      n++;
      if (line[0] == '[') {
        inside = header == line;
        if (inside && !group_line)
          group_line = n;
      } else if (inside && key) {
        // A commented-out key does not match, because the # stays part of the name that is
        // compared.
        const char *eq = std::strchr(line, '=');
        if (eq) {
          g_autofree char *k = g_strstrip(g_strndup(line, eq - line));
          if (!std::strcmp(k, key))
            return n;
        }
      }
      pos = end + 1;
    }
    return group_line;
  }
};

const Source *source = nullptr; /* set while sim_config_load runs */

/* "FILE:LINE: [group] key: what", one line. */
bool
fail(GError **error, const char *group, const char *what, const char *key = nullptr)
{
  // In the embedded text a bad rate in [input 1] is reported as "the embedded device:7: [input 1]
  // framerate: ...". When no line is found the number is left out. The result is false, so callers
  // can return it directly.
  unsigned line = source ? source->line_of(group, key) : 0;
  std::string where = source ? source->name : "device";
  if (line)
    where += ":" + std::to_string(line);
  g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "%s: [%s]%s%s: %s",
              where.c_str(), group, key ? " " : "", key ? key : "", what);
  return false;
}

/* Refuses a key that [@group] does not have. */
bool
check_keys(GKeyFile *kf, const char *group, std::initializer_list<const char *> known,
           GError **error)
{
  g_auto(GStrv) keys = g_key_file_get_keys(kf, group, nullptr, nullptr);
  for (char **k = keys; k && *k; k++) {
    bool ok = false;
    for (const char *n : known)
      ok |= !std::strcmp(n, *k);
    // A misspelt key would otherwise be passed over and its default used without a word.
    if (!ok) {
      std::string what = "unknown key; this group has";
      for (const char *n : known)
        what += std::string(" ") + n;
      return fail(error, group, what.c_str(), *k);
    }
  }
  return true;
}

/* @text as a whole number from 0 to @max, with nothing before or after
 * it but blanks the key file left. */
bool
parse_whole(const char *text, std::uint64_t max, std::uint64_t *out)
{
  char *end = nullptr;
  guint64 n = g_ascii_strtoull(text, &end, 10);
  // Anything after the digits refuses the text, so 16k fails. The minus sign needs its own test
  // because the parser negates such a number: -1 would become the largest 64-bit value and pass
  // when max is G_MAXUINT64.
  if (!*text || end == text || *end || n > max || text[0] == '-')
    return false;
  *out = n;
  return true;
}

bool
parse_number(const char *text, std::uint32_t *out)
{
  std::uint64_t v;
  if (!parse_whole(text, G_MAXUINT32, &v))
    return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

/* A whole unsigned number, or an error naming the key. */
bool
read_uint(GKeyFile *kf, const char *group, const char *key, std::uint64_t max, std::uint64_t *out,
          GError **error)
{
  // An absent key is no error and leaves out as it was, which has to hold the default already.
  if (!g_key_file_has_key(kf, group, key, nullptr))
    return true;
  g_autofree char *t = g_key_file_get_string(kf, group, key, nullptr);
  g_autofree char *v = g_strstrip(g_strdup(t ? t : ""));
  if (!parse_whole(v, max, out)) {
    std::string what
        = "'" + std::string(v) + "' is not a whole number up to " + std::to_string(max);
    return fail(error, group, what.c_str(), key);
  }
  return true;
}

/* A number of frames per second above 0. */
bool
read_fps(GKeyFile *kf, const char *group, double *out, GError **error)
{
  if (!g_key_file_has_key(kf, group, "framerate", nullptr))
    return true;
  GError *e = nullptr;
  double f = g_key_file_get_double(kf, group, "framerate", &e);
  // Written as !(f > 0) so that a NaN, which fails every such comparison, is refused as well.
  if (e || !(f > 0) || f > 1000) {
    g_clear_error(&e);
    return fail(error, group, "must be a number of frames per second above 0 and at most 1000",
                "framerate");
  }
  *out = f;
  return true;
}

bool
read_resolutions(GKeyFile *kf, const char *group, std::vector<SimResolution> *out, GError **error)
{
  gsize n = 0;
  g_auto(GStrv) list = g_key_file_get_string_list(kf, group, "resolutions", &n, nullptr);
  if (!list)
    return true;
  // A list in the file replaces the one already there, rather than adding to it.
  out->clear();
  for (gsize i = 0; i < n; i++) {
    SimResolution r;
    g_autofree char *t = g_strstrip(g_strdup(list[i]));
    if (!sim_resolution_parse(t, &r))
      return fail(error, group, "must look like 1920x1080;1280x720", "resolutions");
    out->push_back(r);
  }
  // Later code takes the front of this list without looking, so it must have an entry.
  if (out->empty())
    return fail(error, group, "is empty", "resolutions");
  return true;
}

bool
read_channel(GKeyFile *kf, const char *group, SimChannelKind kind, std::uint32_t number,
             const std::vector<InputDef> &inputs, SimChannel *c, GError **error)
{
  c->kind = kind;
  c->number = number;
  c->source = 1;
  if (!check_keys(kf, group, { "source", "resolutions", "framerate", "crop", "name", "chunks" },
                  error))
    return false;
  if (g_key_file_has_key(kf, group, "chunks", nullptr)) {
    g_autofree char *t = g_key_file_get_string(kf, group, "chunks", nullptr);
    if (!t || !parse_number(t, &c->chunks) || c->chunks < 1 || c->chunks > SIM_MAX_CHUNKS)
      return fail(error, group, "must be a number from 1 to 8", "chunks");
  }
  if (g_key_file_has_key(kf, group, "source", nullptr)) {
    g_autofree char *t = g_key_file_get_string(kf, group, "source", nullptr);
    if (!t || !parse_number(t, &c->source))
      return fail(error, group, "must be an input number", "source");
  }
  if (kind == SimChannelKind::INPUT)
    c->source = number;
  auto in = std::find_if(inputs.begin(), inputs.end(),
                         [&](const InputDef &d) { return d.number == c->source; });
  if (in == inputs.end())
    return fail(error, group, "names no input", "source");
  c->resolutions = in->resolutions;
  c->max_framerate = in->framerate;
  c->framerate = in->framerate;
  if (!read_resolutions(kf, group, &c->resolutions, error))
    return false;
  for (const auto &r : c->resolutions)
    if (r.width > in->resolutions.front().width || r.height > in->resolutions.front().height) {
      std::string what = std::to_string(r.width) + "x" + std::to_string(r.height)
                         + " is larger than input " + std::to_string(in->number) + "'s "
                         + std::to_string(in->resolutions.front().width) + "x"
                         + std::to_string(in->resolutions.front().height);
      return fail(error, group, what.c_str(), "resolutions");
    }
  double f = c->framerate;
  if (!read_fps(kf, group, &f, error))
    return false;
  if (f > c->max_framerate)
    return fail(error, group, "must be at most the input's frame rate", "framerate");
  c->framerate = f;
  /* Without a crop the channel shows its whole input, whatever sizes it
   * offers: its pictures are that, scaled. */
  const SimResolution &full = in->resolutions.front();
  c->crop[0] = c->crop[1] = 0;
  c->crop[2] = full.width;
  c->crop[3] = full.height;
  if (g_key_file_has_key(kf, group, "crop", nullptr)) {
    g_autofree char *text = g_key_file_get_string(kf, group, "crop", nullptr);
    g_auto(GStrv) parts = g_strsplit_set(text ? text : "", ",;", -1);
    if (g_strv_length(parts) != 4)
      return fail(error, group, "must be x,y,width,height", "crop");
    for (int i = 0; i < 4; i++) {
      g_autofree char *t = g_strstrip(g_strdup(parts[i]));
      if (!parse_number(t, &c->crop[i]) || c->crop[i] > 0xFFFF)
        return fail(error, group, "values must lie in 0..65535", "crop");
    }
    const SimResolution &input = in->resolutions.front();
    if (!c->crop[2] || !c->crop[3] || (std::uint64_t)c->crop[0] + c->crop[2] > input.width
        || (std::uint64_t)c->crop[1] + c->crop[3] > input.height) {
      std::string what = "must lie inside input " + std::to_string(in->number) + "'s "
                         + std::to_string(input.width) + "x" + std::to_string(input.height)
                         + " and be at least 1x1";
      return fail(error, group, what.c_str(), "crop");
    }
  }
  g_autofree char *name = g_key_file_get_string(kf, group, "name", nullptr);
  c->name = name ? name : c->path();
  return true;
}

/* A channel's group, read once every input is known. */
struct ChannelGroup
{
  std::string group;
  SimChannelKind kind;
  std::uint32_t number;
};

/* The text of @path, or of the embedded device when @path is NULL. */
bool
read_source(const char *path, Source *src, GError **error)
{
  if (!path) {
    src->name = "the embedded device";
    src->text = sim_config_default;
    return true;
  }
  g_autofree char *text = nullptr;
  GError *e = nullptr;
  if (!g_file_get_contents(path, &text, nullptr, &e)) {
    g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_NOT_FOUND, "%s", e->message);
    g_error_free(e);
    return false;
  }
  src->name = path;
  src->text = text;
  return true;
}

bool
read_device(GKeyFile *kf, const char *g, SimConfig *c, GError **error)
{
  if (!check_keys(kf, g, { "max-streams", "max-buffer-memory", "unknown-keys" }, error))
    return false;
  std::uint64_t n = c->max_streams;
  if (!read_uint(kf, g, "max-streams", 1024, &n, error)
      || !read_uint(kf, g, "max-buffer-memory", G_MAXUINT64, &c->max_buffer_memory, error))
    return false;
  c->max_streams = (std::uint32_t)n;
  if (g_key_file_has_key(kf, g, "unknown-keys", nullptr)) {
    g_autofree char *t = g_key_file_get_string(kf, g, "unknown-keys", nullptr);
    g_autofree char *v = g_strstrip(g_strdup(t ? t : ""));
    if (std::strcmp(v, "refuse") && std::strcmp(v, "warn"))
      return fail(error, g, "must be refuse or warn", "unknown-keys");
    c->allow_unknown_keys = !std::strcmp(v, "warn");
  }
  return true;
}

bool
read_profile(GKeyFile *kf, const char *g, const char *name, SimConfig *c, GError **error)
{
  SimProfile p;
  p.name = name;
  if (!check_keys(kf, g, { "resolution", "framerate", "buffer-count" }, error))
    return false;
  g_autofree char *r = g_key_file_get_string(kf, g, "resolution", nullptr);
  if (r && !sim_resolution_parse(r, &p.resolution))
    return fail(error, g, "must look like 1280x720", "resolution");
  std::uint64_t count = p.buffer_count;
  if (!read_fps(kf, g, &p.framerate, error) || !read_uint(kf, g, "buffer-count", 64, &count, error))
    return false;
  if (!count)
    return fail(error, g, "must be 1 to 64", "buffer-count");
  p.buffer_count = (std::uint32_t)count;
  c->profiles.push_back(std::move(p));
  return true;
}

bool
read_input(GKeyFile *kf, const char *g, std::uint32_t number, std::vector<InputDef> *inputs,
           GError **error)
{
  InputDef d{ number, {}, 30.0 };
  if (!number)
    return fail(error, g, "inputs are numbered from 1");
  d.resolutions = { { 1920, 1080 }, { 1280, 720 }, { 640, 360 }, { 320, 180 } };
  if (!check_keys(kf, g, { "resolutions", "framerate" }, error)
      || !read_resolutions(kf, g, &d.resolutions, error) || !read_fps(kf, g, &d.framerate, error))
    return false;
  for (const auto &r : d.resolutions)
    if (r.width > d.resolutions.front().width || r.height > d.resolutions.front().height)
      return fail(error, g, "the first resolution must be the largest", "resolutions");
  inputs->push_back(std::move(d));
  return true;
}

/* Reads [device], the profiles and the inputs into @c and @inputs, and
 * notes every channel's group in @channels. */
bool
read_groups(GKeyFile *kf, SimConfig *c, std::vector<InputDef> *inputs,
            std::vector<ChannelGroup> *channels, GError **error)
{
  gsize ngroups = 0;
  g_auto(GStrv) groups = g_key_file_get_groups(kf, &ngroups);
  for (gsize i = 0; i < ngroups; i++) {
    const char *g = groups[i];
    char kind[16] = {};
    char rest[64] = {};
    if (!std::strcmp(g, "device")) {
      if (!read_device(kf, g, c, error))
        return false;
      continue;
    }
    if (std::sscanf(g, "%15s %63s", kind, rest) != 2)
      return fail(error, g, "unknown group");
    if (!std::strcmp(kind, "profile")) {
      if (!read_profile(kf, g, rest, c, error))
        return false;
      continue;
    }
    std::uint32_t number = 0;
    if (!parse_number(rest, &number))
      return fail(error, g, "the group name must end in a number");
    if (!std::strcmp(kind, "input")) {
      if (!read_input(kf, g, number, inputs, error))
        return false;
      channels->push_back({ g, SimChannelKind::INPUT, number });
    } else if (!std::strcmp(kind, "channel"))
      channels->push_back({ g, SimChannelKind::PLAIN, number });
    else if (!std::strcmp(kind, "view"))
      channels->push_back({ g, SimChannelKind::VIEW, number });
    else if (!std::strcmp(kind, "warp"))
      channels->push_back({ g, SimChannelKind::WARP, number });
    else
      return fail(error, g, "unknown group");
  }
  if (inputs->empty())
    return fail(error, "device", "the device needs at least one [input N]");
  return true;
}

/* Reads the channels into @c with their ids. Plain channels keep their
 * numbers as device-wide ids; views, warps and inputs follow them, so
 * every channel has a record of its own in the channel table. */
bool
read_channels(GKeyFile *kf, const std::vector<ChannelGroup> &channels,
              const std::vector<InputDef> &inputs, SimConfig *c, GError **error)
{
  const SimChannelKind order[] = { SimChannelKind::PLAIN, SimChannelKind::VIEW,
                                   SimChannelKind::WARP, SimChannelKind::INPUT };
  std::uint32_t next_id = 0;
  for (const auto &p : channels)
    if (p.kind == SimChannelKind::PLAIN)
      next_id = std::max(next_id, p.number + 1);
  for (SimChannelKind kind : order) {
    std::vector<const ChannelGroup *> of_kind;
    for (const auto &p : channels)
      if (p.kind == kind)
        of_kind.push_back(&p);
    std::sort(of_kind.begin(), of_kind.end(),
              [](const ChannelGroup *a, const ChannelGroup *b) { return a->number < b->number; });
    for (const ChannelGroup *p : of_kind) {
      SimChannel ch;
      if (!read_channel(kf, p->group.c_str(), kind, p->number, inputs, &ch, error))
        return false;
      ch.id = kind == SimChannelKind::PLAIN ? p->number : next_id++;
      for (const auto &o : c->channels)
        if (o.id == ch.id || o.path() == ch.path())
          return fail(error, p->group.c_str(), "channel defined twice");
      c->channels.push_back(std::move(ch));
    }
  }
  if (c->channels.size() > 32)
    return fail(error, "device", "at most 32 channels");
  for (const auto &ch : c->channels)
    if (ch.id > 31)
      return fail(error, "device", "channel numbers must stay below 32");
  return true;
}

} // namespace

// A plain channel adds only its number to the prefix, the others their kind as well, so channel 0
// and view 0 do not collide.
std::string
SimChannel::path() const
{
  std::string p = KELO_BUS_CHANNEL_PATH_PREFIX;
  if (kind != SimChannelKind::PLAIN)
    p += kind_name();
  return p + std::to_string(number);
}

const char *
SimChannel::kind_name() const
{
  switch (kind) {
    case SimChannelKind::VIEW:
      return "view";
    case SimChannelKind::WARP:
      return "warp";
    case SimChannelKind::INPUT:
      return "input";
    default:
      return "channel";
  }
}

std::uint32_t
SimConfig::count(SimChannelKind kind) const
{
  return static_cast<std::uint32_t>(std::count_if(
      channels.begin(), channels.end(), [&](const SimChannel &c) { return c.kind == kind; }));
}

// The pointer leads into channels and is valid only until that vector changes; it is null when no
// channel has the id.
const SimChannel *
SimConfig::by_id(std::uint32_t id) const
{
  for (const auto &c : channels)
    if (c.id == id)
      return &c;
  return nullptr;
}

// Several channels can share an input and the first in the vector is taken. Loading puts plain
// channels first, by number, so input 1 of the embedded device gives channel 0; the input's own
// channel is found only when no other uses it.
const SimChannel *
SimConfig::by_input(std::uint32_t input) const
{
  for (const auto &c : channels)
    if (c.source == input)
      return &c;
  return nullptr;
}

bool
sim_resolution_parse(const char *text, SimResolution *out)
{
  unsigned w = 0, h = 0;
  char tail = 0;
  // The %c catches anything after the height: 1280x720 converts two items, 1280x720p three and is
  // refused. Sides must lie in 1..65535, and out is left alone on failure.
  if (std::sscanf(text, "%ux%u%c", &w, &h, &tail) != 2 || !w || !h || w > 0xFFFF || h > 0xFFFF)
    return false;
  *out = { w, h };
  return true;
}

bool
sim_config_load(const char *path, SimConfig *config, GError **error)
{
  Source src;
  if (!read_source(path, &src, error))
    return false;
  g_autoptr(GKeyFile) kf = g_key_file_new();
  GError *e = nullptr;
  if (!g_key_file_load_from_data(kf, src.text.c_str(), src.text.size(), G_KEY_FILE_NONE, &e)) {
    g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, "%s: %s", src.name.c_str(),
                e->message);
    g_error_free(e);
    return false;
  }
  struct Scope
  {
    explicit Scope(const Source *s) { source = s; }
    ~Scope() { source = nullptr; }
  } scope(&src);

  SimConfig c;
  std::vector<InputDef> inputs;
  std::vector<ChannelGroup> channels;
  if (!read_groups(kf, &c, &inputs, &channels, error)
      || !read_channels(kf, channels, inputs, &c, error))
    return false;
  c.input_count = static_cast<std::uint32_t>(inputs.size());
  if (c.profiles.empty())
    c.profiles.push_back(SimProfile{ "default" });
  *config = std::move(c);
  return true;
}
