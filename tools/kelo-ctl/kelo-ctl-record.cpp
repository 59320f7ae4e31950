/* kelo-ctl-record.cpp: "kelo-ctl record", a stream into a file. */
#include "kelo-ctl-container.h"
#include "kelo-ctl-device.h"
#include "kelo-ctl.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

// Records a stream into one file, standard output or one file per frame. The options become a
// settings map, the stream is started and its descriptor polled, and the buffers taken from it are
// joined into frames. Output writes the frames in the container that the format calls for, while
// Stats counts them. The signal handler sets a flag that both receive loops test, so an
// interruption leaves the same way as a reached limit: stop the stream, complete the file, print
// the summary.
volatile sig_atomic_t interrupted = 0;

// Does no more than set the flag, since little else is allowed in a signal handler; the loops do
// the actual ending. A second signal changes nothing.
void
on_interrupt(int)
{
  interrupted = 1;
}

/* Ctrl-C and SIGTERM end the recording at the next frame boundary, so the
 * file is complete. No SA_RESTART: the wait returns at once. */
void
catch_interrupts()
{
  struct sigaction sa = {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  /* A closed pipe is reported as a failed write instead of ending us. */
  signal(SIGPIPE, SIG_IGN);
}

enum class Container
{
  RAW,    /* the frames' bytes one after another */
  ANNEXB, /* H.264 and H.265 as a byte stream with start codes */
  IVF,    /* AV1 */
};

/* Where frames go: one file (or standard output), or one file per frame
 * named after a pattern whose runs of '#' become the sequence number. */
class Output
{
public:
  // Keeps the path pointer without copying the text, so the caller's string must outlive this
  // object.
  Output(const char *path, Container container) : path_(path), container_(container)
  {
    per_frame_ = std::strchr(path, '#') != nullptr;
  }

  // Covers exits that skip close(), which sets fd_ to -1 so that the descriptor is not closed
  // twice.
  ~Output()
  {
    if (fd_ >= 0)
      ::close(fd_);
  }

  bool open(std::uint16_t width, std::uint16_t height, double fps, std::string &error)
  {
    // Kept because close() builds the file header a second time.
    width_ = width;
    height_ = height;
    /* Time stamps in frame periods; fractional rates keep three digits. */
    rate_ = fps > 0 ? static_cast<std::uint32_t>(std::lround(fps * 1000)) : 30000;
    // rate_ over scale_ is the frame rate: 29.97 is held as 29970 over 1000, and an unknown rate
    // becomes 30000 over 1000, that is 30.
    scale_ = 1000;
    // With a pattern there is no common file; write_frame opens one for each frame.
    if (per_frame_)
      return true;
    fd_ = kelo_ctl_open_output(path_, error);
    if (fd_ < 0)
      return false;
    // The frame count is still unknown, so the header goes out with 0. On a pipe, which cannot be
    // rewritten, it stays 0.
    if (container_ == Container::IVF) {
      auto header = ivf_file_header("AV01", width_, height_, scale_, rate_, 0);
      if (!kelo_ctl_write_fd(fd_, header.data(), header.size()))
        return fail_write(error);
    }
    return true;
  }

  bool write_frame(guint32 seq, const std::vector<KeloCtlPiece> &pieces, std::string &error)
  {
    // Declared out here because one points into it until the last write below.
    std::vector<std::uint8_t> converted;
    const std::vector<KeloCtlPiece> *out = &pieces;
    std::vector<KeloCtlPiece> one;
    // Only the first piece is checked for a start code, and its answer stands for the whole frame.
    if (container_ == Container::ANNEXB && !pieces.empty()
        && !kelo_ctl_is_annexb(static_cast<const std::uint8_t *>(pieces[0].data), pieces[0].size)) {
      std::vector<std::uint8_t> joined;
      for (const KeloCtlPiece &p : pieces)
        joined.insert(joined.end(), static_cast<const std::uint8_t *>(p.data),
                      static_cast<const std::uint8_t *>(p.data) + p.size);
      /* Units behind lengths become a byte stream; anything else is
       * written as it came. */
      if (kelo_ctl_length_prefixed_to_annexb(joined.data(), joined.size(), converted)) {
        one.push_back({ converted.data(), converted.size() });
        out = &one;
      }
    }

    int fd = fd_;
    if (per_frame_) {
      std::string name = expand(seq);
      fd = kelo_ctl_open_output(name.c_str(), error);
      if (fd < 0)
        return false;
    }
    bool ok = true;
    // The frame header states the total size, so the pieces are added up before any is written.
    // The count of frames written so far serves as the time stamp: 0, 1, 2 and so on, with no gap
    // for lost frames. One-file-per-frame output gets the bare frame without a header.
    if (container_ == Container::IVF && !per_frame_) {
      std::size_t size = 0;
      for (const KeloCtlPiece &p : *out)
        size += p.size;
      auto header = ivf_frame_header(static_cast<std::uint32_t>(size), frames_);
      ok = kelo_ctl_write_fd(fd, header.data(), header.size());
    }
    // After a failure ok skips the remaining writes, which keeps the errno of the first one.
    for (const KeloCtlPiece &p : *out)
      ok = ok && kelo_ctl_write_fd(fd, p.data, p.size);
    // close() may overwrite errno, and fail_write builds its message from it, so the value is
    // saved here and put back below.
    int saved = errno;
    // A write error can surface as late as close(), so its result counts too, unless an earlier
    // error is already being reported.
    if (per_frame_ && ::close(fd) < 0 && ok) {
      ok = false;
      saved = errno;
    }
    errno = saved;
    if (!ok)
      return fail_write(error, per_frame_ ? expand(seq) : std::string(path_));
    // Reached after a complete write, so a failed frame is not counted in the file header.
    frames_++;
    return true;
  }

  /* Completes the file: an IVF header learns the number of frames when
   * the file can be rewritten in place. */
  bool close(std::string &error)
  {
    // Nothing is open in one-file-per-frame mode or after an earlier close(), and that counts as
    // success.
    if (fd_ < 0)
      return true;
    bool ok = true;
    // lseek fails on a pipe, which then keeps its first header without this being an error. pwrite
    // goes to offset 0 whatever the current position is.
    if (container_ == Container::IVF && lseek(fd_, 0, SEEK_CUR) >= 0) {
      auto header = ivf_file_header("AV01", width_, height_, scale_, rate_, frames_);
      ok = pwrite(fd_, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size());
    }
    int saved = errno;
    if (::close(fd_) < 0 && ok) {
      ok = false;
      saved = errno;
    }
    fd_ = -1;
    errno = saved;
    return ok || fail_write(error);
  }

  bool to_stdout() const { return !per_frame_ && !std::strcmp(path_, "-"); }

private:
  // Replaces every run of '#' with the number, zero-padded to at least the length of the run:
  // 'img-###.jpg' gives 'img-007.jpg' for 7 and 'img-1234.jpg' for 1234.
  std::string expand(guint32 seq) const
  {
    std::string name;
    for (const char *p = path_; *p;) {
      if (*p != '#') {
        name += *p++;
        continue;
      }
      int width = 0;
      while (*p == '#') {
        width++;
        p++;
      }
      char digits[16];
      std::snprintf(digits, sizeof digits, "%0*u", width, seq);
      name += digits;
    }
    return name;
  }

  // Reads errno, so it must still hold the failure's value at the call. Returns false so that
  // callers can return the result directly.
  bool fail_write(std::string &error, const std::string &name = {})
  {
    error
        = "cannot write '" + (name.empty() ? std::string(path_) : name) + "': " + g_strerror(errno);
    return false;
  }

  const char *path_;
  Container container_;
  bool per_frame_ = false;
  // -1 means that no common file is open.
  int fd_ = -1;
  std::uint16_t width_ = 0, height_ = 0;
  std::uint32_t rate_ = 0, scale_ = 1;
  // Frames written so far: the next IVF time stamp, and the count that close() puts in the header.
  std::uint32_t frames_ = 0;
};

struct Stats
{
  guint64 frames = 0;
  // Counted when a frame begins, while frames counts at its last buffer, so a recording cut off
  // inside a key frame can show one more here.
  guint64 key_frames = 0;
  guint64 bytes = 0;
  guint64 lost = 0;
  bool have_seq = false;
  guint32 last_seq = 0;
  // One value per frame, in microseconds, all kept because the percentile needs them sorted.
  std::vector<double> latencies_us;
  gint64 start = 0;
  /* For the progress line: the counts at its last update. */
  gint64 shown_at = 0;
  guint64 shown_frames = 0;
  guint64 shown_bytes = 0;

  /* A frame's sequence number: numbers skipped are frames lost. */
  void sequence(guint32 seq)
  {
    if (have_seq && seq != last_seq) {
      // Unsigned arithmetic carries this over the wrap: 13 after 10 gives 2 skipped, and 1 after
      // 0xffffffff gives 1. A number that goes back, such as 9 after 10, gives 0xfffffffe and
      // fails the half-range test, so it adds no loss.
      guint32 skipped = seq - last_seq - 1;
      if (skipped < 0x80000000u)
        lost += skipped;
    }
    have_seq = true;
    last_seq = seq;
  }
};

// Shows the rates since the last update, not since the start: 15 frames and 125000 bytes in 0.5 s
// give 30 fps and 2000 kbit/s. The caller must leave some time between updates, as seconds is a
// divisor. The line has no line break and is overwritten in place.
void
progress(Stats &stats, gint64 now)
{
  double seconds = (now - stats.shown_at) / 1e6;
  double fps = (stats.frames - stats.shown_frames) / seconds;
  double kbits = (stats.bytes - stats.shown_bytes) * 8 / seconds / 1000;
  std::fprintf(stderr,
               "\r\033[Kframes %" G_GUINT64_FORMAT
               "  %.1f fps  %.0f kbit/s  dropped %" G_GUINT64_FORMAT,
               stats.frames, fps, kbits, stats.lost);
  std::fflush(stderr);
  stats.shown_at = now;
  stats.shown_frames = stats.frames;
  stats.shown_bytes = stats.bytes;
}

// Prints a line for a buffer, not for a frame, so a frame in three buffers gives three lines, the
// first two marked as continued. The clock name in brackets tells how to read the custom time
// stamp.
void
print_buffer(FILE *out, KeloFrame *frame, guint32 timestamp_type)
{
  const char *type = kelo_ctl_enum_nick(KELO_TYPE_FRAME_TYPE, kelo_frame_get_frame_type(frame));
  const char *clock = kelo_ctl_enum_nick(KELO_TYPE_TIMESTAMP, static_cast<int>(timestamp_type));
  std::fprintf(out,
               "frame %u  %s  %s  %u bytes  timestamp %" G_GUINT64_FORMAT
               " (capture)  utc %" G_GUINT64_FORMAT " (utc)  custom %" G_GUINT64_FORMAT " (%s)%s\n",
               kelo_frame_get_sequence_nbr(frame), type ? type : "?",
               kelo_frame_is_key(frame) ? "key" : "delta", kelo_frame_get_size(frame),
               kelo_frame_get_timestamp(frame), kelo_frame_get_utc_timestamp(frame),
               kelo_frame_get_custom_timestamp(frame), clock ? clock : "?",
               kelo_frame_get_is_last_buffer(frame) ? "" : "  (continued)");
}

/* "1 frame", "2 frames". */
std::string
count_of(guint64 n, const char *one, const char *many)
{
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void
summary(FILE *out, const Stats &stats, double seconds, bool json, bool latency, bool key_frames)
{
  // The statistics are const and in order of arrival, so a copy is sorted.
  std::vector<double> sorted = stats.latencies_us;
  std::sort(sorted.begin(), sorted.end());
  double mean = 0, p99 = 0;
  if (!sorted.empty()) {
    for (double l : sorted)
      mean += l;
    mean /= sorted.size();
    /* Nearest rank: the smallest value that 99 % of the frames reach. */
    std::size_t rank = static_cast<std::size_t>(std::ceil(0.99 * sorted.size()));
    // Ranks count from 1 and indexes from 0: 10 values give ceil(9.9) = 10, hence index 9, the
    // largest.
    p99 = sorted[rank ? rank - 1 : 0];
  }
  bool have_latency = latency && !sorted.empty();
  if (json) {
    // What does not apply is written as null, so a reader of the JSON finds the same keys in every
    // summary.
    std::string keys = key_frames ? std::to_string(stats.key_frames) : "null";
    std::fprintf(out,
                 "{\"frames\": %" G_GUINT64_FORMAT
                 ", \"key_frames\": %s, \"bytes\": %" G_GUINT64_FORMAT ", \"seconds\": %.3f, ",
                 stats.frames, keys.c_str(), stats.bytes, seconds);
    if (have_latency)
      std::fprintf(out, "\"latency_mean_ms\": %.3f, \"latency_p99_ms\": %.3f, ", mean / 1000,
                   p99 / 1000);
    else
      std::fputs("\"latency_mean_ms\": null, \"latency_p99_ms\": null, ", out);
    std::fprintf(out, "\"lost\": %" G_GUINT64_FORMAT ", \"interrupted\": %s}\n", stats.lost,
                 interrupted ? "true" : "false");
    return;
  }
  /* Images and raw frames stand alone: only video has key frames. */
  std::string counts = count_of(stats.frames, "frame", "frames");
  if (key_frames)
    counts += ", " + count_of(stats.key_frames, "key frame", "key frames");
  std::fprintf(out, "%s, %s in %.2f s\n", counts.c_str(),
               count_of(stats.bytes, "byte", "bytes").c_str(), seconds);
  if (have_latency)
    std::fprintf(out, "latency: mean %.2f ms, 99th percentile %.2f ms\n", mean / 1000, p99 / 1000);
  else
    std::fputs("latency: not measured\n", out);
  std::fprintf(out, "lost to sequence gaps: %" G_GUINT64_FORMAT "\n", stats.lost);
}

// Buffers of these types neither begin nor end a frame in the receive loop; their bytes wait for
// the picture data that follows.
bool
is_parameter_set(KeloFrameType type)
{
  switch (type) {
    case KELO_FRAME_TYPE_H264_SPS:
    case KELO_FRAME_TYPE_H264_PPS:
    case KELO_FRAME_TYPE_H264_SEI:
    case KELO_FRAME_TYPE_H265_SPS:
    case KELO_FRAME_TYPE_H265_PPS:
    case KELO_FRAME_TYPE_H265_VPS:
    case KELO_FRAME_TYPE_H265_SEI:
      return true;
    default:
      return false;
  }
}

// Decides whether the summary mentions key frames at all; for other formats the JSON has null
// there.
bool
has_key_frames(guint32 format)
{
  return format == KELO_FORMAT_H264 || format == KELO_FORMAT_H265 || format == KELO_FORMAT_AV1;
}

// Formats not named here, images among them, are written without any framing.
Container
container_for(guint32 format)
{
  switch (format) {
    case KELO_FORMAT_H264:
    case KELO_FORMAT_H265:
      return Container::ANNEXB;
    case KELO_FORMAT_AV1:
      return Container::IVF;
    default:
      return Container::RAW;
  }
}

/* What the command line asks of a recording. */
struct RecordRequest
{
  KeloCtlStreamOptions stream;
  gchar *output = nullptr;
  gint max_frames = G_MININT; /* not given */
  gchar *duration_text = nullptr;
  double duration = 0;
  gboolean verbose = FALSE, json = FALSE;

  RecordRequest() = default;
  RecordRequest(const RecordRequest &) = delete;
  RecordRequest &operator=(const RecordRequest &) = delete;
  ~RecordRequest()
  {
    g_free(output);
    g_free(duration_text);
  }
};

/* Parses the options into @request and checks them against each other;
 * returns the exit status when the command ends here, else -1. */
int
parse_record_options(const char *command, RecordRequest &request, int *argc, char ***argv)
{
  const GOptionEntry entries[] = {
    KELO_CTL_STREAM_OPTION_ENTRIES(request.stream),
    { "frames", 'n', 0, G_OPTION_ARG_INT, &request.max_frames, "Stop after N frames", "N" },
    { "duration", 'd', 0, G_OPTION_ARG_STRING, &request.duration_text, "Stop after S seconds",
      "S" },
    { "output", 'o', 0, G_OPTION_ARG_FILENAME, &request.output,
      "File to write, '-' for standard output; '#' in it is replaced by the frame's sequence "
      "number, one file per frame",
      "FILE" },
    { "verbose", 'v', 0, G_OPTION_ARG_NONE, &request.verbose, "Print one line per buffer",
      nullptr },
    { "json", 0, 0, G_OPTION_ARG_NONE, &request.json, "Print the summary in JSON", nullptr },
    KELO_CTL_OPTION_END,
  };
  int r = kelo_ctl_parse_options(
      command, "-o FILE [KEY=VALUE...]",
      "Records a stream into FILE until --frames or --duration is reached or it is\n"
      "interrupted (Ctrl-C), which leaves the file complete.\n"
      "\n"
      "H.264 and H.265 (the default is h264) are written as an Annex-B byte\n"
      "stream, AV1 in IVF, every other format as the frames' bytes one after\n"
      "another. On a terminal a progress line shows frames, frame rate, bit rate\n"
      "and frames dropped; at the end a summary tells frames, key frames (of video), the\n"
      "latency from capture to reception and the frames lost to sequence gaps.\n"
      "KEY=VALUE adds stream settings in GLib's text form (buffer.count=uint32 4).",
      entries, argc, argv);
  if (r >= 0)
    return r;
  if (!request.output)
    return kelo_ctl_usage_error(command, "-o FILE is required");
  if (request.max_frames == G_MININT)
    request.max_frames = 0; /* until --duration or an interruption */
  else if (request.max_frames <= 0)
    return kelo_ctl_usage_error(command, "invalid number of frames %d (at least 1)",
                                request.max_frames);
  if (request.duration_text
      && (!kelo_ctl_parse_double(request.duration_text, &request.duration)
          || request.duration <= 0))
    return kelo_ctl_usage_error(command, "invalid duration '%s'", request.duration_text);
  if (request.max_frames && request.duration_text)
    return kelo_ctl_usage_error(command, "--frames and --duration exclude each other");
  return -1;
}

/* Writes the stream's settings: the options, the operands from argv[1],
 * and what the recording itself needs. Returns the exit status when the
 * command ends here, else -1. */
int
record_settings(const char *command, const RecordRequest &request, KeloMap *settings, int argc,
                char **argv)
{
  kelo_map_set_uint32(settings, "format", KELO_FORMAT_H264);
  int r = request.stream.apply(command, settings, argc, argv, 1);
  if (r >= 0)
    return r;
  /* The frames' custom time stamps then tell how long ago each was
   * captured. The loop waits in poll(), so reading never blocks. */
  if (!kelo_map_contains(settings, "timestamp.type"))
    kelo_map_set_uint32(settings, "timestamp.type", KELO_TIMESTAMP_CLIENT_CAPTURE_DIFF);
  kelo_map_set_boolean(settings, "socket.blocking", FALSE);
  return -1;
}

/* Opens @out for the stream's size and rate: the service's description of
 * the running stream gives them for the IVF header, the settings asked for
 * stand in where it has none. */
bool
open_output(Output &out, KeloStream *stream, KeloMap *settings, std::string &why)
{
  g_autoptr(KeloMap) info = kelo_stream_get_info(stream, nullptr);
  KeloPair32u size = kelo_map_get_pair32u(settings, "resolution", KeloPair32u{ { 0, 0 } });
  double fps = kelo_map_get_double(settings, "framerate", 0);
  if (info) {
    size = kelo_map_get_pair32u(info, "resolution", size);
    size.val[0] = kelo_map_get_uint32(info, "width", size.val[0]);
    size.val[1] = kelo_map_get_uint32(info, "height", size.val[1]);
    fps = kelo_map_get_double(info, "framerate", fps);
  }
  return out.open(static_cast<std::uint16_t>(MIN(size.val[0], 0xFFFFu)),
                  static_cast<std::uint16_t>(MIN(size.val[1], 0xFFFFu)), fps, why);
}

/* A recording under way: where it writes, what it has counted, and the
 * frame being put together from its buffers. */
struct Recording
{
  const char *command;
  KeloStream *stream;
  Output &out;
  FILE *report;
  bool verbose;
  guint32 timestamp_type;
  bool latency;
  guint64 max_frames; /* 0: no limit */
  Stats stats{};
  std::vector<KeloCtlPiece> pieces{}, frame_pieces{};
  std::vector<std::uint8_t> pending{}; /* a frame that spans several buffers */
  bool in_frame = false;
  std::string why{};

  bool enough_frames() const { return max_frames && stats.frames >= max_frames; }

  /* Counts the frame that @frame's buffer begins. Parameter sets that come
   * in buffers of their own belong to the access unit that follows them. */
  void begin_frame(KeloFrame *frame, bool header)
  {
    if (in_frame || header)
      return;
    in_frame = true;
    stats.sequence(kelo_frame_get_sequence_nbr(frame));
    if (kelo_frame_is_key(frame))
      stats.key_frames++;
    if (latency)
      stats.latencies_us.push_back(static_cast<double>(kelo_frame_get_custom_timestamp(frame)));
  }

  /* Writes the buffer's pieces: at once when they are a whole frame, else
   * kept until the frame's last buffer. Returns the exit status. */
  int write_pieces(guint32 seq, bool last)
  {
    int status = KELO_CTL_EXIT_OK;
    for (const KeloCtlPiece &piece : pieces)
      stats.bytes += piece.size;
    if (last && pending.empty()) {
      if (!out.write_frame(seq, pieces, why))
        status = kelo_ctl_fail(command, "%s", why.c_str());
    } else {
      for (const KeloCtlPiece &piece : pieces)
        pending.insert(pending.end(), static_cast<const std::uint8_t *>(piece.data),
                       static_cast<const std::uint8_t *>(piece.data) + piece.size);
      if (last) {
        frame_pieces.assign(1, KeloCtlPiece{ pending.data(), pending.size() });
        if (!out.write_frame(seq, frame_pieces, why))
          status = kelo_ctl_fail(command, "%s", why.c_str());
        pending.clear();
      }
    }
    if (last) {
      in_frame = false;
      stats.frames++;
    }
    return status;
  }
};

/* Records the buffer in @buffer and gives it back, which leaves @buffer
 * NULL; a buffer that cannot be read stays there. Returns the exit
 * status. */
int
record_buffer(Recording &rec, KeloBuffer **buffer)
{
  g_autoptr(GError) error = nullptr;
  KeloFrame *frame = kelo_buffer_get_frame(*buffer);
  if (rec.verbose)
    print_buffer(rec.report, frame, rec.timestamp_type);
  bool header = is_parameter_set(kelo_frame_get_frame_type(frame));
  rec.begin_frame(frame, header);
  if (!kelo_ctl_buffer_pieces(*buffer, rec.pieces, &error))
    return kelo_ctl_fail_error(rec.command, "cannot read a frame", error);
  bool last = !header && kelo_frame_get_is_last_buffer(frame);
  int status = rec.write_pieces(kelo_frame_get_sequence_nbr(frame), last);
  KeloBuffer *given = g_steal_pointer(buffer);
  if (!kelo_stream_buffer_unref(rec.stream, &given, &error))
    return kelo_ctl_fail_error(rec.command, "cannot give a buffer back", error);
  return status;
}

/* Records everything that is queued, frame by frame, until the queue is
 * empty or the recording ends. Returns the exit status. */
int
record_queued(Recording &rec)
{
  while (!interrupted && !rec.enough_frames()) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(KeloBuffer) buffer = kelo_stream_get_buffer(rec.stream, &error);
    if (!buffer) {
      if (g_error_matches(error, KELO_ERROR, KELO_ERROR_NO_DATA))
        return KELO_CTL_EXIT_OK;
      return kelo_ctl_fail_error(rec.command, "cannot take a frame", error);
    }
    int status = record_buffer(rec, &buffer);
    if (status != KELO_CTL_EXIT_OK)
      return status;
  }
  return KELO_CTL_EXIT_OK;
}

/* Waits for frames on the stream's descriptor @fd and records them until
 * the frames or the time (@end, 0 for none) are reached, an interruption
 * or a failure. Returns the exit status. */
int
record_until_done(Recording &rec, int fd, gint64 end, bool show_progress)
{
  int status = KELO_CTL_EXIT_OK;
  while (!interrupted && status == KELO_CTL_EXIT_OK) {
    gint64 now = g_get_monotonic_time();
    if ((end && now >= end) || rec.enough_frames())
      break;
    if (show_progress && now - rec.stats.shown_at >= 500000)
      progress(rec.stats, now);
    struct pollfd p = { fd, POLLIN, 0 };
    int timeout = 200;
    if (end)
      timeout = static_cast<int>(MIN(timeout, (end - now) / 1000 + 1));
    if (poll(&p, 1, timeout) <= 0)
      continue;
    status = record_queued(rec);
  }
  return status;
}

} // namespace

int
kelo_ctl_record(int argc, char **argv)
{
  const char *command = "record";
  RecordRequest request;
  int r = parse_record_options(command, request, &argc, &argv);
  if (r >= 0)
    return r;
  g_autoptr(KeloMap) settings = kelo_map_new();
  if ((r = record_settings(command, request, settings, argc, argv)) >= 0)
    return r;
  guint32 timestamp_type = kelo_map_get_uint32(settings, "timestamp.type", 0);
  guint32 format = kelo_map_get_uint32(settings, "format", 0);

  g_autoptr(GError) error = nullptr;
  g_autoptr(KeloStream) stream = kelo_stream_new(settings, nullptr, &error);
  if (!stream)
    return kelo_ctl_fail_error(command, "cannot create the stream", error);
  if (!kelo_stream_start(stream, &error))
    return kelo_ctl_fail_error(command, nullptr, error);
  int fd = kelo_stream_get_fd(stream, &error);
  if (fd < 0)
    return kelo_ctl_fail_error(command, nullptr, error);
  /* From here on an interruption ends the recording instead of the
   * program. */
  catch_interrupts();

  Output out(request.output, container_for(format));
  std::string why;
  if (!open_output(out, stream, settings, why)) {
    kelo_stream_stop(stream);
    return kelo_ctl_fail(command, "%s", why.c_str());
  }
  Recording rec{
    .command = command,
    .stream = stream,
    .out = out,
    .report = out.to_stdout() ? stderr : stdout,
    .verbose = request.verbose != FALSE,
    .timestamp_type = timestamp_type,
    .latency = timestamp_type == KELO_TIMESTAMP_CLIENT_CAPTURE_DIFF
               || timestamp_type == KELO_TIMESTAMP_CLIENT_SERVER_DIFF,
    .max_frames = static_cast<guint64>(request.max_frames),
  };
  bool show_progress = !request.verbose && isatty(STDERR_FILENO);
  rec.stats.start = rec.stats.shown_at = g_get_monotonic_time();
  gint64 end
      = request.duration > 0 ? rec.stats.start + static_cast<gint64>(request.duration * 1e6) : 0;
  int status = record_until_done(rec, fd, end, show_progress);
  double seconds = (g_get_monotonic_time() - rec.stats.start) / 1e6;
  kelo_stream_stop(stream);
  g_clear_object(&stream);

  if (show_progress)
    std::fputs("\r\033[K", stderr);
  if (!out.close(why) && status == KELO_CTL_EXIT_OK)
    status = kelo_ctl_fail(command, "%s", why.c_str());
  summary(rec.report, rec.stats, seconds, request.json, rec.latency, has_key_frames(format));
  return status;
}
