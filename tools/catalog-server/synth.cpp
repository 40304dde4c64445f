// Makes one demo song: a four-bar lo-fi loop (electric piano chords, a bass line, a pentatonic
// melody and a soft kit), written as 16-bit stereo WAV. The same number always makes the same song.
// Notes ring past the end of the loop into its start, so the file repeats without a seam.
//
//   velmora-synth SONG_NUMBER OUT.wav     prints the length in whole seconds

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int RATE = 44100;
constexpr double TWO_PI = 2.0 * std::numbers::pi;

struct Chord {
  int root;  // semitones above the key
  std::array<int, 4> intervals;
};

constexpr Chord MAJ7(int root) {
  return {root, {0, 4, 7, 11}};
}
constexpr Chord MIN7(int root) {
  return {root, {0, 3, 7, 10}};
}
constexpr Chord DOM7(int root) {
  return {root, {0, 4, 7, 10}};
}
constexpr Chord MIN9(int root) {
  return {root, {0, 3, 10, 14}};
}

constexpr std::array<std::array<Chord, 4>, 4> PROGRESSIONS{{
    {MIN7(2), DOM7(7), MAJ7(0), MIN7(9)},  // ii V I vi
    {MAJ7(0), MIN7(9), MAJ7(5), DOM7(7)},  // I vi IV V
    {MIN9(9), MAJ7(5), MAJ7(0), DOM7(7)},  // vi IV I V
    {MAJ7(5), MIN7(4), MIN7(2), MAJ7(0)},  // IV iii ii I
}};

constexpr std::array<int, 5> PENTATONIC{0, 2, 4, 7, 9};

double frequency(int midi_note) {
  return 440.0 * std::pow(2.0, (midi_note - 69) / 12.0);
}

class Random {
 public:
  explicit Random(std::uint32_t seed) : state_(seed * 2654435761U + 1U) {}
  std::uint32_t next() {
    state_ ^= state_ << 13U;
    state_ ^= state_ >> 17U;
    state_ ^= state_ << 5U;
    return state_;
  }
  double unit() { return static_cast<double>(next() % 100000U) / 100000.0; }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }

 private:
  std::uint32_t state_;
};

// A stereo buffer that wraps around, so tails land at the start of the loop.
class Loop {
 public:
  explicit Loop(std::size_t frames) : left_(frames), right_(frames) {}

  void add(double time, double seconds, double pan, const auto& voice) {
    const auto start = static_cast<std::size_t>(time * RATE);
    const auto count = static_cast<std::size_t>(seconds * RATE);
    const double left_gain = std::cos(pan * std::numbers::pi / 2.0);
    const double right_gain = std::sin(pan * std::numbers::pi / 2.0);
    for (std::size_t i = 0; i < count; ++i) {
      const double sample = voice(static_cast<double>(i) / RATE);
      const std::size_t at = (start + i) % left_.size();
      left_[at] += sample * left_gain;
      right_[at] += sample * right_gain;
    }
  }

  std::size_t frames() const { return left_.size(); }
  std::vector<double>& left() { return left_; }
  std::vector<double>& right() { return right_; }

 private:
  std::vector<double> left_;
  std::vector<double> right_;
};

double envelope(double t, double attack, double decay) {
  return t < attack ? t / attack : std::exp(-(t - attack) / decay);
}

// Electric piano: a sine with a bell-like upper partial that fades faster, and a slow tremolo.
auto piano(double hz, double velocity) {
  return [=](double t) {
    const double body = std::sin(TWO_PI * hz * t) + 0.25 * std::sin(TWO_PI * 2.0 * hz * t);
    const double bell = 0.12 * std::sin(TWO_PI * 7.0 * hz * t) * std::exp(-t / 0.08);
    const double tremolo = 1.0 + 0.08 * std::sin(TWO_PI * 4.5 * t);
    return velocity * envelope(t, 0.006, 1.1) * (body + bell) * tremolo;
  };
}

auto bass(double hz, double velocity) {
  return [=](double t) {
    const double tone = std::sin(TWO_PI * hz * t) + 0.3 * std::sin(TWO_PI * 2.0 * hz * t);
    return velocity * envelope(t, 0.01, 0.45) * tone;
  };
}

// A soft, rounded lead: odd harmonics falling off quickly, with a little vibrato.
auto lead(double hz, double velocity) {
  return [=](double t) {
    const double vibrato = 1.0 + 0.004 * std::sin(TWO_PI * 5.0 * t) * std::min(1.0, t * 3.0);
    const double phase = TWO_PI * hz * vibrato * t;
    const double tone =
        std::sin(phase) + std::sin(3.0 * phase) / 9.0 + std::sin(5.0 * phase) / 25.0;
    return velocity * envelope(t, 0.02, 0.35) * tone;
  };
}

auto kick(double velocity) {
  return [=](double t) {
    const double hz = 50.0 + 70.0 * std::exp(-t / 0.03);
    return velocity * std::exp(-t / 0.12) * std::sin(TWO_PI * hz * t);
  };
}

// A rim click: a short, high, damped tone.
auto rim(double velocity) {
  return [=](double t) {
    return velocity * std::exp(-t / 0.015) *
           (std::sin(TWO_PI * 1700.0 * t) + 0.5 * std::sin(TWO_PI * 2450.0 * t));
  };
}

void write_wav(const std::string& path, const std::vector<std::int16_t>& samples) {
  std::ofstream out{path, std::ios::binary};
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      out.put(static_cast<char>((v >> (8U * static_cast<unsigned>(i))) & 0xFFU));
    }
  };
  const auto put16 = [&](std::uint16_t v) {
    out.put(static_cast<char>(v & 0xFFU));
    out.put(static_cast<char>(v >> 8U));
  };
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  put32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  put32(16);
  put16(1);  // PCM
  put16(2);
  put32(RATE);
  put32(RATE * 4);
  put16(4);
  put16(16);
  out.write("data", 4);
  put32(data_bytes);
  for (const auto sample : samples) {
    put16(static_cast<std::uint16_t>(sample));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SONG_NUMBER OUT.wav\n", argv[0]);
    return 2;
  }
  const auto song = static_cast<std::uint32_t>(std::stoul(argv[1]));
  Random random{song};

  const int key = 48 + static_cast<int>(song * 5 % 12);  // a different key for neighbours
  const double bpm = 72.0 + random.below(5) * 4.0;
  const auto& progression = PROGRESSIONS[song % PROGRESSIONS.size()];
  const double beat = 60.0 / bpm;
  const double bar = 4.0 * beat;
  const double swing = 0.08 * beat;  // late off-beats, the lazy feel of the genre
  const int bars = 4;

  Loop loop{static_cast<std::size_t>(bar * bars * RATE)};

  int melody_step = random.below(static_cast<int>(PENTATONIC.size()));
  for (int b = 0; b < bars; ++b) {
    const double start = b * bar;
    const Chord& chord = progression[static_cast<std::size_t>(b)];
    const int root = key + chord.root;
    // Chords on the one and, more softly, just before the three.
    for (const auto& [offset, velocity] :
         {std::pair{0.0, 0.16}, std::pair{2.0 * beat - swing, 0.1}}) {
      for (std::size_t n = 0; n < chord.intervals.size(); ++n) {
        const double strum = 0.012 * static_cast<double>(n);
        const double pan = 0.3 + 0.13 * static_cast<double>(n);
        loop.add(start + offset + strum, 2.6, pan,
                 piano(frequency(root + 12 + chord.intervals[n]), velocity));
      }
    }
    // Bass: root on one, fifth on three, a passing root on the last off-beat.
    loop.add(start, 1.4, 0.5, bass(frequency(root - 12), 0.5));
    loop.add(start + 2.0 * beat, 1.2, 0.5, bass(frequency(root - 5), 0.42));
    loop.add(start + 3.5 * beat + swing, 0.5, 0.5, bass(frequency(root - 12), 0.3));
    // Kit: kick on one and three (and a ghost), rim on two and four.
    loop.add(start, 0.5, 0.5, kick(0.7));
    loop.add(start + 2.0 * beat, 0.5, 0.5, kick(0.6));
    loop.add(start + 2.5 * beat + swing, 0.5, 0.5, kick(0.3));
    loop.add(start + beat, 0.2, 0.45, rim(0.09));
    loop.add(start + 3.0 * beat, 0.2, 0.45, rim(0.09));
    // Melody: eighths along the pentatonic scale, a step or two at a time, with rests.
    for (int eighth = 0; eighth < 8; ++eighth) {
      if (random.unit() < 0.45) {
        continue;
      }
      melody_step = std::clamp(melody_step + random.below(5) - 2, 0, 9);
      const int octave = melody_step / static_cast<int>(PENTATONIC.size());
      const int degree = PENTATONIC[static_cast<std::size_t>(melody_step) % PENTATONIC.size()];
      const double time = start + eighth * beat / 2.0 + (eighth % 2 == 1 ? swing : 0.0);
      loop.add(time, 1.0, 0.62, lead(frequency(key + 24 + 12 * octave + degree), 0.11));
    }
  }

  // A gentle low-pass darkens the mix; run it twice round the loop so it starts settled.
  const double alpha = 1.0 - std::exp(-TWO_PI * 3200.0 / RATE);
  for (auto* channel : {&loop.left(), &loop.right()}) {
    double state = 0.0;
    for (int pass = 0; pass < 2; ++pass) {
      for (auto& sample : *channel) {
        state += alpha * (sample - state);
        if (pass == 1) {
          sample = state;
        }
      }
    }
  }
  double peak = 1e-9;
  for (std::size_t i = 0; i < loop.frames(); ++i) {
    peak = std::max({peak, std::abs(loop.left()[i]), std::abs(loop.right()[i])});
  }
  std::vector<std::int16_t> samples;
  samples.reserve(loop.frames() * 2);
  for (std::size_t i = 0; i < loop.frames(); ++i) {
    for (const double sample : {loop.left()[i], loop.right()[i]}) {
      samples.push_back(static_cast<std::int16_t>(std::lround(sample / peak * 0.8 * 32767.0)));
    }
  }
  write_wav(argv[2], samples);
  std::printf("%ld\n", std::lround(static_cast<double>(loop.frames()) / RATE));
  return 0;
}
