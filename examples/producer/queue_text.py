#!/usr/bin/env python3
"""Queues one text on an estate hosted by `tolv-mgr serve` and waits for the drain's signal.

Python's own sqlite3 module cannot open the estate files (they are SQLCipher 4 databases), so
this producer runs `tolv-queue` (built beside tolv-mgr, found on PATH) through subprocess:
the same job as the README's INSERT statement, the payload handed over on standard input.

Usage: queue_text.py QUEUE_FILE SOURCE_ID TEXT
Prints "SOURCE_ID: SIGNAL" ("done", or "blocked" when the text could not be ingested); exits
0 when the signal is "done", 1 otherwise (tolv-queue's own message is on standard error).
"""
import datetime
import json
import subprocess
import sys


def queue_text(queue_file, source_id, text, stream="encode"):
    """Queues the text and returns its job id."""
    now = datetime.datetime.now(datetime.timezone.utc)
    job = {
        "sourceID": source_id,
        "text": text,
        "capturedAtISO8601": now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}Z",
    }
    queued = subprocess.run(["tolv-queue", queue_file, stream], input=json.dumps(job).encode("utf-8"),
                            stdout=subprocess.PIPE, check=True)
    return queued.stdout.decode().strip()


# tolv-queue --wait exits 3 when the job finished with another signal than "done" ("blocked");
# it still prints the signal.
NOT_DONE = 3


def wait_for(queue_file, job_id, seconds=120):
    """Waits until the drain has finished the job and returns its signal."""
    waited = subprocess.run(["tolv-queue", "--wait", queue_file, job_id, str(seconds)],
                            stdout=subprocess.PIPE, check=False)
    if waited.returncode not in (0, NOT_DONE):
        raise subprocess.CalledProcessError(waited.returncode, waited.args)
    return waited.stdout.decode().strip()


def main(argv):
    if len(argv) != 4:
        print("usage: queue_text.py QUEUE_FILE SOURCE_ID TEXT", file=sys.stderr)
        return 2
    queue_file, source_id, text = argv[1:]
    try:
        signal = wait_for(queue_file, queue_text(queue_file, source_id, text))
    except FileNotFoundError:
        print("queue_text.py: no tolv-queue on PATH (bash scripts/build.sh tolv-queue builds it)", file=sys.stderr)
        return 1
    except subprocess.CalledProcessError:
        return 1
    print(f"{source_id}: {signal}")
    return 0 if signal == "done" else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
