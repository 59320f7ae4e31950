/* fuzz-serve-request.cpp: kelo-serve's parser of what a client sends, on
 * arbitrary text: an RTSP stream path or an HTTP live-view path, with its
 * query.
 *
 * A refusal leaves the output alone and its reason is plain printable
 * text of bounded length, fit for a status line; what is accepted names a
 * resolution the channel offers and values in their ranges, and parses to
 * the same stream key again. */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "serve-request.h"

namespace {

constexpr std::size_t MAX_REASON = 512;

ServeCatalog
catalog()
{
  ServeCatalog cat;
  ServeChannel c0;
  c0.id = 0;
  c0.name = "0";
  c0.type = "channel";
  c0.framerate = c0.framerate_max = 30;
  for (ServeFormat f : serve_formats)
    c0.resolutions[static_cast<int>(f)] = { { 1280, 720 }, { 640, 360 } };
  ServeChannel v0;
  v0.id = 3;
  v0.name = "view0";
  v0.type = "view";
  v0.framerate = v0.framerate_max = 15;
  v0.resolutions[static_cast<int>(ServeFormat::Jpeg)] = { { 320, 240 } };
  cat.channels = { c0, v0 };
  return cat;
}

void
check_refusal(const ServeVerdict &v, const ServeRequest &untouched)
{
  if (v.status == ServeStatus::Ok || v.reason.empty() || v.reason.size() > MAX_REASON)
    std::abort();
  for (char ch : v.reason)
    if (ch < 0x20 || ch > 0x7e)
      std::abort();
  if (untouched.bitrate != 4242 || untouched.channel)
    std::abort();
}

void
check_accepted(const ServeRequest &r, bool live)
{
  if (!r.channel || (live && r.format != ServeFormat::Jpeg))
    std::abort();
  const std::vector<ServeResolution> &offered = r.channel->offered(r.format);
  if (std::find(offered.begin(), offered.end(), r.resolution) == offered.end())
    std::abort();
  if (r.framerate > r.channel->framerate_max || r.framerate == r.channel->framerate)
    std::abort();
  if (r.qp < -1 || r.qp > 51 || r.bitrate > 1000000 || r.gop_length > 10000)
    std::abort();
  if (r.format == ServeFormat::Jpeg && (r.bitrate || r.qp >= 0 || !r.profile.empty()))
    std::abort();
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  static const ServeCatalog cat = catalog();
  if (size < 1)
    return 0;
  /* The first byte picks the parser; the rest is the URL's path and query
   * as the servers hand them over: text without NUL, the query after the
   * first '?'. */
  bool live = data[0] & 1;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text = text.substr(0, text.find('\0'));
  std::size_t mark = text.find('?');
  std::string path = text.substr(0, mark);
  const char *query = mark == std::string::npos ? nullptr : text.c_str() + mark + 1;

  auto parse = [&](ServeRequest *out) {
    return live ? serve_request_parse_live(cat, path.c_str(), query, out)
                : serve_request_parse(cat, path.c_str(), query, out);
  };
  ServeRequest r;
  r.bitrate = 4242;
  ServeVerdict v = parse(&r);
  if (!v) {
    check_refusal(v, r);
    return 0;
  }
  if (!v.reason.empty())
    std::abort();
  check_accepted(r, live);
  ServeRequest again;
  if (!parse(&again) || again.key() != r.key())
    std::abort();
  return 0;
}
