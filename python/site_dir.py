# SPDX-License-Identifier: MIT
"""python3 site_dir.py PREFIX: where this interpreter looks for packages
installed under PREFIX, relative to it, by the interpreter's own schemes:
Debian's "deb_system" for its own prefix (/usr: lib/python3/dist-packages),
"posix_local" for /usr/local (lib/python3.X/dist-packages), a virtual
environment's for its prefix, and the plain "posix_prefix" layout for any
other prefix (lib/python3.X/site-packages, where a Python installed there
looks)."""
import os
import sys
import sysconfig

prefix = os.path.normpath(os.path.abspath(sys.argv[1]))
schemes = sysconfig.get_scheme_names()
base = os.path.normpath(sys.base_prefix)
if sys.prefix != sys.base_prefix and prefix == os.path.normpath(sys.prefix):
    scheme, root = "venv", prefix
elif "deb_system" in schemes and prefix == base:
    scheme, root = "deb_system", prefix
elif "posix_local" in schemes and prefix == os.path.join(base, "local"):
    scheme, root = "posix_local", base  # "{platbase}/local/lib/..."
else:
    scheme, root = "posix_prefix", prefix
path = sysconfig.get_path("platlib", scheme, vars={"base": root, "platbase": root})
print(os.path.relpath(path, prefix), end="")
