-- POST /api/orders, a new order number each time.
-- Arguments: run (digits unique to this run), expected status.
package.path = debug.getinfo(1, "S").source:match("@(.*/)") .. "?.lua;" .. package.path
local common = require("common")
common.install()

local counter = 0
local run = "1"
local headers = {["Content-Type"] = "application/json"}

function init(args)
  run = args[1] or run
  expected = tonumber(args[2] or "202")
end

function request()
  counter = counter + 1
  local number = common.luhn(string.format("%s%02d%09d", run, id, counter))
  local body = '{"order":"' .. number ..
      '","goods":[{"description":"electric kettle","price":700},{"description":"cable","price":300}]}'
  return wrk.format("POST", "/api/orders", headers, body)
end
