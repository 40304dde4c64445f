// Cost per sample of the tone generators through the block interface the mixer uses, against the
// floor: the same single-precision formulas evaluated inline in a bare loop.

#include <cmath>
#include <vector>

#include "audio.hpp"
#include "side_by_side.hpp"
#include "stations.hpp"

namespace {

// Times two generators and a hand-written loop for each, all filling blocks of this size. Both
// sides of a pair take their frequencies from the first station, so they do the same arithmetic
// and differ in how the code is reached. The benchmarks are registered under names that main later
// uses to look up the collected results and print each pair's ratio, so a name must be changed in
// both places.
constexpr std::size_t BLOCK = 512;  // a typical device period in samples

// Pulled as the mixer pulls it: a block at a time through the Source interface.
template <class Generator>
void through_source(benchmark::State& state, float hz) {
  Generator generator{hz};
  velmora::sound::Source* source = &generator;
  // Hides from the optimiser what the pointer refers to, so fill is called through the interface
  // rather than resolved to Generator and inlined.
  benchmark::DoNotOptimize(source);
  std::vector<float> block(BLOCK);
  for (auto _ : state) {
    source->fill(block);
    benchmark::DoNotOptimize(block.data());
    // Makes the block's stores count as observed; otherwise writes that the next pass overwrites
    // could be dropped.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(BLOCK));
}

void binaural_floor(benchmark::State& state) {
  const float tau = velmora::TAU;
  const float left_step = (velmora::CARRIER_HZ * tau) / 44100.0F;
  const float right_step = ((velmora::CARRIER_HZ + velmora::STATIONS[0].beat_hz) * tau) / 44100.0F;
  float left = 0.0F;
  float right = 0.0F;
  std::vector<float> block(BLOCK);
  for (auto _ : state) {
    // Left and right samples interleave, so 512 samples are 256 steps of each phase.
    for (std::size_t i = 0; i < BLOCK; i += 2) {
      block[i] = 0.2F * sinf(left);
      block[i + 1] = 0.2F * sinf(right);
      // Wrapping keeps the phase below one turn, where a float still resolves the small step.
      left = fmodf(left + left_step, tau);
      right = fmodf(right + right_step, tau);
    }
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(BLOCK));
}

void ambience_floor(benchmark::State& state) {
  const float tau = velmora::TAU;
  const float step = (velmora::STATIONS[0].ambient_hz * tau) / 44100.0F;
  float phase = 0.0F;
  std::vector<float> block(BLOCK);
  for (auto _ : state) {
    for (float& sample : block) {
      // The sines sum to at most 1.5, so the output stays within 0.12.
      sample = (sinf(phase) + sinf(phase * 0.5F) * 0.5F) * 0.08F;
      phase = fmodf(phase + step, tau);
    }
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(BLOCK));
}

}  // namespace

int main(int argc, char** argv) {
  const auto each = [](auto* bench) { bench->Repetitions(9)->ReportAggregatesOnly(true); };
  each(benchmark::RegisterBenchmark("binaural_through_source",
                                    through_source<velmora::BinauralBeat>,
                                    velmora::STATIONS[0].beat_hz));
  each(benchmark::RegisterBenchmark("binaural_floor", binaural_floor));
  each(benchmark::RegisterBenchmark("ambience_through_source", through_source<velmora::AmbientTone>,
                                    velmora::STATIONS[0].ambient_hz));
  each(benchmark::RegisterBenchmark("ambience_floor", ambience_floor));
  benchmark::Initialize(&argc, argv);
  velmora::bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  fmt::print("\n{:<22} {:>14} {:>14} {:>8}  goal\n", "generator", "ns/sample", "floor ns/sample",
             "ratio");
  for (const auto& [label, ours, floor] :
       {std::tuple{"binaural beat", "binaural_through_source", "binaural_floor"},
        std::tuple{"ambience tone", "ambience_through_source", "ambience_floor"}}) {
    const auto* a = reporter.find(ours);
    const auto* b = reporter.find(floor);
    // A benchmark filter on the command line can leave either one out, and then the row is
    // skipped.
    if (a == nullptr || b == nullptr) {
      continue;
    }
    const double ns = velmora::bench::ns_per_item(*a);
    const double ref = velmora::bench::ns_per_item(*b);
    // 1.2 ns against a floor of 1.0 prints 1.200, above the goal, which is only printed and never
    // changes the exit status.
    fmt::print("{:<22} {:>14.3f} {:>14.3f} {:>8.3f}  <= 1.15\n", label, ns, ref, ns / ref);
  }
  return 0;
}
