// SPDX-License-Identifier: MIT
// Every text the page shows, in one place and through cockpit.gettext, so
// that a translation (po.js, as Cockpit loads it) covers the whole page.
// Texts with values in them are functions; $0, $1 ... mark the values, so
// that a translation can put them where its language wants them.
const gettext = (s) =>
  globalThis.cockpit && globalThis.cockpit.gettext ? globalThis.cockpit.gettext(s) : s;
const _ = gettext;
const ngettext = (one, many, n) =>
  globalThis.cockpit && globalThis.cockpit.ngettext ? globalThis.cockpit.ngettext(one, many, n) : n === 1 ? one : many;
const fmt = (text, ...args) => text.replace(/\$([0-9])/g, (m, i) => String(args[Number(i)]));

export const T = {
  pageTitle: _("Adapter"),
  daemonAt: (port, source) => fmt(_("tavo2d at 127.0.0.1 port $0 ($1)"), port, source),
  daemonUnknown: _("Connecting to tavo2d…"),

  // Tabs
  tabTree: _("Tree"),
  tabPersistent: _("Persistent nodes"),
  tabLive: _("Live view"),
  tabCompare: _("Compare with snapshot"),

  // Trouble alerts
  troubleTitle: {
    "no-daemon": _("No daemon answers"),
    timeout: _("The daemon did not answer in time"),
    lost: _("The connection to the daemon was lost"),
    "no-tool": _("tavoctl is not installed"),
    bridge: _("The console's connection failed"),
    refused: _("The daemon refused the request"),
  },
  troubleHelp: {
    "no-daemon": _("Start tavo2d on this host, then retry."),
    timeout: _("The daemon may be busy. Retry when it answers again."),
    lost: _("The daemon may have stopped. Retry when it runs again."),
    "no-tool": _("Install the tavo-tools package on this host, then retry."),
    bridge: _("Reload the page to connect again."),
    refused: "",
  },
  retry: _("Retry"),

  // Tree
  filterLabel: _("Find a node by name or path"),
  filterPlaceholder: _("Name or /path"),
  treeLabel: _("The adapter's tree"),
  reloadTree: _("Reload the tree"),
  loading: _("Loading…"),
  noMatch: _("No node matches"),
  matches: (n) => fmt(ngettext("$0 node matches", "$0 nodes match", n), n),
  searching: _("Searching the whole tree…"),
  kind: { group: _("group"), property: _("property"), action: _("action") },
  chooseNode: _("Choose a node in the tree to see its details."),

  // Details
  detailsTitle: _("Details"),
  path: _("Path"),
  tag: _("Tag"),
  kindLabel: _("Kind"),
  description: _("Description"),
  value: _("Value"),
  datatype: _("Data type"),
  limits: _("Limits"),
  readonly: _("Read-only"),
  readonlyYes: _("Yes: the daemon refuses writes"),
  readonlyUnknown: _("Not reported by the daemon: a refused write shows it"),
  persistence: _("Persistence"),
  persistentBy: (action, context) => fmt(_("Kept by the daemon: made by $0 in $1"), action, context),
  notPersistent: _("Not persistent"),
  instances: _("Instances"),
  noInstances: _("None"),
  children: _("Children"),
  noChildren: _("None"),
  parameters: _("Parameters"),
  noParameters: _("This action takes no parameters."),
  newValue: _("New value"),
  setValue: _("Set"),
  valueSet: (v) => fmt(_("The daemon now holds $0."), v),
  refusedBy: (text) => fmt(_("The daemon refused: $0"), text),
  watch: _("Watch in the live view"),
  mandatory: _("mandatory"),
  optional: _("optional: left empty, the daemon's default applies"),
  defaultNotReported: _("Default: the daemon's own (it does not report it)"),
  run: _("Run"),
  runDone: (path) => fmt(_("The daemon ran $0."), path),
  created: _("Nodes it created"),
  createdNone: _("It created no nodes."),
  trueWord: _("true"),
  falseWord: _("false"),

  // Value rules
  notInteger: _("Not an integer: digits, optionally after a minus sign"),
  outOfRange: (min, max) => fmt(_("Out of range: $0 to $1"), min, max),
  notBoolean: _("Must be true or false"),
  notIpv4: _("Not an IPv4 address: four numbers 0 to 255 with dots"),
  notMember: (words) => fmt(_("Must be one of: $0"), words.join(", ")),
  emptyValue: _("A value is needed"),
  tooLong: (n) => fmt(_("Too long: at most $0 characters"), n),
  sizeRange: (min, max) => fmt(_("Length must be $0 to $1 characters"), min, max),
  paramMissing: _("This parameter is mandatory"),
  rangeLimits: (min, max) => fmt(_("$0 to $1"), min, max),
  lengthLimits: (min, max) => fmt(_("$0 to $1 characters"), min, max),
  booleanLimits: _("true or false"),
  ipv4Limits: _("an IPv4 address"),
  enumLimits: (words) => fmt(_("one of: $0"), words.join(", ")),
  enumUnknown: _("one of the daemon's words (it does not list them)"),

  // Persistent nodes
  persistentTitle: _("Persistent nodes"),
  persistentHelp: _("Nodes the daemon keeps across restarts, and what it stores for each: the action that made it, the group it ran in and its parameters."),
  persistentNone: _("The daemon keeps no persistent nodes."),
  madeBy: _("Made by"),
  ranIn: _("Ran in"),
  storedParams: _("Stored parameters"),
  reload: _("Reload"),

  // Live view
  liveTitle: _("Live view"),
  liveHelp: _("Numeric properties, read at the interval you choose, each with its recent values."),
  interval: _("Interval in seconds"),
  addPath: _("Property path"),
  add: _("Add"),
  remove: _("Remove"),
  removeNamed: (p) => fmt(_("Remove $0"), p),
  liveNone: _("No property is watched. Add one by its path, or from its details in the tree."),
  chartLabel: (p, n, min, max) => fmt(_("Recent values of $0: $1 readings, from $2 to $3"), p, n, min, max),
  lastRead: (t) => fmt(_("Last read at $0"), t),
  notNumeric: _("Only integer properties can be watched"),
  badInterval: _("An interval of 0.2 to 3600 seconds"),

  // Compare
  compareTitle: _("Compare with a snapshot"),
  compareHelp: _("Choose a file written by “tavoctl snapshot”: the live tree is compared with it by path, as “tavoctl diff” does."),
  snapshotFile: _("Snapshot file"),
  compare: _("Compare"),
  same: _("The live tree is the same as the snapshot."),
  added: _("Added"),
  removed: _("Removed"),
  changed: _("Changed"),
  noneHere: _("None"),
  counts: (a, r, c) => fmt(_("$0 added, $1 removed, $2 changed"), a, r, c),
  notSnapshot: (text) => fmt(_("Not a snapshot: $0"), text),
};
