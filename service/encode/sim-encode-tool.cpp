/* sim-encode: encodes the test pattern with kelo-sim's encoders and prints
 * the throughput, optionally writing what it encoded to a file.
 *
 *   sim-encode FORMAT WIDTHxHEIGHT FRAMES [OUTPUT] [KEY=NUMBER...]
 *
 * FORMAT is h264, h265, jpeg, av1 or avif. OUTPUT gets an elementary stream
 * for H.264 and H.265, an IVF file for AV1, concatenated images for JPEG and
 * the last image for AVIF. KEY=NUMBER sets a numeric stream setting (gop.length,
 * bitrate, qp, rate.control.mode, quality, ...). */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include "ivf-writer.h"
#include "kelo-enums.h"
#include "sim-encoder.h"

namespace {

// Returns the exit status, so a caller can report and leave main in one statement with return
// fail(...).
int
fail(const std::string &why)
{
  std::fprintf(stderr, "sim-encode: %s\n", why.c_str());
  return 1;
}

// Matches the name exactly, in lower case. On false, the caller's format keeps its old value.
bool
parse_format(const char *name, std::uint32_t *format)
{
  static const struct
  {
    const char *name;
    std::uint32_t format;
  } names[] = { { "h264", KELO_FORMAT_H264 },
                { "h265", KELO_FORMAT_H265 },
                { "jpeg", KELO_FORMAT_JPEG },
                { "av1", KELO_FORMAT_AV1 },
                { "avif", KELO_FORMAT_AVIF } };
  for (const auto &n : names)
    if (!std::strcmp(name, n.name)) {
      *format = n.format;
      return true;
    }
  return false;
}

} // namespace

int
main(int argc, char **argv)
{
  if (argc < 4)
    return fail("usage: sim-encode FORMAT WIDTHxHEIGHT FRAMES [OUTPUT] [KEY=NUMBER...]");
  SimEncodeConfig config;
  if (!parse_format(argv[1], &config.format))
    return fail(std::string("unknown format ") + argv[1]);
  // Both numbers must convert: "640x" yields one conversion and is refused.
  if (std::sscanf(argv[2], "%ux%u", &config.width, &config.height) != 2)
    return fail(std::string("bad size ") + argv[2]);
  // Text without leading digits converts to 0, so the check below refuses it along with zero and
  // negative counts.
  long frames = std::strtol(argv[3], nullptr, 10);
  if (frames <= 0)
    return fail("bad frame count");
  const char *output = nullptr;
  qo::map settings;
  // Settings and OUTPUT may come in any order. An argument with an equals sign is a setting; of
  // several without one, the last becomes OUTPUT.
  for (int i = 4; i < argc; i++) {
    const char *eq = std::strchr(argv[i], '=');
    if (!eq) {
      output = argv[i];
      continue;
    }
    std::string key(argv[i], static_cast<std::size_t>(eq - argv[i]));
    // The frame rate goes into the map as a double, the other keys as 32-bit unsigned numbers.
    // Base 0 lets those be written in hex too: qp=0x1c stores 28.
    if (key == "framerate")
      settings[key] = std::strtod(eq + 1, nullptr);
    else
      settings[key] = static_cast<std::uint32_t>(std::strtoul(eq + 1, nullptr, 0));
  }
  std::string why;
  if (!sim_encode_config_from_map(settings, &config, &why))
    return fail(why);
  auto enc = SimEncoder::create(config, &why);
  if (!enc)
    return fail(why);

  // A descriptor of -1 means that frames are encoded for timing only. The file is opened after the
  // encoder exists, so refused settings do not truncate an earlier output.
  int fd = -1;
  if (output && (fd = ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0)
    return fail(std::string("cannot open ") + output + ": " + g_strerror(errno));
  IvfWriter ivf;
  if (fd >= 0 && config.format == KELO_FORMAT_AV1
      && !ivf.start(fd, "AV01", static_cast<std::uint16_t>(config.width),
                    static_cast<std::uint16_t>(config.height), 1, 30, &why))
    return fail(why);

  // One buffer of the largest size serves all frames, and it is allocated before the clock starts.
  std::size_t capacity = enc->max_frame_size();
  auto buf = std::make_unique<std::uint8_t[]>(capacity);
  std::size_t bytes = 0, keys = 0;
  // The loop's file writes are timed too, so runs with and without OUTPUT are not directly
  // comparable.
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < frames; i++) {
    SimEncodedFrame f;
    if (!enc->encode(static_cast<std::uint32_t>(i), buf.get(), capacity, &f, &why))
      return fail(why);
    bytes += f.size;
    keys += f.key;
    if (fd < 0)
      continue;
    // For AVIF each image replaces the one before. Without the truncation, a smaller image would
    // keep the tail of a larger one, and pwrite at offset 0 leaves the file position alone.
    bool ok = true;
    if (config.format == KELO_FORMAT_AV1)
      ok = ivf.write_frame(buf.get(), f.size, static_cast<std::uint64_t>(i), &why);
    else if (config.format == KELO_FORMAT_AVIF)
      ok = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, buf.get(), f.size, 0) == (ssize_t)f.size;
    else
      ok = ::write(fd, buf.get(), f.size) == (ssize_t)f.size;
    // The plain write calls leave the reason empty, so errno explains those failures.
    if (!ok)
      return fail(why.empty() ? std::string("write failed: ") + g_strerror(errno) : why);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (fd >= 0) {
    // The IVF file is finished while its descriptor is still open.
    if (config.format == KELO_FORMAT_AV1 && !ivf.finish(&why))
      return fail(why);
    ::close(fd);
  }
  std::printf("%s %ux%u: %ld frames in %.3f s, %.1f frames/s, %zu key frames, %.0f bytes/frame\n",
              argv[1], config.width, config.height, frames, seconds, frames / seconds, keys,
              static_cast<double>(bytes) / frames);
  return 0;
}
