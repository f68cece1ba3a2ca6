# SPDX-License-Identifier: MIT
# -*- coding: utf-8 -*-
"""The options of every module of the collection: where the daemon is, how
long to wait for it, and which values are never shown."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):

    DOCUMENTATION = r'''
options:
  port:
    description:
      - The TCP port of the daemon on 127.0.0.1 of the managed host.
      - Left out, the port is the one C(tavoctl) would use there, from the
        C(TAVO_TCP_PORT) environment variable, else the C(TAVO_TCP_PORT=)
        line of C(/etc/tavo.conf), else 4001.
    type: int
  timeout:
    description:
      - A bound in seconds on connecting and on every exchange with the
        daemon; a daemon that does not answer within it fails the task.
    type: float
    default: 10.0
  mask:
    description:
      - Shell patterns of paths (C(*) matches C(/) too) whose values are
        secrets; their values, as read and as wanted, are shown as
        C(********) in every result, diff, warning and message.
    type: list
    elements: str
    default: ['*Secret*', '*Password*']
requirements:
  - python3-tavo (the Python module C(tavo)) on the managed host
  - the daemon C(tavo2d) (or C(tavosim)) running on the managed host
'''
