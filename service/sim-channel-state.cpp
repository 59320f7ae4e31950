/* sim-channel-state.cpp: the channels' live views and snapshot counts. */
#include "sim-channel-state.h"

// Keeps each channel's view and snapshot count behind one mutex, so no reader gets a half-written
// view; ids from MAX_CHANNELS up are ignored or answered with defaults.
void
SimChannelStates::set_view(std::uint32_t channel, const SimView &view)
{
  std::lock_guard<std::mutex> g(lock_);
  if (channel < MAX_CHANNELS)
    states_[channel].view = view;
}

SimView
SimChannelStates::view(std::uint32_t channel) const
{
  std::lock_guard<std::mutex> g(lock_);
  return channel < MAX_CHANNELS ? states_[channel].view : SimView{};
}

std::uint32_t
SimChannelStates::next_snapshot(std::uint32_t channel)
{
  std::lock_guard<std::mutex> g(lock_);
  return channel < MAX_CHANNELS ? states_[channel].snapshots++ : 0;
}
