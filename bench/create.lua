-- POST /memories/create with a unique name per request: the run tag (from
-- BENCH_TAG), the wrk thread and a counter. With BENCH_CYCLE=N the counter
-- runs over N names in turn, so that after the first N requests of a thread
-- every create replaces a memory.
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")

local tag = os.getenv("BENCH_TAG") or "run"
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

local counter = 0
local cycle = tonumber(os.getenv("BENCH_CYCLE") or "")
local content = string.rep("Benchmark memory written by wrk to measure the create rate. ", 8)

function request()
  counter = counter + 1
  local body = string.format(
    '{"name":"bench-%s-%d-%d","description":"Created by the benchmark","type":"project","content":"%s"}',
    tag, id, cycle and counter % cycle or counter, content)
  return wrk.format("POST", "/memories/create", {["Content-Type"] = "application/json"}, body)
end
