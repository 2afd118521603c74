'''polkit stand-in for python3-dbusmock that decides as polkitd does for a system service's
caller: by the defaults of the action's file and the session of the subject's user.

Loaded by path:  python3 -m dbusmock --system --template tests/lib/polkitd_template.py

CheckAuthorization takes a subject of kind system-bus-name ({"name": unique name}, whose
uid is asked of the bus) or unix-process ({"uid": u}). For an action loaded from an action
file, the uid's session picks allow_active, allow_inactive or allow_any: "yes" authorizes,
anything else does not (an auth_* value is a challenge, which nobody answers here). An
action named with SetAllowed is allowed to everybody (the daemon's own actions, which these
tests do not judge). Any other action is refused.

Mock control (interface org.freedesktop.DBus.Mock on the authority):
  SetAllowed(as actions)
  LoadActions(s path)             an action file (.policy)
  SetSession(u uid, s kind)       "active", "inactive" or "none" (no local session: the
                                  default for every uid)
  GetChecks() -> a(ssub)          every check so far: action, subject's bus name ("" for a
                                  process), uid, whether it was authorized
'''

import xml.etree.ElementTree as ET

import dbus
from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.PolicyKit1'
MAIN_OBJ = '/org/freedesktop/PolicyKit1/Authority'
MAIN_IFACE = 'org.freedesktop.PolicyKit1.Authority'
SYSTEM_BUS = True

KEYS = {'active': 'allow_active', 'inactive': 'allow_inactive', 'none': 'allow_any'}


def load(mock, _parameters):
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        'BackendName': 'local',
        'BackendVersion': '0.8.15',
        'BackendFeatures': dbus.UInt32(1, variant_level=1),
    }, signature='sv'))
    mock.allowed = set()
    mock.defaults = {}   # action -> {allow_any: value, ...}
    mock.sessions = {}   # uid -> kind
    mock.checks = []


def subject_uid(mock, subject):
    kind, details = subject
    if kind == 'system-bus-name':
        bus = dbus.Interface(mock.connection.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus'),
                             'org.freedesktop.DBus')
        return str(details['name']), int(bus.GetConnectionUnixUser(details['name']))
    if kind == 'unix-process' and 'uid' in details:
        return '', int(details['uid'])
    raise dbus.exceptions.DBusException('unsupported subject ' + kind,
                                        name='org.freedesktop.PolicyKit1.Error.Failed')


@dbus.service.method(MAIN_IFACE, in_signature='(sa{sv})sa{ss}us', out_signature='(bba{ss})')
def CheckAuthorization(self, subject, action_id, _details, _flags, _cancellation_id):
    name, uid = subject_uid(self, subject)
    challenge = False
    if action_id in self.allowed:
        authorized = True
    elif action_id in self.defaults:
        value = self.defaults[action_id].get(KEYS[self.sessions.get(uid, 'none')], 'no')
        authorized = value == 'yes'
        challenge = value.startswith('auth_')
    else:
        authorized = False
    self.checks.append((str(action_id), name, uid, authorized))
    return (authorized, challenge, dbus.Dictionary({}, signature='ss'))


@dbus.service.method(MAIN_IFACE, in_signature='(sa{sv})ss')
def RegisterAuthenticationAgent(_self, _subject, _locale, _object_path):
    pass


@dbus.service.method(MOCK_IFACE, in_signature='as')
def SetAllowed(self, actions):
    self.allowed = {str(a) for a in actions}


@dbus.service.method(MOCK_IFACE, in_signature='s')
def LoadActions(self, path):
    for action in ET.parse(str(path)).getroot().iter('action'):
        defaults = action.find('defaults')
        self.defaults[action.get('id')] = {
            child.tag: (child.text or '').strip() for child in (defaults if defaults is not None else [])}


@dbus.service.method(MOCK_IFACE, in_signature='us')
def SetSession(self, uid, kind):
    if str(kind) not in KEYS:
        raise dbus.exceptions.DBusException('no such session kind ' + kind, name='org.freedesktop.DBus.Error.InvalidArgs')
    self.sessions[int(uid)] = str(kind)


@dbus.service.method(MOCK_IFACE, out_signature='a(ssub)')
def GetChecks(self):
    return dbus.Array(self.checks, signature='(ssub)')
