-- GET /api/orders/{n} over the numbers fill.lua registered beforehand (the
-- second to the count + 1st of its run).
-- Arguments: run (the prefix they were made with), how many, expected status.
package.path = debug.getinfo(1, "S").source:match("@(.*/)") .. "?.lua;" .. package.path
local common = require("common")
common.install()

local paths = {}
local at = 0

function init(args)
  local run = args[1] or "9"
  local count = tonumber(args[2] or "100")
  expected = tonumber(args[3] or "200")
  for i = 1, count do
    paths[i] = "/api/orders/" .. common.luhn(string.format("%s%02d%09d", run, 1, i + 1))
  end
end

function request()
  at = at % #paths + 1
  return wrk.format("GET", paths[at])
end
