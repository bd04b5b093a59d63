#!/usr/bin/env python3
"""The include-rule check on a tree of its own: it must pass a tree that keeps
the rule and name each crossing of one that does not."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-includes.py"
RULES = """
<!-- include-rules -->
| layer | folders | may include | portable | third-party headers |
|---|---|---|---|---|
| device | `device` | | yes | |
| backends | `device/linux` | `device` | no | |
| engine | `engine` | `device` | yes | `nlohmann/` |
<!-- /include-rules -->
"""


def run(files):
    with tempfile.TemporaryDirectory() as root:
        base = pathlib.Path(root)
        (base / "docs").mkdir()
        (base / "docs" / "architecture.md").write_text(RULES)
        for name, text in files.items():
            (base / name).parent.mkdir(parents=True, exist_ok=True)
            (base / name).write_text(text)
        subprocess.run(["git", "init", "-q", root], check=True)
        subprocess.run(["git", "-C", root, "add", "-A"], check=True)
        done = subprocess.run([sys.executable, str(CHECK), root], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckIncludesTest(unittest.TestCase):
    def test_a_tree_that_keeps_the_rule_passes(self):
        code, out = run({
            "device/a.h": "#include <vector>\n",
            "device/linux/b.cpp": '#include "device/a.h"\n#include <libudev.h>\n',
            "engine/c.cpp": '#include "device/a.h"\n#include <nlohmann/json.hpp>\n',
            "device/d_posix.cpp": "#include <unistd.h>\n",
        })
        self.assertEqual((code, out), (0, ""))

    def test_each_crossing_is_named(self):
        cases = [
            ({"device/a.h": '#include "engine/c.h"\n', "engine/c.h": ""},
             'device/a.h:1: device may not include engine ("engine/c.h")'),
            ({"engine/c.cpp": '\n#include "device/linux/b.h"\n', "device/linux/b.h": ""},
             'engine/c.cpp:2: engine may not include backends ("device/linux/b.h")'),
            ({"engine/c.cpp": "#include <windows.h>\n"},
             "engine/c.cpp:1: portable engine includes <windows.h>"),
        ]
        for files, expected in cases:
            with self.subTest(expected=expected):
                code, out = run(files)
                self.assertEqual(code, 1)
                self.assertIn(expected, out)


if __name__ == "__main__":
    unittest.main()
