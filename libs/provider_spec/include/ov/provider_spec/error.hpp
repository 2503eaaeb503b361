#pragma once
// ProviderSpecError: why a pack or a URL was refused. Callers that report to the
// user or an agent show its display text.
#include <expected>
#include <string>

namespace ov_provider_spec {

class ProviderSpecError {
 public:
  enum class Kind { Invalid, UrlParse, HostNotAllowed, LocalNotApproved };

  static ProviderSpecError invalid(std::string text) { return {Kind::Invalid, std::move(text), {}}; }
  // `cause` is the URL parser's own description of the failure.
  static ProviderSpecError url_parse(std::string cause) { return {Kind::UrlParse, std::move(cause), {}}; }
  static ProviderSpecError host_not_allowed(std::string host, std::string provider) {
    return {Kind::HostNotAllowed, std::move(host), std::move(provider)};
  }
  static ProviderSpecError local_not_approved(std::string provider) {
    return {Kind::LocalNotApproved, {}, std::move(provider)};
  }

  Kind kind() const { return kind_; }
  // Invalid: the reason; UrlParse: the parser's description; HostNotAllowed: the host.
  const std::string& text() const { return text_; }
  const std::string& host() const { return text_; }
  // HostNotAllowed and LocalNotApproved: the provider's id.
  const std::string& provider() const { return provider_; }

  std::string display() const;

  friend bool operator==(const ProviderSpecError&, const ProviderSpecError&) = default;

 private:
  ProviderSpecError(Kind k, std::string text, std::string provider)
      : kind_(k), text_(std::move(text)), provider_(std::move(provider)) {}
  Kind kind_;
  std::string text_;
  std::string provider_;
};

template <class T>
using SpecResult = std::expected<T, ProviderSpecError>;

}  // namespace ov_provider_spec
