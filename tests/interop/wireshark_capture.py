"""Wireshark's Modbus/TCP dissector, through tshark, reads the server's replies
as any third party on the wire would.

Usage: python3 wireshark_capture.py TSHARK -- NAME COMMAND... [-- NAME COMMAND...]

Each COMMAND is an interop test's command line (with_server.sh: server up,
client, server down); they run one after another while tshark captures TCP
port 502 on loopback. The capture is then read back with tshark and must show:
- no packet tshark finds malformed, and no expert error;
- on every connection, as many replies as requests, each reply carrying the
  transaction id and function code of the request it answers, in order;
- every connection from its SYN on, so none began before the capture did;
- Modbus requests from every client.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

from checks import check, summary

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from client import port_502_lock  # noqa: E402

SERVER_PORT = "502"


def parse_arguments(words):
    """TSHARK, then (name, command) per client, each after a `--`."""
    if len(words) < 4 or words[1] != "--":
        sys.exit("usage: wireshark_capture.py TSHARK -- NAME COMMAND... [-- NAME COMMAND...]")
    clients = []
    for word in words[1:]:
        if word == "--":
            clients.append([])
        else:
            clients[-1].append(word)
    return words[0], [(client[0], client[1:]) for client in clients if len(client) > 1]


def start_capture(tshark, capture, log):
    """tshark writing to `capture`, once it says it captures; None when it does not."""
    process = subprocess.Popen([tshark, "-i", "lo", "-f", f"tcp port {SERVER_PORT}", "-q", "-w", capture],
                               stdout=subprocess.DEVNULL, stderr=log)
    # tshark says so once the interface is open and its filter set: from then
    # on the kernel keeps every packet for it.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and process.poll() is None:
        with open(log.name, encoding="utf-8", errors="replace") as text:
            if "Capturing on" in text.read():
                return process
        time.sleep(0.1)
    process.kill()
    process.wait()
    return None


def stop_capture(process):
    """Stops tshark as Ctrl-C does, so that it writes out what it holds."""
    # What the kernel handed to the capture last is read within a moment.
    time.sleep(1)
    process.send_signal(signal.SIGINT)
    try:
        return process.wait(timeout=30) == 0
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return False


def read_capture(tshark, capture, *arguments):
    """Rows of tab-separated fields, two-pass as Wireshark shows a saved file."""
    done = subprocess.run([tshark, "-r", capture, "-2", *arguments], capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        sys.exit(f"tshark -r failed: {done.stderr}")
    return [line.split("\t") for line in done.stdout.splitlines() if line]


def frames_matching(tshark, capture, display_filter):
    return [row[0] for row in read_capture(tshark, capture, "-Y", display_filter, "-T", "fields", "-e", "frame.number")]


def is_set(flag):
    return flag in ("1", "True")


def connections(tshark, capture):
    """Per TCP stream: start time, whether it starts with a bare SYN, and its
    requests and replies as (transaction id, function code) in wire order."""
    fields = ["frame.time_epoch", "tcp.stream", "tcp.srcport", "tcp.flags.syn", "tcp.flags.ack",
              "mbtcp.trans_id", "modbus.func_code"]
    rows = read_capture(tshark, capture, "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,",
                        *[arg for field in fields for arg in ("-e", field)])
    streams = {}
    for row in rows:
        epoch, stream, source_port, syn, ack, transactions, functions = (row + [""] * len(fields))[:len(fields)]
        if stream not in streams:
            streams[stream] = {"start": float(epoch), "syn_first": is_set(syn) and not is_set(ack),
                               "requests": [], "replies": []}
        if not transactions:
            continue
        # One segment may carry several PDUs (pipelined requests, replies sent together).
        ids = transactions.split(",")
        codes = functions.split(",") if functions else []
        codes += ["none"] * (len(ids) - len(codes))
        streams[stream]["replies" if source_port == SERVER_PORT else "requests"].extend(zip(ids, codes))
    return streams


def main():
    tshark, clients = parse_arguments(sys.argv[1:])
    # Port 502 stays ours from the first client to the last, so that nobody
    # else's traffic on it reaches the capture; each client's with_server.sh
    # takes the lock this process holds.
    with tempfile.TemporaryDirectory() as work, port_502_lock() as lock:
        capture = os.path.join(work, "port502.pcapng")
        with open(os.path.join(work, "tshark.log"), "w+", encoding="utf-8") as log:
            process = start_capture(tshark, capture, log)
            if process is None:
                log.seek(0)
                print(f"FAIL: tshark did not start capturing on lo: {log.read()}")
                return 1
            windows = []
            for name, command in clients:
                began = time.time()
                done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                      timeout=300, pass_fds=(lock,))
                windows.append((name, began, time.time()))
                check(done.returncode == 0, f"{name} passes while captured", done.stdout[-2000:])
            stopped = stop_capture(process)
            log.seek(0)
            check(stopped, "tshark writes out its capture and ends", log.read())

        malformed = frames_matching(tshark, capture, "_ws.malformed")
        check(not malformed, "no packet is malformed", f"frames {' '.join(malformed[:20])}")
        errors = frames_matching(tshark, capture, "_ws.expert.severity == error")
        check(not errors, "no expert error", f"frames {' '.join(errors[:20])}")

        streams = connections(tshark, capture)
        late = [s for s, c in streams.items() if not c["syn_first"]]
        check(not late, "every connection is captured from its SYN on", f"streams {' '.join(late[:20])}")
        unpaired = [f"stream {s}: requests {c['requests'][:8]}, replies {c['replies'][:8]}"
                    for s, c in streams.items() if c["requests"] != c["replies"]]
        answered = sum(len(c["replies"]) for c in streams.values())
        check(not unpaired, f"{answered} replies, each with its request's transaction id and function code, "
              f"in order, on {len(streams)} connections", "; ".join(unpaired[:5]))

        for name, began, ended in windows:
            requests = sum(len(c["requests"]) for c in streams.values() if began <= c["start"] <= ended)
            check(requests > 0, f"{name}: {requests} requests captured")

    return summary("wireshark")


if __name__ == "__main__":
    sys.exit(main())
