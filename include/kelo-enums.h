/* kelo-enums.h: the public enumerations and their GLib enumeration types. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

/**
 * KeloWdrMode:
 * @KELO_WDR_MODE_NONE: no mode given
 * @KELO_WDR_MODE_LINEAR: linear, no WDR
 * @KELO_WDR_MODE_2X: WDR 2X
 * @KELO_WDR_MODE_3X: WDR 3X
 * @KELO_WDR_MODE_4X: WDR 4X
 * @KELO_WDR_MODE_SENSOR: the sensor's own WDR
 * @KELO_WDR_MODE_OFF: WDR off
 * @KELO_WDR_MODE_AUTO: the device chooses
 *
 * Wide-dynamic-range modes of a channel ("wdr" settings).
 */
typedef enum
{
  KELO_WDR_MODE_NONE = -1,
  KELO_WDR_MODE_LINEAR = 0,
  KELO_WDR_MODE_2X = 1,
  KELO_WDR_MODE_3X = 2,
  KELO_WDR_MODE_4X = 3,
  KELO_WDR_MODE_SENSOR = 4,
  KELO_WDR_MODE_OFF = 5,
  KELO_WDR_MODE_AUTO = 6,
} KeloWdrMode;

/**
 * KeloFormat:
 * @KELO_FORMAT_NONE: no format given
 * @KELO_FORMAT_H264: H.264 video
 * @KELO_FORMAT_H265: H.265 video
 * @KELO_FORMAT_JPEG: JPEG images
 * @KELO_FORMAT_YUV: YUV images (subformat "NV12", "Y800", ...)
 * @KELO_FORMAT_RAW: raw sensor data
 * @KELO_FORMAT_RGBA: RGBA images
 * @KELO_FORMAT_RGB: packed RGB images
 * @KELO_FORMAT_PLANAR_RGB: planar RGB images
 * @KELO_FORMAT_AV1: AV1 video
 * @KELO_FORMAT_AVIF: AVIF images
 *
 * Formats of a stream's frames, the settings key "format". Values 4 and 5 are
 * not defined.
 */
typedef enum
{
  KELO_FORMAT_NONE = -1,
  KELO_FORMAT_H264 = 0,
  KELO_FORMAT_H265 = 1,
  KELO_FORMAT_JPEG = 2,
  KELO_FORMAT_YUV = 3,
  KELO_FORMAT_RAW = 6,
  KELO_FORMAT_RGBA = 7,
  KELO_FORMAT_RGB = 8,
  KELO_FORMAT_PLANAR_RGB = 9,
  KELO_FORMAT_AV1 = 10,
  KELO_FORMAT_AVIF = 11,
} KeloFormat;

/**
 * KeloRateControlMode:
 * @KELO_RATE_CONTROL_MODE_NONE: no mode given
 * @KELO_RATE_CONTROL_MODE_CBR: constant bit rate
 * @KELO_RATE_CONTROL_MODE_VBR: variable bit rate
 * @KELO_RATE_CONTROL_MODE_MBR: maximum bit rate
 * @KELO_RATE_CONTROL_MODE_ABR: average bit rate
 *
 * Bit-rate control modes of an encoded stream.
 */
typedef enum
{
  KELO_RATE_CONTROL_MODE_NONE = -1,
  KELO_RATE_CONTROL_MODE_CBR = 0,
  KELO_RATE_CONTROL_MODE_VBR = 1,
  KELO_RATE_CONTROL_MODE_MBR = 2,
  KELO_RATE_CONTROL_MODE_ABR = 3,
} KeloRateControlMode;

/**
 * KeloRateControlPriority:
 * @KELO_RATE_CONTROL_PRIORITY_NONE: no priority given
 * @KELO_RATE_CONTROL_PRIORITY_FRAMERATE: the frame rate
 * @KELO_RATE_CONTROL_PRIORITY_QUALITY: the image quality
 * @KELO_RATE_CONTROL_PRIORITY_FULL_FRAMERATE: the full frame rate
 * @KELO_RATE_CONTROL_PRIORITY_BITRATE: the bit rate
 *
 * What the encoder keeps when the bit rate is limited.
 */
typedef enum
{
  KELO_RATE_CONTROL_PRIORITY_NONE = -1,
  KELO_RATE_CONTROL_PRIORITY_FRAMERATE = 0,
  KELO_RATE_CONTROL_PRIORITY_QUALITY = 1,
  KELO_RATE_CONTROL_PRIORITY_FULL_FRAMERATE = 2,
  KELO_RATE_CONTROL_PRIORITY_BITRATE = 3,
} KeloRateControlPriority;

/**
 * KeloH264Profile:
 * @KELO_H264_PROFILE_NONE: no profile given
 * @KELO_H264_PROFILE_BASELINE: Baseline profile
 * @KELO_H264_PROFILE_MAIN: Main profile
 * @KELO_H264_PROFILE_HIGH: High profile
 *
 * H.264 encoder profiles.
 */
typedef enum
{
  KELO_H264_PROFILE_NONE = -1,
  KELO_H264_PROFILE_BASELINE = 0,
  KELO_H264_PROFILE_MAIN = 1,
  KELO_H264_PROFILE_HIGH = 2,
} KeloH264Profile;

/**
 * KeloH265Profile:
 * @KELO_H265_PROFILE_NONE: no profile given
 * @KELO_H265_PROFILE_MAIN: Main profile
 * @KELO_H265_PROFILE_MAIN_10: Main 10 profile
 *
 * H.265 encoder profiles.
 */
typedef enum
{
  KELO_H265_PROFILE_NONE = -1,
  KELO_H265_PROFILE_MAIN = 0,
  KELO_H265_PROFILE_MAIN_10 = 1,
} KeloH265Profile;

/**
 * KeloAV1Profile:
 * @KELO_AV1_PROFILE_NONE: no profile given
 * @KELO_AV1_PROFILE_MAIN: Main profile
 * @KELO_AV1_PROFILE_MAIN_10: Main 10 profile
 *
 * AV1 encoder profiles.
 */
typedef enum
{
  KELO_AV1_PROFILE_NONE = -1,
  KELO_AV1_PROFILE_MAIN = 0,
  KELO_AV1_PROFILE_MAIN_10 = 1,
} KeloAV1Profile;

/**
 * KeloMarloProfile:
 * @KELO_MARLO_PROFILE_NONE: no profile given
 * @KELO_MARLO_PROFILE_CLASSIC: classic
 * @KELO_MARLO_PROFILE_STORAGE: tuned for storage
 * @KELO_MARLO_PROFILE_LIVE: tuned for network load balancing
 *
 * Marlo encoder profiles.
 */
typedef enum
{
  KELO_MARLO_PROFILE_NONE = -1,
  KELO_MARLO_PROFILE_CLASSIC = 0,
  KELO_MARLO_PROFILE_STORAGE = 1,
  KELO_MARLO_PROFILE_LIVE = 2,
} KeloMarloProfile;

/**
 * KeloMarloGdr:
 * @KELO_MARLO_GDR_NONE: no mode given
 * @KELO_MARLO_GDR_AUTO: the encoder chooses
 * @KELO_MARLO_GDR_OFF: no gradual refresh
 * @KELO_MARLO_GDR_BALANCED: balanced use
 * @KELO_MARLO_GDR_EXTREME: full use
 *
 * Gradual decoder refresh modes of the marlo encoder.
 */
typedef enum
{
  KELO_MARLO_GDR_NONE = -1,
  KELO_MARLO_GDR_AUTO = 0,
  KELO_MARLO_GDR_OFF = 1,
  KELO_MARLO_GDR_BALANCED = 2,
  KELO_MARLO_GDR_EXTREME = 3,
} KeloMarloGdr;

/**
 * KeloFrameType:
 * @KELO_FRAME_TYPE_NONE: not given
 * @KELO_FRAME_TYPE_H264_SPS: H.264 sequence parameter set
 * @KELO_FRAME_TYPE_H264_PPS: H.264 picture parameter set
 * @KELO_FRAME_TYPE_H264_SEI: H.264 supplemental information
 * @KELO_FRAME_TYPE_H264_IDR: H.264 IDR frame
 * @KELO_FRAME_TYPE_H264_I: H.264 I-frame
 * @KELO_FRAME_TYPE_H264_P: H.264 P-frame
 * @KELO_FRAME_TYPE_H264_B: H.264 B-frame
 * @KELO_FRAME_TYPE_H265_SPS: H.265 sequence parameter set
 * @KELO_FRAME_TYPE_H265_PPS: H.265 picture parameter set
 * @KELO_FRAME_TYPE_H265_VPS: H.265 video parameter set
 * @KELO_FRAME_TYPE_H265_SEI: H.265 supplemental information
 * @KELO_FRAME_TYPE_H265_IDR: H.265 IDR frame
 * @KELO_FRAME_TYPE_H265_I: H.265 I-frame
 * @KELO_FRAME_TYPE_H265_P: H.265 P-frame
 * @KELO_FRAME_TYPE_H265_B: H.265 B-frame
 * @KELO_FRAME_TYPE_JPEG: a JPEG image
 * @KELO_FRAME_TYPE_YUV: a YUV image
 * @KELO_FRAME_TYPE_RAW: raw sensor data
 * @KELO_FRAME_TYPE_RGBA: an RGBA image
 * @KELO_FRAME_TYPE_RGB: a packed RGB image
 * @KELO_FRAME_TYPE_RGBP: a planar RGB image
 * @KELO_FRAME_TYPE_AV1_KEY: an AV1 key frame
 * @KELO_FRAME_TYPE_AV1_INTER: an AV1 inter frame
 * @KELO_FRAME_TYPE_AV1_BIDI: an AV1 bidirectional inter frame
 * @KELO_FRAME_TYPE_AVIF: an AVIF image
 *
 * What a frame holds: kelo_frame_get_frame_type(). kelo_frame_is_key() tells
 * which types start a decodable sequence.
 */
typedef enum
{
  KELO_FRAME_TYPE_NONE = 0,
  KELO_FRAME_TYPE_H264_SPS = 1,
  KELO_FRAME_TYPE_H264_PPS = 2,
  KELO_FRAME_TYPE_H264_SEI = 3,
  KELO_FRAME_TYPE_H264_IDR = 4,
  KELO_FRAME_TYPE_H264_I = 5,
  KELO_FRAME_TYPE_H264_P = 6,
  KELO_FRAME_TYPE_H264_B = 7,
  KELO_FRAME_TYPE_H265_SPS = 8,
  KELO_FRAME_TYPE_H265_PPS = 9,
  KELO_FRAME_TYPE_H265_VPS = 10,
  KELO_FRAME_TYPE_H265_SEI = 11,
  KELO_FRAME_TYPE_H265_IDR = 12,
  KELO_FRAME_TYPE_H265_I = 13,
  KELO_FRAME_TYPE_H265_P = 14,
  KELO_FRAME_TYPE_H265_B = 15,
  KELO_FRAME_TYPE_JPEG = 16,
  KELO_FRAME_TYPE_YUV = 17,
  KELO_FRAME_TYPE_RAW = 18,
  KELO_FRAME_TYPE_RGBA = 19,
  KELO_FRAME_TYPE_RGB = 20,
  KELO_FRAME_TYPE_RGBP = 21,
  KELO_FRAME_TYPE_AV1_KEY = 22,
  KELO_FRAME_TYPE_AV1_INTER = 23,
  KELO_FRAME_TYPE_AV1_BIDI = 24,
  KELO_FRAME_TYPE_AVIF = 25,
} KeloFrameType;

/**
 * KeloTimestamp:
 * @KELO_TIMESTAMP_NONE: as the service sends it
 * @KELO_TIMESTAMP_UTC: UTC time
 * @KELO_TIMESTAMP_MARLO: marlo time
 * @KELO_TIMESTAMP_CAPTURE: capture time
 * @KELO_TIMESTAMP_SERVER: time the service sent the frame
 * @KELO_TIMESTAMP_CLIENT: replaced on reception by the library's monotonic
 *   time, in microseconds
 * @KELO_TIMESTAMP_CLIENT_SERVER_DIFF: replaced on reception by the monotonic
 *   time minus the service's send time: the delivery latency in microseconds
 * @KELO_TIMESTAMP_CLIENT_CAPTURE_DIFF: replaced on reception by the monotonic
 *   time minus the capture time: the latency since capture in microseconds
 *
 * What the custom timestamp of each frame holds, the settings key
 * "timestamp.type" of a stream. The values combine bits: 52 is 32 + 16 + 4,
 * 44 is 32 + 8 + 4. See the page on timestamps.
 */
typedef enum
{
  KELO_TIMESTAMP_NONE = 0,
  KELO_TIMESTAMP_UTC = 1,
  KELO_TIMESTAMP_MARLO = 2,
  KELO_TIMESTAMP_CAPTURE = 8,
  KELO_TIMESTAMP_SERVER = 16,
  KELO_TIMESTAMP_CLIENT = 32,
  KELO_TIMESTAMP_CLIENT_SERVER_DIFF = 52,
  KELO_TIMESTAMP_CLIENT_CAPTURE_DIFF = 44,
} KeloTimestamp;

/**
 * KeloIntent:
 * @KELO_INTENT_NONE: nothing
 * @KELO_INTENT_CONTROL: send control requests (always added)
 * @KELO_INTENT_MONITOR: receive the stream's signals
 * @KELO_INTENT_CONSUME: receive frames
 * @KELO_INTENT_PRODUCE: send buffers of its own
 * @KELO_INTENT_DEFAULT: control and consume, the default of kelo_stream_new()
 * @KELO_INTENT_UNIVERSE: every bit
 *
 * What a client does with a stream, the settings key "intent": single bits,
 * combined. The bit 0x10, which no value names, reads the stream's events
 * with kelo_stream_get_event() instead of emitting them as signals.
 */
typedef enum
{
  KELO_INTENT_NONE = 0,
  KELO_INTENT_CONTROL = 1,
  KELO_INTENT_MONITOR = 2,
  KELO_INTENT_CONSUME = 4,
  KELO_INTENT_PRODUCE = 8,
  KELO_INTENT_DEFAULT = 5,
  KELO_INTENT_UNIVERSE = -1,
} KeloIntent;

/**
 * KeloBufferAccess:
 * @KELO_BUFFER_ACCESS_NONE: no access
 * @KELO_BUFFER_ACCESS_CPU_RD: processor read
 * @KELO_BUFFER_ACCESS_CPU_WR: processor write
 * @KELO_BUFFER_ACCESS_CPU_RW: processor read and write
 * @KELO_BUFFER_ACCESS_DEV_RD: device read
 * @KELO_BUFFER_ACCESS_DEV_WR: device write
 * @KELO_BUFFER_ACCESS_DEV_RW: device read and write
 * @KELO_BUFFER_ACCESS_ANY_RD: processor and device read
 * @KELO_BUFFER_ACCESS_ANY_WR: processor and device write
 * @KELO_BUFFER_ACCESS_ANY_RW: processor and device read and write
 *
 * Who reads and writes a buffer, the settings key "buffer.access": the low
 * byte holds read access (1 processor, 2 device), the second byte write
 * access (0x100 processor, 0x200 device).
 */
typedef enum
{
  KELO_BUFFER_ACCESS_NONE = 0,
  KELO_BUFFER_ACCESS_CPU_RD = 0x001,
  KELO_BUFFER_ACCESS_CPU_WR = 0x100,
  KELO_BUFFER_ACCESS_CPU_RW = 0x101,
  KELO_BUFFER_ACCESS_DEV_RD = 0x002,
  KELO_BUFFER_ACCESS_DEV_WR = 0x200,
  KELO_BUFFER_ACCESS_DEV_RW = 0x202,
  KELO_BUFFER_ACCESS_ANY_RD = 0x003,
  KELO_BUFFER_ACCESS_ANY_WR = 0x300,
  KELO_BUFFER_ACCESS_ANY_RW = 0x303,
} KeloBufferAccess;

/**
 * KeloBufferStrategy:
 * @KELO_BUFFER_STRATEGY_NONE: none; also what a stream uses whose id the
 *   service sends as 0
 * @KELO_BUFFER_STRATEGY_EXTERNAL: the buffers and their descriptors stay the
 *   application's (buffers made with kelo_buffer_new())
 * @KELO_BUFFER_STRATEGY_EXPLICIT: each buffer is released by a request on the
 *   control socket; the stream keeps every buffer it delivered until then
 * @KELO_BUFFER_STRATEGY_INFINITE: buffers return on the data socket; the
 *   stream keeps its first "buffer.count" buffers alive and skips to the next
 *   key frame after a gap
 *
 * How a stream's buffers travel between the service and the application, the
 * settings key "buffer.strategy". Value 1 is not defined. See the page on
 * descriptors for who owns each descriptor.
 */
typedef enum
{
  KELO_BUFFER_STRATEGY_NONE = 0,
  KELO_BUFFER_STRATEGY_EXTERNAL = 2,
  KELO_BUFFER_STRATEGY_EXPLICIT = 3,
  KELO_BUFFER_STRATEGY_INFINITE = 4,
} KeloBufferStrategy;

GType kelo_wdr_mode_get_type(void);
GType kelo_format_get_type(void);
GType kelo_rate_control_mode_get_type(void);
GType kelo_rate_control_priority_get_type(void);
GType kelo_h264_profile_get_type(void);
GType kelo_h265_profile_get_type(void);
GType kelo_av1_profile_get_type(void);
GType kelo_marlo_profile_get_type(void);
GType kelo_marlo_gdr_get_type(void);
GType kelo_frame_type_get_type(void);
GType kelo_timestamp_get_type(void);
GType kelo_intent_get_type(void);
GType kelo_buffer_access_get_type(void);
GType kelo_buffer_strategy_get_type(void);

#define KELO_TYPE_WDR_MODE (kelo_wdr_mode_get_type())
#define KELO_TYPE_FORMAT (kelo_format_get_type())
#define KELO_TYPE_RATE_CONTROL_MODE (kelo_rate_control_mode_get_type())
#define KELO_TYPE_RATE_CONTROL_PRIORITY (kelo_rate_control_priority_get_type())
#define KELO_TYPE_H264_PROFILE (kelo_h264_profile_get_type())
#define KELO_TYPE_H265_PROFILE (kelo_h265_profile_get_type())
#define KELO_TYPE_AV1_PROFILE (kelo_av1_profile_get_type())
#define KELO_TYPE_MARLO_PROFILE (kelo_marlo_profile_get_type())
#define KELO_TYPE_MARLO_GDR (kelo_marlo_gdr_get_type())
#define KELO_TYPE_FRAME_TYPE (kelo_frame_type_get_type())
#define KELO_TYPE_TIMESTAMP (kelo_timestamp_get_type())
#define KELO_TYPE_INTENT (kelo_intent_get_type())
#define KELO_TYPE_BUFFER_ACCESS (kelo_buffer_access_get_type())
#define KELO_TYPE_BUFFER_STRATEGY (kelo_buffer_strategy_get_type())

G_END_DECLS
