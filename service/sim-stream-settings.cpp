/* sim-stream-settings.cpp: the settings of one kelo-sim stream. */
#include "sim-stream-settings.h"

#include <unistd.h>

#include <array>

#include "kelo-format.h"
#include "kelo-settings.h"
#include "kelo-vesk.h"
#include "sim-buffer-pool.h"
#include "sim-check.h"
#include "sim-error.h"
#include "sim-map.h"

namespace {

/* The keys a live stream keeps as it was made; the encoder's only count on
 * an encoded stream. */
const struct
{
  const char *key;
  // Picks the pass of check_fixed() that compares the key; the pass for true is made from
  // apply_encoder(), so it is skipped on a raw stream.
  bool encoder;
} FIXED_KEYS[] = {
  { "format", false },
  { "subformat", false },
  { "resolution", false },
  { "width", false },
  { "height", false },
  { "buffer.count", false },
  { "buffer.strategy", false },
  { "channel", false },
  { "input", false },
  { "rate.control.mode", true },
  { "rate.control.priority", true },
  { "h264.profile", true },
  { "h265.profile", true },
  { "av1.profile", true },
  { "quality", true },
};

std::uint32_t
table_default(const char *key)
{
  return kelo_settings::default_u32(key, kelo_settings::STREAM);
}

// Rounds up to whole pages: with 4096-byte pages, 10000 becomes 14095 / 4096 = 3 pages, or 12288,
// while 4096 stays 4096 and 0 stays 0.
std::uint64_t
page_round(std::uint64_t n)
{
  long p = sysconf(_SC_PAGESIZE);
  // sysconf() returns -1 on failure, which must not end up as the divisor.
  std::uint64_t ps = p > 0 ? (std::uint64_t)p : 4096;
  return (n + ps - 1) / ps * ps;
}

} // namespace

bool
SimStreamSettings::configure(const SimConfig &cfg, const qo::map &settings, bool is_global,
                             bool buffers, std::unique_ptr<SimEncoder> *encoder, GError **error)
{
  reported = settings;
  global = is_global;

  const SimChannel *ch = nullptr;
  if (auto c = sim_map_u32(settings, "channel")) {
    ch = cfg.by_id(*c);
    if (!ch)
      return sim_refuse(error, KELO_ERROR_INVALID_ARGUMENT, "No channel " + std::to_string(*c));
  } else if (auto in = sim_map_u32(settings, "input")) {
    ch = cfg.by_input(*in);
    if (!ch)
      return sim_refuse(error, KELO_ERROR_INVALID_ARGUMENT,
                        "No input " + std::to_string(*in) + ": the inputs are 1 to "
                            + std::to_string(cfg.input_count));
  } else
    ch = &cfg.channels.front();
  config = &cfg;
  channel_config = ch;
  channel = ch->id;
  input = ch->source;
  max_framerate = ch->max_framerate;
  framerate = ch->framerate;

  std::uint32_t format = sim_map_u32(settings, "format").value_or(KELO_FORMAT_YUV);
  if (format == (std::uint32_t)KELO_FORMAT_NONE)
    format = KELO_FORMAT_YUV;
  std::string why;
  if (!sim_check_format(format, &why)
      || !sim_check_keys_of_format(cfg, settings, kelo_settings::STREAM | kelo_settings::SNAPSHOT,
                                   format, &why))
    return sim_refuse(error, KELO_ERROR_INVALID_ARGUMENT, why);
  const std::string *sub = sim_map_string(settings, "subformat");
  SimResolution res = ch->resolutions.front();
  if (auto r = sim_map_pair(settings, "resolution"))
    res = { (*r)[0], (*r)[1] };
  else {
    res.width = sim_map_u32(settings, "width").value_or(res.width);
    res.height = sim_map_u32(settings, "height").value_or(res.height);
  }
  if (!sim_check_resolution(*ch, settings.count("resolution") ? "resolution" : "width", res.width,
                            res.height, &why))
    return sim_refuse(error, KELO_ERROR_INVALID_ARGUMENT, why);
  bool encoded = kelo_format_is_encoded(format);
  if (encoded) {
    /* The encoder checks the size; the layout only names the image. */
    layout = SimLayout{};
    layout.format = format;
    layout.width = res.width;
    layout.height = res.height;
  } else if (!sim_layout_make(format, sub && format == KELO_FORMAT_YUV ? sub->c_str() : nullptr,
                              res.width, res.height, &layout, &why))
    return sim_refuse(error, KELO_ERROR_INVALID_ARGUMENT, why);

  if (auto f = sim_map_double(settings, "framerate")) {
    if (!sim_check_framerate(*ch, *f, true, &why))
      return sim_refuse(error, KELO_ERROR_INVALID_ARGUMENT, why);
    framerate = *f;
  }
  buffer_count = sim_map_u32(settings, "buffer.count").value_or(table_default("buffer.count"));
  if (buffer_count < 1 || buffer_count > SIM_MAX_BUFFERS)
    return sim_refuse(error, KELO_ERROR_INVALID_ARGUMENT,
                      "Invalid buffer.count " + std::to_string(buffer_count));
  strategy = sim_map_u32(settings, "buffer.strategy").value_or(table_default("buffer.strategy"));
  if (strategy != KELO_BUFFER_STRATEGY_NONE && strategy != KELO_BUFFER_STRATEGY_EXTERNAL
      && strategy != KELO_BUFFER_STRATEGY_EXPLICIT && strategy != KELO_BUFFER_STRATEGY_INFINITE)
    return sim_refuse(error, KELO_ERROR_INVALID_ARGUMENT,
                      "Invalid buffer.strategy " + std::to_string(strategy));
  /* A client told no id learns no strategy either: every buffer then
   * travels with its descriptor. */
  if (global)
    strategy = KELO_BUFFER_STRATEGY_NONE;
  timestamp_type = sim_map_u32(settings, "timestamp.type").value_or(KELO_TIMESTAMP_NONE);
  switch_interval = sim_map_u32(settings, "data.switch_interval")
                        .value_or(table_default("data.switch_interval"));
  snapshot = sim_map_bool(settings, "snapshot").value_or(false);
  extra_info = sim_map_bool(settings, "frame.extra_info").value_or(false);
  if (encoded && !configure_encoder(settings, encoder, &why))
    return sim_refuse(error, KELO_ERROR_INVALID_ARGUMENT, why);
  chunks = SimChunks::make(ch->chunks, layout.size);
  capacity = chunks.split() ? chunks.capacity() : page_round(layout.size);
  /* Buffers the client brings need no pool. */
  pooled = buffers && strategy != KELO_BUFFER_STRATEGY_EXTERNAL;
  memory = pooled ? capacity * buffer_count : 0;

  reported.erase("identity");
  reported["format"] = layout.format;
  if (layout.format == KELO_FORMAT_YUV)
    reported["subformat"] = std::string(layout.subformat);
  reported["resolution"] = std::array<std::uint32_t, 2>{ layout.width, layout.height };
  reported["framerate"] = framerate;
  reported["buffer.count"] = buffer_count;
  reported["buffer.strategy"] = strategy;
  reported["channel"] = channel;
  if (*encoder)
    sim_encode_config_to_map((*encoder)->config(), &reported);
  return true;
}

// Needs the layout's format and size in pixels and the framerate to be set already. Gives back the
// encoder, and in the layout the byte size and the frame type.
bool
SimStreamSettings::configure_encoder(const qo::map &settings, std::unique_ptr<SimEncoder> *encoder,
                                     std::string *why)
{
  SimEncodeConfig c;
  c.format = layout.format;
  c.width = layout.width;
  c.height = layout.height;
  c.framerate = framerate;
  // The request is laid over the image and rate set above.
  if (!sim_encode_config_from_map(settings, &c, why))
    return false;
  *encoder = SimEncoder::create(c, why);
  if (!*encoder)
    return false;
  /* One access unit per buffer, whatever the quantiser makes of it. */
  layout.size = (*encoder)->max_frame_size();
  switch (layout.format) {
    case KELO_FORMAT_H264:
      layout.frame_type = KELO_FRAME_TYPE_H264_IDR;
      break;
    case KELO_FORMAT_H265:
      layout.frame_type = KELO_FRAME_TYPE_H265_IDR;
      break;
    case KELO_FORMAT_AV1:
      layout.frame_type = KELO_FRAME_TYPE_AV1_KEY;
      break;
    case KELO_FORMAT_AVIF:
      layout.frame_type = KELO_FRAME_TYPE_AVIF;
      break;
    default:
      layout.frame_type = KELO_FRAME_TYPE_JPEG;
      break;
  }
  return true;
}

// Refuses an update that would change a fixed key. Naming such a key with its present value
// passes, so a client may send back settings it has read; a key that is not among the reported
// ones counts as a change. @encoder_keys selects which kind of key is compared.
bool
SimStreamSettings::check_fixed(const qo::map &update, bool encoder_keys, std::string *why) const
{
  for (const auto &f : FIXED_KEYS) {
    if (f.encoder != encoder_keys)
      continue;
    auto it = update.find(f.key);
    if (it == update.end())
      continue;
    auto cur = reported.find(f.key);
    if (cur == reported.end() || !qo::value_equal(cur->second, it->second)) {
      *why = std::string("'") + f.key + "' cannot change on a live stream";
      return false;
    }
  }
  return true;
}

// Returns whether the old rate was free-running, which tells the caller to make a frame due at
// once: going from 0 to 30 gives TRUE, from 30 to 60 FALSE.
bool
SimStreamSettings::set_framerate(double fps, SimEncoder *encoder)
{
  /* The frame already due keeps its time; the new period counts from it. */
  bool left_free_run = framerate <= 0;
  framerate = fps;
  reported["framerate"] = fps;
  if (encoder)
    encoder->set_framerate(fps);
  return left_free_run;
}

void
SimStreamSettings::set_encoder_value(SimEncoder *encoder, std::uint32_t type, std::uint32_t value)
{
  if (!encoder) {
    const char *key = type == KELO_MSG_SET_GOP_LENGTH ? "gop.length"
                      : type == KELO_MSG_SET_BITRATE  ? "bitrate"
                                                      : "qp";
    reported[key] = value;
    return;
  }
  if (type == KELO_MSG_SET_GOP_LENGTH)
    encoder->set_gop_length(value);
  else if (type == KELO_MSG_SET_BITRATE) {
    /* The request has no answer; the log at least says why it does
     * nothing. */
    if (encoder->config().rate_control_mode == KELO_RATE_CONTROL_MODE_VBR)
      g_warning("stream of channel %u: a bit rate of %u has no effect at a fixed quantiser "
                "(rate.control.mode 1, VBR)",
                channel, value);
    encoder->set_bitrate(value);
  } else
    encoder->set_qp(value);
  /* A value the encoder ignored leaves the reported one as it was. */
  sim_encode_config_to_map(encoder->config(), &reported);
}

// Tries the update on a copy of the encoder's configuration, so a refused one leaves the encoder
// untouched. The setters get the copy's values, as they stand after normalising.
bool
SimStreamSettings::apply_encoder(const qo::map &update, SimEncoder *encoder, std::string *why)
{
  if (!check_fixed(update, true, why))
    return false;
  SimEncodeConfig trial = encoder->config();
  if (!sim_encode_config_from_map(update, &trial, why) || !sim_encode_config_normalise(&trial, why))
    return false;
  // Just the values named in the update are passed on, so a side effect of normalising on another
  // one does not reach the encoder.
  if (update.contains("gop.length"))
    encoder->set_gop_length(trial.gop_length);
  if (update.contains("bitrate"))
    encoder->set_bitrate(trial.bitrate);
  if (update.contains("qp"))
    encoder->set_qp(static_cast<std::uint32_t>(trial.qp));
  return true;
}

bool
SimStreamSettings::apply(const qo::map &update, SimEncoder *encoder, std::string *why,
                         bool *left_free_run)
{
  g_autoptr(GVariant) dict = g_variant_ref_sink(sim_map_to_variant(update));
  GError *e = nullptr;
  if (!sim_check_request(*config, dict, kelo_settings::STREAM, "stream settings", &e)) {
    *why = e->message;
    g_error_free(e);
    return false;
  }
  if (!check_fixed(update, false, why)
      || !sim_check_keys_of_format(*config, update, kelo_settings::STREAM, layout.format, why))
    return false;
  if (auto f = sim_map_double(update, "framerate"))
    if (!sim_check_framerate(*channel_config, *f, true, why))
      return false;
  if (encoder && !apply_encoder(update, encoder, why))
    return false;
  if (auto f = sim_map_double(update, "framerate"))
    *left_free_run = set_framerate(*f, encoder);
  if (auto t = sim_map_u32(update, "timestamp.type"))
    timestamp_type = *t;
  if (auto b = sim_map_bool(update, "snapshot"))
    snapshot = *b;
  if (auto b = sim_map_bool(update, "frame.extra_info"))
    extra_info = *b;
  if (auto v = sim_map_u32(update, "data.switch_interval"))
    switch_interval = *v;
  for (const auto &[k, v] : update)
    if (k != "identity")
      reported[k] = v;
  if (encoder)
    sim_encode_config_to_map(encoder->config(), &reported);
  return true;
}
