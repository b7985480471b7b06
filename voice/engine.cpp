/*
 * Carries phoneme text to audio: write() gathers bytes into lines, takeLine() and queuePhoneme()
 * turn those into pushes on the synthesizer, and read() has produce() pull float blocks back out.
 * Where the output rate differs from the voice's, a block passes through the resampler before
 * emit() appends it as 16-bit samples to output_. Writing makes no render call, so text waits in
 * the synthesizer's queue until a read asks for samples. output_ and outputHead_ hold what has
 * been made but not yet read. fromText() has to parse the voice and build the symbol table before
 * a synthesizer exists to push to.
 */
#include "engine.h"

#include <soxr.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include "diphone_synthesizer.h"
#include "mbrola.h"
#include "phoneme_line.h"
#include "synthesizer.h"
#include "system.h"

namespace voice {
namespace {

// Samples asked of the synthesizer in one render call. produce() works in whole blocks, so it can
// make more than was wanted; the surplus stays in output_ for the next read.
constexpr size_t kRenderBlock = 1024;

// libsoxr is loaded the first time a voice is asked for another output rate: speaking at the
// voice's own rate, the usual case, then never maps it (nor the thread library it pulls in).
struct Soxr {
  // decltype takes the signatures from the soxr header without referring to the functions
  // themselves, so they bring in no link-time dependency on the library.
  decltype(&soxr_create) create = nullptr;
  decltype(&soxr_process) process = nullptr;
  decltype(&soxr_clear) clear = nullptr;
  decltype(&soxr_delete) destroy = nullptr;
  decltype(&soxr_io_spec) ioSpec = nullptr;
  decltype(&soxr_quality_spec) qualitySpec = nullptr;
  std::string error;  // why it could not be loaded; empty when loaded
};

// Loads the library on the first call and returns the same table from then on. A failed load is
// remembered too and not tried again. Callers test `create` before making a resampler; the other
// entries are called only once a resampler exists, which implies that the load succeeded.
const Soxr& soxr() {
  static const Soxr api = [] {
    Soxr s;
    std::string why;
    void* h = os::loadLibrary(os::kSoxrLibrary, why);
    if (!h) {
      s.error = std::string(os::kSoxrLibrary) + " cannot be loaded (" + why + "); " +
                os::kSoxrInstallHint;
      return s;
    }
    // Casts the symbol to the type of the pointer it fills, so a single lambda serves all six
    // signatures. False means that the symbol is missing.
    auto get = [h](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(os::findSymbol(h, name));
      return fn != nullptr;
    };
    if (!get(s.create, "soxr_create") || !get(s.process, "soxr_process") ||
        !get(s.clear, "soxr_clear") || !get(s.destroy, "soxr_delete") ||
        !get(s.ioSpec, "soxr_io_spec") || !get(s.qualitySpec, "soxr_quality_spec")) {
      s.error = std::string(os::kSoxrLibrary) + " lacks an entry this library needs; " +
                os::kSoxrInstallHint;
      // A partly filled table must not look usable: `create` is the one entry setRate() tests, so
      // clearing it marks the whole load as failed.
      s.create = nullptr;
    }
    return s;
  }();
  return api;
}
constexpr size_t kQuoteBytes = 80;

// Makes a piece of input fit for an error message: at most 80 bytes, with "..." if more followed,
// and control characters turned into spaces so that the message stays on one line. The cast to
// unsigned keeps bytes from 0x80 up, as in UTF-8 text, from counting as control characters.
std::string quoted(std::string_view line) {
  std::string s(line.substr(0, kQuoteBytes));
  if (!s.empty() && s.back() == '\r') s.pop_back();
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < ' ') c = ' ';
  }
  return "\"" + s + (line.size() > kQuoteBytes ? "...\"" : "\"");
}

std::vector<std::string> splitWords(const char* text) {
  std::vector<std::string> out;
  std::string word;
  for (const char* p = text; *p; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
      if (!word.empty()) out.push_back(std::move(word));
      // The string was moved from, which leaves its content unspecified; clearing it gives the
      // next word an empty start.
      word.clear();
    } else {
      word += *p;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Mu-law: after the bias is added, the highest set bit gives the exponent and the four bits below
// it the mantissa; the byte is then inverted. For 1000, 1000 + 132 = 1132 has bit 10 highest, so
// the exponent is 3 and the mantissa (1132 >> 6) & 15 = 1, and ~0x31 gives 0xCE.
uint8_t toMuLaw(int16_t sample) {
  constexpr int kBias = 0x84, kClip = 32635;
  int s = sample;
  const int sign = s < 0 ? 0x80 : 0;
  if (s < 0) s = -s;
  // Clipping comes before the bias: 32635 + 132 = 32767 still fits in 15 bits, where the search
  // from mask 0x4000 finds its top bit.
  s = std::min(s, kClip) + kBias;
  int exponent = 7;
  for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  const int mantissa = (s >> (exponent + 3)) & 0x0F;
  return uint8_t(~(sign | (exponent << 4) | mantissa));
}

// A-law: no bias, and the sign bit is set for samples of 0 and up. For 1000 the highest set bit is
// bit 9, so the exponent is 2 and the mantissa (1000 >> 5) & 15 = 15; 0xAF ^ 0x55 gives 0xFA.
uint8_t toALaw(int16_t sample) {
  int s = sample;
  int sign = 0x80;
  if (s < 0) {
    sign = 0;
    // One's complement magnitude: -1 becomes 0 and -32768 becomes 32767, so the full negative
    // range fits in 15 bits.
    s = -s - 1;
  }
  s = std::min(s, 32767);
  int exponent = 7;
  for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  // Below 256 the exponent is 0 and the step stays 16, the same as for exponent 1; hence the shift
  // of 4 in both cases instead of 3 here.
  const int mantissa = exponent == 0 ? (s >> 4) & 0x0F : (s >> (exponent + 3)) & 0x0F;
  return uint8_t((sign | (exponent << 4) | mantissa) ^ 0x55);
}

}  // namespace

Engine::~Engine() {
  if (resampler_) soxr().destroy(resampler_);
}

// Reads the file into memory and leaves the rest to fromText(), with the path as origin so that a
// diphone database can be found beside it.
std::unique_ptr<Engine> Engine::open(const std::string& path, const char* renames,
                                     const char* clones, ErrorState& error) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    error.set(MBR_ERROR_FILE_NOT_FOUND, "cannot open voice file " + path);
    return nullptr;
  }
  std::string text;
  char block[8192];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
    text.append(block, got);
    // Bounds the memory a huge file can take. The text handed on is then over the limit by at most
    // one block.
    if (text.size() > kMaxVoiceFileBytes) break;
  }
  // The error flag belongs to the stream, so it has to be read before fclose(). Without it a read
  // error would pass for the end of the file.
  const bool failed = std::ferror(file);
  std::fclose(file);
  if (failed) {
    error.set(MBR_ERROR_FILE_NOT_FOUND, "cannot read voice file " + path);
    return nullptr;
  }
  return fromText(text, path, renames, clones, error);
}

// Builds the engine in dependency order: voice, symbol table, synthesizer. Any failure returns
// null with `error` set, and the half-built engine is dropped with it. The voice is parsed
// straight into the engine's own member because the diphone synthesizer keeps a reference to it,
// which must stay valid as long as the synthesizer lives.
std::unique_ptr<Engine> Engine::fromText(std::string_view text, const std::string& origin,
                                         const char* renames, const char* clones,
                                         ErrorState& error) {
  std::unique_ptr<Engine> engine(new Engine());
  std::string what;
  if (!parseVoice(text, engine->voice_, what)) {
    error.set(MBR_ERROR_NOT_A_VOICE, origin + " is not a valid voice file: " + what);
    return nullptr;
  }
  if (!engine->applyMappings(renames, clones, error)) return nullptr;
  if (engine->voice_.method == SynthesisMethod::kDiphone) {
    if (!engine->openDiphones(origin, error)) return nullptr;
  } else {
    engine->synth_ = std::make_unique<Synthesizer>(engine->voice_);
  }
  // Output starts at the voice's own rate with no resampler, the state that setRate() compares
  // against.
  engine->outputRate_ = engine->voice_.rate;
  return engine;
}

// The database lies beside the voice file; it is mapped, so processes share its samples.
bool Engine::openDiphones(const std::string& origin, ErrorState& error) {
  const size_t slash = os::lastSeparator(origin);
  // An origin without a separator means the current folder. For "/a.voice" the separator is at 0
  // and the folder is empty, which still gives "/" plus the database name below.
  const std::string folder = slash == std::string::npos ? "." : origin.substr(0, slash);
  const std::string path = folder + "/" + voice_.database;
  auto database = std::make_shared<DiphoneDatabase>();
  std::string what;
  bool notFound = false;
  if (!database->open(path, what, notFound)) {
    if (notFound) {
      error.set(MBR_ERROR_FILE_NOT_FOUND,
                "voice " + voice_.name + " needs its diphone database " + path +
                    ", which is missing: it is made at build time from a Debian diphone package "
                    "(see the voice's README); install it (scripts/install-deps) and rebuild");
    } else {
      error.set(MBR_ERROR_NOT_A_VOICE, what + "; rebuild it");
    }
    return false;
  }
  // The synthesizer shares ownership of the database, and the members are set only after it has
  // accepted the voice, so a failure leaves both untouched.
  auto synth = DiphoneSynthesizer::create(voice_, database, what);
  if (!synth) {
    error.set(MBR_ERROR_NOT_A_VOICE,
              "voice " + voice_.name + " does not fit " + path + ": " + what);
    return false;
  }
  database_ = std::move(database);
  synth_ = std::move(synth);
  return true;
}

// Builds the table from symbol to phoneme indices. Aliases are entered after the voice's phonemes
// and win over one of the same name. Renames are applied before clones, so a clone list must use
// the new names. Pairs take effect in order: "a b b c" as a rename list ends with the phoneme a
// known as c.
bool Engine::applyMappings(const char* renames, const char* clones, ErrorState& error) {
  for (size_t i = 0; i < voice_.phonemes.size(); ++i)
    symbols_[voice_.phonemes[i].symbol] = {int(i)};
  for (const Alias& a : voice_.aliases) symbols_[a.symbol] = a.sequence;
  for (int pass = 0; pass < 2; ++pass) {
    const char* list = pass == 0 ? renames : clones;
    if (!list) continue;
    const char* what = pass == 0 ? "rename" : "clone";
    auto words = splitWords(list);
    if (words.size() % 2 != 0) {
      error.set(MBR_ERROR_BAD_RENAME, std::string(what) + " list needs pairs \"old new\"; '" +
                                          words.back() + "' has no partner");
      return false;
    }
    for (size_t i = 0; i < words.size(); i += 2) {
      auto it = symbols_.find(words[i]);
      if (it == symbols_.end()) {
        error.set(MBR_ERROR_BAD_RENAME,
                  std::string(what) + " of '" + words[i] + "': the voice has no such phoneme");
        return false;
      }
      // Copied before the erase, which would destroy the sequence `it` points to. A new name that
      // already exists loses its former meaning.
      std::vector<int> target = it->second;
      if (pass == 0) symbols_.erase(it);
      symbols_[words[i + 1]] = std::move(target);
    }
  }
  return true;
}

// Accepts text in arbitrary pieces; an unfinished line waits in partialLine_ for the next call. A
// bad line doesn't stop the rest, so a negative result, the code of the last failure, does not
// mean that the text was refused. Nor does 0: the text has been taken, and the caller is being
// advised to read samples before writing more.
int Engine::write(std::string_view text, ErrorState& error) {
  int result = 0;
  for (char c : text) {
    // The remainder of an overlong line is skipped up to its newline, which still counts, so later
    // messages keep the right line number.
    if (discardingLine_) {
      if (c == '\n') {
        discardingLine_ = false;
        ++lineNumber_;
      }
      continue;
    }
    if (c == '\n') {
      ++lineNumber_;
      const int r = takeLine(partialLine_, error);
      if (r < 0) result = r;
      partialLine_.clear();
      continue;
    }
    // Tested before the byte is added, so a line of exactly MBR_MAX_LINE_BYTES followed by a
    // newline is accepted. The count is raised only at the newline, hence the + 1 in the message.
    if (partialLine_.size() >= MBR_MAX_LINE_BYTES) {
      error.set(MBR_ERROR_LINE_TOO_LONG, "line " + std::to_string(lineNumber_ + 1) +
                                             ": longer than " + std::to_string(MBR_MAX_LINE_BYTES) +
                                             " bytes, dropped: " + quoted(partialLine_));
      result = MBR_ERROR_LINE_TOO_LONG;
      partialLine_.clear();
      discardingLine_ = true;
      continue;
    }
    partialLine_ += c;
  }
  if (result < 0) return result;
  if (synth_->queued() >= kDrainAdvisedPhonemes) return 0;
  return int(std::min<size_t>(text.size(), INT_MAX));
}

// Expects lineNumber_ to count this line already. A flush line ends the utterance but, unlike
// flush(), lets the line numbers run on.
int Engine::takeLine(std::string_view line, ErrorState& error) {
  PhonemeLine parsed = parsePhonemeLine(line);
  switch (parsed.kind) {
    case PhonemeLine::Kind::kEmpty:
      return 0;
    case PhonemeLine::Kind::kFlush:
      synth_->endUtterance();
      return 0;
    case PhonemeLine::Kind::kError:
      error.set(MBR_ERROR_SYNTAX, "line " + std::to_string(lineNumber_) + ": " + parsed.error +
                                      ", line skipped: " + quoted(line));
      return MBR_ERROR_SYNTAX;
    case PhonemeLine::Kind::kPhoneme:
      break;
  }
  return queuePhoneme(parsed.symbol, parsed.durationMs, parsed.pitch, line, error);
}

int Engine::queuePhoneme(const std::string& symbol, double durationMs,
                         const std::vector<PitchPoint>& pitch, std::string_view lineText,
                         ErrorState& error) {
  // Checked before the symbol is looked up, so with a full queue an unknown phoneme is dropped
  // too, not turned into silence.
  if (synth_->queued() >= kMaxQueuedPhonemes ||
      synth_->pitchPoints() + pitch.size() > kMaxQueuedPitchPoints) {
    error.set(MBR_ERROR_QUEUE_FULL, "line " + std::to_string(lineNumber_) + ": dropped, " +
                                        std::to_string(kMaxQueuedPhonemes) +
                                        " phonemes (or 1048576 pitch points) wait unread; read "
                                        "samples before writing more");
    return MBR_ERROR_QUEUE_FULL;
  }
  auto it = symbols_.find(symbol);
  if (it == symbols_.end()) {
    // Rendered as silence so that the timing (and any lip-sync following it) stays right.
    synth_->push(voice_.silenceIndex, durationMs, pitch);
    // With noError_ set the silence still stands in for the phoneme; just the report is left out.
    if (noError_) return 0;
    error.set(MBR_ERROR_UNKNOWN_PHONEME,
              "line " + std::to_string(lineNumber_) + ": unknown phoneme '" + symbol.substr(0, 64) +
                  "' in " + quoted(lineText) + ", rendered as " +
                  std::to_string(std::lround(durationMs)) + " ms of silence");
    return MBR_ERROR_UNKNOWN_PHONEME;
  }
  const std::vector<int>& sequence = it->second;
  const double parts = double(sequence.size());
  // An alias's phonemes share the duration equally, and each pitch point goes to the part it falls
  // in, rescaled to that part. With two parts, a point at 75% gives x = 1.5 for the first and 0.5
  // for the second, so it lands at 50% of the second. A point at 50% belongs to the start of the
  // second part, not to the end of the first.
  for (size_t k = 0; k < sequence.size(); ++k) {
    std::vector<PitchPoint> own;
    for (const PitchPoint& p : pitch) {
      // The last part also takes x = 1, or a point at 100% would belong to no part; the small
      // margin absorbs rounding, and min() brings the result back to 100.
      const double x = p.positionPercent / 100 * parts - double(k);
      if ((x >= 0 && x < 1) || (k + 1 == sequence.size() && x >= 1 && x <= 1.0001))
        own.push_back({std::min(100.0, x * 100), p.frequencyHz});
    }
    synth_->push(sequence[k], durationMs / parts, own);
  }
  return 0;
}

// The way in for phonemes that don't come as text. Failures are reported through `error` alone,
// since the result of queuePhoneme() is not passed on.
void Engine::pushPhone(const std::string& symbol, double durationMs,
                       const std::vector<PitchPoint>& pitch, ErrorState& error) {
  if (symbol == "#") {
    synth_->endUtterance();
    return;
  }
  std::vector<PitchPoint> sorted = pitch;
  // queuePhoneme() hands points on in the order it gets them, so they are sorted here; the stable
  // sort keeps points at the same position in the caller's order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const PitchPoint& a, const PitchPoint& b) {
    return a.positionPercent < b.positionPercent;
  });
  queuePhoneme(symbol, durationMs, sorted, symbol, error);
}

// Ends the utterance and starts line numbers again. A last line without a newline is still taken,
// unless it is the tail of an overlong one. The result is 1 even if that line fails; its failure
// shows in `error`.
int Engine::flush(ErrorState& error) {
  if (!partialLine_.empty() && !discardingLine_) {
    ++lineNumber_;
    takeLine(partialLine_, error);
  }
  partialLine_.clear();
  discardingLine_ = false;
  synth_->endUtterance();
  lineNumber_ = 0;
  return 1;
}

// Drops queued phonemes, the partial line and unread samples. The output rate, volume and symbol
// table stay as they are; the resampler is kept but cleared, so that sound from before the reset
// cannot run into what follows.
void Engine::reset() {
  synth_->reset();
  partialLine_.clear();
  discardingLine_ = false;
  lineNumber_ = 0;
  output_.clear();
  outputHead_ = 0;
  if (resampler_) soxr().clear(resampler_);
}

// The conversion loop also comes as a clone for x86-64 processors with AVX2 and FMA (chosen at load
// time), where the compiler vectorises it. The scale-and-round path below the soft limit holds
// nothing to fuse and gives the same samples in both clones; in the bending path for loud peaks
// the compiler (which contracts by default in C++) fuses 0.8 + 0.2 * tanh(...) into one multiply-
// add on the FMA clone, which can move such a sample by one step against the default clone.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__)
#define KAVEL_VECTOR_LOOP __attribute__((target_clones("default", "arch=x86-64-v3")))
#else
#define KAVEL_VECTOR_LOOP
#endif

// Appends n samples, scaled by the volume, to output_. The first loop converts the block and notes
// whether a sample exceeds 0.8; if so, the second loop writes the whole block again.
KAVEL_VECTOR_LOOP void Engine::emit(const float* samples, size_t n) {
  const double volume = volume_;
  const size_t base = output_.size();
  output_.resize(base + n);
  int16_t* out = output_.data() + base;
  // Below the soft limit the conversion is a scale and a rounding, which the compiler
  // vectorises; a block with a loud peak takes the bending path, the same samples either way.
  int loud = 0;
  for (size_t i = 0; i < n; ++i) {
    const double y = double(samples[i]) * volume;
    // Gathered with a bitwise or instead of a branch, which keeps the loop simple enough to
    // vectorise.
    loud |= std::fabs(y) > 0.8;
    const double scaled = y * 32767.0;
    out[i] = int16_t(int32_t(scaled + std::copysign(0.5, scaled)));  // half away from 0
  }
  if (!loud) {
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    double y = double(samples[i]) * volume;
    const double magnitude = std::fabs(y);
    // Loud peaks bend softly toward full scale instead of wrapping or clipping hard.
    if (magnitude > 0.8) y = std::copysign(0.8 + 0.2 * std::tanh((magnitude - 0.8) / 0.2), y);
    const double scaled = std::clamp(y * 32767.0, -32768.0, 32767.0);
    out[i] = int16_t(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
  }
}

// Renders until `wanted` samples lie unread or the synthesizer has nothing to give. The end of an
// utterance doesn't stop it, so one read can run on into the next utterance. False means that the
// resampler failed; samples emitted before that remain in output_.
bool Engine::produce(size_t wanted, ErrorState& error) {
  scratch_.resize(kRenderBlock);
  while (output_.size() - outputHead_ < wanted) {
    bool ended = false;
    const size_t n = synth_->render(scratch_.data(), scratch_.size(), &ended);
    // An empty block that ends an utterance must go on: the resampler may still hold that
    // utterance's tail.
    if (n == 0 && !ended) break;
    if (!resampler_) {
      emit(scratch_.data(), n);
      continue;
    }
    // Room for what the block becomes at the new rate, plus a margin: 1024 samples from 16000 to
    // 48000 Hz need 3072 + 64. The minimum of 256 leaves the draining loop a workable buffer after
    // an empty block. If output does not fit, the loop calls again for the rest.
    const size_t room = size_t(double(n) * outputRate_ / voice_.rate) + 64;
    resampled_.resize(std::max<size_t>(room, 256));
    size_t consumed = 0;
    do {
      size_t done = 0, made = 0;
      soxr_error_t e = soxr().process(resampler_, scratch_.data() + consumed, n - consumed, &done,
                                      resampled_.data(), resampled_.size(), &made);
      if (e) {
        error.set(MBR_ERROR_RESAMPLER, std::string("resampler failed: ") + e);
        return false;
      }
      consumed += done;
      emit(resampled_.data(), made);
      // With no input taken and no output made, another call would change nothing; without this
      // the loop could run for ever.
      if (done == 0 && made == 0) break;
    } while (consumed < n);
    if (ended) {
      // The utterance is over: let the resampler give out what it holds, then start afresh.
      for (;;) {
        size_t made = 0;
        soxr().process(resampler_, nullptr, 0, nullptr, resampled_.data(), resampled_.size(),
                       &made);
        if (made == 0) break;
        emit(resampled_.data(), made);
      }
      // The null input above declared the signal finished; the resampler has to be cleared before
      // it can take the next utterance.
      soxr().clear(resampler_);
    }
  }
  return true;
}

// Returns the number of samples, not bytes; MBR_AUDIO_LIN16 needs two bytes of buffer for each. It
// can be fewer than `count`, because of the cap or because the queue has run dry, and 0 if nothing
// is there.
int Engine::read(void* buffer, int count, int audioType, ErrorState& error) {
  if (!buffer || count < 0 || audioType < 0 || audioType > 3) {
    error.set(MBR_ERROR_BAD_ARGUMENT,
              "readtype_MBR needs a buffer, a count of 0 or more and an audio type 0 to 3");
    return MBR_ERROR_BAD_ARGUMENT;
  }
  const size_t wanted = std::min(size_t(count), kMaxReadSamples);
  if (!produce(wanted, error)) return MBR_ERROR_RESAMPLER;
  const size_t n = std::min(wanted, output_.size() - outputHead_);
  const int16_t* src = output_.data() + outputHead_;
  switch (audioType) {
    case MBR_AUDIO_LIN16:
      std::copy(src, src + n, static_cast<int16_t*>(buffer));
      break;
    case MBR_AUDIO_LIN8:
      // Unsigned 8-bit with silence at 128: -32768 gives 0 and 32767 gives 255.
      for (size_t i = 0; i < n; ++i)
        static_cast<uint8_t*>(buffer)[i] = uint8_t((src[i] >> 8) + 128);
      break;
    case MBR_AUDIO_ULAW:
      for (size_t i = 0; i < n; ++i) static_cast<uint8_t*>(buffer)[i] = toMuLaw(src[i]);
      break;
    case MBR_AUDIO_ALAW:
      for (size_t i = 0; i < n; ++i) static_cast<uint8_t*>(buffer)[i] = toALaw(src[i]);
      break;
  }
  outputHead_ += n;
  // Read samples are dropped cheaply when nothing is left unread. Otherwise the front is cut off
  // only after more than 65536 samples, so that small reads don't move the remaining ones each
  // time.
  if (outputHead_ == output_.size()) {
    output_.clear();
    outputHead_ = 0;
  } else if (outputHead_ > (1u << 16)) {
    output_.erase(output_.begin(), output_.begin() + long(outputHead_));
    outputHead_ = 0;
  }
  return int(n);
}

// Changes the rate for samples rendered from now on; those already in output_ keep the old one. If
// no resampler can be had, the engine falls back to the voice's own rate and still works, with
// false as the result.
bool Engine::setRate(int rate, ErrorState& error) {
  if (rate < 8000 || rate > 96000) {
    error.set(MBR_ERROR_BAD_ARGUMENT,
              "setFreq_MBR: " + std::to_string(rate) + " Hz is outside 8000..96000 Hz");
    return false;
  }
  if (rate == outputRate_) return true;
  if (resampler_) {
    // What the old resampler holds still belongs to the old rate.
    resampled_.resize(4096);
    for (;;) {
      size_t made = 0;
      soxr().process(resampler_, nullptr, 0, nullptr, resampled_.data(), resampled_.size(), &made);
      if (made == 0) break;
      emit(resampled_.data(), made);
    }
    soxr().destroy(resampler_);
    // Null means pass-through in produce(), so the failure returns below, and a return to the
    // voice's rate, leave a consistent state.
    resampler_ = nullptr;
  }
  if (rate != voice_.rate) {
    if (!soxr().create) {
      outputRate_ = voice_.rate;
      error.set(MBR_ERROR_RESAMPLER,
                "cannot resample to " + std::to_string(rate) + " Hz: " + soxr().error);
      return false;
    }
    soxr_error_t e = nullptr;
    // Float in and out, so that volume, soft limit and rounding are applied once, in emit(), after
    // resampling.
    const soxr_io_spec_t io = soxr().ioSpec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr().qualitySpec(SOXR_HQ, 0);
    resampler_ = soxr().create(voice_.rate, rate, 1, &e, &io, &quality, nullptr);
    if (!resampler_ || e) {
      if (resampler_) soxr().destroy(resampler_);
      resampler_ = nullptr;
      outputRate_ = voice_.rate;
      error.set(MBR_ERROR_RESAMPLER, std::string("cannot resample to ") + std::to_string(rate) +
                                         " Hz: " + (e ? e : "unknown error"));
      return false;
    }
  }
  outputRate_ = rate;
  return true;
}

// Index 4 lists the symbols of the voice itself, separated by spaces; renames, clones and aliases
// don't show in it. An unknown index gives an empty string.
std::string Engine::info(int index) const {
  switch (index) {
    case 0:
      return voice_.name;
    case 1:
      return voice_.language;
    case 2:
      return voice_.gender;
    case 3:
      return std::to_string(voice_.rate);
    case 4: {
      std::string s;
      for (const PhonemeData& p : voice_.phonemes) s += (s.empty() ? "" : " ") + p.symbol;
      return s;
    }
    case 5:
      return voice_.description;
    default:
      return "";
  }
}

}  // namespace voice
