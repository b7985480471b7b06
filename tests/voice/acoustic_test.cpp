// Acoustics measured from the library's output only: durations, F0, formants (LPC), fricative
// spectra, stop closure and burst, voicing periodicity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>

#include "diphone_fixture.h"
#include "mbrola_binding.h"
#include "voice_data.h"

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

// fr3's oral vowels and their F1, F2 targets (the French vowel table).
struct Vowel {
  const char* symbol;
  double f1, f2;
};
const Vowel kFrenchVowels[] = {{"i", 250, 2250}, {"e", 420, 2050}, {"E", 590, 1770},
                               {"a", 750, 1450}, {"O", 520, 1070}, {"o", 360, 770},
                               {"u", 290, 750},  {"y", 250, 1750}, {"2", 350, 1350},
                               {"9", 500, 1330}, {"@", 440, 1450}};

// Opens one voice for a test and closes it after; `open` takes a voice name or a voice file path.
class VoiceTest : public ::testing::Test {
 protected:
  void open(std::string voice) {
    m = Mbrola::get();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->init(voice.data()), 0) << m->errorText();
  }
  void TearDown() override {
    if (m) m->close();
  }
  const Mbrola* m = nullptr;
};

class AcousticTest : public VoiceTest {
 protected:
  void SetUp() override { open("fr3"); }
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

TEST_F(AcousticTest, DeclarativePhraseEndsInAFall) {
  // No pitch points: the last vowel before the final silence falls to the voice's f0_final
  // (84 Hz) while the same vowel inside the phrase does not. [u] from 370 to 670 ms.
  auto f0 = [](const std::vector<int16_t>& s, double fromMs) {
    double lag = 0;
    EXPECT_GT(periodicity(slice(s, fromMs, 50), &lag), 0.7) << "at " << fromMs << " ms";
    return kFs / lag;
  };
  const auto final = m->speak("_ 50\nb 80\no 150\nZ 90\nu 300\n_ 100\n");
  const double early = f0(final, 400), late = f0(final, 610);
  EXPECT_LT(late, early - 12) << early << " Hz then " << late << " Hz";
  EXPECT_NEAR(late, 88, 8);
  const auto inside = m->speak("_ 50\nb 80\no 150\nZ 90\nu 300\nl 80\na 200\n_ 100\n");
  EXPECT_GT(f0(inside, 610), f0(inside, 400) - 8) << "a fall before the phrase's end";
}

TEST_F(AcousticTest, SteadyVowelsHaveTheirFormants) {
  for (const Vowel& v : kFrenchVowels) {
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

TEST_F(AcousticTest, VowelsMoveALittleWithinTheirRegion) {
  // Formants at 20, 50 and 80 % of a held vowel (the measuring points of Hillenbrand et al. 1995):
  // French oral vowels change little, so the larger move of F1 and F2 from 20 to 80 % is 2.5 to
  // 10 % of its target, and every point stays within 12 % of the vowel's targets.
  for (const Vowel& v : kFrenchVowels) {
    SCOPED_TRACE(v.symbol);
    const auto s = m->speak(std::string("_ 50\n") + v.symbol + " 300 0 100 100 100\n_ 50\n");
    double f[3][2];
    for (int i = 0; i < 3; ++i) {
      const auto peaks = lpcPeaks(slice(s, 50 + 300 * (0.2 + 0.3 * i) - 16, 32));
      ASSERT_GE(peaks.size(), 2u);
      f[i][0] = peaks[0];
      f[i][1] = peaks[1];
      EXPECT_NEAR(f[i][0], v.f1, 0.12 * v.f1) << "F1 at " << 20 + 30 * i << " %";
      EXPECT_NEAR(f[i][1], v.f2, 0.12 * v.f2) << "F2 at " << 20 + 30 * i << " %";
    }
    const double move =
        std::max(std::abs(f[2][0] - f[0][0]) / v.f1, std::abs(f[2][1] - f[0][1]) / v.f2);
    EXPECT_GE(move, 0.025) << "F1 " << f[0][0] << " -> " << f[2][0] << ", F2 " << f[0][1] << " -> "
                           << f[2][1];
    EXPECT_LE(move, 0.10) << "F1 " << f[0][0] << " -> " << f[2][0] << ", F2 " << f[0][1] << " -> "
                          << f[2][1];
  }
}

TEST_F(AcousticTest, NasalVowelsGrowMoreNasalThroughTheVowel) {
  // A1 - P0 (Chen 1997): the level of the strongest harmonic near F1 above that of the harmonics
  // at the low nasal pole falls as a vowel is more nasal. At F0 100 Hz: P0 from the 200 and
  // 300 Hz harmonics, A1 from 400 to 600 Hz.
  auto harmonicDb = [](const std::vector<double>& x, double hz) {
    std::complex<double> sum = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(x.size() - 1));
      sum += x[i] * w * std::polar(1.0, -2 * M_PI * hz * double(i) / kFs);
    }
    return 20 * std::log10(std::abs(sum) + 1e-12);
  };
  for (const char* v : {"a~", "e~", "9~"}) {
    SCOPED_TRACE(v);
    const auto s = m->speak(std::string("_ 50\n") + v + " 300 0 100 100 100\n_ 50\n");
    double a1p0[3];
    for (int i = 0; i < 3; ++i) {
      const auto x = slice(s, 50 + 300 * (0.2 + 0.3 * i) - 20, 40);
      const double p0 = std::max(harmonicDb(x, 200), harmonicDb(x, 300));
      const double a1 = std::max({harmonicDb(x, 400), harmonicDb(x, 500), harmonicDb(x, 600)});
      a1p0[i] = a1 - p0;
    }
    EXPECT_LT(a1p0[1], a1p0[0] - 2)
        << "A1-P0 " << a1p0[0] << " dB at 20 %, " << a1p0[1] << " dB at 50 %";
    EXPECT_LT(a1p0[2], a1p0[1] - 2)
        << "A1-P0 " << a1p0[1] << " dB at 50 %, " << a1p0[2] << " dB at 80 %";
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
  const Case cases[] = {
      {"s", 0.6, 1.0}, {"a", 3e-5, 0.03}, {"i", 3e-5, 0.03}, {"u", 3e-5, 0.03}, {"f", 0.2, 1.0}};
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

class MechanismTest : public VoiceTest {
 protected:
  void SetUp() override {
    path = ::testing::TempDir() + "/mechanisms.voice";
    std::ofstream(path) << kMechanismVoice;
    open(path);
  }
  void TearDown() override {
    VoiceTest::TearDown();
    std::remove(path.c_str());
  }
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

// The diphone method, on the synthetic voice of diphone_fixture.h, whose pitch marks, levels and
// joins are known, and on the real us1 voice where the build made its database.
namespace voicetest {
namespace {

// Times, to a fraction of a sample, where the signal rises through `threshold` in [from, to),
// at least `gap` samples apart: one per period of a pulse train.
std::vector<double> pulseTimes(const std::vector<int16_t>& s, size_t from, size_t to,
                               double threshold, size_t gap = 60) {
  std::vector<double> times;
  for (size_t i = std::max<size_t>(from, 1); i < to && i < s.size(); ++i) {
    const double a = s[i - 1], b = s[i];
    if (a < threshold && b >= threshold && (times.empty() || double(i) - times.back() > gap))
      times.push_back(double(i - 1) + (threshold - a) / (b - a));
  }
  return times;
}

int peak(const std::vector<int16_t>& s, size_t from, size_t to) {
  int p = 0;
  for (size_t i = from; i < to && i < s.size(); ++i) p = std::max(p, std::abs(int(s[i])));
  return p;
}

double rmsOf(const std::vector<int16_t>& s, size_t from, size_t to) {
  double e = 0;
  size_t n = 0;
  for (size_t i = from; i < to && i < s.size(); ++i, ++n) e += double(s[i]) * s[i];
  return n ? std::sqrt(e / double(n)) : 0;
}

// The largest step from one sample to the next in [from, to).
int largestStep(const int16_t* s, size_t from, size_t to) {
  int step = 0;
  for (size_t i = from + 1; i < to; ++i) step = std::max(step, std::abs(int(s[i]) - s[i - 1]));
  return step;
}

// A phoneme line: its symbol, duration and pitch points (percent of the duration, Hz).
struct Line {
  std::string symbol;
  double ms;
  std::vector<std::pair<double, double>> points;  // (percent, Hz)
};

struct Span {
  std::string symbol;
  int64_t start, end;
};

std::string textOf(const std::vector<Line>& lines) {
  std::string text;
  for (const Line& l : lines) {
    // Appended piece by piece: GCC 12 in Release takes `" " + std::string` for an overlapping copy
    // (-Werror=restrict).
    text += l.symbol;
    text += ' ';
    text += std::to_string(l.ms);
    for (auto [at, hz] : l.points) {
      text += ' ';
      text += std::to_string(at);
      text += ' ';
      text += std::to_string(hz);
    }
    text += '\n';
  }
  return text;
}

// Where the lines put each phoneme: the running sum of the durations, rounded once.
std::vector<Span> spansOf(const std::vector<Line>& lines) {
  std::vector<Span> spans;
  double ms = 0;
  for (const Line& l : lines) {
    const int64_t start = std::llround(ms * kFs / 1000);
    ms += l.ms;
    spans.push_back({l.symbol, start, std::llround(ms * kFs / 1000)});
  }
  return spans;
}

// The contour the pitch points define: linear between them, in Hz at sample time t.
double contourAt(const std::vector<Line>& lines, double t) {
  std::vector<std::pair<double, double>> points;
  double ms = 0;
  for (const Line& l : lines) {
    for (auto [at, hz] : l.points) points.emplace_back((ms + at / 100 * l.ms) * kFs / 1000, hz);
    ms += l.ms;
  }
  if (t <= points.front().first) return points.front().second;
  for (size_t i = 1; i < points.size(); ++i) {
    if (t <= points[i].first) {
      const auto [t0, f0] = points[i - 1];
      const auto [t1, f1] = points[i];
      return t1 > t0 ? f0 + (f1 - f0) * (t - t0) / (t1 - t0) : f1;
    }
  }
  return points.back().second;
}

class DiphoneFixtureTest : public VoiceTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(diphoneFixture().error, "");
    open(diphoneFixture().path);
  }
};

TEST_F(DiphoneFixtureTest, F0FollowsThePitchPoints) {
  struct Case {
    const char* name;
    std::vector<Line> lines;
    std::vector<std::string> measured;  // the voiced phonemes whose periods are measured
  };
  const Case cases[] = {
      {"rising across a vowel",
       {{"_", 50, {}}, {"a", 300, {{0, 120}, {100, 180}}}, {"_", 50, {}}},
       {"a"}},
      {"flat below the recording's pitch",
       {{"_", 50, {}}, {"o", 300, {{0, 90}, {100, 90}}}, {"_", 50, {}}},
       {"o"}},
      {"carried across phonemes",
       {{"_", 50, {}},
        {"a", 200, {{0, 150}, {100, 140}}},
        {"m", 100, {{50, 125}}},
        {"i", 200, {{100, 100}}},
        {"_", 50, {}}},
       {"a", "m", "i"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m->reset();
    const auto s = m->speak(textOf(c.lines));
    const auto spans = spansOf(c.lines);
    ASSERT_EQ(int64_t(s.size()), spans.back().end);
    for (const Span& span : spans) {
      if (std::find(c.measured.begin(), c.measured.end(), span.symbol) == c.measured.end())
        continue;
      SCOPED_TRACE(span.symbol);
      // Inside the phoneme, away from its edges, where the neighbours' periods fade in.
      const size_t from = size_t(span.start) + 160, to = size_t(span.end) - 160;
      const auto times = pulseTimes(s, from, to, 0.6 * peak(s, from, to));
      ASSERT_GE(times.size(), size_t((to - from) / 200)) << "too few periods found";
      for (size_t i = 1; i < times.size(); ++i) {
        const double measured = kFs / (times[i] - times[i - 1]);
        const double wanted = contourAt(c.lines, (times[i] + times[i - 1]) / 2);
        ASSERT_NEAR(measured, wanted, 0.02 * wanted)
            << "period ending at " << times[i] / 16 << " ms";
      }
    }
  }
}

TEST_F(DiphoneFixtureTest, LengthIsTheSumOfTheDurationsToTheSample) {
  const std::string text =
      "_ 33.3\na 71.07\nm 90 50 130\ns 62.5\nu 101.01 0 120 100 110\nn 88.88\nJ 77.7\n"
      "o 90\ns 45.45\ni 90\ns 12.34\na 5.55\n_ 90\n";
  const double totalMs =
      33.3 + 71.07 + 90 + 62.5 + 101.01 + 88.88 + 77.7 + 90 + 45.45 + 90 + 12.34 + 5.55 + 90;
  EXPECT_EQ(double(m->speak(text).size()), std::round(totalMs * 16));
}

TEST_F(DiphoneFixtureTest, PhonemeEdgesLandWhereTheLinesPutThem) {
  // a is loud, m and the pause far quieter: each a is one run of loud pulses from its start to its
  // end, wherever the pause's own marks fall and whatever the fractions of a millisecond.
  for (double pauseMs : {50.0, 50.7, 54.9, 55.1}) {
    SCOPED_TRACE(pauseMs);
    const std::vector<Line> lines = {{"_", pauseMs, {{0, 100}}},
                                     {"a", 120.3, {}},
                                     {"m", 97.9, {}},
                                     {"a", 131.1, {}},
                                     {"_", 50, {{100, 100}}}};
    m->reset();
    const auto s = m->speak(textOf(lines));
    const auto spans = spansOf(lines);
    ASSERT_EQ(int64_t(s.size()), spans.back().end);
    const double loud = fixturePhone("a").level, quiet = fixturePhone("m").level;
    const auto pulses = pulseTimes(s, 0, s.size(), std::sqrt(loud * quiet));
    // Runs of pulses one period apart: where each starts, and where its last period ends.
    std::vector<std::pair<double, double>> runs;
    for (double t : pulses) {
      if (runs.empty() || t - runs.back().second > 1.5 * kFixturePeriod) runs.emplace_back(t, t);
      runs.back().second = t;
    }
    ASSERT_EQ(runs.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const Span& a = spans[1 + 2 * i];
      // The crossing lies a few samples into a pulse; a period is kFixturePeriod at 100 Hz.
      EXPECT_NEAR(runs[i].first, double(a.start), kFixturePeriod);
      EXPECT_NEAR(runs[i].second + kFixturePeriod, double(a.end), kFixturePeriod);
    }
    // The pause stays at its level up to the first period of a.
    EXPECT_LT(peak(s, 0, size_t(spans[0].end) - kFixturePeriod), 2 * fixturePhone("pau").level);
  }
}

TEST_F(DiphoneFixtureTest, AMissingDiphoneIsBuiltFromItsNeighbours) {
  // The fixture lacks o-s (o's second half then comes from o into the pause, s's first half from
  // the pause into s) and u-pau (u's second half from u's first unit).
  struct Half {
    size_t phoneme;  // index into the lines
    bool second;     // its second half, else its first
    const char* sound;
  };
  struct Case {
    const char* name;
    std::vector<Line> lines;
    std::vector<Half> halves;
  };
  const Case cases[] = {
      {"o before s",
       {{"_", 80, {}}, {"o", 160, {{0, 110}}}, {"s", 160, {}}, {"a", 160, {}}, {"_", 80, {}}},
       {{1, true, "o"}, {2, false, "s"}}},
      {"u before the pause",
       {{"_", 80, {}}, {"u", 160, {{0, 110}}}, {"_", 80, {}}},
       {{1, true, "u"}}},
      {"both in a row",
       {{"_", 80, {}}, {"o", 160, {{0, 95}}}, {"s", 100, {}}, {"u", 160, {}}, {"_", 80, {}}},
       {{1, true, "o"}, {2, false, "s"}, {3, true, "u"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m->reset();
    const auto s = m->speak(textOf(c.lines));
    const auto spans = spansOf(c.lines);
    ASSERT_EQ(int64_t(s.size()), spans.back().end);
    for (const Half& h : c.halves) {
      SCOPED_TRACE(std::string(h.sound) + (h.second ? ", second half" : ", first half"));
      // Both halves of every fixture unit are alike in length: the join is at the middle.
      const Span& span = spans[h.phoneme];
      const int64_t middle = (span.start + span.end) / 2;
      const size_t from = size_t(h.second ? middle : span.start) + 160;
      const size_t to = size_t(h.second ? span.end : middle) - 160;
      // The phone's own sound: a voiced period's RMS is about a third of its peak, noise's
      // 1/sqrt(3) of its bound.
      const FixturePhone& phone = fixturePhone(h.sound);
      const double expected =
          phone.level * (phone.sound == FixtureSound::kNoise ? 1 / std::sqrt(3.0) : 0.3);
      const double level = rmsOf(s, from, to);
      EXPECT_GT(level, 0.5 * expected);
      EXPECT_LT(level, 2 * expected);
    }
  }
}

// The joins of two units in `s`, the output of `lines` on a voice whose database is `db`: one in
// the middle of each phoneme, and one where a silence, which always ends in the pause's own unit,
// meets the phoneme after it.
struct Join {
  std::string where;
  int64_t at;
  int joinStep, unitStep;  // the largest step near the join, and inside the two halves played
  double ratio() const { return unitStep > 0 ? double(joinStep) / unitStep : 0; }
};

std::vector<Join> joinsOf(const std::vector<int16_t>& s, const std::vector<Line>& lines,
                          const voice::VoiceData& v, const voice::DiphoneDatabase& db,
                          std::string& missing) {
  const auto spans = spansOf(lines);
  auto phone = [&](size_t i) {
    const voice::PhonemeData& p = v.phonemes[size_t(v.find(lines[i].symbol))];
    return db.findPhone(p.unit);
  };
  const int pause = phone(0);
  std::vector<Join> joins;
  // Two periods of the lowest F0 on either side of `at`, within [from, to).
  auto measure = [&](std::string where, int64_t at, int64_t from, int64_t to,
                     const voice::DiphoneUnit* left, const voice::DiphoneUnit* right) {
    const int64_t reach = int64_t(kFs / 80);
    Join j{std::move(where), at, 0, 0};
    j.joinStep =
        largestStep(s.data(), size_t(std::max(from, at - reach)), size_t(std::min(to, at + reach)));
    j.unitStep = std::max(largestStep(left->samples, left->boundarySample(), left->sampleCount),
                          largestStep(right->samples, 0, right->boundarySample()));
    joins.push_back(j);
  };
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    if (lines[i].symbol == "_") continue;
    const voice::DiphoneUnit* left = db.find(phone(i - 1), phone(i));
    const voice::DiphoneUnit* right = db.find(phone(i), phone(i + 1));
    if (!left || !right) {
      missing += lines[i - 1].symbol + "-" + lines[i].symbol + "-" + lines[i + 1].symbol + " ";
      continue;
    }
    const Span& span = spans[i];
    const std::string where = lines[i].symbol + " at " + std::to_string(span.start / 16) + " ms";
    // The two halves share the phoneme's duration as they share the recording.
    const int64_t l1 = left->sampleCount - left->boundarySample(), l2 = right->boundarySample();
    const int64_t middle = span.start + (span.end - span.start) * l1 / (l1 + l2);
    measure(where, middle, span.start, span.end, left, right);
    if (lines[i - 1].symbol == "_") {
      // The silence's second half is the pause unit's first; this phoneme's first half follows.
      const voice::DiphoneUnit* pauses = db.find(pause, pause);
      measure("_ before " + where, span.start, spans[i - 1].start, middle, left, pauses);
    }
  }
  return joins;
}

bool loadVoice(const std::string& path, voice::VoiceData& v, voice::DiphoneDatabase& db,
               std::string& error) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  if (!voice::parseVoice(text.str(), v, error)) return false;
  bool notFound = false;
  return db.open(path.substr(0, path.rfind('/') + 1) + v.database, error, notFound);
}

TEST_F(DiphoneFixtureTest, JoinsHaveNoStep) {
  voice::VoiceData v;
  voice::DiphoneDatabase db;
  std::string error;
  ASSERT_TRUE(loadVoice(diphoneFixture().path, v, db, error)) << error;
  // Pitch away from the recording's 100 Hz, so that periods are cut and spread.
  const std::vector<Line> lines = {{"_", 60, {{0, 110}}},    {"a", 200, {{100, 130}}},
                                   {"i", 200, {{100, 85}}},  {"o", 200, {{100, 140}}},
                                   {"m", 200, {{100, 120}}}, {"j", 150, {{100, 100}}},
                                   {"n", 200, {{100, 150}}}, {"_", 60, {}}};
  const auto s = m->speak(textOf(lines));
  std::string missing;
  const auto joins = joinsOf(s, lines, v, db, missing);
  EXPECT_EQ(missing, "");
  ASSERT_EQ(joins.size(), 7u);
  for (const Join& j : joins) {
    SCOPED_TRACE(j.where);
    EXPECT_LE(j.ratio(), 1.5) << "step " << j.joinStep << " at the join, " << j.unitStep
                              << " at most inside the units";
  }
}

// The voice file's gain scales a diphone voice's output; with cluster_units = 1 a unit recorded
// inside a cluster (s_-_m, here made four times as loud as the plain s-m) replaces the plain
// unit between its two consonants, and nothing else changes. replace_unit = s m s_ _m names the
// same unit for the same pair, and plays it alike.
TEST_F(VoiceTest, DiphoneGainAndClusterUnits) {
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  std::vector<voice::DiphoneSetUnit> units = fixtureUnits();
  voice::DiphoneSetUnit cluster;
  cluster.left = "s_";
  cluster.right = "_m";
  FixturePhone s = fixturePhone("s"), nasal = fixturePhone("m");
  s.level *= 4;
  nasal.level *= 4;
  uint32_t seed = 777;
  appendHalf(s, 0, seed, cluster.samples, cluster.marks);
  cluster.boundaryMark = uint32_t(cluster.marks.size());
  appendHalf(nasal, kFixtureHalf, seed, cluster.samples, cluster.marks);
  units.push_back(cluster);
  std::vector<unsigned char> database;
  std::string error;
  ASSERT_TRUE(voice::encodeDiphoneDatabase(kFixtureRate, units, database, error)) << error;
  auto withKeys = [](const std::string& name, const std::string& keys) {
    std::string text = fixtureVoiceText(name, name + ".dph");
    const std::string after = "alias = J n j\n";
    return text.insert(text.find(after) + after.size(), keys);
  };
  const std::string lines = "_ 60\na 150\ns 120\nm 120\na 150\n_ 60\n";
  auto speakWith = [&](const std::string& name, const std::string& keys) {
    const std::string path = writeVoiceFolder(folder.path(), name, withKeys(name, keys), &database);
    if (m) m->close();
    open(path);
    return m->speak(lines);
  };
  const auto plain = speakWith("kvplain", "");
  const auto halved = speakWith("kvhalf", "gain = -6.0206\n");
  const auto clustered = speakWith("kvclust", "cluster_units = 1\n");
  ASSERT_EQ(halved.size(), plain.size());
  ASSERT_EQ(clustered.size(), plain.size());
  EXPECT_EQ(speakWith("kvrepl", "replace_unit = s m s_ _m\n"), clustered);
  for (size_t i = 0; i < plain.size(); ++i)
    ASSERT_NEAR(halved[i], plain[i] / 2.0, 1.0) << "sample " << i;
  // Up to the middle of s (less a period's fade) and from the middle of m on, the units are the
  // plain voice's; from the middle of s to the middle of m the cluster unit plays.
  const size_t sMiddle = size_t((60 + 150 + 60) * 16), mMiddle = size_t((60 + 150 + 120 + 60) * 16);
  for (size_t i = 0; i < sMiddle - kFixturePeriod; ++i) ASSERT_EQ(clustered[i], plain[i]) << i;
  for (size_t i = mMiddle + kFixturePeriod; i < plain.size(); ++i)
    ASSERT_EQ(clustered[i], plain[i]) << i;
  const double inside = rms(slice(clustered, 275, 110)), before = rms(slice(plain, 275, 110));
  EXPECT_GT(inside, 3 * before);
}

// With join_smoothing, the two units that meet in a phoneme's middle blend over that span on
// either side of the join. Here m-a's a is recorded at half the level of a-m's: without smoothing
// the level doubles at the join; with it, it passes the join near the mean of the two, and in a
// outside the span (and a fade's period) nothing changes.
TEST_F(VoiceTest, DiphoneJoinSmoothing) {
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  std::vector<voice::DiphoneSetUnit> units = fixtureUnits();
  for (voice::DiphoneSetUnit& u : units) {
    if (u.left != "m" || u.right != "a") continue;
    for (size_t i = kFixtureHalf; i < u.samples.size(); ++i) u.samples[i] /= 2;
  }
  std::vector<unsigned char> database;
  std::string error;
  ASSERT_TRUE(voice::encodeDiphoneDatabase(kFixtureRate, units, database, error)) << error;
  const std::string lines = "_ 60\nm 150\na 300\nm 150\n_ 60\n";
  auto speakWith = [&](const std::string& name, const std::string& keys) {
    std::string text = fixtureVoiceText(name, name + ".dph");
    const std::string after = "alias = J n j\n";
    text.insert(text.find(after) + after.size(), keys);
    if (m) m->close();
    open(writeVoiceFolder(folder.path(), name, text, &database));
    return m->speak(lines);
  };
  const auto plain = speakWith("kvsharp", "");
  const auto smooth = speakWith("kvsmooth", "join_smoothing = 40\n");
  ASSERT_EQ(smooth.size(), plain.size());
  constexpr size_t join = (60 + 150 + 150) * 16, span = 40 * 16, margin = 2 * kFixturePeriod;
  // In a, away from its join (the m's have joins of their own).
  for (size_t i = 210 * 16; i < 510 * 16; ++i) {
    if (i + span + margin > join && i < join + span + margin) continue;
    ASSERT_EQ(smooth[i], plain[i]) << "sample " << i;
  }
  // One period either side of the join's own cross-fade.
  auto step = [](const std::vector<int16_t>& s) {
    return rmsOf(s, join + kFixturePeriod, join + 2 * kFixturePeriod) /
           rmsOf(s, join - 2 * kFixturePeriod, join - kFixturePeriod);
  };
  EXPECT_GT(step(plain), 1.8);
  EXPECT_LT(step(smooth), 1.4);
  EXPECT_GT(rmsOf(smooth, join - 2 * kFixturePeriod, join - kFixturePeriod),
            1.2 * rmsOf(plain, join - 2 * kFixturePeriod, join - kFixturePeriod));
}

// A stop's release is where its place and voicing are heard: it plays at the recording's pace
// when the stop has room for it, and the closure takes up the difference. Here s is declared a
// stop and its unit into a carries a burst of 40 samples 20 ms before the boundary; spoken 120 ms
// long, the stop plays that burst sample for sample, 20 ms before its end (give or take half the
// spacing of the recording's marks, where grains are taken). Declared a fricative, its half is
// squeezed to share the phoneme with the other half, and so is a stop of 30 ms, too short for its
// 80 ms release half: neither plays the burst intact.
TEST_F(VoiceTest, DiphoneStopReleaseAtTheRecordingsPace) {
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  constexpr size_t kBurstStart = kFixtureHalf - 320, kBurstLength = 40;
  std::vector<int16_t> burst;
  for (size_t i = 0; i < kBurstLength; ++i)
    burst.push_back(int16_t(std::lround(20000 * std::sin(0.9 * double(i)))));
  std::vector<voice::DiphoneSetUnit> units = fixtureUnits();
  for (voice::DiphoneSetUnit& u : units) {
    if (u.left == "s" && u.right == "a")
      std::copy(burst.begin(), burst.end(), u.samples.begin() + kBurstStart);
  }
  std::vector<unsigned char> database;
  std::string error;
  ASSERT_TRUE(voice::encodeDiphoneDatabase(kFixtureRate, units, database, error)) << error;
  auto speakAs = [&](const std::string& name, const std::string& sClass, int sMs) {
    const std::string lines = "_ 60\na 150\ns " + std::to_string(sMs) + "\na 150\n_ 60\n";
    std::string text = fixtureVoiceText(name, name + ".dph");
    const std::string fricative = "class = fricative";
    text.replace(text.find(fricative), fricative.size(), "class = " + sClass);
    if (m) m->close();
    open(writeVoiceFolder(folder.path(), name, text, &database));
    return m->speak(lines);
  };
  // Where the burst's samples appear in a row, played back exactly (to the rounding of the
  // output), or SIZE_MAX.
  auto burstAt = [&](const std::vector<int16_t>& out) {
    for (size_t at = 0; at + kBurstLength <= out.size(); ++at) {
      bool same = true;
      for (size_t i = 0; i < kBurstLength && same; ++i)
        same = std::abs(out[at + i] - burst[i]) <= 1;
      if (same) return at;
    }
    return SIZE_MAX;
  };
  const size_t stopEnd = (60 + 150 + 120) * 16;
  const auto stop = speakAs("kvstop", "stop", 120);
  const size_t at = burstAt(stop);
  ASSERT_NE(at, SIZE_MAX);
  EXPECT_NEAR(double(at), double(stopEnd - 320), kFixtureNoiseMark / 2);
  const auto fricative = speakAs("kvfric", "fricative", 120);
  ASSERT_EQ(fricative.size(), stop.size());
  EXPECT_EQ(burstAt(fricative), SIZE_MAX);
  EXPECT_EQ(burstAt(speakAs("kvshort", "stop", 30)), SIZE_MAX);
}

// Log energies in 250 Hz bands from 125 Hz to 7875 Hz of 20 ms from `from` (Hann window).
std::vector<double> bandLevels(const std::vector<int16_t>& s, size_t from) {
  constexpr size_t n = 320;  // bins of 50 Hz
  static const auto turns = [] {
    std::vector<std::complex<double>> t(n);
    for (size_t i = 0; i < n; ++i) t[i] = std::polar(1.0, -2 * M_PI * double(i) / double(n));
    return t;
  }();
  std::vector<double> x(n), power(n / 2, 0);
  for (size_t i = 0; i < n; ++i)
    x[i] = double(s[from + i]) * (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n - 1)));
  for (size_t k = 1; k < n / 2; ++k) {
    std::complex<double> sum = 0;
    for (size_t i = 0; i < n; ++i) sum += x[i] * turns[k * i % n];
    power[k] = std::norm(sum);
  }
  std::vector<double> bands;
  for (size_t b = 0; b < 31; ++b) {
    double e = 0;
    for (size_t k = 3 + 5 * b; k < 8 + 5 * b; ++k) e += power[k];
    bands.push_back(10 * std::log10(e + 1));
  }
  return bands;
}

// RMS difference in dB of the band levels of the 20 ms before `at` and the 20 ms after it.
double spectralJump(const std::vector<int16_t>& s, int64_t at) {
  const auto before = bandLevels(s, size_t(at) - 320), after = bandLevels(s, size_t(at));
  double sum = 0;
  for (size_t b = 0; b < before.size(); ++b) sum += (before[b] - after[b]) * (before[b] - after[b]);
  return std::sqrt(sum / double(before.size()));
}

const std::string kUs1Database = KAVEL_BIN_DIR "/voices/us1/us1.dph";

class Us1Test : public VoiceTest {
 protected:
  void SetUp() override {
    if (!std::ifstream(kUs1Database)) {
      GTEST_SKIP() << kUs1Database << " was not built: install festvox-kallpc16k "
                   << "(scripts/install-deps) and rebuild to test the real diphone voice";
    }
    open("us1");
  }
};

TEST_F(Us1Test, JoinsHaveNoStepAndLittleSpectralJump) {
  voice::VoiceData v;
  voice::DiphoneDatabase db;
  std::string error;
  ASSERT_TRUE(loadVoice(KAVEL_BIN_DIR "/voices/us1/us1.voice", v, db, error)) << error;
  // "Hello Merry, this is a voice." in the default intonation and with pitch points.
  const std::vector<std::vector<Line>> sentences = {
      {{"_", 150, {}}, {"h", 70, {}},  {"@", 60, {}},   {"l", 70, {}},  {"@U", 220, {}},
       {"m", 70, {}},  {"E", 120, {}}, {"r", 70, {}},   {"i", 150, {}}, {"_", 200, {}},
       {"D", 50, {}},  {"I", 90, {}},  {"s", 100, {}},  {"I", 80, {}},  {"z", 75, {}},
       {"@", 60, {}},  {"v", 60, {}},  {"OI", 260, {}}, {"s", 120, {}}, {"_", 200, {}}},
      {{"_", 150, {{0, 110}}},
       {"h", 70, {}},
       {"@", 60, {{50, 130}}},
       {"l", 70, {}},
       {"@U", 220, {{50, 150}, {100, 120}}},
       {"m", 70, {}},
       {"E", 120, {{50, 100}}},
       {"r", 70, {}},
       {"i", 150, {{100, 80}}},
       {"_", 200, {}},
       {"D", 50, {{0, 140}}},
       {"I", 90, {}},
       {"s", 100, {}},
       {"I", 80, {{50, 170}}},
       {"z", 75, {}},
       {"@", 60, {}},
       {"v", 60, {}},
       {"OI", 260, {{30, 130}, {100, 90}}},
       {"s", 120, {}},
       {"_", 200, {}}},
  };
  std::vector<double> stepRatios, atJoins, awayFromJoins;
  std::string worst;
  double worstRatio = 0;
  for (const auto& lines : sentences) {
    m->reset();
    const auto s = m->speak(textOf(lines));
    const auto spans = spansOf(lines);
    ASSERT_EQ(int64_t(s.size()), spans.back().end);
    std::string missing;
    const auto joins = joinsOf(s, lines, v, db, missing);
    EXPECT_EQ(missing, "") << "the sentence should use recorded diphones only";
    for (const Join& j : joins) {
      SCOPED_TRACE(j.where);
      EXPECT_LE(j.ratio(), 1.5) << "step " << j.joinStep << " at the join, " << j.unitStep
                                << " at most inside the halves played";
      stepRatios.push_back(j.ratio());
      if (j.ratio() > worstRatio) {
        worstRatio = j.ratio();
        worst = j.where;
      }
    }
    // Spectral jumps where speech is loud enough to have a spectrum: at each join, and at every
    // 10 ms at least 30 ms away from any join.
    double loudest = 0;
    for (size_t at = 0; at + 320 <= s.size(); at += 160)
      loudest = std::max(loudest, rmsOf(s, at, at + 320));
    auto loud = [&](int64_t at) {
      return at >= 320 && size_t(at) + 320 <= s.size() &&
             std::min(rmsOf(s, size_t(at) - 320, size_t(at)),
                      rmsOf(s, size_t(at), size_t(at) + 320)) > 0.05 * loudest;
    };
    for (const Join& j : joins) {
      if (loud(j.at)) atJoins.push_back(spectralJump(s, j.at));
    }
    for (int64_t at = 320; at + 320 < int64_t(s.size()); at += 160) {
      bool near = false;
      for (const Join& j : joins) near = near || std::abs(at - j.at) < 480;
      if (!near && loud(at)) awayFromJoins.push_back(spectralJump(s, at));
    }
  }
  auto mean = [](const std::vector<double>& x) {
    return x.empty() ? 0 : std::accumulate(x.begin(), x.end(), 0.0) / double(x.size());
  };
  std::sort(stepRatios.begin(), stepRatios.end());
  std::printf(
      "us1 joins: %zu; step at a join over the largest inside its halves: median %.2f, "
      "largest %.2f (%s)\n",
      stepRatios.size(), stepRatios[stepRatios.size() / 2], worstRatio, worst.c_str());
  std::printf(
      "us1 spectral jump over 20 ms: %.2f dB at %zu joins, %.2f dB at %zu points away "
      "from joins\n",
      mean(atJoins), atJoins.size(), mean(awayFromJoins), awayFromJoins.size());
  RecordProperty("largest_join_step_ratio", std::to_string(worstRatio));
  RecordProperty("join_spectral_jump_db", std::to_string(mean(atJoins)));
  RecordProperty("away_spectral_jump_db", std::to_string(mean(awayFromJoins)));
  ASSERT_GT(atJoins.size(), 10u);
  ASSERT_GT(awayFromJoins.size(), 50u);
  // A join may change the spectrum as much as speech itself does, not much more.
  EXPECT_LT(mean(atJoins), 1.5 * mean(awayFromJoins));
}

TEST_F(Us1Test, SilencesAreNeverDigitalZeros) {
  // Leading, inner and final pauses, an unknown symbol (played as a pause), a pause alone after a
  // flush, and one at another output rate.
  const std::string text =
      "_ 400\nh 80\n@ 60\nl 70\n@U 220\n_ 300\nw 80\nr= 180\nl 80\nd 70\nqq 150\n_ 500\n#\n"
      "_ 300\n#\n";
  auto longestZeroRun = [](const std::vector<int16_t>& s) {
    size_t longest = 0, run = 0;
    for (int16_t x : s) {
      run = x == 0 ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    return longest;
  };
  m->setNoError(1);
  const auto s = m->speak(text);
  EXPECT_EQ(s.size(),
            size_t(16 * (400 + 80 + 60 + 70 + 220 + 300 + 80 + 180 + 80 + 70 + 150 + 500 + 300)));
  EXPECT_LE(longestZeroRun(s), 160u) << "more than 10 ms of exact zeros";
  m->setFreq(22050);
  const auto resampled = m->speak(text);
  EXPECT_LE(longestZeroRun(resampled), 220u) << "more than 10 ms of exact zeros at 22050 Hz";
  m->setNoError(0);
}

}  // namespace
}  // namespace voicetest
