"""Peers and load shared by scripts/bench and bench/search.py: nginx serving
files beside the service, and one bounded wrk run. Everything listens on and
talks to 127.0.0.1 only; every process started here is stopped here."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_process(proc):
    """Ends a process this script started: SIGTERM, then SIGKILL after 10 s."""
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Nginx:
    """nginx in the foreground with a private configuration and prefix."""

    def __init__(self, work, files):
        self.prefix = os.path.join(work, "nginx")
        www = os.path.join(self.prefix, "www")
        os.makedirs(www, exist_ok=True)
        os.chmod(self.prefix, 0o755)
        os.chmod(www, 0o755)
        for name, src in files.items():
            shutil.copyfile(src, os.path.join(www, name))
            os.chmod(os.path.join(www, name), 0o644)
        self.port = free_port()
        conf = os.path.join(self.prefix, "nginx.conf")
        temp = os.path.join(self.prefix, "tmp")
        os.makedirs(temp, exist_ok=True)
        with open(conf, "w") as f:
            f.write(f"""
worker_processes 2;
daemon off;
pid {self.prefix}/nginx.pid;
error_log {self.prefix}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  types {{ application/json json; text/markdown md; }}
  server {{
    listen 127.0.0.1:{self.port};
    root {www};
  }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-p", self.prefix, "-e",
                                      os.path.join(self.prefix, "error.log"), "-c", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.01)
        raise RuntimeError("nginx did not start")

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        stop_process(self.proc)


BENCH_LINE = re.compile(r"BENCH rps=([\d.]+) p50=(\d+) p99=(\d+) requests=(\d+) "
                        r"errors=(\d+) non2xx=(\d+)")


def wrk_once(url, threads, conns, script="get.lua", tag="run", duration=5):
    env = dict(os.environ, BENCH_LUA_DIR=BENCH, BENCH_TAG=tag)
    cmd = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{duration}s", "--timeout", "30s",
           "-s", os.path.join(BENCH, script), url]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=120).stdout
    m = BENCH_LINE.search(out)
    if not m:
        raise RuntimeError("wrk gave no result:\n" + out)
    rps, p50, p99, requests, errors, non2xx = m.groups()
    if int(errors) or int(non2xx):
        print(f"  warning: {errors} socket errors, {non2xx} error replies for {url}",
              file=sys.stderr, flush=True)
    return {"rps": float(rps), "p50": int(p50) / 1000, "p99": int(p99) / 1000,
            "requests": int(requests)}
