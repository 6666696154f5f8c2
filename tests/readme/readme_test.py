#!/usr/bin/env python3
"""Follows the README's "Running" section as a new user would: every command
of its shell blocks is run as written, in a fresh directory that holds only
the bundled capture, the tools and the built programs, and must succeed.

Commands that need what a test machine has not got (capture devices,
privileges, a terminal to stop with Ctrl-C) are listed in SKIPPED with the
reason; a command that is neither run nor listed fails the test, so a README
edit cannot leave an example unchecked.

  readme_test.py SOURCE_DIR BUILD_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# (pattern, reason): a line of a block that matches is not run.
SKIPPED = [
    (r"^sudo ", "live capture on a named device"),
    (r"-pcap-helper ", "the capture helper with file capabilities"),
    (r"--top\b", "runs until Ctrl-C"),
    (r"^tcpdump -i any", "live capture until Ctrl-C"),
]

# Output each run command must show, so that a command that runs but does
# nothing useful is caught too.
EXPECTED = [
    (r"-dump-file data/sample.pcap", r"exiting main"),
    (r"^build/qz-mongo-events data/sample.pcap", r'"verb":"find"'),
    (r"--readable data/sample.pcap", r"no reply"),
    (r"--report --chart", r"families"),
    (r"--report data/sample.pcap", r"#1 +query [0-9a-f]{16}"),
    (r"-r data/sample.pcap host", r'"origin":"127\.0\.0\.1:'),
    (r"--binding 127.0.0.1:27017 --text", r'"text":'),
]


def section(readme, title):
    """The text of the section `title` up to the next heading of its level."""
    start = readme.index(title + "\n")
    level = title.split(" ")[0]
    rest = readme[start + len(title) + 1:]
    m = re.search(r"^" + level + r" ", rest, re.M)
    return rest[:m.start()] if m else rest


def blocks(text):
    """The sh blocks of `text`, each as a list of commands (continuation
    lines joined)."""
    out = []
    for body in re.findall(r"```sh\n(.*?)```", text, re.S):
        cmds, cur = [], ""
        for line in body.splitlines():
            if line.rstrip().endswith("\\"):
                cur += line.rstrip()[:-1] + " "
                continue
            cur += line
            if cur.strip():
                cmds.append(cur.strip())
            cur = ""
        out.append(cmds)
    return out


def main():
    source, build = sys.argv[1], sys.argv[2]
    readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    work = tempfile.mkdtemp(prefix="qz-readme-")
    failures = []
    try:
        # A fresh directory: the capture and tools as cloned, the programs as
        # built. "build" is where the README says the programs are.
        shutil.copytree(os.path.join(source, "data"), os.path.join(work, "data"))
        os.symlink(os.path.join(source, "tools"), os.path.join(work, "tools"))
        os.symlink(build, os.path.join(work, "build"))
        ran = 0
        for cmds in blocks(section(readme, "## Running")):
            script = []
            for c in cmds:
                shown = re.sub(r"\s+#.*$", "", c)
                reason = next((r for p, r in SKIPPED if re.search(p, shown)), None)
                if reason:
                    print(f"skipped ({reason}): {c}")
                    continue
                script.append(shown)
            if not script:
                continue
            # A block that starts something in the background is one shell
            # session ("&" and "kill %1" work as typed); else every command
            # runs, and is checked, on its own.
            sessions = [script] if any(c.endswith("&") for c in script) else [[c] for c in script]
            for session in sessions:
                text = "set -e\n" + "\n".join(session) + "\n"
                print("$ " + "\n$ ".join(session), flush=True)
                # The unix socket of an example may be left from an
                # interrupted run; a user's /tmp would not hold it.
                for p in re.findall(r"--unix (\S+)", text):
                    try:
                        os.unlink(p)
                    except FileNotFoundError:
                        pass
                r = subprocess.run(["bash", "-c", text], cwd=work, capture_output=True, text=True, timeout=300)
                ran += len(session)
                output = r.stdout + r.stderr
                if r.returncode != 0:
                    failures.append(f"exit status {r.returncode}:\n{text}--- output:\n{output[-4000:]}")
                    continue
                for line in session:
                    for pattern, want in EXPECTED:
                        if re.search(pattern, line) and not re.search(want, output, re.M):
                            failures.append(f"no /{want}/ in the output of: {line}\n--- output:\n{output[-4000:]}")
        if ran < 8:
            failures.append(f"only {ran} commands found in the README's Running section")
        print(f"{ran} commands run")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL: " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
