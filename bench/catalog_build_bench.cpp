// Building the full title catalog: make_catalog on a generated title dataset of ten million rows in
// the "title basics" form, gzip-compressed as it is published and plain, against `gzip -dc` of the
// same compressed file in the same run (goal: seconds, a small multiple of merely decompressing it),
// and make_catalog's peak memory against the text of the titles it keeps (goal: no more than that).
// A run on a small file of the same form gives the part of the memory that does not grow with the
// list: the libraries and the read buffers.
//
//   pellix_catalog_build_bench [rows]     (files go to TMPDIR and are removed afterwards)
//
// The rows mix the dataset's title types in about its proportions: most are episodes and shorts,
// which are left out; of the films and series a few are adult or have no start year, one in seven
// carries an original title of its own, one in ten a letter outside ASCII.
#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Random {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
};

struct Generated {
  std::uint64_t rows = 0;
  std::uint64_t kept_titles = 0;      // primary titles of films and series kept, and differing originals
  std::uint64_t kept_title_bytes = 0;
};

// Pseudo-words from syllables, a few with letters outside ASCII.
std::vector<std::string> vocabulary(Random& random) {
  static constexpr std::array<std::string_view, 24> syllables = {
      "ka", "lo", "mer", "tan", "ri", "sol", "ve", "dor", "an", "il", "bra", "nu",
      "ste", "gor", "la", "pi", "chen", "mo", "ra", "tes", "vin", "da", "hal", "or"};
  static constexpr std::array<std::string_view, 8> foreign = {"é", "ü", "ñ", "ß", "ø", "жи", "夜", "ç"};
  std::vector<std::string> words;
  for (int i = 0; i < 20000; ++i) {
    std::string w;
    int n = 1 + static_cast<int>(random.below(3));
    for (int s = 0; s < n; ++s) w += syllables[random.below(syllables.size())];
    if (random.below(10) == 0) w.insert(random.below(static_cast<std::uint32_t>(w.size())), foreign[random.below(foreign.size())]);
    w[0] = static_cast<char>(w[0] >= 'a' && w[0] <= 'z' ? w[0] - 32 : w[0]);
    words.push_back(std::move(w));
  }
  return words;
}

Generated generate(const fs::path& plain, const fs::path& compressed, std::uint64_t rows) {
  struct Type {
    const char* name;
    int per_mille;
    bool kept;
  };
  static constexpr std::array<Type, 11> types = {{{"tvEpisode", 775, false},
                                                  {"short", 92, false},
                                                  {"movie", 66, true},
                                                  {"video", 26, true},
                                                  {"tvSeries", 24, true},
                                                  {"tvMovie", 13, true},
                                                  {"tvMiniSeries", 5, true},
                                                  {"tvSpecial", 4, false},
                                                  {"videoGame", 4, false},
                                                  {"tvShort", 1, false},
                                                  {"tvPilot", 1, false}}};
  static constexpr std::array<std::string_view, 6> genres = {"Drama", "Comedy", "Documentary", "Drama,Romance",
                                                             "Action,Crime,Thriller", "\\N"};
  Random random;
  auto words = vocabulary(random);
  auto title = [&] {
    std::string t;
    int n = 1 + static_cast<int>(random.below(5));
    for (int i = 0; i < n; ++i) {
      if (i) t += ' ';
      t += words[random.below(static_cast<std::uint32_t>(words.size()))];
    }
    return t;
  };

  Generated g;
  std::FILE* out = std::fopen(plain.c_str(), "wb");
  gzFile zout = gzopen(compressed.c_str(), "wb6");
  if (!out || !zout) {
    std::fprintf(stderr, "cannot write the generated files\n");
    std::exit(1);
  }
  std::string chunk;
  auto flush = [&] {
    std::fwrite(chunk.data(), 1, chunk.size(), out);
    gzwrite(zout, chunk.data(), static_cast<unsigned>(chunk.size()));
    chunk.clear();
  };
  chunk += "tconst\ttitleType\tprimaryTitle\toriginalTitle\tisAdult\tstartYear\tendYear\truntimeMinutes\tgenres\n";
  for (std::uint64_t i = 0; i < rows; ++i) {
    int pick = static_cast<int>(random.below(1000));
    const Type* type = &types.back();
    for (const auto& t : types) {
      if (pick < t.per_mille) {
        type = &t;
        break;
      }
      pick -= t.per_mille;
    }
    std::string primary = title();
    std::string original = random.below(7) == 0 ? title() : primary;
    bool adult = random.below(60) == 0;
    bool no_year = random.below(type->kept ? 25 : 8) == 0;
    int year = 1890 + static_cast<int>(random.below(137));
    bool series = std::string_view(type->name) == "tvSeries" || std::string_view(type->name) == "tvMiniSeries";
    std::string end = series && random.below(3) ? std::to_string(std::min(2026, year + static_cast<int>(random.below(12))))
                                                : std::string("\\N");
    fmt::format_to(std::back_inserter(chunk), "tt{:08}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", i + 1, type->name, primary,
                   original, adult ? 1 : 0, no_year ? std::string("\\N") : std::to_string(year), end,
                   random.below(4) ? std::to_string(5 + random.below(180)) : std::string("\\N"),
                   genres[random.below(genres.size())]);
    if (type->kept && !adult && !no_year) {
      g.kept_titles += 1 + (original != primary);
      g.kept_title_bytes += primary.size() + (original != primary ? original.size() : 0);
    }
    if (chunk.size() > (1 << 20)) flush();
  }
  flush();
  std::fclose(out);
  gzclose(zout);
  g.rows = rows;
  return g;
}

struct Run {
  double seconds = 0;
  double peak_mib = 0;
  int status = -1;
};

// One child process with its standard output sent to a file; its wall time and peak resident memory.
Run run(std::vector<std::string> args, const fs::path& output) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Run r;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return r;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  auto dir = fs::temp_directory_path() / fmt::format("pellix-catalog-bench-{}", ::getpid());
  fs::create_directories(dir);
  auto plain = dir / "title.basics.tsv";
  auto compressed = dir / "title.basics.tsv.gz";

  auto started = std::chrono::steady_clock::now();
  Generated g = generate(plain, compressed, rows);
  fmt::print("generated {} rows in {:.1f} s: {:.0f} MiB plain, {:.0f} MiB compressed; {} titles to keep, {:.1f} MiB of text\n",
             g.rows, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
             double(fs::file_size(plain)) / (1 << 20), double(fs::file_size(compressed)) / (1 << 20), g.kept_titles,
             double(g.kept_title_bytes) / (1 << 20));

  auto small = dir / "small.tsv";
  generate(small, dir / "small.tsv.gz", 1000);
  Run fixed = run({PELLIX_MAKE_CATALOG, small.string(), "20261201", (dir / "small.plxc").string(),
                   (dir / "small.cpp").string()},
                  "/dev/null");

  // Warm the page cache for both files before anything is timed.
  run({"/bin/cat", plain.string(), compressed.string()}, "/dev/null");

  const int rounds = 3;
  Run best_gz, best_plain, best_reference;
  auto keep_best = [](Run& best, const Run& r) {
    if (best.status != 0 || r.seconds < best.seconds) best = r;
  };
  for (int i = 0; i < rounds; ++i) {
    keep_best(best_reference, run({"/bin/gzip", "-dc", compressed.string()}, "/dev/null"));
    keep_best(best_gz, run({PELLIX_MAKE_CATALOG, compressed.string(), "20261201", (dir / "gz.plxc").string(),
                            (dir / "gz.cpp").string()},
                           "/dev/null"));
    keep_best(best_plain, run({PELLIX_MAKE_CATALOG, plain.string(), "20261201", (dir / "plain.plxc").string(),
                               (dir / "plain.cpp").string()},
                              "/dev/null"));
  }
  bool ok = best_gz.status == 0 && best_plain.status == 0 && best_reference.status == 0 && fixed.status == 0;
  if (ok) {
    double text_mib = double(g.kept_title_bytes) / (1 << 20);
    fmt::print("make_catalog, compressed dataset: {:.2f} s, peak RSS {:.1f} MiB\n", best_gz.seconds, best_gz.peak_mib);
    fmt::print("make_catalog, plain dataset:      {:.2f} s, peak RSS {:.1f} MiB\n", best_plain.seconds, best_plain.peak_mib);
    fmt::print("gzip -dc of the compressed file:  {:.2f} s (reference)\n", best_reference.seconds);
    fmt::print("make_catalog, 1000 rows:          peak RSS {:.1f} MiB (the part that does not grow)\n", fixed.peak_mib);
    fmt::print("time: {:.2f}x the reference\n", best_gz.seconds / best_reference.seconds);
    fmt::print("peak memory: {:.2f}x (plain {:.2f}x) the text of the titles kept ({:.1f} MiB); "
               "{:.2f}x without the part that does not grow\n",
               best_gz.peak_mib / text_mib, best_plain.peak_mib / text_mib, text_mib,
               (std::max(best_gz.peak_mib, best_plain.peak_mib) - fixed.peak_mib) / text_mib);
    fmt::print("blob: {} bytes\n", fs::file_size(dir / "gz.plxc"));
  } else {
    fmt::print(stderr, "a run failed: make_catalog {} / {} / {}, gzip {}\n", best_gz.status, best_plain.status,
               fixed.status, best_reference.status);
  }
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
