// Acoustics measured from the library's output only: durations, F0, formants (LPC), fricative
// spectra, stop closure and burst, voicing periodicity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <numeric>

#include "mbrola_binding.h"

namespace voicetest {
namespace {

constexpr double kFs = 16000;

std::vector<double> slice(const std::vector<int16_t>& s, double fromMs, double lengthMs) {
  const size_t a = size_t(fromMs * kFs / 1000), n = size_t(lengthMs * kFs / 1000);
  std::vector<double> out;
  for (size_t i = a; i < a + n && i < s.size(); ++i) out.push_back(s[i] / 32768.0);
  return out;
}

double rms(const std::vector<double>& x) {
  double e = 0;
  for (double v : x) e += v * v;
  return x.empty() ? 0 : std::sqrt(e / double(x.size()));
}

// Formant frequencies from an LPC envelope (autocorrelation method, order 18), peaks in Hz.
std::vector<double> lpcPeaks(std::vector<double> x) {
  for (size_t i = x.size() - 1; i > 0; --i) x[i] -= 0.97 * x[i - 1];
  for (size_t i = 0; i < x.size(); ++i)
    x[i] *= 0.54 - 0.46 * std::cos(2 * M_PI * double(i) / double(x.size() - 1));
  constexpr int p = 18;
  std::vector<double> r(p + 1, 0), a(p + 1, 0), tmp(p + 1);
  for (int k = 0; k <= p; ++k)
    for (size_t i = size_t(k); i < x.size(); ++i) r[k] += x[i] * x[i - size_t(k)];
  r[0] *= 1 + 1e-9;
  a[0] = 1;
  double err = r[0];
  for (int i = 1; i <= p; ++i) {
    double acc = r[i];
    for (int j = 1; j < i; ++j) acc += a[j] * r[i - j];
    const double k = -acc / err;
    tmp = a;
    for (int j = 1; j < i; ++j) a[j] = tmp[j] + k * tmp[i - j];
    a[i] = k;
    err *= 1 - k * k;
  }
  std::vector<double> env;
  for (double f = 0; f <= 5000; f += 5) {
    std::complex<double> sum = 0;
    for (int k = 0; k <= p; ++k) sum += a[k] * std::polar(1.0, -2 * M_PI * f * k / kFs);
    env.push_back(-std::log(std::abs(sum)));
  }
  std::vector<double> peaks;
  for (size_t i = 1; i + 1 < env.size(); ++i) {
    if (env[i] > env[i - 1] && env[i] >= env[i + 1] && i * 5 >= 150) peaks.push_back(double(i) * 5);
  }
  return peaks;
}

// Highest normalised autocorrelation over lags of 60 to 400 Hz, and the lag in samples.
double periodicity(const std::vector<double>& x, double* lagOut = nullptr) {
  double best = 0;
  int bestLag = 0;
  const int n = int(x.size());
  std::vector<double> c(size_t(kFs / 60) + 2, 0);
  for (int lag = int(kFs / 400); lag <= int(kFs / 60) && lag < n / 2; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (int i = 0; i + lag < n; ++i) {
      xy += x[i] * x[i + lag];
      xx += x[i] * x[i];
      yy += x[i + lag] * x[i + lag];
    }
    c[size_t(lag)] = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    if (c[size_t(lag)] > best) {
      best = c[size_t(lag)];
      bestLag = lag;
    }
  }
  if (lagOut) {
    double lag = bestLag;
    if (bestLag > int(kFs / 400) && bestLag < int(kFs / 60)) {
      const double l = c[size_t(bestLag - 1)], m = c[size_t(bestLag)], r = c[size_t(bestLag + 1)];
      const double d = l - 2 * m + r;
      if (d < 0) lag += 0.5 * (l - r) / d;
    }
    *lagOut = lag;
  }
  return best;
}

double centroidHz(const std::vector<double>& x) {
  const size_t n = std::min<size_t>(512, x.size());
  double num = 0, den = 0;
  for (size_t start = 0; start + n <= x.size(); start += n) {
    for (size_t k = 1; k < n / 2; ++k) {
      std::complex<double> sum = 0;
      for (size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n - 1));
        sum += x[start + i] * w * std::polar(1.0, -2 * M_PI * double(k * i) / double(n));
      }
      const double power = std::norm(sum), f = double(k) * kFs / double(n);
      num += f * power;
      den += power;
    }
  }
  return den > 0 ? num / den : 0;
}

class AcousticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m = Mbrola::get();
    ASSERT_NE(m, nullptr);
    std::string name = "fr3";
    ASSERT_EQ(m->init(name.data()), 0) << m->errorText();
  }
  void TearDown() override {
    if (m) m->close();
  }
  const Mbrola* m = nullptr;
};

TEST_F(AcousticTest, LengthIsTheSumOfTheDurationsToTheSample) {
  const std::string text =
      "_ 33.3\nb 71.07\no~ 90 50 130\nZ 62.5\nu 101.01 0 120 100 110\nR 88.88\nJ 77.7\n"
      "p 90\nt 45.45\nk 90\ns 12.34\na 5.55\n_ 90\n";
  const double totalMs =
      33.3 + 71.07 + 90 + 62.5 + 101.01 + 88.88 + 77.7 + 90 + 45.45 + 90 + 12.34 + 5.55 + 90;
  EXPECT_EQ(double(m->speak(text).size()), std::round(totalMs * 16));
}

TEST_F(AcousticTest, HeldVowelFollowsItsPitchPoint) {
  for (double hz : {90.0, 120.0, 200.0}) {
    SCOPED_TRACE(hz);
    const std::string f = std::to_string(int(hz));
    const auto s = m->speak("_ 50\na 500 0 " + f + " 100 " + f + "\n_ 50\n");
    double lag = 0;
    EXPECT_GT(periodicity(slice(s, 250, 100), &lag), 0.8);
    EXPECT_NEAR(kFs / lag, hz, 0.03 * hz);
  }
}

TEST_F(AcousticTest, DefaultIntonationIsNotFlat) {
  // A file as Kavel writes it: fixed durations, no pitch points.
  const auto s = m->speak("a 90\nl 90\na 90\nl 90\na 300\n_ 90\n");
  double early = 0, late = 0;
  periodicity(slice(s, 200, 50), &early);
  periodicity(slice(s, 600, 40), &late);
  EXPECT_GT(kFs / early - kFs / late, 15) << kFs / early << " Hz then " << kFs / late << " Hz";
}

TEST_F(AcousticTest, SteadyVowelsHaveTheirFormants) {
  struct Vowel {
    const char* symbol;
    double f1, f2;
  };
  // Targets of the French vowel table.
  const Vowel vowels[] = {{"i", 250, 2250}, {"e", 420, 2050}, {"E", 590, 1770}, {"a", 750, 1450},
                          {"O", 520, 900},  {"o", 360, 770},  {"u", 290, 750},  {"y", 250, 1750},
                          {"2", 350, 1350}, {"9", 500, 1330}, {"@", 440, 1450}};
  for (const Vowel& v : vowels) {
    SCOPED_TRACE(v.symbol);
    const auto s = m->speak(std::string("_ 50\n") + v.symbol + " 400 0 100 100 100\n_ 50\n");
    std::vector<double> f1s, f2s;
    for (double at = 170; at < 380; at += 40) {
      const auto peaks = lpcPeaks(slice(s, at, 32));
      ASSERT_GE(peaks.size(), 2u);
      f1s.push_back(peaks[0]);
      f2s.push_back(peaks[1]);
    }
    std::sort(f1s.begin(), f1s.end());
    std::sort(f2s.begin(), f2s.end());
    EXPECT_NEAR(f1s[f1s.size() / 2], v.f1, 0.12 * v.f1);
    EXPECT_NEAR(f2s[f2s.size() / 2], v.f2, 0.12 * v.f2);
  }
}

TEST_F(AcousticTest, SHasItsNoiseFarAboveSh) {
  const auto s = m->speak("_ 50\ns 300\n_ 50\n");
  const auto sh = m->speak("_ 50\nS 300\n_ 50\n");
  const double cs = centroidHz(slice(s, 120, 160)), csh = centroidHz(slice(sh, 120, 160));
  EXPECT_GT(cs, csh + 1500) << "s " << cs << " Hz, S " << csh << " Hz";
  EXPECT_GT(cs, 4500);
  EXPECT_LT(csh, 4000);
}

TEST_F(AcousticTest, StopHasAClosureThenABurst) {
  // t starts at 250 ms; its closure lasts about 65 ms.
  const auto s = m->speak("_ 50\na 200\nt 120\na 200\n_ 50\n");
  const double vowel = rms(slice(s, 100, 100));
  std::vector<double> frames;
  for (double at = 250; at < 370; at += 2.5) frames.push_back(rms(slice(s, at, 2.5)));
  size_t quiet = 0, burstAt = 0;
  for (size_t i = 0; i < frames.size() && burstAt == 0; ++i) {
    if (frames[i] < vowel / 100) {
      ++quiet;
    } else if (quiet >= 16 && frames[i] > 30 * frames[i - 1]) {
      burstAt = i;
    } else {
      quiet = 0;
    }
  }
  ASSERT_GT(burstAt, 0u) << "no silent closure of 40 ms followed by an abrupt burst";
  const double burstMs = 250 + 2.5 * double(burstAt);
  EXPECT_NEAR(burstMs, 315, 10);
  EXPECT_GT(centroidHz(slice(s, burstMs, 10)), 2500);
}

TEST_F(AcousticTest, VoicedFramesArePeriodicAndVoicelessOnesAreNot) {
  const auto s = m->speak("_ 50\na 300\ns 300\nv 300\nf 300\n_ 50\n");
  struct Part {
    const char* what;
    double atMs;
    bool voiced;
  };
  const Part parts[] = {{"a", 150, true}, {"s", 450, false}, {"v", 750, true}, {"f", 1050, false}};
  for (const Part& p : parts) {
    SCOPED_TRACE(p.what);
    for (double at = p.atMs; at < p.atMs + 150; at += 50) {
      const double r = periodicity(slice(s, at, 40));
      if (p.voiced) {
        EXPECT_GT(r, 0.7) << "at " << at << " ms";
      } else {
        EXPECT_LT(r, 0.4) << "at " << at << " ms";
      }
    }
  }
}

// Share of the power at or above `hz` (DFT frames of up to 256 samples, Hann window).
double shareAbove(const std::vector<double>& x, double hz) {
  const size_t n = std::min<size_t>(256, x.size());
  double above = 0, all = 0;
  for (size_t start = 0; start + n <= x.size(); start += n / 2) {
    for (size_t k = 1; k < n / 2; ++k) {
      std::complex<double> sum = 0;
      for (size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n - 1));
        sum += x[start + i] * w * std::polar(1.0, -2 * M_PI * double(k * i) / double(n));
      }
      const double power = std::norm(sum);
      all += power;
      if (double(k) * kFs / double(n) >= hz) above += power;
    }
  }
  return all > 0 ? above / all : 0;
}

// The start (ms) of the first 1 ms frame after `fromMs` that is 5 times louder than each of the
// 3 frames before it: a stop's release.
double releaseMs(const std::vector<int16_t>& s, double fromMs) {
  std::vector<double> frames;
  for (double at = fromMs; at < fromMs + 200; at += 1) frames.push_back(rms(slice(s, at, 1)));
  for (size_t i = 3; i < frames.size(); ++i) {
    const double before = std::max({frames[i - 1], frames[i - 2], frames[i - 3], 1e-6});
    if (frames[i] > 5 * before) return fromMs + double(i);
  }
  return -1;
}

// A stop between vowels: [a] 150 ms, the stop from 200 ms, then the vowel.
std::vector<int16_t> stopBefore(const Mbrola* m, const std::string& stop, const std::string& v) {
  return m->speak("_ 50\na 150\n" + stop + " 110\n" + v + " 250\n_ 50\n");
}

TEST_F(AcousticTest, BurstSpectraFollowThePlaceOfTheStop) {
  struct Burst {
    const char *stop, *vowel;
    double centroid;
  };
  std::vector<Burst> bursts;
  for (const char* v : {"a", "i", "u"}) {
    for (const char* c : {"p", "t", "k"}) {
      SCOPED_TRACE(std::string(c) + v);
      const auto s = stopBefore(m, c, v);
      const double at = releaseMs(s, 230);
      ASSERT_GT(at, 0) << "no release found";
      const auto burst = slice(s, at, 6);  // the shortest burst, the labial one, lasts 5 ms
      bursts.push_back({c, v, centroidHz(burst)});
      // Dental bursts rise to their strongest part above 4 kHz.
      if (std::string(c) == "t") {
        EXPECT_GT(shareAbove(burst, 4000), 0.5);
      }
    }
  }
  // Per vowel: p, t, k. Labial bursts are the lowest, whatever the vowel.
  for (size_t i = 0; i < bursts.size(); i += 3) {
    SCOPED_TRACE(bursts[i].vowel);
    EXPECT_LT(bursts[i].centroid, bursts[i + 1].centroid - 1000);
    EXPECT_LT(bursts[i].centroid, bursts[i + 2].centroid);
  }
  // Velar bursts sit at the next vowel's F2/F3: higher before [i] than before [u].
  EXPECT_GT(bursts[5].centroid, bursts[8].centroid + 300);
}

TEST_F(AcousticTest, VoicelessStopsAreShortLagAndVoicedOnesPrevoiced) {
  const double vowel = rms(slice(stopBefore(m, "p", "a"), 100, 40));
  // Voice onset time, French: short lag (up to about 40 ms) for p t k, voicing through the
  // closure (a lead of 40 ms or more) for b d g.
  for (const char* c : {"p", "t", "k"}) {
    SCOPED_TRACE(c);
    const auto s = stopBefore(m, c, "a");
    const double at = releaseMs(s, 230);
    ASSERT_GT(at, 0);
    EXPECT_LT(periodicity(slice(s, at - 30, 25)), 0.4) << "voicing in the closure";
    double onset = -1;
    for (double t = at; t < at + 80 && onset < 0; t += 1) {
      if (periodicity(slice(s, t, 20)) > 0.6) onset = t;
    }
    ASSERT_GT(onset, 0) << "no voicing after the release";
    // The window reports voicing once most of it is voiced, so its middle is taken as the
    // onset; a voicing that grows in over a few ms is seen up to about 10 ms late.
    EXPECT_GE(onset + 10 - at, 5);
    EXPECT_LE(onset + 10 - at, 50);
  }
  for (const char* c : {"b", "d", "g"}) {
    SCOPED_TRACE(c);
    // The stop starts at 200 ms, its closure lasts at least 55 ms.
    const auto s = stopBefore(m, c, "a");
    // A voice bar: periodic, far weaker than the vowel, yet well above the noise floor.
    const auto bar = slice(s, 215, 30);
    EXPECT_GT(periodicity(bar), 0.7);
    EXPECT_LT(rms(bar), vowel / 5);
    EXPECT_GT(rms(bar), vowel / 300);
  }
}

TEST_F(AcousticTest, FricationAndVowelsReachAbove4kHz) {
  struct Case {
    const char* symbol;
    double minShare, maxShare;  // of the power above 4 kHz
  };
  // [s]: most of its power; vowels: some, 15 to 45 dB below the whole.
  const Case cases[] = {{"s", 0.6, 1.0},    {"a", 3e-5, 0.03}, {"i", 3e-5, 0.03},
                        {"u", 3e-5, 0.03}, {"f", 0.2, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    const auto s = m->speak(std::string("_ 50\n") + c.symbol + " 300\n_ 50\n");
    const double share = shareAbove(slice(s, 120, 160), 4000);
    EXPECT_GE(share, c.minShare);
    EXPECT_LE(share, c.maxShare);
  }
}

TEST_F(AcousticTest, NasalAntiresonanceIsLowerForMThanForN) {
  // The deepest valley of the harmonic envelope of a held murmur between 700 and 2200 Hz, where
  // Fujimura (1962) found the antiformants of [m] (750-1250 Hz) and [n] (1450-2200 Hz).
  auto valleyHz = [this](const char* nasal) {
    const auto s =
        m->speak(std::string("_ 50\na 100\n") + nasal + " 300 0 100 100 100\na 100\n_ 50\n");
    const auto x = slice(s, 180, 200);
    const size_t n = 1024;
    std::vector<double> power(n / 2, 0);
    for (size_t start = 0; start + n <= x.size(); start += n / 4) {
      for (size_t k = 1; k < n / 2; ++k) {
        std::complex<double> sum = 0;
        for (size_t i = 0; i < n; ++i) {
          const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n - 1));
          sum += x[start + i] * w * std::polar(1.0, -2 * M_PI * double(k * i) / double(n));
        }
        power[k] += std::norm(sum);
      }
    }
    // F0 is 100 Hz: the strongest bin within 50 Hz of each harmonic is the envelope; the valley
    // is the harmonic furthest below the mean of the harmonics 300 Hz on either side.
    auto envelope = [&](double h) {
      double peak = 1e-30;
      for (size_t k = size_t((h - 50) * n / kFs); k <= size_t((h + 50) * n / kFs); ++k) {
        peak = std::max(peak, power[k]);
      }
      return std::log(peak);
    };
    double best = 1e300, at = 0;
    for (double h = 700; h <= 2200; h += 100) {
      const double depth = envelope(h) - 0.5 * (envelope(h - 300) + envelope(h + 300));
      if (depth < best) {
        best = depth;
        at = h;
      }
    }
    return at;
  };
  const double mHz = valleyHz("m"), nHz = valleyHz("n");
  EXPECT_LT(mHz, nHz - 400) << "m " << mHz << " Hz, n " << nHz << " Hz";
  EXPECT_NEAR(mHz, 1000, 300);
  EXPECT_NEAR(nHz, 1800, 300);
}

TEST_F(AcousticTest, SilencesAndClosuresAreQuietButNeverDigitalSilence) {
  const std::string text = "_ 200\na 150\np 110\na 150\n_ 300\n";
  const auto s = m->speak(text);
  size_t run = 0, longest = 0;
  for (int16_t v : s) {
    run = v == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LT(longest, 16u) << "a run of exact zeros of " << longest << " samples";
  for (double at : {20.0, 700.0, 390.0}) {  // the silences, then the closure of [p]
    SCOPED_TRACE(at);
    const double level = rms(slice(s, at, 20));
    EXPECT_GT(level, 0);
    EXPECT_LT(level, 0.005);
  }
  // The noise, like every other random part, comes from a seed each utterance restarts, and
  // reset_MBR restarts too.
  EXPECT_EQ(m->speak(text), s);
  m->put("a 90\nt 90\n");
  m->reset();
  EXPECT_EQ(m->speak(text), s);
}

}  // namespace
}  // namespace voicetest

namespace voicetest {
namespace {

// The mechanisms a US English voice needs, on a small voice written for this test.
constexpr const char* kMechanismVoice = R"(
[voice]
name = mechanisms
rate = 16000
[phoneme A]
class = vowel
voiced = 1
formants = 768 1333 2522 3687
bandwidths = 130 70 160
[phoneme AI]
class = vowel
voiced = 1
formants = 660 1200 2550 3300
bandwidths = 100 70 200
formants_end = 400 1880 2500
[phoneme p_h]
class = stop
formants = 400 1100 2150 3300
bandwidths = 300 150 220
parallel = 0 0 0 0 0 63
closure = 60
burst = 5
vot = 58
aspiration = 60
locus = 720 0.45
[phoneme 4]
class = stop
voiced = 1
formants = 250 1600 2600 3300
bandwidths = 60 100 170
closure = 20
burst = 0
vot = 0
closure_voicing = 50
[phoneme tS]
class = affricate
formants = 300 1840 2750 3300
bandwidths = 200 100 300
parallel = 0 66 57 57 55 0
closure = 50
burst = 15
[phoneme h]
class = aspirate
inherit_formants = 1
[phoneme _]
class = silence
)";

class MechanismTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m = Mbrola::get();
    ASSERT_NE(m, nullptr);
    path = ::testing::TempDir() + "/mechanisms.voice";
    std::ofstream(path) << kMechanismVoice;
    ASSERT_EQ(m->init(path.data()), 0) << m->errorText();
  }
  void TearDown() override {
    if (m) m->close();
    std::remove(path.c_str());
  }
  const Mbrola* m = nullptr;
  std::string path;
};

TEST_F(MechanismTest, DiphthongGlidesFromOnsetToOffset) {
  const auto s = m->speak("_ 50\nAI 300 0 100 100 100\n_ 50\n");
  const auto onset = lpcPeaks(slice(s, 70, 32)), offset = lpcPeaks(slice(s, 300, 32));
  ASSERT_GE(onset.size(), 2u);
  ASSERT_GE(offset.size(), 2u);
  EXPECT_NEAR(onset[1], 1200, 150);
  EXPECT_NEAR(offset[1], 1880, 200);
  EXPECT_LT(offset[0], onset[0] - 150);
}

TEST_F(MechanismTest, AspiratedStopIsNoisyUntilItsVoiceOnset) {
  // p_h from 200 ms: closure to 260, burst to 265, aspiration to 318 (VOT 58), then voicing.
  const auto s = m->speak("_ 50 0 100\nA 150\np_h 80\nA 200\n_ 50\n");
  EXPECT_LT(rms(slice(s, 215, 40)), rms(slice(s, 100, 40)) / 100) << "no silent closure";
  const double aspiration = rms(slice(s, 275, 35));
  EXPECT_GT(aspiration, rms(slice(s, 100, 40)) / 30) << "no audible aspiration";
  EXPECT_LT(periodicity(slice(s, 275, 35)), 0.4) << "voicing before the voice onset time";
  EXPECT_GT(periodicity(slice(s, 340, 40)), 0.7) << "no voicing after it";
}

TEST_F(MechanismTest, FlapIsAShortVoicedDip) {
  const auto s = m->speak("_ 50 0 200\nA 150\n4 30\nA 150\n_ 50\n");
  const double vowel = rms(slice(s, 100, 40)), dip = rms(slice(s, 202, 16));
  EXPECT_LT(dip, vowel / 2);
  EXPECT_GT(dip, vowel / 100) << "voicing stopped during the flap";
  // Voicing through a low F1, no burst: the energy stays low in frequency.
  EXPECT_LT(centroidHz(slice(s, 205, 15)), 1200);
}

TEST_F(MechanismTest, AffricateHasAClosureThenFrication) {
  const auto s = m->speak("_ 50\nA 150\ntS 140\nA 150\n_ 50\n");
  const double vowel = rms(slice(s, 100, 40));
  EXPECT_LT(rms(slice(s, 210, 30)), vowel / 100);
  const auto noise = slice(s, 280, 50);
  EXPECT_GT(rms(noise), vowel / 30);
  EXPECT_LT(periodicity(noise), 0.4);
  EXPECT_GT(centroidHz(noise), 2000);
}

TEST_F(MechanismTest, AspirateTakesTheNextVowelsFormants) {
  const auto s = m->speak("_ 50\nh 150\nA 150\n_ 50\n");
  const auto h = slice(s, 80, 100);
  EXPECT_GT(rms(h), rms(slice(s, 230, 40)) / 30);
  EXPECT_LT(periodicity(h), 0.4);
  const auto peaks = lpcPeaks(slice(s, 100, 32));
  ASSERT_GE(peaks.size(), 2u);
  EXPECT_NEAR(peaks[1], 1333, 200);
}

}  // namespace
}  // namespace voicetest
