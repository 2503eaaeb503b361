#pragma once
// The provider packs shipped with the program.
#include <string_view>
#include <vector>

#include "ov/provider_spec/pack.hpp"

namespace ov_providers::builtin {

// fal, sunra, ElevenLabs, Google and a local ComfyUI server, in this order; a new
// list on every call.
std::vector<ov_provider_spec::ProviderPack> builtin_provider_packs();

// Whether the user's key stored under `pack.id` may be sent with a request to
// `url`. The URL must pass the pack's own allow-list (as approved); and when the
// pack takes the id of a built-in pack (a custom pack from a project folder that
// replaces it), also the built-in pack's, so that a key saved for a built-in
// service never reaches a host that service does not declare. Every request
// that carries a key asks this first.
bool key_may_be_sent(const ov_provider_spec::ProviderPack& pack, std::string_view url);

}  // namespace ov_providers::builtin
