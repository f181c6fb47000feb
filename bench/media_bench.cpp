// Thumbnails of 24-megapixel photos at edge 320 against vipsthumbnail and ImageMagick's
// convert -thumbnail on the same files, and title-catalog lookups per second. The two programs are
// timed as whole runs; the start of a program that does nothing ("--version") is timed too and
// taken off, so the ratios at the end compare the picture work alone.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pellix/catalog/catalog.h"
#include "pellix/host/media/imaging.h"
#include "pellix/host/media/thumbs.h"
#include "pellix/host/vault/vault.h"
#include "pellix/platform/file_system.h"

namespace fs = std::filesystem;
using namespace pellix::host;
using namespace pellix::host::media;

namespace {

// Also the number of program starts per iteration in the two start benchmarks, which must equal
// the number of files for the subtraction in main to hold.
constexpr int photo_count = 3;

// Owns a temporary folder named by process id, so runs side by side don't share files. The
// thumbnails the two programs write land there too and go with it.
struct Photos {
  fs::path folder;
  std::vector<fs::path> files;

  Photos() {
    folder = fs::temp_directory_path() / fmt::format("pellix-media-bench-{}", ::getpid());
    fs::create_directories(folder);
    // Must come before the first vips call below.
    if (!start_imaging()) std::abort();
    for (int i = 0; i < photo_count; ++i) {
      // 6000 x 4000 with detail everywhere, so that decoding costs what a real photo costs.
      VipsImage* noise = nullptr;
      VipsImage* colour = nullptr;
      VipsImage* bands[3] = {};
      for (auto& band : bands) {
        // One noise image per band makes the colours differ as well; the mean moves with the
        // photo: 128, 138, 148.
        if (vips_gaussnoise(&band, 6000, 4000, "mean", 128.0 + 10 * i, "sigma", 40.0, nullptr) != 0) std::abort();
      }
      // The noise is floating point, so the joined bands are cast to the 8 bits a JPEG sample
      // holds.
      if (vips_bandjoin(bands, &noise, 3, nullptr) != 0 || vips_cast_uchar(noise, &colour, nullptr) != 0) std::abort();
      fs::path file = folder / fmt::format("photo-{}.jpg", i);
      if (vips_jpegsave(colour, file.c_str(), "Q", 90, nullptr) != 0) std::abort();
      // Released only after the save, since vips computes pixels lazily and the save is what pulls
      // them through. Each output is a reference this code owns.
      for (auto* band : bands) g_object_unref(band);
      g_object_unref(noise);
      g_object_unref(colour);
      files.push_back(file);
    }
  }
  ~Photos() {
    // With an error code remove_all reports failure without throwing, which in a destructor would
    // end the program.
    std::error_code error;
    fs::remove_all(folder, error);
  }
};

// Made on first use, so a run filtered to the catalog benchmark generates no photos.
Photos& photos() {
  static Photos made;
  return made;
}

std::string convert_program() { return fs::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert"; }

// The program's output is discarded, so the command line serves as the error message when the exit
// status is not zero.
void run(const std::string& command, benchmark::State& state) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) state.SkipWithError(command.c_str());
}

void BM_ThumbnailOurs(benchmark::State& state) {
  auto& p = photos();
  // Each found and opened as the host does, beneath a vault of their folder.
  const Vault vault(VaultRoot(fs::canonical(p.folder), "Photos", pellix::platform::system_files()));
  for (auto _ : state) {
    for (const auto& file : p.files) {
      // Finding and opening are inside the timed loop, as the programs also open their files. A
      // failure at either step yields an empty input.
      auto input = [&]() -> std::optional<MediaInput> {
        auto found = vault.find(file.filename().string(), LastLink::Follow);
        if (!found) return std::nullopt;
        auto opened = vault.open_regular(*found);
        if (!opened) return std::nullopt;
        return MediaInput::of(std::move(*opened));
      }();
      auto picture = make_thumbnail(file, input, 320, nullptr, p.folder);
      if (!picture) state.SkipWithError("no picture");
      benchmark::DoNotOptimize(picture);
    }
  }
}

void BM_ThumbnailVipsthumbnail(benchmark::State& state) {
  auto& p = photos();
  for (auto _ : state) {
    // One process per photo, so three starts per iteration. fmt leaves %s alone for vipsthumbnail
    // to replace with the input's name, and the single quotes keep the shell off the brackets.
    for (const auto& file : p.files)
      run(fmt::format("vipsthumbnail '{}' --size 320x320 -o '{}/vips-%s.jpg[Q=82]'", file.string(), p.folder.string()),
          state);
  }
}

void BM_StartVipsthumbnail(benchmark::State& state) {
  for (auto _ : state)
    for (int i = 0; i < photo_count; ++i) run("vipsthumbnail --version", state);
}

void BM_ThumbnailConvert(benchmark::State& state) {
  auto& p = photos();
  for (auto _ : state) {
    // Edge and quality match the vipsthumbnail run: 320 and 82. Each photo overwrites the same
    // output file.
    for (const auto& file : p.files)
      run(fmt::format("{} '{}' -thumbnail 320x320 -quality 82 '{}/magick.jpg'", convert_program(), file.string(),
                      p.folder.string()),
          state);
  }
}

void BM_StartConvert(benchmark::State& state) {
  for (auto _ : state)
    for (int i = 0; i < photo_count; ++i) run(convert_program() + " -version", state);
}

void BM_CatalogVerdict(benchmark::State& state) {
  const pellix::catalog::Catalog* catalog = pellix::catalog::catalog();
  if (!catalog) {
    state.SkipWithError("no catalog built in");
    return;
  }
  const std::vector<std::string> titles = {"The Godfather", "Heat", "Long Road Home", "Spirited Away",
                                           "Amélie",        "Breaking Bad", "Nothing Like This 3", "Fargo"};
  std::size_t n = 0;
  for (auto _ : state) {
    const auto& title = titles[n++ % titles.size()];
    // n has already been advanced, so the flag is true on every third call. With 8 titles the
    // pairing repeats after 24 calls, and each title is looked up with both values.
    benchmark::DoNotOptimize(pellix::catalog::catalog_verdict(*catalog, n % 3 == 0, title, 1995));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Each program has the same fixed count as its start benchmark, 5 or 3. The catalog lookup sets
// none, so the library picks its own.
BENCHMARK(BM_ThumbnailOurs)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ThumbnailVipsthumbnail)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StartVipsthumbnail)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ThumbnailConvert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StartConvert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CatalogVerdict);

// Keeps each benchmark's real time per iteration for the ratios.
class Collect : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    // The adjusted time is in the benchmark's own unit, milliseconds for the thumbnail and start
    // runs, hence the division. A later run of the same name replaces the earlier one.
    for (const auto& r : runs) seconds[r.benchmark_name()] = r.GetAdjustedRealTime() / 1000.0;
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Matches by prefix because the library appends to the name, as in
  // "BM_ThumbnailOurs/iterations:5". A benchmark that was filtered out gives 0.
  auto time = [&](const std::string& prefix) {
    for (const auto& [name, s] : reporter.seconds)
      if (name.starts_with(prefix)) return s;
    return 0.0;
  };
  double ours = time("BM_ThumbnailOurs");
  // For example, 0.50 s for the whole runs less 0.05 s for the starts leaves 0.45 s; with ours at
  // 0.36 s the line prints 0.80x.
  double vips = time("BM_ThumbnailVipsthumbnail") - time("BM_StartVipsthumbnail");
  double magick = time("BM_ThumbnailConvert") - time("BM_StartConvert");
  // Skips the line when either side was not run, which also avoids dividing by zero.
  if (ours > 0 && vips > 0)
    std::printf("thumbnails: %.2fx the time of vipsthumbnail (goal: at most 1.1x)\n", ours / vips);
  // This ratio is the other way up, reference over ours, so larger is better here and smaller is
  // better above.
  if (ours > 0 && magick > 0)
    std::printf("thumbnails: %.1fx faster than convert -thumbnail (goal: at least 4x)\n", magick / ours);
  benchmark::Shutdown();
  return 0;
}
