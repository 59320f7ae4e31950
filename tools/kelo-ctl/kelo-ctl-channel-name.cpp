/* kelo-ctl-channel-name.cpp: a channel by the name users type ("0",
 * "view1"), its refusals told as kelo-ctl reports them. */
#include "kelo-channel-name.h"
#include "kelo-ctl-device.h"
#include "kelo-ctl.h"

KeloChannel *
kelo_ctl_find_channel(const char *command, const char *name, int *status)
{
  g_autoptr(GError) error = nullptr;
  KeloChannel *channel = kelo_channel_name::find(name, &error);
  if (channel)
    return channel;
  if (error->domain != kelo_channel_name::error_quark())
    *status = kelo_ctl_fail_error(command, "cannot find the channel", error);
  else if (error->code == kelo_channel_name::INVALID)
    *status = kelo_ctl_usage_error(command, "%s", error->message);
  else
    *status = kelo_ctl_fail(command, "%s", error->message);
  return nullptr;
}
