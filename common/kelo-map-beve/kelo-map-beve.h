/* kelo-map-beve.h: the binary encoding of maps on the stream sockets. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qo-map.h"

/* Error codes of the codec, numbered as the names in kelo_beve_error_name(). */
enum KeloBeveError : int
{
  KELO_BEVE_OK = 0,
  KELO_BEVE_NO_READ_INPUT = 12,
  KELO_BEVE_EXCEEDED_MAX_RECURSIVE_DEPTH = 21,
  KELO_BEVE_UNEXPECTED_END = 22,
  KELO_BEVE_SYNTAX_ERROR = 24,
  KELO_BEVE_NO_MATCHING_VARIANT_TYPE = 33,
  KELO_BEVE_INVALID_LENGTH = 68,
};

/* The name of an error code (0 to 71), the text that error messages carry. */
const char *kelo_beve_error_name(int code) noexcept;

/* Writes @map into @out, replacing its contents; @out keeps its capacity
 * between calls, so a reused buffer allocates nothing in steady state.
 * Returns KELO_BEVE_OK or an error code. */
int kelo_beve_encode(const qo::map &map, std::vector<std::uint8_t> &out);

/* Reads an encoded map from @size bytes at @data into @map, adding to what
 * it holds (a key read twice keeps the later value). Never reads past the
 * input. Returns KELO_BEVE_OK or an error code; on failure @map holds what
 * was decoded before it. */
int kelo_beve_decode(qo::map &map, const void *data, std::size_t size);

/* kelo_beve_decode with the budget for bytes that failed attempts at
 * deducing an untagged value may consume given by the caller, instead of
 * max(8 × @size, 1 MiB) + 2. Once it is used up the value fails with
 * KELO_BEVE_EXCEEDED_MAX_RECURSIVE_DEPTH. */
int kelo_beve_decode_with_allowance(qo::map &map, const void *data, std::size_t size,
                                    std::size_t allowance);
