/* kelo-ctl-container.h: the file forms that "kelo-ctl record" writes. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/* IVF, the simple container of AV1 streams: a 32-byte file header, then
 * each frame behind a 12-byte header (size and presentation time). */
inline constexpr std::size_t KELO_CTL_IVF_HEADER_SIZE = 32;
inline constexpr std::size_t KELO_CTL_IVF_FRAME_HEADER_SIZE = 12;

/* The file header; times count in units of @scale / @rate seconds. */
void kelo_ctl_ivf_file_header(std::uint8_t out[KELO_CTL_IVF_HEADER_SIZE], const char fourcc[4],
                              std::uint16_t width, std::uint16_t height, std::uint32_t rate,
                              std::uint32_t scale, std::uint32_t frames);

void kelo_ctl_ivf_frame_header(std::uint8_t out[KELO_CTL_IVF_FRAME_HEADER_SIZE], std::uint32_t size,
                               std::uint64_t pts);

/* Whether an H.264 or H.265 access unit begins with a start code. */
bool kelo_ctl_is_annexb(const std::uint8_t *data, std::size_t size);

/* Rewrites an access unit of NAL units behind 4-byte big-endian lengths as
 * an Annex-B byte stream (each unit behind 00 00 00 01). Returns false,
 * leaving @out empty, when the lengths do not add up to @size exactly. */
bool kelo_ctl_length_prefixed_to_annexb(const std::uint8_t *data, std::size_t size,
                                        std::vector<std::uint8_t> &out);
