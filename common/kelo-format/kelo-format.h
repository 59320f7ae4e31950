/* kelo-format.h: what a format of the public enumeration says about its
 * frames, for the library and the stand-in service alike. */
#pragma once

#include <cstdint>

#include "kelo-enums.h"

/* Formats whose frames are encoded (compressed video and images): their
 * buffers are never written by the CPU, their frame rate is not measured
 * by arrival, and their settings are the encoder's. */
constexpr bool
kelo_format_is_encoded(std::uint32_t format)
{
  switch (format) {
    case KELO_FORMAT_H264:
    case KELO_FORMAT_H265:
    case KELO_FORMAT_JPEG:
    case KELO_FORMAT_AV1:
    case KELO_FORMAT_AVIF:
      return true;
    default:
      return false;
  }
}
