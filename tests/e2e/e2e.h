/* e2e.h: helpers of the end-to-end tests: the library in this process,
 * kelo-sim in another (each test program runs under "kelo-sim run"). */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kelostream.h"
#include "sim-pattern.h"

namespace e2e {

/* Owns a reference and drops it at scope exit. */
template <typename T> struct Ref
{
  T *p = nullptr;
  Ref() = default;
  explicit Ref(T *x) : p(x) {}
  ~Ref()
  {
    if (p)
      g_object_unref(p);
  }
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  T *get() const { return p; }
  T *operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

struct Error
{
  GError *e = nullptr;
  ~Error() { g_clear_error(&e); }
  GError **out()
  {
    g_clear_error(&e);
    return &e;
  }
  std::string text() const { return e ? e->message : "(no error)"; }
};

/* A raw format as a client asks for it. */
struct Format
{
  const char *name;
  std::uint32_t format;
  const char *subformat; /* NULL for the RGB formats */
};

inline const Format raw_formats[] = {
  { "Y800", 3, "Y800" }, { "NV12", 3, "NV12" },       { "RGBA", 7, nullptr },
  { "RGB", 8, nullptr }, { "PlanarRGB", 9, nullptr },
};

/* Settings of a small raw stream. */
inline KeloMap *
raw_settings(const Format &f, std::uint32_t w, std::uint32_t h, double fps, std::uint32_t strategy,
             std::uint32_t buffers)
{
  KeloMap *m = kelo_map_new();
  kelo_map_set_uint32(m, "format", f.format);
  if (f.subformat)
    kelo_map_set_string(m, "subformat", f.subformat);
  kelo_map_set_pair32u(m, "resolution", KeloPair32u{ { w, h } });
  kelo_map_set_double(m, "framerate", fps);
  kelo_map_set_uint32(m, "buffer.strategy", strategy);
  kelo_map_set_uint32(m, "buffer.count", buffers);
  return m;
}

/* The layout the service draws for @f at @w x @h. */
inline SimLayout
layout_of(const Format &f, std::uint32_t w, std::uint32_t h)
{
  SimLayout l;
  std::string why;
  EXPECT_TRUE(sim_layout_make(f.format, f.subformat, w, h, &l, &why)) << why;
  return l;
}

/* Checks a delivered frame: its data holds the pattern of the sequence
 * number the frame record names, and the record agrees with the layout. */
inline ::testing::AssertionResult
frame_matches(KeloBuffer *b, const SimLayout &l)
{
  KeloFrame *f = kelo_buffer_get_frame(b);
  if (kelo_frame_get_size(f) != l.size)
    return ::testing::AssertionFailure() << "size " << kelo_frame_get_size(f) << " != " << l.size;
  if ((std::uint32_t)kelo_frame_get_frame_type(f) != l.frame_type)
    return ::testing::AssertionFailure() << "frame type " << kelo_frame_get_frame_type(f);
  auto *data = static_cast<const std::uint8_t *>(kelo_buffer_get_data(b));
  if (!data)
    return ::testing::AssertionFailure()
           << "frame " << kelo_frame_get_sequence_nbr(f) << " not mapped (fd "
           << kelo_buffer_get_fd(b) << ", capacity " << kelo_buffer_get_capacity(b) << ")";
  std::uint32_t seq = 0;
  if (!sim_pattern_check(l, data, kelo_buffer_get_capacity(b), &seq))
    return ::testing::AssertionFailure() << "pattern broken";
  if (seq != kelo_frame_get_sequence_nbr(f))
    return ::testing::AssertionFailure()
           << "pattern of frame " << seq << " in frame " << kelo_frame_get_sequence_nbr(f);
  return ::testing::AssertionSuccess();
}

} // namespace e2e
