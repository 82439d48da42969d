-- POST /journal with a short note.
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")

wrk.method = "POST"
wrk.path = "/journal"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"entry":"Benchmark note: reviewed the release checklist and the deploy plan"}'
