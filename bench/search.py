#!/usr/bin/env python3
"""Ranked search (match=words) beside SQLite FTS5, in one run.

  search.py BINARY [COUNT ...]

Quality: the Cranfield collection of bench/data/cranfield (documents loaded as
memories through the API: name "cran-<id>", description the title, content
the abstract) against its human judgments: nDCG@10 (gain 5 - grade), MAP@10
and R@10 of the service's ranked search, of FTS5 with tokenize='porter
unicode61' and of FTS5 with 'unicode61', both ranked by bm25() with the
service's field weights (name 3, description 2, content 1) over the same
texts. Every term of a query is OR-ed in FTS5, as the service takes any of
the query's words.

Latency, for each COUNT of generated memories (bench/gen.py, default
10000): ranked search p50/p95 over HTTP (limit=10) beside FTS5 in-process
on the same texts and queries; a window of 50 summaries; a file written by
hand until ranked search finds it; GET of a memory beside nginx serving the
same file (bench/peers.py; when wrk and nginx are installed); start-up
until /health and until the first ranked reply; peak RSS against the
files' bytes.

Talks to 127.0.0.1 only; every process it starts it stops, by its pid.
Prints a Markdown table and writes it to bench/search_results.md.
"""
import http.client
import json
import math
import os
import random
import re
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

from peers import Nginx, free_port, stop_process, wrk_once

BENCH = os.path.dirname(os.path.abspath(__file__))
CRAN = os.path.join(BENCH, "data", "cranfield")
WEIGHTS = (3.0, 2.0, 1.0)


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class Service:
    def __init__(self, binary, memory_dir, work):
        self.port = free_port()
        self.log = open(os.path.join(work, f"tolmere-{self.port}.log"), "w")
        env = dict(os.environ, MEMORY_DIR=memory_dir, PORT=str(self.port),
                   TOLMERE_BIND="127.0.0.1")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([binary], env=env, stdout=self.log, stderr=self.log)
        self.conn = None
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    if s.recv(64).startswith(b"HTTP/1.1 200"):
                        break
            except OSError:
                pass
            if time.monotonic() - self.started > 60:
                raise RuntimeError("no /health")
            time.sleep(0.001)
        self.healthy_after = time.monotonic() - self.started

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def get(self, path):
        for _ in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
            try:
                self.conn.request("GET", path)
                r = self.conn.getresponse()
                return r.status, r.read()
            except (OSError, http.client.HTTPException):
                self.conn.close()
                self.conn = None
        raise RuntimeError("request failed: " + path)

    def post(self, path, body):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        c.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        c.close()
        return r.status

    def hwm(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        return 0

    def stop(self):
        if self.conn:
            self.conn.close()
        stop_process(self.proc)
        self.log.close()


def ranked(svc, q, limit=10):
    status, body = svc.get("/memories/search?match=words&limit=%d&q=%s" %
                           (limit, urllib.parse.quote(q)))
    assert status == 200, body[:200]
    return [m["name"] for m in json.loads(body)]


def fts_tables(db, rows):
    for name, tok in (("porter", "porter unicode61"), ("plain", "unicode61")):
        db.execute(f"CREATE VIRTUAL TABLE {name} USING fts5(name, description, content, "
                   f"tokenize='{tok}')")
        db.executemany(f"INSERT INTO {name} VALUES (?, ?, ?)", rows)
    db.commit()


def fts_query(q):
    terms = re.findall(r"\w+", q.lower())
    return " OR ".join('"%s"' % t for t in dict.fromkeys(terms))


def fts_search(db, table, q, limit=10):
    m = fts_query(q)
    if not m:
        return []
    return [r[0] for r in db.execute(
        f"SELECT name FROM {table} WHERE {table} MATCH ? ORDER BY bm25({table}, %g, %g, %g) "
        f"LIMIT {limit}" % WEIGHTS, (m,))]


# --- Quality


def read_cranfield():
    docs = {}
    text = open(os.path.join(CRAN, "cran.docs")).read()
    for part in re.split(r"^\.I ", text, flags=re.M)[1:]:
        head, rest = part.split("\n", 1)
        title = re.search(r"^\.T\n(.*?)^\.W\n", rest, re.S | re.M).group(1)
        abstract = rest.split("\n.W\n", 1)[1] if "\n.W\n" in rest else rest.split(".W\n", 1)[1]
        docs[int(head)] = (" ".join(title.split()), abstract.strip())
    queries = []
    text = open(os.path.join(CRAN, "cran.qry")).read()
    for part in re.split(r"^\.I ", text, flags=re.M)[1:]:
        queries.append(" ".join(part.split("\n.W\n", 1)[1].split()))
    judged = {}
    for line in open(os.path.join(CRAN, "cranqrel")):
        q, d, g = line.split()
        g = int(g)
        if 1 <= g <= 4:
            judged.setdefault(int(q), {})[f"cran-{int(d):04d}"] = 5 - g
    return docs, queries, judged


def metrics(got, gains):
    dcg = sum(gains.get(n, 0) / math.log2(i + 2) for i, n in enumerate(got[:10]))
    ideal = sorted(gains.values(), reverse=True)[:10]
    idcg = sum(g / math.log2(i + 2) for i, g in enumerate(ideal))
    hits, ap = 0, 0.0
    for i, n in enumerate(got[:10]):
        if n in gains:
            hits += 1
            ap += hits / (i + 1)
    return dcg / idcg, ap / min(len(gains), 10), hits / len(gains)


def quality(binary, work):
    docs, queries, judged = read_cranfield()
    d = os.path.join(work, "cranfield")
    os.makedirs(d)
    svc = Service(binary, d, work)
    rows = []
    try:
        for i, (title, abstract) in sorted(docs.items()):
            name = f"cran-{i:04d}"
            assert svc.post("/memories/create", {"name": name, "description": title,
                                                 "content": abstract}) in (200, 201)
            rows.append((name, title, abstract))
        db = sqlite3.connect(":memory:")
        fts_tables(db, rows)
        sums = {"service": [0, 0, 0], "porter": [0, 0, 0], "plain": [0, 0, 0]}
        for qn, gains in sorted(judged.items()):
            q = queries[qn - 1]
            for key, got in (("service", ranked(svc, q)), ("porter", fts_search(db, "porter", q)),
                             ("plain", fts_search(db, "plain", q))):
                for k, v in enumerate(metrics(got, gains)):
                    sums[key][k] += v
        n = len(judged)
        return {k: [x / n for x in v] for k, v in sums.items()}, n, len(docs)
    finally:
        svc.stop()


# --- Latency


def read_memory(path):
    text = open(path, encoding="utf-8", errors="replace").read()
    desc, content = "", text
    if text.startswith("---\n"):
        end = text.find("\n---\n", 4)
        if end >= 0:
            for line in text[4:end].split("\n"):
                if line.startswith("description:"):
                    desc = line[len("description:"):].strip()
            content = text[end + 5:].lstrip("\n")
    return desc, content


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]


def get_beside_nginx(svc, d, name, work):
    """GET of one memory from the service and of the same file from nginx,
    64 connections, three runs of 3 s each, alternated; the medians' req/s,
    or None without wrk or nginx."""
    if not (shutil.which("wrk") and shutil.which("nginx")):
        return None
    nginx = Nginx(work, {"memory.md": os.path.join(d, name)})
    try:
        ours, theirs = [], []
        for i in range(3):
            ours.append(wrk_once(svc.url("/memories/" + name[:-3]), 2, 64, tag=f"g{i}",
                                 duration=3)["rps"])
            theirs.append(wrk_once(nginx.url("/memory.md"), 2, 64, tag=f"n{i}", duration=3)["rps"])
        return statistics.median(ours), statistics.median(theirs)
    finally:
        nginx.stop()


def latency(binary, work, count):
    d = os.path.join(work, f"m{count}")
    subprocess.run([sys.executable, os.path.join(BENCH, "gen.py"), "memories", d, str(count)],
                   check=True)
    names = sorted(n for n in os.listdir(d) if n.endswith(".md"))
    files_bytes = sum(os.path.getsize(os.path.join(d, n)) for n in names)
    rows = [(n[:-3],) + read_memory(os.path.join(d, n)) for n in names]
    words = sorted({w for _, desc, _ in rows[:200] for w in re.findall(r"[a-z]+", desc)})
    rng = random.Random(20261215)
    queries = ["harbor", "harbor launch plan"] + [
        " ".join(rng.sample(words, rng.randint(1, 4))) for _ in range(18)]

    out = {"count": count, "bytes": files_bytes}
    svc = Service(binary, d, work)
    try:
        out["health"] = svc.healthy_after
        while True:
            status, _ = svc.get("/memories/search?match=words&limit=10&q=harbor")
            if status == 200:
                break
        out["first"] = time.monotonic() - svc.started
        # Let the background load finish before timing steady state.
        time.sleep(1)
        ranked(svc, "warm")
        times = []
        for _ in range(5):
            for q in queries:
                t = time.perf_counter()
                ranked(svc, q)
                times.append(time.perf_counter() - t)
        out["ranked"] = (pct(times, 50), pct(times, 95))
        times = []
        for i in range(50):
            t = time.perf_counter()
            status, _ = svc.get(f"/memories?limit=50&offset={i * 50}&fields=summary")
            times.append(time.perf_counter() - t)
        out["window"] = (pct(times, 50), pct(times, 95))
        out["get"] = get_beside_nginx(svc, d, names[len(names) // 2], work)
        found = []
        for i in range(5):
            word = f"handwritten{i}zq"
            t = time.perf_counter()
            with open(os.path.join(d, f"hand-{i}.md"), "w") as f:
                f.write(f"---\ndescription: by hand\n---\n\nA note with {word} in it.\n")
            while ranked(svc, word) != [f"hand-{i}"]:
                if time.perf_counter() - t > 30:
                    break
            found.append(time.perf_counter() - t)
        out["hand"] = statistics.median(found)
        out["hwm"] = svc.hwm()
    finally:
        svc.stop()

    db = sqlite3.connect(":memory:")
    fts_tables(db, rows)
    times = []
    for _ in range(5):
        for q in queries:
            t = time.perf_counter()
            fts_search(db, "porter", q)
            times.append(time.perf_counter() - t)
    out["fts"] = (pct(times, 50), pct(times, 95))
    shutil.rmtree(d, ignore_errors=True)
    return out


def main(argv):
    binary = argv[1]
    counts = [int(c) for c in argv[2:]] or [10000]
    work = tempfile.mkdtemp(prefix="tolmere-search-bench-")
    os.chmod(work, 0o755)  # nginx workers run as nobody
    lines = ["| Row | Service | FTS5 porter | FTS5 unicode61 | Note |", "|---|---|---|---|---|"]
    try:
        log("quality: Cranfield")
        q, nq, nd = quality(binary, work)
        for k, label in enumerate(("nDCG@10", "MAP@10", "R@10")):
            lines.append(f"| Cranfield ({nd} docs, {nq} judged queries) {label} | "
                         f"{q['service'][k]:.3f} | {q['porter'][k]:.3f} | {q['plain'][k]:.3f} | "
                         f"{q['service'][k] / q['porter'][k]:.2f}x porter |")
        for count in counts:
            log(f"latency: {count} memories")
            r = latency(binary, work, count)
            ms = lambda s: f"{s * 1000:.2f} ms"
            lines += [
                f"| {count:,}: ranked search p50 / p95 (HTTP, limit=10) | "
                f"{ms(r['ranked'][0])} / {ms(r['ranked'][1])} | "
                f"{ms(r['fts'][0])} / {ms(r['fts'][1])} (in-process) | | "
                f"{r['ranked'][0] / r['fts'][0]:.2f}x FTS5 p50 |",
                f"| {count:,}: window of 50 summaries p50 / p95 | "
                f"{ms(r['window'][0])} / {ms(r['window'][1])} | | | |",
            ]
            if r["get"]:
                ours, theirs = r["get"]
                lines.append(f"| {count:,}: GET of a memory, 64 connections (nginx: the same file) | "
                             f"{ours:,.0f} req/s | nginx {theirs:,.0f} req/s | | "
                             f"{ours / theirs:.2f}x nginx |")
            lines += [
                f"| {count:,}: file written by hand until ranked search finds it (median of 5) | "
                f"{ms(r['hand'])} | | | |",
                f"| {count:,}: start-up until /health; until the first ranked reply | "
                f"{ms(r['health'])}; {ms(r['first'])} | | | |",
                f"| {count:,}: peak RSS vs the files' bytes | {r['hwm'] / 2 ** 20:.1f} MB | | | "
                f"files {r['bytes'] / 2 ** 20:.1f} MB: {r['hwm'] / r['bytes']:.2f}x; "
                f"≤ 2x files + 60 MB: {'met' if r['hwm'] <= 2 * r['bytes'] + 60 * 2 ** 20 else 'MISSED'} |",
            ]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(BENCH, "search_results.md"), "w") as f:
        f.write("# Ranked search beside SQLite FTS5\n\n" + time.strftime("%Y-%m-%d %H:%M UTC\n\n",
                                                                        time.gmtime()) + text + "\n")


if __name__ == "__main__":
    main(sys.argv)
