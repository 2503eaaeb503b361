#pragma once
// The sign-in screen's rules and the result step: which request buttons are
// enabled, and what a worker's result does to the application state. The
// screen itself is draw_sign_in_screen (ov/app/screens.hpp).
#include <string_view>

#include "ov/app/account/workers.hpp"

namespace ov_app {

class OrvaneApp;

namespace auth {

// "Send Sign-In Code": not busy, the trimmed address holds "@", the terms box ticked.
bool send_code_enabled(bool busy, std::string_view email, bool terms_accepted);
// "Verify & Sign In": not busy, the trimmed code at least 6 bytes long.
bool verify_enabled(bool busy, std::string_view code);
// "Resend Code": not busy. ("Change Email" is always enabled.)
bool resend_enabled(bool busy);

}  // namespace auth

// Applies one worker result: a code sent (the code step) or failed, a session
// verified (stored, tokens to the key store, settings saved; the start screen
// follows) or refused. Clears `account_busy`.
void apply_account_result(OrvaneApp& app, auth::AuthAsyncOutcome outcome);

}  // namespace ov_app
