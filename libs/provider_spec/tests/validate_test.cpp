#include <gtest/gtest.h>

#include "ov/provider_spec/pack.hpp"

using namespace ov_provider_spec;

namespace {

ProviderPack cloud_pack() {
  ProviderPack p;
  p.id = "acme";
  p.display_name = "Acme";
  p.author = "A. Maker";
  p.version = "1";
  p.kind = ProviderKind::CloudAggregator;
  p.auth = auth::BearerHeader{};
  p.allowed_hosts = {"API.acme.test", "queue.acme.test"};
  p.discovery.list_models_url = "https://api.acme.test/v1/models";
  p.queue_submit_url_template = "https://queue.acme.test/{model_path}";
  p.queue_status_url_template = "https://queue.acme.test/{model_path}/requests/{request_id}/status";
  return p;
}

ProviderPack local_pack() {
  ProviderPack p = cloud_pack();
  p.id = "my-comfy";
  p.kind = ProviderKind::LocalServer;
  p.auth = auth::None{};
  p.allowed_hosts = {"127.0.0.1", "localhost"};
  p.discovery = {};
  p.queue_submit_url_template = "http://127.0.0.1:8188/prompt";
  p.queue_status_url_template = "http://127.0.0.1:8188/history/{request_id}";
  return p;
}

std::string outcome(const SpecResult<void>& r) { return r ? "ok" : r.error().display(); }

}  // namespace

TEST(UrlAllowList, CheckUrlAllowed) {
  const ProviderPack cloud = cloud_pack();
  const ProviderPack local = local_pack();
  struct Case {
    const ProviderPack* pack;
    std::string url;
    bool approved;
    std::string expected;
  };
  const Case cases[] = {
      {&cloud, "https://api.acme.test/v1/models", false, "ok"},
      // Host matching ignores case and port, never matches sub-domains or suffixes.
      {&cloud, "https://api.ACME.test:8443/x", false, "ok"},
      {&cloud, "https://eu.api.acme.test/x", false, "Host 'eu.api.acme.test' is not in provider 'acme' declared allowlist"},
      {&cloud, "https://acme.test/x", false, "Host 'acme.test' is not in provider 'acme' declared allowlist"},
      {&cloud, "https://api.acme.test.evil.test/", false,
       "Host 'api.acme.test.evil.test' is not in provider 'acme' declared allowlist"},
      {&cloud, "https://api.acme.test@evil.test/", false,
       "Host 'evil.test' is not in provider 'acme' declared allowlist"},
      // Cloud packs use https whatever the host and the approval.
      {&cloud, "http://api.acme.test/v1/models", true, "Invalid provider pack: Cloud provider 'acme' must use https (got 'http')"},
      {&cloud, "ftp://api.acme.test/", false, "Invalid provider pack: Cloud provider 'acme' must use https (got 'ftp')"},
      {&cloud, "HTTPS://API.ACME.TEST/", false, "ok"},
      // A URL without a host fails before anything else is looked at.
      {&cloud, "https:api.acme.test", false, "Invalid provider pack: URL missing host"},
      {&local, "mailto:x@localhost", false, "Invalid provider pack: URL missing host"},
      {&cloud, "https://", false, "URL parse error: empty host"},
      // Local packs: approval first, then scheme, then host.
      {&local, "http://127.0.0.1:8188/object_info", false,
       "Local provider 'my-comfy' requires explicit user approval before use"},
      {&local, "ftp://evil.test/", false, "Local provider 'my-comfy' requires explicit user approval before use"},
      {&local, "http://127.0.0.1:8188/object_info", true, "ok"},
      {&local, "https://localhost/x", true, "ok"},
      {&local, "http://localhost:1/", true, "ok"},
      {&local, "http://localhost:65535/", true, "ok"},
      {&local, "ws://localhost/", true, "Invalid provider pack: Unsupported scheme 'ws'"},
      {&local, "http://192.168.1.9:8188/", true, "Host '192.168.1.9' is not in provider 'my-comfy' declared allowlist"},
      // Another spelling of an allowed address is that address.
      {&local, "http://2130706433:8188/", true, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(outcome(c.pack->check_url_allowed(c.url, c.approved)), c.expected);
  }
}

TEST(UrlAllowList, AnotherSpellingOfALocalAddressIsNotTheDeclaredHost) {
  // A cloud pack cannot smuggle in the loopback as a number: the parsed host is dotted.
  ProviderPack p = cloud_pack();
  p.allowed_hosts = {"2130706433"};
  p.discovery = {};
  p.queue_submit_url_template = "https://api.acme.test/x";
  p.queue_status_url_template.reset();
  EXPECT_EQ(outcome(p.check_url_allowed("https://2130706433/", false)),
            "Host '127.0.0.1' is not in provider 'acme' declared allowlist");
}

TEST(UrlAllowList, TemplateCheck) {
  const ProviderPack cloud = cloud_pack();
  const ProviderPack local = local_pack();
  struct Case {
    const ProviderPack* pack;
    std::string tmpl;
    std::string expected;
  };
  const std::string host_msg =
      "Invalid provider pack: URL template 'queue_submit_url_template' cannot contain placeholders in the host segment";
  const Case cases[] = {
      {&cloud, "https://queue.acme.test/{model_path}/requests/{request_id}", "ok"},
      {&cloud, "https://api.acme.test/v1/models?endpoint_id={model_path}&x={id}", "ok"},
      {&cloud, "https://{model_path}.acme.test/x", host_msg},
      {&cloud, "https://queue.acme.test{model_path}", host_msg},
      {&cloud, "https://{id}@queue.acme.test/", host_msg},
      {&cloud, "https://queue.acme.test:{port}/", host_msg},
      {&cloud, "https://queue.acme.test?{x}", "ok"},
      // Unknown placeholders stay as they are, and are no hosts.
      {&cloud, "https://queue.acme.test/{other}", "ok"},
      {&cloud, "https://evil.test/{model_path}", "Host 'evil.test' is not in provider 'acme' declared allowlist"},
      {&cloud, "http://queue.acme.test/{model_path}", "Invalid provider pack: Cloud provider 'acme' must use https (got 'http')"},
      // Without "://" the host test is skipped and the filled text goes to the URL check.
      {&cloud, "{model_path}", "URL parse error: relative URL without a base"},
      // Local templates are judged as approved: scheme and host only.
      {&local, "http://localhost:8188/history/{request_id}", "ok"},
      {&local, "http://10.0.0.2:8188/x", "Host '10.0.0.2' is not in provider 'my-comfy' declared allowlist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(outcome(c.pack->check_template_url_allowed("queue_submit_url_template", c.tmpl)), c.expected);
  }
}

TEST(PackValidation, RulesInOrder) {
  struct Case {
    std::string name;
    void (*change)(ProviderPack&);
    std::string expected;
  };
  const Case cases[] = {
      {"valid cloud pack", [](ProviderPack&) {}, "ok"},
      {"blank id", [](ProviderPack& p) { p.id = " \t\u3000"; }, "Invalid provider pack: id cannot be empty"},
      {"blank id before blank author",
       [](ProviderPack& p) {
         p.id = "";
         p.author = "";
       },
       "Invalid provider pack: id cannot be empty"},
      {"blank author", [](ProviderPack& p) { p.author = "\u00a0"; },
       "Invalid provider pack: author must be declared so the app can show who made the pack (R48)"},
      {"no hosts", [](ProviderPack& p) { p.allowed_hosts.clear(); },
       "Invalid provider pack: allowed_hosts must declare at least one host (R48)"},
      {"leading blank", [](ProviderPack& p) { p.allowed_hosts[0] = " api.acme.test"; },
       "Invalid provider pack: Invalid allowed host ' api.acme.test': must be an exact hostname or IP (no wildcards, "
       "paths, or whitespace)"},
      {"wildcard", [](ProviderPack& p) { p.allowed_hosts[1] = "*.acme.test"; },
       "Invalid provider pack: Invalid allowed host '*.acme.test': must be an exact hostname or IP (no wildcards, "
       "paths, or whitespace)"},
      {"path", [](ProviderPack& p) { p.allowed_hosts[1] = "acme.test/api"; },
       "Invalid provider pack: Invalid allowed host 'acme.test/api': must be an exact hostname or IP (no wildcards, "
       "paths, or whitespace)"},
      {"inner no-break space", [](ProviderPack& p) { p.allowed_hosts[1] = "acme\u00a0test"; },
       "Invalid provider pack: Invalid allowed host 'acme\u00a0test': must be an exact hostname or IP (no "
       "wildcards, paths, or whitespace)"},
      {"empty entry", [](ProviderPack& p) { p.allowed_hosts[1] = ""; },
       "Invalid provider pack: Invalid allowed host '': must be an exact hostname or IP (no wildcards, paths, or "
       "whitespace)"},
      {"local host in a cloud pack", [](ProviderPack& p) { p.allowed_hosts.push_back("127.0.0.1"); },
       "Invalid provider pack: Cloud provider 'acme' cannot declare local host '127.0.0.1'; use kind=local_server"},
      {"both tests of an entry before the next entry",
       [](ProviderPack& p) { p.allowed_hosts = {"LocalHost", "*.x"}; },
       "Invalid provider pack: Cloud provider 'acme' cannot declare local host 'LocalHost'; use kind=local_server"},
      {"placeholder in a host",
       [](ProviderPack& p) { p.queue_submit_url_template = "https://{model_path}.acme.test/run"; },
       "Invalid provider pack: URL template 'queue_submit_url_template' cannot contain placeholders in the host "
       "segment"},
      {"placeholder in the path", [](ProviderPack& p) { p.queue_submit_url_template = "https://api.acme.test/{model_path}"; },
       "ok"},
      {"status template on a foreign host",
       [](ProviderPack& p) { p.queue_status_url_template = "https://status.other.test/{request_id}"; },
       "Host 'status.other.test' is not in provider 'acme' declared allowlist"},
      {"templates in order: discovery before submit",
       [](ProviderPack& p) {
         p.discovery.pricing_url = "http://api.acme.test/pricing";
         p.queue_submit_url_template = "https://{model_path}/";
       },
       "Invalid provider pack: Cloud provider 'acme' must use https (got 'http')"},
      {"cancel template checked too",
       [](ProviderPack& p) { p.queue_cancel_url_template = "https://queue.acme.test:99999/x"; },
       "URL parse error: invalid port number"},
      {"display name and version are not examined",
       [](ProviderPack& p) {
         p.display_name = "";
         p.version = "";
       },
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderPack p = cloud_pack();
    c.change(p);
    EXPECT_EQ(outcome(p.validate()), c.expected);
  }
}

TEST(PackValidation, LocalHostsOnlyInLocalServerPacks) {
  ProviderPack local = local_pack();
  EXPECT_EQ(outcome(local.validate()), "ok");
  ProviderPack single = local_pack();
  single.kind = ProviderKind::CloudSingle;
  EXPECT_EQ(outcome(single.validate()),
            "Invalid provider pack: Cloud provider 'my-comfy' cannot declare local host '127.0.0.1'; use "
            "kind=local_server");
}

TEST(PackValidation, LocalHostRule) {
  struct Case {
    std::string host;
    bool local;
  };
  const Case cases[] = {
      {"localhost", true},      {"127.0.0.1", true},         {"0.0.0.0", true},       {"::1", true},
      {"[::1]", true},          {"127.8.9.10", true},        {"10.1.2.3", true},      {"192.168.0.1", true},
      {"169.254.1.1", true},    {"172.16.4.4", true},        {"172.31.0.1", true},    {"172.15.0.1", false},
      {"172.32.0.1", false},    {"172.20", true},            {"172.example.com", false}, {"172.", false},
      {"printer.local", true},  {"local", false},            {"localhost.example.com", false},
      {"api.fal.ai", false},    {"8.8.8.8", false},          {"11.0.0.1", false},     {"192.169.0.1", false},
      // Spellings that reach the same machines.
      {"localhost.", true},     {"printer.local.", true},    {"app.localhost", true},
      {"[0:0:0:0:0:0:0:1]", true}, {"[::]", true},           {"[fe80::1]", true},     {"[fd12:3456::1]", true},
      {"[::ffff:7f00:1]", true}, {"[::ffff:192.168.1.1]", true}, {"[::ffff:8.8.8.8]", false},
      {"[2001:db8::1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_local_host(c.host), c.local);
  }
}
