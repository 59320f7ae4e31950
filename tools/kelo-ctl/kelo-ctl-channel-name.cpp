/* kelo-ctl-channel-name.cpp: channels by the names users type ("0",
 * "view1"), and the one message for a channel the device does not have. */
#include "kelo-ctl-device.h"
#include "kelo-ctl.h"

#include <algorithm>
#include <cstring>

namespace {

const char *const channel_kinds[] = { "view", "warp", "input" };

struct ChannelList
{
  GList *list = nullptr;
  ~ChannelList() { g_list_free_full(list, g_object_unref); }
};

/* Parses NAME: a plain channel number, or a kind followed by its number.
 * @kind is NULL for a plain channel. */
bool
parse_name(const char *name, const char **kind, guint32 *n)
{
  *kind = nullptr;
  if (kelo_ctl_parse_uint(name, n))
    return *n != KELO_CHANNEL_ID_UNKNOWN;
  for (const char *k : channel_kinds) {
    std::size_t len = std::strlen(k);
    if (!std::strncmp(name, k, len) && kelo_ctl_parse_uint(name + len, n)
        && *n != KELO_CHANNEL_ID_UNKNOWN) {
      *kind = k;
      return true;
    }
  }
  return false;
}

/* The names of every channel of the device, plain channels first and
 * their numbers joined into ranges: "0–3, view0, view1"; @found tells
 * whether @wanted is among them. False when the listing fails. */
bool
channel_names(const std::string &wanted, std::string &out, bool *found)
{
  *found = false;
  g_autoptr(GError) error = nullptr;
  g_autoptr(KeloMap) every = kelo_map_new();
  kelo_map_set_string(every, "key", "");
  ChannelList channels;
  channels.list = kelo_channel_get_filtered(every, &error);
  if (error)
    return false;
  std::vector<guint32> plain;
  std::vector<std::string> others;
  for (GList *l = channels.list; l; l = l->next) {
    KeloChannel *channel = KELO_CHANNEL(l->data);
    g_autoptr(KeloMap) info = kelo_channel_get_info(channel, nullptr);
    std::string name = kelo_ctl_channel_name(channel, info);
    *found = *found || name == wanted;
    guint32 n;
    if (kelo_ctl_parse_uint(name.c_str(), &n))
      plain.push_back(n);
    else
      others.push_back(name);
  }
  std::sort(plain.begin(), plain.end());
  out.clear();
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
  return true;
}

} // namespace

std::string
kelo_ctl_channel_name(KeloChannel *channel, KeloMap *info)
{
  /* The name that lookups take: plain channels by number, the others by
   * kind and number. The service's "name" may be a label of the device's
   * own, so it does not serve. */
  guint id = kelo_channel_get_id(channel);
  const char *type = info ? kelo_map_get_string(info, "type", nullptr, "channel") : "channel";
  guint number = info ? kelo_map_get_uint32(info, "number", id) : id;
  if (!std::strcmp(type, "channel"))
    return std::to_string(number);
  return type + std::to_string(number);
}

KeloChannel *
kelo_ctl_find_channel(const char *command, const char *name, int *status)
{
  const char *kind;
  guint32 n;
  if (!parse_name(name, &kind, &n)) {
    *status = kelo_ctl_usage_error(command,
                                   "invalid channel '%s' (a number, viewN, warpN or inputN)", name);
    return nullptr;
  }

  /* The lookup by number asks nothing of the service; reading the
   * information tells whether the channel exists. */
  g_autoptr(GError) error = nullptr;
  g_autoptr(KeloChannel) channel = nullptr;
  if (kind) {
    g_autoptr(KeloMap) desc = kelo_map_new();
    kelo_map_set_uint32(desc, kind, n);
    channel = kelo_channel_get_ex(desc, &error);
  } else {
    channel = kelo_channel_get(n, &error);
    g_autoptr(KeloMap) info = channel ? kelo_channel_get_info(channel, &error) : nullptr;
    if (!info)
      g_clear_object(&channel);
  }
  if (channel)
    return static_cast<KeloChannel *>(g_steal_pointer(&channel));

  /* A failure of the lookup itself is reported as it came, so that a
   * missing bus is not mistaken for a missing channel. */
  std::string wanted = (kind ? kind : "") + std::to_string(n);
  std::string names;
  bool found;
  if (!channel_names(wanted, names, &found) || found) {
    *status = kelo_ctl_fail_error(command, "cannot find the channel", error);
    return nullptr;
  }
  if (names.empty())
    *status = kelo_ctl_fail(command, "no channel %s; the device has no channels", wanted.c_str());
  else
    *status = kelo_ctl_fail(command, "no channel %s; channels: %s", wanted.c_str(), names.c_str());
  return nullptr;
}
