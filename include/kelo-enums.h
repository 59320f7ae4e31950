/* kelo-enums.h: the public enumerations and their GLib enumeration types. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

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

typedef enum
{
  KELO_RATE_CONTROL_MODE_NONE = -1,
  KELO_RATE_CONTROL_MODE_CBR = 0,
  KELO_RATE_CONTROL_MODE_VBR = 1,
  KELO_RATE_CONTROL_MODE_MBR = 2,
  KELO_RATE_CONTROL_MODE_ABR = 3,
} KeloRateControlMode;

typedef enum
{
  KELO_RATE_CONTROL_PRIORITY_NONE = -1,
  KELO_RATE_CONTROL_PRIORITY_FRAMERATE = 0,
  KELO_RATE_CONTROL_PRIORITY_QUALITY = 1,
  KELO_RATE_CONTROL_PRIORITY_FULL_FRAMERATE = 2,
  KELO_RATE_CONTROL_PRIORITY_BITRATE = 3,
} KeloRateControlPriority;

typedef enum
{
  KELO_H264_PROFILE_NONE = -1,
  KELO_H264_PROFILE_BASELINE = 0,
  KELO_H264_PROFILE_MAIN = 1,
  KELO_H264_PROFILE_HIGH = 2,
} KeloH264Profile;

typedef enum
{
  KELO_H265_PROFILE_NONE = -1,
  KELO_H265_PROFILE_MAIN = 0,
  KELO_H265_PROFILE_MAIN_10 = 1,
} KeloH265Profile;

typedef enum
{
  KELO_AV1_PROFILE_NONE = -1,
  KELO_AV1_PROFILE_MAIN = 0,
  KELO_AV1_PROFILE_MAIN_10 = 1,
} KeloAV1Profile;

typedef enum
{
  KELO_MARLO_PROFILE_NONE = -1,
  KELO_MARLO_PROFILE_CLASSIC = 0,
  KELO_MARLO_PROFILE_STORAGE = 1,
  KELO_MARLO_PROFILE_LIVE = 2,
} KeloMarloProfile;

typedef enum
{
  KELO_MARLO_GDR_NONE = -1,
  KELO_MARLO_GDR_AUTO = 0,
  KELO_MARLO_GDR_OFF = 1,
  KELO_MARLO_GDR_BALANCED = 2,
  KELO_MARLO_GDR_EXTREME = 3,
} KeloMarloGdr;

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

typedef enum
{
  KELO_BUFFER_STRATEGY_NONE = 0,
  KELO_BUFFER_STRATEGY_EXTERNAL = 2,
  KELO_BUFFER_STRATEGY_EXPLICIT = 3,
  KELO_BUFFER_STRATEGY_INFINITE = 4,
} KeloBufferStrategy;

GType kelo_wdr_mode_get_type (void);
GType kelo_format_get_type (void);
GType kelo_rate_control_mode_get_type (void);
GType kelo_rate_control_priority_get_type (void);
GType kelo_h264_profile_get_type (void);
GType kelo_h265_profile_get_type (void);
GType kelo_av1_profile_get_type (void);
GType kelo_marlo_profile_get_type (void);
GType kelo_marlo_gdr_get_type (void);
GType kelo_frame_type_get_type (void);
GType kelo_timestamp_get_type (void);
GType kelo_intent_get_type (void);
GType kelo_buffer_access_get_type (void);
GType kelo_buffer_strategy_get_type (void);

#define KELO_TYPE_WDR_MODE (kelo_wdr_mode_get_type ())
#define KELO_TYPE_FORMAT (kelo_format_get_type ())
#define KELO_TYPE_RATE_CONTROL_MODE (kelo_rate_control_mode_get_type ())
#define KELO_TYPE_RATE_CONTROL_PRIORITY (kelo_rate_control_priority_get_type ())
#define KELO_TYPE_H264_PROFILE (kelo_h264_profile_get_type ())
#define KELO_TYPE_H265_PROFILE (kelo_h265_profile_get_type ())
#define KELO_TYPE_AV1_PROFILE (kelo_av1_profile_get_type ())
#define KELO_TYPE_MARLO_PROFILE (kelo_marlo_profile_get_type ())
#define KELO_TYPE_MARLO_GDR (kelo_marlo_gdr_get_type ())
#define KELO_TYPE_FRAME_TYPE (kelo_frame_type_get_type ())
#define KELO_TYPE_TIMESTAMP (kelo_timestamp_get_type ())
#define KELO_TYPE_INTENT (kelo_intent_get_type ())
#define KELO_TYPE_BUFFER_ACCESS (kelo_buffer_access_get_type ())
#define KELO_TYPE_BUFFER_STRATEGY (kelo_buffer_strategy_get_type ())

G_END_DECLS
