/* sim-check.h: kelo-sim holds every request's map to the settings-key table
 * and to what the device offers, as a device does. */
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <glib.h>

#include "kelo-settings.h"
#include "qo-map.h"
#include "sim-config.h"

/* Checks the "a{sv}" @dict of a request of @use (kelo_settings::Use). An
 * unknown key is refused, or only logged when the device description
 * allows unknown keys. FALSE with a kelo-error-quark @error (code 3) that
 * names the key and what it accepts. */
bool sim_check_request(const SimConfig &config, GVariant *dict, unsigned use, const char *request,
                       GError **error);

/* Checks a frame rate for @channel: within (0, max] for the channel itself,
 * [0, max] for a stream (0 runs free). */
bool sim_check_framerate(const SimChannel &channel, double fps, bool stream, std::string *why);

/* Checks a stream's size against @channel: the scaler only scales down, so
 * neither side may exceed the channel's largest resolution. */
bool sim_check_resolution(const SimChannel &channel, const char *key, std::uint32_t width,
                          std::uint32_t height, std::string *why);

/* Checks that this service streams @format: the raw formats it draws and
 * the encoded ones this build has an encoder for, which the refusal
 * names. */
bool sim_check_format(std::uint32_t format, std::string *why);

/* Checks that every key of the request @map of @use belongs to @format, as
 * the settings-key table says ("quality" is JPEG's and AVIF's). A key of
 * another format is refused, or only logged when the device description
 * allows unknown keys. */
bool sim_check_keys_of_format(const SimConfig &config, const qo::map &map, unsigned use,
                              std::uint32_t format, std::string *why);

/* Checks a crop rectangle (x, y, width, height) for @channel: it shows at
 * least one pixel and lies inside what the channel offers. */
bool sim_check_crop(const SimChannel &channel, const std::array<std::uint32_t, 4> &crop,
                    std::string *why);
