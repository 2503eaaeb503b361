#pragma once
// What the bin and timeline views hand back each frame, in the order produced: a command to run
// as the human (the shell sends it through the hub, so it is undoable and agents see it), or
// word that the view has just stored a new selection in its own state.
#include <utility>
#include <variant>

#include "ov/project/commands.hpp"

namespace ov_app {

struct BinAction {
  struct Core {
    ov_core::commands::Command command;
    friend bool operator==(const Core&, const Core&) = default;
  };
  struct SelectionChanged {
    friend bool operator==(const SelectionChanged&, const SelectionChanged&) = default;
  };

  std::variant<Core, SelectionChanged> value;

  static BinAction core(ov_core::commands::Command c) { return BinAction{Core{std::move(c)}}; }
  static BinAction selection_changed() { return BinAction{SelectionChanged{}}; }

  // The command of a Core action, else null.
  const ov_core::commands::Command* command() const {
    const auto* c = std::get_if<Core>(&value);
    return c ? &c->command : nullptr;
  }
  bool is_selection_changed() const { return std::holds_alternative<SelectionChanged>(value); }

  friend bool operator==(const BinAction&, const BinAction&) = default;
};

}  // namespace ov_app
