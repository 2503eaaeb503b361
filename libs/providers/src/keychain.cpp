/*
 * Keeps provider API keys behind the KeyStore interface, either in memory or in the desktop
 * keyring through secret-tool. The provider functions at the end trim keys and treat a blank one
 * as no key; they work on a given store or on the shared one from system_key_store. Calls with a
 * stop token and a time limit go through lookup, store_within and erase_within. lookup and
 * read_provider_key tell an absent key from a failed read, while find and get_provider_key answer
 * both with nothing.
 */
#include "ov/providers/keychain.hpp"

#include <fmt/format.h>

#include "ov/core/sys/process.hpp"
#include "ov/core/text.hpp"

namespace ov_providers::keychain {

// The three defaults here ignore the stop token and the limit and call the plain operation. That
// suits a store that answers at once; one that can block has to override them, as
// SecretServiceKeyStore does.
LookupResult KeyStore::lookup(std::string_view account, std::stop_token, std::chrono::milliseconds) {
  return find(account);
}

std::expected<void, std::string> KeyStore::store_within(std::string_view account, std::string_view secret,
                                                        std::stop_token, std::chrono::milliseconds) {
  return store(account, secret);
}

std::expected<void, std::string> KeyStore::erase_within(std::string_view account, std::stop_token,
                                                        std::chrono::milliseconds) {
  return erase(account);
}

// ---- In memory ----

std::optional<std::string> MemoryKeyStore::find(std::string_view account) {
  // The lock is held until the key has been copied into the result, so another thread cannot
  // change or erase the entry in between.
  std::lock_guard lock(mutex_);
  auto it = items_.find(account);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> MemoryKeyStore::store(std::string_view account, std::string_view secret) {
  std::lock_guard lock(mutex_);
  // Replaces a key that is already there, where a plain insert would keep the old one.
  items_.insert_or_assign(std::string(account), std::string(secret));
  return {};
}

std::expected<void, std::string> MemoryKeyStore::erase(std::string_view account) {
  std::lock_guard lock(mutex_);
  // An absent account is no error: the wanted state is already reached, and clear_item answers the
  // same way.
  if (auto it = items_.find(account); it != items_.end()) items_.erase(it);
  return {};
}

// ---- Secret Service ----

namespace {

// The attributes of the item; "--" first, so that no provider id is ever read
// as an option of secret-tool.
std::vector<std::string> item_attributes(const SecretToolOptions& o, std::string_view account) {
  // Lookup, store and clear all take their attributes from here. They must stay the same for all
  // three, or a stored key would no longer be found or removed.
  return {"--", "service", o.service, "account", std::string(account)};
}

// Sets no time limit; run_tool or the caller adds one where it is wanted.
ov_core::sys::ProcessSpec spec_for(const SecretToolOptions& o, std::vector<std::string> args) {
  ov_core::sys::ProcessSpec spec;
  spec.program = o.program;
  spec.args = std::move(args);
  spec.env = o.env;
  return spec;
}

// Puts the command word and its options before the attributes. The order matters because the
// attributes begin with "--", and an option placed after that would be read as plain text.
std::vector<std::string> with(std::vector<std::string> head, std::vector<std::string> tail) {
  head.insert(head.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  return head;
}

// Whole seconds are cut, not rounded: 999 ms reads "999 ms" and 1500 ms reads "1 s".
std::string limit_text(std::chrono::milliseconds limit) {
  return limit < std::chrono::seconds(1)
             ? fmt::format("{} ms", limit.count())
             : fmt::format("{} s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// Why a secret-tool run that did not succeed failed: its message on stderr, else what ended it.
std::string failure_text(const ov_core::sys::ProcessResult& r, std::optional<std::chrono::milliseconds> limit) {
  // Stopping and timing out are tested first, because a process ended that way may also show a
  // signal or a status, which would hide the real reason.
  if (r.stopped) return "stopped";
  if (r.timed_out) return limit ? fmt::format("no answer within {} (is it locked?)", limit_text(*limit)) : "no answer";
  std::string message(ov_core::text::trim(ov_core::text::utf8_lossy(r.stderr_bytes)));
  if (!message.empty()) return message;
  return r.status.signal ? fmt::format("secret-tool ended by signal {}", r.status.signal)
                         : fmt::format("secret-tool exited with status {}", r.status.exit_code);
}

// Without a stop token the plain overload of run is used, and an empty limit is handed on as an
// empty timeout. One helper can so serve both the plain calls and those with a limit.
std::expected<ov_core::sys::ProcessResult, std::string> run_tool(ov_core::sys::ProcessSpec spec,
                                                                 std::optional<std::stop_token> stop,
                                                                 std::optional<std::chrono::milliseconds> limit) {
  spec.timeout = limit;
  return stop ? ov_core::sys::run(spec, *stop) : ov_core::sys::run(spec);
}

}  // namespace

SecretServiceKeyStore::SecretServiceKeyStore(SecretToolOptions options) : options_(std::move(options)) {}

// Every failure looks like an absent key here, a locked keyring included, and the call passes
// neither a stop token nor a limit. Use lookup where the difference or the waiting time matters.
std::optional<std::string> SecretServiceKeyStore::find(std::string_view account) {
  auto result = ov_core::sys::run(spec_for(options_, with({"lookup"}, item_attributes(options_, account))));
  if (!result || !result->success()) return std::nullopt;
  return std::move(result->stdout_bytes);
}

// Has three outcomes: the key, an empty optional when the keyring holds no such item, and an error
// when it could not be read.
LookupResult SecretServiceKeyStore::lookup(std::string_view account, std::stop_token stop,
                                           std::chrono::milliseconds time_limit) {
  auto spec = spec_for(options_, with({"lookup"}, item_attributes(options_, account)));
  spec.timeout = time_limit;
  auto result = ov_core::sys::run(spec, stop);
  if (!result) return std::unexpected(fmt::format("the Secret Service tool could not be started ({})", result.error()));
  // Stopping and timing out come before the exit status is looked at, so a read that was cut short
  // is not taken for an absent key.
  if (result->stopped) return std::unexpected(std::string("the read was stopped"));
  if (result->timed_out) return std::unexpected(failure_text(*result, time_limit));
  if (result->success()) return std::optional<std::string>(std::move(result->stdout_bytes));
  std::string message(ov_core::text::trim(ov_core::text::utf8_lossy(result->stderr_bytes)));
  // secret-tool ends with status 1 and says nothing when there is no such item. With a message on
  // stderr the same status means the keyring could not be read, so both conditions are needed.
  if (message.empty() && result->status.exit_code == 1) return std::optional<std::string>();
  if (message.empty())
    message = result->status.signal ? fmt::format("secret-tool ended by signal {}", result->status.signal)
                                    : fmt::format("secret-tool exited with status {}", result->status.exit_code);
  return std::unexpected(fmt::format("no Secret Service keyring could be read ({})", message));
}

namespace {

// Serves store and store_within; the plain call passes no token and no limit.
std::expected<void, std::string> store_item(const SecretToolOptions& o, std::string_view account,
                                            std::string_view secret, std::optional<std::stop_token> stop,
                                            std::optional<std::chrono::milliseconds> limit) {
  std::string label = o.label;
  // Only the first "{}" is filled in: with the label "Key {}" and the account "fal" the item is
  // called "Key fal". A label without it is used unchanged, since at is then npos and must not
  // reach replace.
  if (auto at = label.find("{}"); at != std::string::npos) label.replace(at, 2, account);
  auto spec = spec_for(o, with({"store", "--label=" + label}, item_attributes(o, account)));
  // The secret travels on standard input only, without a line break (which
  // would become part of it).
  spec.stdin_data = std::string(secret);
  auto result = run_tool(std::move(spec), std::move(stop), limit);
  if (!result)
    return std::unexpected(
        fmt::format("The key was not saved: the Secret Service tool could not be started ({})", result.error()));
  // A message on stderr means no usable Secret Service (no session bus, no keyring daemon, a
  // locked keyring). The key is not kept anywhere else.
  if (!result->success())
    return std::unexpected(fmt::format("The key was not saved: no Secret Service keyring accepted it ({})",
                                       failure_text(*result, limit)));
  return {};
}

// Serves erase and erase_within. Clearing an item that does not exist succeeds, so callers may
// erase without looking first.
std::expected<void, std::string> clear_item(const SecretToolOptions& o, std::string_view account,
                                            std::optional<std::stop_token> stop,
                                            std::optional<std::chrono::milliseconds> limit) {
  auto result = run_tool(spec_for(o, with({"clear"}, item_attributes(o, account))), std::move(stop), limit);
  if (!result)
    return std::unexpected(
        fmt::format("The key was not removed: the Secret Service tool could not be started ({})", result.error()));
  // Exit 1 with nothing said: there was no such item, which is what was asked for.
  const bool nothing_to_clear = !result->timed_out && !result->stopped && result->status.exit_code == 1 &&
                                !result->status.signal &&
                                ov_core::text::trim(ov_core::text::utf8_lossy(result->stderr_bytes)).empty();
  // A run that timed out, was stopped or ended by a signal does not count as nothing to clear,
  // because the item may still be there.
  if (!result->success() && !nothing_to_clear)
    return std::unexpected(fmt::format("The key was not removed: no Secret Service keyring answered ({})",
                                       failure_text(*result, limit)));
  return {};
}

}  // namespace

// Passes no token and no limit, so the call waits until secret-tool ends, for instance while the
// user is asked to unlock the keyring. store_within bounds that wait.
std::expected<void, std::string> SecretServiceKeyStore::store(std::string_view account, std::string_view secret) {
  return store_item(options_, account, secret, std::nullopt, std::nullopt);
}

std::expected<void, std::string> SecretServiceKeyStore::erase(std::string_view account) {
  return clear_item(options_, account, std::nullopt, std::nullopt);
}

std::expected<void, std::string> SecretServiceKeyStore::store_within(std::string_view account, std::string_view secret,
                                                                     std::stop_token stop,
                                                                     std::chrono::milliseconds time_limit) {
  return store_item(options_, account, secret, std::move(stop), time_limit);
}

std::expected<void, std::string> SecretServiceKeyStore::erase_within(std::string_view account, std::stop_token stop,
                                                                     std::chrono::milliseconds time_limit) {
  return clear_item(options_, account, std::move(stop), time_limit);
}

// Built on first use, which C++ makes thread-safe for a local static, and shared by all callers
// from then on. It starts with the default options.
KeyStore& system_key_store() {
  static SecretServiceKeyStore store;
  return store;
}

// ---- Provider keys ----

std::optional<std::string> get_provider_key(KeyStore& store, std::string_view provider_id) {
  // An unreadable keyring and an absent key both come out as nothing here; read_provider_key keeps
  // them apart.
  auto raw = store.find(provider_id);
  if (!raw) return std::nullopt;
  // Trimming on reading covers items that were not written by set_provider_key, such as one saved
  // with a line break at its end.
  std::string key(ov_core::text::trim(ov_core::text::utf8_lossy(*raw)));
  if (key.empty()) return std::nullopt;
  return key;
}

std::expected<void, std::string> set_provider_key(KeyStore& store, std::string_view provider_id,
                                                  std::string_view key) {
  // A view into key, so nothing is copied before the store takes it. " abc" followed by a line
  // break is stored as "abc".
  std::string_view trimmed = ov_core::text::trim(key);
  // Saving a blank key removes the stored one.
  if (trimmed.empty()) return delete_provider_key(store, provider_id);
  return store.store(provider_id, trimmed);
}

std::expected<void, std::string> delete_provider_key(KeyStore& store, std::string_view provider_id) {
  return store.erase(provider_id);
}

// Follows the same rules as the overload without a limit. The token is moved in one branch or the
// other, not in both.
std::expected<void, std::string> set_provider_key(KeyStore& store, std::string_view provider_id, std::string_view key,
                                                  std::stop_token stop, std::chrono::milliseconds time_limit) {
  std::string_view trimmed = ov_core::text::trim(key);
  if (trimmed.empty()) return delete_provider_key(store, provider_id, std::move(stop), time_limit);
  return store.store_within(provider_id, trimmed, std::move(stop), time_limit);
}

std::expected<void, std::string> delete_provider_key(KeyStore& store, std::string_view provider_id,
                                                     std::stop_token stop, std::chrono::milliseconds time_limit) {
  return store.erase_within(provider_id, std::move(stop), time_limit);
}

// Passes the three outcomes of lookup on: an error stays an error, an absent key is an empty
// optional, and a stored key that is blank after trimming counts as absent too.
LookupResult read_provider_key(KeyStore& store, std::string_view provider_id, std::stop_token stop,
                               std::chrono::milliseconds time_limit) {
  auto raw = store.lookup(provider_id, std::move(stop), time_limit);
  if (!raw) return std::unexpected(raw.error());
  if (!raw->has_value()) return std::optional<std::string>();
  std::string key(ov_core::text::trim(ov_core::text::utf8_lossy(**raw)));
  if (key.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(key));
}

// Reads the key itself to find out, so it can take as long and fail in the same ways as a read. A
// stored blank key gives false, while an unreadable keyring gives an error and not false.
std::expected<bool, std::string> has_provider_key(KeyStore& store, std::string_view provider_id,
                                                  std::stop_token stop, std::chrono::milliseconds time_limit) {
  auto key = read_provider_key(store, provider_id, std::move(stop), time_limit);
  if (!key) return std::unexpected(key.error());
  return key->has_value();
}

// This overload and the two after it work on the shared system store and pass no time limit, so a
// caller that must not block should use those that take one.
std::optional<std::string> get_provider_key(std::string_view provider_id) {
  return get_provider_key(system_key_store(), provider_id);
}
std::expected<void, std::string> set_provider_key(std::string_view provider_id, std::string_view key) {
  return set_provider_key(system_key_store(), provider_id, key);
}
std::expected<void, std::string> delete_provider_key(std::string_view provider_id) {
  return delete_provider_key(system_key_store(), provider_id);
}

}  // namespace ov_providers::keychain
