-- POST /memories/create with a unique name per request: the run tag (from
-- BENCH_TAG), the wrk thread and a counter.
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")

local tag = os.getenv("BENCH_TAG") or "run"
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

local counter = 0
local content = string.rep("Benchmark memory written by wrk to measure the create rate. ", 8)

function request()
  counter = counter + 1
  local body = string.format(
    '{"name":"bench-%s-%d-%d","description":"Created by the benchmark","type":"project","content":"%s"}',
    tag, id, counter, content)
  return wrk.format("POST", "/memories/create", {["Content-Type"] = "application/json"}, body)
end
