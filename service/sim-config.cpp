/* sim-config.cpp: the device description of kelo-sim. */
#include "sim-config.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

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

struct InputDef
{
  std::uint32_t number;
  std::vector<SimResolution> resolutions;
  double framerate;
};

bool
fail(GError **error, const char *group, const char *what)
{
  g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "[%s]: %s", group, what);
  return false;
}

bool
parse_number(const char *text, std::uint32_t *out)
{
  char *end = nullptr;
  guint64 v = g_ascii_strtoull(text, &end, 10);
  if (end == text || *end || v > G_MAXUINT32)
    return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

bool
read_resolutions(GKeyFile *kf, const char *group, std::vector<SimResolution> *out, GError **error)
{
  gsize n = 0;
  g_auto(GStrv) list = g_key_file_get_string_list(kf, group, "resolutions", &n, nullptr);
  if (!list)
    return true;
  out->clear();
  for (gsize i = 0; i < n; i++) {
    SimResolution r;
    g_autofree char *t = g_strstrip(g_strdup(list[i]));
    if (!sim_resolution_parse(t, &r))
      return fail(error, group, "resolutions must look like 1920x1080;1280x720");
    out->push_back(r);
  }
  if (out->empty())
    return fail(error, group, "resolutions is empty");
  return true;
}

bool
read_channel(GKeyFile *kf, const char *group, SimChannelKind kind, std::uint32_t number,
             const std::vector<InputDef> &inputs, SimChannel *c, GError **error)
{
  c->kind = kind;
  c->number = number;
  c->source = 1;
  if (g_key_file_has_key(kf, group, "source", nullptr)) {
    g_autofree char *t = g_key_file_get_string(kf, group, "source", nullptr);
    if (!t || !parse_number(t, &c->source))
      return fail(error, group, "source must be an input number");
  }
  if (kind == SimChannelKind::INPUT)
    c->source = number;
  auto in = std::find_if(inputs.begin(), inputs.end(),
                         [&](const InputDef &d) { return d.number == c->source; });
  if (in == inputs.end())
    return fail(error, group, "source names no input");
  c->resolutions = in->resolutions;
  c->max_framerate = in->framerate;
  c->framerate = in->framerate;
  if (!read_resolutions(kf, group, &c->resolutions, error))
    return false;
  if (g_key_file_has_key(kf, group, "framerate", nullptr)) {
    GError *e = nullptr;
    double f = g_key_file_get_double(kf, group, "framerate", &e);
    if (e || f <= 0 || f > c->max_framerate) {
      g_clear_error(&e);
      return fail(error, group, "framerate must be above 0 and at most the input's");
    }
    c->framerate = f;
  }
  const SimResolution &full = c->resolutions.front();
  c->crop[0] = c->crop[1] = 0;
  c->crop[2] = full.width;
  c->crop[3] = full.height;
  if (g_key_file_has_key(kf, group, "crop", nullptr)) {
    g_autofree char *text = g_key_file_get_string(kf, group, "crop", nullptr);
    g_auto(GStrv) parts = g_strsplit_set(text ? text : "", ",;", -1);
    if (g_strv_length(parts) != 4)
      return fail(error, group, "crop must be x,y,width,height");
    for (int i = 0; i < 4; i++) {
      g_autofree char *t = g_strstrip(g_strdup(parts[i]));
      if (!parse_number(t, &c->crop[i]) || c->crop[i] > 0xFFFF)
        return fail(error, group, "crop values must lie in 0..65535");
    }
  }
  g_autofree char *name = g_key_file_get_string(kf, group, "name", nullptr);
  c->name = name ? name : c->path();
  return true;
}

} // namespace

std::string
SimChannel::path() const
{
  std::string p = "/com/norda/Kelo1/Channels/";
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

const SimChannel *
SimConfig::by_id(std::uint32_t id) const
{
  for (const auto &c : channels)
    if (c.id == id)
      return &c;
  return nullptr;
}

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
  if (std::sscanf(text, "%ux%u%c", &w, &h, &tail) != 2 || !w || !h || w > 0xFFFF || h > 0xFFFF)
    return false;
  *out = { w, h };
  return true;
}

bool
sim_config_load(const char *path, SimConfig *config, GError **error)
{
  g_autoptr(GKeyFile) kf = g_key_file_new();
  gboolean ok
      = path ? g_key_file_load_from_file(kf, path, G_KEY_FILE_NONE, error)
             : g_key_file_load_from_data(kf, sim_config_default, (gsize)-1, G_KEY_FILE_NONE, error);
  if (!ok)
    return false;

  SimConfig c;
  std::vector<InputDef> inputs;
  struct Pending
  {
    std::string group;
    SimChannelKind kind;
    std::uint32_t number;
  };
  std::vector<Pending> pending;

  gsize ngroups = 0;
  g_auto(GStrv) groups = g_key_file_get_groups(kf, &ngroups);
  for (gsize i = 0; i < ngroups; i++) {
    const char *g = groups[i];
    char kind[16] = {};
    char rest[64] = {};
    if (!std::strcmp(g, "device")) {
      if (g_key_file_has_key(kf, g, "max-streams", nullptr))
        c.max_streams = (std::uint32_t)g_key_file_get_uint64(kf, g, "max-streams", nullptr);
      if (g_key_file_has_key(kf, g, "max-buffer-memory", nullptr))
        c.max_buffer_memory = g_key_file_get_uint64(kf, g, "max-buffer-memory", nullptr);
      continue;
    }
    if (std::sscanf(g, "%15s %63s", kind, rest) != 2)
      return fail(error, g, "unknown group");
    if (!std::strcmp(kind, "profile")) {
      SimProfile p;
      p.name = rest;
      g_autofree char *r = g_key_file_get_string(kf, g, "resolution", nullptr);
      if (r && !sim_resolution_parse(r, &p.resolution))
        return fail(error, g, "resolution must look like 1280x720");
      if (g_key_file_has_key(kf, g, "framerate", nullptr))
        p.framerate = g_key_file_get_double(kf, g, "framerate", nullptr);
      if (g_key_file_has_key(kf, g, "buffer-count", nullptr))
        p.buffer_count = (std::uint32_t)g_key_file_get_uint64(kf, g, "buffer-count", nullptr);
      c.profiles.push_back(std::move(p));
      continue;
    }
    std::uint32_t number = 0;
    if (!parse_number(rest, &number))
      return fail(error, g, "the group name must end in a number");
    if (!std::strcmp(kind, "input")) {
      InputDef d{ number, {}, 30.0 };
      if (!number)
        return fail(error, g, "inputs are numbered from 1");
      d.resolutions = { { 1920, 1080 }, { 1280, 720 }, { 640, 360 }, { 320, 180 } };
      if (!read_resolutions(kf, g, &d.resolutions, error))
        return false;
      if (g_key_file_has_key(kf, g, "framerate", nullptr))
        d.framerate = g_key_file_get_double(kf, g, "framerate", nullptr);
      if (d.framerate <= 0)
        return fail(error, g, "framerate must be above 0");
      inputs.push_back(std::move(d));
      pending.push_back({ g, SimChannelKind::INPUT, number });
    } else if (!std::strcmp(kind, "channel"))
      pending.push_back({ g, SimChannelKind::PLAIN, number });
    else if (!std::strcmp(kind, "view"))
      pending.push_back({ g, SimChannelKind::VIEW, number });
    else if (!std::strcmp(kind, "warp"))
      pending.push_back({ g, SimChannelKind::WARP, number });
    else
      return fail(error, g, "unknown group");
  }
  if (inputs.empty())
    return fail(error, "device", "the device needs at least one [input N]");

  /* Plain channels keep their numbers as device-wide ids; views, warps and
   * inputs follow them, so every channel has a record of its own in the
   * channel table. */
  const SimChannelKind order[] = { SimChannelKind::PLAIN, SimChannelKind::VIEW,
                                   SimChannelKind::WARP, SimChannelKind::INPUT };
  std::uint32_t next_id = 0;
  for (const auto &p : pending)
    if (p.kind == SimChannelKind::PLAIN)
      next_id = std::max(next_id, p.number + 1);
  for (SimChannelKind kind : order) {
    std::vector<const Pending *> of_kind;
    for (const auto &p : pending)
      if (p.kind == kind)
        of_kind.push_back(&p);
    std::sort(of_kind.begin(), of_kind.end(),
              [](const Pending *a, const Pending *b) { return a->number < b->number; });
    for (const Pending *p : of_kind) {
      SimChannel ch;
      if (!read_channel(kf, p->group.c_str(), kind, p->number, inputs, &ch, error))
        return false;
      ch.id = kind == SimChannelKind::PLAIN ? p->number : next_id++;
      for (const auto &o : c.channels)
        if (o.id == ch.id || o.path() == ch.path())
          return fail(error, p->group.c_str(), "channel defined twice");
      c.channels.push_back(std::move(ch));
    }
  }
  if (c.channels.size() > 32)
    return fail(error, "device", "at most 32 channels");
  for (const auto &ch : c.channels)
    if (ch.id > 31)
      return fail(error, "device", "channel numbers must stay below 32");
  c.input_count = static_cast<std::uint32_t>(inputs.size());
  if (c.profiles.empty())
    c.profiles.push_back(SimProfile{ "default" });
  *config = std::move(c);
  return true;
}
