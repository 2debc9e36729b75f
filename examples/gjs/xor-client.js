#!/usr/bin/gjs
// Learns XOR (2-4-1) through the typed interface and prints the outputs of its four rows, one a line.
const {Gio, GLib} = imports.gi;

const APP = 'application/x-vnd.example';
const server = Gio.DBusProxy.new_for_bus_sync(Gio.BusType.SESSION, Gio.DBusProxyFlags.DO_NOT_LOAD_PROPERTIES,
    null, 'org.cogniflux.Cogniflux1', '/org/cogniflux/Cogniflux1', 'org.cogniflux.Cogniflux1', null);
const settings = {
    layers: new GLib.Variant('au', [2, 4, 1]),
    learning_rate: new GLib.Variant('d', 0.5),
    momentum: new GLib.Variant('d', 0.9),
    tolerance: new GLib.Variant('d', 0.1),
    seed: new GLib.Variant('u', 42),
};
const inputs = [0, 0, 0, 1, 1, 0, 1, 1];
// No time-out for the learn (GLib.MAXINT32): LearnAndWait answers when the training has ended. A D-Bus error
// throws a GLib.Error whose message names it.
const learn = new GLib.Variant('(sa{sv}adad)', [APP, settings, inputs, [0, 1, 1, 0]]);
const [result] = server.call_sync('LearnAndWait', learn, Gio.DBusCallFlags.NONE, GLib.MAXINT32, null).deepUnpack();
print(`learned in ${result.passes.unpack()} passes`);
const [outputs] = server.call_sync('Think', new GLib.Variant('(siad)', [APP, 0, inputs]),
    Gio.DBusCallFlags.NONE, -1, null).deepUnpack();
print(outputs.join('\n'));
