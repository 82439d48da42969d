// Micro-benchmarks of the pure pieces: keyword extraction, the memory file
// parser, the JSON writer and similarity scoring. Inputs are generated from
// a fixed seed, so runs compare like with like.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "index/index.h"
#include "index/keywords.h"
#include "index/similarity.h"
#include "index/table.h"
#include "memory/format.h"

namespace {

using namespace tolmere;

// Entries are lowercase letters alone, mixing short function words such as "the" and "of" with
// topic words. Adding, removing or reordering entries changes the generated texts, so timings from
// before and after no longer compare.
constexpr const char* kWords[] = {
    "the",    "launch", "harbor",  "deploy",  "review", "of",      "cluster", "database",
    "index",  "cache",  "latency", "budget",  "and",    "roadmap", "sprint",  "backlog",
    "ticket", "plan",   "meeting", "agenda",  "with",   "garden",  "recipe",  "travel",
    "flight", "hotel",  "museum",  "concert", "novel",  "poem",    "chapter", "lecture",
    "for",    "team",   "project", "release", "is",     "notes",   "design",  "prototype"};
constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];

// A xorshift generator. Each benchmark or makeIndex call starts its own with the same seed, so its
// input doesn't depend on which benchmarks ran earlier. The state must start nonzero, since shifts
// and xors of zero stay zero.
struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  // Returns a value from 0 to n - 1. n must not be 0, because the modulo would then be undefined.
  size_t next(size_t n) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<size_t>(s % n);
  }
};

// Whole words are appended until the length reaches bytes, so the text can overshoot: at 199 of
// 200 bytes, "prototype. " still goes in and gives 210. About one word in twelve ends a sentence.
// Zero bytes gives an empty string and draws nothing.
std::string englishText(Rng& rng, size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    out += kWords[rng.next(kWordCount)];
    out += rng.next(12) == 0 ? ". " : " ";
  }
  return out;
}

// bytes sizes just the body. The description adds at least 60 more, which is why callers report
// text.size() as the bytes processed and not the requested size.
std::string memoryFile(Rng& rng, size_t bytes) {
  return composeMemoryFile(englishText(rng, 60), "project", englishText(rng, bytes));
}

void BM_ExtractKeywords(benchmark::State& state) {
  Rng rng;
  const std::string text = englishText(rng, static_cast<size_t>(state.range(0)));
  // The text is built before this loop, so generating it is not timed.
  for (auto _ : state) benchmark::DoNotOptimize(extractKeywords(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
// Each Arg is a separate run, read through state.range(0).
BENCHMARK(BM_ExtractKeywords)->Arg(200)->Arg(1500)->Arg(3000);

void BM_ParseMemoryText(benchmark::State& state) {
  Rng rng;
  const std::string text = memoryFile(rng, static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parseMemoryText("note-00001.md", text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseMemoryText)->Arg(200)->Arg(1500)->Arg(3000);

void BM_JsonWriteMemory(benchmark::State& state) {
  Rng rng;
  Memory m = parseMemoryText("note-00001.md", memoryFile(rng, 1500));
  // Adds non-ASCII UTF-8, markup characters, quotes and a newline, which the generated words lack,
  // so the writer also meets characters beyond plain letters.
  m.content += " caf\xc3\xa9 <tag> & \xe2\x80\xa8 \"quoted\"\n";
  m.modTime = "2026-01-01T00:00:00Z";
  std::string out;
  for (auto _ : state) {
    // Clearing normally keeps the capacity, so passes after the first mostly time writing and not
    // allocation.
    out.clear();
    JsonWriter w(out);
    writeMemoryJson(w, m);
    benchmark::DoNotOptimize(out.data());
  }
  // out still holds the last pass's JSON here. The passes write the same memory, so one size
  // stands for each.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_JsonWriteMemory);

void BM_JsonNumber(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    // This double needs 17 significant digits to read back exactly, while 0.7 needs one, so a long
    // and a short form are both timed.
    appendJsonNumber(out, 1.2000000000000002);
    appendJsonNumber(out, 0.7);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_JsonNumber);

// The same n gives the same entries, so the index benchmarks work on equal data. The number i
// keeps file names distinct even when the drawn word repeats.
std::vector<MemoryIndex> makeIndex(size_t n) {
  Rng rng;
  std::vector<MemoryIndex> list;
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Memory m =
        parseMemoryText("note-" + std::to_string(i) + "-" + kWords[rng.next(kWordCount)] + ".md",
                        memoryFile(rng, 200 + rng.next(2800)));
    list.push_back(makeIndexEntry(m));
  }
  return list;
}

// Scores every entry of a 10,000-entry index, as one similar request did
// before the index table: scoreEntry per entry, walking its packed keywords.
// The baseline of BM_ScoreIndexTable.
void BM_ScoreIndex(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the 10,000 entries are then built once.
  static const std::vector<MemoryIndex> index = makeIndex(10000);
  const SimilarityQuery q = prepareQuery("harbor launch plan");
  for (auto _ : state) {
    double total = 0;
    for (const MemoryIndex& e : index) {
      total += scoreEntry(q, e.lowerName, e.lowerDescription, *e.keywords);
    }
    benchmark::DoNotOptimize(total);
  }
  // Items are index entries, so the reported rate is entries scored per second and compares
  // directly with BM_ScoreIndexTable.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(index.size()));
}
BENCHMARK(BM_ScoreIndex)->Unit(benchmark::kMicrosecond);

// The same scoring through the index table (keyword vocabulary matched once
// per query, signature filters): an infinite threshold keeps nothing, so
// only the scoring is timed.
void BM_ScoreIndexTable(benchmark::State& state) {
  static const IndexTable table = [] {
    IndexTable t;
    t.install(makeIndex(10000));
    return t;
  }();
  const SimilarityQuery q = prepareQuery("harbor launch plan");
  const double threshold = std::numeric_limits<double>::infinity();
  for (auto _ : state) benchmark::DoNotOptimize(table.rank(q, threshold));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(table.size()));
}
BENCHMARK(BM_ScoreIndexTable)->Unit(benchmark::kMicrosecond);

void BM_EncodeIndex(benchmark::State& state) {
  static const std::optional<std::vector<MemoryIndex>> index = makeIndex(10000);
  // Arg 0 passes false as the second argument and Arg 1 passes true.
  for (auto _ : state) benchmark::DoNotOptimize(encodeIndex(index, state.range(0) != 0));
}
BENCHMARK(BM_EncodeIndex)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// index.json as a build writes it from the index table.
void BM_WriteIndexJson(benchmark::State& state) {
  static const IndexTable table = [] {
    IndexTable t;
    t.install(makeIndex(10000));
    return t;
  }();
  for (auto _ : state) {
    size_t bytes = 0;
    // The sink just adds up lengths, so neither joining the pieces nor file output is timed.
    table.writeIndexJson([&](std::string_view piece) { bytes += piece.size(); });
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_WriteIndexJson)->Unit(benchmark::kMillisecond);

void BM_ToLower(benchmark::State& state) {
  Rng rng;
  const std::string text = englishText(rng, 1500);
  // The generated text has no capitals, so this times input that lowercasing leaves unchanged.
  for (auto _ : state) benchmark::DoNotOptimize(toLower(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ToLower);

}  // namespace

// Expands to main(), so it has to stay outside the anonymous namespace.
BENCHMARK_MAIN();
