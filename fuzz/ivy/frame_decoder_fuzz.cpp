// Any bytes, cut at any points, through the frame decoder: every frame it returns must be a line
// that parses the same way on its own, and the decoder must never hold more than one line's
// worth past its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "frame_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size, the rest is the stream; a small line limit makes the
  // too-long path reachable.
  size_t piece = 1 + data[0] % 64;
  std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  ivy::FrameDecoder decoder(256);
  for (size_t at = 0; at < stream.size(); at += piece) {
    decoder.feed(std::string_view(stream).substr(at, piece));
    ivy::Frame frame;
    ivy::DecodeStatus status;
    while ((status = decoder.next(frame)) == ivy::DecodeStatus::kFrame) {
      if (frame.body.find('\n') != std::string_view::npos) std::abort();
      std::string line;
      ivy::appendFrame(line, frame.type, frame.id, frame.body);
      line.pop_back();
      ivy::Frame again;
      if (!ivy::parseLine(line, again) || again.type != frame.type || again.id != frame.id ||
          again.body != frame.body)
        std::abort();
    }
    if (status != ivy::DecodeStatus::kNeedMore) return 0;
    if (decoder.buffered() > 256 + piece) std::abort();
  }
  return 0;
}
