-- wrk script: walks a file of SIZE bytes in parts of PART bytes with
-- "Range: bytes=a-b" requests, the last part possibly shorter, wrapping at the
-- end. Run wrk with as many threads as connections (one connection each), so
-- that each connection starts at its own part, as LoadGen's range mode does:
--   wrk -t C -c C ... -s wrk_ranges.lua URL -- SIZE PART C
-- Defines no response(): wrk then does not hand the bodies to Lua.

local threads = 0

function setup(thread)
  thread:set("index", threads)
  threads = threads + 1
end

function init(args)
  size = tonumber(args[1])
  part = tonumber(args[2])
  local count = tonumber(args[3])
  parts = math.ceil(size / part)
  nextpart = math.floor(index * parts / count)
end

function request()
  local first = nextpart * part
  local last = math.min(first + part, size) - 1
  nextpart = (nextpart + 1) % parts
  return wrk.format(nil, nil, { ["Range"] = "bytes=" .. first .. "-" .. last })
end
