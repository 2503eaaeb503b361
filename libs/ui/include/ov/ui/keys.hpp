#pragma once
// Keys by GLFW key code, the index the real window's back end and the UI test driver both use
// for ImGui's KeysDown table (ImGui 1.86 names only a few keys itself). Ctrl stands where the
// original platform used Cmd.
//
//     if (ov_app::ui::key_pressed(ov_app::ui::keys::Z) && ov_app::ui::ctrl_held()) ...
#include <imgui.h>

namespace ov_app::ui {

// Wheel notches (GLFW's units, as ImGui's io.MouseWheel carries them) in points of scroll: the
// one conversion every view that scrolls or zooms by points uses.
inline constexpr float kWheelPointsPerNotch = 50.0f;

namespace keys {
// Values of GLFW's GLFW_KEY_* constants (checked against glfw3.h in the window glue).
inline constexpr int Space = 32;
inline constexpr int Apostrophe = 39;
inline constexpr int Comma = 44;
inline constexpr int Minus = 45;
inline constexpr int Period = 46;
inline constexpr int Slash = 47;
inline constexpr int Num0 = 48;  // .. Num9 = 57
inline constexpr int Semicolon = 59;
inline constexpr int A = 65;     // .. Z = 90: A + (letter - 'A')
inline constexpr int B = 66;
inline constexpr int E = 69;
inline constexpr int I = 73;
inline constexpr int J = 74;
inline constexpr int K = 75;
inline constexpr int L = 76;
inline constexpr int O = 79;
inline constexpr int S = 83;
inline constexpr int X = 88;
inline constexpr int Z = 90;
inline constexpr int GraveAccent = 96;
inline constexpr int Escape = 256;
inline constexpr int Enter = 257;
inline constexpr int Tab = 258;
inline constexpr int Backspace = 259;
inline constexpr int Insert = 260;
inline constexpr int Delete = 261;
inline constexpr int Right = 262;
inline constexpr int Left = 263;
inline constexpr int Down = 264;
inline constexpr int Up = 265;
inline constexpr int PageUp = 266;
inline constexpr int PageDown = 267;
inline constexpr int Home = 268;
inline constexpr int End = 269;
inline constexpr int F9 = 298;
inline constexpr int F10 = 299;
inline constexpr int KeypadEnter = 335;
inline constexpr int LeftShift = 340;
inline constexpr int LeftControl = 341;
inline constexpr int LeftAlt = 342;
inline constexpr int LeftSuper = 343;
inline constexpr int RightShift = 344;
inline constexpr int RightControl = 345;
inline constexpr int RightAlt = 346;
inline constexpr int RightSuper = 347;
constexpr int letter(char c) { return A + (c - 'A'); }
}  // namespace keys

// Pressed in this frame (no auto-repeat unless asked). Does not consume the key.
inline bool key_pressed(int key, bool repeat = false) { return ImGui::IsKeyPressed(key, repeat); }
inline bool key_down(int key) { return ImGui::IsKeyDown(key); }
inline bool ctrl_held() { return ImGui::GetIO().KeyCtrl; }
inline bool shift_held() { return ImGui::GetIO().KeyShift; }
inline bool alt_held() { return ImGui::GetIO().KeyAlt; }
// No widget wants the keyboard (no text field has focus).
inline bool keyboard_free() { return !ImGui::GetIO().WantTextInput; }

// The ImGuiKey_ -> key code table of the GLFW back end, for contexts without a window.
void install_key_map(ImGuiIO& io);

}  // namespace ov_app::ui
