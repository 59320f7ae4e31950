/* sim-channel-state.h: what changes in a channel while the service runs
 * and its streams read as they draw: its view (crop, rotation, mirroring),
 * set by the bus as the channel's settings change, and the count of its
 * snapshots, which numbers each the way a stream numbers its frames. */
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "sim-view.h"

class SimChannelStates
{
public:
  /* The channels' device-wide ids are below this, the size of the channel
   * table. */
  static constexpr std::uint32_t MAX_CHANNELS = 32;

  void set_view(std::uint32_t channel, const SimView &view);
  /* The view of @channel; the whole input, unturned, until one is set. */
  SimView view(std::uint32_t channel) const;

  /* The sequence number of @channel's next snapshot: 0, 1, 2, ... */
  std::uint32_t next_snapshot(std::uint32_t channel);

private:
  struct State
  {
    SimView view;
    std::uint32_t snapshots = 0;
  };

  mutable std::mutex lock_;
  std::array<State, MAX_CHANNELS> states_{};
};
