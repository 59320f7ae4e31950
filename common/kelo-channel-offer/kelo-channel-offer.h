/* kelo-channel-offer.h: what a channel offers, asked of the service: its
 * name and description, its default size and frame rates, and the
 * resolutions of each format a program can stream.
 *
 * One policy for every program that reads an offer: the service answers an
 * empty list for a format the channel does not offer, so a format is
 * offered exactly when its list has resolutions; a query that fails is the
 * service not answering, never the channel saying no, and fails the whole
 * offer, because a part of an offer would publish a channel without
 * formats it streams, and the element and kelo-serve ask only once. */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <kelostream.h>

namespace kelo_channel_offer {

/* One format a program asks about: a KeloFormat value and, for YUV, the
 * subformat ("NV12", "Y800") or NULL. */
struct Format
{
  std::uint32_t format;
  const char *subformat;
};

struct Offer
{
  std::string name;  /* what lookups take: "0", "view0" */
  std::string type;  /* "channel", "view", "warp" or "input" */
  std::string label; /* the service's description, may be empty */
  std::uint32_t source = 0;
  std::uint32_t width = 0; /* the default resolution; 0 when not said */
  std::uint32_t height = 0;
  double framerate = 0;     /* the default frame rate; 0 when not said */
  double framerate_max = 0; /* the highest a stream may ask; the default when not said */
  /* One list for each format asked, in the same order, in the service's
   * order (its default first); empty for a format not offered. */
  std::vector<std::vector<KeloResolution>> resolutions;
};

/* Reads the offer of @channel for @formats. False with @error set, and
 * @out untouched, when the service cannot be asked. */
bool read(KeloChannel *channel, std::span<const Format> formats, Offer *out, GError **error);

} // namespace kelo_channel_offer
