/* kelo-ctl-frame.cpp: the bytes of a received buffer, and how its frame is
 * described. */
#include <cerrno>

#include "kelo-ctl-device.h"

bool
kelo_ctl_buffer_pieces(KeloBuffer *buffer, std::vector<KeloCtlPiece> &pieces, GError **error)
{
  pieces.clear();
  KeloFrame *frame = kelo_buffer_get_frame(buffer);
  gsize size = kelo_frame_get_size(frame);
  if (kelo_buffer_is_contiguous(buffer)) {
    if (!size)
      return true;
    /* The library hands out no pointer whose frame does not fit its
     * buffer, so a NULL here covers a lying frame as well. */
    const void *data = kelo_buffer_get_data(buffer);
    if (!data) {
      g_set_error(error, KELO_ERROR, KELO_ERROR_IO, "cannot map the frame's data: %s",
                  g_strerror(errno));
      return false;
    }
    pieces.push_back({ data, size });
    return true;
  }
  /* Chunks laid out apart in the buffer, taken one by one. */
  for (;;) {
    KeloChunk chunk = kelo_frame_take_chunk(frame, error);
    if (chunk.flags & KELO_CHUNK_ERROR)
      return false;
    if (!chunk.data)
      return true;
    pieces.push_back({ chunk.data, static_cast<std::size_t>(chunk.size) });
  }
}
