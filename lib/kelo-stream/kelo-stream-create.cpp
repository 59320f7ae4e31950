/* kelo-stream-create.cpp: creating a stream from a settings map, attaching
 * to an existing one, and the raw-image convenience constructors. */
#include <cstring>

#include "kelo-bus.h"
#include "kelo-error-private.h"
#include "kelo-export.h"
#include "kelo-format.h"
#include "kelo-lib.h"
#include "kelo-map-private.h"
#include "kelo-stream-private.h"

const char *const kelo_stream_reserved_options[KELO_STREAM_N_RESERVED_OPTIONS] = {
  "input", "channel", "subformat", "width", "height", "resolution", "buffer.strategy",
};

static bool
kelo_stream_is_analytics(const KeloMap *settings)
{
  static constexpr char analytics[] = "analytics";
  gsize size = 0;
  const char *subformat = kelo_map_get_string(settings, "subformat", &size, nullptr);
  return subformat && size == sizeof analytics - 1
         && memcmp(subformat, analytics, sizeof analytics - 1) == 0;
}

/* One call of the stream manager with @map as its only argument. */
static KeloBusMessagePtr
kelo_stream_call_manager(sd_bus *bus, const char *method, KeloMap *map, GError **error)
{
  KeloBusMessagePtr request
      = kelo_bus_new_method(bus, KELO_BUS_STREAM_PATH, KELO_BUS_STREAM_INTERFACE, method, error);
  if (!request)
    return nullptr;

  int r = kelo_bus_append_map(request.get(), map);
  if (r < 0) {
    kelo_set_error(error, KELO_ERROR_DBUS, "Failed appending map: %s", g_strerror(-r));
    return nullptr;
  }

  return kelo_bus_call(bus, request.get(), error);
}

/**
 * kelo_stream_new:
 * @settings: the description of the stream; changed in place
 * @release_func: (nullable) (scope forever): called with each frame of the
 *   stream when the frame object is finalized
 * @error: return location for a #GError, or %NULL
 *
 * Asks the service for a new stream and connects to its sockets. Before
 * sending, @settings is normalised in place: "intent", "buffer.access" and
 * "buffer.strategy" are written back as unsigned 32-bit values, "identity"
 * is added, and "sharable" is set to %FALSE when the buffers are written by
 * a device. The changes stay when the call fails. Every key the service
 * understands, with its type, default and range, is on the
 * [settings-key page](settings-keys.html); the layout of raw images is on
 * the [raw frames](raw-frames.html) page.
 *
 * Errors: %KELO_ERROR_DBUS when the request cannot be built, sent or its
 * reply read: "Failed to open the system-bus" when there is no bus, and the
 * bus's own text naming "com.norda.Kelo1" when the service is not on it (off
 * the device, run the program under "kelo-sim run --"); the errors of the
 * socket set-up; a code sent by the service arrives unchanged, as does its
 * refusal of a setting, which names the key.
 *
 * Returns: (transfer full) (nullable): the connected stream, or %NULL. The
 *   caller keeps its reference to @settings. Use the stream from one thread
 *   at a time.
 *
 * Since: 1.875
 */
KELO_EXPORT KeloStream *
kelo_stream_new(KeloMap *settings, KeloReleaseFunc release_func, GError **error)
{
  g_return_val_if_fail(settings != nullptr, nullptr);

  sd_bus *bus = kelo_bus_get(error);
  if (!bus)
    return nullptr;

  kelo_lib_add_identity(settings);

  const bool provider = kelo_map_contains(settings, "meta.provider");
  guint32 intent = kelo_map_get_unsigned(settings, "intent", KELO_INTENT_DEFAULT);
  if (provider) {
    /* A metadata provider reads its events itself and monitors nothing. */
    intent = (intent & ~guint32(KELO_INTENT_MONITOR)) | KELO_STREAM_INTENT_EVENTFD;
  } else if ((intent & (KELO_INTENT_MONITOR | KELO_STREAM_INTENT_EVENTFD))
             == (KELO_INTENT_MONITOR | KELO_STREAM_INTENT_EVENTFD)) {
    /* Monitoring means signals; the two ways of reading events exclude each
     * other. */
    intent &= ~KELO_STREAM_INTENT_EVENTFD;
  }
  intent |= KELO_INTENT_CONTROL;
  kelo_map_set_uint32(settings, "intent", intent);

  guint32 access = kelo_map_get_unsigned(settings, "buffer.access",
                                         kelo_stream_is_analytics(settings)
                                             ? guint32(KELO_BUFFER_ACCESS_ANY_RW)
                                             : guint32(KELO_BUFFER_ACCESS_CPU_RD));
  const guint32 format = kelo_map_get_unsigned(settings, "format", guint32(KELO_FORMAT_NONE));
  if (!kelo_format_is_encoded(format) && format != guint32(KELO_FORMAT_NONE)
      && (access & KELO_BUFFER_ACCESS_ANY_WR) == KELO_BUFFER_ACCESS_CPU_WR) {
    /* Raw buffers that the CPU writes are handed to devices as well. */
    access = KELO_BUFFER_ACCESS_ANY_RW;
  }
  const guint32 strategy
      = kelo_map_get_unsigned(settings, "buffer.strategy", KELO_BUFFER_STRATEGY_INFINITE);
  kelo_map_set_uint32(settings, "buffer.access", access);
  kelo_map_set_uint32(settings, "buffer.strategy", strategy);

  if (kelo_map_get_unsigned(settings, "buffer.access", 0) & KELO_BUFFER_ACCESS_DEV_WR)
    kelo_map_set_boolean(settings, "sharable", FALSE);

  const char *method = provider                                          ? "CreateGlobal"
                       : kelo_map_get_boolean(settings, "privacy", TRUE) ? "CreateStream"
                                                                         : "CreateNoMask";

  KeloBusMessagePtr reply = kelo_stream_call_manager(bus, method, settings, error);
  if (!reply)
    return nullptr;

  KeloStream *stream = KELO_STREAM(g_object_new(KELO_TYPE_STREAM, nullptr));
  stream->release_func = release_func;
  stream->access = access;
  stream->strategy = strategy;
  stream->creator = true;
  stream->timestamp_type = kelo_map_get_unsigned(settings, "timestamp.type", 0);
  stream->framerate_auto = kelo_map_get_boolean(settings, "framerate.auto", FALSE);
  if (kelo_format_is_encoded(format))
    stream->framerate_auto = FALSE;

  if (!kelo_stream_connect(stream, settings, intent, reply.get(), error)) {
    g_object_unref(stream);
    return nullptr;
  }
  return stream;
}

/**
 * kelo_stream_attach:
 * @stream: a stream object
 * @options: (nullable): attach options; changed in place when given
 * @error: return location for a #GError, or %NULL
 *
 * Attaches an object made by kelo_stream_get() to its stream: asks the
 * service for the stream's sockets and connects to them. A stream that is
 * already attached or was created is left alone and %TRUE is returned at
 * once. The object with id 0 attaches to the global stream and reads its
 * events itself.
 *
 * Errors: %KELO_ERROR_INVALID_ARGUMENT "Stream is nullptr";
 * %KELO_ERROR_NOT_SUPPORTED when @options ask to consume frames (only
 * kelo_stream_new() can); %KELO_ERROR_DBUS when the request cannot be
 * built, sent or read; the errors of the socket set-up. A failed call
 * leaves the object unattached, so a later call tries again.
 *
 * Returns: %TRUE when the stream is attached. Use the stream from one
 *   thread at a time.
 *
 * Since: 1.875
 */
KELO_EXPORT gboolean
kelo_stream_attach(KeloStream *stream, KeloMap *options, GError **error)
{
  if (!stream)
    return kelo_set_error(error, KELO_ERROR_INVALID_ARGUMENT, "Stream is nullptr");
  if (stream->attached)
    return TRUE;

  sd_bus *bus = kelo_bus_get(error);
  if (!bus)
    return FALSE;

  g_autoptr(KeloMap) own_options = nullptr;
  if (!options)
    options = own_options = kelo_map_new();

  kelo_lib_add_identity(options);
  kelo_map_set_uint32(options, "attach.id", stream->id);
  guint32 intent = kelo_map_get_unsigned(options, "intent", KELO_INTENT_CONTROL);
  if (stream->id == 0)
    intent = (intent & ~guint32(KELO_INTENT_MONITOR)) | KELO_STREAM_INTENT_EVENTFD;
  kelo_map_set_uint32(options, "intent", intent | KELO_INTENT_CONTROL);

  if ((intent & KELO_INTENT_CONSUME) && !stream->creator) {
    g_set_error_literal(error, KELO_ERROR, KELO_ERROR_NOT_SUPPORTED,
                        "KELO_INTENT_CONSUME requires kelo_stream_new");
    return FALSE;
  }

  const char *method = stream->id == 0 ? "CreateGlobal" : "StreamAttach";
  KeloBusMessagePtr reply = kelo_stream_call_manager(bus, method, options, error);
  if (!reply)
    return FALSE;

  return kelo_stream_connect(stream, options, intent | KELO_INTENT_CONTROL, reply.get(), error);
}

namespace {

enum class KeloRawKind
{
  Y800,
  NV12,
  RGB,
};

} // namespace

static KeloStream *
kelo_stream_raw_new(KeloRawKind kind, KeloMap *settings, guint input, KeloPair32u resolution,
                    GError **error)
{
  if (settings) {
    for (const char *key : kelo_stream_reserved_options) {
      if (kelo_map_contains(settings, key)) {
        kelo_set_error(error, KELO_ERROR_INVALID_ARGUMENT, "Invalid option: '%s'", key);
        return nullptr;
      }
    }
  }

  g_autoptr(KeloMap) copy = settings ? kelo_map_clone(settings) : kelo_map_new();

  const bool rgb = kind == KeloRawKind::RGB;
  const guint32 format
      = kelo_map_get_unsigned(copy, "format", rgb ? KELO_FORMAT_RGB : KELO_FORMAT_YUV);
  if (rgb) {
    if (format != KELO_FORMAT_RGB && format != KELO_FORMAT_PLANAR_RGB) {
      kelo_set_error(error, KELO_ERROR_INVALID_ARGUMENT, "Invalid RGB format");
      return nullptr;
    }
  } else if (format != KELO_FORMAT_YUV) {
    kelo_set_error(error, KELO_ERROR_INVALID_ARGUMENT, "Invalid YUV format");
    return nullptr;
  }

  kelo_map_set_uint32(copy, "format", format);
  if (kind == KeloRawKind::Y800)
    kelo_map_set_string(copy, "subformat", "Y800");
  else if (kind == KeloRawKind::NV12)
    kelo_map_set_string(copy, "subformat", "NV12");
  kelo_map_set_uint32(copy, "input", input);

  if (resolution.val[0] != 0 && resolution.val[1] != 0)
    kelo_map_set_pair32u(copy, "resolution", resolution);

  if (!kelo_map_contains(copy, "framerate.auto") && !kelo_map_contains(copy, "framerate"))
    kelo_map_set_boolean(copy, "framerate.auto", TRUE);
  if (!kelo_map_contains(copy, "image.fit"))
    kelo_map_set_string(copy, "image.fit", "scale");
  if (!kelo_map_contains(copy, "buffer.count"))
    kelo_map_set_uint32(copy, "buffer.count", 2);
  if (!kelo_map_contains(copy, "socket.blocking"))
    kelo_map_set_boolean(copy, "socket.blocking", FALSE);

  return kelo_stream_new(copy, nullptr, error);
}

/**
 * kelo_stream_y800_new:
 * @settings: (nullable): further settings; never changed
 * @input: the input (sensor) to take the images from
 * @resolution: width and height; no resolution is asked for when either
 *   is 0
 * @error: return location for a #GError, or %NULL
 *
 * Creates a stream of grey-scale images (format YUV, subformat "Y800") with
 * two buffers, non-blocking data sockets, scaled images and the frame rate
 * measured by arrival unless @settings say otherwise. @settings take the
 * keys of the [settings-key page](settings-keys.html) but those the
 * constructor sets; the frames' bytes are laid out as the
 * [raw frames](raw-frames.html) page says.
 *
 * Errors: %KELO_ERROR_INVALID_ARGUMENT "Invalid option: '%s'" when
 * @settings hold a key the constructor sets itself ("input", "channel",
 * "subformat", "width", "height", "resolution", "buffer.strategy"), and
 * "Invalid YUV format" for a "format" other than YUV; the errors of
 * kelo_stream_new().
 *
 * Returns: (transfer full) (nullable): the connected stream, or %NULL.
 *
 * Since: 15.34
 */
KELO_EXPORT KeloStream *
kelo_stream_y800_new(KeloMap *settings, guint input, KeloPair32u resolution, GError **error)
{
  return kelo_stream_raw_new(KeloRawKind::Y800, settings, input, resolution, error);
}

/**
 * kelo_stream_nv12_new:
 * @settings: (nullable): further settings; never changed
 * @input: the input (sensor) to take the images from
 * @resolution: width and height; no resolution is asked for when either
 *   is 0
 * @error: return location for a #GError, or %NULL
 *
 * As kelo_stream_y800_new(), for NV12 images (subformat "NV12"). The
 * [settings-key page](settings-keys.html) lists the keys @settings may
 * hold; the [raw frames](raw-frames.html) page, where the two planes lie.
 *
 * Returns: (transfer full) (nullable): the connected stream, or %NULL.
 *
 * Since: 15.34
 */
KELO_EXPORT KeloStream *
kelo_stream_nv12_new(KeloMap *settings, guint input, KeloPair32u resolution, GError **error)
{
  return kelo_stream_raw_new(KeloRawKind::NV12, settings, input, resolution, error);
}

/**
 * kelo_stream_rgb_new:
 * @settings: (nullable): further settings; never changed
 * @input: the input (sensor) to take the images from
 * @resolution: width and height; no resolution is asked for when either
 *   is 0
 * @error: return location for a #GError, or %NULL
 *
 * As kelo_stream_y800_new(), for RGB images: "format" may be RGB (the
 * default) or planar RGB; any other gives %KELO_ERROR_INVALID_ARGUMENT
 * "Invalid RGB format". No subformat is set. The
 * [settings-key page](settings-keys.html) lists the keys @settings may
 * hold; the [raw frames](raw-frames.html) page, how RGB and planar RGB
 * lie.
 *
 * Returns: (transfer full) (nullable): the connected stream, or %NULL.
 *
 * Since: 15.34
 */
KELO_EXPORT KeloStream *
kelo_stream_rgb_new(KeloMap *settings, guint input, KeloPair32u resolution, GError **error)
{
  return kelo_stream_raw_new(KeloRawKind::RGB, settings, input, resolution, error);
}
