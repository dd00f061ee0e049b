-- POST /api/goods, a new match text each time.
-- Arguments: run (unique to this run), expected status.
package.path = debug.getinfo(1, "S").source:match("@(.*/)") .. "?.lua;" .. package.path
local common = require("common")
common.install()

local counter = 0
local run = "1"
local headers = {["Content-Type"] = "application/json"}

function init(args)
  run = args[1] or run
  expected = tonumber(args[2] or "200")
end

function request()
  counter = counter + 1
  local body = string.format('{"match":"sku-%s-%d-%d","reward":5,"reward_type":"pt"}', run, id, counter)
  return wrk.format("POST", "/api/goods", headers, body)
end
