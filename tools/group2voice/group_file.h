// Reader of a residual-excited LPC diphone group file: an ASCII index (a header of "key value"
// lines ending with "EST_Header_End", then one line "NAME TRACK_OFFSET SIGNAL_OFFSET
// BOUNDARY_FRAME" per diphone), then per diphone a binary track of pitch-synchronous LPC frames
// (its own ASCII header, then NumFrames x (time, break flag, NumChannels floats)) and its
// residual as a Sun audio (.snd) block. Every size and offset is checked against the file before
// it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace group2voice {

struct LpcFrame {
  double time;                       // seconds from the start of the unit (a pitch mark)
  double power;                      // the track's channel 0
  std::vector<double> coefficients;  // predictor: x[n] = e[n] + sum a[k] x[n-1-k]
};

struct GroupUnit {
  std::string left, right;  // the two phones of "LEFT-RIGHT"
  std::vector<LpcFrame> frames;
  size_t boundaryFrame = 0;
  std::vector<double> residual;  // linear, on a 16-bit scale
  int rate = 0;
};

inline constexpr size_t kMaxGroupEntries = 20000;
inline constexpr size_t kMaxTrackFrames = 4096;
inline constexpr size_t kMaxTrackChannels = 64;
inline constexpr size_t kMaxResidualSamples = 1 << 22;

// What one group file may make the converter hold, summed over its entries (each entry decodes
// its own copy, also of a signal or track that other entries name too): four times the largest
// of Debian's festvox diphone databases, Czech ph with 9.9 million samples (44.1 kHz), Czech krb
// with 1.55 million track values (frames times channels) and Czech ph again with 16.2 MB.
inline constexpr size_t kMaxTotalResidualSamples = 40'000'000;
inline constexpr size_t kMaxTotalTrackValues = 6'400'000;
inline constexpr size_t kMaxGroupFileBytes = size_t(64) << 20;

// Parses the whole file. On failure returns false with `error` saying where and what is wrong;
// a file past one of the bounds above is refused before what goes past it is decoded.
bool parseGroupFile(std::string_view data, std::vector<GroupUnit>& units, std::string& error);

}  // namespace group2voice
