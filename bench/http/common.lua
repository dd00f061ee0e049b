-- Shared by the load scripts: run-unique Luhn-valid order numbers, and a check
-- of every answer's status when BENCH_CHECK=1 (the warm-up run), reported by
-- done() as "unexpected: N" for the driver to read.
local M = {}

-- payload followed by its Luhn check digit.
function M.luhn(payload)
  local sum, double = 0, true
  for i = #payload, 1, -1 do
    local d = payload:byte(i) - 48
    if double then
      d = d * 2
      if d > 9 then d = d - 9 end
    end
    sum = sum + d
    double = not double
  end
  return payload .. tostring((10 - sum % 10) % 10)
end

-- Installs setup, response and done for a script whose answers must all carry
-- the status given as the second script argument.
function M.install()
  local threads = {}
  local next_id = 0
  setup = function(thread)
    next_id = next_id + 1
    thread:set("id", next_id)
    table.insert(threads, thread)
  end
  if os.getenv("BENCH_CHECK") == "1" then
    unexpected = 0
    response = function(status, headers, body)
      if status ~= expected then
        unexpected = unexpected + 1
        if unexpected <= 3 then io.stderr:write("unexpected answer " .. status .. ": " .. body .. "\n") end
      end
    end
  end
  done = function(summary, latency, requests)
    local bad = 0
    for _, t in ipairs(threads) do bad = bad + (t:get("unexpected") or 0) end
    io.write(string.format("unexpected: %d\n", bad))
  end
end

return M
