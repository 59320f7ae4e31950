/* kelo-ctl-container.h: the file forms that "kelo-ctl record" writes. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/* AV1 goes into IVF (ivf-writer.h). */
#include "ivf-writer.h"

/* Whether an H.264 or H.265 access unit begins with a start code. */
bool kelo_ctl_is_annexb(const std::uint8_t *data, std::size_t size);

/* Rewrites an access unit of NAL units behind 4-byte big-endian lengths as
 * an Annex-B byte stream (each unit behind 00 00 00 01). Returns false,
 * leaving @out empty, when the lengths do not add up to @size exactly. */
bool kelo_ctl_length_prefixed_to_annexb(const std::uint8_t *data, std::size_t size,
                                        std::vector<std::uint8_t> &out);
