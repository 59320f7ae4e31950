/* The frame object: accessors, constructors, mappings, chunks and its end. */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "frame-memfd.h"
#include "kelo-error.h"
#include "kelo-frame-private.h"
#include "kelo-test-fd.h"

using frame_test::fd_is_open;
using frame_test::make_memfd;
using frame_test::pattern;

namespace {

/* Permissions of the mapping that holds @address, as /proc/self/maps shows
 * them ("r--s"), or "" when none does. */
std::string
mapping_perms(const void *address)
{
  // If the file cannot be opened, the loop is skipped and the empty string comes back, which
  // matches none of the permissions expected below.
  FILE *maps = fopen("/proc/self/maps", "re");
  std::string perms;
  char line[512];
  while (maps && fgets(line, sizeof line, maps)) {
    unsigned long start, end;
    char p[5];
    // The end address is exclusive: a byte exactly at end belongs to the next mapping, if there is
    // one. The four permission letters and their terminator fill p exactly.
    if (sscanf(line, "%lx-%lx %4s", &start, &end, p) == 3 && (unsigned long)address >= start
        && (unsigned long)address < end) {
      perms = p;
      break;
    }
  }
  if (maps)
    fclose(maps);
  return perms;
}

/* A frame over a fresh memfd, owning it (not external). */
KeloFrame *
owned_frame(std::size_t capacity, guint32 access = KELO_BUFFER_ACCESS_CPU_RD)
{
  // Nobody else keeps the memfd's number. kelo_buffer_new() starts with the external strategy,
  // under which the descriptor stays open, so the strategy has to be changed below for the frame
  // to close it at its end.
  KeloFrame *frame = kelo_buffer_new(make_memfd(capacity), capacity, 0, nullptr);
  frame->access = access;
  frame->strategy = KELO_BUFFER_STRATEGY_NONE;
  return frame;
}

} // namespace

TEST(FrameLayout, MetadataBlockIsTheMessageRecord)
{
  g_autoptr(KeloBuffer) buffer = kelo_buffer_new(-1, 0, 0, nullptr);
  /* The record sits directly after the GObject header: one block copy. */
  EXPECT_EQ((guint8 *)&buffer->frame_meta - (guint8 *)buffer, (std::ptrdiff_t)sizeof(GObject));
  // A new buffer's handle is its own address. The service sends this number back to name the
  // object it wants filled again.
  EXPECT_EQ(buffer->frame_meta.handle, (guint64)(uintptr_t)buffer);
}

TEST(FrameIsKey, FollowsTheNonKeyTypes)
{
  struct Case
  {
    guint32 type;
    gboolean key;
  } cases[] = {
    { KELO_FRAME_TYPE_NONE, TRUE },
    { KELO_FRAME_TYPE_H264_SPS, TRUE },
    { KELO_FRAME_TYPE_H264_IDR, TRUE },
    { KELO_FRAME_TYPE_H264_I, FALSE },
    { KELO_FRAME_TYPE_H264_P, FALSE },
    { KELO_FRAME_TYPE_H264_B, FALSE },
    { KELO_FRAME_TYPE_H265_IDR, TRUE },
    { KELO_FRAME_TYPE_H265_I, FALSE },
    { KELO_FRAME_TYPE_H265_B, FALSE },
    { KELO_FRAME_TYPE_JPEG, TRUE },
    { KELO_FRAME_TYPE_AV1_KEY, TRUE },
    { KELO_FRAME_TYPE_AV1_INTER, FALSE },
    { KELO_FRAME_TYPE_AV1_BIDI, FALSE },
    { KELO_FRAME_TYPE_AVIF, TRUE },
    { 31, TRUE },
    { 100, TRUE },
  };
  g_autoptr(KeloBuffer) frame = kelo_buffer_new(-1, 0, 0, nullptr);
  for (const Case &c : cases) {
    kelo_frame_set_frame_type(frame, (KeloFrameType)c.type);
    EXPECT_EQ(kelo_frame_is_key(frame), c.key) << "type " << c.type;
  }
}

TEST(BufferNew, DefaultsAndTheDescriptorStaysTheApplications)
{
  int fd = make_memfd(4096);
  int token = 0;
  KeloBuffer *buffer = kelo_buffer_new(fd, 4096, 0, &token);
  // All ones stands for no id yet. A buffer that arrives from the service takes the id of its
  // message instead.
  EXPECT_EQ(kelo_buffer_get_id(buffer), 0xFFFFFFFFu);
  EXPECT_TRUE(kelo_buffer_is_complete(buffer));
  EXPECT_TRUE(kelo_buffer_is_contiguous(buffer));
  EXPECT_EQ(kelo_buffer_get_opaque(buffer), &token);
  EXPECT_EQ(kelo_buffer_get_capacity(buffer), 4096u);
  // This slot marks a buffer the application made. Enqueueing such a buffer sends its descriptor
  // along, which a buffer from the service's own pool does not need.
  EXPECT_EQ(buffer->frame_meta.slot, KELO_SLOT_APPLICATION);
  EXPECT_EQ(buffer->access, (guint32)KELO_BUFFER_ACCESS_CPU_RD);
  EXPECT_EQ(buffer->strategy, (guint32)KELO_BUFFER_STRATEGY_EXTERNAL);
  EXPECT_EQ(kelo_frame_get_frame_type(buffer), KELO_FRAME_TYPE_NONE);
  g_object_unref(buffer);
  EXPECT_TRUE(fd_is_open(fd));
  close(fd);
}

// Without a usable setting the access is ANY_RW, unlike kelo_buffer_new(), which gives CPU_RD.
// Integer settings of 16 and 32 bits are both accepted. The string "257" has the value of the
// 0x101 in the row above it, yet it is not converted and the default stays.
TEST(BufferNewFull, AccessAndStrategyFromSettings)
{
  struct Case
  {
    const char *name;
    void (*fill)(KeloMap *);
    guint32 access;
    guint32 strategy;
  } cases[] = {
    { "no map", nullptr, KELO_BUFFER_ACCESS_ANY_RW, KELO_BUFFER_STRATEGY_EXTERNAL },
    { "empty map", [](KeloMap *) {}, KELO_BUFFER_ACCESS_ANY_RW, KELO_BUFFER_STRATEGY_EXTERNAL },
    { "access as u16", [](KeloMap *m) { kelo_map_set_uint16(m, "buffer.access", 0x101); }, 0x101,
      KELO_BUFFER_STRATEGY_EXTERNAL },
    { "access as string", [](KeloMap *m) { kelo_map_set_string(m, "buffer.access", "257"); },
      KELO_BUFFER_ACCESS_ANY_RW, KELO_BUFFER_STRATEGY_EXTERNAL },
    { "strategy as u32",
      [](KeloMap *m) { kelo_map_set_uint32(m, "buffer.strategy", KELO_BUFFER_STRATEGY_EXPLICIT); },
      KELO_BUFFER_ACCESS_ANY_RW, KELO_BUFFER_STRATEGY_EXPLICIT },
  };
  for (const Case &c : cases) {
    // A null fill function passes no map at all, which is a different case from the empty map of
    // the second row.
    g_autoptr(KeloMap) settings = c.fill ? kelo_map_new() : nullptr;
    if (c.fill)
      c.fill(settings);
    g_autoptr(KeloBuffer) buffer = kelo_buffer_new_full(-1, 0, 0, nullptr, settings);
    EXPECT_EQ(buffer->access, c.access) << c.name;
    EXPECT_EQ(buffer->strategy, c.strategy) << c.name;
  }
}

TEST(BufferNewFull, NonExternalStrategyClosesTheDescriptor)
{
  int fd = make_memfd(4096);
  g_autoptr(KeloMap) settings = kelo_map_new();
  kelo_map_set_uint32(settings, "buffer.strategy", KELO_BUFFER_STRATEGY_INFINITE);
  // The only reference goes at once, so the frame is finalized here and must close the descriptor
  // before the next line looks at it.
  g_object_unref(kelo_buffer_new_full(fd, 4096, 0, nullptr, settings));
  EXPECT_FALSE(fd_is_open(fd));
}

TEST(FrameObject, FinalizeCallsReleaseFuncAndAFrameWithoutDescriptorClosesNothing)
{
  // The lambda below may have no captures if it is to convert to a plain function pointer, and a
  // static can be reached without one. It is reset by hand because a static keeps its value when
  // the test is repeated in one process.
  static KeloFrame *released;
  released = nullptr;
  /* Descriptor 0 is open here, so closing it by mistake would show. */
  int saved_stdin = dup(0);
  int stand_in = make_memfd(16);
  // From here descriptor 0 is the memfd. The original standard input waits in saved_stdin until
  // the end of the test.
  ASSERT_EQ(dup2(stand_in, 0), 0);
  close(stand_in);

  KeloFrame *frame = KELO_FRAME(g_object_new(KELO_TYPE_FRAME, nullptr));
  frame->release_func = [](KeloFrame *f) { released = f; };
  // GObject fills a new instance with zeros, and zero is a valid descriptor. The frame therefore
  // has to set -1 itself, or its end would close standard input.
  EXPECT_EQ(kelo_frame_get_fd(frame), -1);
  g_object_unref(frame);
  // The object is gone by now. Its address is only compared, not followed.
  EXPECT_EQ(released, frame);
  EXPECT_TRUE(fd_is_open(0));

  dup2(saved_stdin, 0);
  close(saved_stdin);
}

TEST(FrameAccessors, HeaderSizeIsSignExtendedAndFlagsAreRead)
{
  g_autoptr(KeloBuffer) frame = kelo_buffer_new(-1, 0, 0, nullptr);
  // The field has 16 bits and a sign: 0xFFFF must come out as -1, not as 65535.
  frame->frame_meta.header_size = (gint16)0xFFFF;
  EXPECT_EQ(kelo_frame_get_header_size(frame), -1);
  // The value needs 17 bits. The top one is lost and 0x2345 remains.
  kelo_frame_set_header_size(frame, 0x12345);
  EXPECT_EQ(kelo_frame_get_header_size(frame), 0x2345);

  EXPECT_FALSE(kelo_frame_shown(frame));
  frame->frame_meta.frame_flags = KELO_FRAME_FLAG_SHOWN;
  EXPECT_TRUE(kelo_frame_shown(frame));

  /* Contiguous with a stride only when the first chunk is all the data. */
  frame->frame_meta.stride = 4096;
  frame->frame_meta.size = 150;
  frame->frame_meta.chunk_size[0] = 100;
  // The first chunk holds 100 of the 150 bytes, so the other 50 lie elsewhere. Once it holds all
  // 150, the data is in one piece again.
  EXPECT_FALSE(kelo_buffer_is_contiguous(frame));
  frame->frame_meta.chunk_size[0] = 150;
  EXPECT_TRUE(kelo_buffer_is_contiguous(frame));
}

TEST(FrameExtraInfo, GetStoresEmptyAndSetMerges)
{
  g_autoptr(KeloBuffer) frame = kelo_buffer_new(-1, 0, 0, nullptr);
  frame->frame_meta.frame_flags = KELO_FRAME_FLAG_EMPTY;
  // The fallback passed here is the opposite of the expected value, and so is the one two lines
  // down. A missing "empty" entry would fail either check.
  EXPECT_TRUE(kelo_map_get_boolean(kelo_frame_get_extra_info(frame), "empty", FALSE));
  frame->frame_meta.frame_flags = 0;
  EXPECT_FALSE(kelo_map_get_boolean(kelo_frame_get_extra_info(frame), "empty", TRUE));

  g_autoptr(KeloMap) extra = kelo_map_new();
  kelo_map_set_uint32(extra, "roi", 7);
  kelo_frame_set_extra_info(frame, extra);
  EXPECT_EQ(kelo_map_get_uint32(kelo_frame_get_extra_info(frame), "roi", 0), 7u);
  // The caller's map still has its single entry: the frame's own "empty" entry was not written
  // into it by the merge.
  EXPECT_EQ(kelo_map_size(extra), 1u);
}

TEST(FrameMemmap, MapsOnceUntilUnmappedAndReleasesEverything)
{
  // Counted before the frame exists, so that a mapping left behind by either the unmap or the
  // finalizer shows at the end.
  std::size_t maps_before = kelo_test::count_mappings();
  KeloFrame *frame = owned_frame(10000);
  frame->frame_meta.chunk_offset[0] = 16;
  auto *first = (guint8 *)kelo_frame_memmap(frame);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(kelo_frame_memmap(frame), first);
  EXPECT_EQ(first[0], pattern(16));
  // The data pointer already includes the first chunk's offset, so index 9000 is byte 9000 + 16 =
  // 9016 of the file.
  EXPECT_EQ(first[9000], pattern(9016));
  // The length is rounded up to whole pages: 10000 bytes need three of 4096, which makes 12288.
  EXPECT_EQ(frame->mapping_length, 12288u);

  kelo_frame_unmap(frame);
  EXPECT_EQ(frame->mapping, nullptr);
  // Asking for the data maps the frame again, so an unmap does not end its use.
  auto *again = (guint8 *)kelo_buffer_get_data(frame);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again[0], pattern(16));
  // Read before the unref, since the frame can no longer be asked afterwards.
  int fd = kelo_frame_get_fd(frame);
  g_object_unref(frame);
  EXPECT_FALSE(fd_is_open(fd));
  EXPECT_EQ(kelo_test::count_mappings(), maps_before);
}

// The last letter is s for a shared mapping and p for a private one. CPU_RW and CPU_WR map
// privately, so what the CPU writes stays in copied pages and does not reach the file, while
// ANY_RW shares its writes. Device access alone gives a mapping the CPU may neither read nor
// write.
TEST(FrameMemmap, ProtectionAndSharingFollowAccess)
{
  struct Case
  {
    guint32 access;
    const char *perms;
  } cases[] = {
    { KELO_BUFFER_ACCESS_CPU_RD, "r--s" }, { KELO_BUFFER_ACCESS_CPU_RW, "rw-p" },
    { KELO_BUFFER_ACCESS_CPU_WR, "-w-p" }, { KELO_BUFFER_ACCESS_ANY_RW, "rw-s" },
    { KELO_BUFFER_ACCESS_DEV_RW, "---s" },
  };
  for (const Case &c : cases) {
    g_autoptr(KeloBuffer) frame = owned_frame(4096, c.access);
    // The address is only looked up and not read, because reading through the "---s" or "-w-p"
    // mapping may kill the process.
    void *data = kelo_frame_memmap(frame);
    ASSERT_NE(data, nullptr) << std::hex << c.access;
    EXPECT_EQ(mapping_perms(data), c.perms) << std::hex << c.access;
  }
}

TEST(FrameMemmap, FailureGivesNullAndKeepsErrno)
{
  g_autoptr(KeloBuffer) frame = kelo_buffer_new(-1, 4096, 0, nullptr);
  // kelo_frame_memmap() has no GError parameter, so errno is what tells the caller the reason. It
  // is cleared first, to keep an older value from passing the check.
  errno = 0;
  EXPECT_EQ(kelo_frame_memmap(frame), nullptr);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(frame->mapping, nullptr);
}

/* A service that announces more than its memory file holds: mapping it
 * would succeed, and reading the data would kill the process with SIGBUS. */
TEST(FrameMemmap, RefusesABufferLargerThanItsFile)
{
  // A buffer maps when offset + capacity stays within the file. 4096 + 4096 = 8192 just fits a
  // file of 8192 bytes, 4096 + 4097 = 8193 does not, and an offset of 8192 lies wholly behind a
  // file of 4096.
  struct Case
  {
    gsize file_size;
    gsize capacity;
    guint64 offset;
    bool maps;
  } cases[] = {
    { 4096, 4096, 0, true },  { 4096, 100, 0, true },      { 8192, 4096, 4096, true },
    { 4096, 8192, 0, false }, { 8192, 4097, 4096, false }, { 4096, 1, 8192, false },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.file_size << " " << c.capacity << " " << c.offset);
    g_autoptr(KeloBuffer) frame
        = kelo_buffer_new(make_memfd(c.file_size), c.capacity, c.offset, nullptr);
    // The memfd has no other owner, so the frame must be the one to close it.
    frame->strategy = KELO_BUFFER_STRATEGY_NONE;
    errno = 0;
    guint8 *data = (guint8 *)kelo_frame_memmap(frame);
    if (c.maps) {
      ASSERT_NE(data, nullptr);
      // The comparison holds by itself. What counts is the read of the last byte, which would
      // raise SIGBUS if no file page lay behind it.
      EXPECT_EQ(data[c.capacity - 1], data[c.capacity - 1]);
    } else {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(errno, ENXIO);
    }
    g_autoptr(GError) error = nullptr;
    // With a size set, the frame has a chunk to take. Taking it with the mapping option must give
    // the same verdict as kelo_frame_memmap() above.
    frame->frame_meta.chunk_size[0] = (guint32)c.capacity;
    KeloChunk chunk = kelo_frame_take_chunk_ex(frame, KELO_CHUNK_OPTION_MEMMAP, &error);
    EXPECT_EQ(chunk.data != nullptr, c.maps);
  }
}

/* The first chunk's offset and the frame's size come from the service:
 * data reaching past the mapping would hand out memory of the process. */
TEST(FrameMemmap, RefusesDataOutsideTheMapping)
{
  // The data fits when chunk_offset + size is at most the 4096 bytes mapped. 96 + 4000 = 4096 fits
  // and 1 + 4096 = 4097 does not. Empty data may start right at the end, at 4096, but not at 4097.
  struct Case
  {
    guint16 chunk_offset;
    guint32 size;
    bool fits;
  } cases[] = {
    { 0, 4096, true },  { 96, 4000, true },   { 4096, 0, true },        { 0, 16 << 20, false },
    { 1, 4096, false }, { 65535, 16, false }, { 0, 0xFFFFFFFF, false }, { 4097, 0, false },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.chunk_offset << " " << c.size);
    g_autoptr(KeloBuffer) frame = owned_frame(4096);
    frame->frame_meta.chunk_offset[0] = c.chunk_offset;
    frame->frame_meta.size = c.size;
    errno = 0;
    auto *data = (guint8 *)kelo_buffer_get_data(frame);
    if (c.fits) {
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(data, (guint8 *)frame->mapping + c.chunk_offset);
    } else {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(errno, EINVAL);
    }
  }

  /* A reused frame keeps its mapping while its size changes: the check
   * holds on every call. */
  g_autoptr(KeloBuffer) frame = owned_frame(4096);
  // Size 100 maps, then 8192 exceeds the 4096 bytes and is refused although the mapping is there.
  // Going back to 100 gives the first pointer again, so the refusal did not drop the mapping.
  frame->frame_meta.size = 100;
  void *first = kelo_frame_memmap(frame);
  ASSERT_NE(first, nullptr);
  frame->frame_meta.size = 8192;
  EXPECT_EQ(kelo_frame_memmap(frame), nullptr);
  frame->frame_meta.size = 100;
  EXPECT_EQ(kelo_frame_memmap(frame), first);
}

/* Chunks 100 and 50 (and 30 where the layout needs three), with data
 * offsets 8, 4 and 2 inside their areas. */
static KeloFrame *
chunked_frame(guint32 stride, guint32 flags, guint64 offset = 0)
{
  // The capacity is three areas of 4096 bytes, one per chunk when the stride is 4096. The file has
  // one more page behind them, so offset + capacity stays inside it whatever offset is chosen.
  KeloFrame *frame = kelo_buffer_new(make_memfd(offset + 4 * 4096), 3 * 4096, offset, nullptr);
  frame->strategy = KELO_BUFFER_STRATEGY_NONE;
  frame->frame_meta.stride = stride;
  frame->frame_meta.frame_flags = flags;
  guint32 sizes[] = { 100, 50, 30 };
  guint16 offsets[] = { 8, 4, 2 };
  for (int i = 0; i < 3; i++) {
    frame->frame_meta.chunk_size[i] = sizes[i];
    frame->frame_meta.chunk_offset[i] = offsets[i];
  }
  return frame;
}

TEST(FrameChunks, OffsetsWithoutMappingInAllModes)
{
  struct Case
  {
    const char *mode;
    guint32 stride;
    guint32 flags;
    // Positions in the file: the buffer's offset of 4096, then the start of the chunk's area, then
    // the data offset inside it. The third packed area starts after 100 + 50 bytes, which gives
    // 4096 + 150 + 2 = 4248. With a stride it starts after two strides, which gives 4096 + 8192 +
    // 2 = 12290.
    guint64 expected[3];
  } cases[] = {
    /* Packed: each chunk area follows the previous chunk. */
    { "packed", 0, 0, { 4096 + 8, 4096 + 100 + 4, 4096 + 150 + 2 } },
    /* One area per stride, mapped on its own. */
    { "separate", 4096, 0, { 4096 + 8, 4096 + 4096 + 4, 4096 + 8192 + 2 } },
    /* One area per stride inside the whole mapping. */
    { "strided", 4096, KELO_FRAME_FLAG_CHUNK_MAP, { 4096 + 8, 8192 + 4, 12288 + 2 } },
  };
  for (const Case &c : cases) {
    g_autoptr(KeloBuffer) frame = chunked_frame(c.stride, c.flags, 4096);
    for (guint64 expected : c.expected) {
      // Without the mapping option the data stays null and that is no error: the offset alone
      // tells where the chunk lies.
      KeloChunk chunk = kelo_frame_take_chunk_ex(frame, 0, nullptr);
      EXPECT_EQ(chunk.data, nullptr) << c.mode;
      EXPECT_EQ(chunk.flags, 0u) << c.mode;
      EXPECT_EQ(chunk.offset, expected) << c.mode;
    }
    // The end is not reported just once. Each of these two further calls gives the same empty
    // chunk, and the index still moves on: 3 + 2 = 5.
    for (int end = 0; end < 2; end++) {
      KeloChunk chunk = kelo_frame_take_chunk_ex(frame, 0, nullptr);
      EXPECT_EQ(chunk.data, nullptr);
      EXPECT_EQ(chunk.size, 0u);
      EXPECT_EQ(chunk.offset, 0u);
    }
    EXPECT_EQ(frame->chunk_index, 5u) << "counts past the end too";
    EXPECT_EQ(frame->mapping, nullptr) << c.mode;
  }
}

TEST(FrameChunks, MappedChunksPointAtTheirBytesInAllModes)
{
  // Stride and flag decide together. With both or neither, the chunks lie in the frame's one
  // mapping. With exactly one of them, each chunk gets a mapping of its own in chunk_map.
  struct Case
  {
    const char *mode;
    guint32 stride;
    guint32 flags;
    bool whole_mapping;
  } cases[] = {
    { "packed", 0, 0, true },
    { "separate", 4096, 0, false },
    { "strided", 4096, KELO_FRAME_FLAG_CHUNK_MAP, true },
    { "separate by flag", 0, KELO_FRAME_FLAG_CHUNK_MAP, false },
  };
  std::size_t maps_before = kelo_test::count_mappings();
  for (const Case &c : cases) {
    KeloFrame *frame = chunked_frame(c.stride, c.flags, 4096);
    for (int i = 0; i < 3; i++) {
      g_autoptr(GError) error = nullptr;
      KeloChunk chunk = kelo_frame_take_chunk(frame, &error);
      ASSERT_NE(chunk.data, nullptr) << c.mode << " chunk " << i;
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(chunk.size, frame->frame_meta.chunk_size[i]);
      const guint8 *bytes = (const guint8 *)chunk.data;
      // chunk.offset is a position in the file and pattern() gives the byte expected there. The
      // comparison therefore fails if the pointer and the reported offset disagree.
      EXPECT_EQ(bytes[0], pattern(chunk.offset)) << c.mode << " chunk " << i;
      EXPECT_EQ(bytes[chunk.size - 1], pattern(chunk.offset + chunk.size - 1));
      EXPECT_EQ(frame->chunk_map[i] != nullptr, !c.whole_mapping) << c.mode;
    }
    EXPECT_EQ(kelo_frame_take_chunk(frame, nullptr).data, nullptr);
    EXPECT_EQ(frame->mapping != nullptr, c.whole_mapping) << c.mode;

    /* Unmapping rewinds the cursor and keeps the index. */
    kelo_frame_unmap(frame);
    EXPECT_EQ(frame->chunk_cursor, 0u);
    EXPECT_EQ(frame->chunk_index, 4u);
    for (gpointer map : frame->chunk_map)
      EXPECT_EQ(map, nullptr) << c.mode;
    // Checked before the unref, so it is the unmap and not the finalizer that must have released
    // every mapping.
    EXPECT_EQ(kelo_test::count_mappings(), maps_before) << c.mode;
    g_object_unref(frame);
  }
}

TEST(FrameChunks, ChunkTakenAgainAfterRewindMapsTheSameBytes)
{
  g_autoptr(KeloBuffer) frame = chunked_frame(4096, 0);
  KeloChunk first = kelo_frame_take_chunk(frame, nullptr);
  ASSERT_NE(first.data, nullptr);
  /* A reused frame brings a bigger chunk: the held mapping is too short
   * and is replaced. */
  frame->chunk_index = 0;
  frame->frame_meta.chunk_size[0] = 3000;
  KeloChunk bigger = kelo_frame_take_chunk(frame, nullptr);
  ASSERT_NE(bigger.data, nullptr);
  EXPECT_EQ(((const guint8 *)bigger.data)[2999], pattern(8 + 2999));
  // The length counts from the start of the area, so it includes the data offset: 8 + 3000 = 3008.
  // Unlike mapping_length it is not rounded up to pages.
  EXPECT_EQ(frame->chunk_map_length[0], 3008u);
}

// The message tells which way the mapping went. Without a stride the chunk comes from the whole
// mapping, and with a stride but no flag it is mapped on its own.
TEST(FrameChunks, MappingFailureSetsTheErrorAndFlag)
{
  struct Case
  {
    guint32 stride;
    const char *text;
  } cases[] = {
    { 0, "Failed to mmap chunk_v1: " },
    { 4096, "Failed to mmap chunk: " },
  };
  for (const Case &c : cases) {
    g_autoptr(KeloBuffer) frame = kelo_buffer_new(-1, 4096, 0, nullptr);
    frame->frame_meta.stride = c.stride;
    frame->frame_meta.chunk_size[0] = 10;
    g_autoptr(GError) error = nullptr;
    KeloChunk chunk = kelo_frame_take_chunk(frame, &error);
    EXPECT_EQ(chunk.data, nullptr);
    // Null data and size 0 are also what the end of the chunks looks like. This flag is how a
    // caller who passes no GError tells a failure from the end.
    EXPECT_EQ(chunk.flags, KELO_CHUNK_ERROR);
    EXPECT_EQ(chunk.size, 0u);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, KELO_ERROR, KELO_ERROR_IO));
    EXPECT_EQ(std::string(error->message), std::string(c.text) + g_strerror(EBADF));
  }
}

TEST(BufferGetFrameDeathTest, ExplicitBufferWithoutFrameAborts)
{
  EXPECT_EQ(kelo_buffer_get_frame(nullptr), nullptr);
  g_autoptr(KeloBuffer) buffer = kelo_buffer_new(-1, 0, 0, nullptr);
  // The type is still NONE here, which is no problem until the strategy becomes explicit.
  EXPECT_EQ(kelo_buffer_get_frame(buffer), buffer);
  buffer->strategy = KELO_BUFFER_STRATEGY_EXPLICIT;
  // The abort happens in a child process, so the buffer can still be used below.
  EXPECT_DEATH(kelo_buffer_get_frame(buffer),
               "Assertion `self->frame_meta.type != KELO_FRAME_TYPE_NONE' failed");
  kelo_frame_set_frame_type(buffer, KELO_FRAME_TYPE_JPEG);
  EXPECT_EQ(kelo_buffer_get_frame(buffer), buffer);
}
