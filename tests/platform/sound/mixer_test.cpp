#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>
#include <velmora/sound/mixer.hpp>

#include "signal.hpp"
#include "test_source.hpp"

namespace velmora::sound {
namespace {

using testing::channel;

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

// A sine at `hz`, mono.
class Sine final : public testing::TestSource {
 public:
  Sine(double hz, std::uint32_t rate) : TestSource{1, rate}, step_{2.0 * M_PI * hz / rate} {}
  std::size_t fill(std::span<float> out) noexcept override {
    for (float& s : out) {
      s = static_cast<float>(0.5 * std::sin(phase_));
      phase_ += step_;
    }
    return out.size();
  }

 private:
  double phase_ = 0.0;
  double step_;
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
  out = render(*mixer, 10);
  EXPECT_FLOAT_EQ(out[0], 0.125F);
  EXPECT_FLOAT_EQ(out[1], -0.25F);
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
  const auto silent = render(*mixer, 100);
  EXPECT_EQ(silent, std::vector<float>(100, 0.0F));
  EXPECT_EQ(raw->position(), 100U);
  q->resume();
  EXPECT_EQ(render(*mixer, 100), std::vector<float>(100, 0.5F));
  EXPECT_EQ(raw->position(), 200U);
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
  std::thread audio{[&] { render(*mixer, 10); }};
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

// Each foreign rate takes a converter; they are few, so they must come back once unused, whether
// or not the device rendered in between (a paused or silent device may not).
TEST(Mixer, RateConvertersAreReusedAndLimited) {
  auto mixer = Mixer::create({48000, 1});
  const auto rate_of = [](int i) { return static_cast<std::uint32_t>(8000 + 1000 * i); };
  for (int round = 0; round < 40; ++round) {
    auto q = mixer->create_queue();
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->append(std::make_unique<Sine>(500.0, rate_of(round)))) << round;
    render(*mixer, 2400);
    const auto out = channel(render(*mixer, 24000), 1, 0);
    EXPECT_NEAR(testing::peak_hz(out, 48000, 400, 600, 0.5), 500.0, 1.0);
    q->stop();
    render(*mixer, 10);  // the renderer lets go of the queue and of its converter
  }
  // One rate again and again, with only the render that lets go of each stopped queue: its
  // converter is taken back before the renderer has released it.
  for (int round = 0; round < 40; ++round) {
    auto q = mixer->create_queue();
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->append(std::make_unique<Sine>(500.0, 44100))) << round;
    q->stop();
    render(*mixer, 1);
  }

  std::vector<PlaybackQueue> queues;
  for (int i = 0;; ++i) {
    auto q = mixer->create_queue();
    ASSERT_TRUE(q);
    auto appended = q->append(std::make_unique<Sine>(500.0, rate_of(i)));
    if (!appended) {
      EXPECT_EQ(appended.error(), QueueError::too_many_rates);
      EXPECT_EQ(to_text(appended.error()), "Too many different sample rates playing at once");
      EXPECT_GE(queues.size(), 4U);  // songs, tones and more at once
      break;
    }
    queues.push_back(std::move(*q));
  }
  // A rate already converted still plays, and a freed converter serves a new rate.
  auto same = mixer->create_queue();
  ASSERT_TRUE(same && same->append(std::make_unique<Sine>(500.0, rate_of(0))));
  queues.pop_back();
  render(*mixer, 10);
  auto fresh = mixer->create_queue();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->append(std::make_unique<Sine>(500.0, 96000)));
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
  EXPECT_EQ(to_text(QueueError::no_device), "NoDevice");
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
  render(*mixer, 1);  // lets go of the queues stopped after the renderer's last turn
  mixer->collect();
  EXPECT_EQ(mixer->live_queues(), 0U);
}

}  // namespace
}  // namespace velmora::sound
