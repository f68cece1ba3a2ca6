#!/usr/bin/python
# SPDX-License-Identifier: MIT
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: tavo_info
short_description: Read the adapter's tree of nodes and its persistent nodes
description:
  - Walks the tree of the adapter's management daemon C(tavo2d), or the
    subtree at I(path), and returns every node with its kind, value, data
    type and limits, the property values by path, and the daemon's
    persistent nodes with the calls that made them.
  - Only reads; it never changes anything, in check mode or not.
version_added: 10.0.727
author: libtavo maintainers
extends_documentation_fragment:
  - tavo.adapter.common
options:
  path:
    description:
      - The node to start from; the whole tree by default.
    type: str
    default: /
  persistent:
    description:
      - Whether to list the persistent nodes as well.
    type: bool
    default: true
attributes:
  check_mode:
    support: full
  diff_mode:
    support: none
seealso:
  - module: tavo.adapter.tavo_config
'''

EXAMPLES = r'''
- name: The adapter's tree
  tavo.adapter.tavo_info:
  register: adapter

- name: Every port's MTU
  ansible.builtin.debug:
    msg: "{{ adapter.values['/Port/Network/MTU'] }}"

- name: Only the iSCSI part, without the persistent nodes
  tavo.adapter.tavo_info:
    path: /iSCSI
    persistent: false
  register: iscsi
'''

RETURN = r'''
nodes:
  description: Every node from I(path) down, depth first in the daemon's order.
  returned: always
  type: list
  elements: dict
  contains:
    path:
      description: The node's path from the root.
      type: str
      sample: /Port/Network/MTU
    tag:
      description: The node's tag.
      type: int
      sample: 15
    kind:
      description: C(group), C(property) or C(action).
      type: str
      sample: property
    description:
      description: The daemon's description of the node.
      type: str
      sample: Largest frame payload in bytes
    datatype:
      description: A property's data type (C(string), C(integer), C(boolean), C(ipv4), C(enum)).
      type: str
      returned: for properties
      sample: integer
    min:
      description: The lower limit of a property (for a string, of its length).
      type: int
      returned: for properties
      sample: 576
    max:
      description: The upper limit of a property (for a string, of its length).
      type: int
      returned: for properties
      sample: 9000
    value:
      description:
        - A property's value, typed as the property is; integers and
          booleans as such, everything else as the daemon's text.
      type: raw
      returned: for properties
      sample: 1500
values:
  description: The value of every property from I(path) down, by path, typed as in I(nodes).
  returned: always
  type: dict
  sample: {"/Port/Network/MTU": 1500, "/Adapter/Beacon": false}
persistent:
  description: The daemon's persistent nodes and the calls that made them.
  returned: when I(persistent) is true
  type: list
  elements: dict
  contains:
    node:
      description: The persistent node's path.
      type: str
      sample: /iSCSI/Targets/disk1
    action:
      description: The action that made it.
      type: str
      sample: /iSCSI/Targets/AddTarget
    context:
      description: The group the action ran in.
      type: str
      sample: /iSCSI/Targets
    params:
      description: The six parameter rows as they were sent.
      type: list
      elements: str
      sample: ["disk1", "10.0.0.5", "3260", "", "", ""]
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tavo.adapter.plugins.module_utils.tavo_common import (
    COMMON_ARGS, as_text, run_module, typed)


def gather(module, client, partial):
    nodes = []
    values = {}
    for node in client.walk(module.params['path']):
        entry = dict(path=node.path, tag=node.tag, kind=str(node.kind),
                     description=node.description)
        if entry['kind'] == 'property':
            d = client.call('describe', node)
            entry.update(datatype=d.datatype, min=d.minval, max=d.maxval)
            text = client.seen(node.path, as_text(node.value, d.datatype))
            entry['value'] = values[node.path] = typed(text, d.datatype)
        nodes.append(entry)
    result = dict(changed=False, nodes=nodes, values=values)
    if module.params['persistent']:
        result['persistent'] = [dict(node=p.node, action=p.action, context=p.context,
                                     params=list(p.params))
                                for p in client.call('persistent')]
    return result


def main():
    module = AnsibleModule(
        argument_spec=dict(
            path=dict(type='str', default='/'),
            persistent=dict(type='bool', default=True),
            **COMMON_ARGS
        ),
        supports_check_mode=True,
    )
    run_module(module, lambda client, partial: gather(module, client, partial))


if __name__ == '__main__':
    main()
