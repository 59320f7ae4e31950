/* sim-codec-jpeg.cpp: JPEG through TurboJPEG, 4:2:0 straight from the
 * planes, so no colour conversion runs. */
#include <turbojpeg.h>

#include "kelo-enums.h"
#include "sim-codec.h"

namespace {

// Compresses each picture into a standalone JPEG, reusing one TurboJPEG handle for the life of the
// codec. Opening fixes the quality and computes the worst-case size for the configured dimensions.
// Each encode compares that bound with the destination's capacity, then compresses either straight
// into it or into a scratch buffer that is copied afterwards. Reconfiguring leaves quality and
// bound untouched.
class JpegCodec final : public SimCodec
{
public:
  ~JpegCodec() override
  {
    if (tj_)
      tjDestroy(tj_);
    if (scratch_)
      tjFree(scratch_);
  }

  bool open(const SimEncodeConfig &c, std::string *why)
  {
    quality_ = static_cast<int>(c.quality);
    tj_ = tjInitCompress();
    if (!tj_) {
      *why = "TurboJPEG cannot start a compressor";
      return false;
    }
    bound_ = tjBufSize(static_cast<int>(c.width), static_cast<int>(c.height), TJSAMP_420);
    return true;
  }

  bool reconfigure(const SimEncodeConfig &, std::string *) override { return true; }

  bool encode(const SimPicture &pic, bool, std::uint8_t *dst, std::size_t capacity,
              SimEncodedFrame *out, std::string *why) override
  {
    const unsigned char *planes[3] = { pic.y, pic.u, pic.v };
    int strides[3] = { static_cast<int>(pic.width), static_cast<int>(pic.width / 2),
                       static_cast<int>(pic.width / 2) };
    /* A destination that holds the worst case is written in place; a
     * smaller one gets a copy when the image fits. */
    bool direct = capacity >= bound_;
    // The scratch buffer is allocated on the first call that needs it, then reused until the
    // destructor frees it.
    if (!direct && !scratch_ && !(scratch_ = tjAlloc(static_cast<int>(bound_)))) {
      *why = "TurboJPEG out of memory";
      return false;
    }
    unsigned char *buf = direct ? dst : scratch_;
    // Goes in as the room available and comes back as the length of the JPEG.
    unsigned long size = bound_;
    // TJFLAG_NOREALLOC keeps the library from replacing buf, which may be the caller's memory; it
    // relies on the buffer holding the worst case.
    if (tjCompressFromYUVPlanes(tj_, planes, static_cast<int>(pic.width), strides,
                                static_cast<int>(pic.height), TJSAMP_420, &buf, &size, quality_,
                                TJFLAG_NOREALLOC | TJFLAG_FASTDCT)
        < 0) {
      *why = std::string("TurboJPEG failed: ") + tjGetErrorStr2(tj_);
      return false;
    }
    if (!direct && !sim_codec_put(dst, capacity, buf, size, why))
      return false;
    SimEncodedFrame f;
    f.size = size;
    f.frame_type = KELO_FRAME_TYPE_JPEG;
    f.key = true;
    *out = f;
    return true;
  }

private:
  tjhandle tj_ = nullptr;
  unsigned char *scratch_ = nullptr;
  unsigned long bound_ = 0;
  int quality_ = 85;
};

} // namespace

std::unique_ptr<SimCodec>
sim_codec_jpeg_new(const SimEncodeConfig &config, std::string *why)
{
  auto codec = std::make_unique<JpegCodec>();
  if (!codec->open(config, why))
    return nullptr;
  return codec;
}
