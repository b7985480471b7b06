// Diphone databases through the reader, and one that it accepts spoken by the diphone
// synthesizer with a voice of the database's own phones: whatever the bytes, the reader refuses
// them with a message or every unit it gives lies inside the data, and speaking never reads
// outside it nor produces a sample that is not a number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "diphone_database.h"
#include "diphone_synthesizer.h"
#include "voice_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader wants the alignment of a mapped file; the copy is exactly `size` bytes long, so
  // that the sanitizer sees any read past its end.
  std::unique_ptr<uint64_t[]> aligned(new uint64_t[size / 8 + 1]);
  auto* bytes = reinterpret_cast<unsigned char*>(aligned.get());
  std::memcpy(bytes, data, size);
  auto database = std::make_shared<voice::DiphoneDatabase>();
  std::string error;
  if (!database->openMemory(bytes, size, error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  const size_t phones = database->phoneCount();
  int64_t sum = 0;
  for (size_t l = 0; l < phones; ++l) {
    for (size_t r = 0; r < phones; ++r) {
      const voice::DiphoneUnit* u = database->find(int(l), int(r));
      if (!u) continue;
      if (u->markCount == 0 || u->boundaryMark >= u->markCount || u->sampleCount == 0)
        __builtin_trap();
      for (uint32_t m = 0; m < u->markCount; ++m) {
        if (u->marks[m].position >= u->sampleCount) __builtin_trap();
      }
      sum += u->samples[0] + u->samples[u->sampleCount - 1];
    }
  }
  volatile int64_t kept = sum;  // the reads above stay
  (void)kept;

  // A voice of the first phones: the first is its silence, the others vowels.
  voice::VoiceData v;
  v.name = "fuzz";
  v.rate = database->rate();
  v.method = voice::SynthesisMethod::kDiphone;
  v.database = "memory";
  for (size_t i = 0; i < phones && i < 8; ++i) {
    voice::PhonemeData p;
    p.symbol = i == 0 ? "_" : "p" + std::to_string(i);
    p.unit = database->phoneName(i);
    p.phonemeClass = i == 0 ? voice::PhonemeClass::kSilence : voice::PhonemeClass::kVowel;
    p.voiced = i != 0;
    v.phonemes.push_back(p);
  }
  v.silenceIndex = 0;
  auto synth = voice::DiphoneSynthesizer::create(v, database, error);
  if (!synth) return 0;
  const std::vector<voice::PitchPoint> rising = {{0, 60}, {100, 390}}, none;
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < v.phonemes.size(); ++i) {
      const size_t phoneme = (i * 5 + size_t(round)) % v.phonemes.size();
      synth->push(int(phoneme), 5 + double((i * 37 + size_t(round) * 11) % 120),
                  i % 2 ? rising : none);
    }
    synth->endUtterance();
  }
  float out[997];
  bool ended = false;
  int utterances = 0;
  for (int guard = 0; guard < 10000 && utterances < 2; ++guard) {
    const size_t n = synth->render(out, 997, &ended);
    for (size_t k = 0; k < n; ++k) {
      if (!std::isfinite(out[k])) __builtin_trap();
    }
    if (ended) ++utterances;
    if (n == 0 && !ended) __builtin_trap();  // everything was ready: it must go on
  }
  if (utterances != 2) __builtin_trap();
  return 0;
}
