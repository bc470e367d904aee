// Lines per second of the LIST and MLSx formatters over a directory of 10,000 (and 100,000)
// entries, and how far resident memory grows while one listing is drained. For peak memory run
// one benchmark per process, e.g. /usr/bin/time -f %M bench_listing_bench
// --benchmark_filter='FormatList/100000$', and compare with 'ListdirOnly/100000$'.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quaywire/filesystems/abstracted_fs.hpp"

namespace {

// A directory of `n` empty files under /tmp, made once per size and removed at exit.
class Tree {
 public:
  explicit Tree(int n) {
    char tmpl[] = "/tmp/quaywire-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    path = tmpl;
    char name[64];
    for (int i = 0; i < n; ++i) {
      std::snprintf(name, sizeof name, "/file_%07d.dat", i);
      int fd = ::open((path + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) std::abort();
      ::close(fd);
    }
  }
  ~Tree() { std::filesystem::remove_all(path); }
  std::string path;
};

const std::string& tree(int n) {
  static std::map<int, std::unique_ptr<Tree>> trees;
  auto& t = trees[n];
  if (!t) t = std::make_unique<Tree>(n);
  return t->path;
}

long resident_kib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

template <class MakeCursor>
void run(benchmark::State& state, MakeCursor make) {
  const std::string& dir = tree(static_cast<int>(state.range(0)));
  auto fs = quaywire::make_fs_factory<quaywire::AbstractedFS>()(dir, nullptr, "utf8");
  long lines = 0, bytes = 0, growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> names = fs->listdir(dir);
    state.ResumeTiming();
    auto cursor = make(*fs, dir, std::move(names));
    long base = resident_kib();
    long n = 0;
    while (auto line = cursor->next()) {
      bytes += static_cast<long>(line->size());
      if (++n % 4096 == 0) growth = std::max(growth, resident_kib() - base);
    }
    lines += n;
  }
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(bytes);
  state.counters["rss_growth_kib"] = static_cast<double>(growth);
}

void BM_FormatList(benchmark::State& state) {
  run(state, [](quaywire::AbstractedFS& fs, const std::string& dir, std::vector<std::string> names) {
    return fs.format_list(dir, std::move(names));
  });
}

void BM_FormatMlsx(benchmark::State& state) {
  run(state, [](quaywire::AbstractedFS& fs, const std::string& dir, std::vector<std::string> names) {
    return fs.format_mlsx(dir, std::move(names), "elradfmwMT",
                          {"type", "perm", "size", "modify", "unique"});
  });
}

// Baseline for memory: only the names list, which the formatters are allowed to hold.
void BM_ListdirOnly(benchmark::State& state) {
  const std::string& dir = tree(static_cast<int>(state.range(0)));
  auto fs = quaywire::make_fs_factory<quaywire::AbstractedFS>()(dir, nullptr, "utf8");
  for (auto _ : state) benchmark::DoNotOptimize(fs->listdir(dir));
}

}  // namespace

BENCHMARK(BM_ListdirOnly)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatList)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatMlsx)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
