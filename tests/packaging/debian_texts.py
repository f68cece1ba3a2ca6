#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""What the Debian packaging tells a user, against what the packages hold:

- debian/changelog's latest entry and the README's `apt install` line name
  every package of debian/control;
- each package's description names every file its .install and .docs
  files give it (by the file's name), and libtavo-dev's names <tavo/sim.hpp>;
- debian/rules runs the unit tests, and DEB_BUILD_OPTIONS=nocheck leaves
  them out (configured off, nothing run), read with `make -n`.

Usage: debian_texts.py SOURCE_DIR
"""

import os
import re
import subprocess
import sys


def paragraphs(text):
    """deb822 paragraphs as dicts, continuation lines joined."""
    out = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, key = {}, None
        for line in block.splitlines():
            if line.startswith((" ", "\t")) and key:
                fields[key] += "\n" + line.strip()
            elif ":" in line:
                key, value = line.split(":", 1)
                fields[key] = value.strip()
        out.append(fields)
    return out


def carried(top, package):
    """The names of the files that package's .install and .docs give it
    (with their globs: tavo-*.dist-info)."""
    names = []
    for suffix in (".install", ".docs"):
        path = os.path.join(top, "debian", package + suffix)
        if not os.path.exists(path):
            continue
        for line in open(path):
            line = line.split("#", 1)[0].strip()
            if line:
                names.append(os.path.basename(line.split()[0]))
    return names


def rules(top, target, options):
    env = dict(os.environ, DEB_BUILD_OPTIONS=options)
    env.pop("DEB_BUILD_PROFILES", None)
    return subprocess.run(["make", "-s", "-n", "-f", "debian/rules", target], cwd=top, env=env,
                          check=True, capture_output=True, text=True).stdout


def main():
    top = sys.argv[1]
    failures = []
    control = paragraphs(open(os.path.join(top, "debian/control")).read())
    packages = [p["Package"] for p in control if "Package" in p]

    changelog = open(os.path.join(top, "debian/changelog")).read()
    latest = changelog.split("\n -- ", 1)[0]
    readme = open(os.path.join(top, "README.md")).read()
    apt = [line for line in readme.splitlines() if line.lstrip().startswith("sudo apt install")]
    for p in packages:
        if not re.search(r"\b%s\b" % re.escape(p), latest):
            failures.append("debian/changelog's latest entry does not name %s" % p)
        if not any("../%s_" % p in line for line in apt):
            failures.append("the README's apt install line does not name %s: %s" % (p, apt))

    for stanza in control:
        p = stanza.get("Package")
        if p is None:
            continue
        description = stanza.get("Description", "")
        for name in carried(top, p):
            pattern = r"\S*".join(re.escape(part) for part in name.split("*"))
            if not re.search(pattern, description):
                failures.append("%s's description does not name %s, which it carries" % (p, name))
    dev = next(s for s in control if s.get("Package") == "libtavo-dev")
    if "<tavo/sim.hpp>" not in dev["Description"]:
        failures.append("libtavo-dev's description does not name <tavo/sim.hpp>")

    for options, tests in (("", "ON"), ("nocheck", "OFF")):
        configure = rules(top, "override_dh_auto_configure", options)
        if "-DTAVO_BUILD_TESTS=%s" % tests not in configure:
            failures.append("DEB_BUILD_OPTIONS=%r: the configure is not -DTAVO_BUILD_TESTS=%s: %s"
                            % (options, tests, configure.strip()))
        test = rules(top, "override_dh_auto_test", options)
        runs = "TAVO_TEST_NO_NAMESPACE=1" in test
        if runs != (tests == "ON"):
            failures.append("DEB_BUILD_OPTIONS=%r: the unit tests %s run"
                            % (options, "do" if runs else "do not"))

    for f in failures:
        print("FAIL: " + f)
    print("%s: %d packages" % ("FAILED" if failures else "ok", len(packages)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
