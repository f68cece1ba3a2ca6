// SPDX-License-Identifier: MIT
// tavo_text_table.h - the check that a public table of texts has a text in
// every entry, for the tables whose bound the header fixes (status texts,
// back-end texts): there a missing initialiser would silently leave a null
// entry. Internal; evaluated by the compiler only.
#ifndef TAVO_CORE_TAVO_TEXT_TABLE_H
#define TAVO_CORE_TAVO_TEXT_TABLE_H

#include <cstddef>

namespace tavo {

// True when no entry of texts is null. The table must be defined constexpr
// where it is checked, so that the compiler sees every entry.
template <std::size_t N>
consteval bool every_entry_has_text(const char *const (&texts)[N]) {
  for (const char *text : texts)
    if (text == nullptr) return false;
  return true;
}

}  // namespace tavo

#endif  // TAVO_CORE_TAVO_TEXT_TABLE_H
