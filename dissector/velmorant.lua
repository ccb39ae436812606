-- Wireshark / tshark dissector for the Velmorant Interface UDP protocol.
--
-- Tagged datagrams from the host ("!CP_PAR#", "!CP_PA2#", "!CP_PA3#", "!CP_DAT#") are found on
-- the module port (preference "port") and, anywhere else, by a strict heuristic on the tag.
-- The module's status datagram (one byte) and message datagram (a text) carry no tag; they are
-- recognised only by their destination port (preferences "status_port" and "message_port",
-- 0 = off). The telemetry datagram of `velmorant run` ("!CP_TEL#") leaves from the module port
-- and is found like the host's tagged messages.
--
-- Load it with `tshark -X lua_script:velmorant.lua` or copy it into the personal Lua plugins
-- folder (see README.md next to this file).

local velmorant = Proto("velmorant", "Velmorant Interface")

----------------------------------------------------------------------------------------------
-- Fields
----------------------------------------------------------------------------------------------

local ENCODING_NAMES = { [0] = "binary64", [1] = "binary32", [2] = "int16" }
local ENCODING_WIDTH = { [0] = 8, [1] = 4, [2] = 2 }

local f = {
  tag              = ProtoField.string("velmorant.tag", "Tag"),
  unused           = ProtoField.bytes("velmorant.unused", "Not read"),
  ignored          = ProtoField.bytes("velmorant.ignored", "Ignored bytes"),
  raw              = ProtoField.bytes("velmorant.data", "Data"),

  -- parameter messages
  host_data0       = ProtoField.bytes("velmorant.host_data0", "Host data block 0"),
  host_data1       = ProtoField.bytes("velmorant.host_data1", "Host data block 1"),
  axis_count       = ProtoField.uint8("velmorant.axis_count", "Axis records", base.DEC),
  axis             = ProtoField.uint8("velmorant.axis", "Axis", base.DEC),
  set1_max_vel     = ProtoField.double("velmorant.set1.max_velocity", "limitSet1 maximum velocity"),
  set1_max_acc     = ProtoField.double("velmorant.set1.max_acceleration", "limitSet1 maximum acceleration"),
  set1_gain        = ProtoField.double("velmorant.set1.correction_gain", "limitSet1 correction gain"),
  set0_max_vel     = ProtoField.double("velmorant.set0.max_velocity", "limitSet0 maximum velocity"),
  set0_max_acc     = ProtoField.double("velmorant.set0.max_acceleration", "limitSet0 maximum acceleration"),
  set0_gain        = ProtoField.double("velmorant.set0.correction_gain", "limitSet0 correction gain"),
  min_position     = ProtoField.double("velmorant.min_position", "Minimum position"),
  max_position     = ProtoField.double("velmorant.max_position", "Maximum position"),
  start_position   = ProtoField.double("velmorant.start_position", "Start position"),

  -- data messages
  seq              = ProtoField.int32("velmorant.seq", "Sequence", base.DEC),
  limit_set        = ProtoField.uint8("velmorant.limit_set", "Limit set select", base.DEC),
  frame_count      = ProtoField.uint8("velmorant.frame_count", "Frame count", base.DEC),
  values_per_frame = ProtoField.uint8("velmorant.values_per_frame", "Values per frame", base.DEC),
  encoding         = ProtoField.uint8("velmorant.encoding", "Value encoding", base.DEC, ENCODING_NAMES),
  frame_size       = ProtoField.uint16("velmorant.frame_size", "Frame size", base.DEC),
  frames_decoded   = ProtoField.uint8("velmorant.frames_decoded", "Whole frames present", base.DEC),
  frame            = ProtoField.uint8("velmorant.frame", "Frame", base.DEC),
  frame_seq        = ProtoField.int32("velmorant.frame.seq", "Frame sequence", base.DEC),
  value            = ProtoField.double("velmorant.value", "Value"),
  value_axis       = ProtoField.uint8("velmorant.value.axis", "Value axis", base.DEC),

  -- module -> host
  status           = ProtoField.uint8("velmorant.status", "Status", base.DEC),
  message          = ProtoField.string("velmorant.message", "Message"),
}

-- The telemetry datagram: offset, width, field name (as the protocol guide's), whether it is
-- signed, and the layout that added it when not the first. Every field is
-- velmorant.telemetry.<name>.
local TELEMETRY_LAYOUT = {
  { 12, 4, "telemetrySequence" }, { 16, 8, "cycles" }, { 24, 8, "timeNs" },
  { 32, 4, "cycleTimeNs" }, { 36, 4, "currentSequence", true }, { 40, 4, "queuedFrames", true },
  { 44, 4, "limitSet" }, { 48, 4, "statusValue" }, { 52, 4, "starvationCount" },
  { 56, 4, "queueResetCount" }, { 60, 4, "heldFrameCount" }, { 64, 4, "skippedFrameCount" },
  { 68, 4, "datagramsReceived" }, { 72, 4, "framesLost" }, { 76, 4, "messagesLost" },
  { 80, 4, "staleMessagesDropped" }, { 84, 4, "gapFramesFilled" },
  { 88, 4, "framesDroppedAtBound" }, { 92, 4, "framesDroppedAsBacklog" }, { 96, 4, "restarts" },
  { 100, 4, "framesBehind", true }, { 104, 4, "overruns" }, { 108, 4, "wakeLatencyMaxNs" },
  { 112, 4, "executionMaxNs" }, { 116, 4, "kernelDrops" }, { 120, 4, "refusedSenders" },
  { 124, 4, "reserved" },
  { 128, 4, "framesApplied", false, 2 }, { 132, 4, "framesDroppedAtRestart", false, 2 },
}
-- Layout 1's length, the fewest bytes a reader takes, and layout 2's.
local TELEMETRY_LEN = 128
local TELEMETRY_LAYOUT2_LEN = 136

f.tel_version = ProtoField.uint16("velmorant.telemetry.layoutVersion", "Layout version", base.DEC)
f.tel_length = ProtoField.uint16("velmorant.telemetry.length", "Length", base.DEC)
for _, def in ipairs(TELEMETRY_LAYOUT) do
  local offset, width, name, signed = def[1], def[2], def[3], def[4]
  local make = width == 8 and ProtoField.uint64 or (signed and ProtoField.int32 or ProtoField.uint32)
  def.field = make("velmorant.telemetry." .. name, name, base.DEC)
end

velmorant.fields = {
  f.tag, f.unused, f.ignored, f.raw,
  f.host_data0, f.host_data1, f.axis_count, f.axis,
  f.set1_max_vel, f.set1_max_acc, f.set1_gain,
  f.set0_max_vel, f.set0_max_acc, f.set0_gain,
  f.min_position, f.max_position, f.start_position,
  f.seq, f.limit_set, f.frame_count, f.values_per_frame, f.encoding, f.frame_size,
  f.frames_decoded, f.frame, f.frame_seq, f.value, f.value_axis,
  f.status, f.message, f.tel_version, f.tel_length,
}
for _, def in ipairs(TELEMETRY_LAYOUT) do
  table.insert(velmorant.fields, def.field)
end

local e = {
  malformed = ProtoExpert.new("velmorant.malformed", "Malformed Velmorant datagram",
                              expert.group.MALFORMED, expert.severity.ERROR),
  dropped   = ProtoExpert.new("velmorant.dropped", "The module drops this datagram",
                              expert.group.PROTOCOL, expert.severity.WARN),
  encoding  = ProtoExpert.new("velmorant.unknown_encoding", "Unknown value encoding",
                              expert.group.PROTOCOL, expert.severity.WARN),
  block     = ProtoExpert.new("velmorant.block_incomplete", "Host data block incomplete",
                              expert.group.PROTOCOL, expert.severity.WARN),
  ignored   = ProtoExpert.new("velmorant.ignored_bytes", "Bytes the module ignores",
                              expert.group.PROTOCOL, expert.severity.NOTE),
  later     = ProtoExpert.new("velmorant.later_layout", "Telemetry of a later layout",
                              expert.group.PROTOCOL, expert.severity.NOTE),
}
velmorant.experts = { e.malformed, e.dropped, e.encoding, e.block, e.ignored, e.later }

----------------------------------------------------------------------------------------------
-- Preferences
----------------------------------------------------------------------------------------------

local DEFAULT_PORT = 48898

velmorant.prefs.port = Pref.uint("Module UDP port", DEFAULT_PORT,
  "UDP port of the module (udpPort): tagged messages from the host go there")
velmorant.prefs.status_port = Pref.uint("Status port", 0,
  "Destination port of the module's one-byte status datagrams (statusPort); 0 = off")
velmorant.prefs.message_port = Pref.uint("Message port", 0,
  "Destination port of the module's text message datagrams (messagePort); 0 = off")

----------------------------------------------------------------------------------------------
-- Helpers
----------------------------------------------------------------------------------------------

local TAG_PAR, TAG_PA2, TAG_PA3, TAG_DAT = "!CP_PAR#", "!CP_PA2#", "!CP_PA3#", "!CP_DAT#"
local TAG_TEL = "!CP_TEL#"
local TAGS = { [TAG_PAR] = true, [TAG_PA2] = true, [TAG_PA3] = true, [TAG_DAT] = true,
               [TAG_TEL] = true }

local TAG_LEN = 8
local PARAM_HEADER_LEN = 72
local AXIS_RECORD_LEN = 72
local MAX_AXES = 50
local DATA_HEADER_LEN = 18
local FRAME_PREFIX_LEN = 4

local function set_info(pinfo, text)
  pinfo.cols.protocol = "Velmorant"
  pinfo.cols.info = text
end

-- Adds the bytes from `offset` to the end as "ignored", with a note, when there are any.
local function add_ignored(tvb, tree, offset, why)
  local len = tvb:len()
  if offset < len then
    local item = tree:add(f.ignored, tvb(offset, len - offset))
    item:add_proto_expert_info(e.ignored, why .. " (" .. (len - offset) .. " bytes)")
  end
end

----------------------------------------------------------------------------------------------
-- Parameter messages
----------------------------------------------------------------------------------------------

-- The nine doubles of an axis record, in wire order.
local AXIS_FIELDS = {
  { f.set1_max_vel }, { f.set1_max_acc }, { f.set1_gain },
  { f.set0_max_vel }, { f.set0_max_acc }, { f.set0_gain },
  { f.min_position }, { f.max_position }, { f.start_position },
}

local function dissect_block(tvb, tree, field, first, label)
  local len = tvb:len()
  if len >= first + 32 then
    tree:add(field, tvb(first, 32))
  elseif len > first then
    local item = tree:add(field, tvb(first, len - first))
    item:add_proto_expert_info(e.block, label .. " has only " .. (len - first)
                               .. " of its 32 bytes: the module does not take it")
  else
    tree:add_proto_expert_info(e.block, label .. " is missing: the module does not take it")
  end
end

local function dissect_parameters(tvb, pinfo, tree, tag)
  local len = tvb:len()
  local kind = tag:sub(5, 7)

  -- Header, bytes 8-71: the host data blocks or unread zeros.
  if kind == "PAR" then
    if len > TAG_LEN then
      tree:add(f.unused, tvb(TAG_LEN, math.min(len, PARAM_HEADER_LEN) - TAG_LEN))
    end
  else
    dissect_block(tvb, tree, f.host_data0, 8, "Host data block 0")
    if kind == "PA3" then
      dissect_block(tvb, tree, f.host_data1, 40, "Host data block 1")
    elseif len > 40 then
      tree:add(f.unused, tvb(40, math.min(len, PARAM_HEADER_LEN) - 40))
    end
  end

  local axes = 0
  if len >= PARAM_HEADER_LEN then
    axes = math.min(MAX_AXES, math.floor((len - PARAM_HEADER_LEN) / AXIS_RECORD_LEN))
  end
  tree:add(f.axis_count, axes):set_generated()

  for k = 0, axes - 1 do
    local base_off = PARAM_HEADER_LEN + AXIS_RECORD_LEN * k
    local axis_item = tree:add(f.axis, tvb(base_off, AXIS_RECORD_LEN), k)
    local v = {}
    for i, def in ipairs(AXIS_FIELDS) do
      local r = tvb(base_off + (i - 1) * 8, 8)
      axis_item:add_le(def[1], r)
      v[i] = tostring(r:le_float())
    end
    axis_item:set_text(string.format(
      "Axis %d: limitSet1 v %s a %s gain %s, limitSet0 v %s a %s gain %s, position %s to %s, start %s",
      k, v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]))
  end

  local used = PARAM_HEADER_LEN + AXIS_RECORD_LEN * axes
  if len < PARAM_HEADER_LEN then
    -- Not an error for the module: it still counts as "parameters received".
    tree:add_proto_expert_info(e.ignored, "Header shorter than 72 bytes: no axis record")
  elseif axes == MAX_AXES then
    add_ignored(tvb, tree, used, "Bytes past the fiftieth axis record")
  else
    add_ignored(tvb, tree, used, "Partial axis record")
  end

  set_info(pinfo, tag .. " " .. axes .. (axes == 1 and " axis" or " axes"))
end

----------------------------------------------------------------------------------------------
-- Data messages
----------------------------------------------------------------------------------------------

local function dissect_data(tvb, pinfo, tree, tag)
  local len = tvb:len()
  if len < DATA_HEADER_LEN then
    if len > TAG_LEN then tree:add(f.raw, tvb(TAG_LEN, len - TAG_LEN)) end
    tree:add_proto_expert_info(e.malformed, "Malformed: data message of " .. len
      .. " bytes, shorter than its 18-byte header: the module drops it")
    set_info(pinfo, tag .. " malformed (" .. len .. " bytes)")
    return
  end

  local seq = tvb(8, 4):le_int()
  local select = tvb(14, 1):uint()
  local count = tvb(15, 1):uint()
  local per_frame = tvb(16, 1):uint()
  local enc = tvb(17, 1):uint()

  tree:add_le(f.seq, tvb(8, 4))
  tree:add(f.unused, tvb(12, 2))
  tree:add(f.limit_set, tvb(14, 1))
    :append_text(select == 0 and " (limitSet0)" or " (limitSet1)")
  tree:add(f.frame_count, tvb(15, 1))
  tree:add(f.values_per_frame, tvb(16, 1))
  local enc_item = tree:add(f.encoding, tvb(17, 1))

  local info = string.format("%s seq=%d frames=%d values=%d %s", tag, seq, count, per_frame,
                             ENCODING_NAMES[enc] or ("encoding " .. enc))

  local width = ENCODING_WIDTH[enc]
  if not width then
    enc_item:add_proto_expert_info(e.encoding, "Unknown value encoding " .. enc
      .. ": the module reads no value and sends every axis to 0.0")
    add_ignored(tvb, tree, DATA_HEADER_LEN, "Frames of an unknown encoding")
    set_info(pinfo, info)
    return
  end

  local size = FRAME_PREFIX_LEN + per_frame * width
  tree:add(f.frame_size, size):set_generated()
  local fit = math.min(count, math.floor((len - DATA_HEADER_LEN) / size))
  tree:add(f.frames_decoded, fit):set_generated()

  for i = 0, fit - 1 do
    local off = DATA_HEADER_LEN + i * size
    local frame_item = tree:add(f.frame, tvb(off, size), i)
    frame_item:set_text(string.format("Frame %d (sequence %d)", i, seq + i))
    frame_item:add(f.frame_seq, tvb(off, size), seq + i):set_generated()
    frame_item:add(f.unused, tvb(off, FRAME_PREFIX_LEN))
    for j = 0, per_frame - 1 do
      local r = tvb(off + FRAME_PREFIX_LEN + j * width, width)
      local v
      if enc == 0 or enc == 1 then
        v = r:le_float() -- binary64, or binary32 widened exactly
      else
        v = r:le_int()
      end
      local item = frame_item:add(f.value, r, v)
      item:set_text(string.format("Axis %d: %s (%s)", j, tostring(v), ENCODING_NAMES[enc]))
      if j >= MAX_AXES then item:append_text(" [no axis: unused]") end
      item:add(f.value_axis, r, j):set_generated()
    end
  end

  local declared_end = DATA_HEADER_LEN + count * size
  if fit < count then
    tree:add_proto_expert_info(e.malformed, string.format(
      "Malformed: %d frames of %d bytes declared (%d bytes), datagram has %d bytes: "
      .. "only %d whole frames", count, size, declared_end, len, fit))
    add_ignored(tvb, tree, DATA_HEADER_LEN + fit * size, "Partial frame")
    info = info .. " [malformed: " .. fit .. " of " .. count .. " frames]"
  else
    add_ignored(tvb, tree, declared_end, "Bytes after the last declared frame")
  end
  set_info(pinfo, info)
end

----------------------------------------------------------------------------------------------
-- Module -> host datagrams
----------------------------------------------------------------------------------------------

local function dissect_status(tvb, pinfo, tree)
  local len = tvb:len()
  if len >= 1 then
    tree:add(f.status, tvb(0, 1))
  end
  if len ~= 1 then
    tree:add_proto_expert_info(e.malformed, "Malformed: a status datagram is exactly 1 byte, this one has "
                               .. len)
    if len > 1 then tree:add(f.ignored, tvb(1, len - 1)) end
    set_info(pinfo, "Status, malformed (" .. len .. " bytes)")
    return
  end
  set_info(pinfo, "Status " .. tvb(0, 1):uint())
end

local function dissect_message(tvb, pinfo, tree)
  local len = tvb:len()
  if len == 0 then
    tree:append_text(", empty message")
    set_info(pinfo, "Message (empty)")
    return
  end
  tree:add(f.message, tvb(0, len))
  set_info(pinfo, "Message \"" .. tvb(0, len):string() .. "\"")
end

----------------------------------------------------------------------------------------------
-- Telemetry datagram (velmorant run --telemetry-to)
----------------------------------------------------------------------------------------------

-- Why a reader would refuse the datagram; nil when it reads it.
local function telemetry_refusal(len, version, length)
  if len < TELEMETRY_LEN then
    return "Malformed: telemetry datagram of " .. len .. " bytes, shorter than its 128"
  elseif version == 0 then
    return "Malformed: telemetry layout version 0"
  elseif length < TELEMETRY_LEN or length > len then
    return "Malformed: telemetry length field " .. length .. " in a datagram of " .. len
      .. " bytes (at least 128, at most the datagram)"
  end
  return nil
end

local function dissect_telemetry(tvb, pinfo, tree, tag)
  local len = tvb:len()
  local version, length = 0, 0
  if len >= 10 then
    tree:add_le(f.tel_version, tvb(8, 2))
    version = tvb(8, 2):le_uint()
  end
  if len >= 12 then
    tree:add_le(f.tel_length, tvb(10, 2))
    length = tvb(10, 2):le_uint()
  end
  local refusal = telemetry_refusal(len, version, length)
  if refusal then
    tree:add_proto_expert_info(e.malformed, refusal)
    if len > 12 then tree:add(f.raw, tvb(12, len - 12)) end
    set_info(pinfo, tag .. " malformed (" .. len .. " bytes)")
    return
  end
  -- Layout 2's fields only where the version and the length both say the datagram has them.
  local layout, fields_end = 1, TELEMETRY_LEN
  if version >= 2 and length >= TELEMETRY_LAYOUT2_LEN then
    layout, fields_end = 2, TELEMETRY_LAYOUT2_LEN
  end
  for _, def in ipairs(TELEMETRY_LAYOUT) do
    if (def[5] or 1) <= layout then
      tree:add_le(def.field, tvb(def[1], def[2]))
    end
  end
  if version > layout then
    -- A layout this dissector knows falls short only by its length.
    local said = version > 2 and ("Layout " .. version) or ("Layout 2 with length " .. length)
    tree:add_proto_expert_info(e.later, said .. ": the fields of layout " .. layout .. " shown")
  end
  if len > fields_end then
    local item = tree:add(f.ignored, tvb(fields_end, len - fields_end))
    item:add_proto_expert_info(e.ignored, "Bytes past the fields of layout " .. layout .. " ("
                               .. (len - fields_end) .. " bytes)")
  end
  local limit_set = tvb(44, 4):le_uint()
  set_info(pinfo, string.format("%s #%d cycles=%s queued=%d seq=%d limitSet=%s", tag,
    tvb(12, 4):le_uint(), tostring(tvb(16, 8):le_uint64()), tvb(40, 4):le_int(),
    tvb(36, 4):le_int(), limit_set == 0xFFFFFFFF and "none" or tostring(limit_set)))
end

----------------------------------------------------------------------------------------------
-- Entry points
----------------------------------------------------------------------------------------------

local function tag_of(tvb)
  if tvb:len() < TAG_LEN then return nil end
  local t = tvb:raw(0, TAG_LEN)
  if TAGS[t] then return t end
  return nil
end

-- Guards against Lua errors: anything unexpected becomes expert info on the tree.
local function guarded(fn, tvb, pinfo, tree, ...)
  local ok, err = pcall(fn, tvb, pinfo, tree, ...)
  if not ok then
    tree:add_proto_expert_info(e.malformed, "Malformed: " .. tostring(err))
  end
end

local function dissect_tagged(tvb, pinfo, tree, tag)
  local root = tree:add(velmorant, tvb())
  root:add(f.tag, tvb(0, TAG_LEN))
  root:append_text(", " .. tag)
  set_info(pinfo, tag)
  if tag == TAG_DAT then
    guarded(dissect_data, tvb, pinfo, root, tag)
  elseif tag == TAG_TEL then
    guarded(dissect_telemetry, tvb, pinfo, root, tag)
  else
    guarded(dissect_parameters, tvb, pinfo, root, tag)
  end
  return tvb:len()
end

function velmorant.dissector(tvb, pinfo, tree)
  local len = tvb:len()
  local tag = tag_of(tvb)
  if tag then return dissect_tagged(tvb, pinfo, tree, tag) end

  local prefs = velmorant.prefs
  local dport = pinfo.dst_port
  local is_status = prefs.status_port ~= 0 and dport == prefs.status_port
  local is_message = prefs.message_port ~= 0 and dport == prefs.message_port
  if is_status and is_message then
    -- Both go to the same port: a single byte is taken for a status.
    is_status = (len == 1)
    is_message = not is_status
  end

  if is_status then
    local root = tree:add(velmorant, tvb())
    root:append_text(", status")
    guarded(dissect_status, tvb, pinfo, root)
    return len
  elseif is_message then
    local root = tree:add(velmorant, tvb())
    root:append_text(", message")
    guarded(dissect_message, tvb, pinfo, root)
    return len
  elseif dport == prefs.port then
    -- Sent to the module but not one of its tags.
    local root = tree:add(velmorant, tvb())
    if len > 0 then root:add(f.raw, tvb(0, len)) end
    root:add_proto_expert_info(e.dropped, (len < TAG_LEN)
      and ("Shorter than the 8-byte tag (" .. len .. " bytes): the module drops it")
      or "Not one of the module's tags: the module drops it")
    set_info(pinfo, "Untagged datagram to the module (dropped)")
    return len
  end
  return 0 -- not ours: let UDP try something else
end

-- Strict heuristic: exactly one of the five tags and a plausible length.
local function heuristic(tvb, pinfo, tree)
  local tag = tag_of(tvb)
  if not tag then return false end
  if tag == TAG_DAT and tvb:len() < DATA_HEADER_LEN then return false end
  if tag == TAG_TEL and tvb:len() < TELEMETRY_LEN then return false end
  dissect_tagged(tvb, pinfo, tree, tag)
  return true
end

velmorant:register_heuristic("udp", heuristic)

----------------------------------------------------------------------------------------------
-- Port registration, redone whenever the preferences change
----------------------------------------------------------------------------------------------

local udp_table = DissectorTable.get("udp.port")
local registered = {}

local function register_ports()
  for port in pairs(registered) do
    udp_table:remove(port, velmorant)
  end
  registered = {}
  for _, port in ipairs({ velmorant.prefs.port, velmorant.prefs.status_port,
                          velmorant.prefs.message_port }) do
    if port ~= 0 and port <= 65535 and not registered[port] then
      udp_table:add(port, velmorant)
      registered[port] = true
    end
  end
end

function velmorant.prefs_changed()
  register_ports()
end

register_ports()
