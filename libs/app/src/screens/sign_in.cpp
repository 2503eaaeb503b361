// The sign-in screen: e-mail and terms, a one-time code sent to that address,
// the code verified, and the session stored. Requests run on owned worker
// threads; the frame loop takes their one result (apply_account_result).
#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "ov/app/account/sign_in.hpp"
#include "ov/app/account_tokens.hpp"
#include "ov/app/app.hpp"
#include "ov/app/screens.hpp"
#include "ov/core/text.hpp"
#include "ov/ui/item_rects.hpp"
#include "ov/ui/theme.hpp"
#include "ov/ui/window.hpp"

namespace ov_app {

namespace {

constexpr float kContentWidth = 400.0f;
constexpr float kCardMargin = 24.0f;
constexpr ImU32 kAmber = theme::rgba(0xba8c44ff);

// Replaces whatever message stood before. The flag picks the colour when the screen is drawn:
// amber for an error, the accent colour for progress.
void set_message(OrvaneApp& app, bool is_error, std::string text) {
  app.sign_in_message = SignInMessage{is_error, std::move(text)};
}

// A button that can be disabled; records its rectangle under its label.
bool button(const char* label, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  bool clicked = ImGui::Button(label);
  ImGui::EndDisabled();
  ui::record_item(label);
  // A disabled button reports false whatever ImGui returned, so callers can act on the result
  // without testing the condition again.
  return clicked && enabled;
}

// Serves both the first send and a resend. On success account_busy stays true until
// apply_account_result clears it; if the worker can't start, no result will ever arrive, so the
// flag is undone here or the buttons would stay disabled.
void start_send(OrvaneApp& app, std::string address, std::string_view info) {
  app.account_busy = true;
  set_message(app, false, std::string(info));
  auto started = auth::start_send_worker(app.workers, app.account_result, app.seams.account_backend(),
                                         std::move(address));
  if (!started) {
    app.account_busy = false;
    set_message(app, true, started.error());
  }
}

}  // namespace

namespace auth {

// Only asks for an "@" somewhere in the trimmed text, so "a@" passes; this is no check that the
// address is well formed.
bool send_code_enabled(bool busy, std::string_view email, bool terms_accepted) {
  return !busy && ov_core::text::trim(email).find('@') != std::string_view::npos && terms_accepted;
}

// Counts bytes after trimming and doesn't look for digits: " 12345 " has five left and keeps the
// button disabled, "1234567" passes.
bool verify_enabled(bool busy, std::string_view code) { return !busy && ov_core::text::trim(code).size() >= 6; }

bool resend_enabled(bool busy) { return !busy; }

}  // namespace auth

void apply_account_result(OrvaneApp& app, auth::AuthAsyncOutcome outcome) {
  // Cleared before the outcome is looked at, so that failures, which return early, enable the
  // buttons again too.
  app.account_busy = false;
  if (auto* sent = std::get_if<auth::CodeSent>(&outcome)) {
    // code_sent_to isn't touched on failure: a failed first send stays on the e-mail form, a
    // failed resend on the code form.
    if (sent->failed) {
      set_message(app, true, std::move(sent->text));
      return;
    }
    // Setting this switches draw_sign_in_screen to the code form. The text is copied, not moved,
    // because the message below still needs it; a code typed for an earlier send is dropped.
    app.code_sent_to = sent->text;
    app.sign_in_code.clear();
    set_message(app, false,
                fmt::format("Verification code sent to {}. Check your inbox (or spam) and enter the 6-digit code below.",
                            sent->text));
    return;
  }
  // CodeSent has returned by now. std::get throws for any other alternative, so a new kind of
  // outcome needs its own branch above.
  auto& done = std::get<auth::Verified>(outcome);
  auto& verified = done.result;
  // A refused code leaves the address and the typed digits in place, to be corrected or sent for
  // again.
  if (!verified) {
    set_message(app, true, std::move(verified.error()));
    return;
  }
  const auth::SupabaseVerifiedSession& s = *verified;
  app.config.sign_in_supabase_session(s.email, s.user_id, s.access_token, s.refresh_token, true);
  // The verify worker kept the tokens already: a locked keyring waited there, not here.
  app.token_keeping = done.keeping;
  // Comes after the session is put into the config, so that the saved config includes it.
  app.save_config();
  app.code_sent_to.reset();
  app.sign_in_code.clear();
  app.sign_in_message.reset();
  app.status = "Signed in as " + s.email;
}

// Polls without blocking. While a request runs with no result yet, it asks for another frame in 80
// ms, so the answer is picked up even if the person touches nothing; once account_busy is false
// the polling ends.
void OrvaneApp::take_account_result() {
  if (auto outcome = auth::take_account_result(account_result)) {
    apply_account_result(*this, std::move(*outcome));
    ui::request_redraw();
  } else if (account_busy) {
    ui::request_redraw_after(std::chrono::milliseconds(80));
  }
}

void draw_sign_in_screen(OrvaneApp& app) {
  const float card_width = kContentWidth + 2 * kCardMargin;
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::Dummy(ImVec2(0.0f, 100.0f));
  // Centres the card: with 1000 available and a card of 448 it moves right by 276. In a narrower
  // space the offset would be negative, so it is held at 0.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - card_width) * 0.5f));

  // The card's fill goes under its content, whose height is known only once drawn.
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->ChannelsSplit(2);
  // Channel 1 takes the content and channel 0 the fill added later; the merge puts 0 beneath 1.
  draw->ChannelsSetCurrent(1);
  const ImVec2 card_min = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(card_min.x + kCardMargin, card_min.y + kCardMargin));
  ImGui::BeginGroup();
  ImGui::PushItemWidth(kContentWidth);
  // The wrap position is in window coordinates, hence GetCursorPosX rather than the screen
  // position used for the card.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kContentWidth);

  ImGui::PushFont(theme::font(theme::FontRole::Heading));
  theme::label("Orvane");
  ImGui::PopFont();
  theme::label("Sign in once with your Orvane account. Works offline afterward (R17, R46).", theme::COLOR_TEXT_DIM);
  ImGui::Dummy(ImVec2(kContentWidth, 14.0f));

  if (!app.code_sent_to) {
    theme::label("Email (Orvane account)");
    ImGui::InputTextWithHint("##email", "you@studio.com", &app.sign_in_email);
    ui::record_item("email");
    ImGui::Dummy(ImVec2(0.0f, 8.0f));
    ImGui::Checkbox("##terms", &app.terms_accepted);
    ui::record_item("terms");
    ImGui::SameLine();
    // The text wraps, which a check box's own label can't; a click on it ticks the box all the
    // same, through a button laid over the text.
    theme::label(
        "I accept Orvane's Terms of Use (tracks email, sign-up date, app version, and last opened only \u2014 never "
        "your projects or media).");
    // ImGui keeps the rectangle of the last item only, so it is read before the button is
    // submitted.
    const ImVec2 text_min = ImGui::GetItemRectMin();
    const ImVec2 text_size = ImGui::GetItemRectSize();
    ImGui::SetCursorScreenPos(text_min);
    if (ImGui::InvisibleButton("##terms_text", text_size)) app.terms_accepted = !app.terms_accepted;
    ui::record_item("terms text");
    ImGui::Dummy(ImVec2(0.0f, 12.0f));
    // The address is trimmed for sending just as it was for the check, so stray blanks never reach
    // the worker.
    if (button("Send Sign-In Code", auth::send_code_enabled(app.account_busy, app.sign_in_email, app.terms_accepted)))
      start_send(app, std::string(ov_core::text::trim(app.sign_in_email)), "Sending verification code\u2026");
  } else {
    const std::string address = *app.code_sent_to;
    theme::label("Enter the 6-digit code sent to " + address);
    ImGui::InputTextWithHint("##code", "123456", &app.sign_in_code);
    ui::record_item("code");
    ImGui::Dummy(ImVec2(0.0f, 10.0f));
    if (button("Verify & Sign In", auth::verify_enabled(app.account_busy, app.sign_in_code))) {
      // Same handling as in start_send: busy until the result is applied, undone at once if the
      // worker can't start.
      app.account_busy = true;
      set_message(app, false, "Verifying code\u2026");
      auto started = auth::start_verify_worker(app.workers, app.account_result, app.seams.account_backend(), address,
                                               std::string(ov_core::text::trim(app.sign_in_code)), app.token_writes);
      if (!started) {
        app.account_busy = false;
        set_message(app, true, started.error());
      }
    }
    ImGui::SameLine();
    // account_busy is read afresh, so a Verify click handled just above already disables this
    // button in the same frame.
    if (button("Resend Code", auth::resend_enabled(app.account_busy))) start_send(app, address, "Resending code\u2026");
    ImGui::SameLine();
    if (button("Change Email", true)) {
      // Without an address the next frame draws the e-mail form again, with sign_in_email still
      // filled in.
      app.code_sent_to.reset();
      app.sign_in_code.clear();
      app.sign_in_message.reset();
    }
  }

  if (app.sign_in_message) {
    ImGui::Dummy(ImVec2(0.0f, 10.0f));
    theme::label(app.sign_in_message->text, app.sign_in_message->is_error ? kAmber : theme::COLOR_ACCENT);
    ui::record_item("message");
  }
  if (app.token_keeping == auth::TokenKeeping::MemoryOnly) {
    ImGui::Dummy(ImVec2(0.0f, 10.0f));
    theme::label(auth::kTokensInMemoryNotice, theme::COLOR_TEXT_FAINT);
  }

  ImGui::PopTextWrapPos();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  // EndGroup makes the whole group the last item, so this is the content's bottom edge. Only the
  // height follows the content; the width is fixed.
  const ImVec2 content_max = ImGui::GetItemRectMax();
  const ImVec2 card_max(card_min.x + card_width, content_max.y + kCardMargin);
  draw->ChannelsSetCurrent(0);
  draw->AddRectFilled(card_min, card_max, theme::COLOR_BG_WINDOW, 8.0f);
  draw->AddRect(card_min, card_max, theme::COLOR_LINE_STRONG, 8.0f, 0, 1.0f);
  draw->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(card_min.x, card_max.y));
  // Moving the cursor alone doesn't extend the window's content; this empty item makes the layout
  // count the card, bottom margin included.
  ImGui::Dummy(ImVec2(card_width, 0.0f));
  ui::record_rect("sign-in screen", card_min, card_max);
}

}  // namespace ov_app
