-- Registers `limit` new orders, numbered 2 to limit + 1 (wrk calls request()
-- once to check it before sending anything, so the first number is never
-- sent), then only asks for an unknown order. One thread.
-- Arguments: run (digits unique to this run), limit.
package.path = debug.getinfo(1, "S").source:match("@(.*/)") .. "?.lua;" .. package.path
local common = require("common")

local counter = 0
local limit = 1000000
local run = "8"
local headers = {["Content-Type"] = "application/json"}

function init(args)
  run = args[1] or run
  limit = tonumber(args[2] or limit)
end

function request()
  if counter > limit then return wrk.format("GET", "/api/orders/0") end
  counter = counter + 1
  local number = common.luhn(string.format("%s%02d%09d", run, 1, counter))
  local body = '{"order":"' .. number .. '","goods":[{"description":"electric kettle","price":700}]}'
  return wrk.format("POST", "/api/orders", headers, body)
end
