#!/usr/bin/env python3
"""Times commands in turns rather than one after the other, so that a change in the machine's
load (other work on a shared machine) falls on all of them alike.

    interleave.py OUT.json ROUNDS WARMUP PREPARE CMD...

Every round runs PREPARE (through bash, untimed) and then one CMD, for each CMD in turn; the order
of the commands rotates from round to round. WARMUP rounds come first and are not kept. OUT.json
takes hyperfine's form (results[i] with command, median, min, max, mean, stddev, times), plus the
one-minute load average at the end of every round ("loads"), so lib.sh reads either alike.
"""
import json
import os
import statistics
import subprocess
import sys
import time


def main():
    out, rounds, warmup, prepare = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    commands = sys.argv[5:]
    times = [[] for _ in commands]
    loads = []
    for round_number in range(warmup + rounds):
        shift = round_number % len(commands)
        for index in list(range(shift, len(commands))) + list(range(shift)):
            subprocess.run(["bash", "-c", prepare], check=True)
            start = time.perf_counter()
            subprocess.run(["bash", "-c", commands[index]], check=True,
                           stdout=subprocess.DEVNULL)
            elapsed = time.perf_counter() - start
            if round_number >= warmup:
                times[index].append(elapsed)
        if round_number >= warmup:
            loads.append(os.getloadavg()[0])
    results = []
    for command, values in zip(commands, times):
        results.append({
            "command": command,
            "median": statistics.median(values),
            "min": min(values),
            "max": max(values),
            "mean": statistics.mean(values),
            "stddev": statistics.stdev(values) if len(values) > 1 else 0.0,
            "times": values,
        })
    with open(out, "w") as f:
        json.dump({"results": results, "loads": loads}, f, indent=1)


if __name__ == "__main__":
    main()
