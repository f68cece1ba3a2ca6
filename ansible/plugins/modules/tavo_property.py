#!/usr/bin/python
# SPDX-License-Identifier: MIT
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: tavo_property
short_description: Give adapter properties the values they should have
description:
  - Makes one property of the adapter's management daemon C(tavo2d) have a
    value (I(path) and I(value)), or many at once (I(properties)).
  - Every property is read first; only those whose value differs are set,
    and the task is changed only when one was. Values are compared as the
    daemon writes them, so C(9000) and C("9000") are the same MTU and
    C(true), C(yes) and C("true") the same boolean.
  - In check mode nothing is set; the task says what would change.
  - A read-only property, a value out of range or of the wrong form fails
    the task with the daemon's text; properties set before it stay set and
    are listed in I(changes).
version_added: 10.0.727
author: libtavo maintainers
extends_documentation_fragment:
  - tavo.adapter.common
options:
  path:
    description:
      - The path of the property, as C(tavoctl) takes it, from the root
        (C(/Port/Network/MTU)) or from a tag (C(#12/MTU)).
      - Needs I(value); cannot go with I(properties).
    type: str
  value:
    description:
      - The value the property at I(path) should have, typed as the property
        is (an integer, a boolean, an IPv4 address or a string), or as text.
    type: raw
  properties:
    description:
      - Many properties at once, a mapping of path to value. All are read
        before any is set, so a path that names no property changes nothing.
    type: dict
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
notes:
  - Properties are set in the order given.
seealso:
  - module: tavo.adapter.tavo_config
  - module: tavo.adapter.tavo_info
'''

EXAMPLES = r'''
- name: Jumbo frames on the first port
  tavo.adapter.tavo_property:
    path: /Port/Network/MTU
    value: 9000

- name: The link and the iSCSI identity, against a daemon on another port
  tavo.adapter.tavo_property:
    port: 4601
    properties:
      /Port/Link/Speed: 25G
      /Port/Link/FlowControl: both
      /iSCSI/Initiator/Alias: "{{ inventory_hostname }}"
      /iSCSI/Initiator/HeaderDigest: true
'''

RETURN = r'''
changes:
  description: The paths that were set (or would be, in check mode), in order.
  returned: always
  type: list
  elements: str
  sample: ["/Port/Network/MTU"]
values:
  description:
    - Each path given and its value as the daemon's text, after the task
      (in check mode, the value it would have).
  returned: success
  type: dict
  sample: {"/Port/Network/MTU": "9000", "/iSCSI/Initiator/HeaderDigest": "true"}
status:
  description: The daemon's status code of a failed request.
  returned: failure, when the daemon or the library gave one
  type: int
  sample: 10
path:
  description: The path of the property that failed.
  returned: failure
  type: str
  sample: /Adapter/Serial
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tavo.adapter.plugins.module_utils.tavo_common import (
    COMMON_ARGS, Converger, run_module)


def converge(module, client, partial):
    p = module.params
    wanted = list(p['properties'].items()) if p['properties'] else [(p['path'], p['value'])]
    conv = Converger(client, partial)
    conv.apply(conv.plan(wanted), module.check_mode)
    return conv.result(module)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            path=dict(type='str'),
            value=dict(type='raw'),
            properties=dict(type='dict'),
            **COMMON_ARGS
        ),
        mutually_exclusive=[('path', 'properties'), ('value', 'properties')],
        required_one_of=[('path', 'properties')],
        required_by=dict(path='value'),
        supports_check_mode=True,
    )
    run_module(module, lambda client, partial: converge(module, client, partial))


if __name__ == '__main__':
    main()
