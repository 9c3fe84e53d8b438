// Lattice classifier and sentence segmenter against their anchors, on synthetic reference
// documents of the compiled documents' sizes (1,075 codes, about 69,000 lexicon rows, a
// 16,384-slot model of about 1.27 million entries) and on generated prose.
//
// Counters:
//   classify: sentences per second on one and two threads, and "x_2threads" (two-thread
//   throughput over one); the stages alone on the same sentences (features, matcher, ranker,
//   detector) as their share of the whole ("share_*").
//   segment: MB/s of segment, of a bare scan for the four terminators and of a loop that scans
//   and copies each segment once ("x_reference": segment time over the reference loop's).
//   first call: seconds to build the tables, the strict reader's bare pass over the same bytes,
//   "x_bare_pass", and the resident memory the build adds over the documents' bytes.
//   steady state: resident growth over many classifications.
// Run under taskset (e.g. taskset -c 2,3) on a shared machine; the ratios are what to compare.

#include <benchmark/benchmark.h>

#include <CanonJson/reader.hpp>
#include <RurerivezOvidov/sha256.hpp>
#include <fmt/format.h>

#include <RazozuzAre/facility.hpp>
#include <RazozuzAre/fdc_code.hpp>
#include <RazozuzAre/fdc_code_language.hpp>
#include <RazozuzAre/text_fold.hpp>
#include <VavadevLib/segmenter.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Resident size from the second number in statm, which counts pages; the factor takes pages of 4
// KiB. If the file cannot be read, the result is 0.
std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

// ---- synthetic documents --------------------------------------------------------------------

struct Corpus {
  std::vector<std::string> words;  // prose vocabulary, most frequent first
  std::string lexicon, frame, signatures, metadata, model, word_classes, graph, tagger;
  std::vector<std::string> sentences;
  // The order has to match the members of lattice::Documents. The eight texts are all strings, so
  // the compiler would not notice two of them swapped.
  lattice::Documents view() const {
    return {lexicon, frame, signatures, metadata, model, word_classes, graph, tagger};
  }
  std::size_t bytes() const {
    return lexicon.size() + frame.size() + signatures.size() + metadata.size() + model.size() + word_classes.size() +
           graph.size() + tagger.size();
  }
};

// Alternates consonant and vowel from a consonant on, then adds a suffix that may be empty.
// Lengths 3 to 9 therefore give words of 3 to 14 letters: nine plus the five of "ation".
std::string random_word(std::mt19937_64& rng, std::size_t min_len, std::size_t max_len) {
  static const std::string consonants = "bcdfghklmnprstvwz", vowels = "aeiou";
  static const char* suffixes[] = {"", "", "", "s", "ing", "ed", "ation", "ment", "ness", "er", "ly", "ity", "al"};
  std::size_t len = min_len + rng() % (max_len - min_len + 1);
  std::string w;
  for (std::size_t k = 0; k < len; ++k) w += k % 2 ? vowels[rng() % vowels.size()] : consonants[rng() % consonants.size()];
  return w + suffixes[rng() % std::size(suffixes)];
}

// Does not escape, so the strings must hold no quotes or backslashes; the words, ids and codes
// passed here do not. Q1 and Q2 give ["Q1","Q2"], an empty vector [].
std::string json_string_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ",\"" : "\"") + v[i] + "\"";
  return out + "]";
}

// Makes the documents in dependency order: words, codes, lexicon, then what draws on them. A
// single seeded generator runs through the sections, so adding or removing a draw in one changes
// the data in the later ones and makes results hard to compare with earlier runs.
Corpus make_corpus() {
  Corpus c;
  std::mt19937_64 rng(20260704);
  static const char* common[] = {"the", "of", "and", "a", "to", "in", "is", "was", "it", "for", "on", "with", "as",
                                 "by", "at", "from", "this", "that", "which", "we", "they", "have", "has", "not",
                                 "but", "or", "an", "be", "were", "are", "their", "its", "into", "about", "run",
                                 "eat", "write", "compile", "computer", "dinner", "library", "history", "music"};
  std::set<std::string> seen;
  for (const char* w : common) {
    c.words.emplace_back(w);
    seen.insert(w);
  }
  // Repeated words are turned away by seen, so the vocabulary ends with exactly 12,000 distinct
  // words, the 43 fixed ones in front, where the prose picks most often.
  while (c.words.size() < 12000) {
    auto w = random_word(rng, 3, 9);
    if (seen.insert(w).second) c.words.push_back(w);
  }

  // Frame: ten main classes, then divisions and sections, then dotted codes: 1,075 codes.
  std::set<std::string> codes;
  // A set drops repeats and keeps the codes sorted. Ten main classes and ninety divisions make
  // 100, random three-digit codes bring it to 896 and dotted ones to 1,075.
  for (int m = 0; m < 10; ++m) codes.insert(fmt::format("{}00", m));
  for (int m = 0; m < 10; ++m) {
    for (int d = 1; d < 10; ++d) codes.insert(fmt::format("{}{}0", m, d));
  }
  while (codes.size() < 896) codes.insert(fmt::format("{:03}", rng() % 1000));
  std::vector<std::string> three(codes.begin(), codes.end());
  while (codes.size() < 1075) codes.insert(three[rng() % three.size()] + "." + std::to_string(1 + rng() % 99));
  // A code's position here is the index that the model's entries use, so the metadata must list
  // the codes in this same order.
  const std::vector<std::string> code_list(codes.begin(), codes.end());
  {
    std::string rows;
    for (const auto& code : code_list) {
      rows += (rows.empty() ? "" : ",") +
              fmt::format(R"({{"code":"{}","label":"{} {} {}"}})", code, c.words[50 + rng() % 2000],
                          c.words[50 + rng() % 2000], c.words[50 + rng() % 2000]);
    }
    c.frame = R"({"codes":[)" + rows + R"(],"frame_version":"1.1.0"})";
  }

  // Lexicon: stems of the vocabulary plus filler keys, to about 69,000 rows.
  std::map<std::string, std::string> lexicon;
  std::vector<std::string> ids;
  // The first word to yield a stem wins; stems under three letters are skipped. ids collects the
  // ids given to vocabulary stems, which the signatures below draw from, so their terms are ones
  // the prose can lead to.
  for (const auto& w : c.words) {
    auto stem = lattice::Stemmer::stem(w);
    if (stem.size() < 3 || lexicon.contains(stem)) continue;
    std::string id = rng() % 100 < 58 ? fmt::format("Q{}", 1 + rng() % 9000000)
                                      : fmt::format("wn:{:08}-{}", rng() % 100000000, "nvar"[rng() % 4]);
    lexicon[stem] = id;
    ids.push_back(id);
  }
  while (lexicon.size() < 69216) {
    auto w = random_word(rng, 5, 12) + std::to_string(rng() % 10);
    lexicon.emplace(w, fmt::format("Q{}", 1 + rng() % 9000000));
  }
  {
    std::string rows;
    rows.reserve(lexicon.size() * 32);
    for (const auto& [k, v] : lexicon) rows += (rows.empty() ? "\"" : ",\"") + k + "\":\"" + v + "\"";
    c.lexicon = R"({"version":"1.1.0","language":"en","entries":{)" + rows + "}}";
  }

  // Signatures: label, title, article and ancestor terms drawn from the vocabulary's ids.
  auto term = [&](std::size_t spread) { return ids[std::min<std::size_t>(ids.size() - 1, rng() % spread)]; };
  {
    std::string rows;
    for (const auto& code : code_list) {
      // A code gets 3 label, 2 title, 175 article and 420 ancestor terms, 600 in all, and about
      // one code in 32 an alias as well. Over 1,075 codes that is about 645,000 terms.
      std::vector<std::string> label, alias, title, article, ancestor;
      for (int k = 0; k < 3; ++k) label.push_back(term(ids.size()));
      if (rng() % 32 == 0) alias.push_back(term(ids.size()));
      for (int k = 0; k < 2; ++k) title.push_back(term(ids.size()));
      for (int k = 0; k < 175; ++k) article.push_back(term(ids.size()));
      for (int k = 0; k < 420; ++k) ancestor.push_back(term(ids.size()));
      rows += (rows.empty() ? "" : ",") +
              fmt::format(R"({{"code":"{}","label_terms":{},"alias_terms":{},"title_terms":{},"article_terms":{},"ancestor_terms":{}}})",
                          code, json_string_list(label), json_string_list(alias), json_string_list(title),
                          json_string_list(article), json_string_list(ancestor));
    }
    c.signatures = R"({"version":"2.0.0","source_weights":{"alias":4,"article":1,"label":3,"title":2},"codes":[)" + rows + "]}";
  }

  // Semantic model: 16,384 slots, about 78 entries each.
  {
    const std::uint32_t F = 16384, C = static_cast<std::uint32_t>(code_list.size());
    std::vector<std::vector<std::pair<std::uint16_t, std::uint8_t>>> rows(F);
    std::uint32_t E = 0;
    for (auto& r : rows) {
      // A row has 60 to 95 entries, 77.5 on average, so 16,384 rows come to about 1.27 million.
      // The set makes the codes in a row distinct and ascending, and weights run from 1 to 255, so
      // no entry has weight zero.
      std::size_t n = 60 + rng() % 36;
      std::set<std::uint16_t> cs;
      while (cs.size() < n) cs.insert(static_cast<std::uint16_t>(rng() % C));
      for (auto ci : cs) r.push_back({ci, static_cast<std::uint8_t>(1 + rng() % 255)});
      E += static_cast<std::uint32_t>(r.size());
    }
    auto put = [&](std::uint32_t v) {
      for (int k = 0; k < 4; ++k) c.model.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    };
    // The length is given because the literal contains a zero byte, which a plain string
    // assignment would stop at.
    c.model.assign("FDCSMR1\0", 8);
    put(F);
    put(C);
    put(E);
    std::uint32_t off = 0;
    // Writes one offset more than there are rows: 0, then the running total after each row, ending
    // at E. Rows of 70 and 80 entries give 0, 70, 150, so row i spans offset i to offset i + 1.
    put(0);
    for (const auto& r : rows) put(off += static_cast<std::uint32_t>(r.size()));
    for (const auto& r : rows) {
      for (auto [ci, w] : r) {
        c.model.push_back(static_cast<char>(ci & 0xFF));
        c.model.push_back(static_cast<char>(ci >> 8));
      }
    }
    // The weights form a block of their own after the two-byte code indexes, in the same order, so
    // the n-th weight belongs to the n-th index.
    for (const auto& r : rows) {
      for (auto [ci, w] : r) c.model.push_back(static_cast<char>(w));
    }
    std::string norms;
    for (std::uint32_t i = 0; i < C; ++i) norms += (i ? "," : "") + std::to_string(588 + rng() % 2471);
    // Taken once the last weight is written, because the metadata carries the digest of the
    // finished model; a later change to c.model would no longer match it.
    auto d = rurerivez_ovidov::sha256::digest(c.model);
    std::string hex;
    for (auto b : d) hex += fmt::format("{:02x}", b);
    c.metadata = fmt::format(
        R"({{"version":"1.0.0","feature_schema":"ascii-word-bigram-affix-fnv1a-v1","feature_count":{},"code_count":{},"entry_count":{},"codes":{},"norms":[{}],"model_sha256":"{}"}})",
        F, C, E, json_string_list(code_list), norms, hex);
  }

  // Word classes, graph, tagger.
  {
    std::vector<std::string> nouns, verbs;
    // The nouns start at library, history and music, positions 40 to 42 of the vocabulary, and go
    // on into generated words; the verbs are 426 words from position 600 on, plus run. The ranges
    // do not overlap, so no word is in both lists.
    for (std::size_t k = 40; k < 40 + 466; ++k) nouns.push_back(c.words[k]);
    for (std::size_t k = 600; k < 600 + 426; ++k) verbs.push_back(c.words[k]);
    verbs.insert(verbs.begin(), "run");
    c.word_classes = R"({"table_version":"1.1.0","min_os_version":"17.0","snapshot_date":"2026-07-04","nouns":)" +
                     json_string_list(nouns) + R"(,"verbs":)" + json_string_list(verbs) + "}";
    std::string edges;
    for (int k = 1; k <= 38761; ++k) {
      std::vector<std::string> parents;
      // Zero to four parents from the same 38,761 nodes, so the graph may hold cycles, repeated
      // parents and a node that is its own parent.
      for (std::size_t p = rng() % 5; p > 0; --p) parents.push_back(fmt::format("Q{}", 1 + rng() % 38761));
      edges += (edges.empty() ? "" : ",") + fmt::format("\"Q{}\":{}", k, json_string_list(parents));
    }
    c.graph = R"({"version":"1.0.0","edges":{)" + edges + "}}";
    c.tagger = R"({"initial_weights":[-643,-1562,-1329],"emission_weights":[)"
               R"([-2954,-3606,-5526,-6132,-5978,-3103,-4746,-4260,-3898,-2867,-5621,-270],)"
               R"([-4525,-1473,-1011,-4445,-3609,-6317,-7010,-6317,-7010,-4708,-6317,-1075],)"
               R"([-1125,-3874,-2898,-7241,-4843,-6548,-7241,-7241,-5162,-3528,-2160,-826]]})";
  }

  // Prose: 10,000 sentences of 6 to 28 words, Zipf-like word choice, mixed punctuation.
  std::vector<double> weights(c.words.size());
  // Word k gets weight 1 / (k + 8): the first has 1/8, the ninth 1/16. The offset flattens the
  // head, so the first word does not dominate as it would with 1 / (k + 1).
  for (std::size_t k = 0; k < weights.size(); ++k) weights[k] = 1.0 / static_cast<double>(k + 8);
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  static const char* ends[] = {".", ".", ".", "?", "!", "."};
  for (int s = 0; s < 10000; ++s) {
    std::string sentence;
    std::size_t n = 6 + rng() % 23;
    for (std::size_t k = 0; k < n; ++k) {
      std::string w = c.words[pick(rng)];
      if (k == 0) w[0] = static_cast<char>(w[0] - 32);
      sentence += (k ? (rng() % 9 == 0 ? ", " : " ") : "") + w;
    }
    c.sentences.push_back(sentence + ends[rng() % std::size(ends)]);
  }
  return c;
}

const Corpus& corpus() {
  static const Corpus c = make_corpus();
  return c;
}

// Built on first use, shared by the classify benchmarks and not deleted. fdc_available() is called
// here because it builds the tables, the step BM_FirstCall measures, which keeps that cost out of
// the timed loops.
lattice::Facility& facility() {
  static lattice::Facility* f = [] {
    lattice::Facility::Options o;
    o.env = platform::EnvSnapshot{};  // no pool: batches are dropped
    auto* made = new lattice::Facility(corpus().view(), o);
    if (!made->fdc_available()) std::abort();
    return made;
  }();
  return *f;
}

// ---- classification -------------------------------------------------------------------------

double classify_all(const std::vector<std::string>& sentences, int threads) {
  // Fetched before the clock starts, in case this is the first use. Each thread then goes through
  // the entire list, so two threads do twice the work and callers must count 2 * n sentences.
  auto& f = facility();
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (const auto& s : sentences) benchmark::DoNotOptimize(f.classify(s));
    });
  }
  for (auto& th : pool) th.join();
  return since(start);
}

void BM_Classify(benchmark::State& state) {
  const auto& sentences = corpus().sentences;
  facility();
  double one = 0, two = 0;
  for (auto _ : state) {
    one = classify_all(sentences, 1);
    two = classify_all(sentences, 2);
  }
  const double n = static_cast<double>(sentences.size());
  state.counters["sentences_per_s_1thread"] = n / one;
  state.counters["sentences_per_s_2threads"] = 2 * n / two;
  // Perfect scaling gives 2. If 10,000 sentences take 2 s on one thread and the doubled work 2.5 s
  // on two, that is 5,000 against 8,000 per second, so 1.6.
  state.counters["x_2threads"] = (2 * n / two) / (n / one);
}

void BM_ClassifyStages(benchmark::State& state) {
  const auto& sentences = corpus().sentences;
  auto& f = facility();
  const auto& tables = *f.tables();
  const auto& cl = tables.classifier;
  auto table = f.global_table();
  static constexpr std::array<lattice::WordClass, 2> kAllowed = {lattice::WordClass::Noun, lattice::WordClass::Verb};
  std::vector<lattice::FeatureCounts> counts;
  double whole = 0, features = 0, matcher = 0, ranker = 0, detect = 0;
  for (auto _ : state) {
    whole = classify_all(sentences, 1);
    auto t = Clock::now();
    for (const auto& s : sentences) benchmark::DoNotOptimize(lattice::FdcCodeLanguage::detect(s));
    detect = since(t);
    counts.clear();
    t = Clock::now();
    for (const auto& s : sentences) counts.push_back(lattice::extract_features(s, cl.lexicon(), *table, kAllowed, f));
    features = since(t);
    t = Clock::now();
    for (const auto& c : counts) benchmark::DoNotOptimize(cl.matcher().match_features(c));
    matcher = since(t);
    t = Clock::now();
    for (const auto& s : sentences) {
      auto cand = cl.ranker().candidates(s, static_cast<std::size_t>(cl.ranker().code_count()));
      benchmark::DoNotOptimize(lattice::FdcSemanticRanker::select(cand));
    }
    ranker = since(t);
  }
  const double n = static_cast<double>(sentences.size());
  state.counters["classify_per_s"] = n / whole;
  state.counters["features_per_s"] = n / features;
  state.counters["matcher_per_s"] = n / matcher;
  state.counters["ranker_per_s"] = n / ranker;
  state.counters["detect_per_s"] = n / detect;
  state.counters["share_features"] = features / whole;
  state.counters["share_matcher"] = matcher / whole;
  state.counters["share_ranker"] = ranker / whole;
  state.counters["share_detect"] = detect / whole;
}

// ---- segmentation -----------------------------------------------------------------------------

const std::string& prose_50mb() {
  static const std::string text = [] {
    std::string t;
    t.reserve(50u << 20);
    const auto& s = corpus().sentences;
    // Repeats the sentences in order up to at least 52,428,800 bytes, with a line break after one
    // in seven, starting with the first, and a space after the others.
    for (std::size_t k = 0; t.size() < (50u << 20); ++k) {
      t += s[k % s.size()];
      t += k % 7 == 0 ? "\n" : " ";
    }
    return t;
  }();
  return text;
}

// Bits 10, 33, 46 and 63 of the mask stand for line feed, '!', '.' and '?'. The test c < 64 comes
// first because shifting a 64-bit value by 64 or more is undefined.
inline bool terminator(unsigned char c) { return c < 64 && ((0x8000400200000400ULL >> c) & 1u) != 0; }

void BM_Segment(benchmark::State& state) {
  const std::string& text = prose_50mb();
  double seg = 0, scan = 0, reference = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    std::size_t count = 0;
    for (unsigned char c : text) count += terminator(c);
    benchmark::DoNotOptimize(count);
    scan = since(t);

    t = Clock::now();
    {
      // The block ends before the time is taken, so freeing the strings counts here just as it
      // does for segment below.
      std::vector<std::string> out;
      std::size_t start = 0;
      for (std::size_t p = 0; p < text.size(); ++p) {
        if (terminator(static_cast<unsigned char>(text[p]))) {
          out.emplace_back(text.data() + start, p + 1 - start);
          start = p + 1;
        }
      }
      if (start < text.size()) out.emplace_back(text.data() + start, text.size() - start);
      benchmark::DoNotOptimize(out.data());
    }
    reference = since(t);

    t = Clock::now();
    {
      auto out = segmenter::segment(text);
      benchmark::DoNotOptimize(out.data());
    }
    seg = since(t);
  }
  const double mb = static_cast<double>(text.size()) / 1e6;
  state.counters["segment_MB_per_s"] = mb / seg;
  state.counters["scan_MB_per_s"] = mb / scan;
  state.counters["reference_MB_per_s"] = mb / reference;
  state.counters["x_reference"] = seg / reference;
}

// ---- first call -----------------------------------------------------------------------------

void BM_FirstCall(benchmark::State& state) {
  const auto& c = corpus();
  double build = 0, bare = 0;
  long long added = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    for (std::string_view doc : {std::string_view(c.lexicon), std::string_view(c.frame), std::string_view(c.signatures),
                                 std::string_view(c.metadata), std::string_view(c.word_classes)}) {
      canon_json::Reader r(doc);
      if (!r.skip_value() || !r.finish()) std::abort();
    }
    bare = since(t);
    const auto before = rss_bytes();
    lattice::Facility::Options o;
    o.env = platform::EnvSnapshot{};
    auto* f = new lattice::Facility(c.view(), o);
    // The clock starts after construction, so the time covers the first fdc_available() call,
    // which builds the tables.
    t = Clock::now();
    if (!f->fdc_available()) std::abort();
    build = since(t);
    // Signed, because the resident size can also fall between the two readings. It is read before
    // the delete, while the tables are still held.
    added = static_cast<long long>(rss_bytes()) - static_cast<long long>(before);
    delete f;
  }
  state.counters["build_s"] = build;
  state.counters["bare_pass_s"] = bare;
  state.counters["x_bare_pass"] = build / bare;
  state.counters["document_MB"] = static_cast<double>(c.bytes()) / 1e6;
  state.counters["added_rss_MB"] = static_cast<double>(added) / 1e6;
  state.counters["x_document_bytes"] = static_cast<double>(added) / static_cast<double>(c.bytes());
}

// Resident memory after many classifications against after the first 10,000.
void BM_SteadyState(benchmark::State& state) {
  const auto& sentences = corpus().sentences;
  auto& f = facility();
  const auto total = static_cast<std::size_t>(state.range(0));
  long long growth = 0;
  for (auto _ : state) {
    for (const auto& s : sentences) benchmark::DoNotOptimize(f.classify(s));
    const auto warm = rss_bytes();
    // Starts at 10,000, the sentences already classified in the warm-up, so range(0) counts both
    // parts: 1,000,000 leaves 990,000 here. A total of 10,000 or less runs nothing more.
    for (std::size_t k = sentences.size(); k < total; ++k) benchmark::DoNotOptimize(f.classify(sentences[k % sentences.size()]));
    growth = static_cast<long long>(rss_bytes()) - static_cast<long long>(warm);
  }
  state.counters["classifications"] = static_cast<double>(total);
  state.counters["rss_growth_MB"] = static_cast<double>(growth) / 1e6;
}

}  // namespace

// Registered first, and benchmarks run in that order, so its memory reading comes before the
// shared facility is built; memory freed by earlier work could otherwise be reused and hide
// growth.
BENCHMARK(BM_FirstCall)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Classify)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClassifyStages)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Segment)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SteadyState)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
