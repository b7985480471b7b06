// A diphone database: recorded units, each running from the centre of one phone to the centre of
// the next, with the pitch marks of their periods. One binary file (layout below), mapped
// read-only, so that every process speaking the voice shares one copy of its samples.
//
// Layout, little-endian, every table 8-byte aligned, offsets from the start of the file:
//   FileHeader
//   PhoneName[phoneCount]      the database's phone names, NUL-padded
//   UnitRecord[unitCount]      one per diphone
//   MarkRecord[markCount]      pitch marks of all units, each unit's in increasing order
//   int16_t[sampleCount]       samples of all units
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace voice {
namespace os {
class MappedFile;
}

inline constexpr char kDiphoneMagic[8] = {'K', 'V', 'L', 'D', 'I', 'P', 'H', '1'};
inline constexpr uint32_t kDiphoneVersion = 1;
inline constexpr size_t kMaxDiphonePhones = 256;
inline constexpr size_t kMaxDiphoneUnits = 65536;
inline constexpr size_t kMaxUnitMarks = 4096;
inline constexpr size_t kDiphoneNameBytes = 16;

struct DiphoneFileHeader {
  char magic[8];
  uint32_t version, rate, phoneCount, unitCount;
  uint64_t markCount, sampleCount;
  uint64_t phonesOffset, unitsOffset, marksOffset, samplesOffset;
};

struct DiphoneUnitRecord {
  uint16_t left, right;   // phone indices
  uint32_t boundaryMark;  // index within the unit's marks of the mark at the phone boundary
  uint32_t firstMark, markCount;
  uint64_t firstSample;
  uint32_t sampleCount, reserved;
};

struct DiphoneMarkRecord {
  uint32_t position;  // sample index within the unit
  uint32_t voiced;    // 1: a glottal period, 0: a stretch of noise or silence
};

static_assert(sizeof(DiphoneFileHeader) == 72 && sizeof(DiphoneUnitRecord) == 32 &&
              sizeof(DiphoneMarkRecord) == 8);

// A unit as the synthesizer sees it: views into the mapped file.
struct DiphoneUnit {
  const int16_t* samples = nullptr;
  uint32_t sampleCount = 0;
  const DiphoneMarkRecord* marks = nullptr;
  uint32_t markCount = 0;
  uint32_t boundaryMark = 0;
  uint32_t boundarySample() const { return marks[boundaryMark].position; }
};

class DiphoneDatabase {
 public:
  DiphoneDatabase();
  ~DiphoneDatabase();
  DiphoneDatabase(const DiphoneDatabase&) = delete;
  DiphoneDatabase& operator=(const DiphoneDatabase&) = delete;

  // Maps and checks the file. On failure returns false with `error` saying what is wrong and
  // `notFound` telling a missing file from a malformed one.
  bool open(const std::string& path, std::string& error, bool& notFound);
  // Checks a database held in memory (the caller keeps it alive); for tests and fuzzing.
  bool openMemory(const void* data, size_t size, std::string& error);

  int rate() const { return rate_; }
  size_t phoneCount() const { return phones_.size(); }
  const std::string& phoneName(size_t i) const { return phones_[i]; }
  int findPhone(std::string_view name) const;  // -1 when absent
  // The unit from the centre of `left` to the centre of `right`, null when the database lacks it.
  const DiphoneUnit* find(int left, int right) const;
  size_t unitCount() const { return unitCount_; }

 private:
  bool check(const unsigned char* data, size_t size, std::string& error);

  std::unique_ptr<os::MappedFile> mapping_;
  int rate_ = 0;
  size_t unitCount_ = 0;
  std::vector<std::string> phones_;
  std::vector<DiphoneUnit> units_;  // phoneCount x phoneCount, absent units with no samples
};

// What a converter or a test builds before it is written out.
struct DiphoneSetUnit {
  std::string left, right;
  std::vector<int16_t> samples;
  std::vector<DiphoneMarkRecord> marks;
  uint32_t boundaryMark = 0;
};

// Writes `units` (phone names in order of first use) as a database file. False with `error` when
// the units break a rule the reader checks, or when the file cannot be written whole.
bool writeDiphoneDatabase(const std::string& path, int rate,
                          const std::vector<DiphoneSetUnit>& units, std::string& error);
// The same into memory.
bool encodeDiphoneDatabase(int rate, const std::vector<DiphoneSetUnit>& units,
                           std::vector<unsigned char>& out, std::string& error);

}  // namespace voice
