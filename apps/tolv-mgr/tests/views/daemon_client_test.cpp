/*
 * Runs the daemon client against fake peers on the loopback and checks which replies count as an
 * answer. A request first works out its endpoint, from the environment setting, then the port
 * file, then a fixed fallback; it then connects, reads the reply under one deadline and a size
 * limit, splits off the body and parses it. A failure on the way gives the same outcome: no
 * listing, or a lattice snapshot marked pending. The last tests call the endpoint choice, the
 * reply splitting and the loopback check directly, with tables of inputs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "fake_daemon.hpp"
#include "views/daemon_client.hpp"
#include "views/loopback_address.hpp"
#include "views_fixture.hpp"

namespace tolv_mgr {
namespace {

using namespace std::chrono_literals;
using views_testing::FakeDaemon;
using views_testing::TempDir;

// One hosted estate with the five fields the reader requires.
constexpr std::string_view kListing =
    R"({"hosted":[{"estateUUID":"0B6E1E5A-0000-4000-8000-000000000001","estateName":"home","kind":"personal",)"
    R"("backend":"sqlite","mountState":"mounted"}]})";

// There is no Content-Length header, so the body ends where the stream ends. The blank line after
// the headers is what the client splits on.
std::string ok_reply(std::string_view body) { return fmt::format("HTTP/1.0 200 OK\r\nServer: fake\r\n\r\n{}", body); }

// A client that finds the daemon through OVRA_MCP_API_BASE, with short deadlines.
OvraDaemonClient client_for(std::uint16_t port, std::chrono::milliseconds exchange = 2000ms) {
  DaemonClientOptions o;
  o.connect_timeout = 2000ms;
  o.exchange_timeout = exchange;
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  // The lambda holds its own copy of `base`, since the client goes on calling it after this
  // function has returned. Other names read as unset.
  o.env = [base](std::string_view name) -> std::optional<std::string> {
    if (name == kDaemonApiBaseVar) return base;
    return std::nullopt;
  };
  return OvraDaemonClient(o);
}

// The steady clock is used so that a change of the system time can't distort the measured wait.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(DaemonClient, KeepsTheRealDefaults) {
  OvraDaemonClient c;
  EXPECT_EQ(c.options().connect_timeout, 3000ms);
  EXPECT_EQ(c.options().exchange_timeout, 5000ms);
  // Ten mebibytes: 10 * 1024 * 1024 = 10485760.
  EXPECT_EQ(kDaemonReplyLimit, 10485760u);
}

TEST(DaemonClient, ListingFromA200Reply) {
  FakeDaemon daemon(FakeDaemon::replying(ok_reply(kListing)));
  auto listing = client_for(daemon.port()).admin_estates();
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->hosted.size(), 1u);
  EXPECT_EQ(listing->hosted[0].estate_name, "home");
  EXPECT_EQ(listing->hosted[0].mount_state, "mounted");
  // Checked with ASSERT because the next line indexes the list; it also shows that one call sends
  // one request.
  ASSERT_EQ(daemon.requests().size(), 1u);
  // The whole request is compared. HTTP/1.0 with `Connection: close` asks the peer to end the
  // stream after the reply, and the Host header carries the port as well.
  EXPECT_EQ(daemon.requests()[0], fmt::format("GET /api/admin/estates HTTP/1.0\r\nHost: 127.0.0.1:{}\r\n"
                                              "Connection: close\r\n\r\n",
                                              daemon.port()));
}

TEST(DaemonClient, LatticeSnapshotKeepsTheDaemonsOrder) {
  // The three addresses use the object form, the array form and swapped keys, and their codes are
  // not in sorted order, so a client that sorted them would fail.
  FakeDaemon daemon(FakeDaemon::replying(
      ok_reply(R"({"addresses":[{"code":"510","count":3},["004.6",1],{"count":9,"code":"8"}]})")));
  auto snap = client_for(daemon.port()).lattice_snapshot();
  // Labels come from the compiled frame; "8" is no code of it.
  EXPECT_EQ(snap.to_json(), R"({"addresses":[{"code":"510","count":3,"label":"Mathematics"},)"
                            R"({"code":"004.6","count":1,"label":"Computer networks and the internet"},)"
                            R"({"code":"8","count":9,"label":null}],"pending":false})");
  // The first 26 characters run through the carriage return, so the path and the protocol version
  // are both covered.
  EXPECT_EQ(daemon.requests().at(0).substr(0, 26), "GET /api/lattice HTTP/1.0\r");
}

TEST(DaemonClient, EmptyLatticeAnswerIsNotPending) {
  // A valid reply with an empty list is an answer, so `pending` must be false; only a failed
  // request sets it.
  FakeDaemon daemon(FakeDaemon::replying(ok_reply(R"({"addresses":[]})")));
  EXPECT_EQ(client_for(daemon.port()).lattice_snapshot().to_json(), R"({"addresses":[],"pending":false})");
}

// Replies that give no answer: the listing is absent and the lattice snapshot pending.
TEST(DaemonClient, BadRepliesGiveNoAnswer) {
  struct Case {
    const char* name;
    std::string reply;
  };
  // The 500 and 201 replies carry a body that would read as a listing, so it is the status that
  // refuses them. Without a blank line the body counts as empty, and the JSON reader then turns it
  // down. `{"other":[]}` has neither `hosted` nor `addresses`, so both calls refuse it.
  const Case cases[] = {
      {"status_500", "HTTP/1.0 500 Internal Server Error\r\n\r\n{\"hosted\":[]}"},
      {"status_204", "HTTP/1.0 204 No Content\r\n\r\n"},
      {"status_201", "HTTP/1.1 201 Created\r\n\r\n{\"hosted\":[]}"},
      {"garbage", "\x01\x02 complete nonsense \xff"},
      {"empty", ""},
      {"body_not_json", ok_reply("{\"hosted\":[")},
      {"body_wrong_shape", ok_reply("{\"other\":[]}")},
      {"no_blank_line", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon(FakeDaemon::replying(c.reply));
    EXPECT_EQ(client_for(daemon.port()).admin_estates(), std::nullopt);
    EXPECT_EQ(client_for(daemon.port()).lattice_snapshot().to_json(), R"({"addresses":[],"pending":true})");
  }
}

TEST(DaemonClient, ReplyOfTenMebibytesIsRefused) {
  // The headers count towards the limit too: the padding below brings head and body together to
  // the limit less one byte.
  const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  std::string reply = head + std::string(kListing);
  // White space after the document is allowed, so the padded reply reads when it is short enough.
  reply.resize(kDaemonReplyLimit - 1, ' ');
  {
    FakeDaemon daemon(FakeDaemon::replying(reply));
    // The longer deadline leaves room to move ten mebibytes, so that the size and not the time
    // decides the outcome.
    EXPECT_TRUE(client_for(daemon.port(), 10s).admin_estates().has_value()) << "one byte under the limit";
  }
  reply.push_back(' ');
  // The limit itself is already too much: 10485759 bytes are read, 10485760 are refused.
  ASSERT_EQ(reply.size(), kDaemonReplyLimit);
  {
    FakeDaemon daemon(FakeDaemon::replying(reply));
    EXPECT_EQ(client_for(daemon.port(), 10s).admin_estates(), std::nullopt) << "exactly the limit";
  }
}

TEST(DaemonClient, SilentPeerEndsAtTheDeadline) {
  FakeDaemon daemon(FakeDaemon::silent());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(client_for(daemon.port(), 300ms).admin_estates(), std::nullopt);
  const double took = seconds_since(t0);
  // The lower bound shows that the client waited for the peer instead of failing at once, with
  // some slack under the 300 ms; the upper bound shows that the short deadline was applied.
  EXPECT_GE(took, 0.25);
  EXPECT_LT(took, 3.0);
}

// Each byte arrives well within any per-read timeout; only the one deadline over the whole
// exchange ends the request.
TEST(DaemonClient, TricklingPeerEndsAtTheDeadline) {
  // The pause of 1000 ms is shorter than the deadline of 1500 ms, so a timer restarted by each
  // read would not run out.
  FakeDaemon daemon(FakeDaemon::trickling(ok_reply(kListing), 1000ms));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(client_for(daemon.port(), 1500ms).admin_estates(), std::nullopt);
  const double took = seconds_since(t0);
  EXPECT_GE(took, 1.4);
  EXPECT_LT(took, 4.0);
}

TEST(DaemonClient, RefusedConnectionGivesNoAnswer) {
  std::uint16_t port = 0;
  {
    // Port 0 lets the system pick a free port. The listener closes at the end of this block, so
    // the later connections go to a port that was just given up.
    auto l = platform::tcp_listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    port = l->local_port();
  }
  EXPECT_EQ(client_for(port).admin_estates(), std::nullopt);
  EXPECT_TRUE(client_for(port).lattice_snapshot().pending);
}

TEST(DaemonClient, GetRefusesHostsOffTheLoopback) {
  // `get` is called with the endpoint given directly, so the host check must sit in `get` itself
  // and not just in the choice of endpoint.
  OvraDaemonClient c;
  // Neither is connected to: a name is never looked up, and 0.0.0.0 is not a loopback address.
  EXPECT_EQ(c.get(DaemonEndpoint{"localhost", 4242}, "/api/lattice"), std::nullopt);
  EXPECT_EQ(c.get(DaemonEndpoint{"0.0.0.0", 4242}, "/api/lattice"), std::nullopt);
}

TEST(DaemonClient, FindsTheDaemonThroughThePortFile) {
  FakeDaemon daemon(FakeDaemon::replying(ok_reply(kListing)));
  TempDir dir;
  // The temporary stream is closed at the end of the statement, so the port is on disk before the
  // client looks for it.
  std::ofstream(dir.path() / "daemon.port") << daemon.port() << "\n";
  DaemonClientOptions o;
  // With each variable unset, the client has to turn to the port file.
  o.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  o.data_dir = [p = dir.path()] { return p; };
  EXPECT_TRUE(OvraDaemonClient(o).admin_estates().has_value());
}

TEST(DaemonEndpoint, WorkedOutFromSettingAndPortFile) {
  struct Case {
    const char* name;
    std::optional<std::string> base;
    std::optional<std::string> port_file;
    DaemonEndpoint expected;
  };
  // The ports differ so that the result shows which source was used: 4242 for the fallback, 5005
  // for the file.
  const DaemonEndpoint fallback{"127.0.0.1", 4242};
  const DaemonEndpoint from_file{"127.0.0.1", 5005};
  // An unusable setting is passed over in favour of the port file, not the fallback: port 65536 is
  // one above the largest port, so 5005 from the file is used. An unusable file leads to the
  // fallback, as with `5005a`, which is not cut down to 5005. Blanks around the number and a
  // leading plus are accepted.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, fallback},
      {"base_with_path", "http://127.0.0.1:5005/some/path", std::nullopt, {"127.0.0.1", 5005}},
      {"base_plus_port", "http://127.0.0.1:+6006", std::nullopt, {"127.0.0.1", 6006}},
      {"base_other_loopback", "http://127.1.2.3:6006", std::nullopt, {"127.1.2.3", 6006}},
      {"base_ipv6_loopback", "http://[::1]:6006/", std::nullopt, {"[::1]", 6006}},
      {"base_beats_file", "http://127.0.0.1:6006", "5005", {"127.0.0.1", 6006}},
      {"other_scheme", "https://127.0.0.1:6006", "5005", from_file},
      {"no_prefix", "127.0.0.1:6006", "5005", from_file},
      {"port_zero", "http://127.0.0.1:0", "5005", from_file},
      {"port_too_big", "http://127.0.0.1:65536", "5005", from_file},
      {"no_port", "http://127.0.0.1", "5005", from_file},
      {"empty_host", "http://:6006", "5005", from_file},
      // The daemon is a sibling on this machine: other hosts are never used.
      {"private_address", "http://10.0.0.5:6006", "5005", from_file},
      {"public_address", "http://93.184.216.34:80", "5005", from_file},
      {"host_name", "http://localhost:6006", "5005", from_file},
      {"unspecified_address", "http://0.0.0.0:6006", "5005", from_file},
      {"ipv6_other", "http://[2001:db8::1]:6006", "5005", from_file},
      {"ipv6_without_brackets", "http://::1:6006", "5005", from_file},
      {"base_not_utf8", std::string("http://127.0.0.1:6006/\xff"), "5005", from_file},
      {"file_line_feed", std::nullopt, "5005\n", from_file},
      {"file_plus", std::nullopt, "+5005", from_file},
      {"file_blanks", std::nullopt, "  5005 \r\n", from_file},
      {"file_zero", std::nullopt, "0", fallback},
      {"file_negative", std::nullopt, "-5005", fallback},
      {"file_too_big", std::nullopt, "70000", fallback},
      {"file_trailing_letter", std::nullopt, "5005a", fallback},
      {"file_empty", std::nullopt, "", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Without a value no file is created, which keeps a missing file apart from the empty one in
    // `file_empty`.
    if (c.port_file) std::ofstream(dir.path() / "daemon.port") << *c.port_file;
    DaemonClientOptions o;
    o.env = [base = c.base](std::string_view name) -> std::optional<std::string> {
      if (name == kDaemonApiBaseVar) return base;
      return std::nullopt;
    };
    o.data_dir = [p = dir.path()] { return p; };
    EXPECT_EQ(OvraDaemonClient(o).endpoint(), c.expected);
  }
}

TEST(ReplyParsing, StatusLineAndBody) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> body;
  };
  // The status is read as a number, so `+200` and `0200` pass, while the long number ending in 200
  // is refused rather than wrapped. The split is at the first blank line, and later ones stay in
  // the body. A 200 reply without a blank line gives an empty body, not nullopt; refusing it is
  // left to the JSON reader.
  const Case cases[] = {
      {"ok", "HTTP/1.0 200 OK\r\nA: b\r\n\r\n{}", "{}"},
      {"no_reason", "HTTP/1.1 200\r\n\r\nx", "x"},
      {"plus_sign", "HTTP/1.0 +200 OK\r\n\r\nx", "x"},
      {"leading_zero", "HTTP/1.0 0200 OK\r\n\r\nx", "x"},
      {"bare_line_feed", "HTTP/1.0 200 OK\n\r\n\r\nx", "x"},
      {"body_keeps_blank_lines", "HTTP/1.0 200 OK\r\n\r\na\r\n\r\nb", "a\r\n\r\nb"},
      {"no_blank_line", "HTTP/1.0 200 OK\r\n", ""},
      {"empty_body", "HTTP/1.0 200 OK\r\n\r\n", ""},
      {"two_spaces", "HTTP/1.0  200 OK\r\n\r\nx", std::nullopt},
      {"status_201", "HTTP/1.0 201 Created\r\n\r\nx", std::nullopt},
      {"status_204", "HTTP/1.0 204 No Content\r\n\r\n", std::nullopt},
      {"no_status", "HTTP/1.0\r\n\r\nx", std::nullopt},
      {"status_word", "HTTP/1.0 OK 200\r\n\r\nx", std::nullopt},
      {"status_huge", "HTTP/1.0 99999999999999999999200 OK\r\n\r\nx", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(body_of_reply(c.reply), c.body) << c.name;
}

TEST(LoopbackHost, OnlyNumericLoopbackAddresses) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},      {"127.255.255.254", true}, {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true}, {"128.0.0.1", false},   {"10.0.0.1", false},
      {"0.0.0.0", false},       {"localhost", false},      {"::1", false},
      {"[::2]", false},         {"[::ffff:8.8.8.8]", false}, {"127.0.0.01", false},
      {"127.1", false},         {"", false},               {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace tolv_mgr
