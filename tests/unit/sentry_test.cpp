#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../support/capture_log.hpp"
#include "../support/child_process.hpp"
#include "../support/fake_crash_server.hpp"
#include "platform/log/log.hpp"
#include "platform/log/sinks.hpp"
#include "platform/sentry/client.hpp"
#include "platform/sentry/context.hpp"
#include "platform/sentry/dsn.hpp"
#include "platform/sentry/log_sink.hpp"
#include "platform/sentry/outbox.hpp"
#include "platform/sentry/transport.hpp"

namespace kelvora::sentry {
namespace {

using kelvora::testing::crumb_messages;
using kelvora::testing::FakeCrashServer;
using kelvora::testing::ReceivedEnvelope;
using kelvora::testing::RefusingPort;
using kelvora::testing::SilentListener;
using namespace std::chrono_literals;

TEST(SentryDsn, ParsesAndBuildsTheEnvelopeAddress) {
  struct Case {
    std::string dsn;
    std::string url;
    std::string key;
  };
  const Case cases[] = {
      {"https://abc@o1.ingest.sentry.io/42", "https://o1.ingest.sentry.io/api/42/envelope/", "abc"},
      {"https://abc@host/sub/path/42", "https://host/sub/path/api/42/envelope/", "abc"},
      {"https://abc:secret@host:443/7", "https://host/api/7/envelope/", "abc"},
      {"http://k@127.0.0.1:8080/1", "http://127.0.0.1:8080/api/1/envelope/", "k"},
      {"http://k@[::1]:9000/1", "http://[::1]:9000/api/1/envelope/", "k"},
  };
  for (const auto& c : cases) {
    auto dsn = parse_dsn(c.dsn);
    ASSERT_TRUE(dsn) << c.dsn << ": " << dsn.error();
    EXPECT_EQ(dsn->envelope_url(), c.url);
    EXPECT_EQ(dsn->public_key, c.key);
  }
  EXPECT_EQ(parse_dsn("https://abc:secret@host:443/7")->to_string(), "https://abc:secret@host/7");
  EXPECT_EQ(parse_dsn("https://abc@host/7")->auth_header("kelvora.native/1.0.0"),
            "Sentry sentry_version=7, sentry_client=kelvora.native/1.0.0, sentry_key=abc");
}

TEST(SentryDsn, RejectsBadTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"not a url", "no valid url provided"},
      {"ftp://abc@host/1", "no valid scheme"},
      {"https://host/1", "username is empty"},
      {"https://abc@host/", "empty path"},
      {"https://abc@host", "empty path"},
      {"https://abc@host/project", "invalid project id"},
      {"https://abc@host:99999/1", "no valid url provided"},
  };
  for (const auto& [text, error] : cases) {
    auto dsn = parse_dsn(text);
    ASSERT_FALSE(dsn) << text;
    EXPECT_EQ(dsn.error(), error) << text;
  }
}

TEST(SentryEventId, FormsAndParses) {
  const EventId id = EventId::random();
  EXPECT_EQ(id.simple().size(), 32u);
  EXPECT_EQ(id.simple()[12], '4');  // version 4
  EXPECT_EQ(EventId::parse(id.hyphenated()), id);
  EXPECT_EQ(EventId::parse(id.simple()), id);
  EXPECT_FALSE(EventId::parse("xyz"));
  EXPECT_TRUE(EventId().is_nil());
  EXPECT_NE(EventId::random(), id);
}

TEST(SentryRateLimits, ReadsTheServiceHeaders) {
  using Clock = RateLimits::Clock;
  const auto now = Clock::now();
  struct Case {
    long status;
    std::string header;
    std::string retry_after;
    std::vector<std::pair<std::string, bool>> limited_after_30s;
  };
  const Case cases[] = {
      {200,
       "60:transaction:key, 2700:default;error;security:organization",
       "",
       {{"error", true}, {"transaction", true}, {"attachment", false}}},
      {200, "10::organization", "", {{"error", false}}},
      {429, "60::organization", "", {{"error", true}, {"attachment", true}}},
      {429, "", "120", {{"error", true}}},
      {503, "", "10", {{"error", false}}},
      {429, "", "", {{"error", true}}},  // 60 s for everything
      {200, "", "", {{"error", false}}},
  };
  for (const auto& c : cases) {
    RateLimits limits;
    limits.update(c.status, c.header, c.retry_after, now);
    for (const auto& [category, limited] : c.limited_after_30s) {
      EXPECT_EQ(limits.is_limited(category, now + 30s), limited)
          << c.status << " '" << c.header << "' '" << c.retry_after << "' " << category;
    }
    EXPECT_FALSE(limits.is_limited("error", now + 3000s));
  }
}

TEST(SentryOptions, EnvironmentAndProxyComeFromTheEnvironment) {
  ::unsetenv("SENTRY_ENVIRONMENT");
  EXPECT_EQ(resolve_environment(std::nullopt), "production");
  ::setenv("SENTRY_ENVIRONMENT", "", 1);
  EXPECT_EQ(resolve_environment(std::nullopt), "production");
  ::setenv("SENTRY_ENVIRONMENT", "staging", 1);
  EXPECT_EQ(resolve_environment(std::nullopt), "staging");
  EXPECT_EQ(resolve_environment("qa"), "qa");
  ::unsetenv("SENTRY_ENVIRONMENT");

  const char* names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"};
  for (const char* name : names) ::unsetenv(name);
  EXPECT_EQ(proxy_from_environment("https"), "");
  ::setenv("http_proxy", "http://lower:1", 1);
  EXPECT_EQ(proxy_from_environment("https"), "http://lower:1");
  ::setenv("HTTP_PROXY", "http://upper:1", 1);
  EXPECT_EQ(proxy_from_environment("http"), "http://upper:1");
  ::setenv("https_proxy", "http://secure:1", 1);
  EXPECT_EQ(proxy_from_environment("https"), "http://secure:1");
  EXPECT_EQ(proxy_from_environment("http"), "http://upper:1");
  ::setenv("HTTPS_PROXY", "http://SECURE:1", 1);
  EXPECT_EQ(proxy_from_environment("https"), "http://SECURE:1");
  for (const char* name : names) ::unsetenv(name);
}

ClientOptions options_for(const std::string& dsn) {
  ClientOptions options;
  options.dsn = *parse_dsn(dsn);
  options.release = "1.7.2 (abcdef0-dirty)";
  options.proxy = "";
  options.capture_crashes = false;
  return options;
}

class SentryClient : public ::testing::Test {
 protected:
  void SetUp() override { guard_ = init(options_for(server_.dsn())); }
  void TearDown() override { guard_.reset(); }

  // The envelopes once `count` have arrived.
  std::vector<ReceivedEnvelope> received(std::size_t count) {
    EXPECT_TRUE(flush(5s));
    EXPECT_TRUE(server_.wait_for(count, 5s));
    EXPECT_TRUE(server_.framing_errors().empty());
    return server_.envelopes();
  }

  FakeCrashServer server_;
  std::unique_ptr<ClientGuard> guard_;
};

TEST_F(SentryClient, MessageEventCarriesClientDataAndItsId) {
  const EventId id = capture_message("hello", Level::Warning);
  ASSERT_FALSE(id.is_nil());
  EXPECT_EQ(last_event_id(), id);
  const auto envelopes = received(1);
  ASSERT_EQ(envelopes.size(), 1u);
  const auto& envelope = envelopes[0];
  EXPECT_EQ(envelope.target, "/api/42/envelope/");
  EXPECT_NE(envelope.auth.find("sentry_key=0123456789abcdef0123456789abcdef"), std::string::npos);
  EXPECT_EQ(envelope.content_type, "application/x-sentry-envelope");
  EXPECT_EQ(envelope.header["event_id"], id.simple());
  EXPECT_EQ(envelope.header["dsn"], server_.dsn());
  EXPECT_TRUE(envelope.header.contains("sent_at"));

  const auto event = envelope.event();
  EXPECT_EQ(event["event_id"], id.simple());
  EXPECT_EQ(event["level"], "warning");
  EXPECT_EQ(event["message"], "hello");
  EXPECT_EQ(event["release"], "1.7.2 (abcdef0-dirty)");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_FALSE(event["server_name"].get<std::string>().empty());
  EXPECT_EQ(event["contexts"]["os"]["name"], "Linux");
  EXPECT_TRUE(event["contexts"]["device"].contains("arch"));
  EXPECT_TRUE(event["contexts"]["runtime"].contains("name"));
  ASSERT_TRUE(event["modules"].is_object());
  bool has_libc = false;
  for (const auto& [name, version] : event["modules"].items())
    has_libc |= name.starts_with("libc.so");
  EXPECT_TRUE(has_libc) << event["modules"].dump();
  EXPECT_FALSE(event["debug_meta"]["images"].empty());
}

TEST_F(SentryClient, ScopeKeepsTheNewest100Breadcrumbs) {
  for (int i = 0; i < 150; ++i) add_breadcrumb({.message = "crumb " + std::to_string(i)});
  capture_message("after", Level::Info);
  const auto crumbs = crumb_messages(received(1)[0].event());
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs.front(), "crumb 50");
  EXPECT_EQ(crumbs.back(), "crumb 149");
}

TEST_F(SentryClient, WithScopeAddsTagsAndAttachmentsOnlyInside) {
  set_tag("outer", "yes");
  const EventId inside = with_scope(
      [](Scope& scope) {
        scope.set_tag("source", "bug-report");
        scope.add_attachment(
            {.bytes = "line 1\nline 2\n", .filename = "app.log", .content_type = "text/plain"});
      },
      [] { return capture_message("report", Level::Warning); });
  const EventId after = capture_message("later", Level::Info);
  const auto envelopes = received(2);
  ASSERT_EQ(envelopes.size(), 2u);
  const auto& first =
      envelopes[0].header["event_id"] == inside.simple() ? envelopes[0] : envelopes[1];
  const auto& second = &first == &envelopes[0] ? envelopes[1] : envelopes[0];
  EXPECT_EQ(second.header["event_id"], after.simple());

  EXPECT_EQ(first.event()["tags"]["source"], "bug-report");
  EXPECT_EQ(first.event()["tags"]["outer"], "yes");
  const auto* attachment = first.item("attachment");
  ASSERT_NE(attachment, nullptr);
  EXPECT_EQ(attachment->payload, "line 1\nline 2\n");
  EXPECT_EQ(
      attachment->header.dump(),
      R"({"type":"attachment","length":14,"filename":"app.log","attachment_type":"event.attachment","content_type":"text/plain"})");

  EXPECT_FALSE(second.event()["tags"].contains("source"));
  EXPECT_EQ(second.event()["tags"]["outer"], "yes");
  EXPECT_EQ(second.item("attachment"), nullptr);
}

TEST_F(SentryClient, PushAndPopScope) {
  push_scope();
  add_breadcrumb({.message = "pushed"});
  pop_scope();
  pop_scope();  // the bottom scope stays
  add_breadcrumb({.message = "kept"});
  capture_message("m", Level::Info);
  EXPECT_EQ(crumb_messages(received(1)[0].event()), std::vector<std::string>{"kept"});
}

// Waits for `done` to hold, at most 10 seconds; false when it never did.
template <typename Done>
bool wait_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(SentryClient, AThreadStartsFromACopyOfTheMainScopeAtItsFirstUse) {
  add_breadcrumb({.message = "main before"});
  set_tag("where", "main");
  std::atomic<int> step{0};
  EventId thread_event;
  std::thread other([&] {
    add_breadcrumb({.message = "thread own"});
    step = 1;
    wait_until([&] { return step == 2; });
    thread_event = capture_message("from thread", Level::Error);
  });
  ASSERT_TRUE(wait_until([&] { return step == 1; })) << "the thread never got going";
  add_breadcrumb({.message = "main after"});
  const EventId main_event = capture_message("from main", Level::Error);
  step = 2;
  other.join();

  const auto envelopes = received(2);
  ASSERT_EQ(envelopes.size(), 2u);
  for (const auto& envelope : envelopes) {
    const auto event = envelope.event();
    EXPECT_EQ(event["tags"]["where"], "main");
    if (envelope.header["event_id"] == main_event.simple()) {
      EXPECT_EQ(crumb_messages(event), (std::vector<std::string>{"main before", "main after"}));
    } else {
      EXPECT_EQ(envelope.header["event_id"], thread_event.simple());
      EXPECT_EQ(crumb_messages(event), (std::vector<std::string>{"main before", "thread own"}));
    }
  }
}

TEST_F(SentryClient, CrashSinkMapsLevels) {
  CrashSink sink;
  auto offer = [&](log::Level level, std::string_view target, std::string_view message,
                   std::vector<log::Field> fields = {}) {
    if (sink.enabled(level, target)) sink.record(log::Record{level, target, message, fields});
  };
  offer(log::Level::Trace, "node_installer", "trace");
  offer(log::Level::Debug, "node_installer", "debug");
  offer(log::Level::Info, "curl", "http info", {log::Field("status", 200)});
  offer(log::Level::Warn, "node_installer::helper", "careful");
  offer(log::Level::Error, "node_installer::error", "Anyhow(\"boom\")",
        {log::Field("command", "check_install")});
  const auto envelopes = received(1);
  ASSERT_EQ(envelopes.size(), 1u);
  const auto event = envelopes[0].event();
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["logger"], "node_installer::error");
  EXPECT_EQ(event["message"], "Anyhow(\"boom\")");
  EXPECT_EQ(event["extra"]["command"], "check_install");
  const auto crumbs = event["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0]["type"], "log");
  EXPECT_EQ(crumbs[0]["category"], "curl");
  EXPECT_EQ(crumbs[0]["level"], "info");
  EXPECT_EQ(crumbs[0]["message"], "http info");
  EXPECT_EQ(crumbs[0]["data"]["status"], "200");
  EXPECT_EQ(crumbs[1]["category"], "node_installer::helper");
  EXPECT_EQ(crumbs[1]["level"], "warning");
}

TEST_F(SentryClient, InvalidUtf8FromOutsideStillArrives) {
  CrashSink sink;
  const std::vector<log::Field> fields = {log::Field("output", "bad \xff byte")};
  add_attachment({.bytes = "\xff\xfe raw", .filename = "name\xff.log"});
  sink.record(log::Record{log::Level::Error, "node_installer::error", "broken \xc3", fields});
  const auto envelopes = received(1);
  ASSERT_EQ(envelopes.size(), 1u);
  const auto event = envelopes[0].event();
  EXPECT_EQ(event["message"], "broken \xef\xbf\xbd");
  EXPECT_EQ(event["extra"]["output"], "bad \xef\xbf\xbd byte");
  ASSERT_NE(envelopes[0].item("attachment"), nullptr);
  EXPECT_EQ(envelopes[0].item("attachment")->payload, "\xff\xfe raw");  // bytes stay bytes
}

TEST_F(SentryClient, BacksOffWhenTheServiceSaysSo) {
  server_.respond_with(429, {{"X-Sentry-Rate-Limits", "60:error:organization"}});
  EXPECT_FALSE(capture_message("first", Level::Error).is_nil());
  ASSERT_TRUE(flush(5s));
  EXPECT_TRUE(capture_message("second", Level::Error).is_nil());
  ASSERT_TRUE(flush(5s));
  EXPECT_EQ(server_.envelopes().size(), 1u);
}

TEST(SentryClientLifecycle, NothingIsRecordedWithoutAClient) {
  EXPECT_FALSE(is_enabled());
  add_breadcrumb({.message = "dropped"});
  EXPECT_TRUE(capture_message("nowhere", Level::Error).is_nil());
  FakeCrashServer server;
  {
    auto guard = init(options_for(server.dsn()));
    EXPECT_TRUE(is_enabled());
    EXPECT_EQ(current_dsn()->envelope_url(),
              "http://127.0.0.1:" + std::to_string(server.port()) + "/api/42/envelope/");
    capture_message("m", Level::Info);
    // Releasing the guard delivers what is pending.
  }
  EXPECT_FALSE(is_enabled());
  ASSERT_EQ(server.envelopes().size(), 1u);
  EXPECT_TRUE(crumb_messages(server.envelopes()[0].event()).empty());
}

TEST(SentryClientLifecycle, ALaterClientReplacesTheFirstAndOutlivesItsGuard) {
  FakeCrashServer first_server;
  FakeCrashServer second_server;
  auto first = init(options_for(first_server.dsn()));
  capture_message("to the first", Level::Info);
  auto second = init(options_for(second_server.dsn()));  // closes the first, delivering its event
  EXPECT_EQ(first_server.envelopes().size(), 1u);
  first.reset();
  EXPECT_TRUE(is_enabled());
  capture_message("to the second", Level::Info);
  second.reset();
  EXPECT_FALSE(is_enabled());
  ASSERT_EQ(second_server.envelopes().size(), 1u);
  EXPECT_EQ(second_server.envelopes()[0].event()["message"], "to the second");
}

TEST(SentryClientLifecycle, ProxyFromTheEnvironmentCarriesTheEnvelopes) {
  FakeCrashServer proxy;
  ::setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  auto options = options_for("http://0123456789abcdef0123456789abcdef@ingest.invalid/42");
  options.proxy.reset();
  {
    auto guard = init(std::move(options));
    ::unsetenv("HTTP_PROXY");
    capture_message("via proxy", Level::Info);
    ASSERT_TRUE(flush(5s));
  }
  ASSERT_EQ(proxy.envelopes().size(), 1u);
  EXPECT_EQ(proxy.envelopes()[0].target, "http://ingest.invalid/api/42/envelope/");
  EXPECT_EQ(proxy.envelopes()[0].event()["message"], "via proxy");
}

TEST(SentryClientLifecycle, UnreachableServiceNeitherBlocksCaptureNorHoldsClosing) {
  struct Case {
    std::string name;
    std::string dsn;
    bool hangs;  // the first envelope stays in flight, so the queue fills up
  };
  SilentListener silent;
  RefusingPort refusing;
  constexpr std::size_t capacity = 8;
  for (const auto& c :
       {Case{"hanging", silent.dsn(), true}, Case{"refusing", refusing.dsn(), false}}) {
    auto options = options_for(c.dsn);
    options.queue_capacity = capacity;
    auto guard = init(std::move(options));

    // Logging goes on through the crash output while the service takes nothing.
    kelvora::testing::LogCapture capture;
    const auto captured = log::replace_global_default(nullptr);  // the capture's own output
    log::replace_global_default(std::make_shared<log::Stack>(
        std::vector<std::shared_ptr<log::Subscriber>>{captured, std::make_shared<CrashSink>()}));

    const auto start = std::chrono::steady_clock::now();
    std::size_t taken = 0;
    for (int i = 0; i < 50; ++i) taken += capture_message("lost", Level::Error).is_nil() ? 0 : 1;
    log::error("node_installer::error", "logging goes on");
    // Capturing never waits for the network; the bound only catches a wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    EXPECT_GE(taken, 1u) << c.name;
    if (c.hangs) {
      // The queue's capacity, and at most one more already taken by the sending thread.
      EXPECT_GE(taken, capacity) << c.name;
      EXPECT_LE(taken, capacity + 1) << c.name;
    }
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].message, "logging goes on");
    log::replace_global_default(captured);

    const auto closing = std::chrono::steady_clock::now();
    guard.reset();
    // Closing waits at most the 2-second flush; the bound here only catches a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 6s) << c.name;
  }
}

Envelope numbered(int n, std::size_t payload_size = 10) {
  Envelope envelope;
  envelope.header["event_id"] = fmt::format("{:032x}", n);
  append_item(envelope.items, Json{{"type", "event"}}, std::string(payload_size, 'x'));
  return envelope;
}

std::vector<std::string> ids_of(const std::vector<Envelope>& envelopes) {
  std::vector<std::string> out;
  for (const auto& e : envelopes) out.push_back(e.header["event_id"]);
  return out;
}

TEST(SentryOutbox, KeepsTheNewestWithinItsBoundsAndReadsThemBackOldestFirst) {
  struct Case {
    std::string what;
    std::size_t max_envelopes;
    std::size_t max_bytes;
    std::size_t payload;
    std::vector<int> left;  // of envelopes 1 to 5, kept in that order
  };
  const Case cases[] = {
      {"by count", 3, std::size_t{20} << 20, 10, {3, 4, 5}},
      // Each file is about 160 bytes with this payload.
      {"by size", 100, 400, 100, {4, 5}},
      {"one larger than the whole bound is not kept", 100, 100, 200, {}},
  };
  for (const auto& c : cases) {
    kelvora::testing::TempDir dir;
    Outbox outbox(dir.path() / "outbox", c.max_envelopes, c.max_bytes);
    for (int n = 1; n <= 5; ++n) outbox.keep(numbered(n, c.payload));
    std::vector<std::string> expected;
    for (int n : c.left) expected.push_back(fmt::format("{:032x}", n));
    const auto loaded = outbox.load();
    EXPECT_EQ(ids_of(loaded), expected) << c.what;
    for (const auto& e : loaded) {
      EXPECT_EQ(e.items, numbered(1, c.payload).items) << c.what;
      EXPECT_TRUE(std::filesystem::exists(e.source_file)) << c.what;
    }
  }
}

TEST(SentryOutbox, DamagedFilesAreRemovedAndRateLimitsOutliveTheRun) {
  kelvora::testing::TempDir dir;
  const auto folder = dir.path() / "outbox";
  Outbox outbox(folder);
  outbox.keep(numbered(1));
  std::ofstream(folder / "0-damaged.envelope") << "not an envelope";
  std::ofstream(folder / "0-deep.envelope") << std::string(1000, '[') << "\n";
  std::ofstream(folder / "0-cut.envelope.part") << "{\"event_id\"";
  EXPECT_EQ(ids_of(outbox.load()), std::vector<std::string>{fmt::format("{:032x}", 1)});
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 1u);

  RateLimits limits;
  limits.update(429, "60:error:organization, 1:transaction:key", "");
  outbox.save_limits(limits);
  RateLimits restored;
  Outbox(folder).load_limits(restored);
  EXPECT_TRUE(restored.is_limited("error"));
  EXPECT_TRUE(restored.is_limited("error", RateLimits::Clock::now() + 55s));
  EXPECT_FALSE(restored.is_limited("error", RateLimits::Clock::now() + 65s));
  EXPECT_FALSE(restored.is_limited("default"));
}

TEST(SentryStacktrace, FramesOfAnotherRunAreNamedOnlyInTheSameBuildOfTheirModule) {
  // A function of the C library, as a return address just past its start.
  const auto here = reinterpret_cast<std::uintptr_t>(&::getpid) + 2;
  const auto modules = loaded_modules();
  const Module* libc = nullptr;
  for (const auto& m : modules) {
    if (here >= m.base && here < m.base + m.size) libc = &m;
  }
  ASSERT_NE(libc, nullptr);
  ASSERT_FALSE(libc->build_id.empty());

  // The same module as another run had it, loaded somewhere else.
  const std::uintptr_t old_base = libc->base + 0x10000000;
  const std::uintptr_t there = old_base + (here - libc->base);
  auto moved = [&](std::string build_id) {
    Module m = *libc;
    m.base = old_base;
    m.build_id = std::move(build_id);
    return std::vector<Module>{m};
  };
  struct Case {
    std::string name;
    std::uintptr_t address;
    std::vector<Module> modules;
    bool rebase;
    bool named;
  };
  const Case cases[] = {
      {"this run", here, modules, false, true},
      {"same build elsewhere", there, moved(libc->build_id), true, true},
      {"another build", there, moved("00112233445566778899aabbccddeeff"), true, false},
      {"no build id recorded", there, moved(""), true, false},
      // Mapped now, but in no module of the crashed run: whatever lies there says nothing.
      {"outside the run's modules", here, {}, true, false},
  };
  for (const auto& c : cases) {
    const std::uintptr_t frames[] = {c.address};
    const auto json = stacktrace_json(frames, c.modules, c.rebase);
    ASSERT_EQ(json["frames"].size(), 1u) << c.name;
    const auto& frame = json["frames"][0];
    EXPECT_EQ(frame.contains("function"), c.named) << c.name << ": " << frame.dump();
    if (c.named) {
      EXPECT_NE(frame["function"].get<std::string>().find("getpid"), std::string::npos);
    }
    EXPECT_EQ(frame["instruction_addr"], fmt::format("0x{:x}", c.address)) << c.name;
  }
}

}  // namespace
}  // namespace kelvora::sentry
