# SPDX-License-Identifier: MIT
# -*- coding: utf-8 -*-
"""What the collection's modules share: the session to the daemon, values
as the daemon writes them, errors as messages, and diffs per path.

Values are compared as the daemon's text ("1500", "true", "10.0.0.5"), so
that a module is idempotent whatever Python type the tavo module hands back
or the playbook gives; only this file knows how values are typed.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import fnmatch
import traceback

from ansible.module_utils.basic import missing_required_lib
from ansible.module_utils.parsing.convert_bool import BOOLEANS_FALSE, BOOLEANS_TRUE
from ansible.module_utils.six import integer_types, string_types

TAVO_IMPORT_ERROR = None
try:
    import tavo
except ImportError:
    tavo = None
    TAVO_IMPORT_ERROR = traceback.format_exc()

# The daemon's status of a refused write to a read-only property.
READONLY = 10

# The options every module takes (doc fragment tavo.adapter.common).
COMMON_ARGS = dict(
    port=dict(type='int'),
    timeout=dict(type='float', default=10.0),
    mask=dict(type='list', elements='str', default=['*Secret*', '*Password*']),
)


class TavoFailure(Exception):
    """A failure to report with fail_json: the message and what goes with it."""

    def __init__(self, msg, **extra):
        super(TavoFailure, self).__init__(msg)
        self.msg = msg
        self.extra = extra


def error_result(err, port):
    """The failure of a tavo.Error: its text (the daemon's, when it answered)
    as the message, with the path and status code beside it."""
    msg = str(err)
    if isinstance(err, tavo.NoDaemon):
        where = '127.0.0.1 port %s' % (port if port else tavo.daemon_port())
        if where not in msg:
            msg = 'no daemon answers on %s: %s' % (where, msg)
    return TavoFailure(msg, status=getattr(err, 'status', None), path=getattr(err, 'path', ''))


class Client:
    """One session to the daemon for one module run, opened on first use.

    Every call that the daemon refuses, or that cannot reach it, raises
    TavoFailure with the daemon's text."""

    def __init__(self, module):
        if tavo is None:
            module.fail_json(msg=missing_required_lib('tavo (Debian: python3-tavo)'),
                             exception=TAVO_IMPORT_ERROR)
        self.module = module
        self.port = module.params.get('port')
        self.timeout = module.params.get('timeout')
        self._session = None
        self._datatypes = {}
        self.mask = module.params.get('mask') or []

    def close(self):
        if self._session is not None:
            self._session.close()
            self._session = None

    @property
    def session(self):
        if self._session is None:
            try:
                self._session = tavo.Session(port=self.port, timeout=self.timeout)
            except tavo.Error as e:
                raise error_result(e, self.port)
            except ValueError as e:
                raise TavoFailure(str(e))
        return self._session

    def call(self, name, *args, **kwargs):
        """session.name(*args, **kwargs), its failure as TavoFailure."""
        try:
            return getattr(self.session, name)(*args, **kwargs)
        except tavo.Error as e:
            raise error_result(e, self.port)
        except (TypeError, ValueError) as e:
            raise TavoFailure(str(e), path=args[0] if args else '')

    def walk(self, path):
        """The nodes from path down (session.tree), failures as TavoFailure."""
        nodes = self.call('tree', path)
        while True:
            try:
                yield next(nodes)
            except StopIteration:
                return
            except tavo.Error as e:
                raise error_result(e, self.port)

    def exists(self, path):
        """Whether a node is at path (False when the daemon knows no such
        name or tag)."""
        try:
            self.session.node(path)
            return True
        except tavo.NotFound:
            return False
        except tavo.Error as e:
            raise error_result(e, self.port)

    def datatype(self, path):
        """The property's data type ("integer", "boolean", "ipv4", "string",
        "enum"); a path that is not a property fails."""
        if path not in self._datatypes:
            d = self.call('describe', path)
            if str(d.kind) != 'property':
                raise TavoFailure('%s is a%s %s, not a property'
                                  % (path, 'n' if str(d.kind) == 'action' else '', d.kind),
                                  path=path)
            self._datatypes[path] = d.datatype
        return self._datatypes[path]

    def seen(self, path, text):
        """Keeps a secret's value out of everything the module reports
        (Ansible masks the module's no_log values in its whole result)."""
        if text and isinstance(path, str) and matches(path, self.mask):
            self.module.no_log_values.add(text)
        return text

    def text(self, path):
        """The property's value as the daemon's text."""
        if hasattr(self.session, 'get_text'):
            return self.seen(path, self.call('get_text', path))
        return self.seen(path, as_text(self.call('get', path), self.datatype(path)))

    def set_text(self, path, text):
        """Writes the daemon's text of a value (every tavo takes a str)."""
        self.call('set', path, text)


def as_text(value, datatype='string'):
    """A value as the daemon writes it for a property of that data type:
    booleans "true"/"false" (YAML's yes/no/on/off too, for a boolean),
    integers in decimal, addresses dotted; anything else as given."""
    if value is None:
        return ''
    if isinstance(value, bool):
        return 'true' if value else 'false'
    if isinstance(value, integer_types):
        if datatype == 'boolean' and value in (0, 1):
            return 'true' if value else 'false'
        return str(value)
    if isinstance(value, float) and value.is_integer() and datatype == 'integer':
        return str(int(value))
    if not isinstance(value, string_types):
        return str(value)  # ipaddress.IPv4Address and the like
    if datatype == 'boolean':
        low = value.strip().lower()
        if low in BOOLEANS_TRUE:
            return 'true'
        if low in BOOLEANS_FALSE:
            return 'false'
    elif datatype == 'integer':
        try:
            return str(int(value.strip(), 10))
        except ValueError:
            pass  # the daemon says what is wrong with it
    return value


def matches(path, patterns):
    """Whether a path matches one of the shell patterns."""
    return any(fnmatch.fnmatchcase(path, pat) for pat in patterns)


def typed(text, datatype):
    """The daemon's text as the value a playbook works with: int for an
    integer, bool for a boolean, the text for everything else."""
    if datatype == 'integer':
        try:
            return int(text)
        except ValueError:
            return text
    if datatype == 'boolean' and text in ('true', 'false'):
        return text == 'true'
    return text


def path_diff(path, before, after):
    """One --diff entry: the path's text before and after."""
    return dict(before_header=path, after_header=path,
                before=before + '\n', after=after + '\n')


class Converger:
    """Brings properties to wanted values: reads each, sets only those that
    differ (none in check mode), and keeps what a result reports."""

    def __init__(self, client, partial):
        self.client = client
        self.diff = []
        self.changed_paths = []
        self.values = {}
        # What a failure part-way reports: the sets already made.
        self.partial = partial

    def plan(self, wanted):
        """[(path, before, after)] for the (path, value) pairs whose daemon
        text differs, reading every path first: nothing is written when a
        path is wrong."""
        todo = []
        for path, value in wanted:
            before = self.values[path] = self.client.text(path)
            after = self.client.seen(path, as_text(value, self.client.datatype(path)))
            if before != after:
                todo.append((path, before, after))
        return todo

    def apply(self, todo, check_mode, refused_readonly=None):
        """Sets what plan() found different (nothing in check mode). With
        refused_readonly, a dict, a property the daemon refuses as read-only
        is put there (path: before and after) instead of failing."""
        for path, before, after in todo:
            if not check_mode:
                try:
                    self.client.set_text(path, after)
                except TavoFailure as e:
                    if refused_readonly is None or e.extra.get('status') != READONLY:
                        raise
                    refused_readonly[path] = dict(current=before, desired=after)
                    continue
            self.values[path] = after
            self.changed_paths.append(path)
            self.diff.append(path_diff(path, before, after))
            self.partial.update(changed=True, changes=self.changed_paths)
            if self.client.module._diff:
                self.partial['diff'] = self.diff

    def result(self, module, **extra):
        out = dict(changed=bool(self.changed_paths), changes=self.changed_paths,
                   values=self.values, **extra)
        if module._diff:
            out['diff'] = self.diff
        return out


def run_module(module, body):
    """Runs body(client) -> result dict, and exits the module with it; a
    TavoFailure fails it with its message and what was done before."""
    client = Client(module)
    partial = {}
    try:
        module.exit_json(**body(client, partial))
    except TavoFailure as e:
        extra = dict(partial)
        extra.update(e.extra)
        extra.setdefault('changed', False)
        module.fail_json(msg=e.msg, **extra)
    finally:
        client.close()
