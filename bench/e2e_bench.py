#!/usr/bin/python3
"""Figures of the whole program on a 3840x2160 Xvfb screen against the fake services:
  - latency from the key event to the fake model holding the whole request (median over presses);
  - resident memory idle after the login, its peak (VmHWM) over the whole run of presses, and
    what stays resident a second after the last press;
  - time from the start of the QR request to the last QR line on the console (an upper bound of
    the time from the QR reply to the last line).
  - the processor time kestova spent per press (user and system, all its threads), steadier than
    the latency on a shared machine, and the load average of the machine before the run.
Needs build/linux/app/e2e/kestova (the linux preset's kestova-e2e, which takes the fake's address
from the environment) and the fakes of build/linux. Usage: bench/e2e_bench.py [PRESSES]   (default 12)
KESTOVA=path runs another kestova for the fake's port (an older commit's, say), for side-by-side runs.
"""
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from e2e_lib import API_KEY, E2E_BIN, ILINK_PORT, Console, Stack, read_jsonl, wait_until  # noqa: E402

KESTOVA = os.environ.get("KESTOVA") or E2E_BIN


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_ms(pid):
    """User and system time of the process and all its threads so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def main():
    presses = int(sys.argv[1]) if len(sys.argv) > 1 else 12
    load = os.getloadavg()[0]
    stack = Stack()
    try:
        env = stack.start_xvfb()
        model_rec = os.path.join(stack.dir, "model.rec")
        stack.start_fake("fake_ilink", ["--record", os.path.join(stack.dir, "ilink.rec"), "--port", str(ILINK_PORT)])
        model_port = stack.start_fake("fake_model", ["--record", model_rec])
        env.update(VLM_BASE_URL=f"http://127.0.0.1:{model_port}/v1", VLM_API_KEY=API_KEY, DO_NOT_TRACK="1")
        proc = stack.spawn([KESTOVA], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        console = Console(proc)
        console.wait_for("辅助功能（全局热键需要）")
        with console.cv:
            lines, times = list(console.lines), list(console.times)
        first = next(i for i, line in enumerate(lines) if "正在获取微信登录二维码" in line)
        head = next(i for i, line in enumerate(lines) if "请用微信扫描下方二维码" in line)
        last_qr = head
        while last_qr + 1 < len(lines) and lines[last_qr + 1].split("] ", 1)[-1].startswith("  "):
            last_qr += 1
        qr_ms = (times[last_qr] - times[first]) * 1000

        time.sleep(1.0)
        idle_kb = status_kb(proc.pid, "VmRSS")
        cpu_before = cpu_ms(proc.pid)
        latencies = []
        for n in range(presses):
            t0 = time.time()
            subprocess.run(["xdotool", "key", "alt+q"], env=env, check=True)
            reqs = wait_until(lambda: len(read_jsonl(model_rec)) > n and read_jsonl(model_rec), "a model request")
            latencies.append((reqs[n]["received_at"] - t0) * 1000)
            console.wait_for("[完成] 已发送至微信", n + 1)
            time.sleep(0.7)
        peak_kb = status_kb(proc.pid, "VmHWM")
        cpu_per_press = (cpu_ms(proc.pid) - cpu_before) / presses
        time.sleep(0.3)
        after_kb = status_kb(proc.pid, "VmRSS")
        print(json.dumps({
            "presses": presses,
            "latency_median_ms": round(statistics.median(latencies), 1),
            "latency_min_ms": round(min(latencies), 1),
            "latency_max_ms": round(max(latencies), 1),
            "idle_rss_mb": round(idle_kb / 1024, 1),
            "peak_rss_mb": round(peak_kb / 1024, 1),
            "rss_after_presses_mb": round(after_kb / 1024, 1),
            "qr_request_to_last_qr_line_ms": round(qr_ms, 1),
            "cpu_ms_per_press": round(cpu_per_press, 1),
            "load_average": round(load, 2),
        }))
    finally:
        stack.close()


if __name__ == "__main__":
    main()
