/* kelo-enums.cpp: the GLib enumeration types of the public enumerations.
 *
 * Each table is in registration order, which is not value order, and ends
 * with the all-zero entry. */
#include <glib-object.h>

#include "kelo-enums.h"
#include "kelo-export.h"

/* Registers the type once, also when the first calls race. */
static GType
register_once(gsize *type, const char *name, const GEnumValue *values)
{
  if (g_once_init_enter(type))
    g_once_init_leave(type, g_enum_register_static(name, values));
  return static_cast<GType>(*type);
}

static const GEnumValue kelo_wdr_mode_values[] = {
  { KELO_WDR_MODE_NONE, "No specified WDR mode", "none" },
  { KELO_WDR_MODE_LINEAR, "Linear", "linear" },
  { KELO_WDR_MODE_2X, "2X", "2x" },
  { KELO_WDR_MODE_3X, "3X", "3x" },
  { KELO_WDR_MODE_4X, "4X", "4x" },
  { KELO_WDR_MODE_SENSOR, "Sensor", "sensor" },
  { KELO_WDR_MODE_OFF, "Off", "off" },
  { KELO_WDR_MODE_AUTO, "Auto", "auto" },
  { 0, nullptr, nullptr },
};

/**
 * kelo_wdr_mode_get_type:
 *
 * The #GType of #KeloWdrMode, registered as "KeloWdrMode" on the first call. Safe to
 * call from any thread.
 *
 * Returns: the enumeration type
 *
 * Since: 1.875
 */
KELO_EXPORT GType
kelo_wdr_mode_get_type(void)
{
  static gsize type = 0;
  return register_once(&type, "KeloWdrMode", kelo_wdr_mode_values);
}

static const GEnumValue kelo_format_values[] = {
  { KELO_FORMAT_NONE, "No specified video format", "none" },
  { KELO_FORMAT_H264, "H.264", "h264" },
  { KELO_FORMAT_H265, "H.265", "h265" },
  { KELO_FORMAT_JPEG, "JPEG", "jpeg" },
  { KELO_FORMAT_YUV, "YUV", "yuv" },
  { KELO_FORMAT_RAW, "Raw", "raw" },
  { KELO_FORMAT_RGBA, "RGBA", "rgba" },
  { KELO_FORMAT_RGB, "RGB", "rgb" },
  { KELO_FORMAT_PLANAR_RGB, "PLANAR_RGB", "planar_rgb" },
  { KELO_FORMAT_AV1, "AV1", "av1" },
  { KELO_FORMAT_AVIF, "AVIF", "avif" },
  { 0, nullptr, nullptr },
};

/**
 * kelo_format_get_type:
 *
 * The #GType of #KeloFormat, registered as "KeloFormat" on the first call. Safe to
 * call from any thread.
 *
 * Returns: the enumeration type
 *
 * Since: 1.875
 */
KELO_EXPORT GType
kelo_format_get_type(void)
{
  static gsize type = 0;
  return register_once(&type, "KeloFormat", kelo_format_values);
}

static const GEnumValue kelo_rate_control_mode_values[] = {
  { KELO_RATE_CONTROL_MODE_NONE, "No specified rate control mode", "none" },
  { KELO_RATE_CONTROL_MODE_CBR, "CBR", "cbr" },
  { KELO_RATE_CONTROL_MODE_VBR, "VBR", "vbr" },
  { KELO_RATE_CONTROL_MODE_MBR, "MBR", "mbr" },
  { KELO_RATE_CONTROL_MODE_ABR, "ABR", "abr" },
  { 0, nullptr, nullptr },
};

/**
 * kelo_rate_control_mode_get_type:
 *
 * The #GType of #KeloRateControlMode, registered as "KeloRateControlMode" on the first call. Safe
 * to call from any thread.
 *
 * Returns: the enumeration type
 *
 * Since: 1.875
 */
KELO_EXPORT GType
kelo_rate_control_mode_get_type(void)
{
  static gsize type = 0;
  return register_once(&type, "KeloRateControlMode", kelo_rate_control_mode_values);
}

static const GEnumValue kelo_rate_control_priority_values[] = {
  { KELO_RATE_CONTROL_PRIORITY_NONE, "No specified rate control priority", "none" },
  { KELO_RATE_CONTROL_PRIORITY_FRAMERATE, "FRAMERATE", "framerate" },
  { KELO_RATE_CONTROL_PRIORITY_QUALITY, "QUALITY", "quality" },
  { KELO_RATE_CONTROL_PRIORITY_FULL_FRAMERATE, "FULL_FRAMERATE", "full_framerate" },
  { KELO_RATE_CONTROL_PRIORITY_BITRATE, "BITRATE", "bitrate" },
  { 0, nullptr, nullptr },
};

/**
 * kelo_rate_control_priority_get_type:
 *
 * The #GType of #KeloRateControlPriority, registered as "KeloRateControlPriority" on the first
 * call. Safe to call from any thread.
 *
 * Returns: the enumeration type
 *
 * Since: 1.875
 */
KELO_EXPORT GType
kelo_rate_control_priority_get_type(void)
{
  static gsize type = 0;
  return register_once(&type, "KeloRateControlPriority", kelo_rate_control_priority_values);
}

static const GEnumValue kelo_h264_profile_values[] = {
  { KELO_H264_PROFILE_NONE, "No specified H.264 profile", "none" },
  { KELO_H264_PROFILE_BASELINE, "Baseline Profile", "baseline" },
  { KELO_H264_PROFILE_MAIN, "Main Profile", "main" },
  { KELO_H264_PROFILE_HIGH, "High Profile", "high" },
  { 0, nullptr, nullptr },
};

/**
 * kelo_h264_profile_get_type:
 *
 * The #GType of #KeloH264Profile, registered as "KeloH264Profile" on the first call. Safe to
 * call from any thread.
 *
 * Returns: the enumeration type
 *
 * Since: 1.875
 */
KELO_EXPORT GType
kelo_h264_profile_get_type(void)
{
  static gsize type = 0;
  return register_once(&type, "KeloH264Profile", kelo_h264_profile_values);
}

static const GEnumValue kelo_h265_profile_values[] = {
  { KELO_H265_PROFILE_NONE, "No specified H.265 profile", "none" },
  { KELO_H265_PROFILE_MAIN, "Main Profile", "main" },
  { KELO_H265_PROFILE_MAIN_10, "Main 10 Profile", "main-10" },
  { 0, nullptr, nullptr },
};

/**
 * kelo_h265_profile_get_type:
 *
 * The #GType of #KeloH265Profile, registered as "KeloH265Profile" on the first call. Safe to
 * call from any thread.
 *
 * Returns: the enumeration type
 *
 * Since: 1.875
 */
KELO_EXPORT GType
kelo_h265_profile_get_type(void)
{
  static gsize type = 0;
  return register_once(&type, "KeloH265Profile", kelo_h265_profile_values);
}

static const GEnumValue kelo_av1_profile_values[] = {
  { KELO_AV1_PROFILE_NONE, "No specified AV1 profile", "none" },
  { KELO_AV1_PROFILE_MAIN, "Main Profile", "main" },
  { KELO_AV1_PROFILE_MAIN_10, "Main 10 Profile", "main-10" },
  { 0, nullptr, nullptr },
};

/**
 * kelo_av1_profile_get_type:
 *
 * The #GType of #KeloAV1Profile, registered as "KeloAV1Profile" on the first call. Safe to
 * call from any thread.
 *
 * Returns: the enumeration type
 *
 * Since: 10.13
 */
KELO_EXPORT GType
kelo_av1_profile_get_type(void)
{
  static gsize type = 0;
  return register_once(&type, "KeloAV1Profile", kelo_av1_profile_values);
}

static const GEnumValue kelo_marlo_profile_values[] = {
  { KELO_MARLO_PROFILE_NONE, "No specified marlo profile", "none" },
  { KELO_MARLO_PROFILE_CLASSIC, "Classic marlo profile", "classic" },
  { KELO_MARLO_PROFILE_STORAGE, "Storage marlo profile", "storage" },
  { KELO_MARLO_PROFILE_LIVE, "Network Load Balancing marlo profile", "live" },
  { 0, nullptr, nullptr },
};

/**
 * kelo_marlo_profile_get_type:
 *
 * The #GType of #KeloMarloProfile, registered as "KeloMarloProfile" on the first call. Safe to
 * call from any thread.
 *
 * Returns: the enumeration type
 *
 * Since: 6.21
 */
KELO_EXPORT GType
kelo_marlo_profile_get_type(void)
{
  static gsize type = 0;
  return register_once(&type, "KeloMarloProfile", kelo_marlo_profile_values);
}

static const GEnumValue kelo_marlo_gdr_values[] = {
  { KELO_MARLO_GDR_NONE, "No specified GDR mode", "none" },
  { KELO_MARLO_GDR_AUTO, "Automatic GDR mode", "auto" },
  { KELO_MARLO_GDR_OFF, "No GDR", "off" },
  { KELO_MARLO_GDR_BALANCED, "Balanced GDR usage", "balanced" },
  { KELO_MARLO_GDR_EXTREME, "Full GDR usage", "extreme" },
  { 0, nullptr, nullptr },
};

/**
 * kelo_marlo_gdr_get_type:
 *
 * The #GType of #KeloMarloGdr, registered as "KeloMarloGdr" on the first call. Safe to
 * call from any thread.
 *
 * Returns: the enumeration type
 *
 * Since: 14.131
 */
KELO_EXPORT GType
kelo_marlo_gdr_get_type(void)
{
  static gsize type = 0;
  return register_once(&type, "KeloMarloGdr", kelo_marlo_gdr_values);
}

static const GEnumValue kelo_frame_type_values[] = {
  { KELO_FRAME_TYPE_NONE, "No specified video frame type", "none" },
  { KELO_FRAME_TYPE_H264_SPS, "H.264 SPS-header", "h264-sps" },
  { KELO_FRAME_TYPE_H264_PPS, "H.264 PPS-header", "h264-pps" },
  { KELO_FRAME_TYPE_H264_SEI, "H.264 SEI-header", "h264-sei" },
  { KELO_FRAME_TYPE_H264_IDR, "H.264 IDR-header", "h264-idr" },
  { KELO_FRAME_TYPE_H264_I, "H.264 I-frame", "h264-i" },
  { KELO_FRAME_TYPE_H264_P, "H.264 P-frame", "h264-p" },
  { KELO_FRAME_TYPE_H264_B, "H.264 B-frame", "h264-b" },
  { KELO_FRAME_TYPE_H265_SPS, "H.265 SPS-header", "h265-sps" },
  { KELO_FRAME_TYPE_H265_PPS, "H.265 PPS-header", "h265-pps" },
  { KELO_FRAME_TYPE_H265_VPS, "H.265 VPS-header", "h265-vps" },
  { KELO_FRAME_TYPE_H265_SEI, "H.265 SEI-header", "h265-sei" },
  { KELO_FRAME_TYPE_H265_IDR, "H.265 IDR-header", "h265-idr" },
  { KELO_FRAME_TYPE_H265_I, "H.265 I-frame", "h265-i" },
  { KELO_FRAME_TYPE_H265_P, "H.265 P-frame", "h265-p" },
  { KELO_FRAME_TYPE_H265_B, "H.265 B-frame", "h265-b" },
  { KELO_FRAME_TYPE_JPEG, "JPEG", "jpeg" },
  { KELO_FRAME_TYPE_YUV, "YUV", "yuv" },
  { KELO_FRAME_TYPE_RAW, "Raw", "raw" },
  { KELO_FRAME_TYPE_RGBA, "RGBA", "rgba" },
  { KELO_FRAME_TYPE_RGB, "RGB", "rgb" },
  { KELO_FRAME_TYPE_RGBP, "Planar RGB", "rgbp" },
  { KELO_FRAME_TYPE_AV1_KEY, "AV1 Key-frame", "av1-key" },
  { KELO_FRAME_TYPE_AV1_INTER, "AV1 Inter-frame", "av1-inter" },
  { KELO_FRAME_TYPE_AV1_BIDI, "AV1 Bidirectional Inter-frame", "av1-bidi" },
  { KELO_FRAME_TYPE_AVIF, "AVIF frame", "avif" },
  { 0, nullptr, nullptr },
};

/**
 * kelo_frame_type_get_type:
 *
 * The #GType of #KeloFrameType, registered as "KeloFrameType" on the first call. Safe to
 * call from any thread.
 *
 * Returns: the enumeration type
 *
 * Since: 1.875
 */
KELO_EXPORT GType
kelo_frame_type_get_type(void)
{
  static gsize type = 0;
  return register_once(&type, "KeloFrameType", kelo_frame_type_values);
}

static const GEnumValue kelo_timestamp_values[] = {
  { KELO_TIMESTAMP_NONE, "No specific kelo timestamp", "none" },
  { KELO_TIMESTAMP_UTC, "UTC", "utc" },
  { KELO_TIMESTAMP_MARLO, "MARLO", "marlo" },
  { KELO_TIMESTAMP_CAPTURE, "CAPTURE", "capture" },
  { KELO_TIMESTAMP_SERVER, "SERVER", "server" },
  { KELO_TIMESTAMP_CLIENT, "CLIENT", "client" },
  { KELO_TIMESTAMP_CLIENT_SERVER_DIFF, "CLIENT_SERVER_DIFF", "client_server_diff" },
  { KELO_TIMESTAMP_CLIENT_CAPTURE_DIFF, "CLIENT_CAPTURE_DIFF", "client_capture_diff" },
  { 0, nullptr, nullptr },
};

/**
 * kelo_timestamp_get_type:
 *
 * The #GType of #KeloTimestamp, registered as "KeloTimestamp" on the first call. Safe to
 * call from any thread.
 *
 * Returns: the enumeration type
 *
 * Since: 1.875
 */
KELO_EXPORT GType
kelo_timestamp_get_type(void)
{
  static gsize type = 0;
  return register_once(&type, "KeloTimestamp", kelo_timestamp_values);
}

static const GEnumValue kelo_intent_values[] = {
  { KELO_INTENT_NONE, "No Intent", "none" },        { KELO_INTENT_CONTROL, "Control", "control" },
  { KELO_INTENT_MONITOR, "Monitor", "monitor" },    { KELO_INTENT_CONSUME, "Consume", "consume" },
  { KELO_INTENT_PRODUCE, "Produce", "produce" },    { KELO_INTENT_DEFAULT, "Default", "default" },
  { KELO_INTENT_UNIVERSE, "Universe", "universe" }, { 0, nullptr, nullptr },
};

/**
 * kelo_intent_get_type:
 *
 * The #GType of #KeloIntent, registered as "KeloIntent" on the first call. Safe to
 * call from any thread.
 *
 * Returns: the enumeration type
 *
 * Since: 1.875
 */
KELO_EXPORT GType
kelo_intent_get_type(void)
{
  static gsize type = 0;
  return register_once(&type, "KeloIntent", kelo_intent_values);
}

static const GEnumValue kelo_buffer_access_values[] = {
  { KELO_BUFFER_ACCESS_NONE, "No Access", "none" },
  { KELO_BUFFER_ACCESS_CPU_RD, "CPU(Read)", "cpu_rd" },
  { KELO_BUFFER_ACCESS_CPU_WR, "CPU(Write)", "cpu_wr" },
  { KELO_BUFFER_ACCESS_CPU_RW, "CPU(Read/Write)", "cpu_rw" },
  { KELO_BUFFER_ACCESS_DEV_RD, "Device(Read)", "dev_rd" },
  { KELO_BUFFER_ACCESS_DEV_WR, "Device(Write)", "dev_wr" },
  { KELO_BUFFER_ACCESS_DEV_RW, "Device(Read/Write)", "dev_rw" },
  { KELO_BUFFER_ACCESS_ANY_RD, "Any(Read)", "any_rd" },
  { KELO_BUFFER_ACCESS_ANY_WR, "Any(Write)", "any_wr" },
  { KELO_BUFFER_ACCESS_ANY_RW, "Any(Read/Write)", "any_rw" },
  { 0, nullptr, nullptr },
};

/**
 * kelo_buffer_access_get_type:
 *
 * The #GType of #KeloBufferAccess, registered as "KeloBufferAccess" on the first call. Safe to
 * call from any thread.
 *
 * Returns: the enumeration type
 *
 * Since: 1.875
 */
KELO_EXPORT GType
kelo_buffer_access_get_type(void)
{
  static gsize type = 0;
  return register_once(&type, "KeloBufferAccess", kelo_buffer_access_values);
}

static const GEnumValue kelo_buffer_strategy_values[] = {
  { KELO_BUFFER_STRATEGY_NONE, "No Buffer Strategy", "none" },
  { KELO_BUFFER_STRATEGY_EXTERNAL, "External Buffer Strategy", "external" },
  { KELO_BUFFER_STRATEGY_EXPLICIT, "Explicit Buffer Strategy", "explicit" },
  { KELO_BUFFER_STRATEGY_INFINITE, "Infinite Buffer Strategy", "infinite" },
  { 0, nullptr, nullptr },
};

/**
 * kelo_buffer_strategy_get_type:
 *
 * The #GType of #KeloBufferStrategy, registered as "KeloBufferStrategy" on the first call. Safe to
 * call from any thread.
 *
 * Returns: the enumeration type
 *
 * Since: 1.875
 */
KELO_EXPORT GType
kelo_buffer_strategy_get_type(void)
{
  static gsize type = 0;
  return register_once(&type, "KeloBufferStrategy", kelo_buffer_strategy_values);
}
