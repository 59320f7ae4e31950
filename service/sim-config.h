/* sim-config.h: the device that kelo-sim plays, from its embedded default or
 * from a GLib key file (documented in service/example.conf). */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>

#include "sim-channel-state.h"

struct SimResolution
{
  std::uint32_t width;
  std::uint32_t height;
};

enum class SimChannelKind
{
  PLAIN,
  VIEW,
  WARP,
  INPUT,
};

struct SimChannel
{
  SimChannelKind kind = SimChannelKind::PLAIN;
  std::uint32_t number = 0; /* the number in the object path */
  std::uint32_t id = 0;     /* the device-wide channel number ("id" of the info) */
  std::uint32_t source = 1; /* the input it shows */
  double framerate = 30.0;
  double max_framerate = 30.0;
  std::uint32_t crop[4] = {}; /* x, y, width, height */
  std::vector<SimResolution> resolutions;
  std::string name;
  std::uint32_t chunks = 1; /* pieces each frame is sent in */

  /* The object path below "/com/norda/Kelo1/Channels/". */
  std::string path() const;
  const char *kind_name() const;
};

struct SimProfile
{
  std::string name;
  SimResolution resolution{ 1280, 720 };
  double framerate = 30.0;
  std::uint32_t buffer_count = 4;
};

struct SimConfig
{
  std::uint32_t input_count = 0;
  std::uint32_t max_streams = 16;
  std::uint64_t max_buffer_memory = 512ull << 20; /* bytes over all streams */
  /* Unknown keys in requests only logged, for applications that carry the
   * keys of a newer service. */
  bool allow_unknown_keys = false;
  std::vector<SimChannel> channels; /* plain, view, warp, input */
  std::vector<SimProfile> profiles;
  /* What the bus changes in the channels while streams draw them. */
  std::shared_ptr<SimChannelStates> states = std::make_shared<SimChannelStates>();

  std::uint32_t count(SimChannelKind kind) const;
  /* The channel with device-wide number @id, or NULL. */
  const SimChannel *by_id(std::uint32_t id) const;
  /* The channel that shows input @input first, or NULL. */
  const SimChannel *by_input(std::uint32_t input) const;
};

/* The embedded device: one input, three plain and two view channels,
 * resolutions from 320x180 to 1920x1080, 30 frames per second. */
extern const char sim_config_default[];

/* Reads the key file at @path, or the embedded default when @path is NULL.
 * FALSE with @error set when the file cannot be read or says something
 * unusable. */
bool sim_config_load(const char *path, SimConfig *config, GError **error);

/* Parses "1920x1080". */
bool sim_resolution_parse(const char *text, SimResolution *out);
