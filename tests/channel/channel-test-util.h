/* channel-test-util.h: small owners and readers shared by the channel tests. */
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glib-object.h>

#include "kelo-channel-private.h"

struct ChannelListFree
{
  void operator()(GList *list) const { g_list_free_full(list, g_object_unref); }
};
using ChannelList = std::unique_ptr<GList, ChannelListFree>;

/* (id, path) of each channel, in list order. */
inline std::vector<std::pair<guint, std::string>>
describe(GList *list)
{
  std::vector<std::pair<guint, std::string>> out;
  for (GList *l = list; l; l = l->next) {
    auto *channel = static_cast<KeloChannel *>(l->data);
    out.emplace_back(channel->id, channel->path);
  }
  return out;
}

inline std::string
channel_path(const std::string &name)
{
  return "/com/norda/Kelo1/Channels/" + name;
}
