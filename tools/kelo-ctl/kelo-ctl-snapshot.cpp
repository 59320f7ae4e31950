/* kelo-ctl-snapshot.cpp: "kelo-ctl snapshot", one image into a file. */
#include "kelo-ctl-device.h"
#include "kelo-ctl.h"

#include <cerrno>
#include <unistd.h>

// Takes one image and writes it to a file or to standard output, then prints a description of it.
// The options and KEY=VALUE arguments become one settings map, which goes into the snapshot call
// and is read back afterwards for the image's size. The output is opened only once the image has
// been taken and its pieces read, so a failure before that leaves an existing file as it was.
int
kelo_ctl_snapshot(int argc, char **argv)
{
  const char *command = "snapshot";
  KeloCtlStreamOptions stream_opts;
  gchar *output = nullptr;
  gboolean json = FALSE;
  const GOptionEntry entries[] = {
    KELO_CTL_STREAM_OPTION_ENTRIES(stream_opts),
    { "output", 'o', 0, G_OPTION_ARG_FILENAME, &output, "File to write, '-' for standard output",
      "FILE" },
    { "json", 0, 0, G_OPTION_ARG_NONE, &json, "Describe the image in JSON", nullptr },
    KELO_CTL_OPTION_END,
  };
  int r = kelo_ctl_parse_options(
      command, "-o FILE [KEY=VALUE...]",
      "Takes one image and writes it to FILE.\n"
      "\n"
      "Formats: jpeg (the default), avif, yuv, nv12, y800, rgb, rgba, planar-rgb.\n"
      "KEY=VALUE adds stream settings in GLib's text form (buffer.count=uint32 2).",
      entries, &argc, &argv);
  // GOption stores the string through the pointer in entries, so ownership is taken only after
  // parsing, and before the first return.
  [[maybe_unused]] g_autofree gchar *owned_output = output;
  if (r >= 0)
    return r;
  if (!output)
    return kelo_ctl_usage_error(command, "-o FILE is required");

  g_autoptr(KeloMap) settings = kelo_map_new();
  // Set before the arguments are applied, so that a format given there replaces it.
  kelo_map_set_uint32(settings, "format", KELO_FORMAT_JPEG);
  if ((r = stream_opts.apply(command, settings, argc, argv, 1)) >= 0)
    return r;

  g_autoptr(GError) error = nullptr;
  g_autoptr(KeloBuffer) buffer = kelo_stream_snapshot(settings, &error);
  if (!buffer)
    return kelo_ctl_fail_error(command, "cannot take a snapshot", error);

  std::vector<KeloCtlPiece> pieces;
  if (!kelo_ctl_buffer_pieces(buffer, pieces, &error))
    return kelo_ctl_fail_error(command, "cannot read the image", error);

  std::string why;
  int fd = kelo_ctl_open_output(output, why);
  if (fd < 0)
    return kelo_ctl_fail(command, "%s", why.c_str());
  std::size_t total = 0;
  int write_errno = 0;
  for (const KeloCtlPiece &p : pieces) {
    // After a failed write the remaining pieces are skipped, but the loop runs on and the
    // descriptor is still closed below.
    if (!write_errno && !kelo_ctl_write_fd(fd, p.data, p.size))
      write_errno = errno;
    total += p.size;
  }
  // close() can report a write error that came late; an earlier errno is kept, being the first
  // cause.
  if (close(fd) < 0 && !write_errno)
    write_errno = errno;
  if (write_errno)
    return kelo_ctl_fail(command, "cannot write '%s': %s", output, g_strerror(write_errno));

  /* The snapshot's settings now hold the stream's description. */
  KeloFrame *frame = kelo_buffer_get_frame(buffer);
  // The pair only supplies defaults: separate "width" and "height" entries win, and with neither
  // present the size prints as 0x0.
  KeloPair32u size = kelo_map_get_pair32u(settings, "resolution", KeloPair32u{ { 0, 0 } });
  guint32 width = kelo_map_get_uint32(settings, "width", size.val[0]);
  guint32 height = kelo_map_get_uint32(settings, "height", size.val[1]);
  const char *type = kelo_ctl_enum_nick(KELO_TYPE_FRAME_TYPE, kelo_frame_get_frame_type(frame));
  /* Standard output may be the image itself. */
  FILE *out = g_strcmp0(output, "-") ? stdout : stderr;
  if (json)
    std::fprintf(out,
                 "{\"file\": %s, \"bytes\": %zu, \"frame.type\": %s, \"width\": %u, "
                 "\"height\": %u, \"sequence_nbr\": %u, \"settings\": %s}\n",
                 kelo_ctl_json_string(output).c_str(), total,
                 kelo_ctl_json_string(type ? type : "").c_str(), width, height,
                 kelo_frame_get_sequence_nbr(frame), kelo_ctl_map_json(settings).c_str());
  else
    std::fprintf(out, "%s: %zu bytes, %s, %ux%u, frame %u\n", output, total, type ? type : "?",
                 width, height, kelo_frame_get_sequence_nbr(frame));
  return KELO_CTL_EXIT_OK;
}
