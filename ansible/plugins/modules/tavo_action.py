#!/usr/bin/python
# SPDX-License-Identifier: MIT
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: tavo_action
short_description: Run an action of the adapter's management daemon
description:
  - Runs the action at I(path) in its parent group, with named parameters,
    and returns the nodes it created.
  - An action that adds or deletes nodes is made idempotent with I(creates)
    or I(removes), as with M(ansible.builtin.command); when the node named
    by I(creates) is already there, or the one named by I(removes) is not,
    the action is not run and the task is not changed.
  - Without I(creates) and I(removes) the action is run every time and the
    task is changed.
  - In check mode no action is run; the task says whether it would be.
  - A refused parameter (missing, out of range, of the wrong form) fails
    the task with the daemon's text.
version_added: 10.0.727
author: libtavo maintainers
extends_documentation_fragment:
  - tavo.adapter.common
options:
  path:
    description:
      - The path of the action (C(/iSCSI/Targets/AddTarget)).
    type: str
    required: true
  params:
    description:
      - The action's parameters by name, each typed as the parameter is or
        as text. Parameters left out are sent empty, so that the daemon
        takes their defaults.
    type: dict
    default: {}
  creates:
    description:
      - A node the action creates; when it exists, the action is not run.
    type: str
  removes:
    description:
      - A node the action deletes; when it does not exist, the action is
        not run.
    type: str
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
    details: With I(creates) or I(removes), the node's presence before and after.
seealso:
  - module: tavo.adapter.tavo_info
'''

EXAMPLES = r'''
- name: An iSCSI target, added once
  tavo.adapter.tavo_action:
    path: /iSCSI/Targets/AddTarget
    params:
      Name: disk1
      Address: 10.0.0.5
      Port: 3260
    creates: /iSCSI/Targets/disk1

- name: The old target, removed if it is there
  tavo.adapter.tavo_action:
    path: /iSCSI/Targets/RemoveTarget
    params:
      Name: disk0
    removes: /iSCSI/Targets/disk0

- name: A ping from the first port, every run
  tavo.adapter.tavo_action:
    path: /Port/Network/Ping
    params:
      Address: 192.168.10.1
      Count: 3
'''

RETURN = r'''
created:
  description: The paths of the nodes the action created, in creation order.
  returned: always
  type: list
  elements: str
  sample: ["/iSCSI/Targets/disk1", "/iSCSI/Targets/disk1/Address"]
skipped_reason:
  description: Why the action was not run, when it was not.
  returned: when I(creates) or I(removes) held the action back
  type: str
  sample: /iSCSI/Targets/disk1 exists
status:
  description: The daemon's status code of a failed request.
  returned: failure, when the daemon or the library gave one
  type: int
  sample: 7
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tavo.adapter.plugins.module_utils.tavo_common import (
    COMMON_ARGS, TavoFailure, as_text, path_diff, run_module)


def presence(here):
    return 'present' if here else 'absent'


def act(module, client, partial):
    p = module.params
    result = dict(changed=False, created=[])
    diff = []
    for key, wants_there in (('creates', False), ('removes', True)):
        node = p[key]
        if not node:
            continue
        there = client.exists(node)
        if there != wants_there:
            result['skipped_reason'] = '%s %s' % (node, 'exists' if there else 'does not exist')
            return result
        diff.append(path_diff(node, presence(there), presence(not there)))
    params = dict((name, as_text(value)) for name, value in p['params'].items())
    if module.check_mode:
        # Only reads: the action and the names of its parameters.
        names = [prm.name for prm in client.call('params', p['path'])]
        unknown = sorted(set(params) - set(names))
        if unknown:
            raise TavoFailure('%s has no parameter %s (it has %s)'
                              % (p['path'], ', '.join(unknown), ', '.join(names) or 'none'),
                              path=p['path'])
    else:
        made = client.call('run', p['path'], **params)
        result['created'] = [n.path for n in made]
    result['changed'] = True
    if module._diff:
        result['diff'] = diff
    return result


def main():
    module = AnsibleModule(
        argument_spec=dict(
            path=dict(type='str', required=True),
            params=dict(type='dict', default={}),
            creates=dict(type='str'),
            removes=dict(type='str'),
            **COMMON_ARGS
        ),
        supports_check_mode=True,
    )
    run_module(module, lambda client, partial: act(module, client, partial))


if __name__ == '__main__':
    main()
