/* sim-stream-settings.h: the settings of one kelo-sim stream: parsed from
 * the creating request, held to the settings-key table and to what the
 * channel offers, changed by later requests within what a live stream may
 * change, and reported back as the stream really uses them. */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <glib.h>

#include "kelo-enums.h"
#include "qo-map.h"
#include "sim-chunks.h"
#include "sim-config.h"
#include "sim-encoder.h"
#include "sim-pattern.h"

struct SimStreamSettings
{
  /* Parses @settings for a stream on @config. @global: the client is told
   * no id, so it learns no strategy either. @buffers is FALSE for a stream
   * that nobody consumes or produces: it needs no buffer pool. An encoded
   * format also gets its @encoder. FALSE with a kelo-error-quark @error. */
  bool configure(const SimConfig &config, const qo::map &settings, bool global, bool buffers,
                 std::unique_ptr<SimEncoder> *encoder, GError **error);

  /* Applies @update to the live stream, checked as a whole first so that a
   * refused update changes nothing; FALSE with @why. @left_free_run is set
   * when a frame rate ends free-running: the next frame is then due at
   * once. */
  bool apply(const qo::map &update, SimEncoder *encoder, std::string *why, bool *left_free_run);

  /* Sets the frame rate; TRUE when that ends free-running. */
  bool set_framerate(double fps, SimEncoder *encoder);

  /* One of the encoder's numbers, as a control request sets it: given to
   * the @encoder, else only reported. */
  void set_encoder_value(SimEncoder *encoder, std::uint32_t type, std::uint32_t value);

  const SimConfig *config = nullptr;
  const SimChannel *channel_config = nullptr;
  /* What GET_SETTINGS reports: the request as made, with the values the
   * stream really uses. */
  qo::map reported;
  SimLayout layout;
  SimChunks chunks; /* how frames lie in a pool buffer */
  std::uint32_t channel = 0;
  std::uint32_t input = 1;
  double max_framerate = 30;
  double framerate = 30;
  std::uint32_t strategy = KELO_BUFFER_STRATEGY_INFINITE;
  std::uint32_t buffer_count = 4;
  std::uint32_t timestamp_type = KELO_TIMESTAMP_NONE;
  std::uint32_t switch_interval = 32;
  bool snapshot = false;
  bool extra_info = false;
  std::uint64_t capacity = 0; /* bytes of one pool buffer */
  std::uint64_t memory = 0;   /* bytes of the whole pool */
  bool pooled = false;
  bool global = false;

private:
  bool configure_encoder(const qo::map &settings, std::unique_ptr<SimEncoder> *encoder,
                         std::string *why);
  bool apply_encoder(const qo::map &update, SimEncoder *encoder, std::string *why);
  bool check_fixed(const qo::map &update, bool encoder_keys, std::string *why) const;
};
