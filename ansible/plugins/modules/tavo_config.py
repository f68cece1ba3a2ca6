#!/usr/bin/python
# SPDX-License-Identifier: MIT
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: tavo_config
short_description: Bring the adapter to a whole desired state
description:
  - Makes the properties of the adapter's management daemon C(tavo2d) what
    a desired state says, taken from a file written by C(tavoctl snapshot) (I(src)),
    the same document as data (I(snapshot)), or a mapping of path to value
    (I(properties)).
  - Every property of the desired state is read first; only those that
    differ are set, and the task is changed only when one was. A path the
    daemon does not have fails the task before anything is set.
  - Read-only properties are compared and reported in I(readonly_differ),
    with a warning, and never written. They are those the snapshot marks
    read-only (C(tavoctl snapshot --base TREE) keeps the marks of the tree
    file), those listed in I(readonly), and those the daemon refuses to
    write as read-only.
  - Groups, actions and the nodes that actions create are not made or
    deleted; use M(tavo.adapter.tavo_action) with I(creates) for those.
  - In check mode nothing is set; the task says what would change.
version_added: 10.0.727
author: libtavo maintainers
extends_documentation_fragment:
  - tavo.adapter.common
options:
  src:
    description:
      - A snapshot file on the managed host, as C(tavoctl snapshot -o FILE)
        writes it (the tree-file format of C(tavosim)).
    type: path
  snapshot:
    description:
      - A snapshot as data, for a file on the controller
        (C("{{ lookup('file', 'golden.json') | from_json }}")).
    type: dict
  properties:
    description:
      - The desired state as a mapping of property path to value.
    type: dict
  readonly:
    description:
      - Paths, or shell patterns of paths (C(/Port/Statistics/*)), that are
        compared and reported but never written.
    type: list
    elements: str
    default: []
  ignore:
    description:
      - Paths, or shell patterns of paths, that are left out of the desired
        state altogether (counters, temperatures).
    type: list
    elements: str
    default: []
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
seealso:
  - module: tavo.adapter.tavo_property
  - module: tavo.adapter.tavo_info
'''

EXAMPLES = r'''
- name: The golden adapter's state, from the controller
  tavo.adapter.tavo_config:
    snapshot: "{{ lookup('ansible.builtin.file', 'golden.json') | from_json }}"
    ignore:
      - /Port/Statistics/*
      - /Adapter/Temperature

- name: A snapshot already on the host
  tavo.adapter.tavo_config:
    src: /var/lib/tavo/golden.json

- name: A few properties, the serial number checked but never written
  tavo.adapter.tavo_config:
    properties:
      /Port/Network/MTU: 9000
      /Adapter/Serial: NX22-4711-0815
    readonly:
      - /Adapter/Serial
'''

RETURN = r'''
changes:
  description: The paths that were set (or would be, in check mode), in order.
  returned: always
  type: list
  elements: str
  sample: ["/Port/Network/MTU", "/Port/Link/Speed"]
values:
  description: Each path of the desired state and its value as the daemon's text after the task.
  returned: success
  type: dict
  sample: {"/Port/Network/MTU": "9000"}
readonly_differ:
  description: The read-only properties whose value is not the desired one.
  returned: success
  type: dict
  sample: {"/Adapter/FirmwareVersion": {"current": "4.2.118.0", "desired": "4.3.0.0"}}
status:
  description: The daemon's status code of a failed request.
  returned: failure, when the daemon or the library gave one
  type: int
  sample: 7
'''

import json

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.common.text.converters import to_native
from ansible_collections.tavo.adapter.plugins.module_utils.tavo_common import (
    COMMON_ARGS, Converger, TavoFailure, matches, run_module)


def snapshot_properties(doc, where):
    """(path, value, read-only) of every property of a snapshot document."""
    if not isinstance(doc, dict) or not isinstance(doc.get('nodes'), list):
        raise TavoFailure('%s is not a snapshot: no list of "nodes"' % where)
    out = []
    stack = [('', n) for n in reversed(doc['nodes'])]
    while stack:
        under, node = stack.pop()
        if not isinstance(node, dict) or 'name' not in node:
            raise TavoFailure('%s: a node under %s has no name' % (where, under or '/'))
        path = '%s/%s' % (under, node['name'])
        kind = node.get('kind', 'property')
        if kind == 'property':
            out.append((path, node.get('value', ''), bool(node.get('readonly', False))))
        elif kind == 'group':
            stack.extend((path, n) for n in reversed(node.get('children', [])))
    return out


def load(module):
    p = module.params
    if p['properties'] is not None:
        return [(path, value, False) for path, value in p['properties'].items()]
    if p['snapshot'] is not None:
        return snapshot_properties(p['snapshot'], 'snapshot')
    try:
        with open(p['src'], 'rb') as f:
            doc = json.loads(f.read().decode('utf-8'))
    except (IOError, OSError, ValueError) as e:
        raise TavoFailure('cannot read the snapshot %s: %s' % (p['src'], to_native(e)))
    return snapshot_properties(doc, p['src'])


def converge(module, client, partial):
    p = module.params
    wanted = [(path, value, ro or matches(path, p['readonly']))
              for path, value, ro in load(module) if not matches(path, p['ignore'])]
    conv = Converger(client, partial)
    todo = conv.plan([(path, value) for path, value, ro in wanted if not ro])
    differ = {}
    for path, before, after in conv.plan([(path, value) for path, value, ro in wanted if ro]):
        differ[path] = dict(current=before, desired=after)
    conv.apply(todo, module.check_mode, refused_readonly=differ)
    for path in sorted(differ):
        module.warn('%s is read-only and %s, not %s'
                    % (path, differ[path]['current'] or '""', differ[path]['desired'] or '""'))
    return conv.result(module, readonly_differ=differ)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            src=dict(type='path'),
            snapshot=dict(type='dict'),
            properties=dict(type='dict'),
            readonly=dict(type='list', elements='str', default=[]),
            ignore=dict(type='list', elements='str', default=[]),
            **COMMON_ARGS
        ),
        mutually_exclusive=[('src', 'snapshot', 'properties')],
        required_one_of=[('src', 'snapshot', 'properties')],
        supports_check_mode=True,
    )
    run_module(module, lambda client, partial: converge(module, client, partial))


if __name__ == '__main__':
    main()
