/* serve-request.h: what a client asks for, checked against the catalog.
 *
 * A request names a channel, a format and optional stream settings in its
 * query. Everything in it is client text: it is parsed here into numbers
 * and catalog entries, and only those values ever reach an element
 * property. A refusal carries the status to answer with and the reason in
 * words; client text quoted in a reason is reduced to harmless characters,
 * so the reason may go into a status line. */
#pragma once

#include "serve-catalog.h"

#include <cstdint>
#include <string>

enum class ServeStatus
{
  Ok,
  BadRequest, /* a malformed or refused parameter: 400 */
  NotFound,   /* no such channel, format or path: 404 */
};

struct ServeVerdict
{
  ServeStatus status = ServeStatus::Ok;
  std::string reason;
  explicit operator bool() const { return status == ServeStatus::Ok; }
};

struct ServeRequest
{
  const ServeChannel *channel = nullptr;
  ServeFormat format = ServeFormat::H264;
  ServeResolution resolution;         /* one the channel offers for the format */
  std::uint32_t framerate = 0;        /* frames per second; 0: the channel's own */
  std::uint32_t bitrate = 0;          /* kbit/s; 0: the service's default */
  std::uint32_t gop_length = 0;       /* frames; 0: the service's default */
  std::int32_t qp = -1;               /* -1: the service's default */
  const char *rate_control = nullptr; /* "cbr", "vbr", "mbr", "abr"; NULL: default */
  /* h264 and h265: a profile as GStreamer's caps name it ("high",
   * "main-10"); empty: the channel's default. Which ones a channel offers
   * only its element knows: the media checks. */
  std::string profile;

  /* One text per distinct stream: requests that differ only in spelling
   * (parameter order, a default given explicitly) share it, so their
   * viewers share one media. */
  std::string key() const;
};

/* One still image: what "/snapshot/<id>.jpg" and ".avif" ask for. */
struct ServeSnapshotRequest
{
  const ServeChannel *channel = nullptr;
  bool avif = false;
  ServeResolution resolution; /* one the channel offers for the format */
};

/* Looks up the channel a client names; a refusal (404) lists the channels. */
ServeVerdict serve_request_find_channel(const ServeCatalog &catalog, const char *name,
                                        const ServeChannel **out);

/* Parses an RTSP path "/channel/<id>/<format>", optionally followed by a
 * stream's control part ("/stream=0"), and its query (NULL or without the
 * '?'). */
ServeVerdict serve_request_parse(const ServeCatalog &catalog, const char *path, const char *query,
                                 ServeRequest *out);

/* Parses an HTTP live-view path "/live/<id>" and its query (NULL or
 * without the '?'): the channel's JPEG stream. */
ServeVerdict serve_request_parse_live(const ServeCatalog &catalog, const char *path,
                                      const char *query, ServeRequest *out);

/* Parses the query of a request whose channel and format are known. */
ServeVerdict serve_request_parse_query(const ServeChannel &channel, ServeFormat format,
                                       const char *query, ServeRequest *out);

/* Parses an HTTP snapshot path "/snapshot/<id>.jpg" or ".avif" and its
 * query (NULL or without the '?'), which may only give a resolution. */
ServeVerdict serve_request_parse_snapshot(const ServeCatalog &catalog, const char *path,
                                          const char *query, ServeSnapshotRequest *out);
