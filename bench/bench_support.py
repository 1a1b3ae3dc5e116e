"""What the benchmark scripts share: ports, the processes they start, the
nginx configurations, the WebSocket tool, wrk's output and the memory figures
of /proc."""

import json
import os
import re
import resource
import signal
import socket
import subprocess
import time

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SMALL_BODY = json.dumps({"patient": {"id": 7, "name": "Example Patient", "visits": 12,
                                     "balance": "0.00", "notes": "x" * 90}}).encode()
LARGE_BODY = bytes(range(256)) * 256  # 64 KiB
# The upstream's listen queue: room for the burst of connections a proxy opens
# when thousands of clients start at once.
UPSTREAM_BACKLOG = 4096


def install_bench_packages():
    """The benchmarks' own Debian packages (nginx, wrk, ...), installed when
    missing; the README's commands leave them out."""
    result = subprocess.run([os.path.join(REPO, "tools", "install-deps"), "bench"])
    if result.returncode != 0:
        raise SystemExit("bench: installing the benchmarks' packages failed (tools/install-deps bench)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, limit=10):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing answers on port {port}")


def pinned(cpus, argv):
    return (["taskset", "-c", cpus] if cpus else []) + argv


def file_limit(soft=None):
    """For preexec_fn: the child's soft limit on open files, its hard limit
    when none is given; thousands of connections need more than the usual
    1,024."""
    def apply():
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard if soft is None else soft, hard))
    return apply


class Processes:
    def __init__(self):
        self.started = []

    def start(self, argv, soft_file_limit=None, **kwargs):
        process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   preexec_fn=file_limit(soft_file_limit), **kwargs)
        self.started.append(process)
        return process

    def stop_all(self):
        for process in reversed(self.started):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.started = []


def nginx_config(folder, name, workers, body):
    prefix = os.path.join(folder, name)
    os.makedirs(prefix, exist_ok=True)
    path = os.path.join(prefix, "nginx.conf")
    with open(path, "w") as config:
        config.write(f"""
user root;
daemon off;
worker_processes {workers};
pid {prefix}/nginx.pid;
error_log {prefix}/error.log error;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  keepalive_requests 100000000;
  {body}
}}
""")
    return path


def upstream_config(folder, workers, port):
    """An nginx serving "/small.json" (~200 bytes) and "/64k.bin"."""
    root = os.path.join(folder, "files")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "small.json"), "wb") as small:
        small.write(SMALL_BODY)
    with open(os.path.join(root, "64k.bin"), "wb") as large:
        large.write(LARGE_BODY)
    return nginx_config(folder, "upstream", workers, f"""
  sendfile off;
  server {{ listen 127.0.0.1:{port} backlog={UPSTREAM_BACKLOG}; root {root}; }}""")


def build_ws_tool(folder):
    """Compiles bench/ws_echo.cpp into the folder and gives its path."""
    tool = os.path.join(folder, "ws_echo")
    subprocess.run(["g++", "-O2", "-std=c++20", "-pthread",
                    os.path.join(REPO, "bench", "ws_echo.cpp"), "-o", tool], check=True)
    return tool


def parse_ws_client(output):
    """The ws_echo client's line: rate, p50 and p99 in ms, messages, failed
    connections."""
    rate, p50, p99, messages, failed = output.split()
    return {"rate": float(rate), "p50": int(p50) / 1000, "p99": int(p99) / 1000,
            "messages": int(messages), "failed": int(failed)}


def process_tree(pid):
    """The process and its children (nginx's workers)."""
    pids = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as children:
            pids += [int(child) for child in children.read().split()]
    except OSError:
        pass
    return pids


def reset_peak(pid):
    for each in process_tree(pid):
        try:
            with open(f"/proc/{each}/clear_refs", "w") as refs:
                refs.write("5")
        except OSError:
            pass


def cpu_seconds(pid):
    """The processor time (user and system) that the process and its
    children (nginx's workers) have used so far."""
    ticks = 0
    for each in process_tree(pid):
        try:
            with open(f"/proc/{each}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return ticks / os.sysconf("SC_CLK_TCK")


def memory_mib(pid, field="VmHWM"):
    """A memory figure of the serving processes (nginx: its workers): the peak
    resident memory by default, "VmRSS" for the current one."""
    tree = process_tree(pid)
    serving = tree[1:] or tree
    total = 0
    for each in serving:
        try:
            with open(f"/proc/{each}/status") as status:
                for line in status:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


MS_PER_UNIT = {"us": 0.001, "ms": 1, "s": 1000}


def parse_wrk(output):
    """Rate, p50, p99 and the slowest in ms, requests, failed requests (socket
    errors and answers other than 2xx or 3xx) and their text."""
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", output).group(1))
    requests = int(re.search(r"(\d+) requests in", output).group(1))
    latency = {}
    for percent, value, unit in re.findall(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)\s*$", output,
                                           re.M):
        latency[percent] = float(value) * MS_PER_UNIT[unit]
    # "Latency  <average> <deviation> <max> ..."
    slowest, unit = re.search(r"^\s+Latency\s+\S+\s+\S+\s+([\d.]+)(us|ms|s)\s", output,
                              re.M).groups()
    errors = re.findall(r"Non-2xx or 3xx responses: \d+|Socket errors: .*", output)
    counts = re.findall(r"Non-2xx or 3xx responses: (\d+)|(?:connect|read|write|timeout) (\d+)",
                        "\n".join(errors))
    failed = sum(int(answers or sockets) for answers, sockets in counts)
    return {"rate": rate, "p50": latency["50"], "p99": latency["99"],
            "max": float(slowest) * MS_PER_UNIT[unit], "requests": requests,
            "failed": failed, "errors": "; ".join(errors)}
