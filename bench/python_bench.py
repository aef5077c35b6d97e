"""corvane_dio from Python beside its floors, measured in the same run:

- Device.read_all() on an open connection, against a plain-Python blocking socket client doing
  the same exchange (send the 4 bytes of read byte DIO, receive the 20 of the reply), which is
  what a user would write instead; goal <= 1.1.
- Fleet.read_all() on 256 simulated devices, against the library's Fleet timed in C++; goal
  <= 1.2.
- `import corvane_dio` in a fresh interpreter, beside `import socket`.

Every device is the simulator in this process, on loopback.
"""

import socket
import statistics
import subprocess
import sys
import time

import corvane_dio as dio
import _corvane_dio_bench

READ_BYTE = bytes([4, 0, 1, 0])
REPLY_SIZE = 20
ROUNDS = 5


def per_call(call, repeat):
    """Median seconds of one call over ROUNDS rounds of `repeat` calls."""
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(repeat):
            call()
        times.append((time.perf_counter() - start) / repeat)
    return statistics.median(times)


def plain_socket_read_all(target):
    host, port = target.rsplit(":", 1)
    sock = socket.create_connection((host, int(port)))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def exchange():
        sock.sendall(READ_BYTE)
        got = b""
        while len(got) < REPLY_SIZE:
            piece = sock.recv(4096)
            if not piece:
                raise ConnectionError("closed")
            got += piece

    return sock, exchange


def import_time(module):
    """Median seconds of a fresh interpreter that imports `module`, less one that imports nothing."""
    def run(code):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True)
        return time.perf_counter() - start

    bare = statistics.median(run("pass") for _ in range(7))
    return statistics.median(run(f"import {module}") for _ in range(7)) - bare


def report(rows):
    print(f"\n{'figure':46} {'floor':46} {'ratio':>8} {'goal':>8}")
    for figure, value, floor, floor_value, goal in rows:
        ratio = value / floor_value
        line = f"{figure:46} {floor:46} {ratio:8.2f}"
        if goal:
            line += f"  <= {goal:.3g}, {'met' if ratio <= goal else 'NOT MET'}"
        print(line)


def main():
    rows = []
    with dio.Simulator(devices=1) as rack:
        with rack.device(0) as device:
            device.read_all()  # connected
            library = per_call(device.read_all, 2000)
        sock, exchange = plain_socket_read_all(rack.targets[0])
        with sock:
            exchange()
            plain = per_call(exchange, 2000)
    print(f"Device.read_all, open connection        {library * 1e6:9.1f} us")
    print(f"plain Python socket, same exchange      {plain * 1e6:9.1f} us")
    rows.append(("Device.read_all", library, "plain Python socket client", plain, 1.1))

    with dio.Simulator(devices=256) as rack:
        fleet = dio.Fleet(rack.targets, parallel=256)
        fleet.read_all()
        python_fleet = per_call(fleet.read_all, 20)
        cpp_fleet = statistics.median(
            _corvane_dio_bench.fleet_read_all(rack.targets, 256) for _ in range(ROUNDS * 20))
    print(f"Fleet.read_all, 256 devices             {python_fleet * 1e3:9.2f} ms")
    print(f"C++ Fleet::run read-all, 256 devices    {cpp_fleet * 1e3:9.2f} ms")
    rows.append(("Fleet.read_all, 256 devices", python_fleet, "the C++ Fleet, 256 devices", cpp_fleet,
                 1.2))

    ours = import_time("corvane_dio")
    theirs = import_time("socket")
    print(f"import corvane_dio                      {ours * 1e3:9.2f} ms")
    print(f"import socket                           {theirs * 1e3:9.2f} ms")
    rows.append(("import corvane_dio", ours, "import socket", theirs, 0))
    report(rows)


if __name__ == "__main__":
    main()
