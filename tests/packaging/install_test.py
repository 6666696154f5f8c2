#!/usr/bin/python3
"""The installed tree and the Debian package: what lands where, with which
modes, whether systemd accepts the unit, whether the unit, the examples and
the man pages agree with the programs they describe.

  install_test.py BUILD_DIR SOURCE_DIR [unittest arguments]
"""
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

BUILD = SOURCE = ""
UNIT = "lib/systemd/system/qz-mongo-query.service"
HELPER = "libexec/quazel/qz-dump"
AGENT = "bin/qz-mongo-query"

# Relative to the prefix: the file and its mode.
EXPECTED_FILES = [
    (AGENT, 0o755),
    ("bin/qz-mongo-events", 0o755),
    ("bin/qz-aggr-sink", 0o755),
    # Run only by its group: the agent refuses a helper others may run.
    (HELPER, 0o750),
    (UNIT, 0o644),
    ("share/man/man8/qz-mongo-query.8", 0o644),
    ("share/man/man8/qz-dump.8", 0o644),
    ("share/man/man1/qz-mongo-events.1", 0o644),
    ("share/man/man1/qz-aggr-sink.1", 0o644),
    ("share/doc/qz-mongo-query/examples/qz-mongo-query.conf", 0o644),
    ("share/doc/qz-mongo-query/examples/qz-mongo-query.env", 0o644),
]

MAN_PAGES = {
    # page: (sections it must have, program whose --help options it must name)
    "man8/qz-mongo-query.8": (["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "SEE ALSO"], None),
    "man8/qz-dump.8": (["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "SEE ALSO"], HELPER),
    "man1/qz-mongo-events.1": (["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "SEE ALSO"],
                               "bin/qz-mongo-events"),
    "man1/qz-aggr-sink.1": (["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "SEE ALSO"],
                            "bin/qz-aggr-sink"),
}


def clean_env():
    """The environment without the caller's agent options (QZ_*)."""
    return {k: v for k, v in os.environ.items() if not k.startswith("QZ_")}


def run(cmd, **kw):
    kw.setdefault("timeout", 120)
    kw.setdefault("env", clean_env())
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def unit_entries(text):
    """Unit file lines as (section, key, value), in order."""
    out, section = [], ""
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        out.append((section, key.strip(), value.strip()))
    return out


def unit_value(entries, key, section="Service"):
    values = [v for s, k, v in entries if s == section and k == key]
    return " ".join(values)


def agent_exit_statuses():
    """The start-up exit constants the agent defines, name to status."""
    with open(os.path.join(SOURCE, "src/agent/startup.h")) as f:
        return {m[0]: int(m[1]) for m in re.findall(r"constexpr int (kExit\w+) = (\d+);", f.read())}


def agent_option_names(agent):
    """Every option the agent registers, hidden ones included."""
    r = run([agent, "-help-secret"])
    names = set(re.findall(r"^  -([a-z0-9-]+)\s+\"", r.stdout + r.stderr, re.M))
    assert "host-id" in names, r.stdout + r.stderr
    return names


def read_env_file(path):
    """KEY=VALUE lines of a systemd EnvironmentFile, comments left out."""
    env = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                k, _, v = line.partition("=")
                env[k] = v
    return env


def drop_privileges():
    """A command prefix that runs without capture privileges, or None."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if not setpriv:
        return None
    return [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--inh-caps=-all", "--bounding-set=-all"]


def verify_unit(test, unit_path, man_dir):
    """systemd-analyze verify, its Documentation= man page looked up in man_dir.
    Warnings (an unknown key, a value it ignores) fail as errors do."""
    tool = shutil.which("systemd-analyze")
    if not tool:
        test.skipTest("systemd-analyze is not installed")
    env = dict(clean_env(), MANPATH=man_dir, SYSTEMD_LOG_COLOR="0")
    r = run([tool, "verify", unit_path], env=env)
    test.assertEqual(r.returncode, 0, r.stderr)
    test.assertEqual(r.stderr.strip(), "", "systemd-analyze warned")


class InstallTree(unittest.TestCase):
    """cmake --install into a temporary prefix."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qz-install-")
        # The unprivileged runs below must reach the installed programs.
        os.chmod(cls.tmp, 0o755)
        cls.prefix = os.path.join(cls.tmp, "usr")
        r = run(["cmake", "--install", BUILD, "--prefix", cls.prefix])
        if r.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + r.stdout + r.stderr)
        with open(os.path.join(cls.prefix, UNIT)) as f:
            cls.unit = unit_entries(f.read())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.prefix, rel)

    def test_files_and_modes(self):
        for rel, mode in EXPECTED_FILES:
            with self.subTest(rel):
                st = os.stat(self.path(rel))
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assertEqual(oct(stat.S_IMODE(st.st_mode)), oct(mode))

    def test_unit_passes_systemd_analyze_verify(self):
        verify_unit(self, self.path(UNIT), self.path("share/man"))

    def test_unit_starts_the_installed_agent_with_directories_it_creates(self):
        argv = shlex.split(unit_value(self.unit, "ExecStart"))
        self.assertEqual(argv[0], self.path(AGENT))
        opts = dict(zip(argv[1::2], argv[2::2]))
        # Each directory option names a directory systemd makes for the unit.
        self.assertEqual(opts.get("-log-dir"), "%L/" + unit_value(self.unit, "LogsDirectory"))
        self.assertIn(opts.get("-lock-dir"), ["%t/" + d for d in unit_value(self.unit, "RuntimeDirectory").split()])
        self.assertIn("-run-dir", opts)
        # The agent takes the command line as written (specifiers expanded).
        root = os.path.join(self.tmp, "specifiers")
        expanded = [a.replace("%L", root + "/log").replace("%t", root + "/run") for a in argv]
        r = run(expanded + ["-help"])
        self.assertEqual(r.returncode, 0, r.stderr)
        for opt, value in opts.items():
            shown = value.replace("%L", root + "/log").replace("%t", root + "/run")
            self.assertRegex(r.stdout, r"(?m)^  %s\s+\"%s\"$" % (re.escape(opt), re.escape(shown)))
        # The token comes from the environment file, never the command line.
        self.assertNotIn("-api-token", argv)
        self.assertTrue(unit_value(self.unit, "EnvironmentFile"))

    def test_unit_runs_unprivileged_with_capture_capabilities(self):
        self.assertEqual(unit_value(self.unit, "DynamicUser"), "yes")
        self.assertEqual(unit_value(self.unit, "User"), "")
        caps = {"CAP_NET_RAW", "CAP_NET_ADMIN"}
        self.assertEqual(set(unit_value(self.unit, "AmbientCapabilities").split()), caps)
        self.assertEqual(set(unit_value(self.unit, "CapabilityBoundingSet").split()), caps)

    def test_unit_restarts_unless_a_restart_cannot_help(self):
        self.assertEqual(unit_value(self.unit, "Restart"), "always")
        prevented = {int(s) for s in unit_value(self.unit, "RestartPreventExitStatus").split()}
        statuses = agent_exit_statuses()
        # Capture ending (0) and a crash (125) must bring the agent back.
        self.assertFalse(prevented & {0, 125}, prevented)
        # Only statuses the agent defines for start-up refusals.
        self.assertLessEqual(prevented, set(statuses.values()))
        self.assertIn(statuses["kExitNoApiToken"], prevented)
        self.assertIn(statuses["kExitCannotCapture"], prevented)

    def test_example_environment_and_configuration_are_accepted(self):
        examples = self.path("share/doc/qz-mongo-query/examples")
        env_vars = read_env_file(os.path.join(examples, "qz-mongo-query.env"))
        token = env_vars["QZ_API_TOKEN"]
        self.assertTrue(token)
        env = clean_env()
        env.update(env_vars)
        r = run([self.path(AGENT), "-config-file", os.path.join(examples, "qz-mongo-query.conf"), "-help"], env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout + r.stderr
        self.assertRegex(out, r'(?m)^  -host-id\s+"%s"$' % re.escape(env_vars["QZ_HOST_ID"]))
        # The environment wins over the configuration file...
        self.assertRegex(out, r'(?m)^  -binding\s+"%s"$' % re.escape(env_vars["QZ_BINDING"]))
        # ... which is read: a setting only it makes shows.
        self.assertRegex(out, r'(?m)^  -capture-device\s+"eth0"$')
        self.assertRegex(out, r'(?m)^  -api-token\s+"<sensitive>"$')
        self.assertNotIn(token, out)

    def test_installed_helper_meets_the_agents_rule(self):
        prefix_cmd = drop_privileges()
        if prefix_cmd is None:
            self.skipTest("running as root without setpriv: cannot run the agent unprivileged")
        helper = self.path(HELPER)
        loose = os.path.join(self.tmp, "qz-dump-loose")
        shutil.copy2(helper, loose)
        os.chmod(loose, 0o755)
        cases = [
            # (helper, exit status): 3 is "no API token", the step after the
            # helper was accepted; 9 is the helper refused.
            (helper, agent_exit_statuses()["kExitNoApiToken"]),
            (loose, agent_exit_statuses()["kExitCannotCapture"]),
        ]
        for path, status in cases:
            with self.subTest(path):
                r = run(prefix_cmd + [self.path(AGENT), "-host-id", "1", "-binding", "127.0.0.1:27017",
                                      "-log-type", "stderr", "-pcap-helper", path])
                self.assertEqual(r.returncode, status, r.stderr)

    def test_helper_takes_the_packages_file_capabilities(self):
        setcap, getcap = shutil.which("setcap"), shutil.which("getcap")
        if not setcap or not getcap or os.geteuid() != 0:
            self.skipTest("setcap/getcap missing or not root")
        with open(os.path.join(BUILD, "packaging/debian/postinst")) as f:
            caps = re.search(r'setcap (\S+) "\$helper"', f.read()).group(1)
        copy = os.path.join(self.tmp, "qz-dump-caps")
        shutil.copy2(self.path(HELPER), copy)
        r = run([setcap, caps, copy])
        if r.returncode != 0:
            self.skipTest("this file system takes no file capabilities: " + r.stderr.strip())
        shown = run([getcap, copy]).stdout
        self.assertRegex(shown, r"cap_net_admin,cap_net_raw[=+]ep")

    def test_man_pages_render_and_match_the_programs(self):
        groff = shutil.which("groff")
        agent_options = agent_option_names(self.path(AGENT))
        for page, (sections, program) in MAN_PAGES.items():
            with self.subTest(page):
                path = self.path("share/man/" + page)
                with open(path) as f:
                    text = f.read()
                headings = [h.strip('"') for h in re.findall(r"^\.SH (.+)$", text, re.M)]
                for s in sections:
                    self.assertIn(s, headings)
                if groff:
                    r = run([groff, "-man", "-Tutf8", "-ww", "-z", path])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stderr, "", "groff warned")
                plain = text.replace("\\-", "-")
                if program:
                    # Every option the program lists is described.
                    h = run([self.path(program), "--help"])
                    listed = set(re.findall(r"(?m)^\s+(--?[a-z][a-z-]*)", h.stdout + h.stderr))
                    self.assertTrue(listed, h.stdout + h.stderr)
                    for opt in sorted(listed):
                        self.assertRegex(plain, r"\.(?:B|BI|BR|IR|RB)\s+\[?%s\b" % re.escape(opt),
                                         "%s is not in %s" % (opt, page))
                else:
                    # Every option the page describes exists.
                    for opt in re.findall(r"^\.(?:B|BI)\s+-([a-z][a-z0-9-]*)", plain, re.M):
                        self.assertIn(opt, agent_options, page)


class DebianPackage(unittest.TestCase):
    """cpack -G DEB from the same rules."""

    @classmethod
    def setUpClass(cls):
        for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
            if not shutil.which(tool):
                raise unittest.SkipTest(tool + " is not installed")
        cls.tmp = tempfile.mkdtemp(prefix="qz-deb-")
        r = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", cls.tmp],
                timeout=600)
        debs = [f for f in os.listdir(cls.tmp) if f.endswith(".deb")]
        if r.returncode != 0 or len(debs) != 1:
            raise AssertionError("cpack failed:\n" + r.stdout + r.stderr)
        cls.deb = os.path.join(cls.tmp, debs[0])
        cls.root = os.path.join(cls.tmp, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_lists_the_installed_files_under_usr(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout
        modes = {}
        for line in listing.splitlines():
            fields = line.split()
            modes[fields[-1].lstrip(".")] = (fields[0], fields[1])
        for rel, mode in EXPECTED_FILES:
            with self.subTest(rel):
                self.assertIn("/usr/" + rel, modes)
                perm, owner = modes["/usr/" + rel]
                self.assertEqual(perm[1:], stat.filemode(mode)[1:])
                self.assertEqual(owner, "root/root")

    def test_dependencies_come_from_the_libraries(self):
        depends = run(["dpkg-deb", "-f", self.deb, "Depends"]).stdout
        for lib in ("libc6", "libpcap0.8", "libstdc++6"):
            self.assertIn(lib, depends)

    def test_maintainer_script_names_the_packaged_helper(self):
        ctl = os.path.join(self.tmp, "control")
        subprocess.run(["dpkg-deb", "-e", self.deb, ctl], check=True)
        with open(os.path.join(ctl, "postinst")) as f:
            script = f.read()
        helper = re.search(r"^helper=(\S+)$", script, re.M).group(1)
        self.assertEqual(helper, "/usr/" + HELPER)
        self.assertTrue(os.path.isfile(self.root + helper))
        self.assertTrue(os.access(os.path.join(ctl, "postinst"), os.X_OK))
        if shutil.which("sh"):
            for name in ("postinst", "postrm"):
                r = run(["sh", "-n", os.path.join(ctl, name)])
                self.assertEqual(r.returncode, 0, r.stderr)

    def test_packaged_unit_verifies_against_the_packaged_agent(self):
        with open(self.root + "/usr/" + UNIT) as f:
            text = f.read()
        argv = shlex.split(unit_value(unit_entries(text), "ExecStart"))
        self.assertEqual(argv[0], "/usr/" + AGENT)
        # systemd-analyze checks the command exists: point it into the package.
        unit_dir = os.path.join(self.tmp, "unit")
        os.makedirs(unit_dir)
        unit = os.path.join(unit_dir, "qz-mongo-query.service")
        with open(unit, "w") as f:
            f.write(text.replace("=/usr/bin/", "=" + self.root + "/usr/bin/"))
        verify_unit(self, unit, self.root + "/usr/share/man")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    BUILD, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
