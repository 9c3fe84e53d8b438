/*
 * Pins the exact JSON text that the payload structs write through `to_json`. Each test fills a
 * struct, partly by position and partly by member, and compares the whole string, so key order,
 * spacing and number format all count. Object keys come out in byte order whatever the order of
 * the members, while lists keep the order they were given. An absent optional is written as null,
 * with one exception, the `queue` key of an estate, which is left out.
 */
#include "payloads/api_payloads.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tolv_mgr {
namespace {

// JSON has no spelling for infinity or NaN, so the writers must put null in their place.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(PayloadWriters, Config) {
  // The members are set in another order than they are written: `retentionCutoff` precedes
  // `retentionSeconds` because `C` sorts before `S`.
  ConfigPayload p{true, 604800, "2024-03-05T07:08:09.010Z"};
  EXPECT_EQ(p.to_json(),
            R"({"monitoringEnabled":true,"retentionCutoff":"2024-03-05T07:08:09.010Z","retentionSeconds":604800})");
}

TEST(PayloadWriters, Events) {
  EventsPayload p;
  EXPECT_EQ(p.to_json(), R"({"events":[]})");
  p.events.push_back({"2024-03-05T07:08:09.010Z", "capture", 0, "e-1", "main", "d-1"});
  // An empty `dropbox` stays an empty string, while the absent last member becomes null; readers
  // can tell the two apart. The negative noun type is written as it is.
  p.events.push_back({"2024-03-05T07:08:10.000Z", "think", -7, "e-2", "", std::nullopt});
  EXPECT_EQ(p.to_json(),
            R"({"events":[)"
            R"({"drawerId":"d-1","dropbox":"main","estate":"e-1","kind":"capture","nounType":0,"ts":"2024-03-05T07:08:09.010Z"},)"
            R"({"drawerId":null,"dropbox":"","estate":"e-2","kind":"think","nounType":-7,"ts":"2024-03-05T07:08:10.000Z"}]})");
}

TEST(PayloadWriters, ServerWithNothingOptional) {
  // The optional members are left unset, and their keys still appear with null, so a reader finds
  // the same set of keys whether or not a figure is known. The two lists are written as `[]`, not
  // null.
  ServerPayload p;
  p.monitoring_enabled = false;
  p.uptime_seconds = 12;
  p.estate_count = 2;
  p.total_metrics = 300;
  p.total_events = 40;
  p.store_size_bytes = 4096;
  EXPECT_EQ(p.to_json(),
            R"({"byDropbox":[],"capabilities":[],"connections":null,"cpuPct":null,"cpuUserMs":null,)"
            R"("estateCount":2,"kernelBackend":null,"monitoringEnabled":false,"protoVersion":null,)"
            R"("rpcCount":null,"rpcRate":null,"rssMb":null,"storeCacheHitRatio":null,)"
            R"("storeFreelistPageCount":null,"storePageCount":null,"storeRowCount":null,)"
            R"("storeSizeBytes":4096,"storeTransactionCommitCount":null,"storeWalFrameCount":null,)"
            R"("totalEvents":40,"totalMetrics":300,"uptimeSeconds":12})");
}

TEST(PayloadWriters, ServerWithEverything) {
  ServerPayload p;
  p.monitoring_enabled = true;
  p.uptime_seconds = 1;
  p.estate_count = 0;
  p.total_metrics = 0;
  p.total_events = 0;
  p.store_size_bytes = 0;
  p.store_page_count = 10;
  // Zero is a value and is written as `0`, unlike an unset optional, which would give null.
  p.store_freelist_page_count = 0;
  p.store_wal_frame_count = -1;
  // A whole double keeps its fraction and is written as `1.0`, which sets it apart from the
  // integer counts.
  p.store_cache_hit_ratio = 1.0;
  p.store_transaction_commit_count = 5;
  p.store_row_count = 6;
  p.rss_mb = 12.5;
  p.cpu_user_ms = kInf;  // not finite: written as null
  p.rpc_count = 7;
  p.connections = 3;
  p.proto_version = "v2";
  p.kernel_backend = "avx2";
  p.rpc_rate = 0.25;
  // Present but not finite, so the text is the same null as for an unset member.
  p.cpu_pct = kNaN;
  p.by_dropbox.push_back({"main", 3, 4, "2024-01-01T00:00:00.000Z"});
  p.by_dropbox.push_back({"side", 0, 0, std::nullopt});
  // Given out of alphabetical order on purpose of the check below: the list is written as `graph`,
  // `events`, unsorted.
  p.capabilities = {"graph", "events"};
  EXPECT_EQ(p.to_json(),
            R"({"byDropbox":[{"eventCount":4,"lastSeenISO":"2024-01-01T00:00:00.000Z","metricCount":3,"name":"main"},)"
            R"({"eventCount":0,"lastSeenISO":null,"metricCount":0,"name":"side"}],)"
            R"("capabilities":["graph","events"],"connections":3,"cpuPct":null,"cpuUserMs":null,)"
            R"("estateCount":0,"kernelBackend":"avx2","monitoringEnabled":true,"protoVersion":"v2",)"
            R"("rpcCount":7,"rpcRate":0.25,"rssMb":12.5,"storeCacheHitRatio":1.0,)"
            R"("storeFreelistPageCount":0,"storePageCount":10,"storeRowCount":6,)"
            R"("storeSizeBytes":0,"storeTransactionCommitCount":5,"storeWalFrameCount":-1,)"
            R"("totalEvents":0,"totalMetrics":0,"uptimeSeconds":1})");
}

TEST(PayloadWriters, EstatesQueueKeyLeftOutOrComplete) {
  // A fresh payload has no `admin` value, and that key is kept with null, unlike `queue` below.
  EstatesPayload p;
  EXPECT_EQ(p.to_json(), R"({"admin":null,"estates":[]})");

  p.estates.push_back({"e-1", 3, "2024-01-01T00:00:00.000Z", std::nullopt});
  // Three states of `queue` are told apart: an absent one drops the key, as for `e-1`; a default
  // `QueueStats{}` writes the key with all eight members null; a filled one writes its values.
  p.estates.push_back({"e-2", 0, std::nullopt, QueueStats{}});
  // Positional, in member order rather than key order: the fifth value, infinity, is
  // `latencyP95Ms` and comes out as null, while 0.5 is `headOfLineAgeS`.
  QueueStats full{1.0, 2.5, true, 3.0, kInf, 0.5, 7.0, 8.0};
  p.estates.push_back({"e-3", 1, std::nullopt, full});
  p.admin = EstateAdminPayload{{{"u-1", "Home", "GLK", "SQLite", "mounted"}}};
  EXPECT_EQ(p.to_json(),
            R"({"admin":{"hosted":[{"backend":"SQLite","estateName":"Home","estateUUID":"u-1","kind":"GLK","mountState":"mounted"}]},)"
            R"("estates":[{"eventCount":3,"id":"e-1","lastEventTs":"2024-01-01T00:00:00.000Z"},)"
            R"({"eventCount":0,"id":"e-2","lastEventTs":null,"queue":{"depth":null,"drainCount":null,)"
            R"("gateAdmitCount":null,"gateRejectCount":null,"headOfLineAgeS":null,"idleNonempty":null,)"
            R"("latencyP50Ms":null,"latencyP95Ms":null}},)"
            R"({"eventCount":1,"id":"e-3","lastEventTs":null,"queue":{"depth":1.0,"drainCount":2.5,)"
            R"("gateAdmitCount":7.0,"gateRejectCount":8.0,"headOfLineAgeS":0.5,"idleNonempty":true,)"
            R"("latencyP50Ms":3.0,"latencyP95Ms":null}}]})");
}

TEST(PayloadWriters, LexiconMapKeysInByteOrder) {
  LexiconPayload p;
  p.nouns = {"Drawer", "Tunnel"};
  p.verbs = {"capture"};
  p.adjectives = {};
  // Byte order puts upper case before lower case and both before non-ASCII text: `T` is 0x54, `d`
  // is 0x64 and the accented key starts with 0xc3. A locale-aware or case-blind sort would put
  // `drawer` first. The accented key is written as raw UTF-8, not as an escape, and an empty list
  // keeps its key.
  p.acceptance = {{"drawer", {"capture", "withdraw"}}, {"Tunnel", {}}, {"\xc3\xa9t\xc3\xa9", {"x"}}};
  p.fdc_available = false;
  p.fdc_data_version = "0.0.0-unavailable";
  p.lattice_version = "1";
  EXPECT_EQ(p.to_json(),
            "{\"acceptance\":{\"Tunnel\":[],\"drawer\":[\"capture\",\"withdraw\"],\"\xc3\xa9t\xc3\xa9\":[\"x\"]},"
            "\"adjectives\":[],\"fdcAvailable\":false,\"fdcDataVersion\":\"0.0.0-unavailable\","
            "\"latticeVersion\":\"1\",\"nouns\":[\"Drawer\",\"Tunnel\"],\"verbs\":[\"capture\"]}");
}

TEST(PayloadWriters, LatticeSnapshot) {
  // With no addresses, `pending` is what separates an answer still awaited from an empty one.
  LatticeSnapshotPayload pending{{}, true};
  EXPECT_EQ(pending.to_json(), R"({"addresses":[],"pending":true})");
  // A code without a label keeps its entry and gets a null label, even with a count of zero.
  LatticeSnapshotPayload p{{{"006.6", "Computer graphics", 12}, {"999", std::nullopt, 0}}, false};
  EXPECT_EQ(p.to_json(),
            R"({"addresses":[{"code":"006.6","count":12,"label":"Computer graphics"},)"
            R"({"code":"999","count":0,"label":null}],"pending":false})");
}

TEST(PayloadWriters, ControlReplies) {
  EXPECT_EQ(ControlResult::make(true, "retention set to 3600s").to_json(),
            R"({"detail":"retention set to 3600s","ok":true})");
  EXPECT_EQ(ControlResult::make(false, "line\nbreak \"quoted\" \x01").to_json(),
            R"({"detail":"line\nbreak \"quoted\" \u0001","ok":false})");

  EstateAdminResult done{true, "provisioned", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", "mounted"};
  EXPECT_EQ(done.to_json(),
            R"({"detail":"provisioned","estateUUID":"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9","mountState":"mounted","ok":true})");
  // A refusal carries the reader's error text inside `detail`; the backquotes in it need no
  // escape. The two absent members stay visible as null.
  EstateAdminResult refused{false, "malformed admin request body: missing field `estateUUID` at line 1 column 2",
                            std::nullopt, std::nullopt};
  EXPECT_EQ(refused.to_json(),
            R"({"detail":"malformed admin request body: missing field `estateUUID` at line 1 column 2",)"
            R"("estateUUID":null,"mountState":null,"ok":false})");
}

}  // namespace
}  // namespace tolv_mgr
