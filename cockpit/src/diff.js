// SPDX-License-Identifier: MIT
// Splits tavoctl diff's lines into what was added, removed and changed.
export function diffGroups(text) {
  const groups = { added: [], removed: [], changed: [] };
  for (const line of String(text).split("\n")) {
    if (line.startsWith("+ ")) groups.added.push(line);
    else if (line.startsWith("- ")) groups.removed.push(line);
    else if (line.startsWith("~ ")) groups.changed.push(line);
  }
  return groups;
}
