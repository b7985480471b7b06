#include "diphone_synthesizer.h"

#include <algorithm>
#include <cmath>

namespace voice {
namespace {

constexpr double kMinF0 = 50, kMaxF0 = 400;
constexpr int kWindowSteps = 1024;

// Raised cosine from 0 to 1 over kWindowSteps steps.
const float* fadeTable() {
  static const auto table = [] {
    std::vector<float> t(kWindowSteps + 1);
    for (int i = 0; i <= kWindowSteps; ++i)
      t[size_t(i)] = float(0.5 - 0.5 * std::cos(M_PI * i / kWindowSteps));
    return t;
  }();
  return table.data();
}

// Index of the mark of `unit` nearest to sample `position`.
uint32_t nearestMark(const DiphoneUnit& unit, int64_t position) {
  const DiphoneMarkRecord* begin = unit.marks;
  const DiphoneMarkRecord* end = unit.marks + unit.markCount;
  const DiphoneMarkRecord* it = std::lower_bound(
      begin, end, position,
      [](const DiphoneMarkRecord& m, int64_t p) { return int64_t(m.position) < p; });
  if (it == end) return unit.markCount - 1;
  if (it != begin && position - int64_t((it - 1)->position) < int64_t(it->position) - position)
    --it;
  return uint32_t(it - begin);
}

}  // namespace

DiphoneSynthesizer::DiphoneSynthesizer(const VoiceData& voice,
                                       std::shared_ptr<const DiphoneDatabase> database)
    : voice_(voice),
      database_(std::move(database)),
      fs_(voice.rate),
      joinSpan_(std::llround(voice.joinSmoothingMs * voice.rate / 1000)),
      scale_(float(std::pow(10.0, voice.gainDb / 20) / 32768.0)),
      contour_(voice, voice.rate) {}

std::unique_ptr<DiphoneSynthesizer> DiphoneSynthesizer::create(
    const VoiceData& voice, std::shared_ptr<const DiphoneDatabase> database, std::string& error) {
  if (!database || database->rate() != voice.rate) {
    error = "the diphone database's rate differs from the voice's rate";
    return nullptr;
  }
  std::unique_ptr<DiphoneSynthesizer> s(new DiphoneSynthesizer(voice, std::move(database)));
  if (!s->prepare(error)) return nullptr;
  s->reset();
  return s;
}

bool DiphoneSynthesizer::prepare(std::string& error) {
  const DiphoneDatabase& db = *database_;
  for (const PhonemeData& p : voice_.phonemes) {
    const int phone = db.findPhone(p.unit);
    if (phone < 0) {
      error = "phoneme '" + p.symbol + "': the database has no phone '" + p.unit + "'";
      return false;
    }
    phoneOf_.push_back(phone);
  }
  silencePhone_ = phoneOf_[size_t(voice_.silenceIndex)];
  if (!db.find(silencePhone_, silencePhone_)) {
    error = "the database has no unit from silence '" + db.phoneName(size_t(silencePhone_)) +
            "' to itself";
    return false;
  }
  const int phones = int(db.phoneCount());
  fallbackRight_.assign(size_t(phones), Half());
  fallbackLeft_.assign(size_t(phones), Half());
  for (int x = 0; x < phones; ++x) {
    const DiphoneUnit* right = db.find(x, silencePhone_);
    const DiphoneUnit* left = db.find(silencePhone_, x);
    for (int y = 0; y < phones && (!right || !left); ++y) {
      if (!right) right = db.find(x, y);
      if (!left) left = db.find(y, x);
    }
    if (right) fallbackRight_[size_t(x)] = {right, 0, right->boundarySample()};
    if (left) fallbackLeft_[size_t(x)] = {left, left->boundarySample(), left->sampleCount};
  }
  // Units recorded inside consonant clusters ("s_-_t": s before t in one onset, named by the
  // phones "s_" and "_t") replace the plain unit between the two consonants.
  for (size_t i = 0; i < phoneOf_.size() && voice_.clusterUnits; ++i) {
    for (size_t j = 0; j < phoneOf_.size(); ++j) {
      const int a = db.findPhone(voice_.phonemes[i].unit + "_");
      const int b = db.findPhone("_" + voice_.phonemes[j].unit);
      if (a < 0 || b < 0) continue;
      if (const DiphoneUnit* u = db.find(a, b))
        replacedUnits_[phoneOf_[i] * kPairKey + phoneOf_[j]] = u;
    }
  }
  // A voice's own replacements, after the cluster units, so that they have the last word.
  for (const UnitReplacement& r : voice_.unitReplacements) {
    const std::string* phones[] = {&r.left, &r.right, &r.byLeft, &r.byRight};
    int index[4];
    for (int k = 0; k < 4; ++k) {
      index[k] = db.findPhone(*phones[k]);
      if (index[k] < 0) {
        error = "replace_unit: the database has no phone '" + *phones[k] + "'";
        return false;
      }
    }
    const DiphoneUnit* u = db.find(index[2], index[3]);
    if (!u) {
      error = "replace_unit: the database has no unit " + r.byLeft + "-" + r.byRight;
      return false;
    }
    replacedUnits_[index[0] * kPairKey + index[1]] = u;
  }
  for (size_t i = 0; i < phoneOf_.size(); ++i) {
    const int x = phoneOf_[i];
    if (!fallbackRight_[size_t(x)].unit || !fallbackLeft_[size_t(x)].unit) {
      error = "phoneme '" + voice_.phonemes[i].symbol + "': the database has no unit " +
              (fallbackRight_[size_t(x)].unit ? "ending" : "starting") + " with '" +
              db.phoneName(size_t(x)) + "'";
      return false;
    }
  }
  return true;
}

DiphoneSynthesizer::Pairing DiphoneSynthesizer::pairing(int leftPhone, int rightPhone) const {
  const auto replaced = replacedUnits_.find(leftPhone * kPairKey + rightPhone);
  if (const DiphoneUnit* u = replaced != replacedUnits_.end()
                                 ? replaced->second
                                 : database_->find(leftPhone, rightPhone)) {
    const uint32_t c = u->boundarySample();
    return {{u, 0, c}, {u, c, u->sampleCount}};
  }
  return {fallbackRight_[size_t(leftPhone)], fallbackLeft_[size_t(rightPhone)]};
}

bool DiphoneSynthesizer::keepsRelease(const ContourSegment& s) const {
  const PhonemeClass c = voice_.phonemes[size_t(s.phoneme)].phonemeClass;
  return c == PhonemeClass::kStop || c == PhonemeClass::kAffricate;
}

bool DiphoneSynthesizer::isSilence(const ContourSegment& s) const {
  return voice_.phonemes[size_t(s.phoneme)].phonemeClass == PhonemeClass::kSilence;
}

void DiphoneSynthesizer::reset() {
  contour_.reset();
  queue_.clear();
  prev_.reset();
  queuedPoints_ = 0;
  newUtterance_ = true;
  endedWithEmptyQueue_ = false;
  cumulativeMs_ = 0;
  cursor_ = 0;
  lastF0_ = 0;
  anchorAfterSilence_ = false;
  planned_ = false;
  haveGrains_ = false;
}

void DiphoneSynthesizer::push(int phoneme, double durationMs,
                              const std::vector<PitchPoint>& pitch) {
  ContourSegment s;
  s.phoneme = phoneme;
  s.start = std::llround(cumulativeMs_ * fs_ / 1000);
  cumulativeMs_ += durationMs;
  s.end = std::llround(cumulativeMs_ * fs_ / 1000);
  contour_.stamp(s, pitch, newUtterance_);
  newUtterance_ = false;
  queuedPoints_ += s.points.size();
  queue_.push_back(std::move(s));
}

void DiphoneSynthesizer::endUtterance() {
  if (queue_.empty()) {
    endedWithEmptyQueue_ = true;
    prev_.reset();
    anchorAfterSilence_ = false;
    lastF0_ = 0;
    haveGrains_ = false;
  } else {
    queue_.back().endsUtterance = true;
  }
  newUtterance_ = true;
  contour_.endUtterance();
}

bool DiphoneSynthesizer::ready() const {
  const ContourSegment& s = queue_.front();
  return s.endsUtterance || queue_.size() >= 2 || isSilence(s);
}

void DiphoneSynthesizer::popFront() {
  ContourSegment s = std::move(queue_.front());
  queue_.pop_front();
  queuedPoints_ -= s.points.size();
  planned_ = false;
  if (s.endsUtterance) {
    prev_.reset();
    anchorAfterSilence_ = false;
    lastF0_ = 0;
    haveGrains_ = false;  // the next utterance starts its marks afresh
  } else if (s.end > s.start) {
    anchorAfterSilence_ = isSilence(s);
    prev_ = std::move(s);
  }
}

// Which halves the front phoneme plays, and where marks past its end read from.
void DiphoneSynthesizer::planFront() {
  const ContourSegment& cur = queue_.front();
  const ContourSegment* next = queue_.size() >= 2 && !cur.endsUtterance ? &queue_[1] : nullptr;
  const int phone = phoneOf_[size_t(cur.phoneme)];
  const int before = prev_ && !isSilence(*prev_) ? phoneOf_[size_t(prev_->phoneme)] : silencePhone_;
  left_ = pairing(before, isSilence(cur) ? silencePhone_ : phone).secondLeft;
  const int64_t half = (cur.end - cur.start) - (cur.end - cur.start) / 2;
  if (isSilence(cur)) {
    // A silence ends in the recording's own pause, whatever follows, so that it is rendered
    // the same before the next phoneme is known.
    right_ = pairing(silencePhone_, silencePhone_).firstRight;
    lookaheadContinues_ = true;
  } else {
    const Pairing p = pairing(phone, next ? phoneOf_[size_t(next->phoneme)] : silencePhone_);
    right_ = p.firstRight;
    lookahead_ = p.secondLeft;
    lookaheadContinues_ = !next || isSilence(*next);
    lookaheadLength_ = next && !lookaheadContinues_ ? (next->end - next->start) / 2 : half;
  }
  // The two halves share the phoneme's duration as they share it in the recording.
  const int64_t duration = cur.end - cur.start;
  const int64_t l1 = int64_t(left_.to) - left_.from, l2 = int64_t(right_.to) - right_.from;
  firstHalf_ = l1 + l2 > 0 ? duration * l1 / (l1 + l2) : duration / 2;
  releaseKept_ = keepsRelease(cur);
  lookaheadKept_ = next && !lookaheadContinues_ && keepsRelease(*next);
  releaseSqueezed_ = false;
  if (releaseKept_) {
    // A stop's or affricate's release (burst, aspiration, frication) is where its place and
    // voicing are heard: it plays at the recording's pace, and the closure before it takes what
    // the duration adds or removes. The release half gets its recorded length when the phoneme
    // has room for it beside a quarter of closure; a shorter phoneme squeezes it into the rest,
    // as any other half is, so that neither its burst nor its end at the next sound is cut.
    const int64_t room = std::max<int64_t>(duration - std::min(l1, duration / 4), 0);
    releaseSqueezed_ = l2 > room;
    firstHalf_ = duration - std::min(l2, room);
  }
  if (lookaheadContinues_) {
    lookahead_ = {right_.unit, right_.to, right_.unit->sampleCount};
    lookaheadLength_ = std::max<int64_t>(half, 1);
  }
  planned_ = true;
}

// The grain for a synthesis mark at output time `time`, which lies at or after the front
// phoneme's start.
DiphoneSynthesizer::Grain DiphoneSynthesizer::grainAt(int64_t time) const {
  const ContourSegment& cur = queue_.front();
  const int64_t firstHalf = firstHalf_, middle = cur.start + firstHalf;
  auto map = [](const Half& h, int64_t offset, int64_t length) {
    const int64_t span = int64_t(h.to) - int64_t(h.from);
    const int64_t at = length > 0 ? h.from + offset * span / length : h.from;
    return std::clamp<int64_t>(at, 0, int64_t(h.unit->sampleCount) - 1);
  };
  // At the recording's pace: from the half's start (a closure's onset) or back from its end (a
  // release), holding the half's edge where the output is longer; an empty half (a unit whose
  // boundary is its first sample) reads its one edge.
  auto last = [](const Half& h) { return std::max<int64_t>(h.from, int64_t(h.to) - 1); };
  auto fromStart = [&](const Half& h, int64_t offset) {
    return std::clamp<int64_t>(int64_t(h.from) + offset, h.from, last(h));
  };
  auto fromEnd = [&](const Half& h, int64_t remaining) {
    return std::clamp<int64_t>(int64_t(h.to) - remaining, h.from, last(h));
  };
  Grain g;
  g.time = time;
  if (time < middle) {
    g.unit = left_.unit;
    g.source =
        releaseKept_ ? fromStart(left_, time - cur.start) : map(left_, time - cur.start, firstHalf);
  } else if (time < cur.end) {
    g.unit = right_.unit;
    g.source = releaseKept_ && !releaseSqueezed_ ? fromEnd(right_, cur.end - time)
                                                 : map(right_, time - middle, cur.end - middle);
  } else {
    g.unit = lookahead_.unit;
    g.source = lookaheadKept_ ? fromStart(lookahead_, time - cur.end)
                              : map(lookahead_, time - cur.end, lookaheadLength_);
  }
  g.source = std::clamp<int64_t>(g.source, 0, int64_t(g.unit->sampleCount) - 1);
  const DiphoneUnit& u = *g.unit;
  const uint32_t m = nearestMark(u, g.source);
  g.source = u.marks[m].position;
  // The recording's own spacing where it is noise (and always in a silence); the contour's
  // period where it is voiced.
  int64_t spacing = m + 1 < u.markCount ? int64_t(u.marks[m + 1].position) - g.source
                    : m > 0             ? g.source - int64_t(u.marks[m - 1].position)
                                        : int64_t(fs_ / 100);
  if (u.marks[m].voiced && !isSilence(cur)) {
    const ContourSegment* next = queue_.size() >= 2 && !cur.endsUtterance ? &queue_[1] : nullptr;
    const ContourSegment* prev = prev_ ? &*prev_ : nullptr;
    const double f0 = contour_.at(cur, prev, next, std::min(time, cur.end));
    spacing = std::llround(fs_ / f0);
  }
  g.period = int32_t(std::clamp<int64_t>(spacing, int64_t(fs_ / kMaxF0), int64_t(fs_ / kMinF0)));
  // A silence's last grain ends where the silence does, so that the phoneme after it starts with
  // a grain of its own (render) rather than with one more period of the pause.
  if (isSilence(cur) && time < cur.end)
    g.period = int32_t(std::min<int64_t>(g.period, cur.end - time));
  blendAtJoin(g, middle);
  return g;
}

// Near the join in a phoneme's middle, where one unit ends and the next begins, a voiced grain
// mixes in the other unit's period at its edge, up to half and half at the join itself: the two
// recordings' spectra meet gradually instead of at one period's cross-fade.
void DiphoneSynthesizer::blendAtJoin(Grain& g, int64_t middle) const {
  const ContourSegment& cur = queue_.front();
  if (joinSpan_ <= 0 || isSilence(cur) || g.time >= cur.end || left_.unit == right_.unit) return;
  const bool before = g.time < middle;
  const int64_t span = std::min(joinSpan_, before ? middle - cur.start : cur.end - middle);
  const int64_t distance = before ? middle - g.time : g.time - middle;
  if (span <= 0 || distance >= span) return;
  const DiphoneUnit& self = *g.unit;
  const uint32_t selfMark = nearestMark(self, g.source);
  if (!self.marks[selfMark].voiced) return;
  // The partner's period is taken one period inside its edge, so that it has samples on both
  // sides of its mark.
  const DiphoneUnit& other = before ? *right_.unit : *left_.unit;
  const int64_t edge = before ? int64_t(right_.from) + g.period : int64_t(left_.to) - g.period;
  const uint32_t m = nearestMark(other, edge);
  if (!other.marks[m].voiced) return;
  g.partner = &other;
  g.partnerSource = other.marks[m].position;
  g.mix = float(0.5 * (1.0 - double(distance) / double(span)));
}

void DiphoneSynthesizer::renderSpan(int64_t from, int64_t to, float* out) {
  const float* fade = fadeTable();
  int64_t t = from;
  while (t < to) {
    while (g1_.time <= t) {
      g0_ = g1_;
      g1_ = grainAt(g0_.time + g0_.period);
    }
    const int64_t stop = std::min(to, g1_.time);
    const int64_t length = g1_.time - g0_.time;
    // The fade position in 16.16 fixed point: exact enough for a 1024-step table.
    const uint64_t step = (uint64_t(kWindowSteps) << 16) / uint64_t(length);
    const int16_t* a = g0_.unit->samples;
    const int16_t* b = g1_.unit->samples;
    const int64_t aSize = g0_.unit->sampleCount, bSize = g1_.unit->sampleCount;
    const int64_t aOffset = g0_.source - g0_.time, bOffset = g1_.source - g1_.time;
    if (!g0_.partner && !g1_.partner) {
      for (; t < stop; ++t) {
        const int64_t ia = aOffset + t, ib = bOffset + t;
        const float w = fade[(uint64_t(t - g0_.time) * step) >> 16];
        const float sa = ia < aSize ? float(a[ia]) : 0.0f;
        const float sb = ib >= 0 && ib < bSize ? float(b[ib]) : 0.0f;
        *out++ = (sa + w * (sb - sa)) * scale_;
      }
      continue;
    }
    // A grain blended at a join reads its partner's period with the same offset from the mark.
    auto at = [](const Grain& g, int64_t offset) {
      auto read = [offset](const DiphoneUnit* u, int64_t mark) {
        const int64_t i = mark + offset;
        return i >= 0 && i < int64_t(u->sampleCount) ? float(u->samples[i]) : 0.0f;
      };
      const float own = read(g.unit, g.source);
      return g.partner ? own + g.mix * (read(g.partner, g.partnerSource) - own) : own;
    };
    for (; t < stop; ++t) {
      const float w = fade[(uint64_t(t - g0_.time) * step) >> 16];
      const float sa = at(g0_, t - g0_.time), sb = at(g1_, t - g1_.time);
      *out++ = (sa + w * (sb - sa)) * scale_;
    }
  }
}

size_t DiphoneSynthesizer::render(float* out, size_t max, bool* utteranceEnded) {
  *utteranceEnded = false;
  size_t done = 0;
  while (done < max) {
    if (queue_.empty()) {
      if (endedWithEmptyQueue_) {
        endedWithEmptyQueue_ = false;
        *utteranceEnded = true;
      }
      break;
    }
    if (!ready()) break;
    ContourSegment& cur = queue_.front();
    if (anchorAfterSilence_ && prev_) {
      // A silence may have been rendered before the phoneme after it was known; the contour at
      // its end, where the next phoneme's F0 starts, is taken again now that it is, so that it
      // never depends on how reads and writes interleaved.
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
    if (!planned_) {
      if (cursor_ == cur.start) cur.anchorF0 = lastF0_;
      planFront();
      // A mark chosen while the previous phoneme played keeps its grain: the samples already
      // out fade toward it.
      if (!haveGrains_) {
        g1_ = grainAt(cursor_);
        g0_ = g1_;
        haveGrains_ = true;
      } else if (g1_.time == cursor_ && prev_ && isSilence(*prev_)) {
        // The mark where a silence's last grain ends is this phoneme's first: everything before
        // it is out, so it plays this phoneme instead of the pause the silence looked ahead to.
        g1_ = grainAt(cursor_);
      }
    }
    const int64_t n = std::min<int64_t>(int64_t(max - done), cur.end - cursor_);
    renderSpan(cursor_, cursor_ + n, out + done);
    cursor_ += n;
    done += size_t(n);
    const ContourSegment* next = queue_.size() >= 2 && !cur.endsUtterance ? &queue_[1] : nullptr;
    lastF0_ = contour_.at(cur, prev_ ? &*prev_ : nullptr, next, cursor_);
  }
  return done;
}

}  // namespace voice
