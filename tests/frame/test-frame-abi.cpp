/* The two entries of kelo_frame_take_chunk in the built shared object,
 * called by their version nodes. */
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "frame-memfd.h"
#include "kelo-frame-private.h"

namespace {

/* What programs built against the older interface expect back. */
struct ChunkV6
{
  gpointer data;
  guint64 size;
  guint32 flags;
};
static_assert(sizeof(ChunkV6) == 24);

using TakeV6 = ChunkV6 (*)(KeloFrame *, GError **);
using TakeV7 = KeloChunk (*)(KeloFrame *, GError **);

} // namespace

TEST(FrameTakeChunkAbi, BothVersionsReturnTheSameChunks)
{
  auto v6 = (TakeV6)dlvsym(RTLD_DEFAULT, "kelo_frame_take_chunk", "KELOSTREAM_6.0");
  auto v7 = (TakeV7)dlvsym(RTLD_DEFAULT, "kelo_frame_take_chunk", "KELOSTREAM_7.0");
  ASSERT_NE(v6, nullptr) << dlerror();
  ASSERT_NE(v7, nullptr) << dlerror();
  ASSERT_NE((void *)v6, (void *)v7);
  /* A program linked today gets the full chunk by default. */
  EXPECT_EQ((void *)&kelo_frame_take_chunk, (void *)v7);

  int fd = frame_test::make_memfd(8192);
  KeloBuffer *buffer = kelo_buffer_new(fd, 8192, 0, nullptr);
  buffer->frame_meta.chunk_size[0] = 100;
  buffer->frame_meta.chunk_size[1] = 50;
  buffer->frame_meta.chunk_offset[0] = 8;
  buffer->frame_meta.chunk_offset[1] = 4;

  ChunkV6 old_chunks[3];
  for (ChunkV6 &chunk : old_chunks)
    chunk = v6(buffer, nullptr);
  buffer->chunk_index = 0;
  buffer->chunk_cursor = 0;
  KeloChunk chunks[3];
  for (KeloChunk &chunk : chunks)
    chunk = v7(buffer, nullptr);

  ASSERT_NE(chunks[0].data, nullptr);
  EXPECT_EQ(*(const guint8 *)chunks[0].data, frame_test::pattern(8));
  EXPECT_EQ(chunks[0].offset, 8u);
  EXPECT_EQ(chunks[1].offset, 104u);
  EXPECT_EQ(chunks[2].data, nullptr);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(old_chunks[i].data, chunks[i].data) << i;
    EXPECT_EQ(old_chunks[i].size, chunks[i].size) << i;
    EXPECT_EQ(old_chunks[i].flags, chunks[i].flags) << i;
  }
  g_object_unref(buffer);
  close(fd);
}
