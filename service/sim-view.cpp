/* sim-view.cpp: the channels' crops, rotations and mirroring. */
#include "sim-view.h"

#include "sim-config.h"

bool
SimView::identity() const
{
  return rotation == 0 && !mirror && crop[0] == 0 && crop[1] == 0 && crop[2] == input_width
         && crop[3] == input_height;
}

SimView
sim_view_of(const SimConfig &config, const SimChannel &channel)
{
  SimView v;
  for (const SimChannel &c : config.channels)
    if (c.kind == SimChannelKind::INPUT && c.number == channel.source) {
      v.input_width = c.resolutions.front().width;
      v.input_height = c.resolutions.front().height;
    }
  for (int i = 0; i < 4; i++)
    v.crop[i] = channel.crop[i];
  return v;
}
