// Estates end to end through a real `tolv-mgr serve`: provisioning over HTTP, a producer that
// inserts an IngestJob into the estate's queue with plain SQL, the drain threads ingesting it,
// and destroy leaving no ingested text readable in the estate's files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <CanonJson/json.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <iterator>
#include <map>
#include <optional>

#include "DovizidirizOdi/install_key.hpp"
#include "platform/files.hpp"
#include "estates_harness.hpp"
#include "serve_harness.hpp"

namespace host_test {
namespace {

// Jobs of the long first batch: its fits take about a second here, many listings' worth.
constexpr int kBusyJobs = 5;

constexpr std::string_view kChunkId = "62e2c964-878c-5378-8577-e85477bbb03c";

// One row of what an SQL query reads back, as text.
struct SqlCase {
  const char* what;
  std::string sql;
  std::string want;
};

void expect_rows(Keyed& db, std::initializer_list<SqlCase> cases) {
  for (const SqlCase& c : cases) EXPECT_EQ(db.scalar(c.sql), c.want) << c.what;
}

// The little-endian floats of a Float32 payload.
std::vector<float> floats_of(const std::string& bytes) {
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// An HLC stamp as its column holds it: 40 bits of physical time, 16 of count, 8 of node.
std::int64_t packed_stamp(std::int64_t physical, std::int64_t logical, std::int64_t node) {
  return (physical & ((std::int64_t{1} << 40) - 1)) | logical << 40 | node << 56;
}

TEST_F(EstatesServe, ProducerJobsAreIngestedAndDestroyLeavesNoText) {
  const std::string uuid = provision("Alpha", "GLK", "SQLite");
  ASSERT_FALSE(uuid.empty());
  const fs::path db = database_of_newest();
  ASSERT_FALSE(db.empty());
  // The file is named after the storage id, not the estate uuid.
  EXPECT_EQ(db.filename().string().find(uuid), std::string::npos);
  const fs::path queue = db.parent_path() / (db.stem().string() + ".queue.sqlite");
  ASSERT_TRUE(fs::exists(queue));
  ASSERT_EQ(ingest(queue, "job-1", kJob), "done") << proc_->stderr_text();
  {
    // The first batch: one chunk, its index postings, the four trainable models trained on it,
    // and every model's vectors, filed at the capture time in seconds.
    Keyed e(db);
    const std::string chunk(kChunkId);
    expect_rows(e, {
        {"chunks", R"(SELECT count(*) FROM "chunks")", "1"},
        {"text", R"(SELECT "text" FROM "chunks")", "Alpha beta gamma. Delta epsilon!"},
        {"chunk", R"(SELECT lower("id")||' '||"source_id"||' '||"start_offset"||' '||"length"||' '||"hlc" FROM "chunks")",
         chunk + " doc-1 0 32 72058198690945160"},
        {"root of doc-1", R"(SELECT lower(hex("merkle_root")) FROM "corpus_metadata" WHERE "source_id"='doc-1')",
         "1853fccd08a4a73eb8ce7b5f98119bc380f24e3532724e7d1505a9220d28b016"},
        {"postings",
         R"(SELECT group_concat(lower("item_id")||' '||"term"||' '||"freq", ', ') FROM (SELECT * FROM "iix_termfreqs" ORDER BY "term"))",
         fmt::format("{0} alpha 1, {0} beta 1, {0} delta 1, {0} epsilon 1, {0} gamma 1", chunk)},
        {"document length", R"(SELECT group_concat(lower("item_id")||' '||"length") FROM "iix_doclens")", chunk + " 5"},
        {"bases",
         R"(SELECT group_concat("model_id"||' '||"trained_chunk_count", ', ') FROM (SELECT * FROM "corpus_provider_basis" ORDER BY "model_id"))",
         "lsa-v1 1, nmf-v1 1, ppmi-v1 1, random-indexing-v1 1"},
        {"counts",
         R"(SELECT group_concat("model_id"||' '||"doc_count"||' '||"vocab_size", ', ') FROM (SELECT * FROM "corpus_provider_counts" ORDER BY "model_id"))",
         "lsa-v1 1 5, nmf-v1 1 5, ppmi-v1 1 5, random-indexing-v1 1 5"},
        // Code rows (kind 0, 256 bits) for every model; float rows (kind 1) where a model has a vector.
        {"vectors",
         R"(SELECT group_concat("model_id"||' '||"vector_index"||' '||"kind"||' '||"dim"||' '||length("payload"), ', ') FROM (SELECT * FROM "vectors" WHERE "model_id"<>'fdc-v1' ORDER BY "model_id","vector_index"))",
         "lsa-v1 0 0 256 32, nmf-v1 0 0 256 32, nmf-v1 1 1 1 4, ppmi-v1 0 0 256 32, ppmi-v1 1 1 2048 8192, "
         "random-indexing-v1 0 0 256 32, random-indexing-v1 1 1 2048 8192"},
        {"vectors of the chunk", R"(SELECT count(*) FROM "vectors" WHERE lower("item_id")<>')" + chunk + "'", "0"},
        // 1704164645 whole seconds, in the storage kit's timestamp text (which reads its value as milliseconds).
        {"filed at", R"(SELECT group_concat(DISTINCT "filed_at") FROM "vectors")", "1970-01-20T17:22:44.645Z"},
        {"lsa-v1: a zero code only", R"(SELECT hex("payload") FROM "vectors" WHERE "model_id"='lsa-v1')",
         std::string(64, '0')},
        {"nmf-v1: [1.0]", R"(SELECT hex("payload") FROM "vectors" WHERE "model_id"='nmf-v1' AND "vector_index"=1)",
         "0000803F"},
        {"fdc-v1 code", R"(SELECT "kind"||' '||"dim"||' '||length("payload") FROM "vectors" WHERE "model_id"='fdc-v1' AND "vector_index"=0)",
         "0 256 32"},
    });
    for (const char* model : {"random-indexing-v1", "ppmi-v1"}) {
      const auto v = floats_of(
          e.blob(fmt::format(R"(SELECT "payload" FROM "vectors" WHERE "model_id"='{}' AND "vector_index"=1)", model)));
      ASSERT_EQ(v.size(), 2048u) << model;
      std::size_t set = 0;
      for (float f : v) {
        if (f == 0.0f) continue;
        ++set;
        EXPECT_NEAR(std::fabs(f), 0.14142136f, 1e-7f) << model;
      }
      EXPECT_EQ(set, 50u) << model;
    }
  }
  // A second batch in one claim: a payload that is not JSON, an empty text, the array form, and
  // a capture time without milliseconds (read as time 0). The live chunks have outgrown the
  // bases of the first batch, which are trained again on all three.
  {
    Keyed q(queue);
    q.exec("BEGIN");
    q.enqueue("job-2", "not json", "encode", 1);
    q.enqueue("job-3", R"({"sourceID":"doc-2","text":"","capturedAtISO8601":"2024-01-02T03:04:06.000Z"})", "encode", 2);
    q.enqueue("job-4", R"(["doc-3","Zeta eta theta.","2024-01-02T03:04:06.000Z"])", "encode", 3);
    q.enqueue("job-5", R"({"sourceID":"doc-4","text":"Iota kappa.","capturedAtISO8601":"2024-01-02T03:04:07Z"})",
              "encode", 4);
    q.exec("COMMIT");
  }
  ASSERT_TRUE(wait_until([&] {
    Keyed q(queue);
    return q.scalar(R"(SELECT count(*) FROM "queuekit_jobs" WHERE "status"<>'done')") == "0";
  })) << proc_->stderr_text();
  {
    Keyed q(queue);
    const std::pair<const char*, const char*> outcomes[] = {
        {"job-2", "blocked"}, {"job-3", "done"}, {"job-4", "done"}, {"job-5", "done"}};
    for (const auto& [job, want] : outcomes) EXPECT_EQ(q.outcome(job), want) << job;
    Keyed e(db);
    expect_rows(e, {
        {"chunks by source",
         R"(SELECT group_concat("source_id"||' '||"hlc", ', ') FROM (SELECT * FROM "chunks" ORDER BY "source_id"))",
         fmt::format("doc-1 {}, doc-3 {}, doc-4 {}", packed_stamp(1704164645000, 0, 1),
                     packed_stamp(1704164646000, 0, 1), packed_stamp(0, 1, 1))},
        {"bases retrained on the three chunks",
         R"(SELECT group_concat("model_id"||' '||"trained_chunk_count", ', ') FROM (SELECT * FROM "corpus_provider_basis" ORDER BY "model_id"))",
         "lsa-v1 3, nmf-v1 3, ppmi-v1 3, random-indexing-v1 3"},
        {"every chunk has its random-indexing code",
         R"(SELECT count(DISTINCT "item_id") FROM "vectors" WHERE "model_id"='random-indexing-v1')", "3"},
    });
  }

  // The listing shows it; a restart would show nothing.
  auto listing = http_exchange(port_, request_text("GET", "/api/estates"));
  EXPECT_NE(listing.body.find(uuid), std::string::npos) << listing.body;

  {
    Keyed e(db);
    // The words are there before: in the chunk, the postings, the counts and the bases.
    EXPECT_NE(e.columns_holding("epsilon"), std::vector<std::string>{});
  }
  post("/api/control/estate/destroy", fmt::format(R"({{"estateUUID":"{}","confirmName":"Alpha "}})", uuid), 400);
  auto done = post("/api/control/estate/destroy", fmt::format(R"({{"estateUUID":"{}","confirmName":"Alpha"}})", uuid), 200);
  EXPECT_EQ(done.find("detail")->as_string(), "destroyed 'Alpha'");
  // No ingested text in any file the estate left: the text is the job's, encrypted at rest,
  // so read it back through keyed connections, and look for it in the raw bytes as well.
  {
    Keyed e(db);
    EXPECT_EQ(e.scalar(R"(SELECT count(*) FROM "chunks" WHERE "text" <> '')"), "0");
    Keyed q(queue);
    EXPECT_EQ(q.scalar(R"(SELECT count(*) FROM "queuekit_jobs" WHERE length("payload") > 0)"), "0");
    // Nor anywhere else in either database (tokens, counts and bases included), nor the
    // charter drawers' content.
    for (const char* word : {"epsilon", "theta", "kappa", "personal-life"}) {
      EXPECT_EQ(e.columns_holding(word), std::vector<std::string>{}) << word;
      EXPECT_EQ(q.columns_holding(word), std::vector<std::string>{}) << word;
    }
  }
  for (const auto& e : fs::directory_iterator(estates())) {
    for (const char* word : {"epsilon", "theta", "kappa"}) EXPECT_FALSE(file_contains(e.path(), word)) << e.path();
  }
  EXPECT_FALSE(fs::exists(db.parent_path() / (db.stem().string() + ".vectors.vec")));
}

TEST_F(EstatesServe, EveryKindOnEveryBackendIsBuiltAndListedAndProvisionFailureLeavesNoFiles) {
  // The seven default wings and their charter texts, in byte order of the wing names.
  const std::string wings = "Agentic Memory|Personal|Professional|Projects|Source Corpus|Temp|User Canon";
  const std::string charters =
      "The AI's own observations, inferences, decisions, session learnings.|"
      "The user's personal-life domain.|"
      "The user's work domain.|"
      "Active project / workspace context.|"
      "Imported / ingested documents, books, reference material \u2014 external grounding, not the AI's beliefs.|"
      "Scratch / ephemeral. Aggressively dream-aged (decay knob scoped to this wing).|"
      "Explicit user directives, preferences, corrections, standing orders \u2014 authoritative; the AI weights these "
      "above its own inferences and does not silently overwrite them.";
  struct Kind {
    const char* kind;
    bool corpus;     // a corpus with its queue
    bool composite;  // the composite schema
    int low, high;   // the zoom window; a zero one leaves the store's own bounds, 0 and 99
  };
  const Kind kinds[] = {
      {"GLK", true, true, 0, 0}, {"CorpusOnly", true, false, -2, 7}, {"LocusOnly", false, false, 0, 0}};
  std::vector<std::string> uuids;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.kind);
    const std::string name = std::string(k.kind) + "-SQLite";
    const Provisioned p = provision_sqlite(name, k.kind, k.low, k.high);
    ASSERT_FALSE(p.db.empty());
    uuids.push_back(p.uuid);
    EXPECT_EQ(fs::exists(p.queue()), k.corpus);
    Keyed e(p.db);
    const std::string meta = R"(SELECT "value" FROM "manifest" WHERE "key"=)";
    expect_rows(e, {
        {"estate name", meta + "'estate_name'", name},
        {"framework profile", meta + "'framework_profile'", std::string(k.kind) + ":"},
        {"created at", meta + "'created_at'", "1970-01-20T16:13:20.000Z"},
        {"zoom window",
         R"(SELECT (SELECT "value" FROM "manifest" WHERE "key"='zoom_window_low')||' '||)"
         R"((SELECT "value" FROM "manifest" WHERE "key"='zoom_window_high'))",
         k.low || k.high ? fmt::format("{} {}", k.low, k.high) : "0 99"},
        {"composite tables",
         R"(SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('grants','matrix_snapshot'))",
         k.composite ? "2" : "0"},
        {"composite kit version", R"(SELECT "version" FROM "_zevudavovo_migrations" WHERE "kit_id"='ZaderoDorodUza')",
         k.composite ? "19" : ""},
        {"corpus tables", R"(SELECT count(*) FROM sqlite_master WHERE type='table' AND name='chunks')",
         k.corpus ? "1" : "0"},
        {"wings, each with one charter drawer",
         R"(SELECT group_concat(w, '|') FROM (SELECT w."display_name" AS w FROM "drawers" d )"
         R"(JOIN "nodes" r ON lower(r."id")=lower(d."parent_node_id") JOIN "nodes" w ON lower(w."id")=lower(r."parent_id") )"
         R"(WHERE r."display_name"='AI_Charter_Hint' ORDER BY w."display_name"))",
         wings},
        {"charter texts",
         R"(SELECT group_concat(c, '|') FROM (SELECT d."content" AS c FROM "drawers" d )"
         R"(JOIN "nodes" r ON lower(r."id")=lower(d."parent_node_id") JOIN "nodes" w ON lower(w."id")=lower(r."parent_id") )"
         R"(ORDER BY w."display_name"))",
         charters},
        {"charter model", R"(SELECT group_concat(DISTINCT "embeddingModelID") FROM "drawers")",
         k.corpus ? "random-indexing-v1" : "estate-provision"},
    });
  }
  // In-memory estates write nothing to disk.
  const std::string files = entries_in(estates());
  for (const Kind& k : kinds) {
    uuids.push_back(provision(std::string(k.kind) + "-InMemory", k.kind, "InMemory"));
    ASSERT_FALSE(uuids.back().empty()) << k.kind;
  }
  EXPECT_EQ(entries_in(estates()), files);
  auto listing = http_exchange(port_, request_text("GET", "/api/estates"));
  for (const auto& u : uuids) EXPECT_NE(listing.body.find(u), std::string::npos) << u;
  // Three SQLite estates side by side in one directory, each in its own database.
  EXPECT_EQ(databases().size(), 3u);
  {
    // A key of the wrong length beside the databases: the provision fails with the key's own
    // error, before it creates any file.
    const std::string before = entries_in(estates());
    const fs::path key_path = estates() / "db.key";
    std::string key;
    {
      std::ifstream f(key_path, std::ios::binary);
      key.assign(std::istreambuf_iterator<char>(f), {});
    }
    std::ofstream(key_path, std::ios::binary | std::ios::trunc) << "short";
    auto bad = post("/api/control/estate/provision", provision_body("K", "GLK", "SQLite"), 400);
    EXPECT_EQ(bad.find("detail")->as_string(),
              fmt::format(R"(estate operation failed: backend error: install key at "{}" is 5 bytes, expected 32)",
                          key_path.string()));
    EXPECT_EQ(entries_in(estates()), before);
    std::ofstream(key_path, std::ios::binary | std::ios::trunc) << key;
  }
  // An estates directory that became a file: the provision fails and records nothing.
  fs::remove_all(estates());
  std::ofstream(estates()) << "x";
  auto refused = post("/api/control/estate/provision",
                      R"({"estateName":"B","kind":"GLK","backend":"SQLite","zoomWindowLow":0,"zoomWindowHigh":0,)"
                      R"("frameworkProfile":"","syncMode":"None","owner":"me"})",
                      400);
  EXPECT_TRUE(refused.find("detail")->as_string().starts_with("estate operation failed: create estates directory"))
      << refused.find("detail")->as_string();
}

// Three SQLite estates side by side in one directory, each with its own queue and leases: every
// one drains its jobs. The "import" stream indexes without embedding and leaves no shard behind.
TEST_F(EstatesServe, ThreeEstatesInOneDirectoryDrainTheirOwnJobs) {
  const Provisioned hosted[] = {provision_sqlite("One", "GLK"), provision_sqlite("Two", "CorpusOnly"),
                                  provision_sqlite("Three", "GLK")};
  for (std::size_t i = 0; i < std::size(hosted); ++i) {
    ASSERT_FALSE(hosted[i].db.empty());
    Keyed q(hosted[i].queue());
    q.enqueue("job", fmt::format(R"({{"sourceID":"src-{}","text":"Words of estate {}.","capturedAtISO8601":"2024-01-02T03:04:05.000Z"}})", i, i));
  }
  {
    Keyed q(hosted[2].queue());
    q.enqueue("import-job", R"({"sourceID":"imported","text":"Omicron pi rho.","capturedAtISO8601":"2024-01-02T03:04:05.000Z"})",
              "import");
  }
  for (const auto& e : hosted) {
    ASSERT_TRUE(wait_until([&] {
      Keyed q(e.queue());
      return q.scalar(R"(SELECT count(*) FROM "queuekit_jobs" WHERE "status"<>'done')") == "0";
    })) << e.db << proc_->stderr_text();
  }
  for (std::size_t i = 0; i < std::size(hosted); ++i) {
    SCOPED_TRACE(hosted[i].db.string());
    Keyed q(hosted[i].queue());
    EXPECT_EQ(q.outcome("job"), "done");
    Keyed e(hosted[i].db);
    // Each estate holds its own job's chunk and nothing of the others'.
    EXPECT_EQ(e.scalar(R"(SELECT group_concat("source_id") FROM (SELECT * FROM "chunks" WHERE "source_id" LIKE 'src-%'))"),
              fmt::format("src-{}", i));
    // A CorpusOnly estate still embeds into its corpus's own vector table.
    EXPECT_NE(e.scalar(R"(SELECT count(*) FROM "vectors")"), "0");
  }
  Keyed q(hosted[2].queue());
  EXPECT_EQ(q.outcome("import-job"), "done");
  Keyed e(hosted[2].db);
  const std::string chunk = e.scalar(R"(SELECT lower("id") FROM "chunks" WHERE "source_id"='imported')");
  ASSERT_FALSE(chunk.empty());
  expect_rows(e, {
      {"import postings",
       R"(SELECT group_concat("term", ' ') FROM (SELECT * FROM "iix_termfreqs" WHERE lower("item_id")=')" + chunk +
           R"(' ORDER BY "term"))",
       "omicron pi rho"},
      {"import not embedded", R"(SELECT count(*) FROM "vectors" WHERE lower("item_id")=')" + chunk + "'", "0"},
  });
  for (const auto& f : fs::directory_iterator(estates())) {
    EXPECT_FALSE(f.path().filename().string().starts_with("import-shard-")) << f.path();
  }
  // The CorpusOnly estate destroyed: its text is gone from both its databases, the others keep theirs.
  EXPECT_EQ(post("/api/control/estate/destroy",
                 fmt::format(R"({{"estateUUID":"{}","confirmName":"Two"}})", hosted[1].uuid), 200)
                .find("detail")
                ->as_string(),
            "destroyed 'Two'");
  EXPECT_EQ(Keyed(hosted[1].db).columns_holding("estate 1"), std::vector<std::string>{});
  EXPECT_EQ(Keyed(hosted[1].queue()).columns_holding("estate 1"), std::vector<std::string>{});
  EXPECT_NE(Keyed(hosted[0].db).columns_holding("estate 0"), std::vector<std::string>{});
}

std::string refusal(std::string_view detail) {
  return fmt::format(R"({{"detail":"{}","estateUUID":null,"mountState":null,"ok":false}})", detail);
}

// Every verb's reply, byte for byte, over HTTP (200 when ok, else 400) and over the control pipe;
// refusals write no file, and the listing shows each hosted estate in uuid order.
TEST_F(EstatesServe, AdminVerbsAnswerAlikeOverHttpAndThePipe) {
  const Provisioned alpha = provision_sqlite("Alpha", "GLK");
  const std::string beta = provision("Beta", "CorpusOnly", "InMemory");
  ASSERT_FALSE(alpha.db.empty() || beta.empty());
  // Resident codes for the drain to flush.
  ASSERT_EQ(ingest(alpha.queue(), "job-1", kJob), "done") << proc_->stderr_text();
  const std::string u = alpha.uuid;
  std::string upper = u;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string files_before = entries_in(estates());
  const std::string confirm = refusal("destroy refused: confirm name does not match the estate name");
  const char* provision_path = "/api/control/estate/provision";
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    std::string reply;
  };
  const Case refusals[] = {
      {"empty name and a wrong kind: the name only", provision_path, provision_body("", "glk", "SQLite"),
       refusal("invalid request: estateName must not be empty")},
      {"empty owner", provision_path, provision_body("N", "GLK", "SQLite", "None", ""),
       refusal("invalid request: owner must not be empty")},
      {"kind in lower case", provision_path, provision_body("N", "glk", "SQLite"),
       refusal("invalid request: unknown kind 'glk'")},
      {"backend in lower case", provision_path, provision_body("N", "GLK", "sqlite"),
       refusal("invalid request: unknown backend 'sqlite'")},
      {"sync mode in lower case", provision_path, provision_body("N", "GLK", "SQLite", "none"),
       refusal("invalid request: unknown syncMode 'none'")},
      {"zoom window upside down", provision_path, provision_body("N", "GLK", "SQLite", "None", "me", 5, 1),
       refusal("invalid request: zoomWindowLow (5) must be <= zoomWindowHigh (1)")},
      {"drain of the upper-case uuid", "/api/control/estate/drain", fmt::format(R"({{"estateUUID":"{}"}})", upper),
       refusal(fmt::format("unknown estate '{}'", upper))},
      {"quiesce of an unknown estate", "/api/control/estate/quiesce",
       R"({"estateUUID":"00000000-0000-4000-8000-000000000000"})",
       refusal("unknown estate '00000000-0000-4000-8000-000000000000'")},
      {"destroy without confirmName", "/api/control/estate/destroy", fmt::format(R"({{"estateUUID":"{}"}})", u),
       confirm},
      {"destroy confirming in lower case", "/api/control/estate/destroy",
       fmt::format(R"({{"estateUUID":"{}","confirmName":"alpha"}})", u), confirm},
      {"destroy confirming with a trailing blank", "/api/control/estate/destroy",
       fmt::format(R"({{"estateUUID":"{}","confirmName":"Alpha "}})", u), confirm},
  };
  const Case verbs[] = {
      {"quiesce", "/api/control/estate/quiesce", fmt::format(R"({{"estateUUID":"{}"}})", u),
       fmt::format(R"({{"detail":"quiesced","estateUUID":"{}","mountState":"quiesced","ok":true}})", u)},
      {"drain", "/api/control/estate/drain", fmt::format(R"({{"estateUUID":"{}"}})", u),
       fmt::format(R"({{"detail":"drained","estateUUID":"{}","mountState":"quiesced","ok":true}})", u)},
  };
  auto check = [&](const Case& c, int status) {
    SCOPED_TRACE(c.name);
    auto http = http_exchange(port_, control_post(c.path, c.body));
    EXPECT_EQ(http.status, status);
    EXPECT_EQ(http.body, c.reply);
    EXPECT_EQ(pipe_exchange(endpoint(), std::string(c.path) + "\t" + c.body + "\n").value_or("<no reply>"),
              c.reply + "\n");
  };
  for (const Case& c : refusals) check(c, 400);
  EXPECT_EQ(entries_in(estates()), files_before) << "a refusal wrote a file";
  for (const Case& c : verbs) check(c, 200);
  // Drain flushed the GLK estate's resident codes to its sidecar file; the quiesced estate
  // goes on ingesting what producers queue.
  EXPECT_TRUE(fs::exists(alpha.db.parent_path() / (alpha.db.stem().string() + ".vectors.vec")));
  EXPECT_EQ(ingest(alpha.queue(), "job-2", R"(["doc-2","After the drain.","2024-01-02T03:04:06.000Z"])"), "done");

  // A provision over the pipe, then the listing: name, kind, backend and mount state, by uuid.
  auto piped = pipe_exchange(endpoint(), std::string(provision_path) + "\t" + provision_body("Gamma", "LocusOnly", "InMemory") + "\n");
  ASSERT_TRUE(piped);
  auto gamma_doc = canon_json::read_as<canon_json::Value>(*piped);
  ASSERT_TRUE(gamma_doc && gamma_doc->find("estateUUID") && gamma_doc->find("estateUUID")->is_string()) << *piped;
  const std::string gamma = gamma_doc->find("estateUUID")->as_string();
  EXPECT_EQ(*piped,
            fmt::format(R"({{"detail":"provisioned LocusOnly estate 'Gamma'","estateUUID":"{}","mountState":"mounted","ok":true}})",
                        gamma) + "\n");
  std::map<std::string, std::string> expected = {
      {u, fmt::format(R"({{"backend":"SQLite","estateName":"Alpha","estateUUID":"{}","kind":"GLK","mountState":"quiesced"}})", u)},
      {beta, fmt::format(R"({{"backend":"InMemory","estateName":"Beta","estateUUID":"{}","kind":"CorpusOnly","mountState":"mounted"}})", beta)},
      {gamma, fmt::format(R"({{"backend":"InMemory","estateName":"Gamma","estateUUID":"{}","kind":"LocusOnly","mountState":"mounted"}})", gamma)},
  };
  auto hosted = [&] {
    auto listing = http_exchange(port_, request_text("GET", "/api/estates"));
    auto doc = canon_json::read_as<canon_json::Value>(listing.body);
    const canon_json::Value* admin = doc ? doc->find("admin") : nullptr;
    const canon_json::Value* list = admin ? admin->find("hosted") : nullptr;
    std::string out;
    if (list) canon_json::write_canonical_json(*list, out);
    return out;
  };
  auto written = [](const std::map<std::string, std::string>& entries) {
    std::string out = "[";
    for (const auto& [uuid, entry] : entries) out += (out.size() > 1 ? "," : "") + entry;
    return out + "]";
  };
  EXPECT_EQ(hosted(), written(expected));

  // Destroy over the pipe; the estate leaves the listing, its database stays, and a second
  // destroy finds nothing.
  const std::string destroy_body = fmt::format(R"({{"estateUUID":"{}","confirmName":"Alpha"}})", u);
  EXPECT_EQ(pipe_exchange(endpoint(), "/api/control/estate/destroy\t" + destroy_body + "\n").value_or("<no reply>"),
            fmt::format(R"({{"detail":"destroyed 'Alpha'","estateUUID":"{}","mountState":null,"ok":true}})", u) + "\n");
  check({"second destroy", "/api/control/estate/destroy", destroy_body, refusal(fmt::format("unknown estate '{}'", u))},
        400);
  expected.erase(u);
  EXPECT_EQ(hosted(), written(expected));
  EXPECT_TRUE(fs::exists(alpha.db));
  EXPECT_FALSE(fs::exists(alpha.db.parent_path() / (alpha.db.stem().string() + ".vectors.vec")));
}

// A text of many made-up words, so that a first batch of them trains on a large vocabulary.
std::string busy_text(int job) {
  static constexpr const char* kSyllables[] = {"ka", "lo", "mi", "nu", "pe", "ra", "si", "to",
                                                "va", "ze", "bo", "du", "fi", "gu", "he", "ji"};
  std::uint64_t x = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(job + 1);
  std::string text = "Quetzal";
  for (int word = 0; word < 80; ++word) {
    text += word % 8 == 7 ? ". " : " ";
    for (int s = 0; s < 3; ++s) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      text += kSyllables[(x >> 60) & 15];
    }
  }
  return text + ".";
}

// Destroying an estate whose drain thread is in the middle of a long first batch: the listing
// and the other verbs are served meanwhile, and the batch it finishes leaves no text behind.
TEST_F(EstatesServe, ListingAnswersWhileABusyEstateIsDestroyed) {
  const Provisioned busy = provision_sqlite("Busy", "GLK");
  ASSERT_FALSE(busy.db.empty());
  {
    Keyed q(busy.queue());
    q.exec("BEGIN");
    for (int i = 0; i < kBusyJobs; ++i) {
      q.enqueue(fmt::format("busy-{}", i),
                fmt::format(R"({{"sourceID":"busy-{}","text":"{}","capturedAtISO8601":"2024-01-02T03:04:05.000Z"}})", i,
                            busy_text(i)),
                "encode", i);
    }
    q.exec("COMMIT");
  }
  ASSERT_TRUE(wait_until(
      [&] {
        Keyed q(busy.queue());
        return q.scalar(R"(SELECT count(*) FROM "queuekit_jobs" WHERE "status"='cur')") != "0";
      }));
  // A reader holding the estate's write-ahead log keeps the destroy at its last step until it
  // lets go, so the destroy lasts long enough on any machine for the listings to show whether
  // it holds the registry.
  std::optional<Keyed> reader(std::in_place, busy.db);
  reader->exec("BEGIN");
  reader->scalar(R"(SELECT count(*) FROM "chunks")");
  std::atomic<bool> destroyed{false};
  RawReply destroy_reply;
  const auto destroy_start = std::chrono::steady_clock::now();
  std::thread destroyer([&] {
    destroy_reply = http_exchange(
        port_, control_post("/api/control/estate/destroy",
                            fmt::format(R"({{"estateUUID":"{}","confirmName":"Busy"}})", busy.uuid)));
    destroyed = true;
  });
  int answered_during = 0;
  auto slowest = std::chrono::steady_clock::duration::zero();
  while (!destroyed) {
    const auto start = std::chrono::steady_clock::now();
    auto listing = http_exchange(port_, request_text("GET", "/api/estates"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(listing.status, 200) << listing.body;
    slowest = std::max(slowest, took);
    if (!destroyed) ++answered_during;
    if (reader && std::chrono::steady_clock::now() - destroy_start > 1500ms) reader.reset();
    std::this_thread::sleep_for(20ms);
  }
  reader.reset();
  destroyer.join();
  EXPECT_LT(slowest, 2s);
  // Had the destroy held the registry through the batch, one listing at most would have been
  // answered before its reply.
  EXPECT_GE(answered_during, 5);
  EXPECT_EQ(destroy_reply.status, 200) << destroy_reply.body;
  {
    // Destroy stops the drains at the next job or stage and gives the unfinished session back
    // rather than completing it unread: no job is left claimed.
    Keyed q(busy.queue());
    EXPECT_EQ(q.scalar(R"(SELECT count(*) FROM "queuekit_jobs" WHERE "status"='cur')"), "0");
  }
  {
    // "uetzal": the texts' first word, and the token the index made of it.
    Keyed e(busy.db);
    EXPECT_EQ(e.columns_holding("uetzal"), std::vector<std::string>{});
    EXPECT_EQ(Keyed(busy.queue()).columns_holding("uetzal"), std::vector<std::string>{});
  }
  for (const auto& f : fs::directory_iterator(estates())) {
    EXPECT_FALSE(file_contains(f.path(), "uetzal")) << f.path();
  }
}

// The files of the estates directory that a process has open.
std::vector<fs::path> open_files_under(pid_t pid, const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(dir, ec);
  for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with(canonical.string() + "/")) out.push_back(target);
  }
  return out;
}

// Nothing of the registry is persisted: a restarted host hosts no estate and opens none of the
// databases it left, which keep what was ingested.
TEST_F(EstatesServe, RestartHostsNothingAndKeepsTheFiles) {
  const Provisioned kept = provision_sqlite("Kept", "GLK");
  const Provisioned locus = provision_sqlite("Locus", "LocusOnly");
  ASSERT_FALSE(kept.db.empty() || locus.db.empty());
  ASSERT_EQ(ingest(kept.queue(), "job-1", kJob), "done") << proc_->stderr_text();
  EXPECT_FALSE(open_files_under(proc_->pid(), estates()).empty()) << "the first host keeps its estates open";

  start();
  ASSERT_FALSE(HasFatalFailure());
  auto listing = http_exchange(port_, request_text("GET", "/api/estates"));
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find(R"("admin":{"hosted":[]})"), std::string::npos) << listing.body;
  EXPECT_EQ(open_files_under(proc_->pid(), estates()), std::vector<fs::path>{});
  EXPECT_EQ(databases(), (std::set<fs::path>{kept.db, locus.db}));
  EXPECT_TRUE(fs::exists(kept.queue()));
  {
    Keyed e(kept.db);
    EXPECT_EQ(e.scalar(R"(SELECT "text" FROM "chunks")"), "Alpha beta gamma. Delta epsilon!");
  }
  auto drain = http_exchange(port_, control_post("/api/control/estate/drain",
                                                 fmt::format(R"({{"estateUUID":"{}"}})", kept.uuid)));
  EXPECT_EQ(drain.status, 400);
  EXPECT_EQ(drain.body, refusal(fmt::format("unknown estate '{}'", kept.uuid)));
}

}  // namespace
}  // namespace host_test
