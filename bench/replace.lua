-- POST /memories/create over a hundred names in turn, so that after the
-- first hundred requests every create replaces a memory (and, with
-- versions on, keeps its previous text as a version).
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")

local tag = os.getenv("BENCH_TAG") or "run"
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

local counter = 0
local content = string.rep("Benchmark memory written by wrk to measure the replace rate. ", 8)

function request()
  counter = counter + 1
  local body = string.format(
    '{"name":"replace-%s-%d-%d","description":"Replaced by the benchmark","type":"project","content":"%s %d"}',
    tag, id, counter % 100, content, counter)
  return wrk.format("POST", "/memories/create", {["Content-Type"] = "application/json"}, body)
end
