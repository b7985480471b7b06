#include "synthesizer.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace voice {
namespace {

constexpr double kChunkSeconds = 0.005;    // parameter update interval
constexpr double kRingDownSeconds = 0.06;  // filters are silent this long after excitation
constexpr double kNasalBlendMs = 5;        // each side of a nasal boundary
constexpr double kVoicingRampMs = 15;      // voicing fade at silence edges
constexpr double kFricationRampMs = 20;
constexpr double kNeutral[3] = {500, 1500, 2500};
// Calibration of the noise sources against voicing (measured): with these, aspiration at the
// voicing's level comes out about 6 dB below it, and [s] at AF 60 about 10 dB below a vowel.
constexpr double kAspirationScale = 0.035;
constexpr double kFricationScale = 0.1;

// A uniform value in -1..1 from a xorshift generator.
inline double floorNoise(uint32_t& seed) {
  seed ^= seed << 13;
  seed ^= seed >> 17;
  seed ^= seed << 5;
  return double(int32_t(seed)) * (1.0 / 2147483648.0);
}

// sin(2 pi u), to about 1e-9: the flutter's three sines at every glottal period.
double sinTurns(double u) {
  u -= std::floor(u + 0.5);
  double x = 2 * M_PI * u;  // -pi..pi
  if (x > M_PI / 2) x = M_PI - x;
  if (x < -M_PI / 2) x = -M_PI - x;
  const double z = x * x;
  double s = 1.0 / 6227020800.0;
  s = s * -z + 1.0 / 39916800.0;
  s = s * -z + 1.0 / 362880.0;
  s = s * -z + 1.0 / 5040.0;
  s = s * -z + 1.0 / 120.0;
  s = s * -z + 1.0 / 6.0;
  s = s * -z + 1.0;
  return x * s;
}

double lin(double db) { return db <= 0 ? 0 : std::pow(10.0, (db - 60) / 20); }
double easeOut(double u) { return 1 - (1 - u) * (1 - u); }
double smooth(double u) { return 0.5 - 0.5 * std::cos(M_PI * std::clamp(u, 0.0, 1.0)); }

bool isVowel(PhonemeClass c) { return c == PhonemeClass::kVowel; }
bool isSonorant(PhonemeClass c) {
  return c == PhonemeClass::kVowel || c == PhonemeClass::kGlide || c == PhonemeClass::kLiquid ||
         c == PhonemeClass::kNasal;
}

// Class defaults of transition times (F1, F2..F4 in ms) and boundary weights.
void classTransition(PhonemeClass c, double& f1, double& f2, double& weight) {
  switch (c) {
    case PhonemeClass::kVowel:
      f1 = 60;
      f2 = 80;
      weight = 0.5;
      break;
    case PhonemeClass::kGlide:
      f1 = 30;
      f2 = 60;
      weight = 0.6;
      break;
    case PhonemeClass::kLiquid:
      f1 = 25;
      f2 = 45;
      weight = 0.6;
      break;
    case PhonemeClass::kNasal:
      f1 = 25;
      f2 = 45;
      weight = 0.7;
      break;
    case PhonemeClass::kStop:
      f1 = 25;
      f2 = 50;
      weight = 0.65;
      break;
    case PhonemeClass::kFricative:
      f1 = 35;
      f2 = 55;
      weight = 0.6;
      break;
    case PhonemeClass::kAffricate:
      f1 = 35;
      f2 = 55;
      weight = 0.6;
      break;
    case PhonemeClass::kAspirate:
      f1 = 20;
      f2 = 30;
      weight = 0.5;
      break;
    case PhonemeClass::kSilence:
      f1 = 10;
      f2 = 10;
      weight = 0.5;
      break;
  }
}

}  // namespace

struct Synthesizer::Frame {
  double formant[4], bandwidth[4];
  double nasalPole, nasalZero;
  double notchF, notchZeroBw, notchPoleBw;  // notchF 0: no notch
  double av, ah, af, ab, par[5];
  double parFreq[5], parBw[5];
  bool abruptFrication;
  double f0a, f0b;
};

Synthesizer::Synthesizer(const VoiceData& voice)
    : voice_(voice), fs_(voice.rate), contour_(voice, voice.rate) {
  const double g = std::pow(10.0, -voice.tiltDb / 20), c = std::cos(2 * M_PI * 3000 / fs_);
  const double a = 1 - g * g, b = 1 - g * g * c;
  tiltRho_ = a > 1e-9 ? (b - std::sqrt(b * b - a * a)) / a : 0;
  gain_ = std::pow(10.0, voice.gainDb / 20);
  aspirationGain_ = std::pow(10.0, voice.aspirationGainDb / 20);
  noiseGain_ = kFricationScale * std::pow(10.0, voice.noiseGainDb / 20);
  highAmp_ = lin(voice.highBandDb);
  // A uniform value of amplitude a has the RMS a/sqrt(3).
  floorAmp_ = voice.noiseFloorDb < 0 ? std::sqrt(3.0) * std::pow(10.0, voice.noiseFloorDb / 20) : 0;
  // Inside the sample loop the floor is the aspiration noise before radiation: radiated, its RMS
  // is about 0.436; and it is scaled by the gain with everything else.
  floorInLoop_ = floorAmp_ / std::sqrt(3.0) / 0.436 / gain_;
  jitter_ = voice.jitterPercent / 100;
  shimmer_ = voice.shimmerPercent / 100;
  // The parallel levels depend on the phoneme alone: converted once, not every frame.
  parallelLin_.resize(voice.phonemes.size());
  for (size_t i = 0; i < voice.phonemes.size(); ++i) {
    for (int k = 0; k < 6; ++k) parallelLin_[i][k] = lin(voice.phonemes[i].parallelDb[k]);
  }
  reset();
}

void Synthesizer::clearFilters() {
  for (auto& r : cascade_) r.clear();
  for (auto& r : parallel_) r.clear();
  nasalPole_.clear();
  nasalZero_.clear();
  notchPole_.clear();
  notchZero_.clear();
  highIn_[0] = highIn_[1] = 0;
  tiltState_ = radiationPrev_ = dcIn_ = dcOut_ = 0;
}

void Synthesizer::reset() {
  queue_.clear();
  carry_.clear();
  carryHead_ = 0;
  prev_.reset();
  edges_.valid = false;
  std::fill(std::begin(coefficientKey_), std::end(coefficientKey_), -1.0);
  queuedPoints_ = 0;
  contour_.reset();
  lastF0_ = 0;
  anchorAfterSilence_ = false;
  endedWithEmptyQueue_ = false;
  newUtterance_ = true;
  cumulativeMs_ = 0;
  cursor_ = 0;
  clearFilters();
  cascade_[4].set(voice_.f5, voice_.b5, fs_);
  cascade_[5].set(voice_.f6, voice_.b6, fs_);
  quietSamples_ = 0;
  av_ = ah_ = af_ = ab_ = 0;
  std::fill(parAmp_, parAmp_ + 5, 0.0);
  periodPos_ = periodLen_ = openLen_ = 0;
  noiseState_ = 0;
  noiseSeed_ = 0x2545F491u;
  floorSeed_ = 0x9E3779B9u;
  pulseAmp_ = 1;
  flutterTime_ = 0;
}

void Synthesizer::push(int phoneme, double durationMs, const std::vector<PitchPoint>& pitch) {
  Segment s;
  s.phoneme = phoneme;
  s.start = std::llround(cumulativeMs_ * fs_ / 1000);
  cumulativeMs_ += durationMs;
  s.end = std::llround(cumulativeMs_ * fs_ / 1000);
  contour_.stamp(s, pitch, newUtterance_);
  newUtterance_ = false;
  queuedPoints_ += s.points.size();
  queue_.push_back(s);
}

void Synthesizer::endUtterance() {
  if (queue_.empty()) {
    endedWithEmptyQueue_ = true;
    prev_.reset();
    anchorAfterSilence_ = false;
    lastF0_ = 0;
  } else {
    queue_.back().endsUtterance = true;
  }
  newUtterance_ = true;
  contour_.endUtterance();
}

void Synthesizer::restartExcitation() {
  noiseSeed_ = 0x2545F491u;
  floorSeed_ = 0x9E3779B9u;
  pulseAmp_ = 1;
  noiseState_ = 0;
  periodPos_ = periodLen_ = openLen_ = 0;
  flutterTime_ = 0;
  if (quietSamples_ >= int64_t(fs_ * kRingDownSeconds)) {
    clearFilters();  // already silent; now exactly as after a reset
    quietSamples_ = 0;
  }
}

bool Synthesizer::ready() const {
  const Segment& s = queue_.front();
  return s.endsUtterance || queue_.size() >= 2 ||
         voice_.phonemes[s.phoneme].phonemeClass == PhonemeClass::kSilence;
}

void Synthesizer::popFront() {
  Segment s = queue_.front();
  queue_.pop_front();
  if (s.endsUtterance) {
    prev_.reset();
    anchorAfterSilence_ = false;
  } else if (s.end > s.start) {
    anchorAfterSilence_ = voice_.phonemes[s.phoneme].phonemeClass == PhonemeClass::kSilence;
    prev_ = s;
  }
  queuedPoints_ -= s.points.size();
  if (s.endsUtterance) lastF0_ = 0;
  edges_.valid = false;
}

size_t Synthesizer::render(float* out, size_t max, bool* utteranceEnded) {
  *utteranceEnded = false;
  size_t done = takeCarry(out, max);
  const size_t chunk = std::max<size_t>(1, size_t(std::lround(fs_ * kChunkSeconds)));
  while (done < max) {
    if (queue_.empty()) {
      if (endedWithEmptyQueue_) {
        endedWithEmptyQueue_ = false;
        *utteranceEnded = true;
      }
      break;
    }
    if (!ready()) break;
    Segment& cur = queue_.front();
    if (cur.startsUtterance) {
      // Everything before is rendered: the excitation starts afresh, so that the same text gives
      // the same samples each time, whenever it was written.
      restartExcitation();
      cur.startsUtterance = false;
    }
    if (anchorAfterSilence_ && prev_) {
      // A silence is rendered before the phoneme after it is known, and holds its F0; the
      // phoneme after it starts on the contour the silence's end has now that it is known.
      lastF0_ = contour_.at(*prev_, nullptr, &cur, prev_->end);
      anchorAfterSilence_ = false;
    }
    if (cursor_ >= cur.end) {
      const bool ended = cur.endsUtterance;
      popFront();
      if (ended) {
        *utteranceEnded = true;
        break;
      }
      continue;
    }
    size_t n = std::min(chunk, size_t(cur.end - cursor_));
    // A chunk ends at a stop's release and at its burst's end, so the burst starts on time.
    const PhonemeData& p = voice_.phonemes[cur.phoneme];
    if (p.phonemeClass == PhonemeClass::kStop || p.phonemeClass == PhonemeClass::kAffricate) {
      const double dur = double(cur.end - cur.start), ms = fs_ / 1000;
      const double burst = std::min(p.burstMs * ms, 0.4 * dur);
      const double release = std::min(p.closureMs * ms, dur - burst);
      for (double edge : {release, release + burst}) {
        const int64_t at = cur.start + int64_t(std::ceil(edge));
        if (at > cursor_ && size_t(at - cursor_) < n) n = size_t(at - cursor_);
      }
    }
    // Chunks never depend on how much the caller asks for: what does not fit waits in carry_.
    if (n <= max - done) {
      renderChunk(n, out + done);
      done += n;
    } else {
      carry_.resize(n);
      carryHead_ = 0;
      renderChunk(n, carry_.data());
      done += takeCarry(out + done, max - done);
    }
    cursor_ += int64_t(n);
  }
  return done;
}

size_t Synthesizer::takeCarry(float* out, size_t max) {
  const size_t n = std::min(max, carry_.size() - carryHead_);
  std::copy(carry_.begin() + long(carryHead_), carry_.begin() + long(carryHead_ + n), out);
  carryHead_ += n;
  if (carryHead_ == carry_.size()) {
    carry_.clear();
    carryHead_ = 0;
  }
  return n;
}

double Synthesizer::formantTarget(const Segment& s, const Segment* prev, const Segment* next, int j,
                                  int64_t t) const {
  const PhonemeData* p = &voice_.phonemes[s.phoneme];
  if (p->inheritFormants || p->phonemeClass == PhonemeClass::kSilence) {
    const auto& ph = voice_.phonemes;
    if (next && !ph[next->phoneme].inheritFormants &&
        ph[next->phoneme].phonemeClass != PhonemeClass::kSilence) {
      p = &ph[next->phoneme];
    } else if (prev && !ph[prev->phoneme].inheritFormants &&
               ph[prev->phoneme].phonemeClass != PhonemeClass::kSilence) {
      p = &ph[prev->phoneme];
    }
  }
  double v = j < 4 ? p->formants[j] : p->bandwidths[j - 4];
  if (j >= 3 || s.end <= s.start) return v;
  // A diphthong's glide; a vowel's own movement, where it is the phoneme's own (not inherited by
  // a silence).
  const bool vowel = isVowel(p->phonemeClass);
  const bool drift = vowel && p->drift[j] != 0 && p == &voice_.phonemes[s.phoneme];
  if (p->hasEnd || drift) {
    const double x = double(t - s.start) / double(s.end - s.start);
    if (p->hasEnd) v += (p->formantsEnd[j] - v) * smooth((x - 0.15) / 0.7);
    if (drift) v += p->drift[j] * (x - 0.5);
  }
  // Short vowels undershoot their targets toward a neutral tract.
  if (vowel) {
    const double durMs = double(s.end - s.start) * 1000 / fs_;
    if (durMs < 80) v += (kNeutral[j] - v) * 0.3 * (80 - durMs) / 80;
  }
  return v;
}

double Synthesizer::transitionSamples(const Segment& a, const Segment& b, int j) const {
  const PhonemeData& pa = voice_.phonemes[a.phoneme];
  const PhonemeData& pb = voice_.phonemes[b.phoneme];
  const bool f1 = j == 0 || j == 4;
  auto timeOf = [&](const PhonemeData& p) {
    double t1 = 0, t2 = 0, w = 0.5;
    classTransition(p.phonemeClass, t1, t2, w);
    if (p.transitionF1Ms > 0) {
      t1 = p.transitionF1Ms;
      t2 = p.transitionF2Ms;
    }
    return f1 ? t1 : t2;
  };
  double ms;
  if (isVowel(pa.phonemeClass) && !isVowel(pb.phonemeClass)) {
    ms = timeOf(pb);
  } else if (!isVowel(pa.phonemeClass) && isVowel(pb.phonemeClass)) {
    ms = timeOf(pa);
  } else {
    ms = std::min(timeOf(pa), timeOf(pb));
  }
  return ms * fs_ / 1000;
}

double Synthesizer::boundaryValue(const Segment& a, const Segment* aPrev, const Segment& b,
                                  const Segment* bNext, int j) const {
  const PhonemeData& pa = voice_.phonemes[a.phoneme];
  const PhonemeData& pb = voice_.phonemes[b.phoneme];
  const double ta = formantTarget(a, aPrev, &b, j, a.end);
  const double tb = formantTarget(b, &a, bNext, j, b.start);
  const bool va = isVowel(pa.phonemeClass), vb = isVowel(pb.phonemeClass);
  if (va == vb) return 0.5 * (ta + tb);
  const PhonemeData& cons = va ? pb : pa;
  const double tv = va ? ta : tb, tc = va ? tb : ta;
  if (j == 1 && cons.locus > 0) {
    if (cons.locusMinVowelF2 > 0 && tv < cons.locusMinVowelF2) return tv;
    return cons.locus + cons.locusK * (tv - cons.locus);
  }
  double t1 = 0, t2 = 0, w = 0.5;
  classTransition(cons.phonemeClass, t1, t2, w);
  if (cons.boundaryWeight >= 0) w = cons.boundaryWeight;
  return w * tv + (1 - w) * tc;
}

const Synthesizer::Edges& Synthesizer::edges(const Segment& cur, const Segment* prev,
                                             const Segment* next) const {
  // Constant while one phoneme renders, except that a silence may learn its successor late.
  if (edges_.valid && edges_.hasNext == (next != nullptr)) return edges_;
  const auto& ph = voice_.phonemes;
  const double dur = double(cur.end - cur.start);
  for (int j = 0; j < 7; ++j) {
    edges_.inLen[j] = edges_.outLen[j] = 0;
    if (prev && ph[prev->phoneme].phonemeClass != PhonemeClass::kSilence) {
      edges_.inLen[j] = std::min(transitionSamples(*prev, cur, j), 0.5 * dur);
      if (edges_.inLen[j] > 0) edges_.inEdge[j] = boundaryValue(*prev, nullptr, cur, next, j);
    }
    if (next && ph[next->phoneme].phonemeClass != PhonemeClass::kSilence) {
      edges_.outLen[j] = std::min(transitionSamples(cur, *next, j), 0.5 * dur);
      if (edges_.outLen[j] > 0) edges_.outEdge[j] = boundaryValue(cur, prev, *next, nullptr, j);
    }
  }
  edges_.valid = true;
  edges_.hasNext = next != nullptr;
  return edges_;
}

double Synthesizer::formantValue(const Segment& cur, const Segment* prev, const Segment* next,
                                 int j, int64_t t) const {
  double v = formantTarget(cur, prev, next, j, t);
  if (voice_.phonemes[cur.phoneme].phonemeClass == PhonemeClass::kSilence) return v;
  const Edges& e = edges(cur, prev, next);
  {
    const double len = e.inLen[j];
    const double r = double(t - cur.start);
    if (len > 0 && r < len) return e.inEdge[j] + (v - e.inEdge[j]) * easeOut(r / len);
  }
  {
    const double len = e.outLen[j];
    const double r = double(cur.end - t);
    if (len > 0 && r < len) return e.outEdge[j] + (v - e.outEdge[j]) * easeOut(r / len);
  }
  return v;
}

void Synthesizer::sources(const Segment& cur, const Segment* prev, const Segment* next, int64_t t,
                          Frame& f) const {
  const auto& ph = voice_.phonemes;
  const PhonemeData& p = ph[cur.phoneme];
  const double ms = fs_ / 1000;
  const double dur = double(cur.end - cur.start);
  const double r = double(t - cur.start);
  double av = 0, ah = 0, af = 0;
  f.abruptFrication = false;
  switch (p.phonemeClass) {
    case PhonemeClass::kVowel:
    case PhonemeClass::kGlide:
    case PhonemeClass::kLiquid:
    case PhonemeClass::kNasal:
    case PhonemeClass::kAspirate:
      av = p.voicingDb;
      ah = p.aspirationDb;
      af = p.fricationDb;
      break;
    case PhonemeClass::kFricative: {
      av = p.voiced ? p.voicingDb : 0;
      const double ramp = std::min(kFricationRampMs * ms, dur / 4);
      const double edge = std::min(r, dur - r);
      af = p.fricationDb;
      if (ramp > 0 && edge < ramp) af += 20 * std::log10(std::max(0.01, edge / ramp));
      break;
    }
    case PhonemeClass::kStop:
    case PhonemeClass::kAffricate: {
      const double burst = std::min(p.burstMs * ms, 0.4 * dur);
      const double release = std::min(p.closureMs * ms, dur - burst);
      if (r < std::ceil(release)) {
        const bool bar = p.votMs < 0 ? r >= release + p.votMs * ms : p.closureVoicingDb > 0;
        av = bar ? p.closureVoicingDb : 0;
      } else if (r < std::ceil(release + burst)) {
        af = p.burstDb;
        f.abruptFrication = r < release + 1;
        av = p.voiced && p.votMs <= 0 ? p.voicingDb : 0;
      } else if (p.phonemeClass == PhonemeClass::kAffricate) {
        af = p.fricationDb;
        av = p.voiced ? p.voicingDb : 0;
      } else if (r < release + p.votMs * ms) {
        ah = p.aspirationDb;
      } else if (p.voiced) {
        av = p.voicingDb;
      } else if (next && isSonorant(ph[next->phoneme].phonemeClass)) {
        av = ph[next->phoneme].voicingDb;
      }
      break;
    }
    case PhonemeClass::kSilence:
      break;
  }
  // Aspiration of a voiceless stop runs on into the next phoneme until its voice onset time.
  if (prev) {
    const PhonemeData& pp = ph[prev->phoneme];
    if (pp.phonemeClass == PhonemeClass::kStop && !pp.voiced && pp.votMs > 0) {
      const double pdur = double(prev->end - prev->start);
      const double burst = std::min(pp.burstMs * ms, 0.4 * pdur);
      const double release = double(prev->start) + std::min(pp.closureMs * ms, pdur - burst);
      if (double(t) < release + pp.votMs * ms) {
        av = 0;
        ah = std::max(ah, pp.aspirationDb);
        f.bandwidth[0] = std::max(f.bandwidth[0], 300.0);
      }
    }
  }
  if (av > 0 && voice_.breathinessDb > 0) ah = std::max(ah, av - voice_.breathinessDb);
  // Levels usually hold over many frames: each slot converts only a changed value.
  auto level = [this](int slot, double db) {
    LinCache& c = levels_[slot];
    if (c.db != db) {
      c.db = db;
      c.value = lin(db);
    }
    return c.value;
  };
  double avLin = level(0, av);
  double ahLin = level(1, ah) * kAspirationScale * aspirationGain_;
  // Voicing fades in after a silence and out before one, so edges do not click.
  const double ramp = std::min(kVoicingRampMs * ms, dur / 3);
  const bool silentBefore = !prev || ph[prev->phoneme].phonemeClass == PhonemeClass::kSilence;
  const bool silentAfter = !next || ph[next->phoneme].phonemeClass == PhonemeClass::kSilence;
  double fade = 1;
  if (ramp > 0 && silentBefore && r < ramp) fade = std::min(fade, r / ramp);
  if (ramp > 0 && silentAfter && dur - r < ramp) fade = std::min(fade, (dur - r) / ramp);
  f.av = avLin * fade;
  f.ah = ahLin * fade;
  f.af = level(2, af) * noiseGain_;
  const auto& par = parallelLin_[size_t(cur.phoneme)];
  f.ab = par[5];
  for (int k = 0; k < 5; ++k) f.par[k] = par[k];
  // Parallel resonators: the phoneme's own F2..F4, then the voice's F5 and a noise pole.
  for (int k = 0; k < 3; ++k) {
    f.parFreq[k] = f.formant[k + 1];
    f.parBw[k] = std::max(f.bandwidth[k + 1], 100.0);
  }
  f.parFreq[3] = voice_.f5;
  f.parBw[3] = voice_.b5;
  f.parFreq[4] = p.noisePole > 0 ? p.noisePole : voice_.f6;
  f.parBw[4] = p.noisePole > 0 ? p.noisePoleBw : voice_.b6;
  if (p.burstFollowsVowel && next && isSonorant(ph[next->phoneme].phonemeClass)) {
    const PhonemeData& pn = ph[next->phoneme];
    f.parFreq[1] = std::max(1100.0, pn.formants[1]);
    f.parFreq[2] = std::max(f.parFreq[1] + 300, pn.formants[2]);
  }
}

void Synthesizer::computeFrame(const Segment& cur, const Segment* prev, const Segment* next,
                               int64_t t, Frame& f) const {
  for (int j = 0; j < 4; ++j) f.formant[j] = formantValue(cur, prev, next, j, t);
  for (int j = 0; j < 3; ++j) f.bandwidth[j] = formantValue(cur, prev, next, j + 4, t);
  f.bandwidth[3] = 250;
  // Keep neighbouring formants apart, so two poles never merge into one.
  for (int j = 1; j < 4; ++j) f.formant[j] = std::max(f.formant[j], f.formant[j - 1] + 200);
  const double limit = fs_ * 0.45;
  for (int j = 0; j < 4; ++j) f.formant[j] = std::min(f.formant[j], limit - (3 - j) * 100);
  // Nasal pole and zero: equal (cancelling) outside nasals, blended over a few ms at edges.
  auto nasal = [&](const Segment& s, double& pole, double& zero) {
    const PhonemeData& p = voice_.phonemes[s.phoneme];
    pole = p.nasalPole > 0 ? p.nasalPole : 270;
    zero = p.nasalPole > 0 ? p.nasalZero : 270;
  };
  nasal(cur, f.nasalPole, f.nasalZero);
  // A nasal vowel's coupling may grow over its first part: the zero leaves the pole it cancels.
  const PhonemeData& pc = voice_.phonemes[cur.phoneme];
  if (pc.nasalRise > 0 && pc.nasalPole > 0 && cur.end > cur.start) {
    const double x = double(t - cur.start) / (pc.nasalRise * double(cur.end - cur.start));
    f.nasalZero = f.nasalPole + (f.nasalZero - f.nasalPole) * (0.3 + 0.7 * smooth(x));
  }
  const double blend = kNasalBlendMs * fs_ / 1000;
  // The place notch deepens from nothing (equal bandwidths: the pair is exact identity) over the
  // blend time at each edge.
  f.notchF = pc.notchF;
  if (pc.notchF > 0) {
    const double u = std::min({1.0, double(t - cur.start) / blend, double(cur.end - t) / blend});
    f.notchPoleBw = pc.notchPoleBw;
    f.notchZeroBw = pc.notchPoleBw + (pc.notchZeroBw - pc.notchPoleBw) * std::max(0.0, u);
  }
  const Segment* other = nullptr;
  double w = 0;
  if (prev && double(t - cur.start) < blend) {
    other = prev;
    w = 0.5 - 0.5 * double(t - cur.start) / blend;
  } else if (next && double(cur.end - t) < blend) {
    other = next;
    w = 0.5 - 0.5 * double(cur.end - t) / blend;
  }
  if (other) {
    double op, oz;
    nasal(*other, op, oz);
    f.nasalPole += (op - f.nasalPole) * w;
    f.nasalZero += (oz - f.nasalZero) * w;
  }
  sources(cur, prev, next, t, f);
}

// The sample loop is the engine's hot spot: on x86-64 it also comes as a clone for processors with
// FMA (chosen at load time), with fused multiply-adds allowed.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__)
#define KAVEL_HOT_LOOP \
  __attribute__((target_clones("default", "arch=x86-64-v3"), optimize("fp-contract=fast")))
#else
#define KAVEL_HOT_LOOP
#endif

KAVEL_HOT_LOOP void Synthesizer::renderChunk(size_t n, float* out) {
  const Segment& cur = queue_.front();
  const Segment* prev = prev_ ? &*prev_ : nullptr;
  // A silence sounds the same whatever follows it (it may be rendered before that is known): only
  // what came before shapes its ringing down.
  const bool silent = voice_.phonemes[cur.phoneme].phonemeClass == PhonemeClass::kSilence;
  const Segment* next = queue_.size() >= 2 && !cur.endsUtterance && !silent ? &queue_[1] : nullptr;
  Frame f;
  if (cursor_ == cur.start) queue_.front().anchorF0 = lastF0_;
  computeFrame(cur, prev, next, cursor_, f);
  f.f0a = contour_.at(cur, prev, next, cursor_);
  f.f0b = contour_.at(cur, prev, next, cursor_ + int64_t(n));
  lastF0_ = f.f0b;

  // Without any excitation for a while the filters have rung down: output plain zeros.
  const bool excited = f.av > 0 || f.ah > 0 || f.af > 0 || av_ > 0 || ah_ > 0 || af_ > 0;
  if (!excited && quietSamples_ >= int64_t(fs_ * kRingDownSeconds)) {
    uint32_t fs = floorSeed_;
    for (size_t i = 0; i < n; ++i) out[i] = float(floorAmp_ * floorNoise(fs));
    floorSeed_ = fs;
    return;
  }
  quietSamples_ = excited ? 0 : quietSamples_ + int64_t(n);
  if (!excited && quietSamples_ >= int64_t(fs_ * kRingDownSeconds)) clearFilters();
  // Coefficients only change when their frequency or bandwidth does, and the pole radius (an
  // exponential) only when the bandwidth does: a moving formant keeps its bandwidth.
  auto changed = [this](int slot, double frequency, double bandwidth) {
    double* key = coefficientKey_ + 2 * slot;
    if (key[0] == frequency && key[1] == bandwidth) return false;
    if (key[1] != bandwidth) radius_[slot] = poleRadius(bandwidth, fs_);
    key[0] = frequency;
    key[1] = bandwidth;
    return true;
  };
  for (int j = 0; j < 4; ++j) {
    if (changed(j, f.formant[j], f.bandwidth[j]))
      cascade_[j].setRadius(f.formant[j], radius_[j], fs_);
  }
  // Equal pole and zero cancel exactly, whatever their state: skip the pair then.
  const bool nasal = f.nasalPole != f.nasalZero;
  if (nasal) {
    if (changed(4, f.nasalPole, 100)) nasalPole_.setRadius(f.nasalPole, radius_[4], fs_);
    if (changed(5, f.nasalZero, 100)) nasalZero_.setRadius(f.nasalZero, radius_[5], fs_);
  } else {
    nasalPole_.clear();
    nasalZero_.clear();
  }
  const bool notch = f.notchF > 0;
  if (notch) {
    if (changed(11, f.notchF, f.notchPoleBw)) notchPole_.setRadius(f.notchF, radius_[11], fs_);
    if (changed(12, f.notchF, f.notchZeroBw)) notchZero_.setRadius(f.notchF, radius_[12], fs_);
  } else {
    notchPole_.clear();
    notchZero_.clear();
  }
  const bool frication = f.af > 0 || af_ > 0;
  if (frication) {
    for (int k = 0; k < 5; ++k) {
      if (changed(6 + k, f.parFreq[k], f.parBw[k])) {
        parallel_[k].setPeakNormalisedRadius(f.parFreq[k], radius_[6 + k], fs_);
      }
    }
  }
  if (f.abruptFrication) af_ = f.af;
  const double inv = 1.0 / double(n);
  const double dav = (f.av - av_) * inv, dah = (f.ah - ah_) * inv, daf = (f.af - af_) * inv;
  double dpar[5];
  for (int k = 0; k < 5; ++k) dpar[k] = (f.par[k] - parAmp_[k]) * inv;
  const double dab = (f.ab - ab_) * inv;
  const double oq = voice_.openQuotient;
  const double flutter = voice_.flutterPercent / 50;

  double av = av_, ah = ah_, af = af_, ab = ab_, amp[5];
  std::copy(parAmp_, parAmp_ + 5, amp);
  double pos = periodPos_, len = periodLen_, halfLen = 0.5 * periodLen_,
         openInv = openLen_ > 0 ? 1 / openLen_ : 0;
  double tilt = tiltState_, radPrev = radiationPrev_, dcIn = dcIn_, dcOut = dcOut_;
  double noiseState = noiseState_;
  uint32_t seed = noiseSeed_;
  double pulseAmp = pulseAmp_, pulseScale = 6.75 * pulseAmp_, highIn1 = highIn_[0],
         highIn2 = highIn_[1];
  const double floorAmp = floorInLoop_;
  const bool high = highAmp_ > 0 && (f.av > 0 || av_ > 0);
  const bool withFloor = floorAmp_ > 0 && (f.av == 0 || av_ == 0);
  const double rho = tiltRho_, gain = gain_;
  // Samples go through the stages a block at a time, one stage after the other: each stage's
  // state and coefficients then fit in registers, and its recurrence does not wait for the
  // stages before it.
  constexpr size_t kBlock = 128;
  double x[kBlock], e[kBlock], p[kBlock], h[kBlock], fl[kBlock];
  for (size_t i0 = 0; i0 < n; i0 += kBlock) {
    const size_t m = std::min(kBlock, n - i0);
    // The source: glottal pulse with tilt, aspiration, and the frication noise; the pulse kept
    // for the high band and the noise for the floor only where they are used.
    auto source = [&](auto withHigh, auto withFloor) __attribute__((always_inline)) {
      for (size_t k = 0; k < m; ++k) {
        const size_t i = i0 + k;
        if (pos >= len) {
          const double f0 = f.f0a + (f.f0b - f.f0a) * double(i) * inv;
          const double ft = flutterTime_ + double(i) / fs_;
          const double wobble = flutter * (f0 / 100) *
                                (sinTurns(12.7 * ft) + sinTurns(7.1 * ft) + sinTurns(4.7 * ft));
          double hz = std::clamp(f0 + wobble, 50.0, 400.0);
          if (jitter_ > 0 || shimmer_ > 0) {
            hz *= 1 + jitter_ * floorNoise(seed);
            pulseAmp = 1 + shimmer_ * floorNoise(seed);
          }
          pos -= len;
          if (pos < 0 || pos > 1) pos = 0;
          len = fs_ / hz;
          halfLen = 0.5 * len;
          openInv = 1 / (oq * len);
          pulseScale = 6.75 * pulseAmp;
        }
        const double phase = pos * openInv;
        const double glottal = phase < 1 ? pulseScale * phase * phase * (1 - phase) : 0;
        pos += 1;
        tilt = (1 - rho) * glottal + rho * tilt;
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        // Two 16-bit uniform values in -1..1, summed (the integer sum and the power-of-two scale
        // are exact) and halved, then -6 dB/oct, undone by the radiation.
        noiseState =
            double(int32_t((seed & 0xFFFF) + (seed >> 16)) - 65536) / 65536.0 + 0.75 * noiseState;
        // Noise is weaker in the closed half of each period when the folds vibrate.
        const double nz = (av > 0 && pos > halfLen) ? 0.5 * noiseState : noiseState;
        const double pulse = av * tilt;
        x[k] = pulse + ah * nz;
        if constexpr (decltype(withHigh)::value) h[k] = pulse;
        // The floor takes the same noise, outside the filters.
        if constexpr (decltype(withFloor)::value) fl[k] = noiseState;
        e[k] = af * nz;
        af += daf;
        av += dav;
        ah += dah;
      }
    };
    if (high) {
      withFloor ? source(std::true_type{}, std::true_type{})
                : source(std::true_type{}, std::false_type{});
    } else {
      withFloor ? source(std::false_type{}, std::true_type{})
                : source(std::false_type{}, std::false_type{});
    }
    // The parallel branch first, into its own buffer: the bypass, then the resonators with
    // alternating signs; a resonator whose level stays 0 over the chunk adds nothing and is not
    // run.
    if (frication) {
      for (size_t k = 0; k < m; ++k) {
        p[k] = -ab * e[k];
        ab += dab;
      }
      for (int j = 0; j < 5; ++j) {
        if (amp[j] == 0 && dpar[j] == 0) continue;
        Resonator r = parallel_[j];
        double level = amp[j];
        const double step = dpar[j], sign = j % 2 ? -1.0 : 1.0;
        for (size_t k = 0; k < m; ++k) {
          p[k] += sign * (level * r.step(e[k]));
          level += step;
        }
        parallel_[j] = r;
        amp[j] = level;
      }
    }
    // The nasal pair and F1..F3 in one pass; F4..F6, the parallel branch, radiation, the DC
    // blocker and the gain in another.
    auto first = [&](auto withNasal, auto withNotch) __attribute__((always_inline)) {
      AntiResonator zero = nasalZero_, notchZero = notchZero_;
      Resonator pole = nasalPole_, notchPole = notchPole_, r0 = cascade_[0], r1 = cascade_[1],
                r2 = cascade_[2];
      for (size_t k = 0; k < m; ++k) {
        double v = x[k];
        if constexpr (decltype(withNasal)::value) v = zero.step(pole.step(v));
        if constexpr (decltype(withNotch)::value) v = notchPole.step(notchZero.step(v));
        x[k] = r2.step(r1.step(r0.step(v)));
      }
      nasalPole_ = pole;
      nasalZero_ = zero;
      notchPole_ = notchPole;
      notchZero_ = notchZero;
      cascade_[0] = r0;
      cascade_[1] = r1;
      cascade_[2] = r2;
    };
    // F4..F6, the frication, radiation, the DC blocker, the gain. The high band enters F6: the
    // twice-differenced pulse, flat where the pulse falls, comes out as a band at F6 and above.
    auto second = [&](auto withFrication, auto withHigh, auto withFloor)
        __attribute__((always_inline)) {
      Resonator r3 = cascade_[3], r4 = cascade_[4], r5 = cascade_[5];
      const double highAmp = highAmp_;
      for (size_t k = 0; k < m; ++k) {
        double v = r4.step(r3.step(x[k]));
        if constexpr (decltype(withHigh)::value) {
          v -= highAmp * (h[k] - 2 * highIn1 + highIn2);
          highIn2 = highIn1;
          highIn1 = h[k];
        }
        v = r5.step(v);
        if constexpr (decltype(withFloor)::value) v += floorAmp * fl[k];
        if constexpr (decltype(withFrication)::value) v += p[k];
        const double radiated = v - radPrev;
        radPrev = v;
        dcOut = radiated - dcIn + 0.995 * dcOut;
        dcIn = radiated;
        out[i0 + k] = float(dcOut * gain);
      }
      cascade_[3] = r3;
      cascade_[4] = r4;
      cascade_[5] = r5;
    };
    if (notch) {
      first(std::true_type{}, std::true_type{});
    } else if (nasal) {
      first(std::true_type{}, std::false_type{});
    } else {
      first(std::false_type{}, std::false_type{});
    }
    // Voiced chunks cover the floor: it is left out there.
    using T = std::true_type;
    using F = std::false_type;
    if (frication) {
      if (high) {
        withFloor ? second(T{}, T{}, T{}) : second(T{}, T{}, F{});
      } else {
        withFloor ? second(T{}, F{}, T{}) : second(T{}, F{}, F{});
      }
    } else if (high) {
      withFloor ? second(F{}, T{}, T{}) : second(F{}, T{}, F{});
    } else {
      withFloor ? second(F{}, F{}, T{}) : second(F{}, F{}, F{});
    }
  }
  noiseState_ = noiseState;
  noiseSeed_ = seed;
  pulseAmp_ = pulseAmp;
  highIn_[0] = high ? highIn1 : 0;
  highIn_[1] = high ? highIn2 : 0;
  periodPos_ = pos;
  periodLen_ = len;
  openLen_ = openInv > 0 ? 1 / openInv : 0;
  tiltState_ = tilt;
  radiationPrev_ = radPrev;
  dcIn_ = dcIn;
  dcOut_ = dcOut;
  av_ = f.av;
  ah_ = f.ah;
  af_ = f.af;
  ab_ = f.ab;
  std::copy(f.par, f.par + 5, parAmp_);
  flutterTime_ += double(n) / fs_;
  if (flutterTime_ > 1000) flutterTime_ -= 1000;
}

}  // namespace voice
