#!/usr/bin/env python3
"""Lists the tests of a ctest run that failed a try and then passed on a later one.

ctest runs a failed test again (`--repeat until-pass:N`) and, with `--output-on-failure`, prints
the output of every failed try right under its result line; the log it writes with `--output-log`
holds the same lines. This reads such a log and prints, for each test that failed one or more tries
before it passed, one line per failed try with the first line of its output that tells the failure
(a test's assertion, a sanitizer's report, a script's FAIL), or ctest's own word for the try when
the output has none:

    test: retried in <stage>: <test> — try 1 failed (Timeout) after 300.02 sec: x_test.cpp:745: Failure: Value of: ok()

or, when no test needed a second try, `test: no test needed a retry in <stage>`. Tests that failed
every try are not listed: ctest's summary names them, and they fail the stage.

  scripts/lib/ctest_retries.py STAGE LOG
Exit status 2 when the log cannot be read.
"""
import re
import sys

# "1/1886 Test #12: name .....   Passed    0.05 sec", the count left out on a repeated try.
RESULT = re.compile(r"^\s*(?:\d+/\d+\s+)?Test\s+#(\d+): (\S+) \.*\s*(.*?)\s+([0-9.]+ sec)\s*$")
# Lines of ctest's own that end a failed try's output.
CTEST_LINE = re.compile(r"^\s*(?:Start\s+\d+: |(?:\d+/\d+\s+)?Test\s+#\d+: |\d+% tests passed|Total Test time)")
# The first line of these in a failed try's output tells its failure.
FAILURE = re.compile(
    r": Failure$"  # gtest's assertion, followed by what failed
    r"|^==\d+==ERROR: |^SUMMARY: \w+Sanitizer|WARNING: ThreadSanitizer|: runtime error: "
    r"|^FAIL\b|^tovi-test: |Assertion .* failed|^terminate called|\bFatal\b|^wine: Unhandled"
)


def failure_line(lines):
    """The line of `lines` that tells the failure (a gtest failure joined with the next line)."""
    for i, line in enumerate(lines):
        if FAILURE.search(line):
            line = line.strip()
            if line.endswith(": Failure"):
                rest = next((x.strip() for x in lines[i + 1:] if x.strip()), "")
                if rest:
                    line += ": " + rest
            return line
    return None


def tries_of(text):
    """[(number, name, [(passed, status, time, output lines)])] in the order the tests first ended."""
    tests = {}
    order = []
    current = None  # the output lines of the failed try being read
    for raw in text.splitlines():
        m = RESULT.match(raw)
        if m:
            number, name, status, secs = m.groups()
            status = status.strip()
            if number not in tests:
                tests[number] = (name, [])
                order.append(number)
            passed = status == "Passed"
            output = []
            if status.startswith("***"):
                status = status[3:]
            tests[number][1].append((passed, status, secs, output))
            current = None if passed else output
            continue
        if CTEST_LINE.match(raw):
            current = None
            continue
        if current is not None:
            current.append(raw)
    return [(n, tests[n][0], tests[n][1]) for n in order]


def retried(text, stage):
    out = []
    for _, name, tries in tries_of(text):
        if len(tries) < 2 or not tries[-1][0]:
            continue
        for i, (passed, status, secs, output) in enumerate(tries[:-1], start=1):
            if passed:
                continue
            how = "" if status == "Failed" else f" ({status})"
            why = failure_line(output) or "its output names no failure"
            out.append(f"test: retried in {stage}: {name} — try {i} failed{how} after {secs}: {why}")
    return out


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-2].strip(), file=sys.stderr)
        return 2
    stage, log = argv[1], argv[2]
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as e:
        print(f"test: the test log of {stage} cannot be read: {e}", file=sys.stderr)
        return 2
    lines = retried(text, stage)
    print("\n".join(lines) if lines else f"test: no test needed a retry in {stage}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
