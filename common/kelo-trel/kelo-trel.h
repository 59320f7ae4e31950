/* kelo-trel.h: what travels between the TREL channel service and its
 * clients: the two addresses, the hello sent on every new connection, and
 * the channel table in shared memory. All values are little-endian.
 *
 * Hello (KELO_TREL_HELLO_SIZE bytes), sent with two descriptors, the event
 * descriptor first, then the table (read-only):
 *   0  u32  KELO_TREL_MAGIC
 *   4  u32  table size in bytes
 *   8  u64  table generation at the time of the hello
 *   16 i32  slot of the event descriptor (-1 as sent)
 *   20 i32  slot of the table descriptor (-1 as sent)
 *   24 u64  0
 *   32 u8 × 4  input, plain, view and warp channel counts
 *
 * Table: a KeloTrelTableHeader, then KELO_TREL_TABLE_RECORDS records, one
 * per channel number. Each crop is written with one aligned 64-bit store,
 * so a reader sees one update whole; the generation grows and the event
 * descriptor is signalled after every update. */
#pragma once

#include <cstddef>
#include <cstdint>

/* The file-system address first, then the abstract name. */
#define KELO_TREL_SOCKET_PATH "/run/trel/com.norda.kelo-channel"
#define KELO_TREL_ABSTRACT_NAME "com.norda.kelo-channel"

/* "TREL" */
#define KELO_TREL_MAGIC 0x4C455254u

/* The hello's size and the offsets of its fields. */
#define KELO_TREL_HELLO_SIZE 36
#define KELO_TREL_HELLO_MAGIC 0
#define KELO_TREL_HELLO_TABLE_SIZE 4
#define KELO_TREL_HELLO_GENERATION 8
#define KELO_TREL_HELLO_AUX_FD 16
#define KELO_TREL_HELLO_TABLE_FD 20
#define KELO_TREL_HELLO_INPUTS 32
#define KELO_TREL_HELLO_CHANNELS 33
#define KELO_TREL_HELLO_VIEWS 34
#define KELO_TREL_HELLO_WARPS 35
static_assert(KELO_TREL_HELLO_TABLE_SIZE == KELO_TREL_HELLO_MAGIC + 4);
static_assert(KELO_TREL_HELLO_GENERATION % 8 == 0 && KELO_TREL_HELLO_AUX_FD == 16);
static_assert(KELO_TREL_HELLO_TABLE_FD == KELO_TREL_HELLO_AUX_FD + 4);
static_assert(KELO_TREL_HELLO_WARPS + 1 == KELO_TREL_HELLO_SIZE);

#define KELO_TREL_TABLE_MAGIC "KELOTREL"
#define KELO_TREL_TABLE_VERSION 1
#define KELO_TREL_TABLE_HEADER_SIZE 64
#define KELO_TREL_TABLE_RECORDS 32

struct KeloTrelTableHeader
{
  char magic[8]; /* KELO_TREL_TABLE_MAGIC, without its zero byte */
  std::uint32_t version;
  std::uint32_t records;
  std::uint32_t record_size;
  std::uint32_t reserved0;
  std::uint64_t generation;
  std::uint8_t reserved1[32];
};
static_assert(sizeof(KeloTrelTableHeader) == KELO_TREL_TABLE_HEADER_SIZE);
static_assert(sizeof(KELO_TREL_TABLE_MAGIC) - 1 == sizeof(KeloTrelTableHeader::magic));
static_assert(offsetof(KeloTrelTableHeader, version) == 8);
static_assert(offsetof(KeloTrelTableHeader, records) == 12);
static_assert(offsetof(KeloTrelTableHeader, record_size) == 16);
static_assert(offsetof(KeloTrelTableHeader, generation) == 24);

/* The number a record carries when no channel has it. */
#define KELO_TREL_NO_CHANNEL 0xFFFFFFFFu

/* One record of the channel table; the service rewrites the crop word as a
 * whole, so it is read with one aligned load. */
struct KeloTrelRecord
{
  std::uint32_t channel;
  std::uint32_t source;    /* the channel's source input */
  std::uint64_t crop;      /* see kelo_trel_crop_word() */
  std::uint64_t framerate; /* in thousandths of a frame per second */
};
static_assert(sizeof(KeloTrelRecord) == 24);
static_assert(offsetof(KeloTrelRecord, channel) == 0);
static_assert(offsetof(KeloTrelRecord, source) == 4);
static_assert(offsetof(KeloTrelRecord, crop) == 8);
static_assert(offsetof(KeloTrelRecord, framerate) == 16);

#define KELO_TREL_TABLE_MIN_SIZE                                                                   \
  (KELO_TREL_TABLE_HEADER_SIZE + KELO_TREL_TABLE_RECORDS * sizeof(KeloTrelRecord))
static_assert(KELO_TREL_TABLE_MIN_SIZE == 832);
/* The mapping is page-aligned, so every crop word is 8-byte aligned. */
static_assert(KELO_TREL_TABLE_HEADER_SIZE % alignof(std::uint64_t) == 0);
static_assert(sizeof(KeloTrelRecord) % alignof(std::uint64_t) == 0);

/* The crop word: x in bits 0-15, y 16-31, width 32-47, height 48-63. */
constexpr std::uint64_t
kelo_trel_crop_word(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height)
{
  return std::uint64_t(x & 0xffff) | std::uint64_t(y & 0xffff) << 16
         | std::uint64_t(width & 0xffff) << 32 | std::uint64_t(height & 0xffff) << 48;
}
static_assert(kelo_trel_crop_word(1, 2, 3, 4) == 0x0004000300020001u);
