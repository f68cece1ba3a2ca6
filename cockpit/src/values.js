// SPDX-License-Identifier: MIT
// What a value of each data type must look like, checked in the page before
// anything is sent: the same rules tavoctl checks an action's parameters by
// and tavosim checks every value by. Each rule answers with the words the
// page shows beside the field, or null for a value that passes.
import { T } from "./strings.js";

export const DATATYPES = ["string", "integer", "boolean", "ipv4", "enum"];

// Four decimal parts 0 .. 255 joined by dots, without leading zeros.
export function isIpv4(text) {
  const parts = text.split(".");
  return (
    parts.length === 4 &&
    parts.every((p) => /^(0|[1-9][0-9]{0,2})$/.test(p) && Number(p) <= 255)
  );
}

// The words of an enumeration's list, blanks around them cut, empty ones left out.
export function enumWords(list) {
  return String(list || "")
    .split(",")
    .map((w) => w.trim())
    .filter((w) => w !== "");
}

// Characters as the daemon counts them: bytes of UTF-8.
function byteLength(text) {
  return new TextEncoder().encode(text).length;
}

// Checks text against a node's type: { datatype, min, max, list }. Limits of
// 0..0 on an ipv4 or enum value are no limits.
export function checkValue(node, text) {
  const { datatype } = node;
  const min = Number(node.min);
  const max = Number(node.max);
  switch (datatype) {
    case "integer": {
      if (!/^-?[0-9]+$/.test(text)) return T.notInteger;
      const v = BigInt(text);
      if (v < BigInt(min) || v > BigInt(max)) return T.outOfRange(min, max);
      return null;
    }
    case "boolean":
      return text === "true" || text === "false" ? null : T.notBoolean;
    case "ipv4":
      return isIpv4(text) ? null : T.notIpv4;
    case "enum": {
      const words = enumWords(node.list);
      if (words.length && !words.includes(text)) return T.notMember(words);
      return text === "" ? T.emptyValue : null;
    }
    case "string":
    default: {
      const n = byteLength(text);
      if (n > 255) return T.tooLong(255);
      if (Number.isFinite(min) && Number.isFinite(max) && max > 0 && (n < min || n > max))
        return T.sizeRange(min, max);
      return null;
    }
  }
}

// Checks an action's parameter: an empty optional one is not given and
// takes the daemon's default.
export function checkParam(param, text) {
  if (text === "") return param.mandatory ? T.paramMissing : null;
  return checkValue(param, text);
}

// The limits of a node in words, or "" when it has none to show.
export function limitsText(node) {
  const min = Number(node.min);
  const max = Number(node.max);
  switch (node.datatype) {
    case "integer":
      return T.rangeLimits(min, max);
    case "string":
      return max > 0 ? T.lengthLimits(min, max) : "";
    case "boolean":
      return T.booleanLimits;
    case "ipv4":
      return T.ipv4Limits;
    case "enum": {
      const words = enumWords(node.list);
      return words.length ? T.enumLimits(words) : T.enumUnknown;
    }
    default:
      return "";
  }
}

// Whether a property's values can be charted.
export function isNumeric(node) {
  return node.kind === "property" && node.datatype === "integer";
}
