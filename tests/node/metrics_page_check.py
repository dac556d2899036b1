#!/usr/bin/env python3
"""Checks a metrics page (the file named as the first argument) as Prometheus text.

It must parse with prometheus_client's own parser, and also hold to the stricter form the
daemon writes: every line a HELP, a TYPE or a sample; a family's HELP and TYPE before its
samples; label values that are plain words; each series once; whole, non-negative values.
Prints each sample as `name{label="value",...} value` (labels sorted), one per line, sorted.
Exit status 1 with a reason on standard error when the page does not pass.
"""
import re
import sys

from prometheus_client.parser import text_string_to_metric_families

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
SAMPLE = re.compile(r"^(" + NAME + r")(\{([a-z_]+=\"[a-z_]+\")(,[a-z_]+=\"[a-z_]+\")*\})? (0|[1-9][0-9]*)$")
HELP = re.compile(r"^# HELP (" + NAME + r") \S.*$")
TYPE = re.compile(r"^# TYPE (" + NAME + r") (counter|gauge)$")


def fail(reason):
    print(reason, file=sys.stderr)
    sys.exit(1)


def strict(text):
    if not text.endswith("\n"):
        fail("the page does not end with a line feed")
    helped, typed, series = set(), set(), set()
    for number, line in enumerate(text[:-1].split("\n"), 1):
        if m := HELP.match(line):
            helped.add(m.group(1))
        elif m := TYPE.match(line):
            if m.group(1) not in helped:
                fail(f"line {number}: TYPE before HELP")
            typed.add(m.group(1))
        elif m := SAMPLE.match(line):
            if m.group(1) not in typed:
                fail(f"line {number}: a sample without its TYPE line: {line}")
            key = line.rsplit(" ", 1)[0]
            if key in series:
                fail(f"line {number}: a series twice: {key}")
            series.add(key)
        else:
            fail(f"line {number}: not a HELP, TYPE or sample line: {line!r}")


def main():
    with open(sys.argv[1], encoding="utf-8") as page:
        text = page.read()
    strict(text)
    lines = []
    try:
        for family in text_string_to_metric_families(text):
            for sample in family.samples:
                labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
                lines.append(f"{sample.name}{{{labels}}} {int(sample.value)}")
    except ValueError as error:
        fail(f"prometheus_client does not parse the page: {error}")
    print("\n".join(sorted(lines)))


main()
