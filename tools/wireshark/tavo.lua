-- SPDX-License-Identifier: MIT
-- tavo.lua - a Wireshark dissector for the tavo2d protocol.
--
-- Every exchange is one request frame of 1560 bytes from the client and one
-- response frame of 16396 bytes from the daemon, each an XDR envelope (the
-- api number, then the body it selects) and zero fill up to its size. The
-- direction of a frame follows from which end is the daemon's port: the
-- preference "tavo.port" (4001 by default), or the port chosen with
-- "Decode As". The stream is cut into frames through TCP desegmentation, so
-- a frame split over segments, or several frames in one, decode alike.
--
-- Filter names follow one scheme: "tavo." and the record member's name as
-- the wire-format document writes it, one name wherever a member means the
-- same thing (tavo.parent is the parent tag of 101, 105, 106, 107 and 110).
-- The entries of the tag and instance lists are tavo.tag, tavo.instance,
-- tavo.gtag and tavo.new_tag; fields of a packed parameter record are
-- tavo.param.*. The generated tavo.call (the call's short name,
-- "set_property_val"), tavo.function (the exported C function) and
-- tavo.response say which call and which direction a frame is;
-- tavo.answers is the api number of the request a response follows.
--
-- The Info column names the call and what a person scans for: the tags,
-- name and value of a request (`set_property_val tag 15 "9000"`), and the
-- status or result of a response (`set_property_val → Read only property`).
--
-- Installed into Wireshark's global Lua plugin directory, which Wireshark
-- and tshark read at start; `-X lua_script:tavo.lua` loads a copy elsewhere.

local tavo = Proto("tavo", "tavo2d adapter-management protocol")

local REQUEST_SIZE = 1560
local RESPONSE_SIZE = 16396
local DEFAULT_PORT = 4001

-- Field widths of the records.
local NAME_LEN = 35
local DESC_LEN = 1698
local VALUE_LEN = 256
local STATUS_STRING_LEN = 600
local MAX_PARAMS = 6
local PARAM_BLOCK_LEN = 1542
local PARAM_RECORD_LEN = 1999
local PARAM_INFO_LEN = 11998

-- The texts of the status codes 0 .. 14, as the library shows them.
local status_texts = {
  [0] = "Success",
  [1] = "Failed",
  [2] = "Version mismatch",
  [3] = "Not Implemented",
  [4] = "Resource Busy",
  [5] = "Unknown Error",
  [6] = "Invalid Value",
  [7] = "Value out of range",
  [8] = "Invalid number of characters",
  [9] = "Parameter Missing",
  [10] = "Read only property",
  [11] = "Array length small",
  [12] = "Hierarchy Not initialised",
  [13] = "The IPAddress for the \"lo\" interface should be \"127.0.0.1\" for TAVO daemon to start.",
  [14] = "Last Error",
}

-- The short name of each call; the exported C function is "TAVO_" .. name.
local api_names = {
  [100] = "init", [101] = "get_node_tag", [102] = "get_node_name", [103] = "get_child_tags",
  [104] = "get_param_info", [105] = "get_parent_tag", [106] = "get_property_val",
  [107] = "set_property_val", [108] = "get_node_description", [109] = "do_action",
  [110] = "get_valid_instances", [111] = "get_persistent_nodes", [112] = "get_persistence_info",
  [113] = "refresh_group", [114] = "get_last_status",
}

local node_kinds = { [0] = "any", [1] = "group", [2] = "property", [3] = "action" }
local data_types = {
  [0] = "none", [1] = "string", [2] = "integer", [3] = "boolean", [4] = "ipv4", [5] = "enumeration",
}

-- ---- fields --------------------------------------------------------------

local F = {
  api = ProtoField.int32("tavo.api", "Api number", base.DEC, api_names),
  call = ProtoField.string("tavo.call", "Call"),
  ["function"] = ProtoField.string("tavo.function", "Function"),
  response = ProtoField.bool("tavo.response", "Response"),
  answers = ProtoField.int32("tavo.answers", "Answers the request of api", base.DEC, api_names),
  status = ProtoField.int32("tavo.status", "status", base.DEC, status_texts),
  -- handshake
  hierarchy = ProtoField.string("tavo.hierarchy", "hierarchy"),
  version = ProtoField.string("tavo.version", "libtavo_version"),
  -- navigation
  parent = ProtoField.int32("tavo.parent", "parent"),
  tag = ProtoField.int32("tavo.tag", "tag"),
  node = ProtoField.int32("tavo.node", "node"),
  ret_node = ProtoField.int32("tavo.ret_node", "ret_node"),
  name = ProtoField.string("tavo.name", "name"),
  type = ProtoField.int32("tavo.type", "type", base.DEC, node_kinds),
  count = ProtoField.int64("tavo.count", "count"),
  instance = ProtoField.int32("tavo.instance", "instance"),
  gtag = ProtoField.int32("tavo.gtag", "gtag"),
  -- properties
  value = ProtoField.string("tavo.value", "val"),
  len = ProtoField.int32("tavo.len", "len"),
  -- node description
  desc = ProtoField.string("tavo.desc", "node_desc"),
  node_type = ProtoField.uint8("tavo.node_type", "node_type", base.DEC, node_kinds),
  data_type = ProtoField.uint8("tavo.data_type", "data_type", base.DEC, data_types),
  minval = ProtoField.int32("tavo.minval", "minval"),
  maxval = ProtoField.int32("tavo.maxval", "maxval"),
  -- actions and persistence
  context = ProtoField.int32("tavo.context", "context"),
  action = ProtoField.int32("tavo.action", "action"),
  flag = ProtoField.int32("tavo.flag", "flag"),
  new_tag = ProtoField.int32("tavo.new_tag", "new tag"),
  param_string = ProtoField.string("tavo.param_string", "parameter"),
  grp_tag = ProtoField.int32("tavo.grp_tag", "grp_tag"),
  -- packed parameter records
  p_mandatory = ProtoField.uint8("tavo.param.mandatory", "mandatory"),
  p_name = ProtoField.string("tavo.param.name", "param_name"),
  p_desc = ProtoField.string("tavo.param.desc", "param_desc"),
  p_datatype = ProtoField.uint8("tavo.param.datatype", "datatype", base.DEC, data_types),
  p_list = ProtoField.string("tavo.param.list", "list"),
  p_minval = ProtoField.int32("tavo.param.minval", "minval"),
  p_maxval = ProtoField.int32("tavo.param.maxval", "maxval"),
  -- last status
  placeholder = ProtoField.uint8("tavo.placeholder", "placeholder"),
  last_status = ProtoField.int32("tavo.last_status", "last_status_code", base.DEC, status_texts),
  last_status_text = ProtoField.string("tavo.last_status_text", "last_status_string"),
  fill = ProtoField.bytes("tavo.fill", "Zero fill"),
}

local E = {
  api = ProtoExpert.new("tavo.api.unknown", "Api number outside 100..114",
                        expert.group.MALFORMED, expert.severity.ERROR),
  short = ProtoExpert.new("tavo.frame.short", "Frame shorter than its fixed size",
                          expert.group.MALFORMED, expert.severity.ERROR),
  fill = ProtoExpert.new("tavo.frame.fill", "Bytes after the body are not zero",
                         expert.group.MALFORMED, expert.severity.WARN),
  answer = ProtoExpert.new("tavo.api.mismatch", "Response api differs from the request's",
                           expert.group.SEQUENCE, expert.severity.WARN),
  count = ProtoExpert.new("tavo.count.range", "Count outside the list",
                          expert.group.MALFORMED, expert.severity.WARN),
  status = ProtoExpert.new("tavo.status.unknown", "Status code outside 0..14",
                           expert.group.PROTOCOL, expert.severity.WARN),
  text = ProtoExpert.new("tavo.text.unterminated", "Text field without a NUL",
                         expert.group.PROTOCOL, expert.severity.NOTE),
}

do
  local list = {}
  for _, field in pairs(F) do list[#list + 1] = field end
  tavo.fields = list
  local experts = {}
  for _, e in pairs(E) do experts[#experts + 1] = e end
  tavo.experts = experts
end

tavo.prefs.port = Pref.uint("Daemon TCP port", DEFAULT_PORT,
                            "The daemon's port: frames to it are requests, frames from it responses")
tavo.prefs.little_endian = Pref.bool("Limits little-endian", true,
                                     "Byte order of the limits inside packed parameter records " ..
                                     "(the host's order of the captured machine)")

-- ---- bodies --------------------------------------------------------------
--
-- Each body is a list of steps in wire order. A step names how the field is
-- encoded and the filter field it goes into:
--   int      4-byte XDR int               uint8 unit  one char in 4 bytes
--   text n   n opaque bytes padded to 4   status      4-byte status code
--   count    signed count before a list   ucount      unsigned count after one
--   list n   n ints cut at the count      zlist n     n ints, ending at the first 0
--   block    the parameter string block   records     packed parameter records
--   nodeinfo TAVO_node_info (char units, codes, limits)

local function step(kind, field, n, label) return { kind = kind, field = field, n = n, label = label } end

local apis = {
  [100] = { req_size = 120, resp_size = 4,
    req = { step("text", F.hierarchy, 20), step("text", F.version, 100) },
    resp = { step("status") } },
  [101] = { req_size = 44, resp_size = 8,
    req = { step("int", F.parent), step("text", F.name, NAME_LEN), step("int", F.type) },
    resp = { step("int", F.ret_node), step("status") } },
  [102] = { req_size = 8, resp_size = 40,
    req = { step("int", F.tag), step("int", F.type) },
    resp = { step("text", F.name, NAME_LEN), step("status") } },
  [103] = { req_size = 8, resp_size = 4288,
    req = { step("int", F.tag), step("int", F.type) },
    resp = { step("status"), step("list", F.tag, 1070, "tags"), step("ucount") } },
  [104] = { req_size = 4, resp_size = 12008,
    req = { step("int", F.node) },
    resp = { step("status"), step("count"), step("records") } },
  [105] = { req_size = 4, resp_size = 8,
    req = { step("int", F.tag) },
    resp = { step("status"), step("int", F.parent) } },
  [106] = { req_size = 8, resp_size = 264,
    req = { step("int", F.parent), step("int", F.tag) },
    resp = { step("status"), step("text", F.value, VALUE_LEN), step("int", F.len) } },
  [107] = { req_size = 268, resp_size = 4,
    req = { step("int", F.parent), step("int", F.tag), step("text", F.value, VALUE_LEN),
            step("int", F.len) },
    resp = { step("status") } },
  [108] = { req_size = 4, resp_size = 6812,
    req = { step("int", F.node) },
    resp = { step("status"), step("nodeinfo") } },
  [109] = { req_size = 1556, resp_size = 16392,
    req = { step("int", F.context, nil, "context_group_tag"), step("int", F.action),
            step("int", F.flag), step("block", nil, nil, "params") },
    resp = { step("status"), step("zlist", F.new_tag, 4097, "tavo_new_tags") } },
  [110] = { req_size = 40, resp_size = 4104,
    req = { step("int", F.parent), step("text", F.name, NAME_LEN) },
    resp = { step("status"), step("count"), step("list", F.instance, 1024, "instance_array") } },
  [111] = { req_size = 4, resp_size = 8200,
    req = { step("count") },
    resp = { step("status"), step("list", F.gtag, 2048, "gtags"), step("ucount") } },
  [112] = { req_size = 4, resp_size = 1556,
    req = { step("int", F.node) },
    resp = { step("status"), step("int", F.context), step("int", F.action),
             step("block", nil, nil, "param_info") } },
  [113] = { req_size = 4, resp_size = 4,
    req = { step("int", F.grp_tag) },
    resp = { step("status") } },
  [114] = { req_size = 4, resp_size = 608,
    req = { step("unit", F.placeholder) },
    resp = { step("status"), step("int", F.last_status),
             step("text", F.last_status_text, STATUS_STRING_LEN) } },
}

local function pad4(n) return n + (4 - n % 4) % 4 end

-- The wire size of a step, to check the tables against the documented body
-- sizes when the script loads: a wrong step would shift every later field.
local function step_size(s)
  local k = s.kind
  if k == "text" then return pad4(s.n) end
  if k == "list" or k == "zlist" then return 4 * s.n end
  if k == "block" then return pad4(PARAM_BLOCK_LEN) end
  if k == "records" then return pad4(PARAM_INFO_LEN) end
  if k == "nodeinfo" then return 4 * DESC_LEN + 16 end
  return 4
end

for number, a in pairs(apis) do
  for _, dir in ipairs({ "req", "resp" }) do
    local size = 0
    for _, s in ipairs(a[dir]) do size = size + step_size(s) end
    assert(size == a[dir .. "_size"], "tavo.lua: body of api " .. number .. " " .. dir)
    assert(4 + size <= (dir == "req" and REQUEST_SIZE or RESPONSE_SIZE))
  end
end

-- ---- decoding helpers ----------------------------------------------------

-- Text up to its first NUL; the second result is false when there is none.
local function until_nul(raw)
  local nul = raw:find("\0", 1, true)
  if nul then return raw:sub(1, nul - 1), true end
  return raw, false
end

-- The low byte of each 4-byte char unit, up to the first NUL.
local function char_units(range, n)
  local raw = range:raw()
  local out = {}
  for i = 0, n - 1 do
    local b = raw:byte(4 * i + 4)
    if b == 0 then return table.concat(out), true end
    out[#out + 1] = string.char(b)
  end
  return table.concat(out), false
end

local function add_text(tree, field, range, text, terminated, label)
  local item = tree:add(field, range, text)
  if label then item:set_text(label .. ": " .. text) end
  if not terminated then item:add_proto_expert_info(E.text) end
  return item
end

local function add_status(tree, field, range)
  local item = tree:add(field, range)
  local code = range:int()
  if status_texts[code] == nil then item:add_proto_expert_info(E.status) end
  return code
end

-- The parameter string block: six NUL-terminated strings back to back. A
-- string runs to its NUL or the end of the block; strings past the end of
-- the block are empty (the client unpacks it so).
local function add_param_block(tree, tvb, offset, label)
  local sub = tree:add(tvb(offset, PARAM_BLOCK_LEN), label)
  local raw = tvb(offset, PARAM_BLOCK_LEN):raw()
  local start = 0
  for k = 0, MAX_PARAMS - 1 do
    local name = label .. "[" .. k .. "]"
    if start >= PARAM_BLOCK_LEN then
      sub:add(F.param_string, ""):set_text(name .. ": ")
    else
      local text, terminated = until_nul(raw:sub(start + 1))
      local length = math.min(#text + 1, PARAM_BLOCK_LEN - start)
      add_text(sub, F.param_string, tvb(offset + start, length), text, terminated, name)
      start = start + #text + 1
    end
  end
end

-- One packed parameter record: raw bytes, limits in the host's byte order.
local function add_param_record(tree, tvb, offset, k)
  local rec = tree:add(tvb(offset, PARAM_RECORD_LEN), "param record " .. k)
  rec:add(F.p_mandatory, tvb(offset, 1))
  local o = offset + 1
  for _, f in ipairs({ { F.p_name, NAME_LEN }, { F.p_desc, DESC_LEN } }) do
    local text, terminated = until_nul(tvb(o, f[2]):raw())
    add_text(rec, f[1], tvb(o, f[2]), text, terminated)
    o = o + f[2]
  end
  rec:add(F.p_datatype, tvb(o, 1))
  o = o + 1
  local text, terminated = until_nul(tvb(o, VALUE_LEN):raw())
  add_text(rec, F.p_list, tvb(o, VALUE_LEN), text, terminated)
  o = o + VALUE_LEN
  local add = tavo.prefs.little_endian and rec.add_le or rec.add
  add(rec, F.p_minval, tvb(o, 4))
  add(rec, F.p_maxval, tvb(o + 4, 4))
end

-- A list of ints cut at count (or, with no count, at its first 0).
local function add_list(tree, tvb, offset, s, count)
  local shown = count
  if shown == nil then
    shown = 0
    while shown < s.n and tvb(offset + 4 * shown, 4):int() ~= 0 do shown = shown + 1 end
  end
  local sub = tree:add(tvb(offset, 4 * s.n), string.format("%s (%d of %d)", s.label, shown, s.n))
  for i = 0, shown - 1 do sub:add(s.field, tvb(offset + 4 * i, 4)) end
  return shown
end

local function bounded(tree, item, count, limit)
  if count < 0 or count > limit then
    item:add_proto_expert_info(E.count, string.format("Count %d outside 0..%d", count, limit))
    return math.max(0, math.min(count, limit))
  end
  return count
end

-- The key of each field in F, by which the Info column finds its values.
local field_key = {}
for key, field in pairs(F) do field_key[field] = key end

-- Decodes the steps of one body from offset 4; returns the status (or nil),
-- the offset after the body and the values the Info column shows: each
-- int and text field's first value by its key in F, each list's length by
-- that key and "s" (tags, instances), and the count.
local function dissect_body(steps, tvb, tree)
  local o = 4
  local status, count
  local v = {}
  local function keep(field, value)
    local key = field_key[field]
    if key ~= nil and v[key] == nil then v[key] = value end
  end
  for i, s in ipairs(steps) do
    local k = s.kind
    if k == "int" then
      local item = tree:add(s.field, tvb(o, 4))
      keep(s.field, tvb(o, 4):int())
      if s.label then item:set_text(s.label .. ": " .. tvb(o, 4):int()) end
    elseif k == "unit" then
      tree:add(s.field, tvb(o, 4), tvb(o + 3, 1):uint())
    elseif k == "status" then
      status = add_status(tree, F.status, tvb(o, 4))
    elseif k == "text" then
      local text, terminated = until_nul(tvb(o, s.n):raw())
      add_text(tree, s.field, tvb(o, pad4(s.n)), text, terminated)
      keep(s.field, text)
    elseif k == "count" or k == "ucount" then
      local value = k == "count" and tvb(o, 4):int() or tvb(o, 4):uint()
      tree:add(F.count, tvb(o, 4), Int64.new(value))
    elseif k == "list" then
      -- Counts before a list are signed, counts after one unsigned.
      local after = steps[i + 1] and steps[i + 1].kind == "ucount"
      local raw_count = after and tvb(o + 4 * s.n, 4):uint() or count
      count = bounded(tree, tree, raw_count, s.n)
      v[field_key[s.field] .. "s"] = add_list(tree, tvb, o, s, count)
    elseif k == "zlist" then
      v[field_key[s.field] .. "s"] = add_list(tree, tvb, o, s, nil)
    elseif k == "block" then
      add_param_block(tree, tvb, o, s.label)
    elseif k == "records" then
      local sub = tree:add(tvb(o, pad4(PARAM_INFO_LEN)), "param_info")
      for r = 0, bounded(tree, sub, count, MAX_PARAMS) - 1 do
        add_param_record(sub, tvb, o + r * PARAM_RECORD_LEN, r)
      end
    elseif k == "nodeinfo" then
      local sub = tree:add(tvb(o, 4 * DESC_LEN + 16), "node_info")
      local text, terminated = char_units(tvb(o, 4 * DESC_LEN), DESC_LEN)
      add_text(sub, F.desc, tvb(o, 4 * DESC_LEN), text, terminated)
      v.desc = text
      local p = o + 4 * DESC_LEN
      sub:add(F.node_type, tvb(p, 4), tvb(p + 3, 1):uint())
      sub:add(F.data_type, tvb(p + 4, 4), tvb(p + 7, 1):uint())
      sub:add(F.minval, tvb(p + 8, 4))
      sub:add(F.maxval, tvb(p + 12, 4))
    end
    if k == "count" then
      count = tvb(o, 4):int()
      v.count = count
    end
    o = o + step_size(s)
  end
  return status, o, v
end

-- ---- the Info column -----------------------------------------------------
-- What each body shows there, from the values dissect_body collected by
-- field (v.tag is the first tavo.tag of the body, v.tags how many there
-- were). A request shows its arguments; a response that succeeded shows its
-- result after "→", one that failed the status text.

local INFO_TEXT_MAX = 40

-- A text as the column shows it: quoted, control bytes escaped, cut short.
local function quoted(text)
  local cut = #text > INFO_TEXT_MAX
  if cut then
    -- Not inside a UTF-8 sequence: back to the start of the one cut through.
    local n = INFO_TEXT_MAX
    while n > 0 and text:byte(n + 1) >= 0x80 and text:byte(n + 1) < 0xC0 do n = n - 1 end
    text = text:sub(1, n)
  end
  text = text:gsub('[%c"\\]', function(c)
    if c == '"' or c == "\\" then return "\\" .. c end
    return string.format("\\x%02x", c:byte())
  end)
  return '"' .. text .. (cut and '…"' or '"')
end

-- The parts that are there, separated by spaces.
local function join(...)
  local out = {}
  for i = 1, select("#", ...) do
    local part = select(i, ...)
    if part ~= nil and part ~= false and part ~= "" then out[#out + 1] = part end
  end
  return table.concat(out, " ")
end

local function num(label, n) return n ~= nil and (label .. " " .. n) or nil end
local function txt(t) return t ~= nil and quoted(t) or nil end
local function many(n, one, several)
  if n == nil then return nil end
  return n .. " " .. (n == 1 and one or several)
end

local request_info = {
  [100] = function(v) return join(txt(v.hierarchy), v.version) end,
  [101] = function(v) return join(num("parent", v.parent), txt(v.name)) end,
  [102] = function(v) return num("tag", v.tag) end,
  [103] = function(v) return num("tag", v.tag) end,
  [104] = function(v) return num("node", v.node) end,
  [105] = function(v) return num("tag", v.tag) end,
  [106] = function(v) return num("tag", v.tag) end,
  [107] = function(v) return join(num("tag", v.tag), txt(v.value)) end,
  [108] = function(v) return num("node", v.node) end,
  [109] = function(v) return join(num("action", v.action), num("context", v.context)) end,
  [110] = function(v) return join(num("parent", v.parent), txt(v.name)) end,
  [111] = function(v) return nil end,
  [112] = function(v) return num("node", v.node) end,
  [113] = function(v) return num("group", v.grp_tag) end,
  [114] = function(v) return nil end,
}

local response_info = {
  [101] = function(v) return num("tag", v.ret_node) end,
  [102] = function(v) return txt(v.name) end,
  [103] = function(v) return many(v.tags, "child", "children") end,
  [104] = function(v) return many(v.count, "parameter", "parameters") end,
  [105] = function(v) return num("parent", v.parent) end,
  [106] = function(v) return txt(v.value) end,
  [108] = function(v) return txt(v.desc) end,
  [109] = function(v) return v.new_tags and v.new_tags > 0 and many(v.new_tags, "new node", "new nodes") end,
  [110] = function(v) return many(v.instances, "instance", "instances") end,
  [111] = function(v) return many(v.gtags, "persistent node", "persistent nodes") end,
  [112] = function(v) return join(num("action", v.action), num("context", v.context)) end,
  [114] = function(v)
    return join(num("last status", v.last_status), txt(v.last_status_text))
  end,
}

local function status_info(status)
  local known = status_texts[status]
  if known then return known end
  return "status " .. status .. " (unknown)"
end

-- The Info text of one frame of a known api number.
local function frame_info(api, request, status, v)
  local name = api_names[api]
  if request then return join(name, request_info[api](v)) end
  local result
  if status ~= nil and status ~= 0 then
    result = status_info(status)
  else
    local shown = response_info[api]
    result = shown and shown(v) or nil
    if result == nil or result == false or result == "" then result = status_info(status or 0) end
  end
  return name .. " → " .. result
end

-- ---- conversation state --------------------------------------------------
-- The api number of the last request on each TCP stream, and for each
-- response the request it follows, kept from the first pass so that a
-- re-dissection (clicking in the GUI) shows the same answer.

local tcp_stream = Field.new("tcp.stream")
local last_request, answered

local function reset_state()
  last_request, answered = {}, {}
end
reset_state()
tavo.init = reset_state

local function pairing(pinfo, tvb, is_request, api)
  local stream = tcp_stream()
  if stream == nil then return nil end
  local key = pinfo.number .. "/" .. tvb:offset()
  if not pinfo.visited then
    if is_request then
      last_request[stream.value] = api
    else
      answered[key] = last_request[stream.value]
    end
  end
  return answered[key]
end

-- ---- frames --------------------------------------------------------------

local function server_port(pinfo)
  local m = pinfo.match_uint
  if m == pinfo.src_port or m == pinfo.dst_port then return m end
  return tavo.prefs.port
end

local function is_request(pinfo) return pinfo.dst_port == server_port(pinfo) end

local function frame_len(tvb, pinfo, offset)
  return is_request(pinfo) and REQUEST_SIZE or RESPONSE_SIZE
end

-- The Info texts of the frames that end in the packet being dissected.
local info_parts = {}

local function dissect_frame(tvb, pinfo, tree)
  local request = is_request(pinfo)
  local size = request and REQUEST_SIZE or RESPONSE_SIZE
  local root = tree:add(tavo, tvb(), request and "tavo request" or "tavo response")
  root:add(F.response, not request):set_generated()
  pinfo.cols.protocol = "TAVO"

  if tvb:len() < size then
    root:add_proto_expert_info(E.short, string.format("Frame of %d bytes, not %d", tvb:len(), size))
  end
  if tvb:len() < 4 then return tvb:len() end

  local api = tvb(0, 4):int()
  local api_item = root:add(F.api, tvb(0, 4))
  local a = apis[api]
  local summary
  if a == nil then
    api_item:add_proto_expert_info(E.api)
    summary = string.format("%sapi %d (unknown)", request and "" or "response, ", api)
  else
    root:add(F.call, api_names[api]):set_generated()
    root:add(F["function"], "TAVO_" .. api_names[api]):set_generated()
    root:append_text(": " .. api_names[api])
    -- Replaced by the body's text once the frame is whole.
    summary = api_names[api] .. (request and "" or " →") .. " (short frame)"
  end

  local asked = pairing(pinfo, tvb, request, api)
  if not request and asked ~= nil then
    local item = root:add(F.answers, asked):set_generated()
    if asked ~= api then item:add_proto_expert_info(E.answer) end
  end

  if a ~= nil and tvb:len() >= size then
    local status, body_end, values = dissect_body(request and a.req or a.resp, tvb, root)
    summary = frame_info(api, request, status, values)
    local fill = tvb(body_end, size - body_end)
    if fill:raw():find("[^\0]") then
      root:add(F.fill, fill):add_proto_expert_info(E.fill)
    end
  end
  info_parts[#info_parts + 1] = summary
  return tvb:len()
end

-- One packet may end several frames: the Info column lists each, in order.
function tavo.dissector(tvb, pinfo, tree)
  info_parts = {}
  dissect_tcp_pdus(tvb, tree, 4, frame_len, dissect_frame, true)
  if #info_parts > 0 then
    pinfo.cols.info = table.concat(info_parts, " | ")
  end
  return tvb:len()
end

-- ---- registration --------------------------------------------------------

local tcp_ports = DissectorTable.get("tcp.port")
local registered_port = tavo.prefs.port
tcp_ports:add(registered_port, tavo)
tcp_ports:add_for_decode_as(tavo)

function tavo.prefs_changed()
  if tavo.prefs.port ~= registered_port then
    tcp_ports:remove(registered_port, tavo)
    registered_port = tavo.prefs.port
    tcp_ports:add(registered_port, tavo)
  end
end
