#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <velmora/sound/mixer.hpp>

#include "signal.hpp"
#include "test_source.hpp"

namespace velmora::sound {
namespace {

using testing::channel;
using testing::sine_residue_db;

// A source of a constant per channel, optionally of limited length; it notes the thread that
// destroys it.
class Constant final : public testing::TestSource {
 public:
  Constant(std::vector<float> frame, std::uint32_t rate, std::size_t frames = SIZE_MAX,
           std::atomic<std::thread::id>* destroyed_on = nullptr)
      : TestSource{static_cast<std::uint16_t>(frame.size()), rate},
        frame_{std::move(frame)},
        left_{frames},
        destroyed_on_{destroyed_on} {}
  ~Constant() override {
    if (destroyed_on_ != nullptr) {
      destroyed_on_->store(std::this_thread::get_id());
    }
  }
  std::size_t fill(std::span<float> out) noexcept override {
    const std::size_t frames = std::min(out.size() / frame_.size(), left_);
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t c = 0; c < frame_.size(); ++c) {
        out[f * frame_.size() + c] = frame_[c];
      }
    }
    left_ -= frames;
    position_ += frames;
    return frames * frame_.size();
  }
  std::size_t position() const { return position_; }

 private:
  std::vector<float> frame_;
  std::size_t left_;
  std::size_t position_ = 0;
  std::atomic<std::thread::id>* destroyed_on_;
};

// A sine at `hz`, mono, optionally asking for a conversion recipe of its own.
class Sine final : public testing::TestSource {
 public:
  Sine(double hz, std::uint32_t rate, std::optional<ResampleQuality> recipe = std::nullopt)
      : TestSource{1, rate}, step_{2.0 * M_PI * hz / rate}, recipe_{recipe} {}
  std::size_t fill(std::span<float> out) noexcept override {
    for (float& s : out) {
      s = static_cast<float>(0.5 * std::sin(phase_));
      phase_ += step_;
    }
    return out.size();
  }
  [[nodiscard]] std::optional<ResampleQuality> resample_quality() const noexcept override {
    return recipe_;
  }

 private:
  double phase_ = 0.0;
  double step_;
  std::optional<ResampleQuality> recipe_;
};

// Changes ramp over 5 ms: this many frames at 48 kHz.
constexpr std::size_t RAMP = 240;

// A mono source whose n-th sample is n / 2^20, so where it stands can be read off its output.
class Counter final : public testing::TestSource {
 public:
  explicit Counter(std::uint32_t rate = 48000) : TestSource{1, rate} {}
  std::size_t fill(std::span<float> out) noexcept override {
    for (float& s : out) {
      s = static_cast<float>(next_++) / 1048576.0F;
    }
    return out.size();
  }

 private:
  std::uint64_t next_ = 0;
};

std::vector<float> render(Mixer& mixer, std::size_t frames) {
  std::vector<float> out(frames * mixer.format().channels);
  mixer.render(out);
  return out;
}

TEST(Mixer, SumsQueuesEachAtItsVolume) {
  auto mixer = Mixer::create({48000, 2});
  auto a = mixer->create_queue();
  auto b = mixer->create_queue();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->volume(), 1.0F);  // a new queue plays at full volume
  ASSERT_TRUE(a->append(std::make_unique<Constant>(std::vector{0.25F, -0.5F}, 48000)));
  ASSERT_TRUE(b->append(std::make_unique<Constant>(std::vector{0.125F}, 48000)));
  auto out = render(*mixer, 2000);  // more than one block
  for (std::size_t f = 0; f < 2000; ++f) {
    ASSERT_FLOAT_EQ(out[2 * f], 0.375F);
    ASSERT_FLOAT_EQ(out[2 * f + 1], -0.375F);
  }
  a->set_volume(0.5F);
  b->set_volume(0.0F);
  out = render(*mixer, RAMP + 10);
  EXPECT_FLOAT_EQ(out[2 * RAMP], 0.125F);
  EXPECT_FLOAT_EQ(out[2 * RAMP + 1], -0.25F);
}

TEST(Mixer, PausedQueueIsSilentAndKeepsItsPosition) {
  auto mixer = Mixer::create({48000, 1});
  auto q = mixer->create_queue();
  auto source = std::make_unique<Constant>(std::vector{0.5F}, 48000);
  const Constant* raw = source.get();
  ASSERT_TRUE(q->append(std::move(source)));
  render(*mixer, 100);
  q->pause();
  EXPECT_TRUE(q->is_paused());
  render(*mixer, RAMP);  // fades out
  const auto held = raw->position();
  EXPECT_EQ(render(*mixer, 100), std::vector<float>(100, 0.0F));
  EXPECT_EQ(raw->position(), held);
  q->resume();
  render(*mixer, RAMP);  // fades in
  EXPECT_EQ(render(*mixer, 100), std::vector<float>(100, 0.5F));
  EXPECT_EQ(raw->position(), held + RAMP + 100);
}

TEST(Mixer, StoppedQueueIsReleasedOnTheControllingThreadNotTheRenderingOne) {
  auto mixer = Mixer::create({48000, 2});
  std::atomic<std::thread::id> destroyed_on{};
  {
    auto q = mixer->create_queue();
    ASSERT_TRUE(
        q->append(std::make_unique<Constant>(std::vector{0.5F}, 48000, SIZE_MAX, &destroyed_on)));
    render(*mixer, 10);
    q->stop();
    EXPECT_EQ(destroyed_on.load(), std::thread::id{});  // the renderer still holds it
  }
  // It fades out, then the renderer lets go of it.
  std::thread audio{[&] {
    render(*mixer, RAMP);
    render(*mixer, 10);
  }};
  audio.join();
  EXPECT_EQ(destroyed_on.load(), std::thread::id{});  // handed back, not freed by the renderer
  EXPECT_EQ(mixer->live_queues(), 1U);
  mixer->collect();
  EXPECT_EQ(destroyed_on.load(), std::this_thread::get_id());
  EXPECT_EQ(mixer->live_queues(), 0U);
  EXPECT_EQ(render(*mixer, 10), std::vector<float>(20, 0.0F));
}

TEST(Mixer, PlaysAppendedSourcesOneAfterTheOther) {
  auto mixer = Mixer::create({48000, 1});
  auto q = mixer->create_queue();
  ASSERT_TRUE(q->append(std::make_unique<Constant>(std::vector{0.25F}, 48000, 30)));
  ASSERT_TRUE(q->append(std::make_unique<Constant>(std::vector{0.5F}, 48000, 30)));
  const auto out = render(*mixer, 100);
  EXPECT_EQ(out[29], 0.25F);
  EXPECT_EQ(out[30], 0.5F);
  EXPECT_EQ(out[59], 0.5F);
  EXPECT_EQ(out[60], 0.0F);  // both ended: the queue is silent
}

TEST(Mixer, ConvertsRateAndPlaysMonoOnEveryChannel) {
  for (const auto quality :
       {ResampleQuality::quick, ResampleQuality::medium, ResampleQuality::very_high}) {
    auto mixer = Mixer::create({48000, 2}, 1024, quality);
    auto q = mixer->create_queue();
    ASSERT_TRUE(q->append(std::make_unique<Sine>(1000.0, 44100)));
    render(*mixer, 4800);  // past the resampler's delay
    const auto out = render(*mixer, 48000);
    const auto left = channel(out, 2, 0);
    const auto right = channel(out, 2, 1);
    EXPECT_EQ(left, right);
    EXPECT_NEAR(testing::peak_hz(left, 48000, 900, 1100, 0.1), 1000.0, 0.2);
    EXPECT_NEAR(testing::tone_amplitude(left, 48000, 1000.0), 0.5, 0.01);
  }
}

// A source that names a recipe is converted with it, whatever the mixer's; one that does not
// takes the mixer's. Told apart by what the cubic recipe lets through at 8 kHz: the images of the
// 44.1 kHz samples, some 40 dB down, where the filtering recipes leave nothing above -100 dB.
TEST(Mixer, EachSourceConvertsWithItsOwnRecipeOrElseTheMixers) {
  struct Case {
    ResampleQuality mixer;
    std::optional<ResampleQuality> source;
    bool images;
  };
  for (const Case& c : {Case{ResampleQuality::medium, std::nullopt, false},
                        Case{ResampleQuality::medium, ResampleQuality::quick, true},
                        Case{ResampleQuality::quick, std::nullopt, true},
                        Case{ResampleQuality::quick, ResampleQuality::medium, false},
                        Case{ResampleQuality::quick, ResampleQuality::very_high, false}}) {
    SCOPED_TRACE(static_cast<int>(c.mixer) * 10 + static_cast<int>(c.source.value_or(c.mixer)));
    auto mixer = Mixer::create({48000, 1}, 1024, c.mixer);
    auto q = mixer->create_queue();
    ASSERT_TRUE(q->append(std::make_unique<Sine>(8000.0, 44100, c.source)));
    render(*mixer, 4800);  // past the converter's delay
    const double residue = sine_residue_db(channel(render(*mixer, 9600), 1, 0), 48000, 8000.0);
    if (c.images) {
      EXPECT_GT(residue, -60.0);
    } else {
      EXPECT_LT(residue, -100.0);
    }
  }
}

// Sources at one foreign rate are converted together; each keeps its own gain and pause.
TEST(Mixer, SourcesSharingARateKeepTheirOwnLevelsAndPauses) {
  auto mixer = Mixer::create({48000, 2});
  auto low = mixer->create_queue();
  auto high = mixer->create_queue();
  auto other_rate = mixer->create_queue();
  ASSERT_TRUE(low && high && other_rate);
  ASSERT_TRUE(low->append(std::make_unique<Sine>(1000.0, 44100)));
  ASSERT_TRUE(high->append(std::make_unique<Sine>(1500.0, 44100)));
  ASSERT_TRUE(other_rate->append(std::make_unique<Sine>(2000.0, 32000)));
  low->set_volume(0.5F);
  render(*mixer, 4800);  // past the converters' delay
  auto left = channel(render(*mixer, 48000), 2, 0);
  EXPECT_NEAR(testing::tone_amplitude(left, 48000, 1000.0), 0.25, 0.01);
  EXPECT_NEAR(testing::tone_amplitude(left, 48000, 1500.0), 0.5, 0.01);
  EXPECT_NEAR(testing::tone_amplitude(left, 48000, 2000.0), 0.5, 0.01);

  high->pause();
  render(*mixer, 4800);
  left = channel(render(*mixer, 48000), 2, 0);
  EXPECT_NEAR(testing::tone_amplitude(left, 48000, 1000.0), 0.25, 0.01);
  EXPECT_LT(testing::tone_amplitude(left, 48000, 1500.0), 1e-4);

  // Everything paused: the converters' last sound drains out, then the output is exact silence.
  low->pause();
  other_rate->pause();
  render(*mixer, 4800);
  EXPECT_EQ(render(*mixer, 4800), std::vector<float>(9600, 0.0F));
  high->resume();
  render(*mixer, 4800);
  left = channel(render(*mixer, 48000), 2, 0);
  EXPECT_NEAR(testing::tone_amplitude(left, 48000, 1500.0), 0.5, 0.01);
}

// Every source at a foreign rate has a converter of its own, however many rates play at once,
// and the converter goes with its queue.
TEST(Mixer, SourcesOfManyRatesPlayAtOnce) {
  auto mixer = Mixer::create({48000, 1});
  std::vector<PlaybackQueue> queues;
  for (int i = 0; i < 12; ++i) {
    auto q = mixer->create_queue();
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->append(std::make_unique<Sine>(300.0 + 100.0 * i, 8000 + 4000 * i)));
    q->set_volume(0.1F);
    queues.push_back(std::move(*q));
  }
  render(*mixer, 4800);
  const auto out = channel(render(*mixer, 48000), 1, 0);
  for (int i = 0; i < 12; ++i) {
    EXPECT_NEAR(testing::tone_amplitude(out, 48000, 300.0 + 100.0 * i), 0.05, 0.002) << i;
  }
  queues.clear();
  render(*mixer, RAMP);
  render(*mixer, 1);
  mixer->collect();
  EXPECT_EQ(mixer->live_queues(), 0U);
}

// A converted source starts with its queue, not after the silence its converter was primed with
// (before, a 44.1 kHz source started 15 ms late on a 48 kHz device).
TEST(Mixer, ConvertedSourceStartsAtOnce) {
  for (const std::uint32_t rate : {44100U, 32000U, 22050U, 96000U}) {
    SCOPED_TRACE(rate);
    auto mixer = Mixer::create({48000, 1});
    auto q = mixer->create_queue();
    ASSERT_TRUE(q->append(std::make_unique<Constant>(std::vector{1.0F}, rate)));
    const auto out = render(*mixer, 4800);
    const auto half = std::find_if(out.begin(), out.end(), [](float s) { return s > 0.5F; });
    ASSERT_NE(half, out.end());
    EXPECT_LT(half - out.begin(), 48) << "frames of silence before the source";
    EXPECT_NEAR(out[4000], 1.0F, 0.01F);
  }
}

// A queue whose sources change rate plays them in order.
TEST(Mixer, SourcesOfDifferentRatesInOneQueuePlayInOrder) {
  auto mixer = Mixer::create({48000, 1});
  auto q = mixer->create_queue();
  ASSERT_TRUE(q->append(std::make_unique<Constant>(std::vector{0.25F}, 44100, 4410)));
  ASSERT_TRUE(q->append(std::make_unique<Constant>(std::vector{0.5F}, 48000, 4800)));
  ASSERT_TRUE(q->append(std::make_unique<Constant>(std::vector{0.125F}, 32000, 3200)));
  const auto out = render(*mixer, 48000);
  // Each source is 0.1 s long; the converters add a few milliseconds at each change.
  const auto at = [&](double seconds) { return out[static_cast<std::size_t>(seconds * 48000)]; };
  EXPECT_NEAR(at(0.05), 0.25F, 0.01F);
  EXPECT_NEAR(at(0.16), 0.5F, 0.01F);
  EXPECT_NEAR(at(0.27), 0.125F, 0.01F);
  EXPECT_EQ(at(0.5), 0.0F);  // all three ended
}

TEST(Mixer, StereoOnAMonoDeviceIsTheMeanOfItsChannels) {
  auto mixer = Mixer::create({48000, 1});
  auto q = mixer->create_queue();
  ASSERT_TRUE(q->append(std::make_unique<Constant>(std::vector{0.5F, 0.25F}, 48000)));
  EXPECT_EQ(render(*mixer, 4), std::vector<float>(4, 0.375F));
}

TEST(Mixer, RendersTheDevicesSampleTypeClipped) {
  struct Case {
    SampleType type;
    float in;
    std::int64_t expected;
  };
  for (const auto& c :
       {Case{SampleType::s16, 0.5F, 16384}, Case{SampleType::s16, 2.0F, 32767},
        Case{SampleType::s16, -2.0F, -32767}, Case{SampleType::s32, 1.5F, 2147483520},
        Case{SampleType::s32, -0.5F, -1073741760}}) {
    auto mixer = Mixer::create({48000, 1, c.type});
    auto q = mixer->create_queue();
    ASSERT_TRUE(q->append(std::make_unique<Constant>(std::vector{c.in}, 48000)));
    std::vector<std::byte> out(c.type == SampleType::s16 ? 2 : 4);
    mixer->render_bytes(out);
    std::int64_t got = 0;
    if (c.type == SampleType::s16) {
      std::int16_t v = 0;
      std::memcpy(&v, out.data(), 2);
      got = v;
    } else {
      std::int32_t v = 0;
      std::memcpy(&v, out.data(), 4);
      got = v;
    }
    EXPECT_EQ(got, c.expected) << c.in;
  }
}

TEST(Mixer, RefusesWhatItCannotHold) {
  auto mixer = Mixer::create({48000, 2});
  std::vector<PlaybackQueue> queues;
  for (std::size_t i = 0; i < Mixer::MAX_QUEUES; ++i) {
    auto q = mixer->create_queue();
    ASSERT_TRUE(q);
    queues.push_back(std::move(*q));
  }
  EXPECT_EQ(mixer->create_queue().error(), QueueError::too_many_queues);
  queues.pop_back();  // stopped, but not yet let go by the renderer
  EXPECT_EQ(mixer->create_queue().error(), QueueError::too_many_queues);
  render(*mixer, 1);
  EXPECT_TRUE(mixer->create_queue());

  auto& q = queues.front();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(q.append(std::make_unique<Constant>(std::vector{0.1F}, 48000, 1)));
  }
  EXPECT_EQ(q.append(std::make_unique<Constant>(std::vector{0.1F}, 48000)).error(),
            QueueError::queue_full);
  EXPECT_EQ(queues[1].append(std::make_unique<Constant>(std::vector<float>{}, 48000)).error(),
            QueueError::bad_source);
  EXPECT_EQ(to_text(QueueError::no_device), "The audio output device is no longer available.");
}

// Control from one thread while another renders, as the UI and audio threads do.
TEST(Mixer, ControlWhileRenderingOnAnotherThread) {
  auto mixer = Mixer::create({48000, 2}, 256);
  std::atomic<bool> done{false};
  std::thread audio{[&] {
    std::vector<float> out(512);
    while (!done.load()) {
      mixer->render(out);
      for (const float s : out) {
        ASSERT_LE(std::abs(s), 3.0F);
      }
    }
  }};
  // Until the renderer lets go of stopped queues their slots stay taken: wait for it then.
  const auto create = [&] {
    auto q = mixer->create_queue();
    while (!q && q.error() == QueueError::too_many_queues) {
      std::this_thread::yield();
      q = mixer->create_queue();
    }
    return q;
  };
  for (int round = 0; round < 300; ++round) {
    auto a = create();
    auto b = create();
    if (!a || !b) {
      ADD_FAILURE() << "no queue";
      break;
    }
    ASSERT_TRUE(a->append(std::make_unique<Sine>(440.0, 44100)));
    ASSERT_TRUE(b->append(std::make_unique<Constant>(std::vector{0.5F, 0.5F}, 48000, 1000)));
    for (int i = 0; i < 20; ++i) {
      a->set_volume(static_cast<float>(i) / 20.0F);
      i % 2 == 0 ? b->pause() : b->resume();
    }
    if (round % 3 == 0) {
      std::this_thread::yield();
    }
  }
  done.store(true);
  audio.join();
  render(*mixer, RAMP);  // fades out the queues stopped after the renderer's last turn
  render(*mixer, 1);     // and lets go of them
  mixer->collect();
  EXPECT_EQ(mixer->live_queues(), 0U);
}

// Every change reaches its new level in a straight line over 5 ms: no step, no overshoot.
TEST(Mixer, ChangesRampWithoutAStep) {
  struct Case {
    const char* name;
    void (*change)(Mixer&, PlaybackQueue&);
    float after;
  };
  const Case cases[] = {
      {"volume", [](Mixer&, PlaybackQueue& q) { q.set_volume(0.25F); }, 0.25F},
      {"pause", [](Mixer&, PlaybackQueue& q) { q.pause(); }, 0.0F},
      {"stop", [](Mixer&, PlaybackQueue& q) { q.stop(); }, 0.0F},
      {"output gain", [](Mixer& m, PlaybackQueue&) { m.set_output_gain(0.5F); }, 0.5F},
  };
  for (const auto& c : cases) {
    auto mixer = Mixer::create({48000, 1});
    auto q = mixer->create_queue();
    ASSERT_TRUE(q->append(std::make_unique<Constant>(std::vector{1.0F}, 48000)));
    render(*mixer, 100);
    c.change(*mixer, *q);
    const auto out = render(*mixer, 2 * RAMP);
    const float step = (1.0F - c.after) / static_cast<float>(RAMP);
    for (std::size_t i = 0; i < RAMP; ++i) {
      ASSERT_NEAR(out[i], 1.0F - step * static_cast<float>(i + 1), 1e-4F) << c.name << " " << i;
    }
    EXPECT_EQ(out[2 * RAMP - 1], c.after) << c.name;
  }
}

// A rewound stretch renders again as the queues stand now: unchanged where nothing changed,
// at the new level (after a 5 ms blend) where something did, from the same place in each source.
TEST(Mixer, RewindRendersTheUnheardStretchAgain) {
  struct Case {
    const char* name;
    std::uint32_t rate;  // the source's: converted when not the device's
  };
  for (const Case& c : {Case{"at the device's rate", 48000}, Case{"converted", 44100}}) {
    SCOPED_TRACE(c.name);
    auto mixer = Mixer::create({48000, 1});
    auto q = mixer->create_queue();
    ASSERT_TRUE(q->append(std::make_unique<Sine>(440.0, c.rate)));
    render(*mixer, 4800);
    const auto first = render(*mixer, 9600);

    // Nothing changed: the same samples again.
    const std::size_t back = mixer->rewind(5000);
    EXPECT_GT(back, 5000U - 256U);
    EXPECT_LE(back, 5000U);
    const auto again = render(*mixer, back);
    for (std::size_t i = 0; i < back; ++i) {
      ASSERT_NEAR(again[i], first[9600 - back + i], 1e-6F) << i;
    }

    // Half the level: blended in over 5 ms, then exactly half of what was there.
    q->set_volume(0.5F);
    const std::size_t back2 = mixer->rewind(4000);
    const auto halved = render(*mixer, back2);
    float largest_step = 0.0F;
    for (std::size_t i = 1; i < back2; ++i) {
      largest_step = std::max(largest_step, std::abs(halved[i] - halved[i - 1]));
    }
    const float sine_step = static_cast<float>(0.5 * 2.0 * M_PI * 440.0 / 48000.0);
    EXPECT_LE(largest_step, sine_step * 1.05F);
    for (std::size_t i = RAMP; i < back2; ++i) {
      ASSERT_NEAR(halved[i], 0.5F * first[9600 - back2 + i], 1e-6F) << i;
    }
  }
}

// What a rewind makes of pauses, new queues and stops.
TEST(Mixer, RewindAppliesPausesNewQueuesAndStopsFromItsStart) {
  auto mixer = Mixer::create({48000, 1});
  auto counted = mixer->create_queue();
  ASSERT_TRUE(counted->append(std::make_unique<Counter>()));
  const auto before = render(*mixer, 10240);

  // Paused: it fades out from the rewind's start, and resumes from the sample it had reached
  // there, for what came after was never heard.
  counted->pause();
  const std::size_t back = mixer->rewind(2048);
  ASSERT_EQ(back, 2048U);
  const auto paused = render(*mixer, 2048);
  EXPECT_EQ(paused[RAMP + 1], 0.0F);
  counted->resume();
  const auto resumed = render(*mixer, RAMP + 10);
  constexpr float UNIT = 1.0F / 1048576.0F;
  EXPECT_NEAR(resumed[RAMP + 1], before[8192] + static_cast<float>(RAMP + 1) * UNIT, UNIT / 10);

  // A queue that came after the rewind's start plays from its beginning at that start.
  auto late = mixer->create_queue();
  ASSERT_TRUE(late->append(std::make_unique<Counter>()));
  render(*mixer, 100);
  counted->set_volume(0.0F);
  const std::size_t back2 = mixer->rewind(3000);
  ASSERT_GT(back2, 2048U);
  const auto with_late = render(*mixer, back2);
  EXPECT_NEAR(with_late[RAMP], static_cast<float>(RAMP) * UNIT, UNIT / 10);

  // Stopped: gone from the start and let go of at once, the blend fading it out.
  late->stop();
  EXPECT_EQ(mixer->live_queues(), 2U);
  const std::size_t back3 = mixer->rewind(3000);
  mixer->collect();
  EXPECT_EQ(mixer->live_queues(), 1U);
  const auto without = render(*mixer, back3);
  EXPECT_GT(without[0], 0.0F);
  EXPECT_EQ(without[RAMP + 1], 0.0F);
}

TEST(Mixer, RewindReachesNoFurtherThanItKeeps) {
  auto mixer = Mixer::create({48000, 2});
  EXPECT_EQ(mixer->rewind(1000), 0U);  // nothing rendered yet
  auto q = mixer->create_queue();
  ASSERT_TRUE(q->append(std::make_unique<Sine>(440.0, 44100)));
  render(*mixer, 48000);
  const std::size_t most = mixer->rewindable_frames();
  EXPECT_GE(most, 48000U * 35 / 100);  // more than the longest device buffer in use
  const std::size_t back = mixer->rewind(48000);
  EXPECT_LE(back, most);
  EXPECT_GT(back, most - 256);
  // No rewind, no cut: a stopped queue is left to fade out on the next render.
  q->stop();
  EXPECT_EQ(mixer->rewind(0), 0U);
  mixer->collect();
  EXPECT_EQ(mixer->live_queues(), 1U);
}

// A slow fade of the whole output glides over its ramp, and a rewind in the middle of it picks the
// glide up where it was rather than jumping to its end.
TEST(Mixer, OutputFadeGlidesThroughARewind) {
  auto mixer = Mixer::create({48000, 1});
  auto q = mixer->create_queue();
  ASSERT_TRUE(q->append(std::make_unique<Constant>(std::vector{1.0F}, 48000)));
  render(*mixer, 512);
  mixer->set_output_gain(0.0F, std::chrono::milliseconds{100});
  const auto gliding = render(*mixer, 4096);
  EXPECT_NEAR(gliding[2399], 0.5F, 1e-3F);  // half way after 50 ms
  const std::size_t back = mixer->rewind(1500);
  ASSERT_EQ(back, 1280U);  // to the first multiple of 256 frames within reach
  const auto again = render(*mixer, back);
  for (std::size_t i = 0; i < back; ++i) {
    ASSERT_NEAR(again[i], gliding[4096 - back + i], 1e-5F) << i;
  }
  EXPECT_EQ(render(*mixer, 1000)[999], 0.0F);
}

// The output gain and its ramp are read as one: while one thread alternates a slow fade to
// silence with a quick return to full level, the output never falls faster than the slow fade
// allows. A pair torn apart (silence with the quick ramp) would fall in 5 ms.
TEST(Mixer, OutputGainNeverMeetsAnotherCallsRamp) {
  auto mixer = Mixer::create({48000, 1}, 16);
  auto q = mixer->create_queue();
  ASSERT_TRUE(q->append(std::make_unique<Constant>(std::vector{1.0F}, 48000)));
  // Small blocks: the gain is read once a block, so many reads stand a fair chance of falling
  // between the two halves of a call.
  std::vector<float> out(4);
  mixer->render(out);  // the first render takes the gain as it stands, with no ramp
  std::atomic<bool> done{false};
  std::thread control{[&] {
    while (!done.load(std::memory_order_relaxed)) {
      mixer->set_output_gain(0.0F, std::chrono::milliseconds{1000});
      mixer->set_output_gain(1.0F, std::chrono::milliseconds{5});
    }
  }};
  // A fall over 1 s moves at most 1/48000 a frame; a fall over 5 ms, up to 1/240.
  constexpr float slowest_fall = 1.0F / 48000.0F;
  float previous = out.back();
  float steepest = 0.0F;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds{800};
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 1000; ++i) {
      mixer->render(out);
      for (const float s : out) {
        steepest = std::max(steepest, previous - s);
        previous = s;
      }
    }
  }
  done.store(true);
  control.join();
  EXPECT_LE(steepest, slowest_fall * 1.01F);
}

// A host rests its device on quiet_frames: it must count only silence that lasts until a queue
// changes, never a stretch a fading queue or a rewind still fills.
TEST(MixerRest, QuietFramesCountOnlySilenceThatLasts) {
  struct Case {
    const char* name;
    std::function<void(PlaybackQueue&, Mixer&)> change;  // after 256 frames of sound
    std::size_t quiet;                                   // after RAMP and then 1000 more frames
  };
  const Case cases[] = {
      {"playing on", [](PlaybackQueue&, Mixer&) {}, 0},
      {"paused", [](PlaybackQueue& q, Mixer&) { q.pause(); }, 1000},
      {"stopped", [](PlaybackQueue& q, Mixer&) { q.stop(); }, 1000},
      {"volume 0", [](PlaybackQueue& q, Mixer&) { q.set_volume(0.0F); }, 1000},
      {"output gain 0", [](PlaybackQueue&, Mixer& m) { m.set_output_gain(0.0F); }, 0},
  };
  for (const auto& c : cases) {
    auto mixer = Mixer::create({48000, 2});
    auto q = mixer->create_queue();
    ASSERT_TRUE(q && q->append(std::make_unique<Constant>(std::vector{0.5F, 0.5F}, 48000)));
    render(*mixer, 256);
    EXPECT_EQ(mixer->quiet_frames(), 0U) << c.name;
    c.change(*q, *mixer);
    render(*mixer, RAMP);
    EXPECT_EQ(mixer->quiet_frames(), 0U) << c.name << ": while it fades";
    render(*mixer, 1000);
    EXPECT_EQ(mixer->quiet_frames(), c.quiet) << c.name;
  }

  // Nothing queued at all is silence from the first frame.
  auto empty = Mixer::create({48000, 2});
  render(*empty, 700);
  EXPECT_EQ(empty->quiet_frames(), 700U);

  // A rewind over the fall of a pause: what it steps back over held sound, so none of it counts
  // until it is rendered again, and the new version's blend counts as sound too.
  auto mixer = Mixer::create({48000, 2});
  auto q = mixer->create_queue();
  ASSERT_TRUE(q && q->append(std::make_unique<Constant>(std::vector{0.5F, 0.5F}, 48000)));
  render(*mixer, 1024);
  q->pause();
  render(*mixer, 2048);
  EXPECT_EQ(mixer->quiet_frames(), 2048U - 256U);  // the block of the fall is sound
  ASSERT_EQ(mixer->rewind(2560), 2560U);
  EXPECT_EQ(mixer->quiet_frames(), 0U);
  render(*mixer, 2560);
  EXPECT_EQ(mixer->quiet_frames(), 2560U - 256U);
}

// The first change after a rest that can make sound wakes the host, once, on the thread that
// made it; a change that only quietens does not, and a rest is refused when a change came after
// the render it would rest on.
TEST(MixerRest, TheFirstChangeThatCanSoundWakesTheHostOnce) {
  struct Case {
    const char* name;
    std::function<void(Mixer&, PlaybackQueue&)> change;
    int wakes;
  };
  const Case cases[] = {
      {"resume", [](Mixer&, PlaybackQueue& q) { q.resume(); }, 1},
      {"volume", [](Mixer&, PlaybackQueue& q) { q.set_volume(0.5F); }, 1},
      {"new queue", [](Mixer& m, PlaybackQueue&) { ASSERT_TRUE(m.create_queue()); }, 1},
      {"source",
       [](Mixer&, PlaybackQueue& q) {
         ASSERT_TRUE(q.append(std::make_unique<Constant>(std::vector{0.5F}, 48000)));
       },
       1},
      {"output gain", [](Mixer& m, PlaybackQueue&) { m.set_output_gain(0.5F); }, 1},
      {"pause", [](Mixer&, PlaybackQueue& q) { q.pause(); }, 0},
      {"stop", [](Mixer&, PlaybackQueue& q) { q.stop(); }, 0},
  };
  for (const auto& c : cases) {
    auto mixer = Mixer::create({48000, 1});
    int wakes = 0;
    std::thread::id woken_on;
    mixer->on_wake([&] {
      ++wakes;
      woken_on = std::this_thread::get_id();
    });
    auto q = mixer->create_queue();
    ASSERT_TRUE(q && q->append(std::make_unique<Constant>(std::vector{0.5F}, 48000)));
    q->pause();
    render(*mixer, 1024);
    ASSERT_TRUE(mixer->rest()) << c.name;
    c.change(*mixer, *q);
    EXPECT_EQ(wakes, c.wakes) << c.name;
    if (c.wakes > 0) {
      EXPECT_EQ(woken_on, std::this_thread::get_id()) << c.name;
    }
    mixer->set_output_gain(0.8F);
    mixer->set_output_gain(1.0F);
    EXPECT_EQ(wakes, 1) << c.name << ": woken once, and then no more";
  }

  auto mixer = Mixer::create({48000, 1});
  int wakes = 0;
  mixer->on_wake([&] { ++wakes; });
  auto q = mixer->create_queue();
  ASSERT_TRUE(q && q->append(std::make_unique<Constant>(std::vector{0.5F}, 48000)));
  q->pause();
  render(*mixer, 1024);
  q->resume();  // after the render the rest would be based on
  EXPECT_FALSE(mixer->rest());
  EXPECT_EQ(wakes, 0);
  render(*mixer, 1024);
  EXPECT_EQ(mixer->quiet_frames(), 0U);
}

// The audio thread rests when it finds the mix quiet, while another thread resumes the queue at
// the worst moments: between the quiet render and the rest (as a host writes what it rendered
// before it rests), and once it rests. Neither may leave the mix asleep with a queue running.
// Resting and waking hold one lock, as a host's must.
TEST(MixerRest, NoWakeUpIsLostBetweenTheThreads) {
  auto mixer = Mixer::create({48000, 1}, 256);
  std::mutex host;
  bool asleep = false;  // under `host`
  std::atomic<bool> done{false};
  std::atomic<int> quiet_renders{0};
  std::atomic<int> rests{0};
  mixer->on_wake([&] {
    const std::lock_guard lock{host};
    asleep = false;
  });
  auto q = mixer->create_queue();
  ASSERT_TRUE(q && q->append(std::make_unique<Constant>(std::vector{0.5F}, 48000)));
  const auto sleeping = [&] {
    const std::lock_guard lock{host};
    return asleep;
  };
  std::thread audio{[&] {
    std::vector<float> out(256);
    while (!done.load()) {
      std::unique_lock lock{host};
      if (asleep) {
        lock.unlock();
        std::this_thread::yield();
        continue;
      }
      mixer->render(out);
      if (mixer->quiet_frames() == 0) {
        continue;
      }
      quiet_renders.fetch_add(1);
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds{100});  // writing it out
      lock.lock();
      if (mixer->rest()) {
        asleep = true;
        rests.fetch_add(1);
      }
    }
  }};
  const auto until = [](const std::function<bool()>& condition) {
    for (int spin = 0; !condition() && spin < 1000000; ++spin) {
      std::this_thread::yield();
    }
  };
  for (int round = 0; round < 200; ++round) {
    q->pause();
    if (round % 2 == 0) {
      const int seen = quiet_renders.load();
      until([&] { return quiet_renders.load() > seen; });
    } else {
      until(sleeping);
    }
    q->resume();
    std::this_thread::sleep_for(std::chrono::microseconds{300});  // past any rest under way
    ASSERT_FALSE(sleeping()) << "round " << round << ": asleep with the queue running";
  }
  done.store(true);
  audio.join();
  EXPECT_GE(rests.load(), 100) << "the rest itself was hardly taken";
}

// Once a host has named its audio thread, rendering anywhere else is a fault debug builds stop
// at; the named thread itself renders as before.
TEST(MixerDeathTest, RenderingOffTheClaimedThreadAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "the thread check is compiled in debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto claimed_elsewhere = [] {
    auto mixer = Mixer::create({48000, 2});
    std::thread{[&] {
      mixer->claim_render_thread();
      render(*mixer, 64);
    }}.join();
    return mixer;
  };
  EXPECT_DEATH(render(*claimed_elsewhere(), 64), "audio thread");
  EXPECT_DEATH(claimed_elsewhere()->rewind(64), "audio thread");
  auto mixer = Mixer::create({48000, 2});
  mixer->claim_render_thread();
  EXPECT_EQ(render(*mixer, 64).size(), 128U);
#endif
}

}  // namespace
}  // namespace velmora::sound
