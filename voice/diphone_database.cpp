/*
 * Reads and builds the binary diphone format. open maps a file and openMemory takes a caller's
 * buffer; both go through check, which validates the header, then the table bounds, then the phone
 * names and units, filling the phone list and a square table of units as it goes. findPhone and
 * find answer from those two. Units point into the checked bytes instead of copying them, so the
 * mapping or buffer must outlive their use. encodeDiphoneDatabase lays the same format out in
 * memory and passes a copy through check, and writeDiphoneDatabase saves the result.
 */
#include "diphone_database.h"

#include <cstring>
#include <map>

#include "system.h"

namespace voice {
namespace {

// Rounds up to a multiple of 8: 72 stays 72, 73 becomes 80.
constexpr uint64_t align8(uint64_t n) { return (n + 7) & ~uint64_t(7); }

// Divides the room left instead of multiplying the count, so a huge count from the file cannot
// overflow. The offset is compared with the size first, so the subtraction cannot wrap. In a
// 1000-byte file, 32-byte items at offset 904 have 96 bytes left: a count of 3 passes and 4 fails.
bool within(uint64_t offset, uint64_t count, uint64_t itemSize, uint64_t fileSize) {
  if (offset % 8 != 0 || offset > fileSize) return false;
  return count <= (fileSize - offset) / itemSize;
}

}  // namespace

// Defined here and not in the header, where os::MappedFile is only declared: destroying the
// unique_ptr needs the complete type.
DiphoneDatabase::DiphoneDatabase() = default;
DiphoneDatabase::~DiphoneDatabase() = default;

bool DiphoneDatabase::open(const std::string& path, std::string& error, bool& notFound) {
  mapping_ = std::make_unique<os::MappedFile>();
  if (!mapping_->open(path, error, notFound)) return false;
  if (!check(static_cast<const unsigned char*>(mapping_->data()), mapping_->size(), error)) {
    error = path + " is not a valid diphone database: " + error;
    return false;
  }
  return true;
}

bool DiphoneDatabase::openMemory(const void* data, size_t size, std::string& error) {
  return check(static_cast<const unsigned char*>(data), size, error);
}

bool DiphoneDatabase::check(const unsigned char* data, size_t size, std::string& error) {
  // The tables are read in place through casts. An aligned start, with the multiple-of-8 offsets
  // that `within` demands, aligns every record and sample.
  if (reinterpret_cast<uintptr_t>(data) % 8 != 0) {
    error = "data not aligned";
    return false;
  }
  DiphoneFileHeader h;
  if (size < sizeof h) {
    error = "shorter than its header";
    return false;
  }
  std::memcpy(&h, data, sizeof h);
  if (std::memcmp(h.magic, kDiphoneMagic, sizeof h.magic) != 0) {
    error = "wrong magic (not made by group2voice)";
    return false;
  }
  if (h.version != kDiphoneVersion) {
    error = "version " + std::to_string(h.version) + ", this engine reads version 1; rebuild it";
    return false;
  }
  if (h.rate < 8000 || h.rate > 48000 || h.phoneCount == 0 || h.phoneCount > kMaxDiphonePhones ||
      h.unitCount == 0 || h.unitCount > kMaxDiphoneUnits) {
    error = "rate, phone count or unit count out of range";
    return false;
  }
  if (!within(h.phonesOffset, h.phoneCount, kDiphoneNameBytes, size) ||
      !within(h.unitsOffset, h.unitCount, sizeof(DiphoneUnitRecord), size) ||
      !within(h.marksOffset, h.markCount, sizeof(DiphoneMarkRecord), size) ||
      !within(h.samplesOffset, h.sampleCount, sizeof(int16_t), size)) {
    error = "a table lies outside the file (truncated?)";
    return false;
  }
  const size_t phoneCount = h.phoneCount;
  phones_.clear();
  for (size_t i = 0; i < phoneCount; ++i) {
    const char* name = reinterpret_cast<const char*>(data + h.phonesOffset + i * kDiphoneNameBytes);
    // A length equal to the whole field means no NUL was found in it, so a name has 1 to 15 bytes.
    const size_t length = strnlen(name, kDiphoneNameBytes);
    if (length == 0 || length == kDiphoneNameBytes) {
      error = "phone name " + std::to_string(i) + " is empty or not terminated";
      return false;
    }
    phones_.emplace_back(name, length);
  }
  // Rows are left phones and columns right phones: with 3 phones, the unit from 1 to 2 sits at 1 *
  // 3 + 2 = 5. Slots left untouched keep null samples, which find reports as absent.
  units_.assign(phoneCount * phoneCount, DiphoneUnit());
  const auto* records = reinterpret_cast<const DiphoneUnitRecord*>(data + h.unitsOffset);
  const auto* marks = reinterpret_cast<const DiphoneMarkRecord*>(data + h.marksOffset);
  const auto* samples = reinterpret_cast<const int16_t*>(data + h.samplesOffset);
  for (size_t i = 0; i < h.unitCount; ++i) {
    const DiphoneUnitRecord& r = records[i];
    const std::string which = "unit " + std::to_string(i);
    if (r.left >= phoneCount || r.right >= phoneCount) {
      error = which + " names a phone past the phone table";
      return false;
    }
    DiphoneUnit& u = units_[r.left * phoneCount + r.right];
    // A filled slot has a non-null sample pointer, so this catches a second record for the same
    // pair.
    if (u.samples) {
      error = which + " (" + phones_[r.left] + "-" + phones_[r.right] + ") appears twice";
      return false;
    }
    // Each first index is tested against its table's total before it is subtracted, so the
    // remainders cannot wrap. With 10 marks in the file, a unit starting at mark 8 may have at
    // most 2.
    if (r.markCount == 0 || r.markCount > kMaxUnitMarks || r.boundaryMark >= r.markCount ||
        r.firstMark > h.markCount || r.markCount > h.markCount - r.firstMark ||
        r.sampleCount == 0 || r.firstSample > h.sampleCount ||
        r.sampleCount > h.sampleCount - r.firstSample) {
      error = which + " has marks or samples outside their tables";
      return false;
    }
    // Positions must rise strictly, so 0, 80, 80 fails at mark 2. The synthesizer's binary search
    // for the nearest mark and its spacing between neighbours both depend on this.
    for (uint32_t m = 0; m < r.markCount; ++m) {
      const DiphoneMarkRecord& mark = marks[r.firstMark + m];
      if (mark.position >= r.sampleCount || mark.voiced > 1 ||
          (m > 0 && mark.position <= marks[r.firstMark + m - 1].position)) {
        error = which + ": pitch mark " + std::to_string(m) + " is out of order or out of range";
        return false;
      }
    }
    u.samples = samples + r.firstSample;
    u.sampleCount = r.sampleCount;
    u.marks = marks + r.firstMark;
    u.markCount = r.markCount;
    u.boundaryMark = r.boundaryMark;
  }
  // Set only once everything has passed, whereas phones_ and units_ are filled along the way.
  // After a failure those two may be partly filled, so the object must not be used.
  rate_ = int(h.rate);
  unitCount_ = h.unitCount;
  return true;
}

// A linear search; if a file repeats a name, the lowest index wins.
int DiphoneDatabase::findPhone(std::string_view name) const {
  for (size_t i = 0; i < phones_.size(); ++i) {
    if (phones_[i] == name) return int(i);
  }
  return -1;
}

// The result points into units_, so it is valid only while this object lives and is not opened
// again. Negative indices, such as findPhone's -1, give null.
const DiphoneUnit* DiphoneDatabase::find(int left, int right) const {
  if (left < 0 || right < 0 || size_t(left) >= phones_.size() || size_t(right) >= phones_.size())
    return nullptr;
  const DiphoneUnit& u = units_[size_t(left) * phones_.size() + size_t(right)];
  return u.samples ? &u : nullptr;
}

bool encodeDiphoneDatabase(int rate, const std::vector<DiphoneSetUnit>& units,
                           std::vector<unsigned char>& out, std::string& error) {
  std::map<std::string, uint16_t> phoneIndex;
  std::vector<std::string> phones;
  // Numbers phones in order of first use: units a-b and b-c give a=0, b=1, c=2. A name already
  // seen returns its number before the limits are tested, so a full table still accepts its known
  // phones.
  auto indexOf = [&](const std::string& name) -> int {
    auto it = phoneIndex.find(name);
    if (it != phoneIndex.end()) return it->second;
    if (phones.size() >= kMaxDiphonePhones || name.empty() || name.size() >= kDiphoneNameBytes)
      return -1;
    phoneIndex[name] = uint16_t(phones.size());
    phones.push_back(name);
    return int(phones.size() - 1);
  };
  std::vector<DiphoneUnitRecord> records;
  uint64_t markCount = 0, sampleCount = 0;
  for (const DiphoneSetUnit& u : units) {
    const int l = indexOf(u.left), r = indexOf(u.right);
    if (l < 0 || r < 0) {
      error = "phone name '" + (l < 0 ? u.left : u.right) + "' is empty, too long or one too many";
      return false;
    }
    DiphoneUnitRecord rec{};
    rec.left = uint16_t(l);
    rec.right = uint16_t(r);
    rec.boundaryMark = u.boundaryMark;
    // The running totals before this unit are its first indices. Units with 3 and 5 marks start at
    // 0 and 3, and the final total of 8 goes into the header.
    rec.firstMark = uint32_t(markCount);
    rec.markCount = uint32_t(u.marks.size());
    rec.firstSample = sampleCount;
    rec.sampleCount = uint32_t(u.samples.size());
    records.push_back(rec);
    markCount += u.marks.size();
    sampleCount += u.samples.size();
  }
  DiphoneFileHeader h{};
  std::memcpy(h.magic, kDiphoneMagic, sizeof h.magic);
  h.version = kDiphoneVersion;
  h.rate = uint32_t(rate);
  h.phoneCount = uint32_t(phones.size());
  h.unitCount = uint32_t(records.size());
  h.markCount = markCount;
  h.sampleCount = sampleCount;
  // Each table starts at the rounded end of the one before. With 3 phones, 2 units and 5 marks:
  // phones at 72, units at 72 + 48 = 120, marks at 120 + 64 = 184, samples at 184 + 40 = 224.
  h.phonesOffset = align8(sizeof h);
  h.unitsOffset = align8(h.phonesOffset + phones.size() * kDiphoneNameBytes);
  h.marksOffset = align8(h.unitsOffset + records.size() * sizeof(DiphoneUnitRecord));
  h.samplesOffset = align8(h.marksOffset + markCount * sizeof(DiphoneMarkRecord));
  // The zero fill also supplies the NUL padding after each phone name and the bytes in alignment
  // gaps.
  out.assign(h.samplesOffset + sampleCount * sizeof(int16_t), 0);
  std::memcpy(out.data(), &h, sizeof h);
  for (size_t i = 0; i < phones.size(); ++i)
    std::memcpy(out.data() + h.phonesOffset + i * kDiphoneNameBytes, phones[i].data(),
                phones[i].size());
  if (!records.empty())
    std::memcpy(out.data() + h.unitsOffset, records.data(), records.size() * sizeof records[0]);
  for (size_t i = 0; i < units.size(); ++i) {
    const DiphoneSetUnit& u = units[i];
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!u.marks.empty())
      std::memcpy(out.data() + h.marksOffset + records[i].firstMark * sizeof(DiphoneMarkRecord),
                  u.marks.data(), u.marks.size() * sizeof(DiphoneMarkRecord));
    if (!u.samples.empty())
      std::memcpy(out.data() + h.samplesOffset + records[i].firstSample * sizeof(int16_t),
                  u.samples.data(), u.samples.size() * sizeof(int16_t));
  }
  // What is written must read back: the same checks as every reader.
  DiphoneDatabase probe;
  // A byte vector promises no 8-byte alignment, which check requires, so the probe reads a copy
  // held in 64-bit words. The word count rounds up, but the true byte size is what gets checked.
  std::vector<uint64_t> aligned((out.size() + 7) / 8);
  std::memcpy(aligned.data(), out.data(), out.size());
  if (!probe.openMemory(aligned.data(), out.size(), error)) return false;
  return true;
}

// Encoding comes first, so units that break a rule fail before anything is written at the path.
bool writeDiphoneDatabase(const std::string& path, int rate,
                          const std::vector<DiphoneSetUnit>& units, std::string& error) {
  std::vector<unsigned char> bytes;
  if (!encodeDiphoneDatabase(rate, units, bytes, error)) return false;
  // Readers never see a half-written database: it appears whole or not at all.
  return os::writeFileWhole(path, bytes.data(), bytes.size(), error);
}

}  // namespace voice
