'''fprintd mock template for python3-dbusmock

Loaded by path:  python3 -m dbusmock --system --template tests/lib/fprintd_template.py

The manager answers GetDevices and GetDefaultDevice. Devices answer ListEnrolledFingers,
Claim, Release, VerifyStart and VerifyStop as the daemon does (claims per caller, the
daemon's error names), and emit VerifyStatus from a script that the test sets.

Mock control (interface org.freedesktop.DBus.Mock on the manager):
  AddDevice(s name, s scan_type) -> o             a device; the first one is the default
  RemoveDevice(o device)                          gone; a verification in progress gets
                                                  verify-disconnected first
  SetEnrolledFingers(o device, s user, as fingers) "" as user: the mock's own user
  ScriptVerify(o device, as results)              results to emit, in order, one each
                                                  DELAY ms after VerifyStart (or after the
                                                  previous retry result); an entry
                                                  "result@ms" sets its own delay. When the
                                                  script runs dry nothing more is emitted...
  SetVerifyDefault(o device, s result)            ...unless a default is set: then that entry
                                                  (same form) answers every time; "" unsets it
  FailNext(o device, s method, s error, s message) the next call of method fails with
                                                  net.reactivated.Fprint.Error.<error>
  GetDeviceState(o device) -> a{sv}               claimed_by, verifying, script left
  GetDeviceCalls(o device) -> as                  names of the device's methods called so
                                                  far, also once the device is gone
  ClearDeviceCalls(o device)
'''

import os
import pwd

import dbus
import dbusmock
from dbusmock import MOCK_IFACE
from gi.repository import GLib

BUS_NAME = 'net.reactivated.Fprint'
MAIN_OBJ = '/net/reactivated/Fprint/Manager'
MAIN_IFACE = 'net.reactivated.Fprint.Manager'
DEVICE_IFACE = 'net.reactivated.Fprint.Device'
SYSTEM_BUS = True

ERROR = 'net.reactivated.Fprint.Error.'
FINISHING = {'verify-match', 'verify-no-match', 'verify-unknown-error', 'verify-disconnected'}
DELAY_MS = 40


def own_user():
    return pwd.getpwuid(os.getuid()).pw_name


def fail(name, message):
    raise dbus.exceptions.DBusException(message, name=ERROR + name)


class DeviceState:
    '''What one mock device knows; kept on its mock object as `fp`.'''

    def __init__(self, mock, path):
        self.mock = mock
        self.path = path
        self.fingers = {}        # user -> [finger]
        self.claimed_by = None   # (sender, user)
        self.watch = None
        self.verifying = False
        self.finished = False    # a finishing result was sent for this VerifyStart
        self.script = []
        self.default = ''        # the entry used whenever the script is empty
        self.timer = 0
        self.failures = {}       # method -> (error, message)

    def check_failure(self, method):
        if method in self.failures:
            error, message = self.failures.pop(method)
            fail(error, message)

    def user_for(self, user):
        return user or own_user()

    def claim(self, user, sender):
        self.check_failure('Claim')
        if self.claimed_by is not None:
            fail('AlreadyInUse', 'Device was already claimed')
        self.claimed_by = (sender, self.user_for(user))
        if sender:
            def vanished(name):
                if not name and self.claimed_by and self.claimed_by[0] == sender:
                    self.release_claim()
            self.watch = self.mock.connection.watch_name_owner(sender, vanished)

    def check_claimant(self, sender):
        if self.claimed_by is None:
            fail('ClaimDevice', 'Device was not claimed before use')
        if sender and self.claimed_by[0] != sender:
            fail('AlreadyInUse', 'Device already in use by another user')

    def release(self, sender):
        self.check_failure('Release')
        self.check_claimant(sender)
        self.release_claim()

    def release_claim(self):
        self.stop_timer()
        self.verifying = False
        self.claimed_by = None
        if self.watch is not None:
            self.watch.cancel()
            self.watch = None

    def verify_start(self, finger, sender):
        self.check_failure('VerifyStart')
        self.check_claimant(sender)
        if self.verifying:
            fail('AlreadyInUse', 'Verification already in progress')
        user = self.claimed_by[1]
        if not self.fingers.get(user):
            fail('NoEnrolledPrints', 'No fingerprints enrolled')
        self.verifying = True
        self.finished = False
        self.mock.EmitSignal(DEVICE_IFACE, 'VerifyFingerSelected', 's', [finger])
        self.schedule()

    def verify_stop(self, sender):
        self.check_failure('VerifyStop')
        self.check_claimant(sender)
        if not self.verifying:
            fail('NoActionInProgress', 'No verification in progress')
        self.verifying = False
        self.stop_timer()

    def stop_timer(self):
        if self.timer:
            GLib.source_remove(self.timer)
            self.timer = 0

    def next_entry(self):
        return self.script[0] if self.script else self.default

    def schedule(self):
        if self.timer or not self.verifying or self.finished or not self.next_entry():
            return
        entry = self.next_entry()
        delay = DELAY_MS
        if '@' in entry:
            delay = int(entry.split('@', 1)[1])
        self.timer = GLib.timeout_add(delay, self.emit_next)

    def emit_next(self):
        self.timer = 0
        if not self.verifying or self.finished or not self.next_entry():
            return False
        entry = self.script.pop(0) if self.script else self.default
        result = entry.split('@', 1)[0]
        done = result in FINISHING
        self.mock.EmitSignal(DEVICE_IFACE, 'VerifyStatus', 'sb', [result, done])
        if result == 'verify-disconnected':
            remove_device(self.path)
            return False
        if done:
            self.finished = True
        else:
            self.schedule()
        return False


def device_state(path):
    return dbusmock.get_object(str(path)).fp


def manager():
    return dbusmock.get_object(MAIN_OBJ)


def remove_device(path):
    path = str(path)
    mgr = manager()
    if path not in mgr.device_paths:
        return
    state = device_state(path)
    state.release_claim()
    mgr.removed_calls[path] = [str(c[1]) for c in dbusmock.get_object(path).call_log]
    mgr.device_paths.remove(path)
    mgr.RemoveObject(path)


def load(mock, parameters):
    mock.device_paths = []
    mock.removed_calls = {}   # path -> the call log of a device that is gone
    mock.next_device = 0
    mock.AddMethods(MAIN_IFACE, [
        ('GetDevices', '', 'ao', 'ret = [dbus.ObjectPath(p) for p in self.device_paths]'),
    ])


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='o')
def GetDefaultDevice(self):
    if not self.device_paths:
        fail('NoSuchDevice', 'No devices available')
    return dbus.ObjectPath(self.device_paths[0])


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='o')
def AddDevice(self, name, scan_type):
    path = f'/net/reactivated/Fprint/Device/{self.next_device}'
    self.next_device += 1
    self.AddObject(path, DEVICE_IFACE, {
        'name': dbus.String(name),
        'num-enroll-stages': dbus.Int32(5),
        'scan-type': dbus.String(scan_type or 'press'),
        'finger-present': dbus.Boolean(False),
        'finger-needed': dbus.Boolean(False),
    }, [])
    obj = dbusmock.get_object(path)
    obj.fp = DeviceState(obj, path)
    for fn in _device_methods():
        obj.methods.setdefault(DEVICE_IFACE, {})[fn.__name__] = (
            fn._dbus_in_signature, fn._dbus_out_signature, '', dbusmock.mockobject.loggedmethod(obj, fn))
    self.device_paths.append(path)
    return dbus.ObjectPath(path)


def _device_methods():
    '''The device interface; made here so that the template loader does not put it on the
    manager as well. Each method sees its caller: claims belong to a connection.'''

    @dbus.service.method(DEVICE_IFACE, in_signature='s', out_signature='as', sender_keyword='sender')
    def ListEnrolledFingers(self, user, sender=None):
        state = self.fp
        state.check_failure('ListEnrolledFingers')
        fingers = state.fingers.get(state.user_for(user), [])
        if not fingers:
            fail('NoEnrolledPrints', 'Failed to discover prints')
        return dbus.Array(fingers, signature='s')

    @dbus.service.method(DEVICE_IFACE, in_signature='s', out_signature='', sender_keyword='sender')
    def Claim(self, user, sender=None):
        self.fp.claim(user, sender)

    @dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='', sender_keyword='sender')
    def Release(self, sender=None):
        self.fp.release(sender)

    @dbus.service.method(DEVICE_IFACE, in_signature='s', out_signature='', sender_keyword='sender')
    def VerifyStart(self, finger, sender=None):
        self.fp.verify_start(finger, sender)

    @dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='', sender_keyword='sender')
    def VerifyStop(self, sender=None):
        self.fp.verify_stop(sender)

    return [ListEnrolledFingers, Claim, Release, VerifyStart, VerifyStop]


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def RemoveDevice(self, device):
    state = device_state(device)
    if state.verifying and not state.finished:
        state.mock.EmitSignal(DEVICE_IFACE, 'VerifyStatus', 'sb', ['verify-disconnected', True])
    remove_device(device)


@dbus.service.method(MOCK_IFACE, in_signature='osas', out_signature='')
def SetEnrolledFingers(self, device, user, fingers):
    device_state(device).fingers[str(user) or own_user()] = [str(f) for f in fingers]


@dbus.service.method(MOCK_IFACE, in_signature='oas', out_signature='')
def ScriptVerify(self, device, results):
    state = device_state(device)
    state.script.extend(str(r) for r in results)
    state.schedule()


@dbus.service.method(MOCK_IFACE, in_signature='os', out_signature='')
def SetVerifyDefault(self, device, result):
    state = device_state(device)
    state.default = str(result)
    state.schedule()


@dbus.service.method(MOCK_IFACE, in_signature='osss', out_signature='')
def FailNext(self, device, method, error, message):
    device_state(device).failures[str(method)] = (str(error), str(message))


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='a{sv}')
def GetDeviceState(self, device):
    state = device_state(device)
    return dbus.Dictionary({
        'claimed': dbus.Boolean(state.claimed_by is not None),
        'claimed_by': dbus.String(state.claimed_by[0] if state.claimed_by else ''),
        'verifying': dbus.Boolean(state.verifying),
        'script': dbus.Array(state.script, signature='s'),
    }, signature='sv')


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='as')
def GetDeviceCalls(self, device):
    device = str(device)
    if device in self.removed_calls:
        return dbus.Array(self.removed_calls[device], signature='s')
    return dbus.Array([str(c[1]) for c in dbusmock.get_object(device).call_log], signature='s')


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def ClearDeviceCalls(self, device):
    device = str(device)
    self.removed_calls.pop(device, None)
    if device in self.device_paths:
        dbusmock.get_object(device).call_log.clear()
