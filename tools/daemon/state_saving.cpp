// SPDX-License-Identifier: MIT
// state_saving.cpp - keeping each change in the state file before its
// answer goes out, and taking the change back when the file cannot be
// written (the file itself, and what it holds, are state_store.h's).
#include "handler.h"

namespace tavosim {

WriteResult Handler::save() const {
  if (!config_.state) return {};
  std::string text;
  try {
    text = state_to_json(model_).dump(1);
  } catch (const std::exception &e) {  // kept texts are checked UTF-8; this is a last line
    return {false, false, e.what()};
  }
  return config_.state->write(text);
}

std::string Handler::save_or_undo(const std::function<void()> &undo) {
  WriteResult w = save();
  if (w.ok) return "";
  undo();
  // A file renamed into place whose directory could not be synced holds
  // the refused change: put the state as it now is back, if the disk lets us.
  if (w.replaced) (void)save();
  return "cannot write the state file " + config_.state->path() + ": " + w.error;
}

bool Handler::commit(Result &r, const std::function<void()> &undo) {
  std::string why = save_or_undo(undo);
  if (why.empty()) return true;
  r = fail(TAVO_STATUS_FAILURE, why + "; nothing was changed");
  return false;
}

}  // namespace tavosim
