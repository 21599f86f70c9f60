// Throughput of the payload unpacker against a plain zlib inflate loop over
// the same gzip member, in the same binary and with the same zlib. Prints the
// unpacker's throughput as a fraction of the plain loop's.
//
// Usage: karvo_decompress_bench [payload.gz] [benchmark flags...]
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "decompress/heap.h"
#include "decompress/unpack.h"

namespace {

std::vector<uint8_t> member;
std::vector<uint8_t> output;
uint64_t image_bytes;

bool load_member(const char *path) {
  FILE *file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) member.insert(member.end(), chunk, chunk + n);
  std::fclose(file);
  if (member.size() < 18) return false;
  const uint8_t *isize = member.data() + member.size() - 4;
  image_bytes = uint64_t{isize[0]} | uint64_t{isize[1]} << 8 | uint64_t{isize[2]} << 16 | uint64_t{isize[3]} << 24;
  return true;
}

uint32_t trailer_crc() {
  const uint8_t *crc = member.data() + member.size() - 8;
  return uint32_t{crc[0]} | uint32_t{crc[1]} << 8 | uint32_t{crc[2]} << 16 | uint32_t{crc[3]} << 24;
}

bool output_matches_trailer() {
  return crc32(0, output.data(), static_cast<uInt>(image_bytes)) == trailer_crc();
}

void BM_unpack_gzip_buffer(benchmark::State &state) {
  decompressor_heap_set_bounds();
  for (auto _ : state) {
    const int result =
        unpack_gzip_buffer(member.data(), static_cast<int64_t>(member.size()), output.data(), output.size());
    if (result != 0) state.SkipWithError("unpack_gzip_buffer failed");
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image_bytes));
}

// What a plain caller of zlib writes: heap-allocated state, the 10-byte
// header skipped, one output buffer for the whole image.
int plain_zlib_inflate() {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return -1;
  stream.next_in = member.data() + 10;
  stream.avail_in = static_cast<uInt>(member.size() - 10);
  stream.next_out = output.data();
  stream.avail_out = static_cast<uInt>(output.size());
  int answer;
  do {
    answer = inflate(&stream, Z_NO_FLUSH);
  } while (answer == Z_OK);
  inflateEnd(&stream);
  return answer == Z_STREAM_END ? 0 : -1;
}

void BM_zlib_inflate_loop(benchmark::State &state) {
  for (auto _ : state) {
    if (plain_zlib_inflate() != 0) state.SkipWithError("plain inflate failed");
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image_bytes));
}

// The fastest repetition is the estimate least disturbed by other work on
// the machine; the ratio is taken from it.
double fastest(const std::vector<double> &times) { return *std::min_element(times.begin(), times.end()); }

BENCHMARK(BM_unpack_gzip_buffer)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK(BM_zlib_inflate_loop)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", fastest);

// Keeps the real time per iteration of each benchmark: the "min" aggregate
// when repetitions run, else the single run.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  ratio_reporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      const std::string name = run.run_name.function_name;
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
        fastest_time[name] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Iteration) {
        single[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  double time_of(const std::string &name) const {
    if (auto it = fastest_time.find(name); it != fastest_time.end()) return it->second;
    if (auto it = single.find(name); it != single.end()) return it->second;
    return 0;
  }

 private:
  std::map<std::string, double> fastest_time;
  std::map<std::string, double> single;
};

}  // namespace

int main(int argc, char **argv) {
  const char *path = KARVO_BENCH_PAYLOAD;
  if (argc > 1 && argv[1][0] != '-') {
    path = argv[1];
    argv[1] = argv[0];
    --argc;
    ++argv;
  }
  if (!load_member(path)) {
    std::fprintf(stderr, "cannot read the gzip member %s (build karvo_bench_payload)\n", path);
    return 1;
  }
  // Touched once so that page faults are not part of either measurement.
  output.assign(image_bytes, 0);

  decompressor_heap_set_bounds();
  if (unpack_gzip_buffer(member.data(), static_cast<int64_t>(member.size()), output.data(), output.size()) != 0 ||
      !output_matches_trailer() || bump_live_blocks != 0) {
    std::fprintf(stderr, "unpack_gzip_buffer did not reproduce the image\n");
    return 1;
  }
  std::memset(output.data(), 0, output.size());
  if (plain_zlib_inflate() != 0 || !output_matches_trailer()) {
    std::fprintf(stderr, "plain inflate did not reproduce the image\n");
    return 1;
  }
  std::printf("payload: %s, %zu bytes compressed, %llu bytes inflated\n", path, member.size(),
              static_cast<unsigned long long>(image_bytes));

  // Defaults that the command line may override: alternate the two benchmarks
  // over several repetitions so that drift hits both alike.
  std::vector<char *> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=9";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions.data(), interleave.data(), aggregates.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double ours = reporter.time_of("BM_unpack_gzip_buffer");
  const double plain = reporter.time_of("BM_zlib_inflate_loop");
  if (ours <= 0 || plain <= 0) {
    std::fprintf(stderr, "no timings to compare\n");
    return 1;
  }
  const double ratio = plain / ours;
  std::printf("unpack_gzip_buffer %.1f MiB/s, plain zlib inflate loop %.1f MiB/s\n",
              static_cast<double>(image_bytes) / (ours / 1e3) / (1 << 20),
              static_cast<double>(image_bytes) / (plain / 1e3) / (1 << 20));
  std::printf("throughput ratio (unpacker / plain zlib): %.3f (target >= 0.97)\n", ratio);
  return 0;
}
