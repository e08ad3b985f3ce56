"""The build scripts' habits, run with stand-ins on PATH for the programs
they call (cmake, dpkg-query, apt-get, sudo), which log their arguments: the
build's job count follows CMAKE_BUILD_PARALLEL_LEVEL, and the install of
missing packages waits for the package manager's lock."""

import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
LIMIT = 60.0

# Each stand-in logs one line: its name and its arguments, tab-separated.
LOGGER = """#!/bin/sh
name="$(basename "$0")"
printf '%s' "$name" >>"$STAND_IN_LOG"
for a in "$@"; do printf '\\t%s' "$a" >>"$STAND_IN_LOG"; done
echo >>"$STAND_IN_LOG"
"""
STAND_INS = {
    "cmake": LOGGER,
    "apt-get": LOGGER,
    "sudo": LOGGER + 'exec "$@"\n',
    # Every package counts as installed, unless STAND_IN_MISSING is set.
    "dpkg-query": LOGGER + '[ -n "${STAND_IN_MISSING:-}" ] || printf "install ok installed"\n',
}


class Scripts(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="veska-scripts-")
        self.bin = os.path.join(self.root, "bin")
        os.mkdir(self.bin)
        for name, text in STAND_INS.items():
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.log = os.path.join(self.root, "log")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_script(self, script, *arguments, **env):
        open(self.log, "w").close()
        environment = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"], STAND_IN_LOG=self.log)
        environment.pop("CMAKE_BUILD_PARALLEL_LEVEL", None)
        environment.update(env)
        done = subprocess.run(["bash", os.path.join(SOURCE, "scripts", script), *arguments], capture_output=True,
                              text=True, timeout=LIMIT, env=environment, stdin=subprocess.DEVNULL)
        with open(self.log) as f:
            calls = [line.rstrip("\n").split("\t") for line in f]
        return done, calls

    def build_jobs(self, calls):
        builds = [call for call in calls if call[:2] == ["cmake", "--build"]]
        self.assertEqual(len(builds), 1, calls)
        return builds[0][builds[0].index("-j") + 1]

    def test_the_build_uses_the_parallel_level_given(self):
        processors = subprocess.run(["nproc"], capture_output=True, text=True, check=True).stdout.strip()
        missing_build = "build-scripts-test-that-is-never-made"  # the stand-in cmake makes nothing
        cases = [
            ("build.sh", {"CMAKE_BUILD_PARALLEL_LEVEL": "3"}, "3"),
            ("build.sh", {}, processors),
            ("demo.sh", {"CMAKE_BUILD_PARALLEL_LEVEL": "3"}, "3"),
            ("demo.sh", {}, processors),
        ]
        for script, env, jobs in cases:
            with self.subTest(script=script, env=env):
                arguments = [missing_build] if script == "build.sh" else []
                done, calls = self.run_script(script, *arguments, VESKA_DEMO_BUILD_DIR=missing_build, **env)
                if script == "build.sh":
                    self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.build_jobs(calls), jobs)

    def test_help_and_usage_errors(self):
        cases = [
            ("build.sh", ["--help"], 0, "stdout", "build.sh DIR [CMAKE_OPTIONS...]"),
            ("build.sh", [], 2, "stderr", "build.sh: give the build folder first"),
            ("demo.sh", ["--help"], 0, "stdout", "CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs"),
            ("demo.sh", ["now"], 2, "stderr", "demo.sh: takes no arguments"),
            ("install-deps.sh", ["--help"], 0, "stdout", "Installs the Debian packages"),
            ("install-deps.sh", ["now"], 2, "stderr", "install-deps.sh: takes no arguments"),
        ]
        for script, arguments, code, stream, text in cases:
            with self.subTest(script=script, arguments=arguments):
                done, calls = self.run_script(script, *arguments)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(text, getattr(done, stream))
                self.assertEqual(calls, [])  # nothing was built or installed

    def test_installing_missing_packages_waits_for_the_package_managers_lock(self):
        done, calls = self.run_script("install-deps.sh", STAND_IN_MISSING="1")
        self.assertEqual(done.returncode, 0, done.stderr)
        apt = [call[call.index("apt-get") + 1:] for call in calls if call[0] == "apt-get"]
        commands = [next((a for a in call if a in ("update", "install")), None) for call in apt]
        self.assertEqual(commands, ["update", "install"], calls)
        for call in apt:
            with self.subTest(call=call):
                self.assertIn("-o", call)
                option = call[call.index("-o") + 1]
                name, _, seconds = option.partition("=")
                self.assertEqual(name, "DPkg::Lock::Timeout")
                self.assertGreaterEqual(int(seconds), 60)


if __name__ == "__main__":
    unittest.main()
