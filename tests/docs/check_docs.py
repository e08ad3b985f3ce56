#!/usr/bin/env python3
"""Checks the README and the pages under docs/ as a reader would use them.

    check_docs.py links SOURCE_DIR
        Every relative link of README.md and docs/*.md names a file that
        exists (and, for a #anchor into a Markdown page, a heading of that
        page), and every page under docs/ is linked from README.md.

    check_docs.py snippets SOURCE_DIR BUILD_DIR
        Runs the code blocks that a page marks with an HTML comment on the
        line before them, in a scratch folder per page where build/ is the
        build tree and examples/, clients/ and libs/ are the source's, with a
        private channel directory:
          <!-- snippet file=NAME -->   the block is written to NAME
          <!-- snippet run -->         the shell block runs (bash -e)
          <!-- snippet run host -->    the same, with veska-host running on
                                       examples/handlers.lua
          <!-- snippet python host --> the Python block runs, with a host
          <!-- snippet receiver -->    the Lua program runs under lua5.3, a
                                       Greet notification is sent to it, and
                                       it must print "hello, Ada" and end
        Each block must end with exit status 0 within its time limit.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BLOCK_TIMEOUT = 30  # seconds a block may take
FENCE = re.compile(r"^```")
MARKER = re.compile(r"^<!--\s*snippet\s+(.*?)\s*-->\s*$")
LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)")


def pages(source):
    docs = os.path.join(source, "docs")
    names = sorted(n for n in os.listdir(docs) if n.endswith(".md"))
    return [os.path.join(source, "README.md")] + [os.path.join(docs, n) for n in names]


def without_code(text):
    """The page's lines outside fenced code blocks."""
    lines, inside = [], False
    for line in text.splitlines():
        if FENCE.match(line):
            inside = not inside
            continue
        if not inside:
            lines.append(line)
    return lines


def anchors(path):
    """The anchors GitHub gives the headings of a Markdown page."""
    with open(path, encoding="utf-8") as f:
        lines = without_code(f.read())
    found = set()
    for line in lines:
        m = re.match(r"^#{1,6}\s+(.*)$", line)
        if m:
            slug = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-")
            found.add(slug)
    return found


def check_links(source):
    problems = []
    readme = os.path.join(source, "README.md")
    linked_from_readme = set()
    for page in pages(source):
        with open(page, encoding="utf-8") as f:
            text = "\n".join(without_code(f.read()))
        for target in LINK.findall(text):
            if re.match(r"^[a-z]+:", target):
                continue  # http:, https:, mailto:
            path_part, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(page), path_part)) if path_part else page
            where = os.path.relpath(page, source)
            if not os.path.exists(resolved):
                problems.append(f"{where}: link to {target}: no such file")
                continue
            if page == readme:
                linked_from_readme.add(resolved)
            if anchor and resolved.endswith(".md") and anchor not in anchors(resolved):
                problems.append(f"{where}: link to {target}: no such heading")
    for page in pages(source)[1:]:
        if page not in linked_from_readme:
            problems.append(f"README.md does not link {os.path.relpath(page, source)}")
    return problems


def marked_blocks(page):
    """(marker words, block text, line number) of each marked block."""
    with open(page, encoding="utf-8") as f:
        lines = f.read().splitlines()
    blocks, i = [], 0
    while i < len(lines):
        m = MARKER.match(lines[i])
        if m and i + 1 < len(lines) and FENCE.match(lines[i + 1]):
            start = i + 2
            end = start
            while end < len(lines) and not FENCE.match(lines[end]):
                end += 1
            blocks.append((m.group(1).split(), "\n".join(lines[start:end]) + "\n", i + 1))
            i = end
        i += 1
    return blocks


def stop_group(process):
    """Ends what a block left running: the block's own process group."""
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def run(command, cwd, env):
    """(exit status, or None on time-out; output). The output goes to a
    file, so that a background process the block leaves behind cannot hold
    it open."""
    with tempfile.TemporaryFile("w+") as log:
        process = subprocess.Popen(command, cwd=cwd, env=env, start_new_session=True, text=True,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            status = process.wait(BLOCK_TIMEOUT)
        except subprocess.TimeoutExpired:
            status = None
        finally:
            stop_group(process)
        log.seek(0)
        return status, log.read()


class Host:
    """veska-host on the example handlers, for the blocks that send."""

    def __init__(self, cwd, env):
        self.log = open(os.path.join(cwd, "host-output.txt"), "w+")
        self.process = subprocess.Popen(["build/bin/veska-host", "examples/handlers.lua"], cwd=cwd, env=env,
                                        start_new_session=True, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.process.poll() is None:
            self.log.seek(0)
            if "handlers ready" in self.log.read():
                return
            time.sleep(0.05)
        raise RuntimeError("veska-host did not start: " + self.output())

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def close(self):
        stop_group(self.process)
        self.log.close()


def run_block(words, text, cwd, env):
    """None when the block passed, else what went wrong."""
    kind = words[0]
    if kind.startswith("file="):
        with open(os.path.join(cwd, kind[len("file="):]), "w", encoding="utf-8") as f:
            f.write(text)
        return None
    if kind == "receiver":
        return run_receiver(text, cwd, env)
    interpreters = {"run": ["bash", "-e", "-o", "pipefail"], "python": [sys.executable]}
    if kind not in interpreters:
        return f"unknown snippet kind {kind!r}"
    script = os.path.join(cwd, "snippet." + ("sh" if kind == "run" else "py"))
    with open(script, "w", encoding="utf-8") as f:
        f.write(text)
    host = Host(cwd, env) if "host" in words[1:] else None
    try:
        status, output = run(interpreters[kind] + [script], cwd, env)
    finally:
        if host is not None:
            host.close()
    if status is None:
        return f"did not end within {BLOCK_TIMEOUT} s:\n{output}"
    if status != 0:
        return f"ended with status {status}:\n{output}"
    return None


def run_receiver(text, cwd, env):
    path = os.path.join(cwd, "receiver.lua")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    receiver = subprocess.Popen(["lua5.3", path], cwd=cwd, env=env, start_new_session=True, text=True,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        send_status, send_output = run(["build/bin/kesp-send", "--wait", "10", "--handler", "Greet",
                                        "--body", '{"name": "Ada"}'], cwd, env)
        try:
            output, _ = receiver.communicate(timeout=BLOCK_TIMEOUT)
        except subprocess.TimeoutExpired:
            stop_group(receiver)
            return "the Lua program did not end after the notification"
        if send_status != 0:
            return f"kesp-send failed ({send_status}): {send_output}"
        if receiver.returncode != 0 or "hello, Ada" not in output:
            return f"the Lua program ended with {receiver.returncode}:\n{output}"
        return None
    finally:
        stop_group(receiver)


def check_snippets(source, build):
    problems, ran = [], 0
    for page in pages(source):
        blocks = marked_blocks(page)
        if not blocks:
            continue
        scratch = tempfile.mkdtemp(prefix="veska-docs-")
        try:
            os.symlink(build, os.path.join(scratch, "build"))
            for name in ("examples", "clients", "libs"):
                os.symlink(os.path.join(source, name), os.path.join(scratch, name))
            channels = os.path.join(scratch, "channels")
            os.mkdir(channels, 0o700)
            env = dict(os.environ, KESP_IPC_DIR=channels, PYTHONPATH=os.path.join(source, "clients", "python"),
                       LUA_CPATH_5_3=os.path.join(build, "lib", "?.so") + ";;", PYTHONDONTWRITEBYTECODE="1")
            for words, text, line in blocks:
                problem = run_block(words, text, scratch, env)
                ran += 1
                if problem:
                    problems.append(f"{os.path.relpath(page, source)}:{line}: {' '.join(words)}: {problem}")
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    print(f"{ran} marked blocks run")
    return problems


def main(argv):
    if len(argv) == 3 and argv[1] == "links":
        problems = check_links(os.path.abspath(argv[2]))
    elif len(argv) == 4 and argv[1] == "snippets":
        problems = check_snippets(os.path.abspath(argv[2]), os.path.abspath(argv[3]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
