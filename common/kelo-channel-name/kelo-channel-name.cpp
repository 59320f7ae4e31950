/* kelo-channel-name.cpp: channel names, their parser and the lookup by
 * name. */
#include "kelo-channel-name.h"

#include <algorithm>
#include <cstring>

namespace kelo_channel_name {

namespace {

const char *const kinds[] = { "view", "warp", "input" };

/* A number as a name writes it. A channel has exactly one name: kelo-serve
 * mounts its streams at URLs made of it, the device provider hands it to
 * the element, and a name read back must compare equal to the one shown,
 * so "03" is no name of channel 3. The highest number is one below
 * KELO_CHANNEL_ID_UNKNOWN, which the library takes for "no number". */
bool
parse_number(const char *text, std::uint32_t *out)
{
  if (!g_ascii_isdigit(text[0]) || (text[0] == '0' && text[1]))
    return false;
  std::uint64_t n = 0;
  for (const char *c = text; *c; c++) {
    if (!g_ascii_isdigit(*c))
      return false;
    n = n * 10 + static_cast<std::uint64_t>(*c - '0');
    if (n >= KELO_CHANNEL_ID_UNKNOWN)
      return false;
  }
  *out = static_cast<std::uint32_t>(n);
  return true;
}

/* The names of every channel the service publishes; false when it cannot
 * list them. */
bool
service_names(std::vector<std::string> *out)
{
  g_autoptr(KeloMap) every = kelo_map_new();
  /* An empty key matches every channel object, views, warps and inputs
   * included. */
  kelo_map_set_string(every, "key", "");
  g_autoptr(GError) error = nullptr;
  g_autolist(KeloChannel) channels = kelo_channel_get_filtered(every, &error);
  if (error)
    return false;
  for (GList *l = channels; l; l = l->next) {
    KeloChannel *channel = KELO_CHANNEL(l->data);
    g_autoptr(KeloMap) info = kelo_channel_get_info(channel, nullptr);
    out->push_back(of(info, kelo_channel_get_id(channel)));
  }
  return true;
}

/* The channel @name asks for; NULL with the library's error when the
 * service does not have it or cannot be asked. */
KeloChannel *
lookup(const Parsed &name, GError **error)
{
  if (name.kind) {
    g_autoptr(KeloMap) desc = kelo_map_new();
    kelo_map_set_uint32(desc, name.kind, name.number);
    return kelo_channel_get_ex(desc, error);
  }
  /* The lookup of a plain channel asks nothing of the service; reading
   * its information tells whether it exists. */
  g_autoptr(KeloChannel) channel = kelo_channel_get(name.number, error);
  if (!channel)
    return nullptr;
  g_autoptr(KeloMap) info = kelo_channel_get_info(channel, error);
  if (!info)
    return nullptr;
  return static_cast<KeloChannel *>(g_steal_pointer(&channel));
}

} // namespace

std::string
format(const char *type, std::uint32_t number)
{
  if (!type || !std::strcmp(type, "channel"))
    return std::to_string(number);
  return type + std::to_string(number);
}

std::string
of(KeloMap *info, std::uint32_t id)
{
  /* The service's "name" may be a label of the device's own, and the id is
   * device-wide: neither is what lookups take. */
  if (!info)
    return format(nullptr, id);
  return format(kelo_map_get_string(info, "type", nullptr, "channel"),
                kelo_map_get_uint32(info, "number", id));
}

bool
parse(const char *text, Parsed *out)
{
  Parsed p;
  const char *digits = text;
  for (const char *k : kinds)
    if (g_str_has_prefix(text, k)) {
      p.kind = k;
      digits = text + std::strlen(k);
    }
  if (!parse_number(digits, &p.number))
    return false;
  *out = p;
  return true;
}

std::string
join(const std::vector<std::string> &names)
{
  std::vector<std::uint32_t> plain;
  std::vector<std::string> others;
  for (const std::string &name : names) {
    Parsed p;
    if (parse(name.c_str(), &p) && !p.kind)
      plain.push_back(p.number);
    else
      others.push_back(name);
  }
  std::sort(plain.begin(), plain.end());
  std::string out;
  for (std::size_t i = 0; i < plain.size();) {
    std::size_t j = i;
    while (j + 1 < plain.size() && plain[j + 1] == plain[j] + 1)
      j++;
    if (!out.empty())
      out += ", ";
    out += std::to_string(plain[i]);
    if (j > i)
      out += (j == i + 1 ? ", " : "–") + std::to_string(plain[j]);
    i = j + 1;
  }
  for (const std::string &name : others)
    out += (out.empty() ? "" : ", ") + name;
  return out;
}

GQuark
error_quark()
{
  return g_quark_from_static_string("kelo-channel-name-error-quark");
}

KeloChannel *
find(const char *text, GError **error)
{
  Parsed name;
  if (!text || !parse(text, &name)) {
    g_set_error(error, error_quark(), INVALID,
                "invalid channel '%s' (a number without leading zeros, viewN, warpN or inputN)",
                text ? text : "");
    return nullptr;
  }
  g_autoptr(GError) failure = nullptr;
  if (KeloChannel *channel = lookup(name, &failure))
    return channel;

  /* The failure is the channel's absence only when the service lists its
   * channels and this one is not among them. */
  std::vector<std::string> names;
  if (!service_names(&names) || std::find(names.begin(), names.end(), text) != names.end()) {
    g_propagate_error(error, static_cast<GError *>(g_steal_pointer(&failure)));
    return nullptr;
  }
  if (names.empty())
    g_set_error(error, error_quark(), NOT_FOUND, "no channel %s; the device has no channels", text);
  else
    g_set_error(error, error_quark(), NOT_FOUND, "no channel %s; channels: %s", text,
                join(names).c_str());
  return nullptr;
}

} // namespace kelo_channel_name
